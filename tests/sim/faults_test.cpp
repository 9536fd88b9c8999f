// The machine's systematic fault switch and its open-handle count: each fault point fails with
// the error Windows gives there and does nothing else, only the picked call fails, an action runs
// before the picked call, and every kind of handle the stand-in hands out is counted.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/sim/faults.h"
#include "platform/sim/machine.h"
#include "platform/sim/storage.h"
#include "platform/win32.h"

namespace {

// One row of the fault table: the name the switch must report as picked, the error expected when
// that call is made to fail, and a callable that makes the call once and folds its outcome into
// one DWORD, so every row is compared the same way.
struct PointCase {
    const char* call;
    DWORD error;  // what GetLastError (or the returned code) reports
    std::function<DWORD()> run;  // makes the call once; returns its error, 0 on success
};

// Each test gets a host controller with a storage device on port 1 of its root hub, so the device
// path, its device node and its SCSI target exist before the test body runs.
class FaultSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        vxsim::HostControllerSpec spec;
        m_hc = vxsim::AddHostController(spec);
        m_dev = vxsim::AddStorageDevice(m_hc.rootHub, 1);
    }
    vxsim::HostController m_hc;
    vxsim::StorageDevice m_dev;
};

// Turns a BOOL-style result into the table's code: 0 on success, else the last error. The API call
// is evaluated as the argument, so nothing runs between it and GetLastError.
DWORD LastErrorOr(bool ok) {
    return ok ? 0 : GetLastError();
}

