// Plugging and unplugging USB storage gadgets on the simulated machine, and the older form of
// USB instance IDs on a pre-Vista machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interface_paths.h"
#include "platform/sim/machine.h"
#include "platform/sim/storage.h"

namespace {

const char kUsbstorEnum[] = "SYSTEM\\CurrentControlSet\\services\\USBSTOR\\Enum";

std::vector<std::string> UsbstorEntries() {
    std::vector<std::string> out;
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUsbstorEnum, 0, KEY_READ, &h) != ERROR_SUCCESS)
        return out;
    DWORD count = 0, size = sizeof(count), type = 0;
    RegQueryValueExA(h, "Count", nullptr, &type, reinterpret_cast<BYTE*>(&count), &size);
    for (DWORD i = 0; i < count; ++i) {
        char buf[256] = {};
        size = sizeof(buf) - 1;
        if (RegQueryValueExA(h, std::to_string(i).c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS)
            out.emplace_back(buf);
        else
            out.emplace_back("<missing>");
    }
    RegCloseKey(h);
    return out;
}

std::vector<std::string> DiskPaths() {
    return vxtest::InterfacePaths(GUID_DEVINTERFACE_DISK);
}

vxsim::StorageSpec Gadget(const std::string& serial) {
    vxsim::StorageSpec spec;
    spec.serial = serial;
    return spec;
}

HANDLE OpenPath(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST(SimPlug, UnpluggedGadgetLeavesEveryViewAndLaterEntriesMoveDown) {
    vxsim::HostController hc = vxsim::AddHostController();
    vxsim::StorageDevice a = vxsim::AddStorageDevice(hc.rootHub, 1, Gadget("AAAA000000000001"));
    vxsim::StorageDevice b = vxsim::AddStorageDevice(hc.rootHub, 2, Gadget("BBBB000000000002"));
    vxsim::StorageDevice c = vxsim::AddStorageDevice(hc.rootHub, 3, Gadget("CCCC000000000003"));
    HANDLE held = OpenPath(b.devicePath);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);

    vxsim::RemoveStorageDevice(b);

    EXPECT_EQ((std::vector<std::string>{a.devicePath, c.devicePath}), DiskPaths());
    EXPECT_EQ((std::vector<std::string>{a.usb.instanceId, c.usb.instanceId}), UsbstorEntries());
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenPath(b.devicePath));
    DEVINST node = 0;
    EXPECT_NE(CR_SUCCESS, CM_Locate_DevNodeA(&node, const_cast<char*>(b.usbstorInstanceId.c_str()),
                                             CM_LOCATE_DEVNODE_NORMAL));
    EXPECT_NE(CR_SUCCESS, CM_Locate_DevNodeA(&node, const_cast<char*>(b.usb.instanceId.c_str()),
                                             CM_LOCATE_DEVNODE_NORMAL));
    EXPECT_EQ(CR_SUCCESS, CM_Locate_DevNodeA(&node, const_cast<char*>(c.usb.instanceId.c_str()),
                                             CM_LOCATE_DEVNODE_NORMAL));

    // A handle from before the unplug now fails.
    BYTE buf[64] = {};
    DWORD got = 0;
    EXPECT_FALSE(DeviceIoControl(held, IOCTL_SCSI_PASS_THROUGH, buf, sizeof buf, buf, sizeof buf,
                                 &got, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
    CloseHandle(held);

    // The port is free again: plugging it back in shows it last.
    vxsim::StorageDevice again = vxsim::AddStorageDevice(hc.rootHub, 2, Gadget("BBBB000000000002"));
    EXPECT_EQ(b.devicePath, again.devicePath);
    EXPECT_EQ((std::vector<std::string>{a.devicePath, c.devicePath, b.devicePath}), DiskPaths());
    HANDLE h = OpenPath(again.devicePath);
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
}

TEST(SimPlug, PreVistaMachineGivesTheOlderUsbInstanceIds) {
    vxsim::SetVersionMajor(5);
    vxsim::HostController hc = vxsim::AddHostController();
    vxsim::StorageSpec spec = Gadget("0123456789ABCDEF");
    spec.wVendorId = 0x1F3A;
    spec.wProductId = 0x10AB;
    vxsim::StorageDevice dev = vxsim::AddStorageDevice(hc.rootHub, 1, spec);
    EXPECT_EQ("USB\\Vid_1f3a&Pid_10ab\\0123456789ABCDEF", dev.usb.instanceId);
    EXPECT_EQ(std::vector<std::string>{dev.usb.instanceId}, UsbstorEntries());

    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof(version);
    ASSERT_TRUE(GetVersionExA(&version));
    EXPECT_EQ(5u, version.dwMajorVersion);
}

}  // namespace

// Windows' configuration manager gives one DEVINST per device instance ID for the whole
// session: a gadget plugged in again has its old one, and a long run of plugging in and out
// keeps the tree the size it was.
TEST(SimPlug, GadgetPluggedInAgainKeepsItsDeviceNodes) {
    const vxsim::HostController hc = vxsim::AddHostController();
    vxsim::StorageDevice dev = vxsim::AddStorageDevice(hc.rootHub, 2);
    const DEVINST usbNode = dev.usb.node.id;
    const DEVINST storageNode = dev.node.id;
    for (int i = 0; i < 3; ++i) {
        vxsim::RemoveStorageDevice(dev);
        DEVINST child = 0;
        EXPECT_NE(CR_SUCCESS, CM_Get_Child(&child, usbNode, 0)) << "gone while unplugged";
        dev = vxsim::AddStorageDevice(hc.rootHub, 2);
        EXPECT_EQ(usbNode, dev.usb.node.id);
        EXPECT_EQ(storageNode, dev.node.id);
        ASSERT_EQ(CR_SUCCESS, CM_Get_Child(&child, usbNode, 0));
        EXPECT_EQ(storageNode, child);
    }
    // Another gadget gets a node of its own.
    vxsim::StorageSpec other;
    other.serial = "FEDCBA9876543210";
    const vxsim::StorageDevice second = vxsim::AddStorageDevice(hc.rootHub, 3, other);
    EXPECT_NE(usbNode, second.usb.node.id);
    EXPECT_NE(storageNode, second.node.id);
}
