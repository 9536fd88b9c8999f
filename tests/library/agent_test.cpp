// The agent core driving the mass-storage family on the simulated machine: what a refresh keeps,
// adds and drops, how devices are handed out, the log options, the device-notice registration
// and the failure codes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QXMassStorageDeviceEnumerator.h"
#include "QXUsbDeviceInfo.h"
#include "agent_fixture.h"
#include "platform/sim/endpoint.h"
#include "platform/sim/scsi_target.h"
#include "platform/sim/sim.h"
#include "platform/sim/ui.h"
#include "platform/sim/volume.h"
#include "storage_fixture.h"

namespace {

using vxtest::AgentMachine;
using vxtest::ForeignDisk;
using vxtest::Gadget;

class AgentTest : public AgentMachine {
protected:
    void SetUp() override {
        AgentMachine::SetUp();
        m_agent = CreateMassStorageDeviceAgent();
        ASSERT_NE(nullptr, m_agent);
    }
    void TearDown() override {
        if (m_agent != nullptr) m_agent->Release();
    }
    I_QXUsbDeviceAgent* m_agent = nullptr;
};

TEST_F(AgentTest, FirstRefreshStartsEmptyAndAnIdenticalConfigurationKeepsDevicesAndOrder) {
    EXPECT_EQ(0, m_agent->GetDeviceCount());
    vxsim::StorageDevice a = Plug(1, Gadget("AAAA000000000001"));
    vxsim::StorageDevice b = Plug(2, Gadget("BBBB000000000002"));
    Plug(3, vxtest::ForeignDisk("CCCC000000000003"));

    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
    EXPECT_EQ((std::vector<std::string>{"aaaa000000000001", "bbbb000000000002"}), Serials(m_agent));
    // Held, so that a new object could not take an old one's address.
    I_QXUsbDevice* first = nullptr;
    I_QXUsbDevice* second = nullptr;
    ASSERT_EQ(USBDEV_OK, m_agent->OpenDevice(0, 0, &first));
    ASSERT_EQ(USBDEV_OK, m_agent->OpenDevice(1, 0, &second));
    // A refresh leaves every device it opened closed again.
    EXPECT_EQ(0, a.target->OpenHandles());

    // Same bytes in another block: the same device objects, in the same order.
    MassStorageFilter copy;
    std::memcpy(&copy, &m_filter, sizeof(copy));
    UsbAgentConfig again = {QXUSB_DEVTYPE_MASS_STORAGE, 0, &copy};
    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&again));
    ASSERT_EQ(2, m_agent->GetDeviceCount());
    EXPECT_EQ(first, DeviceAt(m_agent, 0));
    EXPECT_EQ(second, DeviceAt(m_agent, 1));
    // Known but closed devices were identified again.
    EXPECT_EQ(2, Inquiries(a));
    EXPECT_EQ(2, Inquiries(b));
    first->Release();
    second->Release();
}

TEST_F(AgentTest, OneChangedByteOfTheFilterReleasesEveryDeviceFirst) {
    Plug(1, Gadget("AAAA000000000001"));
    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
    I_QXUsbDevice* held = nullptr;
    ASSERT_EQ(USBDEV_OK, m_agent->OpenDevice(0, 0, &held));

    m_filter.abReserved[41] = 1;  // a byte no field reads
    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
    ASSERT_EQ(1, m_agent->GetDeviceCount());
    EXPECT_NE(held, DeviceAt(m_agent, 0));  // a new object for the same gadget
    // The agent dropped its reference: only ours is left.
    EXPECT_EQ(2, held->AddRef());
    EXPECT_EQ(1, held->Release());
    EXPECT_EQ(0, held->Release());
}