TEST_F(FaultSwitchTest, EachPointFailsWithWindowsErrorOnlyWhenPicked) {
    const std::string path = m_dev.devicePath;
    // The handle, key, device set and interface data are opened before any counting starts, so
    // these setup calls belong to no row's run; rows that act on an existing object reuse them.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                           0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    HKEY hk = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum",
                                           0, KEY_READ, &hk));
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    SP_DEVICE_INTERFACE_DATA ifData = {};
    ifData.cbSize = sizeof(ifData);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 0, &ifData));
    SP_DEVINFO_DATA devData = {};
    devData.cbSize = sizeof(devData);
    DWORD needed = 0;
    // Called with no buffer only to fill devData with the disk's device node, which the
    // registry-property row needs; the return is ignored because a size probe with no buffer
    // reports a too-small buffer by design.
    SetupDiGetDeviceInterfaceDetailA(set, &ifData, nullptr, 0, &needed, &devData);
    char name[64];
    // Captured by reference; the enum row resets nameLen on every run because RegEnumKeyExA
    // overwrites it with the length it wrote.
    DWORD nameLen = sizeof(name);
    // Manual-reset and created signalled, so a zero-timeout wait returns WAIT_OBJECT_0 on every
    // run and only the picked wait reports WAIT_FAILED.
    HANDLE signalled = CreateEventA(nullptr, TRUE, TRUE, nullptr);

    // The loop runs each row three times (counted, picked, after), so every run must close what it
    // opens and must return 0 when nothing is failed.
    const std::vector<PointCase> cases = {
        {"RegOpenKeyExA", ERROR_ACCESS_DENIED,
         [] {
             HKEY k = nullptr;
             LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &k);
             // The registry functions report errors by their return value rather than
             // GetLastError, so the LONG status itself is the row's code; closing on success keeps
             // repeated runs from piling up open keys.
             if (rc == ERROR_SUCCESS) RegCloseKey(k);
             return static_cast<DWORD>(rc);
         }},
        {"RegEnumKeyExA", ERROR_KEY_DELETED,
         [&] {
             nameLen = sizeof(name);
             return static_cast<DWORD>(
                 RegEnumKeyExA(hk, 0, name, &nameLen, nullptr, nullptr, nullptr, nullptr));
         }},
        {"RegQueryValueExA", ERROR_KEY_DELETED,
         [&] {
             DWORD size = 0;
             LONG rc = RegQueryValueExA(hk, "nothing", nullptr, nullptr, nullptr, &size);
             // The value does not exist, so ERROR_FILE_NOT_FOUND is the normal answer and maps to
             // 0; only the injected ERROR_KEY_DELETED stays non-zero.
             return static_cast<DWORD>(rc == ERROR_FILE_NOT_FOUND ? 0 : rc);
         }},
        {"SetupDiGetClassDevsA", ERROR_NOT_ENOUGH_MEMORY,
         [] {
             HDEVINFO s = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                               DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
             if (s == INVALID_HANDLE_VALUE) return GetLastError();
             SetupDiDestroyDeviceInfoList(s);
             return DWORD{0};
         }},
        {"SetupDiEnumDeviceInterfaces", ERROR_NOT_ENOUGH_MEMORY,
         [&] {
             return LastErrorOr(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK,
                                                            0, &ifData));
         }},
        {"SetupDiGetDeviceRegistryPropertyA", ERROR_NO_SUCH_DEVINST,
         [&] {
             BYTE buffer[512];
             return LastErrorOr(SetupDiGetDeviceRegistryPropertyA(
                 set, &devData, SPDRP_HARDWAREID, nullptr, buffer, sizeof(buffer), nullptr));
         }},
        {"CM_Get_Parent", CR_NO_SUCH_DEVNODE,
         [&] {
             DEVINST parent = 0;
             // CONFIGRET codes are returned directly; CR_SUCCESS is 0, so success already matches
             // the table's 0.
             return static_cast<DWORD>(CM_Get_Parent(&parent, m_dev.node.id, 0));
         }},
        {"CreateFileA", ERROR_ACCESS_DENIED,
         [&] {
             HANDLE o = CreateFileA(path.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
             if (o == INVALID_HANDLE_VALUE) return GetLastError();
             CloseHandle(o);
             return DWORD{0};
         }},
        {"ReadFile", ERROR_IO_DEVICE,
         [&] {
             DWORD done = 0;
             BYTE b[4];
             ReadFile(h, b, 0, &done, nullptr);  // the target reads nothing, but the call is made
             // Only ERROR_IO_DEVICE counts as failure here, so any other last error left over
             // after the zero-byte read still reads as 0.
             return GetLastError() == ERROR_IO_DEVICE ? ERROR_IO_DEVICE : DWORD{0};
         }},
        {"SetFilePointer", ERROR_NOT_READY,
         [&] {
             // With no high-part pointer, INVALID_SET_FILE_POINTER alone marks failure, so
             // GetLastError is consulted only then.
             return SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER
                        ? GetLastError()
                        : DWORD{0};
         }},
        {"LoadLibraryA", ERROR_MOD_NOT_FOUND,
         [] {
             HMODULE m = LoadLibraryA("Hid.dll");
             if (!m) return GetLastError();
             FreeLibrary(m);
             return DWORD{0};
         }},
        {"CreateThread", ERROR_NOT_ENOUGH_MEMORY,
         [] {
             // A captureless lambda converts to the thread routine pointer; the thread does
             // nothing and its handle is closed at once, since only creation is under test.
             HANDLE t = CreateThread(
                 nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr);
             if (!t) return GetLastError();
             CloseHandle(t);
             return DWORD{0};
         }},
        {"CreateEventA", ERROR_NOT_ENOUGH_MEMORY,
         [] {
             HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
             if (!e) return GetLastError();
             CloseHandle(e);
             return DWORD{0};
         }},
        {"CreateMutexA", ERROR_NOT_ENOUGH_MEMORY,
         [] {
             HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
             if (!m) return GetLastError();
             CloseHandle(m);
             return DWORD{0};
         }},
        {"WaitForSingleObject", ERROR_INVALID_HANDLE,
         [&] { return WaitForSingleObject(signalled, 0) == WAIT_FAILED ? GetLastError() : 0; }},
        {"fopen", static_cast<DWORD>(EACCES),
         [] {
             const std::string file =
                 (std::filesystem::temp_directory_path() / "vx-faults-test.txt").string();
             // fopen reports through errno rather than GetLastError, so errno is cleared first and
             // returned as the row's code, which is why EACCES is cast to DWORD above; append mode
             // creates the file when absent and it is removed after each successful run.
             errno = 0;
             std::FILE* f = std::fopen(file.c_str(), "ab");
             if (!f) return static_cast<DWORD>(errno);
             std::fclose(f);
             std::remove(file.c_str());
             return DWORD{0};
         }},
    };
    for (const PointCase& c : cases) {
        SCOPED_TRACE(c.call);
        // Counting mode fails nothing but records each fallible call, so the first recorded name
        // must be the row's own call; a row that reached the switch through another call first
        // fails here.
        vxsim::CountFallibleCalls();
        EXPECT_EQ(0u, c.run());
        ASSERT_GE(vxsim::FallibleCalls(), 1);
        EXPECT_EQ(c.call, vxsim::FallibleCallNames().front());

        // Picking call 1 fails the very first fallible call of the next run; the third run then
        // shows the pick is spent after that one failure.
        vxsim::FailNthFallibleCall(1);
        EXPECT_EQ(c.error, c.run());
        EXPECT_EQ(c.call, vxsim::PickedCall());
        EXPECT_EQ(0u, c.run()) << "only the picked call fails";
        // Turns the switch off before the next row arms counting again.
        vxsim::StopFallibleCalls();
    }
    SetupDiDestroyDeviceInfoList(set);
    RegCloseKey(hk);
    CloseHandle(h);
    CloseHandle(signalled);
}

