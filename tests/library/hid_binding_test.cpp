// The HID binding on the simulated machine: where "Hid.dll" is found, what the user is told when
// it is not, and what each forwarder answers without it.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "VexonUSBLibEx/HidApiWrapper.h"
#include "platform/sim/modules.h"
#include "platform/sim/ui.h"

namespace {

const GUID kHidGuid = {
    0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

const std::vector<std::string> kEntryPoints = {
    "HidD_GetHidGuid",           "HidD_SetFeature",     "HidD_GetFeature",
    "HidD_SetOutputReport",      "HidD_GetInputReport", "HidD_FreePreparsedData",
    "HidD_GetPreparsedData",     "HidD_GetAttributes",  "HidP_GetSpecificButtonCaps",
    "HidP_GetSpecificValueCaps", "HidP_GetCaps"};

const std::string kSystemHid = std::string(vxsim::kSystemDirectory) + "\\Hid.dll";

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string ProgramFolder() {
    char path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string full(path, n);
    return full.substr(0, full.find_last_of("\\/") + 1);
}

// The process-wide binding is made once, before main. Each test restarts it on the machine it
// has set up, as the program's start-up would, and leaves it bound to a present library.
class HidBinding : public ::testing::Test {
protected:
    static void RestartBinding() {
        g_HidApi.~C_HidApiWrapper();
        new (&g_HidApi) C_HidApiWrapper();
    }
    void StartWith(vxsim::HidDll where, const std::string& missing = std::string()) {
        vxsim::SetHidDll(where, missing);
        RestartBinding();
    }
    void TearDown() override {
        vxsim::SetHidDll(vxsim::HidDll::Present);
        RestartBinding();
    }
};

void ExpectWarningBox(const vxsim::MessageBoxRecord& box) {
    EXPECT_EQ(nullptr, box.owner);
    EXPECT_EQ("Unable to load 'Hid.dll' !!!", box.text);
    EXPECT_EQ("VexonUsbLib.dll", box.caption);
    EXPECT_EQ(0x30u, box.type);  // MB_ICONWARNING with only an OK button
}

TEST_F(HidBinding, PresentLibraryIsBoundOnceAndNeverWarns) {
    StartWith(vxsim::HidDll::Present);
    EXPECT_EQ(std::vector<std::string>{kSystemHid}, vxsim::LoadLibraryRequests());
    EXPECT_EQ(kEntryPoints, vxsim::ProcAddressRequests());

    for (int i = 0; i < 3; ++i) {
        GUID guid = {};
        HidApi_GetHidGuid(&guid);
        EXPECT_TRUE(IsEqualGUID(kHidGuid, guid));
        BYTE report[8] = {};
        EXPECT_FALSE(HidApi_GetFeature(INVALID_HANDLE_VALUE, report, sizeof report));
        HIDP_CAPS caps = {};
        EXPECT_EQ(HIDP_STATUS_INVALID_PREPARSED_DATA, HidApi_GetCaps(nullptr, &caps));
    }
    EXPECT_EQ(1u, vxsim::LoadLibraryRequests().size());
    EXPECT_EQ(kEntryPoints.size(), vxsim::ProcAddressRequests().size());
    EXPECT_TRUE(vxsim::MessageBoxes().empty());
}

TEST_F(HidBinding, LibraryBesideTheProgramIsFoundByTheSecondAttempt) {
    StartWith(vxsim::HidDll::BesideProgram);
    EXPECT_EQ((std::vector<std::string>{kSystemHid, ProgramFolder() + "Hid.dll"}),
              vxsim::LoadLibraryRequests());
    EXPECT_EQ(std::vector<std::string>{ProgramFolder() + "Hid.dll"}, vxsim::LoadedHidFiles());
    EXPECT_EQ(kEntryPoints, vxsim::ProcAddressRequests());
    GUID guid = {};
    HidApi_GetHidGuid(&guid);
    EXPECT_TRUE(IsEqualGUID(kHidGuid, guid));
    EXPECT_TRUE(vxsim::MessageBoxes().empty());
}

// A copy dropped beside the program is what a bare name finds first (the program's folder leads
// Windows' search order); the binding takes the system's copy by its full path and never asks
// for a bare name.
TEST_F(HidBinding, CopyDroppedBesideTheProgramIsNeverLoadedWhenTheSystemHasOne) {
    StartWith(vxsim::HidDll::PlantedBesideProgram);
    EXPECT_EQ(std::vector<std::string>{kSystemHid}, vxsim::LoadLibraryRequests());
    EXPECT_EQ(1u, vxsim::LoadedHidFiles().size());
    EXPECT_EQ("c:\\windows\\system32\\hid.dll", Lower(vxsim::LoadedHidFiles().at(0)));
    GUID guid = {};
    HidApi_GetHidGuid(&guid);
    EXPECT_TRUE(IsEqualGUID(kHidGuid, guid));
    EXPECT_TRUE(vxsim::MessageBoxes().empty());
}

TEST_F(HidBinding, AbsentLibraryWarnsOnEveryCallButNotAtStartUp) {
    StartWith(vxsim::HidDll::Absent);
    // The system folder, then beside the program.
    EXPECT_EQ((std::vector<std::string>{kSystemHid, ProgramFolder() + "Hid.dll"}),
              vxsim::LoadLibraryRequests());
    EXPECT_TRUE(vxsim::ProcAddressRequests().empty());
    EXPECT_TRUE(vxsim::MessageBoxes().empty());

    BYTE report[8] = {};
    EXPECT_FALSE(HidApi_GetFeature(INVALID_HANDLE_VALUE, report, sizeof report));
    ASSERT_EQ(1u, vxsim::MessageBoxes().size());
    ExpectWarningBox(vxsim::MessageBoxes()[0]);
    EXPECT_EQ(4u, vxsim::LoadLibraryRequests().size());  // each call tries both places again

    EXPECT_FALSE(HidApi_GetFeature(INVALID_HANDLE_VALUE, report, sizeof report));
    ASSERT_EQ(2u, vxsim::MessageBoxes().size());
    ExpectWarningBox(vxsim::MessageBoxes()[1]);
    EXPECT_EQ(6u, vxsim::LoadLibraryRequests().size());
}

TEST_F(HidBinding, EveryForwarderReturnsItsFailureValueWithoutTheLibrary) {
    StartWith(vxsim::HidDll::Absent);
    BYTE report[8] = {};
    HIDD_ATTRIBUTES attributes = {};
    HIDP_CAPS caps = {};
    HIDP_BUTTON_CAPS buttons[2] = {};
    HIDP_VALUE_CAPS values[2] = {};
    USHORT length = 2;
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    HANDLE h = INVALID_HANDLE_VALUE;
    const int64_t kUnbound = static_cast<int64_t>(static_cast<NTSTATUS>(0xC0110001));
    struct Case {
        const char* name;
        std::function<int64_t()> call;
        int64_t expected;
    } cases[] = {
        {"SetFeature", [&] { return int64_t(HidApi_SetFeature(h, report, 8)); }, 0},
        {"GetFeature", [&] { return int64_t(HidApi_GetFeature(h, report, 8)); }, 0},
        {"SetOutputReport", [&] { return int64_t(HidApi_SetOutputReport(h, report, 8)); }, 0},
        {"GetInputReport", [&] { return int64_t(HidApi_GetInputReport(h, report, 8)); }, 0},
        {"FreePreparsedData", [&] { return int64_t(HidApi_FreePreparsedData(preparsed)); }, 0},
        {"GetPreparsedData", [&] { return int64_t(HidApi_GetPreparsedData(h, &preparsed)); }, 0},
        {"GetAttributes", [&] { return int64_t(HidApi_GetAttributes(h, &attributes)); }, 0},
        {"GetSpecificButtonCaps",
         [&] {
             return int64_t(
                 HidApi_GetSpecificButtonCaps(HidP_Input, 0, 0, 0, buttons, &length, preparsed));
         },
         kUnbound},
        {"GetSpecificValueCaps",
         [&] {
             return int64_t(
                 HidApi_GetSpecificValueCaps(HidP_Input, 0, 0, 0, values, &length, preparsed));
         },
         kUnbound},
        {"GetCaps", [&] { return int64_t(HidApi_GetCaps(preparsed, &caps)); }, kUnbound},
    };
    for (const Case& c : cases) {
        vxsim::ClearMessageBoxes();
        EXPECT_EQ(c.expected, c.call()) << c.name;
        ASSERT_EQ(1u, vxsim::MessageBoxes().size()) << c.name;
        ExpectWarningBox(vxsim::MessageBoxes()[0]);
    }
    // The HidP_ failure value is the one the driver gives for invalid preparsed data.
    EXPECT_EQ(HIDP_STATUS_INVALID_PREPARSED_DATA, HIDAPI_UNBOUND_STATUS);
    EXPECT_EQ(nullptr, preparsed);
    EXPECT_EQ(2, length);
}

TEST_F(HidBinding, HidGuidIsLeftAloneWithoutTheLibrary) {
    StartWith(vxsim::HidDll::Absent);
    const GUID before = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    GUID guid = before;
    HidApi_GetHidGuid(&guid);
    EXPECT_TRUE(IsEqualGUID(before, guid));
    EXPECT_EQ(1u, vxsim::MessageBoxes().size());
}

TEST_F(HidBinding, MissingEntryPointFailsSilentlyAndTheOthersWork) {
    StartWith(vxsim::HidDll::MissingEntryPoint, "HidD_GetFeature");
    EXPECT_EQ(kEntryPoints, vxsim::ProcAddressRequests());  // the gap does not stop the look-up

    BYTE report[8] = {};
    EXPECT_FALSE(HidApi_GetFeature(INVALID_HANDLE_VALUE, report, sizeof report));
    GUID guid = {};
    HidApi_GetHidGuid(&guid);
    EXPECT_TRUE(IsEqualGUID(kHidGuid, guid));
    EXPECT_TRUE(vxsim::MessageBoxes().empty());
    EXPECT_EQ(1u, vxsim::LoadLibraryRequests().size());  // loaded: no new attempt
}

TEST_F(HidBinding, LibraryInstalledLaterIsBoundByTheNextCall) {
    StartWith(vxsim::HidDll::Absent);
    GUID guid = {};
    HidApi_GetHidGuid(&guid);
    EXPECT_EQ(1u, vxsim::MessageBoxes().size());

    vxsim::SetHidDll(vxsim::HidDll::Present);
    HidApi_GetHidGuid(&guid);
    EXPECT_TRUE(IsEqualGUID(kHidGuid, guid));
    HidApi_GetHidGuid(&guid);
    EXPECT_EQ(1u, vxsim::MessageBoxes().size());
    EXPECT_EQ(kEntryPoints, vxsim::ProcAddressRequests());  // bound once
    EXPECT_EQ(5u, vxsim::LoadLibraryRequests().size());     // 2 at start, 2 failed, 1 found
}

// Two threads that find the library not loaded at the same moment (a start-up without it, a
// reader and the program's thread calling): they take turns, so the library is loaded and bound
// once and the second uses it; when it is still missing each caller is told.
TEST_F(HidBinding, TwoThreadsFindingTheLibraryNotLoadedLoadItOnce) {
    struct Case {
        vxsim::HidDll where;
        int references;  // taken by the two calls
        size_t lookups;  // entry points looked up
        size_t boxes;
    } cases[] = {{vxsim::HidDll::Present, 1, 11, 0}, {vxsim::HidDll::Absent, 0, 0, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where == vxsim::HidDll::Present ? "present" : "absent");
        StartWith(vxsim::HidDll::Absent);
        vxsim::SetHidDll(c.where);
        vxsim::ClearMessageBoxes();
        const int nReferences = vxsim::HidDllReferences();
        const size_t nLookups = vxsim::ProcAddressRequests().size();

        vxsim::HoldHidLoads(true);
        GUID first = {}, second = {};
        std::thread a([&] { HidApi_GetHidGuid(&first); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (vxsim::HeldHidLoads() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(1u, vxsim::HeldHidLoads()) << "the first load never started";
        std::thread b([&] { HidApi_GetHidGuid(&second); });
        // The second caller must not start a load of its own while the first one's runs: give
        // it half a second to try.
        bool bTwoLoads = false;
        const auto tried = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!bTwoLoads && std::chrono::steady_clock::now() < tried) {
            bTwoLoads = vxsim::HeldHidLoads() > 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        vxsim::HoldHidLoads(false);
        a.join();
        b.join();

        EXPECT_FALSE(bTwoLoads) << "two loads at once";
        EXPECT_EQ(nReferences + c.references, vxsim::HidDllReferences());
        EXPECT_EQ(nLookups + c.lookups, vxsim::ProcAddressRequests().size());
        EXPECT_EQ(c.boxes, vxsim::MessageBoxes().size());
        const bool bBound = c.where == vxsim::HidDll::Present;
        EXPECT_EQ(bBound, IsEqualGUID(kHidGuid, first));
        EXPECT_EQ(bBound, IsEqualGUID(kHidGuid, second));
    }
}

TEST_F(HidBinding, DestructionFreesTheLibrary) {
    int before = vxsim::HidDllReferences();
    {
        C_HidApiWrapper binding;
        EXPECT_EQ(before + 1, vxsim::HidDllReferences());
        binding.EnsureLoaded();  // loaded: nothing more taken
        EXPECT_EQ(before + 1, vxsim::HidDllReferences());
    }
    EXPECT_EQ(before, vxsim::HidDllReferences());
}

TEST_F(HidBinding, EnsureLoadedWarnsOnlyWhenTheLibraryStillCannotBeFound) {
    vxsim::SetHidDll(vxsim::HidDll::Absent);
    C_HidApiWrapper binding;
    EXPECT_TRUE(vxsim::MessageBoxes().empty());
    binding.EnsureLoaded();
    ASSERT_EQ(1u, vxsim::MessageBoxes().size());
    ExpectWarningBox(vxsim::MessageBoxes()[0]);

    int before = vxsim::HidDllReferences();
    vxsim::SetHidDll(vxsim::HidDll::BesideProgram);
    binding.EnsureLoaded();
    EXPECT_EQ(1u, vxsim::MessageBoxes().size());
    EXPECT_EQ(before + 1, vxsim::HidDllReferences());
}

}  // namespace
