// The live source on a small Linux system (fake_system.h): the machine the VM rig boots, read
// from sysfs and seen through the library as Windows would show it; commands over a fake SG_IO.
#include "platform/live/live.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QXUsbDeviceTopology.h"
#include "QXUsbDeviceTopologyHub.h"
#include "VexonUSBLibEx.h"
#include "fake_system.h"
#include "platform/sim/desktop.h"
#include "platform/sim/endpoint.h"

namespace {

using vxtest::FakeSystem;
using vxtest::FakeUsb;
using vxtest::InquiryFields;

const std::string kGadget = InquiryFields("ZEPHARO", "USB-MSDC DISK A", "1.00", "QX-PROD.");
const std::string kLookalike = InquiryFields("ZEPHARO", "USB-MSDC DISK A", "2.5+", "");
const std::string kQemuDisk = InquiryFields("QEMU", "QEMU HARDDISK", "2.5+", "");

DWORD RegDword(const std::string& key, const char* name) {
    HKEY h = nullptr;
    DWORD value = 0xDEADBEEF, size = sizeof(value);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return value;
    RegQueryValueExA(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    return value;
}

std::string RegString(const std::string& key, const char* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return "<no key>";
    char buf[512] = {};
    DWORD size = sizeof(buf) - 1, type = 0;
    const LONG rc = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS ? std::string(buf) : "<no value>";
}

// The machine of the VM rig: qemu's xHCI controller with a full-speed hub (a disk behind it),
// a SuperSpeed disk that looks like the gadget but has no marker, a keyboard; dummy_hcd with
// the clock gadget.
class LiveMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_xhci =
            m_sys.AddPciController("0000:00:03.0", 0x1b36, 0x000d, 0x1af4, 0x1100, 1, 0x0c0330);
        m_usb1 = m_sys.AddRootHub(m_xhci, 1, "480", 4);
        m_usb2 = m_sys.AddRootHub(m_xhci, 2, "5000", 4);
        PlugHub(2);
        m_qemuDisk = PlugQemuDisk(3);
        FakeUsb keyboard;
        keyboard.vid = 0x0627;
        keyboard.pid = 0x0001;
        keyboard.devnum = 4;
        keyboard.interfaces = {vxtest::FakeInterface{3, false, {{0x81, 3, 8, 7}}}};
        m_sys.AddUsb(m_usb1, "1-3", keyboard);
        m_lookalike = PlugLookalike(2);

        m_dummy = m_sys.AddPlatformController("dummy_hcd.0");
        m_usb3 = m_sys.AddRootHub(m_dummy, 3, "480", 1);
        m_gadget = PlugGadget(2);
        GetUsbDeviceTopology()->Invalidate();
    }
    void TearDown() override { vxlive::StopLive(); }

    // qemu's full-speed hub on the first root port (bus 1 unless the controller came back on
    // other numbers).
    void PlugHub(int devnum, const std::string& name = "1-1") {
        FakeUsb hub;
        hub.vid = 0x0409;
        hub.pid = 0x55aa;
        hub.deviceClass = 9;
        hub.speed = "12";
        hub.maxchild = 8;
        hub.devnum = devnum;
        hub.interfaces = {vxtest::FakeInterface{9, true, {{0x81, 3, 1, 255}}}};
        m_hub = m_sys.AddUsb(m_usb1, name, hub);
    }
    std::shared_ptr<vxtest::FakeScsiDevice> PlugQemuDisk(int devnum,
                                                         const std::string& name = "1-1.2") {
        FakeUsb disk;
        disk.vid = 0x46f4;
        disk.pid = 0x0001;
        disk.speed = "12";
        disk.devnum = devnum;
        disk.serial = "QM00001";
        disk.interfaces = {vxtest::FakeInterface{8, true, {{0x81, 2, 64, 0}, {0x02, 2, 64, 0}}}};
        const auto dir = m_sys.AddUsb(m_hub, name, disk);
        m_qemuDiskDir = dir;
        auto device = m_sys.AddDisk(dir, 1, "sdb", "sg1", kQemuDisk);
        device->hasClock = false;
        return device;
    }
    // Someone else's stick on port 4 of bus 1, with its driver bound or not yet; its disk (sdd,
    // sg3) is added apart, as the kernel adds it once the driver is there.
    vxtest::fs::path PlugStick(bool driver) {
        FakeUsb stick;
        stick.vid = 0x0781;
        stick.pid = 0x5567;
        stick.serial = "4C530001";
        stick.devnum = 9;
        stick.interfaces = {vxtest::FakeInterface{8, driver}};
        return m_sys.AddUsb(m_usb1, "1-4", stick);
    }
    void AddStickDisk(const vxtest::fs::path& stick) {
        m_sys.AddDisk(stick, 5, "sdd", "sg3", InquiryFields("SanDisk", "Cruzer Blade", "1.00", ""));
    }
    std::shared_ptr<vxtest::FakeScsiDevice> PlugLookalike(int devnum) {
        FakeUsb bot;
        bot.vid = 0x46f4;
        bot.pid = 0x0001;
        bot.speed = "5000";
        bot.bcdUSB = 0x0300;
        bot.devnum = devnum;
        bot.interfaces = {vxtest::FakeInterface{8, true, {{0x81, 2, 1024, 0}, {0x02, 2, 1024, 0}}}};
        m_lookalikeDir = m_sys.AddUsb(m_usb2, "2-2", bot);
        auto device = m_sys.AddDisk(m_lookalikeDir, 0, "sda", "sg0", kLookalike);
        device->hasClock = false;
        return device;
    }
    std::shared_ptr<vxtest::FakeScsiDevice> PlugGadget(int devnum, const std::string& sg = "sg2") {
        FakeUsb gadget;
        gadget.devnum = devnum;
        gadget.serial = "VX00000000000001";
        m_gadgetDir = m_sys.AddUsb(m_usb3, "3-1", gadget);
        return m_sys.AddDisk(m_gadgetDir, 2, "sdc", sg, kGadget);
    }

    vxlive::LiveOptions Options() {
        vxlive::LiveOptions o;
        o.sysRoot = m_sys.Sys().string();
        o.devRoot = m_sys.Dev().string();
        o.udevRoot = m_sys.Udev().string();
        o.driver = m_sys.driver;
        o.watch = false;
        o.notice = [this](const std::string& text) { m_notices.push_back(text); };
        return o;
    }
    void Start() {
        std::string error;
        ASSERT_TRUE(vxlive::StartLive(Options(), &error)) << error;
    }

    // The application's search: ZEPHARO / USB-MSDC_DISK_A, identity matched, search 1.
    UsbAgentConfig Config() {
        m_filter = MassStorageFilter();
        m_filter.bMatchIdentity = 1;
        std::strcpy(m_filter.szVendor, "ZEPHARO");
        std::strcpy(m_filter.szProduct, "USB-MSDC_DISK_A");
        UsbAgentConfig c{};
        c.nDeviceType = QXUSB_DEVTYPE_MASS_STORAGE;
        c.nSearchParam = 1;
        c.pFilter = &m_filter;
        return c;
    }

