// The HID agent against the operating system's own SetupAPI and "Hid.dll" (Wine's in the win32
// build, the stand-in's empty machine in the linux build): whatever collections the system
// lists, a refresh completes and the agent says what it took.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "VexonUSBLibEx/QXUsbDeviceInfo.h"
#include "VexonUSBLibEx/VexonUSBLibEx.h"

namespace {

TEST(HidAgentOs, RefreshReportsWhatTheSystemLists) {
    I_QXUsbDeviceAgent* piAgent = CreateHidDeviceAgent();
    ASSERT_NE(nullptr, piAgent);
    UsbAgentConfig config = {QXUSB_DEVTYPE_HID, 0, nullptr};
    const int nStatus = piAgent->RefreshDevices(&config);
    EXPECT_EQ(USBDEV_OK, nStatus);
    const int nCount = piAgent->GetDeviceCount();
    EXPECT_GE(nCount, 0);
    std::printf("HID agent: refresh %d, %d collection(s)\n", nStatus, nCount);
    for (int i = 0; i < nCount; ++i) {
        I_QXUsbDeviceInfo* piInfo = piAgent->GetDeviceInfo(i);
        ASSERT_NE(nullptr, piInfo);
        std::printf("  %d: serial \"%s\" vid %04X pid %04X path %s\n", i, piInfo->GetSerialNumber(),
                    piInfo->GetVid(), piInfo->GetPid(),
                    static_cast<C_QXUsbDeviceInfo*>(piInfo)->GetDevicePath());
        // Collections of one device can share the 16 characters kept: the first of them answers.
        const int nFound = piAgent->FindDevice(piInfo->GetSerialNumber());
        EXPECT_TRUE(nFound >= 0 && nFound <= i);
        EXPECT_EQ(USBDEV_OK, piAgent->VerifyDevice(i));
    }
    RecordProperty("HidCollections", nCount);
    // The same configuration again keeps what was taken.
    EXPECT_EQ(USBDEV_OK, piAgent->RefreshDevices(&config));
    EXPECT_EQ(nCount, piAgent->GetDeviceCount());
    piAgent->Release();
}

}  // namespace
