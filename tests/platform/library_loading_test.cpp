// Run-time loading of the HID class library, as the stand-in and Windows (Wine) both answer it:
// the bare name and the name without extension load it, its exports resolve by exact name, and
// a name it does not export gives ERROR_PROC_NOT_FOUND.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

// The system folder: no separator at the end; a buffer too small gets nothing and learns the size
// needed with its terminator.
TEST(LibraryLoading, SystemFolderIsReportedWithItsLength) {
    char folder[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryA(folder, MAX_PATH);
    ASSERT_GT(n, 3u);
    ASSERT_LT(n, static_cast<UINT>(MAX_PATH));
    EXPECT_EQ(std::strlen(folder), n);
    EXPECT_NE('\\', folder[n - 1]);
    EXPECT_EQ(':', folder[1]);
    char tiny[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(n + 1, GetSystemDirectoryA(tiny, sizeof(tiny)));
    EXPECT_EQ(n + 1, GetSystemDirectoryA(folder, n));
    EXPECT_EQ(n, GetSystemDirectoryA(folder, n + 1));

    // The HID library by its full path there.
    HMODULE hHid = LoadLibraryA((std::string(folder) + "\\Hid.dll").c_str());
    EXPECT_NE(nullptr, hHid);
    if (hHid != nullptr) FreeLibrary(hHid);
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
