// Plugging and unplugging USB storage gadgets on the simulated machine, and the older form of
// USB instance IDs on a pre-Vista machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interface_paths.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/storage.h"
#include "platform/sim/ui.h"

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

namespace {

// A program's window that holds a handle of a gadget and registered for its notices: it records
// what it is told, closes its handle when asked to let the device go (unless told to keep it or
// to deny), and counts the messages it got while its thread waited.
struct Holder {
    static Holder* s_this;
    HWND hwnd = nullptr;
    HANDLE file = INVALID_HANDLE_VALUE;
    HDEVNOTIFY notify = nullptr;
    bool keepHandle = false;
    bool deny = false;
    LRESULT grant = TRUE;  // what a query that is not denied is answered with
    std::vector<std::string> heard;

    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message != WM_DEVICECHANGE || s_this == nullptr)
            return DefWindowProcA(hwnd, message, wParam, lParam);
        Holder& h = *s_this;
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        if (header->dbch_devicetype == DBT_DEVTYP_VOLUME) {
            const auto* volume = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(header);
            h.heard.push_back(
                std::string(wParam == DBT_DEVICEARRIVAL ? "volume arrival " : "volume removal ") +
                std::to_string(volume->dbcv_unitmask));
            return 0;
        }
        const auto* notice = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(header);
        EXPECT_EQ(static_cast<DWORD>(DBT_DEVTYP_HANDLE), notice->dbch_devicetype);
        EXPECT_EQ(h.notify, notice->dbch_hdevnotify);
        switch (wParam) {
            case DBT_DEVICEQUERYREMOVE:
                h.heard.push_back("query remove");
                if (h.deny) return BROADCAST_QUERY_DENY;
                h.LetGo();
                return h.grant;
            case DBT_DEVICEREMOVEPENDING:
                h.heard.push_back("remove pending");
                h.LetGo();
                return TRUE;
            case DBT_DEVICEQUERYREMOVEFAILED:
                h.heard.push_back("query remove failed");
                return TRUE;
            case DBT_DEVICEREMOVECOMPLETE:
                h.heard.push_back("remove complete");
                return TRUE;
            default:
                h.heard.push_back("other " + std::to_string(wParam));
                return TRUE;
        }
    }

    void LetGo() {
        if (!keepHandle && file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            file = INVALID_HANDLE_VALUE;
        }
    }

    void Start(const vxsim::StorageDevice& dev) {
        s_this = this;
        WNDCLASSEXA wc = {};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = "VX_HOLDER";
        RegisterClassExA(&wc);
        hwnd = CreateWindowExA(0, "VX_HOLDER", "", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                               nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, hwnd);
        file = CreateFileA(dev.devicePath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        DEV_BROADCAST_HANDLE filter = {};
        filter.dbch_size = sizeof(filter);
        filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
        filter.dbch_handle = file;
        notify = RegisterDeviceNotificationA(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        ASSERT_NE(nullptr, notify);
    }
    // Lets the window's thread wait for messages until nothing is left to deliver.
    static void Pump() {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    ~Holder() {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        if (notify != nullptr) UnregisterDeviceNotification(notify);
        s_this = nullptr;
    }
};
Holder* Holder::s_this = nullptr;

TEST(SimHandleNotices, RegistrationNamesAnOpenDeviceHandle) {
    vxsim::HostController hc = vxsim::AddHostController();
    vxsim::StorageDevice dev = vxsim::AddStorageDevice(hc.rootHub, 1, Gadget("AAAA000000000001"));
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5678));
    DEV_BROADCAST_HANDLE filter = {};
    filter.dbch_size = sizeof(filter);
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));
    SetLastError(0);
    EXPECT_EQ(nullptr, RegisterDeviceNotificationA(window, &filter, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

    filter.dbch_handle = CreateFileA(dev.devicePath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, filter.dbch_handle);
    HDEVNOTIFY notify = RegisterDeviceNotificationA(window, &filter, 0);
    ASSERT_NE(nullptr, notify);
    CloseHandle(filter.dbch_handle);  // the registration stays
    auto active = vxsim::ActiveDeviceNotifications();
    ASSERT_EQ(1u, active.size());
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVTYP_HANDLE), active[0].deviceType);
    EXPECT_EQ(filter.dbch_handle, active[0].deviceHandle);
    EXPECT_EQ(std::shared_ptr<vxsim::Endpoint>(dev.target), active[0].device);
    EXPECT_TRUE(UnregisterDeviceNotification(notify));
}