TEST_F(FaultSwitchTest, DeviceControlFailsWithoutReachingTheGadget) {
    HANDLE h = CreateFileA(m_dev.devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // Drops any requests recorded before, so an empty log afterwards can only mean the failed call
    // sent none.
    m_dev.target->ClearRequests();
    vxsim::FailNthFallibleCall(1);
    BYTE buffer[128] = {};
    // Starts at 7 rather than 0 so the check below shows the failed call wrote 0 instead of
    // leaving the value untouched.
    DWORD returned = 7;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, buffer, sizeof(buffer), buffer,
                                 sizeof(buffer), &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
    EXPECT_EQ(0u, returned);
    EXPECT_TRUE(m_dev.target->Requests().empty());
    vxsim::StopFallibleCalls();
    CloseHandle(h);
}

TEST_F(FaultSwitchTest, ActionRunsBeforeThePickedCallAndItsOwnCallsAreNotCounted) {
    // The gadget vanishes just before the third call: the open succeeds (call 1), the first
    // request reaches it (call 2), the second finds it gone.
    vxsim::AtNthFallibleCall(3, [&] {
        // Calls the action makes itself are no part of the run.
        HKEY k = nullptr;
        // This registry open is itself a fallible call, yet FallibleCalls still reads 3 below,
        // which is what shows calls made inside the action are not counted.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &k) == ERROR_SUCCESS)
            RegCloseKey(k);
        // The removal happens inside the action, so the third call (the second DeviceIoControl)
        // finds the device gone; its ERROR_DEVICE_NOT_CONNECTED comes from the removal, not from
        // an injected error.
        vxsim::RemoveStorageDevice(m_dev);
    });
    HANDLE h = CreateFileA(m_dev.devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    BYTE buffer[64] = {};
    DWORD done = 0;
    // The result is ignored: this request only has to reach the device and be counted as call 2.
    DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, buffer, sizeof(buffer), buffer, sizeof(buffer),
                    &done, nullptr);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, buffer, sizeof(buffer), buffer,
                                 sizeof(buffer), &done, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
    // Three counted calls: the open, the first request and the second request.
    EXPECT_EQ(3, vxsim::FallibleCalls());
    EXPECT_EQ("DeviceIoControl", vxsim::PickedCall());
    vxsim::StopFallibleCalls();
    CloseHandle(h);
}

TEST_F(FaultSwitchTest, OpenHandlesCountsEveryKindUntilItIsClosed) {
    // Counts are compared against this snapshot, so handles left open by other code do not affect
    // the test.
    const vxsim::OpenHandleCount before = vxsim::OpenHandles();
    HANDLE h = CreateFileA(m_dev.devicePath.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    HKEY k = nullptr;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &k);
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    const std::string file =
        (std::filesystem::temp_directory_path() / "vx-faults-handles.txt").string();
    // One object of each kind the count tracks: a kernel handle from CreateFileA, a registry key,
    // a device information set, a C stdio file and a module.
    std::FILE* f = std::fopen(file.c_str(), "wb");
    HMODULE m = LoadLibraryA("Hid.dll");

    vxsim::OpenHandleCount during = vxsim::OpenHandles();
    EXPECT_EQ(before.kernel + 1, during.kernel);
    EXPECT_EQ(before.registry + 1, during.registry);
    EXPECT_EQ(before.deviceSets + 1, during.deviceSets);
    EXPECT_EQ(before.files + 1, during.files);
    EXPECT_EQ(before.modules + 1, during.modules);
    // Each kind rising by one and the total by five shows that none of these opens also added to
    // another kind.
    EXPECT_EQ(before.Total() + 5, during.Total());

    FreeLibrary(m);
    std::fclose(f);
    std::remove(file.c_str());
    SetupDiDestroyDeviceInfoList(set);
    RegCloseKey(k);
    CloseHandle(h);
    // Describe's text is streamed only when the comparison fails, listing what is still open.
    EXPECT_EQ(before, vxsim::OpenHandles()) << vxsim::OpenHandles().Describe();
}

}  // namespace