    FakeSystem m_sys;
    vxtest::fs::path m_xhci, m_usb1, m_usb2, m_hub, m_dummy, m_usb3;
    vxtest::fs::path m_qemuDiskDir, m_lookalikeDir, m_gadgetDir;
    std::shared_ptr<vxtest::FakeScsiDevice> m_qemuDisk, m_lookalike, m_gadget;
    std::vector<std::string> m_notices;
    MassStorageFilter m_filter{};
};

TEST_F(LiveMachineTest, TopologyShowsTheControllerHubsAndPortsAsWindowsWould) {
    Start();
    C_QXUsbDeviceTopology* topology = GetUsbDeviceTopology();
    ASSERT_EQ(0, topology->Refresh());
    // dummy_hcd is no PCI device: the topology leaves it out, as it does any such controller.
    ASSERT_EQ(1, topology->GetHostControllerCount());
    C_QXUsbDeviceTopologyHostController* hc = topology->GetHostController(0);
    EXPECT_EQ(0x1b36, hc->GetVendorId());
    EXPECT_EQ(0x000d, hc->GetDeviceId());
    EXPECT_EQ(0x11001af4u, hc->GetSubSysId());
    EXPECT_EQ(1u, hc->GetRevision());
    EXPECT_STREQ("USB xHCI Compliant Host Controller", hc->GetDeviceDesc());

    // One root hub for both of Linux's: USB 2 ports 1-4, SuperSpeed ports 5-8.
    C_QXUsbDeviceTopologyHub* root = hc->GetRootHub();
    ASSERT_EQ(8, root->GetNumberOfPorts());
    EXPECT_EQ(1, root->GetHubNumber());
    struct Expect {
        int port;
        bool connected;
        WORD vid, pid;
    } const table[] = {{1, true, 0x0409, 0x55aa},  {2, false, 0xFFFF, 0xFFFF},
                       {3, true, 0x0627, 0x0001},  {4, false, 0xFFFF, 0xFFFF},
                       {5, false, 0xFFFF, 0xFFFF}, {6, true, 0x46f4, 0x0001},
                       {7, false, 0xFFFF, 0xFFFF}, {8, false, 0xFFFF, 0xFFFF}};
    for (const Expect& e : table) {
        I_QXUsbDeviceTopologyPort* port = root->GetPort(e.port - 1);
        ASSERT_NE(nullptr, port);
        EXPECT_EQ(e.connected, port->IsConnected() != 0) << "port " << e.port;
        EXPECT_EQ(e.vid, port->GetVid()) << "port " << e.port;
        EXPECT_EQ(e.pid, port->GetPid()) << "port " << e.port;
    }
    I_QXUsbDeviceTopologyHub* hub = root->GetPort(0)->GetHub();
    ASSERT_NE(nullptr, hub);
    EXPECT_EQ(8, hub->GetNumberOfPorts());
    EXPECT_EQ(3, hub->GetHubNumber());  // after both root hubs
    EXPECT_EQ(0x46f4, hub->GetPort(1)->GetVid());
    EXPECT_STREQ("Generic USB Hub", hub->GetDescription());

    // Placed by the topology: the first of the two qemu disks in depth-first order is the one
    // behind the hub on port 1 (its port 2), before the SuperSpeed one on port 6.
    WORD wHub = 0, wPort = 0;
    ASSERT_TRUE(topology->FindHubPort(0x46f4, 0x0001, nullptr, &wHub, &wPort));
    EXPECT_EQ(3, wHub);  // depth first: the hub on port 1 comes before port 6
    EXPECT_EQ(2, wPort);
    // The gadget's controller is not PCI: no place for it.
    EXPECT_FALSE(topology->FindHubPort(0x1f3a, 0x1000, nullptr, &wHub, &wPort));
}

// A USB 3 hub on a SuperSpeed port (qemu has none to give the VM rig): one of the root hub's
// SuperSpeed ports as Windows numbers them, described as Windows' USB 3 hub driver describes it,
// with the disk behind it on its own port.
TEST_F(LiveMachineTest, ASuperSpeedHubAndTheDiskBehindItArePlaced) {
    FakeUsb hub;
    hub.vid = 0x2109;
    hub.pid = 0x0817;
    hub.bcdUSB = 0x0310;
    hub.deviceClass = 9;
    hub.speed = "5000";
    hub.maxchild = 4;
    hub.devnum = 9;
    hub.interfaces = {vxtest::FakeInterface{9, true, {{0x81, 3, 2, 8}}}};
    const auto hubDir = m_sys.AddUsb(m_usb2, "2-1", hub);
    FakeUsb disk;
    disk.vid = 0x04e8;
    disk.pid = 0x4001;
    disk.bcdUSB = 0x0320;
    disk.speed = "5000";
    disk.devnum = 10;
    disk.serial = "S5SSNF0T000001";
    m_sys.AddDisk(m_sys.AddUsb(hubDir, "2-1.3", disk), 6, "sdd", "sg3",
                  InquiryFields("Samsung", "PSSD T7", "0", ""));
    Start();
    C_QXUsbDeviceTopology* topology = GetUsbDeviceTopology();
    ASSERT_EQ(0, topology->Refresh());
    C_QXUsbDeviceTopologyHub* root = topology->GetHostController(0)->GetRootHub();
    I_QXUsbDeviceTopologyPort* port = root->GetPort(4);  // SuperSpeed port 1: the fifth
    ASSERT_NE(nullptr, port);
    ASSERT_TRUE(port->IsHub());
    I_QXUsbDeviceTopologyHub* ss = port->GetHub();
    ASSERT_NE(nullptr, ss);
    EXPECT_STREQ("Generic SuperSpeed USB Hub", ss->GetDescription());
    EXPECT_EQ(4, ss->GetNumberOfPorts());
    EXPECT_EQ(0x04e8, ss->GetPort(2)->GetVid());
    WORD wHub = 0, wPort = 0;
    ASSERT_TRUE(topology->FindHubPort(0x04e8, 0x4001, nullptr, &wHub, &wPort));
    EXPECT_EQ(ss->GetHubNumber(), wHub);
    EXPECT_EQ(3, wPort);
    EXPECT_EQ(4u, vxlive::LiveStorageUnits().size());
}

