// The simulated USB machine as the topology code meets it: controllers under both names, the
// controller and hub requests with Windows' two-step name protocol, ports in every state, and
// the usbhub list, device tree and interface list agreeing with what the hubs report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sim/endpoint.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/win32.h"

namespace {

// Packed fields are read through a copy (no reference to a misaligned member).
template <class T>
T V(T value) {
    // EXPECT_EQ binds its arguments by reference; returning by value hands it a temporary copy of
    // the packed field instead.
    return value;
}

// Keeps the low byte of each wide character up to the terminator, which is enough for the ASCII
// names these tests compare.
std::string Narrow(const WCHAR* wide) {
    std::string out;
    for (; *wide; ++wide) out.push_back(static_cast<char>(*wide));
    return out;
}

// Every open asks for write access with write sharing. A failure returns INVALID_HANDLE_VALUE and
// leaves the error for GetLastError.
HANDLE Open(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// The two-step name request: the bare record gives the size, a buffer of that size the name.
// Checks on the way what Windows guarantees about both steps.
template <class Record>
std::string AskName(HANDLE h, DWORD code, ULONG port, size_t nameOffset) {
    // Two layouts share this code. With nameOffset 4, the length is at byte 0 and the name at 4.
    // With nameOffset 8, the port is at 0, the length at 4 and the name at 8.
    Record bare;
    std::memset(&bare, 0, sizeof(bare));
    DWORD returned = 0;
    BYTE* bareBytes = reinterpret_cast<BYTE*>(&bare);
    // Only the port record carries a connection index, in its first four bytes.
    if (nameOffset == 8) std::memcpy(bareBytes, &port, 4);
    if (!DeviceIoControl(h, code, &bare, sizeof(bare), &bare, sizeof(bare), &returned, nullptr))
        return "<failed " + std::to_string(GetLastError()) + ">";
    // The first step returns just the fixed record, whatever the name's length.
    EXPECT_EQ(sizeof(bare), returned);
    ULONG actual = 0;
    std::memcpy(&actual, bareBytes + nameOffset - 4, 4);
    // A reported size that already fits in the bare record is taken as an empty name, as a port
    // whose device is not a hub reports.
    if (actual <= sizeof(bare)) return "";
    // The 0xCC fill makes a missing terminator visible: the checks on the last two bytes would see
    // 0xCC instead of zero.
    std::vector<BYTE> full(actual, 0xCC);
    if (nameOffset == 8) std::memcpy(full.data(), &port, 4);
    if (!DeviceIoControl(h, code, full.data(), actual, full.data(), actual, &returned, nullptr))
        return "<second call failed>";
    // The second step returns exactly the size the first reported. For the controller's
    // 43-character driver key that is 4 + 44 * 2 = 92 bytes.
    EXPECT_EQ(actual, returned);
    // The name ends with its terminator exactly at the end of the record.
    EXPECT_EQ(0, full[actual - 1]);
    EXPECT_EQ(0, full[actual - 2]);
    return Narrow(reinterpret_cast<const WCHAR*>(full.data() + nameOffset));
}

std::string HcdName(HANDLE h, DWORD code) {
    return AskName<USB_HCD_DRIVERKEY_NAME>(h, code, 0, 4);
}
std::string PortName(HANDLE h, DWORD code, ULONG port) {
    return AskName<USB_NODE_CONNECTION_NAME>(h, code, port, 8);
}

// raw keeps everything the hub wrote, pipe list included; info is a zero-padded copy of its
// leading part, for reading the fixed fields.
struct ConnectionInfo {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD returned = 0;
    USB_NODE_CONNECTION_INFORMATION_EX info;
    std::vector<BYTE> raw;
};

// size is both the input and the output length. The default of 365 is what the faults test finds
// logged as the input size.
ConnectionInfo AskConnection(HANDLE hub, ULONG port, DWORD code, DWORD size = 365) {
    ConnectionInfo r;
    r.raw.assign(size, 0);
    // The port goes into ConnectionIndex, the record's first four bytes.
    std::memcpy(r.raw.data(), &port, 4);
    r.ok = DeviceIoControl(hub, code, r.raw.data(), size, r.raw.data(), size, &r.returned, nullptr);
    // error is 0 on success, so it only matters when ok is FALSE.
    r.error = r.ok ? 0 : GetLastError();
    std::memset(&r.info, 0, sizeof(r.info));
    // A buffer shorter than the record leaves the rest of info zero from the memset above.
    std::memcpy(&r.info, r.raw.data(), std::min<size_t>(size, sizeof(r.info)));
    return r;
}

// 0xFFFFFFFF comes back for a missing key and, because the query result is not checked, for a
// missing value too.
DWORD ReadDword(HKEY root, const char* path, const char* name) {
    HKEY key;
    if (RegOpenKeyExA(root, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0xFFFFFFFF;
    DWORD value = 0xFFFFFFFF, size = 4;
    RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return value;
}

std::string ReadString(const char* path, const char* name) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return "<no key>";
    char buffer[256] = {};
    // At most 255 bytes are read, which keeps the zero that ends the string.
    DWORD size = sizeof(buffer) - 1;
    LONG rc = RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::string(buffer) : "<no value>";
}

const char kUsbHubEnum[] = "SYSTEM\\CurrentControlSet\\services\\usbhub\\Enum";

class UsbMachineTest : public ::testing::Test {
protected:
    // Each test starts from one controller, a 7-port hub on root port 3, and a device with a
    // serial on that hub's port 2.
    void SetUp() override {
        hc_ = vxsim::AddHostController();
        root_ = hc_.rootHub;
        vxsim::HubSpec hubSpec;
        hubSpec.numberOfPorts = 7;
        hub_ = vxsim::AddHub(root_, 3, hubSpec);
        vxsim::UsbDeviceSpec disk;
        disk.wVendorId = 0x1F3A;
        disk.wProductId = 0x1000;
        disk.bcdDevice = 0x0207;
        disk.serial = "0123456789ABCDEF";
        disk_ = vxsim::AddUsbDevice(hub_, 2, disk);
    }
    void TearDown() override {
        // Only handles opened through OpenOk are closed here; the test must close those it got
        // from Open.
        for (HANDLE h : opened_) CloseHandle(h);
    }
    HANDLE OpenOk(const std::string& path) {
        HANDLE h = Open(path);
        EXPECT_NE(INVALID_HANDLE_VALUE, h) << path;
        if (h != INVALID_HANDLE_VALUE) opened_.push_back(h);
        return h;
    }

    vxsim::HostController hc_;
    vxsim::Hub root_, hub_;
    vxsim::UsbDevice disk_;
    std::vector<HANDLE> opened_;
};

TEST_F(UsbMachineTest, ControllerAnswersUnderBothNamesAndIgnoresCase) {
    EXPECT_EQ("\\\\.\\HCD0", hc_.legacyPath);
    // The lowercase legacy name opens the same controller as "\\.\HCD0".
    const std::string key = HcdName(OpenOk("\\\\.\\hcd0"), IOCTL_GET_HCD_DRIVERKEY_NAME);
    EXPECT_EQ(hc_.driverKey, key);
    EXPECT_EQ("{36fc9e60-c465-11cf-8056-444553540000}\\0000", key);

    // The interface path answers the same driver-key request and also gives the root hub's name.
    HANDLE byInterface = OpenOk(hc_.interfacePath);
    EXPECT_EQ(key, HcdName(byInterface, IOCTL_GET_HCD_DRIVERKEY_NAME));
    EXPECT_EQ(root_.name, HcdName(byInterface, IOCTL_USB_GET_ROOT_HUB_NAME));
    // The root hub name is the instance ID with '#' for '\', then the hub interface class.
    EXPECT_EQ(0u, root_.name.find("USB#ROOT_HUB20#4&"));
    EXPECT_NE(std::string::npos, root_.name.find("#{f18a0e88-c30c-11d0-8815-00a0c906bed8}"));

    SetLastError(0);
    // Only one controller exists, so HCD1 is not found.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open("\\\\.\\HCD1"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST_F(UsbMachineTest, NameRequestsRefuseARecordSmallerThanTheFixedPart) {
    HANDLE h = OpenOk(hc_.legacyPath);
    BYTE small[4] = {};
    DWORD returned = 99;
    SetLastError(0);
    // A 4-byte buffer cannot hold even the fixed record, so the call fails and reports 0 bytes,
    // overwriting the 99.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_GET_HCD_DRIVERKEY_NAME, small, sizeof(small), small,
                                 sizeof(small), &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(0u, returned);

    // A buffer between the fixed part and the whole name still gets only the size.
    const DWORD actual = static_cast<DWORD>(4 + (hc_.driverKey.size() + 1) * 2);
    std::vector<BYTE> partial(actual - 2, 0xCC);
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_GET_HCD_DRIVERKEY_NAME, partial.data(),
                                static_cast<DWORD>(partial.size()), partial.data(),
                                static_cast<DWORD>(partial.size()), &returned, nullptr));
    ULONG reported = 0;
    std::memcpy(&reported, partial.data(), 4);
    // The call succeeds but fills in only the needed size, returning just the fixed record, as in
    // the first step of a name request.
    EXPECT_EQ(actual, reported);
    EXPECT_EQ(sizeof(USB_HCD_DRIVERKEY_NAME), returned);
}

TEST_F(UsbMachineTest, HubReportsItsPortsAndWhatIsOnThem) {
    HANDLE hub = OpenOk("\\\\.\\" + hub_.name);
    USB_NODE_INFORMATION node;
    std::memset(&node, 0, sizeof(node));
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(hub, IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof(node), &node,
                                sizeof(node), &returned, nullptr));
    EXPECT_EQ(sizeof(node), returned);
    EXPECT_EQ(UsbHub, V(node.NodeType));
    EXPECT_EQ(7, V(node.u.HubInformation.HubDescriptor.bNumberOfPorts));

