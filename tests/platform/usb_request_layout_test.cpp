// Request records, control codes and interface classes as the library sends them: the same
// figures on Windows' own headers (win32, win64) and on our declarations (linux), and the
// SetupAPI record-size rule as Windows (Wine) enforces it.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/win32.h"

namespace {

TEST(UsbRequestLayoutTest, RecordsArePackedAsWindowsDeclaresThem) {
    EXPECT_EQ(18u, sizeof(USB_DEVICE_DESCRIPTOR));
    EXPECT_EQ(76u, sizeof(USB_NODE_INFORMATION));
    EXPECT_EQ(11u, sizeof(USB_PIPE_INFO));
    EXPECT_EQ(35u, offsetof(USB_NODE_CONNECTION_INFORMATION_EX, PipeList));
    EXPECT_EQ(35u, offsetof(USB_NODE_CONNECTION_INFORMATION, PipeList));
    EXPECT_EQ(4u, offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceDescriptor));
    EXPECT_EQ(31u, offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus));
    EXPECT_EQ(6u, sizeof(USB_HCD_DRIVERKEY_NAME));
    EXPECT_EQ(6u, sizeof(USB_ROOT_HUB_NAME));
    EXPECT_EQ(10u, sizeof(USB_NODE_CONNECTION_NAME));
    EXPECT_EQ(10u, sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME));
    EXPECT_EQ(8u, offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName));
    EXPECT_EQ(4u, offsetof(USB_HCD_DRIVERKEY_NAME, DriverKeyName));
}

TEST(UsbRequestLayoutTest, ControlCodes) {
    EXPECT_EQ(0x220424u, static_cast<DWORD>(IOCTL_GET_HCD_DRIVERKEY_NAME));
    EXPECT_EQ(0x220408u, static_cast<DWORD>(IOCTL_USB_GET_ROOT_HUB_NAME));
    EXPECT_EQ(0x220408u, static_cast<DWORD>(IOCTL_USB_GET_NODE_INFORMATION));
    EXPECT_EQ(0x22040Cu, static_cast<DWORD>(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION));
    EXPECT_EQ(0x220448u, static_cast<DWORD>(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX));
    EXPECT_EQ(0x220414u, static_cast<DWORD>(IOCTL_USB_GET_NODE_CONNECTION_NAME));
    EXPECT_EQ(0x220420u, static_cast<DWORD>(IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME));
}

TEST(UsbRequestLayoutTest, SetupRecordsFollowThePointerSize) {
    const size_t detail = sizeof(void*) == 4 ? 5 : 8;
    EXPECT_EQ(detail, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
    EXPECT_EQ(sizeof(void*) == 4 ? 28u : 32u, sizeof(SP_DEVICE_INTERFACE_DATA));
    EXPECT_EQ(sizeof(void*) == 4 ? 28u : 32u, sizeof(SP_DEVINFO_DATA));
}

TEST(UsbRequestLayoutTest, InterfaceClassValues) {
    const GUID hc = GUID_DEVINTERFACE_USB_HOST_CONTROLLER;
    EXPECT_EQ(0x3abf6f2du, static_cast<DWORD>(hc.Data1));
    EXPECT_EQ(0x71c4, hc.Data2);
    EXPECT_EQ(0xaf27, (hc.Data4[6] << 8) | hc.Data4[7]);
    EXPECT_EQ(0x53f56307u, static_cast<DWORD>(GUID_DEVINTERFACE_DISK.Data1));
    EXPECT_EQ(0x53f56308u, static_cast<DWORD>(GUID_DEVINTERFACE_CDROM.Data1));
    EXPECT_EQ(0xf18a0e88u, static_cast<DWORD>(GUID_DEVINTERFACE_USB_HUB.Data1));
    EXPECT_EQ(0x4d1e55b2u, static_cast<DWORD>(GUID_DEVINTERFACE_HID.Data1));
    EXPECT_EQ(0xb6bf, GUID_DEVINTERFACE_DISK.Data2);
}

// Wine lists no USB host controllers, the simulated machine starts without any: both end the
// walk at once, and both refuse a record of the wrong size (Windows says
// ERROR_INVALID_USER_BUFFER, Wine ERROR_INVALID_PARAMETER; the stand-in follows Windows).
TEST(SetupApiTest, EmptyInterfaceSetEndsWithNoMoreItemsAndChecksRecordSize) {
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_USB_HOST_CONTROLLER, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    SP_DEVICE_INTERFACE_DATA data;
    data.cbSize = sizeof(data);
    SetLastError(0);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER,
                                             0, &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());

    data.cbSize = sizeof(data) + 4;
    SetLastError(0);
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER,
                                             0, &data));
    EXPECT_NE(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    EXPECT_NE(0u, GetLastError());
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

}  // namespace
