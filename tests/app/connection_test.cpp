// The device connection and the mass-storage client on the simulated machine: opening, the
// first-that-opens rule, reconnecting, slots following their devices across refreshes, the
// vendor command block and the status codes for unknown serials and empty slots.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "QXUsbDeviceInfo.h"
#include "UsbDeviceConnection.h"
#include "platform/sim/endpoint.h"
#include "platform/sim/faults.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/storage.h"
#include "platform/sim/ui.h"
#include "platform/sim/volume.h"

namespace {

// Each test adds a simulated host controller and owns one connection; AddGadget plugs a storage
// device into a port of that controller's root hub.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_hc = vxsim::AddHostController();
        // The one filter block of the process keeps what earlier clients wrote into it (a USB-id
        // filter stays on); each test starts from a clear block.
        std::memset(C_MassStorageDeviceClient::GetFilterBlock(), 0, sizeof(MassStorageFilter));
    }

    // Only the serial is set. The other defaults of StorageSpec are what the tests' "ZEPHARO" /
    // "USB-MSDC_DISK_A" filters find.
    vxsim::StorageDevice AddGadget(int port, const std::string& serial) {
        vxsim::StorageSpec spec;
        spec.serial = serial;
        return vxsim::AddStorageDevice(m_hc.rootHub, port, spec);
    }

    // Keeps only the vendor commands (operation code 0xF0) the gadget's target received, in order.
    // The SCSI requests made while identifying or opening are left out.
    static std::vector<std::vector<BYTE>> VendorCdbs(const vxsim::StorageDevice& dev) {
        std::vector<std::vector<BYTE>> cdbs;
        for (const vxsim::ScsiRequest& r : dev.target->Requests())
            if (!r.cdb.empty() && r.cdb[0] == 0xF0) cdbs.push_back(r.cdb);
        return cdbs;
    }

    vxsim::HostController m_hc;
    C_UsbDeviceConnection m_conn;
};

// Passes everything to the gadget's target but refuses to be opened once `allowed` opens have
// been made: a device that identifies itself and then cannot be opened for use.
class RefusingEndpoint : public vxsim::Endpoint {
public:
    RefusingEndpoint(std::shared_ptr<vxsim::ScsiTarget> target, int allowed)
        : m_target(std::move(target)), m_allowed(allowed) {}
    // The count is checked and lowered on every call. With allowed 1, the first open succeeds and
    // every later one fails with ERROR_ACCESS_DENIED; with 0, every open fails.
    DWORD Open(DWORD access, DWORD share, DWORD flags) override {
        if (m_allowed-- <= 0) return ERROR_ACCESS_DENIED;
        return m_target->Open(access, share, flags);
    }
    void Close() override { m_target->Close(); }
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* bytesReturned) override {
        return m_target->IoControl(code, in, inSize, out, outSize, bytesReturned);
    }

private:
    std::shared_ptr<vxsim::ScsiTarget> m_target;
    int m_allowed;
};