    ConnectionInfo empty = AskConnection(hub, 1, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX);
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(NoDeviceConnected, V(empty.info.ConnectionStatus));
    EXPECT_EQ(1u, V(empty.info.ConnectionIndex));
    // The fixed part of the EX record is 35 bytes; an empty port has no pipes to add.
    EXPECT_EQ(35u, empty.returned);

    ConnectionInfo disk = AskConnection(hub, 2, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX);
    ASSERT_TRUE(disk.ok);
    EXPECT_EQ(DeviceConnected, V(disk.info.ConnectionStatus));
    EXPECT_EQ(0x1F3A, V(disk.info.DeviceDescriptor.idVendor));
    EXPECT_EQ(0x1000, V(disk.info.DeviceDescriptor.idProduct));
    EXPECT_EQ(0x0207, V(disk.info.DeviceDescriptor.bcdDevice));
    EXPECT_EQ(UsbHighSpeed, V(disk.info.Speed));
    EXPECT_FALSE(V(disk.info.DeviceIsHub));
    EXPECT_EQ(2u, V(disk.info.NumberOfOpenPipes));
    // Each open pipe adds an 11-byte entry after the 35 fixed bytes: 35 + 2 * 11 = 57.
    EXPECT_EQ(35u + 2 * 11u, disk.returned);