TEST_F(AgentTest, DeviceHeldOpenStaysWithoutAnyNewIo) {
    vxsim::StorageDevice a = Plug(1, Gadget("AAAA000000000001"));
    vxsim::StorageDevice b = Plug(2, Gadget("BBBB000000000002"));
    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
    I_QXUsbDevice* held = nullptr;
    ASSERT_EQ(USBDEV_OK, m_agent->OpenDevice(0, 1, &held));
    a.target->ClearRequests();
    b.target->ClearRequests();

    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
    EXPECT_EQ(2, m_agent->GetDeviceCount());
    EXPECT_EQ(held, DeviceAt(m_agent, 0));
    EXPECT_TRUE(a.target->Requests().empty());  // no INQUIRY, nothing
    EXPECT_EQ(1, Inquiries(b));                 // the closed one was identified again
    EXPECT_EQ(1, a.target->OpenHandles());      // and the held one is still open
    held->Close();
    held->Release();
}

TEST_F(AgentTest, UnpluggedDeviceIsRemovedLaterOnesMoveDownAndItsHolderCanStillUseIt) {
    Plug(1, Gadget("AAAA000000000001"));
    vxsim::StorageDevice b = Plug(2, Gadget("BBBB000000000002"));
    Plug(3, Gadget("CCCC000000000003"));
    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
    I_QXUsbDevice* held = nullptr;
    ASSERT_EQ(USBDEV_OK, m_agent->OpenDevice(1, 1, &held));

    vxsim::RemoveStorageDevice(b);
    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
    EXPECT_EQ((std::vector<std::string>{"aaaa000000000001", "cccc000000000003"}), Serials(m_agent));
    EXPECT_EQ(1, m_agent->FindDevice("cccc000000000003"));
    EXPECT_EQ(-1, m_agent->FindDevice("bbbb000000000002"));

    // The holder's device outlives its place in the list: it answers, its commands fail.
    EXPECT_STREQ("bbbb000000000002", held->GetDeviceInfo()->GetSerialNumber());
    void* face = nullptr;
    ASSERT_EQ(0, held->QueryInterface(QXUSB_IID_MASS_STORAGE, &face));
    const BYTE testUnitReady[6] = {};
    EXPECT_EQ(USBDEV_ERR_IO, static_cast<I_QXMassStorageDevice*>(face)->ScsiCmdRead(
                                 testUnitReady, 6, nullptr, 0, 1, 1));
    EXPECT_EQ(0, held->Release());
}

// A mass-storage device is reached again by its interface path, which names the disk itself:
// vendor, product and revision, and the USB serial number (for a device without one, the prefix
// Windows derives from the hub port). Another disk in the gadget's place has another path: Open
// finds nothing there (3) and no command reaches it. A gadget of the same model without a serial
// number on the same port has the same path, and is reached: it is the gadget by all the path
// and the identification know.
TEST_F(AgentTest, ADiskInTheGadgetsPlaceIsNotReachedThroughTheGadgetsPath) {
    vxsim::StorageSpec gadgetSpec = Gadget("AAAA000000000001");
    vxsim::StorageDevice gadget = Plug(1, gadgetSpec);
    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
    ASSERT_EQ(1, m_agent->GetDeviceCount());
    const vxsim::StorageSpec others[] = {
        ForeignDisk("AAAA000000000001"),  // the same serial number, another make
        Gadget("AAAA000000000002"),
    };
    for (const vxsim::StorageSpec& spec : others) {
        vxsim::RemoveStorageDevice(gadget);
        const vxsim::StorageDevice other = Plug(1, spec);
        I_QXUsbDevice* piDevice = nullptr;
        EXPECT_EQ(USBDEV_ERR_OPEN, m_agent->OpenDevice(0, 1, &piDevice)) << spec.vendor;
        EXPECT_EQ(nullptr, piDevice);
        EXPECT_TRUE(other.target->Requests().empty()) << spec.vendor;
        vxsim::RemoveStorageDevice(other);
        gadget = Plug(1, gadgetSpec);
        ASSERT_EQ(USBDEV_OK, m_agent->OpenDevice(0, 1, &piDevice));
        piDevice->Release();
    }

    // Without serial numbers, the instance (and so the path) is the port's.
    vxsim::RemoveStorageDevice(gadget);
    gadgetSpec.serial = "";
    gadgetSpec.parentIdPrefix = "7&1c2d3e4f&0";
    gadget = Plug(1, gadgetSpec);
    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
    ASSERT_EQ(1, m_agent->GetDeviceCount());
    vxsim::RemoveStorageDevice(gadget);
    const vxsim::StorageDevice twin = Plug(1, gadgetSpec);
    I_QXUsbDevice* piDevice = nullptr;
    ASSERT_EQ(USBDEV_OK, m_agent->OpenDevice(0, 1, &piDevice));
    EXPECT_STREQ(twin.devicePath.c_str(),
                 static_cast<C_QXUsbDeviceInfo*>(piDevice->GetDeviceInfo())->GetDevicePath());
    piDevice->Release();
}