// Open returns 1 when no gadget is found but keeps the client it built. The next Open reuses that
// same object, and Close drops both the client and the current serial.
TEST_F(ConnectionTest, OpenWithoutDeviceKeepsTheClientForTheNextOpen) {
    EXPECT_EQ(1, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    C_UsbDeviceClient* client = m_conn.GetClient();
    ASSERT_NE(nullptr, client);
    EXPECT_EQ(nullptr, m_conn.GetCurrentSerial());
    EXPECT_FALSE(m_conn.IsOpen());

    AddGadget(2, "VX0000000001");
    EXPECT_EQ(0, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    EXPECT_EQ(client, m_conn.GetClient());
    EXPECT_TRUE(m_conn.IsOpen());
    m_conn.Close();
    EXPECT_EQ(nullptr, m_conn.GetClient());
    EXPECT_EQ(nullptr, m_conn.GetCurrentSerial());
}

// The refusing endpoint's one allowed open goes to the refresh. The connection then settles on
// index 1, leaves slot 0 unheld, and the vendor command reaches only the second gadget.
TEST_F(ConnectionTest, OpensTheSecondWhenTheFirstCannotBeOpened) {
    vxsim::StorageDevice first = AddGadget(1, "VX0000000001");
    vxsim::StorageDevice second = AddGadget(2, "VX0000000002");
    // The first identifies during the refresh, then refuses to open.
    vxsim::BindEndpoint(first.devicePath, std::make_shared<RefusingEndpoint>(first.target, 1));

    EXPECT_EQ(0, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    C_UsbDeviceClient* client = m_conn.GetClient();
    ASSERT_EQ(2, client->GetDeviceCount());
    EXPECT_EQ(1, client->GetCurrentIndex());
    EXPECT_EQ(nullptr, client->GetHeldDevice(0));
    ASSERT_NE(nullptr, m_conn.GetCurrentSerial());
    EXPECT_STREQ(client->GetDeviceSerial(1), m_conn.GetCurrentSerial());

    // Seven date-time bytes in the engine's payload order, sent with sub-command 1.
    const BYTE payload[7] = {0x07, 0xDB, 5, 6, 14, 3, 9};
    EXPECT_EQ(0, m_conn.SendVendorCommand(payload, 7, 1));
    EXPECT_TRUE(VendorCdbs(first).empty());
    EXPECT_EQ(1u, VendorCdbs(second).size());
}

// The connection keeps its own buffer: the pointers differ while the texts match.
TEST_F(ConnectionTest, CurrentSerialIsOurOwnCopy) {
    AddGadget(2, "VX0000000001");
    ASSERT_EQ(0, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    const std::string serial = m_conn.GetCurrentSerial();
    EXPECT_NE(m_conn.GetClient()->GetDeviceSerial(0), m_conn.GetCurrentSerial());
    EXPECT_EQ(serial, m_conn.GetClient()->GetDeviceSerial(0));
}

// The extra reference keeps the old object's memory in use, so a pointer that differs proves a new
// object was built. One open handle proves the reconnect closed the earlier one.
TEST_F(ConnectionTest, ConnectWhileOpenReopensFromAFreshClient) {
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    ASSERT_EQ(0, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    // Keep the old device object alive so that a new one cannot reuse its address.
    I_QXUsbDevice* old = m_conn.GetClient()->GetHeldDevice(0);
    ASSERT_NE(nullptr, old);
    old->AddRef();

    EXPECT_EQ(1, m_conn.Connect("ZEPHARO", "USB-MSDC_DISK_A"));
    I_QXUsbDevice* now = m_conn.GetClient()->GetHeldDevice(0);
    ASSERT_NE(nullptr, now);
    EXPECT_NE(old, now);
    EXPECT_EQ(1, dev.target->OpenHandles());  // the old handle was closed
    old->Release();
}

// Connect returns 0 both with no gadget and with filters the gadget does not match, and returns 1
// once a matching gadget opens.
TEST_F(ConnectionTest, ConnectWithoutDeviceReportsNotConnected) {
    EXPECT_EQ(0, m_conn.Connect("ZEPHARO", "USB-MSDC_DISK_A"));
    AddGadget(2, "VX0000000001");
    EXPECT_EQ(0, m_conn.Connect("OTHER", "USB-MSDC_DISK_A"));
    EXPECT_EQ(1, m_conn.Connect("ZEPHARO", "USB-MSDC_DISK_A"));
}

// An Open that finds the gadget but may not open it (the process is not elevated) says so,
// so that the window can tell the user why; one without any gadget, or one that opened its
// device, does not.
TEST_F(ConnectionTest, OpenRefusedForLackOfRightsSaysSo) {
    // With no gadget at all, Open fails, but not for lack of rights.
    EXPECT_EQ(1, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    EXPECT_FALSE(m_conn.IsAccessDenied());
    vxsim::StorageDevice dev = AddGadget(2, "VX00000000000001");
    // Not elevated: the gadget is listed, but no request reaches it. Close clears the flag, and
    // once elevation is back Open succeeds and the flag stays clear.
    vxsim::SetProcessElevated(false);
    EXPECT_EQ(1, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    EXPECT_TRUE(m_conn.IsAccessDenied());
    EXPECT_TRUE(dev.target->Requests().empty());
    m_conn.Close();
    EXPECT_FALSE(m_conn.IsAccessDenied());
    vxsim::SetProcessElevated(true);
    EXPECT_EQ(0, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    EXPECT_FALSE(m_conn.IsAccessDenied());
    m_conn.Close();
}

// The open gadget is watched through a handle of its own. Let go for a removal that then does
// not happen (a volume's arrival takes it up again first), it is watched again on a fresh
// handle: the registration kept from before names the handle given back.
TEST_F(ConnectionTest, GadgetTakenUpAgainAfterALetGoIsWatchedOnAFreshHandle) {
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    // A minimal window class, giving the connection a window to register device notifications for.
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "VX_WATCHER";
    ASSERT_NE(0, RegisterClassExA(&wc));
    HWND hWnd = CreateWindowExA(0, "VX_WATCHER", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                nullptr);
    ASSERT_NE(nullptr, hWnd);
    m_conn.SetNotifyWindow(hWnd);
    // True when exactly one handle-type registration exists, for this gadget, and two handles are
    // open on it: the client's and the watcher's.
    auto watchedOnOpenHandle = [&] {
        const std::vector<vxsim::DeviceNotificationRecord> active =
            vxsim::ActiveDeviceNotifications();
        return active.size() == 1 && active[0].deviceType == DBT_DEVTYP_HANDLE &&
               active[0].device == dev.target && dev.target->OpenHandles() == 2;
    };

    ASSERT_EQ(0, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    EXPECT_TRUE(watchedOnOpenHandle()) << "the client's handle and the watching one";
    // Both handles close but the registration stays, so the end of the removal can still be
    // reported to the window.
    m_conn.ReleaseForRemoval();
    EXPECT_EQ(0, dev.target->OpenHandles());
    EXPECT_EQ(1u, vxsim::ActiveDeviceNotifications().size());  // told how the removal ends

    // The reconnect has to register again on a new handle instead of keeping the registration for
    // the handle already given back.
    ASSERT_EQ(1, m_conn.Connect("ZEPHARO", "USB-MSDC_DISK_A"));
    EXPECT_TRUE(watchedOnOpenHandle());
    m_conn.Close();
    EXPECT_EQ(0, dev.target->OpenHandles());
    EXPECT_TRUE(vxsim::ActiveDeviceNotifications().empty());
    DestroyWindow(hWnd);
}

// Two commands are expected in the end: the 11-byte one and the empty one. The refused calls
// return 1 without anything reaching the gadget.
TEST_F(ConnectionTest, VendorCommandBlockForPayloadLengths) {
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    ASSERT_EQ(0, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    const BYTE payload[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                              0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};

    // 11 bytes fill bytes 3 to 13; the gadget knows no such command and refuses it.
    EXPECT_EQ(1, m_conn.SendVendorCommand(payload, 11, 0x02));
    // 12 bytes, a null payload, a negative length: refused before anything is sent.
    EXPECT_EQ(1, m_conn.SendVendorCommand(payload, 12, 0x02));
    EXPECT_EQ(1, m_conn.SendVendorCommand(nullptr, 0, 0x02));
    EXPECT_EQ(1, m_conn.SendVendorCommand(payload, -1, 0x02));
    // No payload at all is a valid command.
    m_conn.SendVendorCommand(payload, 0, 0x03);

    // Only the two commands that went out are recorded, in the order they were sent.
    const auto cdbs = VendorCdbs(dev);
    ASSERT_EQ(2u, cdbs.size());
    const std::vector<BYTE> eleven = {0xF0, 0xFF, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55,
                                      0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 'Q',  'X'};
    EXPECT_EQ(eleven, cdbs[0]);
    // With no payload, bytes 3 to 13 are all zero between the header and 'Q' 'X'.
    const std::vector<BYTE> empty = {0xF0, 0xFF, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'Q', 'X'};
    EXPECT_EQ(empty, cdbs[1]);
}

// Without an Open there is no client, so the send returns 1 and the connection stays closed.
TEST_F(ConnectionTest, SendWithoutClientFails) {
    const BYTE payload[7] = {};
    EXPECT_EQ(1, m_conn.SendVendorCommand(payload, 7, 1));
    EXPECT_FALSE(m_conn.IsOpen());
}

// Drives the mass-storage client directly, without the connection layer, over the same simulated
// host.
class ClientTest : public ConnectionTest {
protected:
    C_MassStorageDeviceClient m_client;
};

// When the first gadget leaves, the held object moves from slot 1 to slot 0 and stays current.
// Once the second leaves as well, nothing is listed or held and the current index becomes -1.
TEST_F(ClientTest, RefreshMovesTheHeldDeviceToItsNewSlotOrReleasesIt) {
    vxsim::StorageDevice first = AddGadget(1, "VX0000000001");
    vxsim::StorageDevice second = AddGadget(2, "VX0000000002");
    m_client.SetFilters("ZEPHARO", "USB-MSDC_DISK_A");
    ASSERT_TRUE(m_client.RefreshDevicesOk(0, 1, 1));
    ASSERT_EQ(2, m_client.GetDeviceCount());
    ASSERT_TRUE(m_client.OpenDeviceAt(1));
    I_QXUsbDevice* held = m_client.GetHeldDevice(1);
    ASSERT_NE(nullptr, held);
    const std::string serial = m_client.GetDeviceSerial(1);

    // Removing the unheld gadget shifts the list, which tests that the held slot follows its
    // device rather than its index.
    vxsim::RemoveStorageDevice(first);
    ASSERT_TRUE(m_client.RefreshDevicesOk(0, 1, 1));
    ASSERT_EQ(1, m_client.GetDeviceCount());
    EXPECT_EQ(held, m_client.GetHeldDevice(0));
    EXPECT_EQ(nullptr, m_client.GetHeldDevice(1));
    EXPECT_EQ(0, m_client.GetCurrentIndex());
    EXPECT_EQ(USBDEV_OK, m_client.VerifyDeviceBySerial(serial.c_str()));

    vxsim::RemoveStorageDevice(second);
    ASSERT_TRUE(m_client.RefreshDevicesOk(0, 1, 1));
    EXPECT_EQ(0, m_client.GetDeviceCount());
    EXPECT_EQ(nullptr, m_client.GetHeldDevice(0));
    EXPECT_EQ(-1, m_client.GetCurrentIndex());
}

// A new filter makes the agent start from an empty list and build new objects for the same
// gadgets. A device the client held open is then given back and the agent's new object opened
// in its place, so that what the client verifies, commands and reports is one object.
TEST_F(ClientTest, AfterAFilterChangeTheSlotsHoldTheAgentsCurrentObjects) {
    // One filter change per case, with whether the gadget's handle should survive the refresh that
    // follows it.
    struct Case {
        const char* why;
        std::function<void(C_UsbDeviceClient&)> change;
        int allowedOpens;  // opens the gadget allows in all (-1: any)
        bool stillHeld;
    };
    const Case cases[] = {
        {"USB-id filter that matches",
         [](C_UsbDeviceClient& c) { c.SetUsbIdFilter(0x1F3A, 0x1000, 0x0100); }, -1, true},
        {"identity filters re-set in other words",
         [](C_UsbDeviceClient& c) { c.SetFilters("ZEPHARO", "USB-MSDC DISK A"); }, -1, true},
        {"identity filters the gadget does not match",
         [](C_UsbDeviceClient& c) { c.SetFilters("OTHER", "USB-MSDC_DISK_A"); }, -1, false},
        {"gadget that no longer opens for use (identify, open, identify again)",
         [](C_UsbDeviceClient& c) { c.SetUsbIdFilter(0x1F3A, 0x1000, 0x0100); }, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Reset followed by SetUp gives each case a clean simulator and a cleared filter block; a
        // local client avoids the fixture's state.
        vxsim::Reset();
        SetUp();
        vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
        // With allowedOpens 3, the gadget permits the first identify, the open and the identify
        // after the change, so opening the agent's new object is refused.
        if (c.allowedOpens >= 0)
            vxsim::BindEndpoint(dev.devicePath,
                                std::make_shared<RefusingEndpoint>(dev.target, c.allowedOpens));
        C_MassStorageDeviceClient client;
        client.SetFilters("ZEPHARO", "USB-MSDC_DISK_A");
        ASSERT_TRUE(client.RefreshDevicesOk(0, 1, 1));
        ASSERT_TRUE(client.OpenDeviceAt(0));

        // After the change, the refresh must either open the agent's new object (one handle) or
        // give the device back (no handle, no current index).
        c.change(client);
        ASSERT_TRUE(client.RefreshDevicesOk(0, 1, 1));
        EXPECT_EQ(c.stillHeld ? 1 : 0, dev.target->OpenHandles());
        if (!c.stillHeld) {
            EXPECT_EQ(nullptr, client.GetHeldDevice(0));
            EXPECT_EQ(-1, client.GetCurrentIndex());
            EXPECT_EQ(USBDEV_ERR_BAD_INDEX, client.VerifyDeviceAt(0));
            continue;
        }
        I_QXUsbDevice* held = client.GetHeldDevice(0);
        ASSERT_NE(nullptr, held);
        EXPECT_EQ(client.GetDeviceInfoAt(0), held->GetDeviceInfo());  // the agent's object
        EXPECT_EQ(0, client.GetCurrentIndex());
        EXPECT_EQ(USBDEV_OK, client.VerifyDeviceAt(0));
        const std::vector<BYTE> cdb = {0xF0, 0xFF, 0x01, 0x07, 0xDB, 0x05, 0x06, 0x0E,
                                       0x03, 0x09, 0x00, 0x00, 0x00, 0x00, 'Q',  'X'};
        EXPECT_EQ(USBDEV_OK, client.SendCommand(cdb.data(), 1, nullptr, 0, 10, 3));
        EXPECT_EQ(1u, VendorCdbs(dev).size());
        // Opening a slot that is already held succeeds and leaves a single handle.
        EXPECT_TRUE(client.OpenDeviceAt(0));
        EXPECT_EQ(1, dev.target->OpenHandles());
    }
}

// The client holds at most 32 devices: indexes 32 and above are out of range for every slot
// operation, although the agent lists the devices there; a held device that a refresh moves
// beyond slot 31 is given back.
TEST_F(ClientTest, SlotsEndAtThirtyTwoWhateverTheAgentLists) {
    // A root hub with 40 ports carries 34 gadgets, two more than the client has slots.
    vxsim::HostControllerSpec spec;
    spec.rootHubPorts = 40;
    const vxsim::HostController big = vxsim::AddHostController(spec);
    std::vector<vxsim::StorageDevice> gadgets;
    for (int i = 0; i < 34; ++i) {
        vxsim::StorageSpec gadget;
        char serial[17];
        // "VX" followed by 14 digits, so gadget i gets serial VX plus i padded with zeros.
        std::snprintf(serial, sizeof(serial), "VX%014d", i);
        gadget.serial = serial;
        gadgets.push_back(vxsim::AddStorageDevice(big.rootHub, i + 1, gadget));
    }
    m_client.SetFilters("ZEPHARO", "USB-MSDC_DISK_A");
    ASSERT_TRUE(m_client.RefreshDevicesOk(0, 1, 1));
    ASSERT_EQ(34, m_client.GetDeviceCount());
    ASSERT_NE(nullptr, m_client.GetDeviceSerial(33));  // listed, and named
    const std::string serial33 = m_client.GetDeviceSerial(33);

    ASSERT_TRUE(m_client.OpenDeviceAt(31));
    EXPECT_EQ(USBDEV_OK, m_client.VerifyDeviceAt(31));
    // Out-of-range slots must refuse this command before anything reaches a gadget, which the zero
    // open-handle counts below confirm.
    const BYTE cdb[16] = {0x00};  // TEST UNIT READY
    // A marker value: finding it unchanged after the loop shows that the out-of-range getters
    // never wrote their output.
    DWORD value = 0xDEADBEEF;
    for (int index : {32, 33}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(m_client.OpenDeviceAt(index));
        EXPECT_FALSE(m_client.CloseDeviceAt(index));
        EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.VerifyDeviceAt(index));
        EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.GetLastErrorCodeAt(index, &value));
        EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.GetLastSenseAt(index, &value));
        EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.SendCommandAt(index, cdb, 0, nullptr, 0, 10, 3));
        EXPECT_EQ(nullptr, m_client.GetHeldDevice(index));
        EXPECT_EQ(0, gadgets[index].target->OpenHandles());
    }
    EXPECT_FALSE(m_client.OpenDeviceBySerial(serial33.c_str()));
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.VerifyDeviceBySerial(serial33.c_str()));
    EXPECT_EQ(0xDEADBEEFu, value);
    EXPECT_EQ(31, m_client.GetCurrentIndex());

    // The held gadget comes back as a new device, listed last (index 33) after a new filter.
    const vxsim::StorageDevice unplugged = gadgets[31];
    // Replugged, the gadget becomes a new device listed last. With a new filter the agent's
    // objects are new, so slot 31 gives back its hold and closes its handle.
    vxsim::RemoveStorageDevice(unplugged);
    vxsim::StorageSpec again;
    again.serial = "VX00000000000031";
    gadgets[31] = vxsim::AddStorageDevice(big.rootHub, 32, again);
    m_client.SetUsbIdFilter(0x1F3A, 0x1000, 0x0100);
    ASSERT_TRUE(m_client.RefreshDevicesOk(0, 1, 1));
    ASSERT_EQ(34, m_client.GetDeviceCount());
    // The listed serial is in lower case, as the device path carries it.
    EXPECT_EQ("vx00000000000031", std::string(m_client.GetDeviceSerial(33)));
    EXPECT_EQ(nullptr, m_client.GetHeldDevice(31));
    EXPECT_EQ(-1, m_client.GetCurrentIndex());
    for (const vxsim::StorageDevice& g : gadgets) EXPECT_EQ(0, g.target->OpenHandles());
    EXPECT_EQ(0, unplugged.target->OpenHandles());
}

// A refresh the agent fails gives back every held device and leaves no current one; 768 (a
// gadget whose driver set-up is pending) counts as success and changes nothing held.
TEST_F(ClientTest, RefreshStatusDecidesWhetherHeldDevicesStay) {
    // One refresh outcome per case, with the status RefreshDevices should return and whether the
    // device held in slot 0 stays held.
    struct Case {
        const char* why;
        bool pendingGadget;  // on a pre-Vista system, beside the held one
        bool failEnumeration;
        bool deniedGadget;  // beside the held one, one this process may not open
        int status;
        bool held;
    };
    const Case cases[] = {
        {"enumeration cannot begin (no memory for the interface set)", false, true, false,
         USBDEV_ERR_FAILED, false},
        {"a second gadget's driver set-up is pending", true, false, false,
         USBDEV_WARN_DRIVER_PENDING, true},
        {"a second gadget may not be opened", false, false, true, USBDEV_WARN_ACCESS_DENIED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        vxsim::Reset();
        SetUp();
        // The extra gadget on port 3 is created before the held one; the case text names it as the
        // one whose driver set-up is pending.
        if (c.pendingGadget) {
            vxsim::SetVersionMajor(5);
            vxsim::StorageSpec pending;
            pending.serial = "VX00000000000002";
            pending.configFlags = 0x20;
            vxsim::AddStorageDevice(m_hc.rootHub, 3, pending);
        }
        vxsim::StorageDevice dev = AddGadget(2, "VX00000000000001");
        C_MassStorageDeviceClient client;
        client.SetFilters("ZEPHARO", "USB-MSDC_DISK_A");
        ASSERT_TRUE(client.RefreshDevicesOk(0, 1, 1));
        ASSERT_TRUE(client.OpenDeviceAt(0));

        if (c.deniedGadget) {
            vxsim::StorageDevice denied = AddGadget(3, "VX00000000000003");
            vxsim::BindEndpoint(denied.devicePath,
                                std::make_shared<RefusingEndpoint>(denied.target, 0));
        }
        // Makes the first fallible simulated call fail; the check below confirms it was
        // SetupDiGetClassDevsA, the call that begins enumeration.
        if (c.failEnumeration) vxsim::FailNthFallibleCall(1);
        EXPECT_EQ(c.status, client.RefreshDevices(0, 1, 1));
        if (c.failEnumeration) {
            EXPECT_EQ("SetupDiGetClassDevsA", vxsim::PickedCall());
        }
        vxsim::StopFallibleCalls();
        // A failed refresh gives back the held device and clears the current index, while the two
        // warning statuses keep it open and current.
        EXPECT_EQ(c.held, client.GetHeldDevice(0) != nullptr);
        EXPECT_EQ(c.held ? 0 : -1, client.GetCurrentIndex());
        EXPECT_EQ(c.held ? 1 : 0, dev.target->OpenHandles());
        EXPECT_EQ(c.held ? USBDEV_OK : USBDEV_ERR_BAD_INDEX, client.VerifyDeviceAt(0));
        // The yes/no form agrees: 768 and 769 are success.
        if (c.failEnumeration) vxsim::FailNthFallibleCall(1);
        // Run under the same fault as the first refresh, so the yes/no form is compared against
        // the same outcome.
        EXPECT_EQ(c.held, client.RefreshDevicesOk(0, 1, 1) != FALSE);
        vxsim::StopFallibleCalls();
    }
}

// The by-serial and list operations: the main path and a failure of each.
TEST_F(ClientTest, BySerialAndListOperations) {
    // The gadget is created with an upper-case serial, but the list carries it in lower case; the
    // case-sensitive lookups below find only this form.
    const std::string listed = "vx00000000000001";  // as the device path carries it
    struct Case {
        const char* what;
        bool refreshed;
        bool opened;
        std::function<void(C_MassStorageDeviceClient&, const vxsim::StorageDevice&)> run;
    };
    const Case cases[] = {
        {"OpenDeviceBySerial, listed serial", true, false,
         [&](C_MassStorageDeviceClient& c, const vxsim::StorageDevice& d) {
             EXPECT_TRUE(c.OpenDeviceBySerial(listed.c_str()));
             EXPECT_NE(nullptr, c.GetHeldDevice(0));
             EXPECT_EQ(0, c.GetCurrentIndex());
             EXPECT_EQ(1, d.target->OpenHandles());
         }},
        {"OpenDeviceBySerial, serial in other letter case", true, false,
         [&](C_MassStorageDeviceClient& c, const vxsim::StorageDevice& d) {
             EXPECT_FALSE(c.OpenDeviceBySerial("VX00000000000001"));
             EXPECT_EQ(nullptr, c.GetHeldDevice(0));
             EXPECT_EQ(0, d.target->OpenHandles());
         }},
        {"CloseDeviceBySerial, listed serial", true, true,
         [&](C_MassStorageDeviceClient& c, const vxsim::StorageDevice& d) {
             EXPECT_TRUE(c.CloseDeviceBySerial(listed.c_str()));
             EXPECT_EQ(nullptr, c.GetHeldDevice(0));
             EXPECT_EQ(-1, c.GetCurrentIndex());
             EXPECT_EQ(0, d.target->OpenHandles());
         }},
        {"CloseDeviceBySerial, unknown serial", true, true,
         [&](C_MassStorageDeviceClient& c, const vxsim::StorageDevice& d) {
             EXPECT_FALSE(c.CloseDeviceBySerial("NO-SUCH-SERIAL"));
             EXPECT_NE(nullptr, c.GetHeldDevice(0));
             EXPECT_EQ(1, d.target->OpenHandles());
         }},
        {"GetDeviceInfoBySerial, listed serial", true, false,
         [&](C_MassStorageDeviceClient& c, const vxsim::StorageDevice&) {
             I_QXUsbDeviceInfo* info = c.GetDeviceInfoBySerial(listed.c_str());
             ASSERT_NE(nullptr, info);
             EXPECT_EQ(listed, info->GetSerialNumber());
         }},
        {"GetDeviceInfoBySerial, unknown serial", true, false,
         [&](C_MassStorageDeviceClient& c, const vxsim::StorageDevice&) {
             EXPECT_EQ(nullptr, c.GetDeviceInfoBySerial("NO-SUCH-SERIAL"));
             EXPECT_EQ(nullptr, c.GetDeviceInfoBySerial(nullptr));
         }},
        {"GetDeviceInfoAt, listed index", true, false,
         [&](C_MassStorageDeviceClient& c, const vxsim::StorageDevice& d) {
             I_QXUsbDeviceInfo* info = c.GetDeviceInfoAt(0);
             ASSERT_NE(nullptr, info);
             EXPECT_EQ(d.devicePath, static_cast<C_QXUsbDeviceInfo*>(info)->GetDevicePath());
         }},
        {"GetDeviceInfoAt, index past the list or negative", true, false,
         [&](C_MassStorageDeviceClient& c, const vxsim::StorageDevice&) {
             EXPECT_EQ(nullptr, c.GetDeviceInfoAt(1));
             EXPECT_EQ(nullptr, c.GetDeviceInfoAt(-1));
         }},
        {"CloseAllDevices, a device held", true, true,
         [&](C_MassStorageDeviceClient& c, const vxsim::StorageDevice&) {
             c.CloseAllDevices();
             EXPECT_EQ(nullptr, c.GetHeldDevice(0));
             EXPECT_EQ(-1, c.GetCurrentIndex());
             EXPECT_EQ(USBDEV_ERR_BAD_INDEX, c.VerifyDeviceAt(0));
             EXPECT_EQ(1, c.GetDeviceCount());  // still listed
         }},
        {"CloseAllDevices, no agent yet", false, false,
         [&](C_MassStorageDeviceClient& c, const vxsim::StorageDevice&) {
             c.CloseAllDevices();
             EXPECT_EQ(-1, c.GetCurrentIndex());
             EXPECT_EQ(0, c.GetDeviceCount());
         }},
        {"Refresh", false, false,
         [&](C_MassStorageDeviceClient& c, const vxsim::StorageDevice&) {
             EXPECT_TRUE(c.Refresh());
             ASSERT_EQ(1, c.GetDeviceCount());
             EXPECT_EQ(listed, c.GetDeviceSerial(0));
         }},
        {"Refresh, enumeration cannot begin", false, false,
         [&](C_MassStorageDeviceClient& c, const vxsim::StorageDevice&) {
             vxsim::FailNthFallibleCall(1);
             EXPECT_FALSE(c.Refresh());
             vxsim::StopFallibleCalls();
             EXPECT_EQ(0, c.GetDeviceCount());
         }},
    };
    // Each case starts from a reset simulator, one gadget on port 2 and a fresh client, refreshed
    // and opened as its flags ask.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vxsim::Reset();
        SetUp();
        vxsim::StorageDevice dev = AddGadget(2, "VX00000000000001");
        C_MassStorageDeviceClient client;
        client.SetFilters("ZEPHARO", "USB-MSDC_DISK_A");
        if (c.refreshed) {
            ASSERT_TRUE(client.RefreshDevicesOk(0, 1, 1));
        }
        if (c.opened) {
            ASSERT_TRUE(client.OpenDeviceAt(0));
        }
        c.run(client, dev);
    }
}

TEST_F(ClientTest, StatusCodesForUnknownSerialsEmptySlotsAndNoAgent) {
    // Before any refresh there is no agent: nothing is listed.
    EXPECT_EQ(0, m_client.GetDeviceCount());
    // Before any refresh there is no agent, so index 0 has no serial and cannot be opened.
    EXPECT_EQ(nullptr, m_client.GetDeviceSerial(0));
    EXPECT_FALSE(m_client.OpenDeviceAt(0));

    AddGadget(2, "VX0000000001");
    m_client.SetFilters("ZEPHARO", "USB-MSDC_DISK_A");
    ASSERT_TRUE(m_client.RefreshDevicesOk(0, 1, 1));
    ASSERT_EQ(1, m_client.GetDeviceCount());

    // An unknown or null serial gives USBDEV_ERR_NO_DEVICE from the verify but
    // USBDEV_ERR_BAD_INDEX from the getters and the send.
    EXPECT_EQ(USBDEV_ERR_NO_DEVICE, m_client.VerifyDeviceBySerial("NO-SUCH-SERIAL"));
    EXPECT_EQ(USBDEV_ERR_NO_DEVICE, m_client.VerifyDeviceBySerial(nullptr));
    DWORD value = 0xDEADBEEF;
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.GetLastErrorCodeBySerial("NO-SUCH-SERIAL", &value));
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.GetLastSenseBySerial("NO-SUCH-SERIAL", &value));
    const BYTE cdb[16] = {0x00};
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX,
              m_client.SendCommandBySerial("NO-SUCH-SERIAL", cdb, 1, nullptr, 0, 10, 3));
    EXPECT_EQ(0xDEADBEEFu, value);

    // Slot 0 is listed but not opened; -1 and 32 are out of range.
    for (int index : {0, -1, 1, 32}) {
        EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.VerifyDeviceAt(index)) << index;
        EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.GetLastErrorCodeAt(index, &value)) << index;
        EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.SendCommandAt(index, cdb, 1, nullptr, 0, 10, 3))
            << index;
    }
    // With no device opened there is no current index, so the plain send also reports
    // USBDEV_ERR_BAD_INDEX.
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.SendCommand(cdb, 1, nullptr, 0, 10, 3));

    ASSERT_TRUE(m_client.OpenDeviceAt(0));
    EXPECT_EQ(USBDEV_OK, m_client.VerifyDeviceAt(0));
    EXPECT_EQ(USBDEV_OK, m_client.GetLastErrorCode(&value));
    // Closing the current device puts slot 0 back to listed but not open.
    EXPECT_TRUE(m_client.CloseCurrentDevice());
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.VerifyDeviceAt(0));
}

