// Run-time loading of the HID class library, as the stand-in and Windows (Wine) both answer it:
// the bare name and the name without extension load it, its exports resolve by exact name, and
// a name it does not export gives ERROR_PROC_NOT_FOUND.
#include <gtest/gtest.h>

#include "platform/win32.h"

namespace {

TEST(LibraryLoading, LoadsHidByNameAndResolvesItsExports) {
    HMODULE hHid = LoadLibraryA("Hid.dll");
    ASSERT_NE(nullptr, hHid);
    HMODULE hAgain = LoadLibraryA("hid");  // no extension: ".dll" is assumed; same module
    EXPECT_EQ(hHid, hAgain);

    const char* exports[] = {
        "HidD_GetHidGuid",           "HidD_SetFeature",     "HidD_GetFeature",
        "HidD_SetOutputReport",      "HidD_GetInputReport", "HidD_FreePreparsedData",
        "HidD_GetPreparsedData",     "HidD_GetAttributes",  "HidP_GetSpecificButtonCaps",
        "HidP_GetSpecificValueCaps", "HidP_GetCaps"};
    for (const char* name : exports) EXPECT_NE(nullptr, GetProcAddress(hHid, name)) << name;

    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(hHid, "HidD_NoSuchFunction"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(hHid, "hidd_gethidguid"));  // export names are exact
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());

    EXPECT_TRUE(FreeLibrary(hAgain));
    EXPECT_TRUE(FreeLibrary(hHid));
}

TEST(LibraryLoading, UnknownLibraryIsNotFound) {
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryA("VellumarkNoSuchLibrary.dll"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

TEST(LibraryLoading, HidGuidIsTheHidInterfaceClass) {
    HMODULE hHid = LoadLibraryA("Hid.dll");
    ASSERT_NE(nullptr, hHid);
    typedef void(WINAPI * PFN)(LPGUID);
    PFN pfn = reinterpret_cast<PFN>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(hHid, "HidD_GetHidGuid")));
    ASSERT_NE(nullptr, pfn);
    GUID guid = {};
    pfn(&guid);
    const GUID expected = {
        0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    EXPECT_TRUE(IsEqualGUID(expected, guid));
    FreeLibrary(hHid);
}

}  // namespace