TEST_F(AgentTest, SerialNumbersDifferingOnlyInCaseAreOneDevice) {
    Plug(1, Gadget("ABCD00000000EF01"));
    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
    EXPECT_EQ(0, m_agent->FindDevice("abcd00000000ef01"));
    EXPECT_EQ(0, m_agent->FindDevice("ABCD00000000EF01"));
    EXPECT_EQ(-1, m_agent->FindDevice("ABCD00000000EF0"));
    auto* agent = static_cast<C_QXMassStorageDeviceAgent*>(m_agent);
    tagQXUsbDeviceContext* context = agent->FindContext("AbCd00000000eF01");
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(DeviceAt(m_agent, 0), context->piDevice);
}

TEST_F(AgentTest, OpenDeviceHandsOutNothingWhenTheDeviceCannotOpen) {
    vxsim::StorageDevice a = Plug(1, Gadget("AAAA000000000001"));
    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
    I_QXUsbDevice* device = DeviceAt(m_agent, 0);
    vxsim::RemoveStorageDevice(a);  // gone before the caller opens it

    I_QXUsbDevice* out = nullptr;
    EXPECT_EQ(USBDEV_ERR_OPEN, m_agent->OpenDevice(0, 1, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(2, device->AddRef());  // no reference was added for the caller
    device->Release();

    EXPECT_EQ(USBDEV_ERR_NO_DEVICE, m_agent->OpenDevice(1, 0, &out));
    EXPECT_EQ(USBDEV_ERR_NO_DEVICE, m_agent->OpenDevice(-1, 0, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(nullptr, m_agent->GetDeviceInfo(1));
    EXPECT_EQ(nullptr, m_agent->GetDeviceInfo(-1));
}

// Reads the agent's stored options.
class ProbeAgent : public C_QXMassStorageDeviceAgent {
public:
    const char* Folder() const { return m_szLogFolder; }
    int Level() const { return m_nLogLevel; }
};

TEST_F(AgentMachine, LogOptionsWithoutAFolderStoreTheDefault) {
    auto* agent = new ProbeAgent;
    EXPECT_STREQ("C:\\", agent->Folder());
    EXPECT_EQ(USBDEV_OK, agent->SetLogOptions(0, "/tmp/vx-logs/"));
    EXPECT_STREQ("/tmp/vx-logs/", agent->Folder());
    EXPECT_EQ(USBDEV_OK, agent->SetLogOptions(0, nullptr));
    EXPECT_STREQ("C:\\", agent->Folder());

    // A folder longer than the field is cut, never overrun.
    const std::string longFolder(400, 'x');
    EXPECT_EQ(USBDEV_OK, agent->SetLogOptions(0, longFolder.c_str()));
    EXPECT_EQ(std::string(MAX_PATH - 1, 'x'), agent->Folder());
    agent->Release();
}

TEST_F(AgentMachine, LogOptionsRefusedByADeviceGive259AndKeepTheOldLevel) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / "vx-agent-log-options";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string good = dir.string() + "/";
    const std::string missing = (dir / "missing").string() + "/";

    Plug(1, Gadget("AAAA000000000001"));
    auto* agent = new ProbeAgent;
    ASSERT_EQ(USBDEV_OK, agent->RefreshDevices(&m_config));
    ASSERT_EQ(1, agent->GetDeviceCount());

    // The held device cannot create its file: refused, the folder kept, the level not.
    EXPECT_EQ(USBDEV_ERR_LOG_SETUP, agent->SetLogOptions(1, missing.c_str()));
    EXPECT_STREQ(missing.c_str(), agent->Folder());
    EXPECT_EQ(0, agent->Level());

    // Accepted: stored, and handed to a device the next refresh adds.
    EXPECT_EQ(USBDEV_OK, agent->SetLogOptions(1, good.c_str()));
    EXPECT_EQ(1, agent->Level());
    EXPECT_TRUE(std::filesystem::exists(dir / "QXUSBLog-H1P1.txt"));
    Plug(2, Gadget("BBBB000000000002"));
    ASSERT_EQ(USBDEV_OK, agent->RefreshDevices(&m_config));
    ASSERT_EQ(2, agent->GetDeviceCount());
    EXPECT_NE(std::string::npos, vxtest::ReadBytes(dir / "QXUSBLog-H1P2.txt").find("SN:bbbb"));
    agent->Release();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST_F(AgentTest, SecondRegistrationLeavesOnlyTheSecondHandle) {
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x4242));
    EXPECT_EQ(1, m_agent->RegisterDeviceNotify(window));
    EXPECT_EQ(1, m_agent->RegisterDeviceNotify(window));
    const auto all = vxsim::DeviceNotifications();
    const auto active = vxsim::ActiveDeviceNotifications();
    ASSERT_EQ(2u, all.size());
    ASSERT_EQ(1u, active.size());
    EXPECT_EQ(all[1].handle, active[0].handle);
    EXPECT_EQ(static_cast<HANDLE>(window), active[0].recipient);
    EXPECT_EQ(0u, active[0].flags);
    EXPECT_EQ(32u, active[0].filterSize);
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVTYP_DEVICEINTERFACE), active[0].deviceType);
    EXPECT_TRUE(IsEqualGUID(GUID_DEVINTERFACE_HID, active[0].classGuid));

    EXPECT_EQ(1, m_agent->UnregisterDeviceNotify());
    EXPECT_TRUE(vxsim::ActiveDeviceNotifications().empty());
    EXPECT_EQ(1, m_agent->UnregisterDeviceNotify());  // nothing left: still 1

    // Released with a registration: it is given back.
    m_agent->RegisterDeviceNotify(window);
    m_agent->Release();
    m_agent = nullptr;
    EXPECT_TRUE(vxsim::ActiveDeviceNotifications().empty());
}