// BuildConfig points the config at the process-wide filter block and writes its two option
// arguments the other way round: 11 goes into nOption2 and 22 into nOption1.
TEST_F(ClientTest, FilterBlockFollowsTheClient) {
    MassStorageFilter* block = C_MassStorageDeviceClient::GetFilterBlock();
    UsbAgentConfig config = {};
    // Set beforehand to show that BuildConfig leaves this field as it was.
    config.nSearchParam = 7;

    // Over-long filters are cut to 31 bytes, whole characters only.
    const std::string longVendor(40, 'V');
    m_client.SetFilters(longVendor.c_str(), "USB-MSDC_DISK_A");
    m_client.BuildConfig(&config, 11, 22);
    EXPECT_EQ(QXUSB_DEVTYPE_MASS_STORAGE, config.nDeviceType);
    EXPECT_EQ(7, config.nSearchParam);
    EXPECT_EQ(block, config.pFilter);
    EXPECT_EQ(22, block->nOption1);
    EXPECT_EQ(11, block->nOption2);
    EXPECT_EQ(1, block->bMatchIdentity);
    EXPECT_EQ(std::string(31, 'V'), block->szVendor);
    EXPECT_STREQ("USB-MSDC_DISK_A", block->szProduct);

    // An empty vendor turns identity matching off but leaves the old vendor text in the block, and
    // the USB-id filter is switched on on its own.
    m_client.SetFilters("", "X");
    m_client.SetUsbIdFilter(0x1F3A, 0x1000, 0x0100);
    m_client.BuildConfig(&config, 0, 0);
    EXPECT_EQ(0, block->bMatchIdentity);
    EXPECT_EQ(std::string(31, 'V'), block->szVendor);  // left as it was
    EXPECT_EQ(1, block->bMatchUsbId);
    EXPECT_EQ(0x1F3A, block->wVendorId);
    EXPECT_EQ(0x1000, block->wProductId);
    EXPECT_EQ(0x0100, block->wBcdDevice);
    for (BYTE b : block->abReserved) EXPECT_EQ(0, b);
}