    EXPECT_EQ(disk_.driverKey, PortName(hub, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, 2));
    // An empty port has no driver key, so the name request fails with error 87, invalid parameter.
    EXPECT_EQ("<failed 87>", PortName(hub, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, 1));
    // A device that is not a hub has no node name.
    EXPECT_EQ("", PortName(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, 2));

    // This hub's ports run from 1 to 7, so 0 and 8 are both out of range.
    for (ULONG bad : {0u, 8u}) {
        ConnectionInfo r = AskConnection(hub, bad, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX);
        EXPECT_FALSE(r.ok) << "port " << bad;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), r.error);
    }
}

TEST_F(UsbMachineTest, RootHubPortLeadsToTheExternalHubByName) {
    HANDLE root = OpenOk("\\\\.\\" + root_.name);
    ConnectionInfo port3 = AskConnection(root, 3, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX);
    ASSERT_TRUE(port3.ok);
    EXPECT_TRUE(V(port3.info.DeviceIsHub));
    // 9 is the USB hub class code in the device descriptor.
    EXPECT_EQ(9, V(port3.info.DeviceDescriptor.bDeviceClass));
    // The port's connection name is the hub's name without "\\.\", which the caller adds to open
    // it.
    EXPECT_EQ(hub_.name, PortName(root, IOCTL_USB_GET_NODE_CONNECTION_NAME, 3));
    EXPECT_EQ(hub_.driverKey, PortName(root, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, 3));
    // The name a port reports opens the hub, and so does its interface path.
    OpenOk("\\\\.\\" + PortName(root, IOCTL_USB_GET_NODE_CONNECTION_NAME, 3));
    OpenOk(hub_.interfacePath);
}

