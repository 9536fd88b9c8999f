// Device-node tree, interface sets and the registry behind them on the simulated machine:
// the walks and size rules the library relies on, and the Windows answers Wine cannot show.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/win32.h"

namespace {

std::string Property(DEVINST node, ULONG property) {
    char buffer[256];
    ULONG length = sizeof(buffer);
    if (CM_Get_DevNode_Registry_PropertyA(node, property, nullptr, buffer, &length, 0) !=
        CR_SUCCESS)
        return "<none>";
    return buffer;
}

// Pre-order walk as the topology helper does it: child, else sibling, else climb.
std::vector<DEVINST> WalkAll() {
    std::vector<DEVINST> order;
    DEVINST node = 0;
    // A null device ID locates the root node, where the walk starts.
    if (CM_Locate_DevNodeA(&node, nullptr, 0) != CR_SUCCESS) return order;
    for (;;) {
        order.push_back(node);
        DEVINST next = 0;
        // Child first, then sibling: every parent is listed before its children.
        if (CM_Get_Child(&next, node, 0) == CR_SUCCESS ||
            CM_Get_Sibling(&next, node, 0) == CR_SUCCESS) {
            node = next;
            continue;
        }
        // At a leaf with no sibling, climbs until an ancestor has a sibling; the walk ends when
        // the root is reached and CM_Get_Parent fails. In the first test's single chain the walk
        // descends five times, then climbs from the device back to the root.
        for (;;) {
            DEVINST parent = 0;
            if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return order;
            node = parent;
            if (CM_Get_Sibling(&next, node, 0) == CR_SUCCESS) {
                node = next;
                break;
            }
        }
    }
}

TEST(DeviceTreeTest, EveryControllerHubAndDeviceHasANodeWithItsDriverKey) {
    // One chain: a controller with its root hub, a hub on port 1 of the root hub, and a device on
    // port 4 of that hub.
    auto hc = vxsim::AddHostController();
    auto hub = vxsim::AddHub(hc.rootHub, 1);
    vxsim::UsbDeviceSpec spec;
    spec.wVendorId = 0xABCD;
    spec.description = "Clock Gadget";
    auto dev = vxsim::AddUsbDevice(hub, 4, spec);

    std::vector<std::string> drivers, descriptions;
    for (DEVINST node : WalkAll()) {
        drivers.push_back(Property(node, CM_DRP_DRIVER));
        descriptions.push_back(Property(node, CM_DRP_DEVICEDESC));
    }
    // Root (no driver), PCI bus, controller, root hub, hub, device: parents before children.
    ASSERT_EQ(6u, drivers.size());
    // Index 1, the PCI bus, is not checked.
    EXPECT_EQ("<none>", drivers[0]);
    EXPECT_EQ(hc.driverKey, drivers[2]);
    EXPECT_EQ(hc.rootHub.driverKey, drivers[3]);
    EXPECT_EQ(hub.driverKey, drivers[4]);
    EXPECT_EQ(dev.driverKey, drivers[5]);
    EXPECT_EQ("Standard Enhanced PCI to USB Host Controller", descriptions[2]);
    EXPECT_EQ("USB Root Hub", descriptions[3]);
    EXPECT_EQ("Clock Gadget", descriptions[5]);

    char id[MAX_DEVICE_ID_LEN + 1];
    // The buffer holds the longest device ID plus its terminator.
    ASSERT_EQ(static_cast<CONFIGRET>(CR_SUCCESS), CM_Get_Device_IDA(hc.node.id, id, sizeof(id), 0));
    unsigned vendor = 0, device = 0, subsys = 0, revision = 0;
    // sscanf returns how many of the four hex fields matched, so all four must be in the
    // controller's ID.
    EXPECT_EQ(4, std::sscanf(id, "PCI\\VEN_%x&DEV_%x&SUBSYS_%x&REV_%x", &vendor, &device, &subsys,
                             &revision));
    EXPECT_EQ(0x8086u, vendor);
    EXPECT_EQ(0x20F017AAu, subsys);
}

TEST(DeviceTreeTest, PropertySizeRules) {
    auto hc = vxsim::AddHostController();
    // A string property's size counts its terminator.
    const ULONG needed = static_cast<ULONG>(hc.driverKey.size() + 1);

    ULONG length = 0, type = 0;
    // With no buffer the call fails, yet length still reports the size needed.
    EXPECT_EQ(
        static_cast<CONFIGRET>(CR_BUFFER_SMALL),
        CM_Get_DevNode_Registry_PropertyA(hc.node.id, CM_DRP_DRIVER, &type, nullptr, &length, 0));
    EXPECT_EQ(needed, length);
    char small[8];
    length = sizeof(small);
    // An 8-byte buffer is too small; length again reports the full size.
    EXPECT_EQ(
        static_cast<CONFIGRET>(CR_BUFFER_SMALL),
        CM_Get_DevNode_Registry_PropertyA(hc.node.id, CM_DRP_DRIVER, &type, small, &length, 0));
    EXPECT_EQ(needed, length);
    char buffer[64];
    length = sizeof(buffer);
    ASSERT_EQ(
        static_cast<CONFIGRET>(CR_SUCCESS),
        CM_Get_DevNode_Registry_PropertyA(hc.node.id, CM_DRP_DRIVER, &type, buffer, &length, 0));
    // On success length holds the bytes written, not the 64 offered.
    EXPECT_EQ(needed, length);
    EXPECT_EQ(static_cast<ULONG>(REG_SZ), type);

    DEVINST root = vxsim::RootDevNode().id;
    length = sizeof(buffer);
    // The root exists but has no driver value, which is a different error from a node number that
    // does not exist.
    EXPECT_EQ(static_cast<CONFIGRET>(CR_NO_SUCH_VALUE),
              CM_Get_DevNode_Registry_PropertyA(root, CM_DRP_DRIVER, nullptr, buffer, &length, 0));
    EXPECT_EQ(static_cast<CONFIGRET>(CR_INVALID_DEVNODE),
              CM_Get_DevNode_Registry_PropertyA(9999, CM_DRP_DRIVER, nullptr, buffer, &length, 0));

    // A device ID that fills the buffer exactly comes without terminator; a longer one is cut.
    const std::string instance = hc.instanceId;
    std::vector<char> exact(instance.size() + 1, 'x');
    // The length given is the ID's characters only, with no room for a terminator; the call
    // succeeds and leaves the byte after the ID as the 'x' it was filled with.
    EXPECT_EQ(static_cast<CONFIGRET>(CR_SUCCESS),
              CM_Get_Device_IDA(hc.node.id, exact.data(), static_cast<ULONG>(instance.size()), 0));
    EXPECT_EQ('x', exact[instance.size()]);
    EXPECT_EQ(static_cast<CONFIGRET>(CR_BUFFER_SMALL),
              CM_Get_Device_IDA(hc.node.id, small, sizeof(small), 0));
}

TEST(DeviceTreeTest, RegistryAndPropertiesAreOneStore) {
    auto hc = vxsim::AddHostController();
    // Under the Enum key named by the instance ID live the values that the devnode properties
    // read.
    const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + hc.instanceId;
    vxsim::SetRegString(key, "Driver", "{36FC9E60-C465-11CF-8056-444553540000}\\0042");
    EXPECT_EQ("{36FC9E60-C465-11CF-8056-444553540000}\\0042", Property(hc.node.id, CM_DRP_DRIVER));
    // Deleting the value makes the matching property fail like any missing one.
    vxsim::DeleteRegValue(key, "DeviceDesc");
    EXPECT_EQ("<none>", Property(hc.node.id, CM_DRP_DEVICEDESC));
}

TEST(DeviceTreeTest, LocateByInstanceIdIgnoresCase) {
    auto hc = vxsim::AddHostController();
    std::string lower = hc.rootHub.instanceId;
    // Lowercases the whole instance ID, prefix and codes included.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    DEVINST node = 0;
    // CM_Locate_DevNodeA takes a non-const string, hence &lower[0] here and the char array below.
    ASSERT_EQ(static_cast<CONFIGRET>(CR_SUCCESS), CM_Locate_DevNodeA(&node, &lower[0], 0));
    EXPECT_EQ(hc.rootHub.node.id, node);
    char missing[] = "USB\\VID_0000&PID_0000\\NONE";
    EXPECT_EQ(static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE), CM_Locate_DevNodeA(&node, missing, 0));
}

