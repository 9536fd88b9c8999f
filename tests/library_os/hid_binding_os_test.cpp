// The HID binding against the operating system's own "Hid.dll" (Wine's in the win32 build, the
// stand-in's in the linux build): the library loads at start-up and answers with the HID
// interface class.
#include <gtest/gtest.h>

#include <cctype>
#include <new>
#include <string>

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

#if defined(_WIN32)
// Windows' own loader (Wine's here): a bare "Hid.dll" finds a copy dropped beside the program
// before the system's; the binding, restarted as the program's start-up makes it, holds the
// system's copy all the same. (On the simulated machine the same is held in
// tests/library/hid_binding_test.cpp.)
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string ModulePath(HMODULE module) {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
    return Lower(std::string(path, n < MAX_PATH ? n : 0));
}

TEST(HidBindingOs, CopyDroppedBesideTheProgramIsNotTheOneBound) {
    char system[MAX_PATH] = {};
    ASSERT_NE(0u, GetSystemDirectoryA(system, MAX_PATH));
    const std::string systemHid = std::string(system) + "\\hid.dll";
    const std::string program = ModulePath(nullptr);
    const std::string planted = program.substr(0, program.find_last_of('\\') + 1) + "Hid.dll";

    // Nothing else holds the library once the binding lets it go.
    g_HidApi.~C_HidApiWrapper();
    ASSERT_EQ(nullptr, GetModuleHandleA("hid.dll"));
    ASSERT_TRUE(CopyFileA(systemHid.c_str(), planted.c_str(), FALSE)) << planted;

    HMODULE bare = LoadLibraryA("Hid.dll");
    EXPECT_EQ(Lower(planted), ModulePath(bare)) << "the program's folder comes first";
    FreeLibrary(bare);

    new (&g_HidApi) C_HidApiWrapper();
    EXPECT_EQ(Lower(systemHid), ModulePath(GetModuleHandleA("hid.dll")));
    GUID guid = {};
    HidApi_GetHidGuid(&guid);
    const GUID expected = {
        0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    EXPECT_TRUE(IsEqualGUID(expected, guid));

    g_HidApi.~C_HidApiWrapper();
    EXPECT_TRUE(DeleteFileA(planted.c_str()));
    new (&g_HidApi) C_HidApiWrapper();
}
#endif

}  // namespace