TEST_F(LiveMachineTest, RegistryHoldsWhatWindowsWritesForEachDevice) {
    Start();
    const std::string enumKey = "SYSTEM\\CurrentControlSet\\Enum\\";
    const std::string hubs = "SYSTEM\\CurrentControlSet\\services\\usbhub\\Enum";
    EXPECT_EQ(3u, RegDword(hubs, "Count"));
    EXPECT_EQ(0u, RegString(hubs, "0").find("USB\\ROOT_HUB30\\4&"));
    EXPECT_EQ(0u, RegString(hubs, "1").find("USB\\ROOT_HUB20\\4&"));  // dummy_hcd's
    EXPECT_EQ(0u, RegString(hubs, "2").find("USB\\VID_0409&PID_55AA\\5&"));

    // The gadget: serial in the instance ID, on port 1 of hub 2.
    const std::string gadget = enumKey + "USB\\VID_1F3A&PID_1000\\VX00000000000001";
    EXPECT_EQ("Port_#0001.Hub_#0002", RegString(gadget, "LocationInformation"));
    EXPECT_EQ(0u, RegString(gadget, "Driver").find("{36fc9e60-c465-11cf-8056-444553540000}\\"));
    EXPECT_EQ("<no value>", RegString(gadget, "ParentIdPrefix"));
    EXPECT_EQ("USB Mass Storage Device", RegString(gadget, "DeviceDesc"));
    // Its controller, root-enumerated.
    EXPECT_EQ("USB Host Controller", RegString(enumKey + "ROOT\\DUMMY_HCD\\0000", "DeviceDesc"));
    // The disk behind the hub: port 2 of hub 3.
    EXPECT_EQ("Port_#0002.Hub_#0003",
              RegString(enumKey + "USB\\VID_46F4&PID_0001\\QM00001", "LocationInformation"));
    // The keyboard has no driver bound: no driver key, as on a Windows without its driver.
    bool keyboard = false;
    HKEY h = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, (enumKey + "USB\\VID_0627&PID_0001").c_str(), 0,
                            KEY_READ, &h));
    char name[256];
    DWORD size = sizeof(name);
    if (RegEnumKeyExA(h, 0, name, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        keyboard = true;
        EXPECT_EQ("<no value>", RegString(enumKey + "USB\\VID_0627&PID_0001\\" + name, "Driver"));
        EXPECT_EQ("Port_#0003.Hub_#0001",
                  RegString(enumKey + "USB\\VID_0627&PID_0001\\" + name, "LocationInformation"));
    }
    RegCloseKey(h);
    EXPECT_TRUE(keyboard);

    // The SuperSpeed disk has no serial: a location-based instance ID and a ParentIdPrefix that
    // begins its storage instance.
    std::vector<vxlive::LiveStorage> units = vxlive::LiveStorageUnits();
    ASSERT_EQ(3u, units.size());
    const vxlive::LiveStorage& sda = units[0];
    EXPECT_EQ("sda", sda.block);
    EXPECT_EQ(0u, sda.instanceId.find("USB\\VID_46F4&PID_0001\\5&"));
    const std::string prefix = RegString(enumKey + sda.instanceId, "ParentIdPrefix");
    EXPECT_EQ(0u, prefix.find("7&"));
    EXPECT_EQ("\\\\?\\usbstor#disk&ven_zepharo&prod_usb-msdc_disk_a&rev_2.5+#" + prefix +
                  "&0#"
                  "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
              sda.devicePath);
    EXPECT_EQ("USBSTOR\\DiskZEPHARO_USB-MSDC_DISK_A_2.5+",
              RegString(enumKey + "USBSTOR\\Disk&Ven_ZEPHARO&Prod_USB-MSDC_DISK_A&Rev_2.5+\\" +
                            prefix + "&0",
                        "HardwareID"));
    EXPECT_EQ("/dev/sg0", sda.node.substr(sda.node.size() - 8));
}

TEST_F(LiveMachineTest, IdentificationAcceptsOnlyTheGadgetAndPlacesItFromLocationInformation) {
    Start();
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    ASSERT_NE(nullptr, agent);
    UsbAgentConfig config = Config();
    ASSERT_EQ(USBDEV_OK, agent->RefreshDevices(&config));
    ASSERT_EQ(1, agent->GetDeviceCount());
    I_QXUsbDeviceInfo* info = agent->GetDeviceInfo(0);
    EXPECT_STREQ("vx00000000000001", info->GetSerialNumber());
    EXPECT_EQ(2, info->GetHubNumber());
    EXPECT_EQ(1, info->GetPortNumber());
    // The qemu disk is refused on its hardware ID alone; the other two were asked for their
    // INQUIRY data, over SG_IO.
    EXPECT_TRUE(m_qemuDisk->cdbs.empty());
    for (const auto& device : {m_gadget, m_lookalike}) {
        ASSERT_FALSE(device->cdbs.empty());
        EXPECT_EQ(0x12, device->cdbs.back()[0]);
        EXPECT_EQ(SG_DXFER_FROM_DEV, device->requests.back().dxfer_direction);
        EXPECT_EQ(50u, device->requests.back().dxfer_len);
    }
    agent->Release();
    EXPECT_EQ(0, m_sys.driver->openCount);  // every node closed again
}

TEST_F(LiveMachineTest, DateTimeCommandSetsTheGadgetsClockAndAForeignDiskAnswersWithItsSense) {
    Start();
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    UsbAgentConfig config = Config();
    ASSERT_EQ(USBDEV_OK, agent->RefreshDevices(&config));
    I_QXUsbDevice* device = nullptr;
    ASSERT_EQ(USBDEV_OK, agent->OpenDevice(0, 1, &device));
    void* face = nullptr;
    ASSERT_EQ(0, device->QueryInterface(QXUSB_IID_MASS_STORAGE, &face));
    auto* storage = static_cast<I_QXMassStorageDevice*>(face);
    const BYTE cdb[16] = {0xF0, 0xFF, 0x01, 0x07, 0xEA, 5, 6, 14, 3, 9, 0, 0, 0, 0, 'Q', 'X'};
    ASSERT_EQ(USBDEV_OK, storage->ScsiCmdWrite(cdb, 16, nullptr, 0, 10, 3));
    EXPECT_EQ((std::vector<unsigned char>{0x07, 0xEA, 5, 6, 14, 3, 9}), m_gadget->clock);
    const sg_io_hdr_t& sent = m_gadget->requests.back();
    EXPECT_EQ(SG_DXFER_NONE, sent.dxfer_direction);
    EXPECT_EQ(16, sent.cmd_len);
    EXPECT_EQ(0u, sent.dxfer_len);
    EXPECT_EQ(10000u, sent.timeout);
    EXPECT_EQ(24, sent.mx_sb_len);
    device->Close();
    device->Release();
    agent->Release();

    // The look-alike, reached through its interface path as the library opens it.
    const std::vector<vxlive::LiveStorage> units = vxlive::LiveStorageUnits();
    HANDLE h = CreateFileA(units[0].devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    struct {
        SCSI_PASS_THROUGH spt;
        BYTE sense[32];
    } req{};
    req.spt.Length = sizeof(SCSI_PASS_THROUGH);
    req.spt.CdbLength = 16;
    req.spt.SenseInfoLength = 24;
    req.spt.DataIn = SCSI_IOCTL_DATA_OUT;
    req.spt.TimeOutValue = 10;
    req.spt.SenseInfoOffset = offsetof(decltype(req), sense);
    std::memcpy(req.spt.Cdb, cdb, 16);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &req, sizeof(req), &req, sizeof(req),
                                &returned, nullptr));
    EXPECT_EQ(0x02, req.spt.ScsiStatus);
    EXPECT_EQ(18, req.spt.SenseInfoLength);
    EXPECT_EQ(0x05, req.sense[2]);
    EXPECT_EQ(0x20, req.sense[12]);
    CloseHandle(h);
    // A real device's requests are not kept (a program runs for days).
    EXPECT_TRUE(vxsim::RequestsTo(units[0].devicePath).empty());
}