TEST_F(ClientTest, SetLogOptionsWritesTheCommandLogOfHeldDevices) {
    namespace fs = std::filesystem;
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    // The folder is cleared before and after, so files from an earlier run cannot change the count
    // of one.
    const fs::path folder = fs::temp_directory_path() / "vx-app-command-log";
    fs::remove_all(folder);
    fs::create_directories(folder);
    C_UsbDeviceConnection conn;
    ASSERT_EQ(0, conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    EXPECT_EQ(USBDEV_OK, conn.GetClient()->SetLogOptions(1, (folder.string() + "/").c_str()));
    const BYTE payload[7] = {0x07, 0xDB, 5, 6, 14, 3, 9};
    EXPECT_EQ(0, conn.SendVendorCommand(payload, 7, 1));
    conn.Close();

    // One file, named after the gadget's hub and port, holding the command's bytes.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(1u, files.size());
    // The file name carries the port the gadget was plugged into (2).
    EXPECT_NE(std::string::npos, files[0].filename().string().find("P2.txt"));
    std::ifstream in(files[0], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The CDB as spaced hex bytes; 51 58 are 'Q' and 'X'.
    EXPECT_NE(std::string::npos, text.find("F0 FF 01 07 DB 05 06 0E 03 09 00 00 00 00 51 58"))
        << text;
    fs::remove_all(folder);
}

}  // namespace