TEST_F(AgentTest, FailedRegistrationIsStillReportedAsDone) {
    vxsim::FailDeviceNotificationRegistration(ERROR_NOT_ENOUGH_MEMORY, 1);
    EXPECT_EQ(1, m_agent->RegisterDeviceNotify(reinterpret_cast<HWND>(uintptr_t{0x10})));
    EXPECT_TRUE(vxsim::ActiveDeviceNotifications().empty());
    EXPECT_EQ(1, m_agent->UnregisterDeviceNotify());
}

TEST_F(AgentTest, RefreshMeetingAnUninstalledDriverReturns768AndKeepsWhatItAccepted) {
    vxsim::SetVersionMajor(5);
    Plug(1, Gadget("AAAA000000000001"));
    vxsim::StorageSpec pending = Gadget("BBBB000000000002");
    pending.configFlags = 0x40;
    Plug(2, pending);
    Plug(3, Gadget("CCCC000000000003"));
    EXPECT_EQ(USBDEV_WARN_DRIVER_PENDING, m_agent->RefreshDevices(&m_config));
    EXPECT_EQ((std::vector<std::string>{"aaaa000000000001", "cccc000000000003"}), Serials(m_agent));
    // The configuration was stored: the next refresh keeps the same objects.
    I_QXUsbDevice* first = DeviceAt(m_agent, 0);
    EXPECT_EQ(USBDEV_WARN_DRIVER_PENDING, m_agent->RefreshDevices(&m_config));
    EXPECT_EQ(first, DeviceAt(m_agent, 0));
}