TEST_F(LiveMachineTest, FailuresOfTheKernelAndTheTransportBecomeWindowsErrors) {
    Start();
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    UsbAgentConfig config = Config();
    ASSERT_EQ(USBDEV_OK, agent->RefreshDevices(&config));
    I_QXUsbDevice* device = nullptr;
    ASSERT_EQ(USBDEV_OK, agent->OpenDevice(0, 1, &device));
    void* face = nullptr;
    ASSERT_EQ(0, device->QueryInterface(QXUSB_IID_MASS_STORAGE, &face));
    auto* storage = static_cast<I_QXMassStorageDevice*>(face);
    const BYTE cdb[16] = {0xF0, 0xFF, 0x01, 0x07, 0xEA, 5, 6, 14, 3, 9, 0, 0, 0, 0, 'Q', 'X'};

    struct Case {
        const char* what;
        int error;
        unsigned short host;
        int status;
        DWORD ioErr;
    } const cases[] = {
        {"device gone", ENODEV, 0, USBDEV_ERR_IO, ERROR_DEVICE_NOT_CONNECTED},
        {"I/O error", EIO, 0, USBDEV_ERR_IO, ERROR_IO_DEVICE},
        {"no permission for the command", EPERM, 0, USBDEV_ERR_IO, ERROR_ACCESS_DENIED},
        {"timed out", 0, 0x03, USBDEV_ERR_IO, ERROR_SEM_TIMEOUT},
        {"no connection", 0, 0x01, USBDEV_ERR_IO, ERROR_DEVICE_NOT_CONNECTED},
        {"transport error", 0, 0x07, USBDEV_ERR_IO, ERROR_IO_DEVICE},
    };
    for (const Case& c : cases) {
        m_gadget->errnoOnce = c.error;
        m_gadget->hostStatus = c.host;
        EXPECT_EQ(c.status, storage->ScsiCmdWrite(cdb, 16, nullptr, 0, 10, 1)) << c.what;
        EXPECT_EQ(c.ioErr, storage->GetLastIOErr()) << c.what;
    }
    // A failure, then success on the second attempt.
    m_gadget->errnoOnce = EIO;
    EXPECT_EQ(USBDEV_OK, storage->ScsiCmdWrite(cdb, 16, nullptr, 0, 10, 3));
    // CHECK CONDITION with the sense the device sent.
    m_gadget->checkSense =
        std::vector<unsigned char>{0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x28, 0x00};
    EXPECT_EQ(USBDEV_ERR_DEVICE_STATUS, storage->ScsiCmdWrite(cdb, 16, nullptr, 0, 10, 3));
    EXPECT_EQ(0x062800u, storage->GetLastSenseKey());

    // Short reads, buffered and direct: the residue the kernel reports shortens the length.
    BYTE read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 40, 0};
    std::vector<BYTE> data(40 * 512, 0);
    DWORD length = static_cast<DWORD>(data.size());
    m_gadget->residOnce = 512;
    ASSERT_EQ(USBDEV_OK, storage->ScsiCmdReadEx(read10, 10, data.data(), &length, 10, 1));
    EXPECT_EQ(39u * 512, length);
    EXPECT_EQ(0xA5, data[0]);
    EXPECT_EQ(0xA5, data[39 * 512 - 1]);
    EXPECT_EQ(SG_DXFER_FROM_DEV, m_gadget->requests.back().dxfer_direction);
    BYTE small[512] = {};
    length = sizeof(small);
    read10[8] = 1;
    m_gadget->residOnce = 12;
    ASSERT_EQ(USBDEV_OK, storage->ScsiCmdReadEx(read10, 10, small, &length, 10, 1));
    EXPECT_EQ(500u, length);
    EXPECT_EQ(0xA5, small[499]);

    device->Close();
    device->Release();
    agent->Release();
}

// Each handle has its own descriptor, opened for writing only when the handle may write, and
// closing a handle closes that descriptor; a handle opened for reading only may not send
// commands (pass-through asks for read and write access), whatever other handles the node has.
TEST_F(LiveMachineTest, EachHandleKeepsItsOwnDescriptor) {
    Start();
    const std::vector<vxlive::LiveStorage> units = vxlive::LiveStorageUnits();
    ASSERT_FALSE(units.empty());
    const std::string path = units[0].devicePath;
    auto open = [&](DWORD access) {
        return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    };
    auto testUnitReady = [&](HANDLE h) {
        SCSI_PASS_THROUGH spt = {};
        spt.Length = sizeof(spt);
        spt.CdbLength = 6;
        spt.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
        spt.TimeOutValue = 10;
        DWORD returned = 0;
        SetLastError(0);
        return DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &spt, sizeof(spt), &spt, sizeof(spt),
                               &returned, nullptr)
                   ? ERROR_SUCCESS
                   : GetLastError();
    };
    const int before = m_sys.driver->openCount;
    HANDLE readWrite = open(GENERIC_READ | GENERIC_WRITE);
    HANDLE readOnly = open(GENERIC_READ);
    ASSERT_NE(INVALID_HANDLE_VALUE, readWrite);
    ASSERT_NE(INVALID_HANDLE_VALUE, readOnly);
    EXPECT_EQ(before + 2, m_sys.driver->openCount);
    EXPECT_EQ(1, m_sys.driver->openForWriting);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), testUnitReady(readWrite));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), testUnitReady(readOnly));
    CloseHandle(readWrite);
    EXPECT_EQ(before + 1, m_sys.driver->openCount);
    EXPECT_EQ(0, m_sys.driver->openForWriting) << "the descriptor of the handle closed";
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), testUnitReady(readOnly));
    CloseHandle(readOnly);
    EXPECT_EQ(before, m_sys.driver->openCount);
}