// ---- interface sets -----------------------------------------------------------------------
class InterfaceSetTest : public ::testing::Test {
protected:
    // Both controllers exist before the set is taken, so the set holds indexes 0 and 1 in the
    // order they were added.
    void SetUp() override {
        first_ = vxsim::AddHostController();
        second_ = vxsim::AddHostController();
        set_ = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_USB_HOST_CONTROLLER, nullptr, nullptr,
                                    DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        ASSERT_NE(INVALID_HANDLE_VALUE, set_);
    }
    // Destroys whichever set set_ holds at the end, including one a test made anew.
    void TearDown() override { SetupDiDestroyDeviceInfoList(set_); }
    // Fetches one member of the host-controller class; a missing member fails the test without
    // stopping it.
    SP_DEVICE_INTERFACE_DATA Member(DWORD index) {
        SP_DEVICE_INTERFACE_DATA data;
        data.cbSize = sizeof(data);
        EXPECT_TRUE(SetupDiEnumDeviceInterfaces(
            set_, nullptr, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER, index, &data));
        return data;
    }

    vxsim::HostController first_, second_;
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
};

TEST_F(InterfaceSetTest, MembersInOrderThenNoMoreItems) {
    SP_DEVICE_INTERFACE_DATA data;
    data.cbSize = sizeof(data);
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set_, nullptr, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER,
                                            1, &data));
    // Cleared first so the check below proves the failing call set the error.
    SetLastError(0);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set_, nullptr, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER,
                                             2, &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    // Another class has no members in this set.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set_, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    // A wrong size field fails with ERROR_INVALID_USER_BUFFER even though index 0 exists.
    data.cbSize = 5;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set_, nullptr, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER,
                                             0, &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_USER_BUFFER), GetLastError());
}