// A process that may not open the devices (not elevated): the refresh still completes, with no
// device, and says why with 769, so that a caller can tell the user; its configuration is kept.
// Devices the refresh can open are kept and listed as always, 769 or not.
TEST_F(AgentTest, RefreshMeetingDevicesItMayNotOpenReturns769) {
    Plug(1, Gadget("AAAA000000000001"));
    Plug(2, vxtest::ForeignDisk("FFFF000000000009"));
    vxsim::SetProcessElevated(false);
    EXPECT_EQ(USBDEV_WARN_ACCESS_DENIED, m_agent->RefreshDevices(&m_config));
    EXPECT_EQ(0, m_agent->GetDeviceCount());

    vxsim::SetProcessElevated(true);
    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
    EXPECT_EQ((std::vector<std::string>{"aaaa000000000001"}), Serials(m_agent));
    I_QXUsbDevice* held = nullptr;
    ASSERT_EQ(USBDEV_OK, m_agent->OpenDevice(0, 1, &held));

    // Now one that this process may not open, beside the one held open.
    vxsim::SetProcessElevated(false);
    Plug(3, Gadget("CCCC000000000003"));
    EXPECT_EQ(USBDEV_WARN_ACCESS_DENIED, m_agent->RefreshDevices(&m_config));
    EXPECT_EQ((std::vector<std::string>{"aaaa000000000001"}), Serials(m_agent));
    EXPECT_EQ(held, DeviceAt(m_agent, 0));
    held->Release();
}

// A storage policy that refuses this disk to every process, administrators too: an open with
// data access fails with ERROR_ACCESS_DENIED.
class PolicyRefusal : public vxsim::Endpoint {
public:
    explicit PolicyRefusal(std::shared_ptr<vxsim::ScsiTarget> target)
        : m_target(std::move(target)) {}
    DWORD Open(DWORD access, DWORD share, DWORD flags) override {
        if (vxsim::ReadsData(access) || vxsim::WritesData(access)) return ERROR_ACCESS_DENIED;
        return m_target->Open(access, share, flags);
    }
    void Close() override { m_target->Close(); }

private:
    std::shared_ptr<vxsim::ScsiTarget> m_target;
};