// A command that waits for a slow device (SG_IO blocks for up to the command's time-out) holds
// up neither the opening nor the closing of other handles of the node, nor the closing of its
// own handle; that handle's descriptor is closed once the command has its answer.
TEST_F(LiveMachineTest, ACommandInFlightHoldsUpNoOtherHandle) {
    Start();
    std::string path;
    for (const vxlive::LiveStorage& unit : vxlive::LiveStorageUnits())
        if (unit.block == "sdc") path = unit.devicePath;
    ASSERT_FALSE(path.empty());
    auto open = [&] {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    const int before = m_sys.driver->openCount;
    HANDLE busy = open();
    ASSERT_NE(INVALID_HANDLE_VALUE, busy);
    m_gadget->hold = true;
    BOOL sent = FALSE;
    std::thread command([&] {
        SCSI_PASS_THROUGH spt = {};
        spt.Length = sizeof(spt);
        spt.CdbLength = 6;
        spt.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
        spt.TimeOutValue = 10;
        DWORD returned = 0;
        sent = DeviceIoControl(busy, IOCTL_SCSI_PASS_THROUGH, &spt, sizeof(spt), &spt, sizeof(spt),
                               &returned, nullptr);
    });
    ASSERT_TRUE(m_sys.driver->WaitInFlight(*m_gadget));
    auto others = std::async(std::launch::async, [&] {
        HANDLE other = open();
        const bool opened = other != INVALID_HANDLE_VALUE;
        CloseHandle(other);
        CloseHandle(busy);
        return opened;
    });
    const bool prompt = others.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const int openWhileInFlight = m_sys.driver->openCount;
    m_sys.driver->Release(*m_gadget);
    command.join();
    EXPECT_TRUE(prompt) << "opening and closing handles waited for the command in flight";
    EXPECT_TRUE(others.get());
    if (prompt) {
        EXPECT_EQ(before + 1, openWhileInFlight) << "the busy handle's descriptor stays";
    }
    EXPECT_TRUE(sent);
    EXPECT_EQ(before, m_sys.driver->openCount);
}

TEST_F(LiveMachineTest, ANodeWithoutAccessIsNamedOnceAndTheDeviceIsNotListed) {
    m_sys.driver->openErrno[(m_sys.Dev() / "sg2").string()] = EACCES;
    ::chmod((m_sys.Dev() / "sg2").c_str(), 0);
    Start();
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    UsbAgentConfig config = Config();
    // The refresh completes and says that a device could not be opened for lack of rights.
    ASSERT_EQ(USBDEV_WARN_ACCESS_DENIED, agent->RefreshDevices(&config));
    EXPECT_EQ(0, agent->GetDeviceCount());
    ASSERT_EQ(USBDEV_WARN_ACCESS_DENIED, agent->RefreshDevices(&config));
    agent->Release();
    // Said once (running as root, access() lets root through: then it is said at the first
    // open instead of at start).
    ASSERT_EQ(1u, m_notices.size()) << ::testing::PrintToString(m_notices);
    EXPECT_NE(std::string::npos, m_notices[0].find((m_sys.Dev() / "sg2").string()));
    EXPECT_NE(std::string::npos, m_notices[0].find("70-vellumark.rules"));
    EXPECT_NE(std::string::npos, m_notices[0].find("ZEPHARO USB-MSDC DISK A"));
}

// Someone else's disk that may not be opened is none of the udev rule's business: the refresh
// does not report missing access for it and nothing advises installing the rule; a disk the
// rule hands over (vendor and product as the gadget's) is told with the advice.
TEST_F(LiveMachineTest, OnlyADiskTheRuleCoversIsToldWithTheRuleAdvice) {
    AddStickDisk(PlugStick(true));
    m_sys.driver->openErrno[(m_sys.Dev() / "sg3").string()] = EACCES;
    ::chmod((m_sys.Dev() / "sg3").c_str(), 0);
    Start();
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    UsbAgentConfig config = Config();
    EXPECT_EQ(USBDEV_OK, agent->RefreshDevices(&config));
    EXPECT_EQ(1, agent->GetDeviceCount());
    EXPECT_TRUE(m_notices.empty()) << ::testing::PrintToString(m_notices);

    m_sys.driver->openErrno[(m_sys.Dev() / "sg0").string()] = EACCES;  // the look-alike
    EXPECT_EQ(USBDEV_WARN_ACCESS_DENIED, agent->RefreshDevices(&config));
    ASSERT_EQ(1u, m_notices.size()) << ::testing::PrintToString(m_notices);
    EXPECT_NE(std::string::npos, m_notices[0].find((m_sys.Dev() / "sg0").string()));
    EXPECT_NE(std::string::npos, m_notices[0].find("70-vellumark.rules"));
    agent->Release();
}

// A new node that udev has not given the rule's permissions yet (the kernel announced it first)
// is opened once more when udev has nothing left to do: the gadget is found in the same refresh
// and nobody is told to install a rule that is installed.
TEST_F(LiveMachineTest, AnOpenRefusedBeforeUdevRanIsTriedAgainOnceUdevHasSettled) {
    std::ofstream((m_sys.Udev() / "control").string()) << "";
    std::ofstream((m_sys.Udev() / "queue").string()) << "";
    const std::string node = (m_sys.Dev() / "sg2").string();
    m_sys.driver->openErrno[node] = EACCES;
    Start();
    std::thread udev([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_sys.driver->AllowOpen(node);
        vxtest::fs::remove(m_sys.Udev() / "queue");
    });
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    UsbAgentConfig config = Config();
    const int status = agent->RefreshDevices(&config);
    udev.join();
    EXPECT_EQ(USBDEV_OK, status);
    EXPECT_EQ(1, agent->GetDeviceCount());
    EXPECT_TRUE(m_notices.empty()) << ::testing::PrintToString(m_notices);
    agent->Release();

    // A refusal that stands is not waited for at every refresh: the node waited once.
    std::ofstream((m_sys.Udev() / "queue").string()) << "";  // udev busy from now on
    m_sys.driver->openErrno[node] = EACCES;
    std::string gadgetPath;
    for (const vxlive::LiveStorage& unit : vxlive::LiveStorageUnits())
        if (unit.block == "sdc") gadgetPath = unit.devicePath;
    auto refusedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileA(gadgetPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - refusedAt, std::chrono::seconds(2));

    // Without udev there is nothing to wait for: refused is refused.
    vxtest::fs::remove(m_sys.Udev() / "control");
    m_sys.driver->openErrno[(m_sys.Dev() / "sg0").string()] = EACCES;
    const auto start = std::chrono::steady_clock::now();
    HANDLE h =
        CreateFileA(vxlive::LiveStorageUnits()[0].devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(LiveNoSgNodeTest, AStorageUnitWithoutAGenericNodeSaysWhatIsMissing) {
    FakeSystem sys;
    const auto hc =
        sys.AddPciController("0000:00:04.0", 0x8086, 0x24cd, 0x1af4, 0x1100, 3, 0x0c0320);
    const auto root = sys.AddRootHub(hc, 1, "480", 6);
    FakeUsb gadget;
    gadget.serial = "VX00000000000002";
    sys.AddDisk(sys.AddUsb(root, "1-4", gadget), 0, "sda", "", kGadget);
    std::vector<std::string> notices;
    vxlive::LiveOptions o;
    o.sysRoot = sys.Sys().string();
    o.devRoot = sys.Dev().string();
    o.driver = sys.driver;
    o.watch = false;
    o.notice = [&](const std::string& text) { notices.push_back(text); };
    std::string error;
    ASSERT_TRUE(vxlive::StartLive(o, &error)) << error;
    ASSERT_EQ(1u, notices.size());
    EXPECT_NE(std::string::npos, notices[0].find("modprobe sg"));
    // An EHCI controller: ROOT_HUB20, a root hub with the controller's six ports.
    EXPECT_EQ(0u, RegString("SYSTEM\\CurrentControlSet\\services\\usbhub\\Enum", "0")
                      .find("USB\\ROOT_HUB20\\4&"));
    EXPECT_EQ("Port_#0004.Hub_#0001",
              RegString("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1F3A&PID_1000\\VX00000000000002",
                        "LocationInformation"));
    vxlive::StopLive();
}

TEST_F(LiveMachineTest, UnplugAndPlugFollowTheSystemWithoutDisturbingAnOpenGadget) {
    Start();
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    UsbAgentConfig config = Config();
    ASSERT_EQ(USBDEV_OK, agent->RefreshDevices(&config));
    I_QXUsbDevice* device = nullptr;
    ASSERT_EQ(USBDEV_OK, agent->OpenDevice(0, 1, &device));
    void* face = nullptr;
    ASSERT_EQ(0, device->QueryInterface(QXUSB_IID_MASS_STORAGE, &face));
    auto* storage = static_cast<I_QXMassStorageDevice*>(face);
    const BYTE cdb[16] = {0xF0, 0xFF, 0x01, 0x07, 0xEA, 5, 6, 14, 3, 9, 0, 0, 0, 0, 'Q', 'X'};
    const std::string hubEntry =
        RegString("SYSTEM\\CurrentControlSet\\services\\usbhub\\Enum", "2");

    // The hub leaves with the disk behind it; the look-alike leaves too.
    const size_t before = vxsim::PendingEvents();
    m_sys.Remove(m_hub);
    m_sys.Remove(m_lookalikeDir);
    vxlive::RescanLive();
    EXPECT_EQ(before + 2, vxsim::PendingEvents());  // two volume removals
    ASSERT_EQ(1u, vxlive::LiveStorageUnits().size());
    EXPECT_EQ(USBDEV_OK, storage->ScsiCmdWrite(cdb, 16, nullptr, 0, 10, 1));
    HANDLE hub = CreateFileA(("\\\\.\\" + hubEntry).c_str(), GENERIC_WRITE, FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, hub);

    // Back again (new addresses): the hub keeps its number, its disk its place and letter.
    PlugHub(7);
    PlugQemuDisk(8);
    vxlive::RescanLive();
    EXPECT_EQ(hubEntry, RegString("SYSTEM\\CurrentControlSet\\services\\usbhub\\Enum", "2"));
    EXPECT_EQ(3u, RegDword("SYSTEM\\CurrentControlSet\\services\\usbhub\\Enum", "Count"));
    EXPECT_EQ("Port_#0002.Hub_#0003",
              RegString("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_46F4&PID_0001\\QM00001",
                        "LocationInformation"));
    EXPECT_EQ(2u, vxlive::LiveStorageUnits().size());

    // The gadget itself leaves: its handle fails as on Windows, and it comes back as a new one.
    m_sys.Remove(m_gadgetDir);
    vxlive::RescanLive();
    EXPECT_EQ(USBDEV_ERR_IO, storage->ScsiCmdWrite(cdb, 16, nullptr, 0, 10, 1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), storage->GetLastIOErr());
    device->Close();
    device->Release();
    m_gadget = PlugGadget(9, "sg3");
    vxlive::RescanLive();
    ASSERT_EQ(USBDEV_OK, agent->RefreshDevices(&config));
    ASSERT_EQ(1, agent->GetDeviceCount());
    ASSERT_EQ(USBDEV_OK, agent->OpenDevice(0, 1, &device));
    ASSERT_EQ(0, device->QueryInterface(QXUSB_IID_MASS_STORAGE, &face));
    EXPECT_EQ(USBDEV_OK,
              static_cast<I_QXMassStorageDevice*>(face)->ScsiCmdWrite(cdb, 16, nullptr, 0, 10, 1));
    EXPECT_FALSE(m_gadget->clock.empty());
    device->Close();
    device->Release();
    agent->Release();
}

// A controller that leaves takes its devices and its place in the topology with it; when it
// comes back on other bus numbers (another bus took its numbers meanwhile, as happens to a dock
// unplugged and plugged in again) everything behind it is there again, in its old places.
TEST_F(LiveMachineTest, AControllerThatComesBackOnOtherBusNumbersBringsItsDevicesBack) {
    Start();
    C_QXUsbDeviceTopology* topology = GetUsbDeviceTopology();
    m_sys.Remove(m_xhci);
    vxlive::RescanLive();
    ASSERT_EQ(0, topology->Refresh());
    EXPECT_EQ(0, topology->GetHostControllerCount()) << "the gone controller stays";
    ASSERT_EQ(1u, vxlive::LiveStorageUnits().size());

    m_xhci = m_sys.AddPciController("0000:00:03.0", 0x1b36, 0x000d, 0x1af4, 0x1100, 1, 0x0c0330);
    m_usb1 = m_sys.AddRootHub(m_xhci, 4, "480", 4);
    m_usb2 = m_sys.AddRootHub(m_xhci, 5, "5000", 4);
    PlugHub(2, "4-1");
    PlugQemuDisk(3, "4-1.2");
    vxlive::RescanLive();
    EXPECT_EQ(2u, vxlive::LiveStorageUnits().size()) << "the devices behind it are lost";
    ASSERT_EQ(0, topology->Refresh());
    ASSERT_EQ(1, topology->GetHostControllerCount());
    WORD wHub = 0, wPort = 0;
    ASSERT_TRUE(topology->FindHubPort(0x46f4, 0x0001, nullptr, &wHub, &wPort));
    EXPECT_EQ(3, wHub);  // the hub kept its number
    EXPECT_EQ(2, wPort);
    EXPECT_EQ("Port_#0002.Hub_#0003",
              RegString("SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_46F4&PID_0001\\QM00001",
                        "LocationInformation"));
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    UsbAgentConfig config = Config();
    EXPECT_EQ(USBDEV_OK, agent->RefreshDevices(&config));
    EXPECT_EQ(1, agent->GetDeviceCount());
    agent->Release();
}

// A device whose driver binds after the system was first read (its module loaded late) gets its
// driver key then, and the topology places it by that key.
TEST_F(LiveMachineTest, ADriverBoundAfterTheFirstReadingIsSeen) {
    const auto dir = PlugStick(false);
    Start();
    const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_0781&PID_5567\\4C530001";
    EXPECT_EQ("<no value>", RegString(key, "Driver"));
    m_sys.BindDriver(dir);
    AddStickDisk(dir);
    vxlive::RescanLive();
    const std::string driver = RegString(key, "Driver");
    ASSERT_EQ(0u, driver.find("{36fc9e60-c465-11cf-8056-444553540000}\\")) << driver;
    WORD wHub = 0, wPort = 0;
    ASSERT_EQ(0, GetUsbDeviceTopology()->Refresh());
    ASSERT_TRUE(GetUsbDeviceTopology()->FindHubPort(0x0781, 0x5567, driver.c_str(), &wHub, &wPort));
    EXPECT_EQ(1, wHub);
    EXPECT_EQ(4, wPort);
    EXPECT_EQ(4u, vxlive::LiveStorageUnits().size());
}

// A card reader with two slots: each LUN is a storage unit of its own, "<serial>&<lun>", with
// a volume of its own, and the reader is listed once among the USB storage devices.
TEST_F(LiveMachineTest, EveryLunOfAReaderIsAStorageUnit) {
    FakeUsb reader;
    reader.vid = 0x058f;
    reader.pid = 0x6366;
    reader.serial = "058F63666485";
    reader.devnum = 9;
    const auto dir = m_sys.AddUsb(m_usb1, "1-4", reader);
    m_sys.AddDisk(dir, 5, "sdd", "sg3", InquiryFields("Generic", "Flash Disk", "8.07", ""), 0,
                  16384, 0);
    m_sys.AddDisk(dir, 5, "sde", "sg4", InquiryFields("Generic", "Card Reader SD", "8.07", ""), 0,
                  4096, 1);
    Start();
    const std::string usbstor = "SYSTEM\\CurrentControlSet\\services\\USBSTOR\\Enum";
    std::vector<std::string> paths;
    std::set<char> letters;
    for (const vxlive::LiveStorage& unit : vxlive::LiveStorageUnits())
        if (unit.usbDevice == "1-4") {
            paths.push_back(unit.devicePath);
            letters.insert(unit.letter);
        }
    ASSERT_EQ(2u, paths.size());
    EXPECT_NE(std::string::npos, paths[0].find("prod_flash_disk&rev_8.07#058f63666485&0#"));
    EXPECT_NE(std::string::npos, paths[1].find("prod_card_reader_sd&rev_8.07#058f63666485&1#"));
    EXPECT_EQ(2u, letters.size());
    EXPECT_EQ(0u, letters.count(0));
    EXPECT_EQ(4u, RegDword(usbstor, "Count"));
    m_sys.Remove(dir);
    vxlive::RescanLive();
    EXPECT_EQ(3u, RegDword(usbstor, "Count"));
    EXPECT_EQ(3u, vxlive::LiveStorageUnits().size());
}

TEST(LiveModelTest, VolumeNoticesFollowUnitsAndMedia) {
    FakeSystem sys;
    const auto hc =
        sys.AddPciController("0000:00:04.0", 0x8086, 0x24cd, 0x1af4, 0x1100, 3, 0x0c0320);
    const auto root = sys.AddRootHub(hc, 1, "480", 4);
    FakeUsb reader;
    reader.serial = "CARD0001";
    const auto dir = sys.AddUsb(root, "1-1", reader);
    sys.AddDisk(dir, 0, "sda", "sg0", kQemuDisk, 0, 0);  // no medium yet
    vxlive::LiveModel::Options o;
    o.devRoot = sys.Dev().string();
    o.driver = sys.driver;
    vxlive::LiveModel model(o);
    EXPECT_TRUE(model.Apply(vxlive::ReadSnapshot(sys.Sys().string())).empty());
    // A medium goes in: a volume arrives on D:.
    std::ofstream((sys.Sys() / "block/sda/size").string()) << "2048\n";
    auto changes = model.Apply(vxlive::ReadSnapshot(sys.Sys().string()));
    ASSERT_EQ(1u, changes.size());
    EXPECT_TRUE(changes[0].arrival);
    EXPECT_EQ(1u << ('D' - 'A'), changes[0].unitMask);
    EXPECT_TRUE(model.Apply(vxlive::ReadSnapshot(sys.Sys().string())).empty());
    // The reader is unplugged: its volume leaves.
    sys.Remove(dir);
    changes = model.Apply(vxlive::ReadSnapshot(sys.Sys().string()));
    ASSERT_EQ(1u, changes.size());
    EXPECT_FALSE(changes[0].arrival);
    EXPECT_EQ(1u << ('D' - 'A'), changes[0].unitMask);
    EXPECT_TRUE(model.Storage().empty());
}

TEST(LiveIdsTest, SerialNumbersWindowsWouldNotTakeGiveLocationBasedInstanceIds) {
    struct Case {
        const char* serial;
        bool usable;
    } const cases[] = {{"VX00000000000001", true},
                       {"QM00001", true},
                       {"", false},
                       {"AB CD", false},
                       {"AB,CD", false},
                       {"AB\\CD", false},
                       {"AB#CD", false},
                       {"\xC3\xA9t\xC3\xA9", false},
                       {"abc\x7f", false}};
    for (const Case& c : cases) EXPECT_EQ(c.usable, vxlive::SerialUsable(c.serial)) << c.serial;
    EXPECT_EQ("QEMU____", vxlive::IdText("QEMU    "));
    EXPECT_EQ("A_B_C_D", vxlive::IdText("A,B\\C#D"));

    // Two devices with one serial number: the second gets a location-based ID.
    FakeSystem sys;
    const auto hc =
        sys.AddPciController("0000:00:04.0", 0x8086, 0x24cd, 0x1af4, 0x1100, 3, 0x0c0320);
    const auto root = sys.AddRootHub(hc, 1, "480", 4);
    FakeUsb a;
    a.serial = "SAME0001";
    sys.AddDisk(sys.AddUsb(root, "1-1", a), 0, "sda", "sg0", kGadget);
    a.devnum = 3;
    sys.AddDisk(sys.AddUsb(root, "1-2", a), 1, "sdb", "sg1", kGadget);
    vxlive::LiveModel::Options o;
    o.devRoot = sys.Dev().string();
    o.driver = sys.driver;
    vxlive::LiveModel model(o);
    model.Apply(vxlive::ReadSnapshot(sys.Sys().string()));
    const auto units = model.Storage();
    ASSERT_EQ(2u, units.size());
    EXPECT_EQ("USB\\VID_1F3A&PID_1000\\SAME0001", units[0].instanceId);
    EXPECT_EQ(0u, units[1].instanceId.find("USB\\VID_1F3A&PID_1000\\5&"));
    EXPECT_NE(std::string::npos, units[1].instanceId.find("&0&2"));
}

// udev's message: its header (prefix, magic in network order, then header size, properties'
// offset and length in the host's order, filter fields), then the properties.
std::string UdevMessage(const std::string& properties, uint32_t offsetDelta = 0,
                        uint32_t lengthDelta = 0, bool badMagic = false) {
    std::string m("libudev\0", 8);
    const unsigned char magic[4] = {0xfe, 0xed, 0xca,
                                    static_cast<unsigned char>(badMagic ? 0 : 0xfe)};
    m.append(reinterpret_cast<const char*>(magic), 4);
    const uint32_t fields[7] = {
        40, 40 + offsetDelta, static_cast<uint32_t>(properties.size()) + lengthDelta, 0, 0, 0, 0};
    m.append(reinterpret_cast<const char*>(fields), sizeof(fields));
    return m + properties;
}

TEST(LiveUeventTest, KernelAndUdevMessagesAreRead) {
    const std::string add = std::string("add@/devices/pci0000:00/0000:00:03.0/usb1/1-1") + '\0' +
                            "ACTION=add" + '\0' +
                            "DEVPATH=/devices/pci0000:00/0000:00:03.0/usb1/1-1" + '\0' +
                            "SUBSYSTEM=usb" + '\0' + "DEVTYPE=usb_device" + '\0';
    vxlive::Uevent e;
    ASSERT_TRUE(vxlive::ParseUevent(add.data(), add.size(), &e));
    EXPECT_EQ("add", e.action);
    EXPECT_EQ("/devices/pci0000:00/0000:00:03.0/usb1/1-1", e.devpath);
    EXPECT_EQ("usb", e.subsystem);
    EXPECT_TRUE(vxlive::UeventMatters(e));

    struct Case {
        std::string message;
        bool parsed;
        bool matters;
    } const cases[] = {
        {std::string("remove@/devices/x/block/sda") + '\0' + "SUBSYSTEM=block" + '\0', true, true},
        {std::string("add@/class/sg") + '\0' + "SUBSYSTEM=scsi_generic", true, true},
        {std::string("change@/devices/virtual/net/lo") + '\0' + "SUBSYSTEM=net" + '\0', true,
         false},
        {std::string("libudev") + '\0' + "\xfe\xed\xca\xfe", false, false},  // cut short
        {UdevMessage(std::string("ACTION=add") + '\0' + "DEVPATH=/devices/x/sg2" + '\0' +
                     "SUBSYSTEM=scsi_generic" + '\0'),
         true, true},
        {UdevMessage(std::string("ACTION=bind") + '\0' + "DEVPATH=/devices/x" + '\0' +
                     "SUBSYSTEM=net" + '\0'),
         true, false},
        {UdevMessage(std::string("ACTION=add") + '\0' + "SUBSYSTEM=usb" + '\0'), false, false},
        {UdevMessage(std::string("ACTION=add") + '\0' + "DEVPATH=/d" + '\0', 0, 0, true), false,
         false},
        {UdevMessage(std::string("ACTION=add") + '\0' + "DEVPATH=/d" + '\0', 1000), false, false},
        {UdevMessage(std::string("ACTION=add") + '\0' + "DEVPATH=/d" + '\0', 0, 1), false, false},
        {"no header end", false, false},
        {std::string("@/devices/x") + '\0', false, false},
        {std::string("bind@/devices/x") + '\0' + "SUBSYSTEM=" + '\0', true, false},
    };
    for (const Case& c : cases) {
        vxlive::Uevent u;
        EXPECT_EQ(c.parsed, vxlive::ParseUevent(c.message.data(), c.message.size(), &u))
            << c.message;
        if (c.parsed) {
            EXPECT_EQ(c.matters, vxlive::UeventMatters(u)) << c.message;
        }
    }
}

TEST(LiveDescriptorTest, ConfigurationsAreWalkedWithLengthChecks) {
    // Configuration 1: interface 0 (class 8) with settings 0 (two endpoints) and 1 (one).
    const std::vector<unsigned char> good = {
        9, 2, 48,   0, 1, 1, 0, 0x80, 50,                       //
        9, 4, 0,    0, 2, 8, 6, 0x50, 0,                        //
        7, 5, 0x81, 2, 0, 2, 0, 7,    5,  0x02, 2, 0,    2, 0,  //
        9, 4, 0,    1, 1, 8, 6, 0x50, 0,  7,    5, 0x83, 3, 8, 0, 4};
    std::vector<vxlive::UsbEndpointInfo> eps;
    int interfaces = 0;
    std::vector<int> classes;
    ASSERT_TRUE(vxlive::ParseConfiguration(good, 1, {}, &eps, &interfaces, &classes));
    ASSERT_EQ(2u, eps.size());
    EXPECT_EQ(0x81, eps[0].bEndpointAddress);
    EXPECT_EQ(512, eps[1].wMaxPacketSize);
    EXPECT_EQ(1, interfaces);
    EXPECT_EQ(std::vector<int>{8}, classes);
    ASSERT_TRUE(vxlive::ParseConfiguration(good, 1, {{0, 1}}, &eps, &interfaces, &classes));
    ASSERT_EQ(1u, eps.size());
    EXPECT_EQ(0x83, eps[0].bEndpointAddress);

    struct Case {
        const char* what;
        std::vector<unsigned char> raw;
    } const bad[] = {
        {"empty", {}},
        {"other configuration only", {9, 2, 9, 0, 0, 2, 0, 0x80, 50}},
        {"zero-length descriptor", {9, 2, 12, 0, 1, 1, 0, 0x80, 50, 0, 4, 0}},
        {"descriptor past the end",
         {9, 2, 20, 0, 1, 1, 0, 0x80, 50, 20, 4, 0, 0, 1, 8, 6, 0x50, 0}},
        {"not a configuration", {9, 4, 9, 0, 1, 1, 0, 0x80, 50}},
        {"short configuration header", {5, 2, 9, 0, 1, 1, 0, 0x80, 50}},
    };
    for (const Case& c : bad)
        EXPECT_FALSE(vxlive::ParseConfiguration(c.raw, 1, {}, &eps, &interfaces, &classes))
            << c.what;
}

}  // namespace

namespace {

TEST(LiveStartTest, ASystemWithoutUsbIsAnEmptyMachineAndNoSysfsIsAnError) {
    std::vector<std::string> notices;
    vxlive::LiveOptions o;
    o.watch = false;
    o.notice = [&](const std::string& text) { notices.push_back(text); };
    const auto base =
        std::filesystem::temp_directory_path() / ("vx-live-no-usb-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "sys/block");
    o.sysRoot = (base / "sys").string();
    std::string error;
    ASSERT_TRUE(vxlive::StartLive(o, &error)) << error;
    EXPECT_TRUE(vxlive::LiveStorageUnits().empty());
    ASSERT_EQ(1u, notices.size());
    EXPECT_NE(std::string::npos, notices[0].find("no USB devices"));
    vxlive::StopLive();

    o.sysRoot = (base / "missing").string();
    EXPECT_FALSE(vxlive::StartLive(o, &error));
    EXPECT_NE(std::string::npos, error.find("cannot be read"));
    std::filesystem::remove_all(base);
}

}  // namespace
