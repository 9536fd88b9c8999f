// The HID binding against the operating system's own "Hid.dll" (Wine's in the win32 build, the
// stand-in's in the linux build): the library loads at start-up and answers with the HID
// interface class.
#include <gtest/gtest.h>

#include "VexonUSBLibEx/HidApiWrapper.h"

namespace {

TEST(HidBindingOs, HidGuidIsTheHidInterfaceClass) {
    GUID guid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    HidApi_GetHidGuid(&guid);
    const GUID expected = {
        0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    EXPECT_TRUE(IsEqualGUID(expected, guid));
}

TEST(HidBindingOs, AttributesOfANonHidHandleFail) {
    HIDD_ATTRIBUTES attributes = {};
    attributes.Size = sizeof(attributes);
    EXPECT_FALSE(HidApi_GetAttributes(INVALID_HANDLE_VALUE, &attributes));
}

}  // namespace