// 769 tells the user to do something about a disk the program wants; a refused open counts
// only for a disk that could be the gadget: its hardware ID, read before any open, names the
// configured vendor and product. Someone else's stick, or a look-alike with another product
// name, refused all the same, leaves the refresh at 0. Refused by a policy while elevated
// (here: the endpoint refuses every open) counts like refused for lack of rights.
TEST_F(AgentTest, OnlyARefusedDiskThatCouldBeTheGadgetGives769) {
    vxsim::StorageSpec lookAlike = Gadget("LLLL000000000004");
    lookAlike.product = "USB-MSDC DISK B";
    vxsim::StorageSpec longerName = Gadget("NNNN000000000005");
    longerName.product = "USB-MSDC DISK AB";  // the configured name is a prefix of it
    vxsim::StorageSpec unmarked = Gadget("UUUU000000000006");
    unmarked.marker = "";  // its names are the gadget's: only its INQUIRY could tell
    struct Case {
        const char* name;
        std::vector<vxsim::StorageSpec> disks;
        bool elevated;
        int status;
    };
    const Case cases[] = {
        {"someone else's stick, not elevated", {ForeignDisk("FFFF000000000009")}, false, USBDEV_OK},
        {"a look-alike with another product", {lookAlike}, false, USBDEV_OK},
        {"a product name the configured one begins", {longerName}, false, USBDEV_OK},
        {"the gadget's names without its marker", {unmarked}, false, USBDEV_WARN_ACCESS_DENIED},
        {"the gadget, not elevated",
         {Gadget("AAAA000000000001")},
         false,
         USBDEV_WARN_ACCESS_DENIED},
        {"the gadget beside a stick, not elevated",
         {ForeignDisk("FFFF000000000009"), Gadget("AAAA000000000001")},
         false,
         USBDEV_WARN_ACCESS_DENIED},
        {"a stick refused by a policy, elevated",
         {ForeignDisk("FFFF000000000009")},
         true,
         USBDEV_OK},
        {"the gadget refused by a policy, elevated",
         {Gadget("AAAA000000000001")},
         true,
         USBDEV_WARN_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a machine and an agent of its own.
        TearDown();
        m_agent = nullptr;
        vxsim::Reset();
        SetUp();
        int port = 1;
        for (const vxsim::StorageSpec& spec : c.disks) {
            vxsim::StorageDevice dev = Plug(port++, spec);
            if (c.elevated)
                vxsim::BindEndpoint(dev.devicePath, std::make_shared<PolicyRefusal>(dev.target));
        }
        vxsim::SetProcessElevated(c.elevated);
        EXPECT_EQ(c.status, m_agent->RefreshDevices(&m_config));
        EXPECT_EQ(0, m_agent->GetDeviceCount());
    }
}

TEST_F(AgentTest, VerifyDeviceCodes) {
    vxsim::StorageDevice a = Plug(1, Gadget("AAAA000000000001"));
    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_agent->VerifyDevice(1));
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_agent->VerifyDevice(-1));
    // Closed, the device cannot answer its INQUIRY.
    EXPECT_EQ(USBDEV_ERR_UNAUTHORIZED, m_agent->VerifyDevice(0));

    I_QXUsbDevice* device = nullptr;
    ASSERT_EQ(USBDEV_OK, m_agent->OpenDevice(0, 1, &device));
    EXPECT_EQ(USBDEV_OK, m_agent->VerifyDevice(0));
    a.target->SetInquiryData(
        vxsim::MakeInquiryData(false, "ZEPHARO", "USB-MSDC DISK A", "1.00", "QX-TOOLS"));
    EXPECT_EQ(USBDEV_ERR_UNAUTHORIZED, m_agent->VerifyDevice(0));
    device->Close();
    device->Release();
}

// Two agents on two threads: every locked operation of one waits for the other's, so each sees
// the whole machine every time and nothing is torn (the thread-sanitizer build checks the rest).
TEST_F(AgentMachine, AgentsOnTwoThreadsShareOneLock) {
    Plug(1, Gadget("AAAA000000000001"));
    Plug(2, Gadget("BBBB000000000002"));
    auto work = [this](std::vector<int>* pResults) {
        I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
        for (int i = 0; i < 20; ++i) {
            pResults->push_back(agent->RefreshDevices(&m_config));
            pResults->push_back(agent->GetDeviceCount());
            pResults->push_back(agent->FindDevice("BBBB000000000002"));
            I_QXUsbDevice* device = nullptr;
            pResults->push_back(agent->OpenDevice(1, 1, &device));
            pResults->push_back(agent->VerifyDevice(1));
            if (device != nullptr) {
                device->Close();
                device->Release();
            }
        }
        agent->Release();
    };
    std::vector<int> first, second;
    std::thread other(work, &second);
    work(&first);
    other.join();

    std::vector<int> expected;
    for (int i = 0; i < 20; ++i) expected.insert(expected.end(), {USBDEV_OK, 2, 1, USBDEV_OK, 0});
    EXPECT_EQ(expected, first);
    EXPECT_EQ(expected, second);
}

// ---- failure codes, with a family whose parts can be made to fail -------------------------