TEST_F(UsbMachineTest, OlderConnectionRequestWhenTheHubRefusesTheNewer) {
    vxsim::UsbDeviceSpec mouse;
    mouse.wVendorId = 0x046D;
    mouse.wProductId = 0xC077;
    mouse.speed = UsbLowSpeed;
    vxsim::AddUsbDevice(hub_, 5, mouse);
    // From here on, only the EX request is refused on this hub, so callers must fall back to the
    // older request.
    vxsim::RefuseConnectionInfoEx(hub_);
    HANDLE hub = OpenOk("\\\\.\\" + hub_.name);

    ConnectionInfo ex = AskConnection(hub, 5, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX);
    EXPECT_FALSE(ex.ok);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), ex.error);

    for (ULONG port : {2u, 5u}) {
        ConnectionInfo old = AskConnection(hub, port, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION);
        ASSERT_TRUE(old.ok);
        USB_NODE_CONNECTION_INFORMATION info;
        std::memcpy(&info, old.raw.data(), sizeof(info));
        EXPECT_EQ(DeviceConnected, V(info.ConnectionStatus));
        // LowSpeed is set only for the low-speed mouse on port 5; the disk on port 2 is high
        // speed.
        EXPECT_EQ(port == 5 ? TRUE : FALSE, V(info.LowSpeed)) << "port " << port;
    }
}