TEST_F(InterfaceSetTest, DetailSizeQueryThenFetchWithTheFixedRecordSize) {
    // Index 1 is the second controller added in SetUp.
    SP_DEVICE_INTERFACE_DATA data = Member(1);
    DWORD required = 0;
    SetLastError(0);
    // A size query with no buffer fails as intended and fills in required: the fixed header up to
    // DevicePath, the path and its terminator.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set_, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(
        offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + second_.interfacePath.size() + 1,
        required);

    std::vector<BYTE> memory(required);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(memory.data());
    SP_DEVINFO_DATA info;
    info.cbSize = sizeof(info);

    // The record size must be the fixed part, not the allocation and not the pointer.
    for (DWORD wrong : {required, static_cast<DWORD>(sizeof(void*) == 8 ? 5 : 8), 0u}) {
        detail->cbSize = wrong;
        SetLastError(0);
        EXPECT_FALSE(
            SetupDiGetDeviceInterfaceDetailA(set_, &data, detail, required, nullptr, &info))
            << wrong;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_USER_BUFFER), GetLastError()) << wrong;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    // With the right cbSize, one byte short of required still fails as too small.
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailA(set_, &data, detail, required - 1, nullptr, &info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set_, &data, detail, required, nullptr, &info));
    EXPECT_EQ(second_.interfacePath, detail->DevicePath);
    // The optional SP_DEVINFO_DATA receives the controller's devnode.
    EXPECT_EQ(second_.node.id, info.DevInst);

    // The device's hardware IDs: size query first, then the list.
    DWORD size = 0, type = 0;
    // The same two-step pattern for a registry property: no buffer gives ERROR_INSUFFICIENT_BUFFER
    // and the size.
    EXPECT_FALSE(
        SetupDiGetDeviceRegistryPropertyA(set_, &info, SPDRP_HARDWAREID, &type, nullptr, 0, &size));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    ASSERT_GT(size, 2u);
    std::vector<BYTE> ids(size);
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set_, &info, SPDRP_HARDWAREID, &type, ids.data(),
                                                  size, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), type);
    // REG_MULTI_SZ ends with an empty string, so the last two bytes are both zero; the first
    // string is checked alone.
    EXPECT_EQ(0, ids[size - 1]);
    EXPECT_EQ(0, ids[size - 2]);
    EXPECT_STREQ("PCI\\VEN_8086&DEV_3A3A&SUBSYS_20F017AA&REV_00",
                 reinterpret_cast<char*>(ids.data()));

    // The path opens the controller.
    HANDLE h = CreateFileA(detail->DevicePath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // The interface path from the detail opens the controller.
    EXPECT_NE(INVALID_HANDLE_VALUE, h);
    CloseHandle(h);
}