class FlakyEnumerator : public C_QXMassStorageDeviceEnumerator {
public:
    FlakyEnumerator(const UsbAgentConfig* pConfig, bool bFailReset, bool bFailClose)
        : C_QXMassStorageDeviceEnumerator(pConfig),
          m_bFailReset(bFailReset),
          m_bFailClose(bFailClose) {}
    int Reset() override { return m_bFailReset ? 0 : C_QXMassStorageDeviceEnumerator::Reset(); }
    I_QXUsbDeviceInfo* Next() override {
        I_QXUsbDeviceInfo* piInfo = C_QXMassStorageDeviceEnumerator::Next();
        if (piInfo == nullptr) m_bWalked = true;
        return piInfo;
    }
    // Fails the close the agent asks for once the walk is over.
    int CloseDeviceSet() override {
        int bClosed = C_QXMassStorageDeviceEnumerator::CloseDeviceSet();
        return m_bFailClose && m_bWalked ? 0 : bClosed;
    }

private:
    bool m_bFailReset;
    bool m_bFailClose;
    bool m_bWalked = false;
};

class FlakyAgent : public C_QXMassStorageDeviceAgent {
public:
    bool bNoEnumerator = false, bNoAuthorize = false, bFailReset = false, bFailClose = false;
    int nDeviceType = QXUSB_DEVTYPE_MASS_STORAGE;
    int nAuthorizeCalls = 0;

    C_QXUsbDeviceEnumerator* CreateEnumerator(const UsbAgentConfig* pConfig) override {
        if (bNoEnumerator) return nullptr;
        return new FlakyEnumerator(pConfig, bFailReset, bFailClose);
    }
    C_QXUsbDeviceAuthorize* CreateAuthorize(const UsbAgentConfig* pConfig) override {
        ++nAuthorizeCalls;
        return bNoAuthorize ? nullptr : C_QXMassStorageDeviceAgent::CreateAuthorize(pConfig);
    }
    I_QXUsbDeviceInternal* CreateDevice(I_QXUsbDeviceInfo* piDevInfo) override {
        static_cast<C_QXUsbDeviceInfo*>(piDevInfo)->SetDeviceType(nDeviceType);
        return C_QXMassStorageDeviceAgent::CreateDevice(piDevInfo);
    }
};

class AgentFailureTest : public AgentMachine {
protected:
    void SetUp() override {
        AgentMachine::SetUp();
        Plug(1, Gadget("AAAA000000000001"));
        Plug(2, Gadget("BBBB000000000002"));
        m_agent = new FlakyAgent;
        ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&m_config));
        ASSERT_EQ(2, m_agent->GetDeviceCount());
        m_first = DeviceAt(m_agent, 0);
    }
    void TearDown() override { m_agent->Release(); }
    FlakyAgent* m_agent = nullptr;
    I_QXUsbDevice* m_first = nullptr;
};

TEST_F(AgentFailureTest, NoEnumeratorGives257AndChangesNothing) {
    m_agent->bNoEnumerator = true;
    EXPECT_EQ(USBDEV_ERR_NO_ENUMERATOR, m_agent->RefreshDevices(&m_config));
    EXPECT_EQ(2, m_agent->GetDeviceCount());
    EXPECT_EQ(m_first, DeviceAt(m_agent, 0));
}

TEST_F(AgentFailureTest, NoIdentificationObjectGives6InRefreshAndVerify) {
    m_agent->bNoAuthorize = true;
    EXPECT_EQ(USBDEV_ERR_NO_DEVICE, m_agent->RefreshDevices(&m_config));
    EXPECT_EQ(2, m_agent->GetDeviceCount());
    EXPECT_EQ(USBDEV_ERR_NO_DEVICE, m_agent->VerifyDevice(0));
}

TEST_F(AgentFailureTest, EnumerationThatCannotBeginGives9AndEmptiesTheList) {
    m_agent->bFailReset = true;
    EXPECT_EQ(USBDEV_ERR_FAILED, m_agent->RefreshDevices(&m_config));
    EXPECT_EQ(0, m_agent->GetDeviceCount());
}