// Pulled out: the removal is told when the window's thread next waits, never inside a call.
// A surprise removal is not asked first: it is pending, and complete once the handles are gone
// (a window that keeps its handle hears nothing more).
TEST(SimHandleNotices, GadgetPulledOutIsToldWhenTheWindowNextWaits) {
    for (bool keepHandle : {false, true}) {
        SCOPED_TRACE(keepHandle ? "handle kept" : "handle closed when pending");
        vxsim::Reset();
        vxsim::HostController hc = vxsim::AddHostController();
        vxsim::StorageDevice dev =
            vxsim::AddStorageDevice(hc.rootHub, 1, Gadget("AAAA000000000001"));
        Holder holder;
        holder.Start(dev);
        holder.keepHandle = keepHandle;
        vxsim::RemoveStorageDevice(dev);
        EXPECT_TRUE(holder.heard.empty());
        Holder::Pump();
        const std::vector<std::string> heard =
            keepHandle ? std::vector<std::string>{"remove pending"}
                       : std::vector<std::string>{"remove pending", "remove complete"};
        EXPECT_EQ(heard, holder.heard);
    }
}

// "Safely Remove Hardware": granted when every window let its handle go and answered TRUE;
// refused while a handle stays open or a window denies (or answers anything but TRUE, as 0),
// and then the device stays.
TEST(SimHandleNotices, SafeRemovalAsksFirstAndIsRefusedWhileAHandleStaysOpen) {
    struct Case {
        const char* name;
        bool keepHandle;
        bool deny;
        LRESULT grant;
        bool removed;
        std::vector<std::string> heard;
    };
    const Case cases[] = {
        {"handle closed", false, false, TRUE, true, {"query remove", "remove complete"}},
        {"handle kept", true, false, TRUE, false, {"query remove", "query remove failed"}},
        {"denied", false, true, TRUE, false, {"query remove", "query remove failed"}},
        {"handle closed, answered 0",
         false,
         false,
         0,
         false,
         {"query remove", "query remove failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vxsim::Reset();
        vxsim::HostController hc = vxsim::AddHostController();
        vxsim::StorageDevice dev =
            vxsim::AddStorageDevice(hc.rootHub, 1, Gadget("AAAA000000000001"));
        Holder holder;
        holder.Start(dev);
        holder.keepHandle = c.keepHandle;
        holder.deny = c.deny;
        holder.grant = c.grant;
        EXPECT_EQ(c.removed, vxsim::SafelyRemoveStorageDevice(dev));
        Holder::Pump();
        EXPECT_EQ(c.heard, holder.heard);
        EXPECT_EQ(c.removed ? 0u : 1u, DiskPaths().size());
    }
}

// Volume notices are broadcast only for a volume with a drive letter, when the windows next
// wait; a gadget without one comes and goes unannounced.
TEST(SimHandleNotices, OnlyAVolumeWithADriveLetterIsAnnounced) {
    vxsim::HostController hc = vxsim::AddHostController();
    vxsim::StorageDevice noLetter =
        vxsim::AddStorageDevice(hc.rootHub, 1, Gadget("AAAA000000000001"));
    Holder holder;
    holder.Start(noLetter);
    vxsim::StorageSpec lettered = Gadget("BBBB000000000002");
    lettered.driveLetter = 'f';
    vxsim::StorageDevice withLetter = vxsim::AddStorageDevice(hc.rootHub, 2, lettered);
    EXPECT_EQ('F', withLetter.driveLetter);
    vxsim::RemoveStorageDevice(withLetter);
    EXPECT_TRUE(holder.heard.empty());
    Holder::Pump();
    const std::string f = std::to_string(1u << 5);
    EXPECT_EQ((std::vector<std::string>{"volume arrival " + f, "volume removal " + f}),
              holder.heard);
    holder.heard.clear();
    UnregisterDeviceNotification(holder.notify);
    holder.notify = nullptr;
    vxsim::RemoveStorageDevice(noLetter);
    Holder::Pump();
    EXPECT_TRUE(holder.heard.empty());
}

}  // namespace