TEST_F(UsbMachineTest, FailedDeviceStillReportsItsDescriptorButHasNoDriver) {
    vxsim::UsbDeviceSpec broken;
    broken.wVendorId = 0x1234;
    broken.wProductId = 0x5678;
    broken.connectionStatus = DeviceFailedEnumeration;
    vxsim::UsbDevice dev = vxsim::AddUsbDevice(hub_, 4, broken);
    // A device that failed enumeration gets no driver key and no device node.
    EXPECT_EQ("", dev.driverKey);
    EXPECT_EQ(0u, dev.node.id);

    HANDLE hub = OpenOk("\\\\.\\" + hub_.name);
    ConnectionInfo r = AskConnection(hub, 4, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(DeviceFailedEnumeration, V(r.info.ConnectionStatus));
    EXPECT_EQ(0x1234, V(r.info.DeviceDescriptor.idVendor));
    // No pipes are open, though the descriptor is still reported.
    EXPECT_EQ(0u, V(r.info.NumberOfOpenPipes));
    EXPECT_EQ("<failed 87>", PortName(hub, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, 4));
}

TEST_F(UsbMachineTest, PipeListIsCutToTheCallersBuffer) {
    HANDLE hub = OpenOk("\\\\.\\" + hub_.name);
    ConnectionInfo r = AskConnection(hub, 2, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 40);
    ASSERT_TRUE(r.ok);
    // Forty bytes hold the 35 fixed bytes but not a whole 11-byte pipe entry, so only the fixed
    // part comes back while NumberOfOpenPipes still reads 2.
    EXPECT_EQ(35u, r.returned);
    EXPECT_EQ(2u, V(r.info.NumberOfOpenPipes));
    ConnectionInfo tooSmall =
        AskConnection(hub, 2, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, 34);
    EXPECT_FALSE(tooSmall.ok);
    // Thirty-four bytes is one short of the fixed part, so the call fails.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), tooSmall.error);
}

TEST_F(UsbMachineTest, FaultsFailTheNamedRequestTheGivenNumberOfTimes) {
    // With a count of 1, only the next NODE_INFORMATION request fails; the one after it succeeds
    // again.
    vxsim::FailRequest(hub_, IOCTL_USB_GET_NODE_INFORMATION, ERROR_GEN_FAILURE, 1);
    HANDLE hub = OpenOk("\\\\.\\" + hub_.name);
    USB_NODE_INFORMATION node;
    DWORD returned = 0;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(hub, IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof(node), &node,
                                 sizeof(node), &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
    // A fault on one code leaves the hub's other requests untouched.
    EXPECT_TRUE(AskConnection(hub, 2, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX).ok);
    EXPECT_TRUE(DeviceIoControl(hub, IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof(node), &node,
                                sizeof(node), &returned, nullptr));

    // With no count, the fault stays. It holds for the controller whether opened by legacy name or
    // by interface path; 31 is ERROR_GEN_FAILURE.
    vxsim::FailRequest(hc_, IOCTL_USB_GET_ROOT_HUB_NAME, ERROR_GEN_FAILURE);
    EXPECT_EQ("<failed 31>", HcdName(OpenOk(hc_.legacyPath), IOCTL_USB_GET_ROOT_HUB_NAME));
    EXPECT_EQ("<failed 31>", HcdName(OpenOk(hc_.interfacePath), IOCTL_USB_GET_ROOT_HUB_NAME));
    // The driver-key request on the same controller is not affected.
    EXPECT_EQ(hc_.driverKey, HcdName(OpenOk(hc_.legacyPath), IOCTL_GET_HCD_DRIVERKEY_NAME));

    // What reached the hub, in order, sizes included.
    auto requests = vxsim::RequestsTo("\\\\.\\" + hub_.name);
    // The log holds the failed NODE_INFORMATION, the connection request and the second
    // NODE_INFORMATION, so a failed request is logged too.
    ASSERT_EQ(3u, requests.size());
    EXPECT_EQ(static_cast<DWORD>(IOCTL_USB_GET_NODE_INFORMATION), requests[0].code);
    EXPECT_EQ(365u, requests[1].inSize);
}

TEST_F(UsbMachineTest, UsbhubListNumbersHubsInTheOrderAdded) {
    // The root hub and the external hub are numbered from 1 in the order added; entry "0" belongs
    // to hub number 1.
    EXPECT_EQ(2u, ReadDword(HKEY_LOCAL_MACHINE, kUsbHubEnum, "Count"));
    EXPECT_EQ(1, root_.hubNumber);
    EXPECT_EQ(2, hub_.hubNumber);
    EXPECT_EQ(root_.instanceId, ReadString(kUsbHubEnum, "0"));
    EXPECT_EQ(hub_.instanceId, ReadString(kUsbHubEnum, "1"));

    // Every entry, with '#' for '\', begins the name of its hub.
    for (const vxsim::Hub* h : {&root_, &hub_}) {
        std::string entry = h->instanceId;
        for (char& c : entry)
            if (c == '\\') c = '#';
        EXPECT_EQ(0u, h->name.find(entry)) << h->name;
    }

    // Ten extra entries bring Count to 12, so the next listed hub takes entry "12" and number 13.
    for (int i = 0; i < 10; ++i)
        vxsim::AddUsbHubEnumEntry("USB\\VID_0000&PID_0000\\GONE" + std::to_string(i));
    vxsim::HubSpec unlisted;
    unlisted.listed = false;
    vxsim::Hub late = vxsim::AddHub(hub_, 7, vxsim::HubSpec());
    // A hub with listed set to false gets no entry and hub number 0xFFFF, which leaves Count at
    // 13.
    vxsim::Hub hidden = vxsim::AddHub(hub_, 6, unlisted);
    EXPECT_EQ(13, late.hubNumber);
    EXPECT_EQ(late.instanceId, ReadString(kUsbHubEnum, "12"));
    EXPECT_EQ(0xFFFF, hidden.hubNumber);
    EXPECT_EQ(13u, ReadDword(HKEY_LOCAL_MACHINE, kUsbHubEnum, "Count"));

    // Devices on a hub carry its number in their location.
    std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + disk_.instanceId;
    // The disk is on port 2 of the external hub, whose hub number is 2.
    EXPECT_EQ("Port_#0002.Hub_#0002", ReadString(key.c_str(), "LocationInformation"));
    EXPECT_EQ(disk_.driverKey, ReadString(key.c_str(), "Driver"));
}

// Hubs of a USB 3 (xHCI) controller, the root hub and the hubs plugged in below it alike, are
// listed by the USB 3 hub driver: USBHUB3 from Windows 8 on, the controller maker's driver on
// Windows 7; the usbhub list keeps only the USB 2 controller's hubs.
TEST_F(UsbMachineTest, Usb3ControllerListsItsHubsUnderItsOwnHubDriver) {
    struct Case {
        DWORD major;
        const char* service;
    };
    for (const Case& c : {Case{10, "USBHUB3"}, Case{6, "iusb3hub"}}) {
        SCOPED_TRACE(c.service);
        // The version decides which service the xHCI hubs are given: 10 gives USBHUB3 and 6 gives
        // iusb3hub.
        vxsim::SetVersionMajor(c.major);
        const std::string list =
            std::string("SYSTEM\\CurrentControlSet\\services\\") + c.service + "\\Enum";
        vxsim::HostControllerSpec spec;
        spec.xhci = true;
        const vxsim::HostController xhc = vxsim::AddHostController(spec);
        const vxsim::Hub usb2Hub = vxsim::AddHub(xhc.rootHub, 1);
        vxsim::UsbDeviceSpec deviceSpec;
        deviceSpec.wVendorId = 0x1F3A;
        const vxsim::UsbDevice device = vxsim::AddUsbDevice(usb2Hub, 3, deviceSpec);

        EXPECT_EQ(0u, xhc.rootHub.instanceId.find("USB\\ROOT_HUB30\\"));
        for (const vxsim::Hub* h : {&xhc.rootHub, &usb2Hub}) {
            EXPECT_EQ(c.service, h->service);
            // Hubs under the xHCI controller are not in the usbhub list, so their usbhub number is
            // 0xFFFF; instead they carry a listNumber in their own service's list.
            EXPECT_EQ(0xFFFF, h->hubNumber);
            const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + h->instanceId;
            EXPECT_EQ(c.service, ReadString(key.c_str(), "Service"));
        }
        EXPECT_EQ(2u, ReadDword(HKEY_LOCAL_MACHINE, list.c_str(), "Count"));
        EXPECT_EQ(xhc.rootHub.instanceId, ReadString(list.c_str(), "0"));
        EXPECT_EQ(usb2Hub.instanceId, ReadString(list.c_str(), "1"));
        EXPECT_EQ(1, xhc.rootHub.listNumber);
        EXPECT_EQ(2, usb2Hub.listNumber);
        EXPECT_EQ(2u, ReadDword(HKEY_LOCAL_MACHINE, kUsbHubEnum, "Count"));  // the EHCI's two
        EXPECT_EQ("USB Root Hub (USB 3.0)",
                  ReadString(("SYSTEM\\CurrentControlSet\\Enum\\" + xhc.rootHub.instanceId).c_str(),
                             "DeviceDesc"));
        // The hub driver writes its own number for the hub into its devices' location.
        const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + device.instanceId;
        // Port 3 on the hub that is number 2 in the USB 3 list, not in the usbhub list.
        EXPECT_EQ("Port_#0003.Hub_#0002", ReadString(key.c_str(), "LocationInformation"));
        // Reset and SetUp rebuild the fixture's machine so the next case starts from the same
        // state; the fixture's two hubs return to the usbhub list.
        vxsim::Reset();
        SetUp();
    }
}

TEST_F(UsbMachineTest, BuilderRefusesPortsOutOfRangeOrTaken) {
    // Port 2 already holds the disk, and the hub's ports run from 1 to 7, so 8 and 0 are refused
    // as well.
    EXPECT_THROW(vxsim::AddUsbDevice(hub_, 2, vxsim::UsbDeviceSpec()), std::invalid_argument);
    EXPECT_THROW(vxsim::AddUsbDevice(hub_, 8, vxsim::UsbDeviceSpec()), std::invalid_argument);
    EXPECT_THROW(vxsim::AddUsbDevice(hub_, 0, vxsim::UsbDeviceSpec()), std::invalid_argument);
}

TEST(UsbMachineBuildTest, LegacyNamesAndInterfacesAsStated) {
    vxsim::HostControllerSpec legacyOnly;
    legacyOnly.hasInterface = false;
    vxsim::HostControllerSpec interfaceOnly;
    interfaceOnly.legacyNumber = vxsim::HostControllerSpec::kNoLegacyName;
    vxsim::HostControllerSpec numbered;
    numbered.legacyNumber = 4;
    vxsim::HostControllerSpec acpi;
    acpi.instanceId = "ACPI\\PNP0D10\\0";

    // a and d are left to default numbering and get HCD0 and HCD1 in order; b has no legacy name,
    // and c is set to 4.
    auto a = vxsim::AddHostController(legacyOnly);
    auto b = vxsim::AddHostController(interfaceOnly);
    auto c = vxsim::AddHostController(numbered);
    auto d = vxsim::AddHostController(acpi);
    EXPECT_EQ("\\\\.\\HCD0", a.legacyPath);
    EXPECT_EQ("", a.interfacePath);
    EXPECT_EQ("", b.legacyPath);
    EXPECT_EQ("\\\\.\\HCD4", c.legacyPath);
    EXPECT_EQ("\\\\.\\HCD1", d.legacyPath);
    // An interface path is the instance ID lowercased, with '#' for each '\', then the host
    // controller interface GUID.
    EXPECT_EQ("\\\\?\\acpi#pnp0d10#0#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}", d.interfacePath);
    // b was given no instance ID, so it gets the default PCI one, of which only the fixed prefix
    // is checked.
    EXPECT_EQ(0u, b.instanceId.find("PCI\\VEN_8086&DEV_3A3A&SUBSYS_20F017AA&REV_00\\"));

    for (int n = 0; n < 6; ++n) {
        HANDLE h = Open("\\\\.\\HCD" + std::to_string(n));
        // Only the three legacy numbers in use, 0, 1 and 4, open.
        EXPECT_EQ(n == 0 || n == 1 || n == 4, h != INVALID_HANDLE_VALUE) << n;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    HANDLE h = Open(b.interfacePath);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(b.driverKey, HcdName(h, IOCTL_GET_HCD_DRIVERKEY_NAME));
    CloseHandle(h);
}

TEST(UsbMachineBuildTest, ResetLeavesAnEmptyMachine) {
    auto hc = vxsim::AddHostController();
    vxsim::ResetMachine();
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(hc.legacyPath));
    // Count reads 0, so the value itself remains; a missing value would read 0xFFFFFFFF.
    EXPECT_EQ(0u, ReadDword(HKEY_LOCAL_MACHINE, kUsbHubEnum, "Count"));
    HKEY key;
    std::string path = "SYSTEM\\CurrentControlSet\\Enum\\" + hc.instanceId;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key));
    DEVINST root = 0, child = 0;
    ASSERT_EQ(static_cast<CONFIGRET>(CR_SUCCESS), CM_Locate_DevNodeA(&root, nullptr, 0));
    // The device tree's root is still found, but it has no children left.
    EXPECT_EQ(static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE), CM_Get_Child(&child, root, 0));
}

}  // namespace