TEST_F(AgentFailureTest, EnumerationThatDoesNotEndCleanlyGives9AndStoresNoConfiguration) {
    MassStorageFilter other = m_filter;
    other.nOption2 = 5;
    UsbAgentConfig config = {QXUSB_DEVTYPE_MASS_STORAGE, 0, &other};
    m_first->AddRef();  // kept alive, so a new object cannot reuse its address
    m_agent->bFailClose = true;
    EXPECT_EQ(USBDEV_ERR_FAILED, m_agent->RefreshDevices(&config));
    // The devices met stay (made afresh for the new configuration)...
    ASSERT_EQ(2, m_agent->GetDeviceCount());
    I_QXUsbDevice* met = DeviceAt(m_agent, 0);
    EXPECT_NE(m_first, met);
    met->AddRef();
    // ...but the configuration was not stored: the earlier one still is, and the next refresh
    // with the new one starts from an empty list again.
    EXPECT_FALSE(m_agent->ConfigEquals(&config));
    EXPECT_TRUE(m_agent->ConfigEquals(&m_config));
    m_agent->bFailClose = false;
    EXPECT_EQ(USBDEV_OK, m_agent->RefreshDevices(&config));
    EXPECT_EQ(2, m_agent->GetDeviceCount());
    EXPECT_NE(met, DeviceAt(m_agent, 0));
    EXPECT_TRUE(m_agent->ConfigEquals(&config));
    EXPECT_EQ(0, met->Release());
    EXPECT_EQ(0, m_first->Release());
}

TEST_F(AgentFailureTest, VerifyingARecordOfAnotherFamilyGives9) {
    m_agent->nDeviceType = QXUSB_DEVTYPE_HID;
    MassStorageFilter other = m_filter;
    other.nOption1 = 7;  // a new configuration: every device is made again
    UsbAgentConfig config = {QXUSB_DEVTYPE_MASS_STORAGE, 0, &other};
    ASSERT_EQ(USBDEV_OK, m_agent->RefreshDevices(&config));
    ASSERT_EQ(2, m_agent->GetDeviceCount());
    const int before = m_agent->nAuthorizeCalls;
    EXPECT_EQ(USBDEV_ERR_FAILED, m_agent->VerifyDevice(0));
    EXPECT_EQ(before, m_agent->nAuthorizeCalls);  // refused before any identification
}

TEST(AgentConfig, FilterBlocksAreComparedByTheirFamilyLength) {
    auto* agent = static_cast<C_QXMassStorageDeviceAgent*>(CreateMassStorageDeviceAgent());
    BYTE block[128] = {};
    BYTE other[128] = {};
    UsbAgentConfig config = {QXUSB_DEVTYPE_STD_DISK, 3, block};
    EXPECT_FALSE(agent->ConfigEquals(&config));  // nothing stored yet
    agent->StoreConfig(&config);
    EXPECT_TRUE(agent->ConfigEquals(&config));
    other[69] = 1;  // inside the 70 bytes of a removable-disk block
    UsbAgentConfig changed = {QXUSB_DEVTYPE_STD_DISK, 3, other};
    EXPECT_FALSE(agent->ConfigEquals(&changed));
    other[69] = 0;
    other[70] = 1;  // beyond them
    EXPECT_TRUE(agent->ConfigEquals(&changed));
    UsbAgentConfig otherParam = {QXUSB_DEVTYPE_STD_DISK, 4, block};
    EXPECT_FALSE(agent->ConfigEquals(&otherParam));

    // The HID family reads no block: none is kept or compared.
    UsbAgentConfig hid = {QXUSB_DEVTYPE_HID, 0, block};
    agent->StoreConfig(&hid);
    UsbAgentConfig hidOther = {QXUSB_DEVTYPE_HID, 0, nullptr};
    EXPECT_TRUE(agent->ConfigEquals(&hidOther));
    agent->Release();
}

}  // namespace