TEST_F(InterfaceSetTest, SetIsASnapshot) {
    // The third controller comes after the set was taken, so the set still ends at index 1.
    vxsim::AddHostController();
    SP_DEVICE_INTERFACE_DATA data;
    data.cbSize = sizeof(data);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set_, nullptr, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER,
                                             2, &data));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set_));
    // A set already destroyed is refused.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set_));
    // The new set sees all three controllers; TearDown destroys this one.
    set_ = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_USB_HOST_CONTROLLER, nullptr, nullptr,
                                DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set_, nullptr, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER,
                                            2, &data));
}

// ---- registry details only the stand-in shows ---------------------------------------------
TEST(SimRegistryTest, HandleOfADeletedKeyReportsKeyDeleted) {
    vxsim::SetRegDword("SOFTWARE\\Gone", "X", 1);
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gone", 0, KEY_READ, &key));
    vxsim::DeleteRegTree("SOFTWARE\\Gone");
    DWORD size = 0;
    // The handle outlives its key: queries through it report ERROR_KEY_DELETED.
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(key, "X", nullptr, nullptr, nullptr, &size));
    // Closing still succeeds once; after that the handle is unknown.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
}

TEST(SimRegistryTest, ValuesEnumerateInTheOrderSet) {
    // Names are set in neither alphabetical order nor one case, so a sorted listing would differ
    // from the expected zeta, Alpha, mid.
    vxsim::SetRegString("SOFTWARE\\Order", "zeta", "1");
    vxsim::SetRegMultiString("SOFTWARE\\Order", "Alpha", {"a", "b"});
    vxsim::SetRegBinary("SOFTWARE\\Order", "mid", {1, 2, 3});
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\order", 0, KEY_READ, &key));
    const char* expected[] = {"zeta", "Alpha", "mid"};
    for (DWORD i = 0; i < 3; ++i) {
        char name[16];
        DWORD length = sizeof(name);
        ASSERT_EQ(ERROR_SUCCESS,
                  RegEnumValueA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr));
        EXPECT_STREQ(expected[i], name);
    }
    char name[16];
    DWORD length = sizeof(name);
    // Index 3 is one past the three values.
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumValueA(key, 3, name, &length, nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(key);
}

// ---- kernel32 answers Wine does not give as Windows does ----------------------------------
TEST(SimKernel32Test, Utf8RefusesADefaultCharacter) {
    const WCHAR wide[] = {'x', 0};
    char out[4];
    BOOL used = FALSE;
    SetLastError(0);
    // With CP_UTF8 the default-character arguments must be null; passing "?" fails the whole call
    // with 0.
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, sizeof(out), "?", &used));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST(SimKernel32Test, VersionAsTheMachineStatesIt) {
    struct Case {
        DWORD major, minor, build;
    } cases[] = {{5, 1, 2600}, {6, 1, 7601}, {10, 0, 19045}};
    for (const Case& c : cases) {
        // Only the major number is set; each case's minor number and build must follow from it.
        vxsim::SetVersionMajor(c.major);
        OSVERSIONINFOA info;
        info.dwOSVersionInfoSize = sizeof(info);
        ASSERT_TRUE(GetVersionExA(&info));
        EXPECT_EQ(c.major, info.dwMajorVersion);
        EXPECT_EQ(c.minor, info.dwMinorVersion);
        EXPECT_EQ(c.build, info.dwBuildNumber);
    }
}

TEST(SimKernel32Test, ClosedOrUnknownHandlesAreInvalid) {
    auto hc = vxsim::AddHostController();
    HANDLE h = CreateFileA(hc.legacyPath.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_TRUE(CloseHandle(h));
    SetLastError(0);
    // A second close of the same value fails as an unknown handle.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    BYTE buffer[8];
    DWORD returned = 0;
    // The closed handle is refused for device I/O as well.
    EXPECT_FALSE(
        DeviceIoControl(h, IOCTL_GET_HCD_DRIVERKEY_NAME, buffer, 8, buffer, 8, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

}  // namespace
