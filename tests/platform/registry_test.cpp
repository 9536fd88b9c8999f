// The registry as callers see it, held against Windows (Wine) in the win32 build and against
// the simulated machine in the linux build. Fixture keys live under
// HKEY_CURRENT_USER\Software\VellumarkTest and are removed after each test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32.h"

namespace {

const char kTestRoot[] = "Software\\VellumarkTest";

class RegistryTest : public ::testing::Test {
protected:
    // Deletes any tree left by an earlier run that was interrupted before TearDown, so every test
    // starts from an empty key.
    void SetUp() override {
        RegDeleteTreeA(HKEY_CURRENT_USER, kTestRoot);
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, kTestRoot, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &root_, nullptr));
    }
    void TearDown() override {
        RegCloseKey(root_);
        RegDeleteTreeA(HKEY_CURRENT_USER, kTestRoot);
    }

    // The ASSERT inside this void helper ends only the helper on failure; the calling test carries
    // on.
    void SetBytes(const char* name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExA(root_, name, 0, type, static_cast<const BYTE*>(data), size));
    }
    // Returns nullptr if creation fails. The caller owns the handle and must close it.
    HKEY CreateSubkey(const char* path) {
        HKEY key = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(root_, path, 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &key, nullptr));
        return key;
    }

    HKEY root_ = nullptr;
};

TEST_F(RegistryTest, StringSizeCountsTheTerminatorAndShortBufferGetsMoreData) {
    SetBytes("Name", REG_SZ, "hello", 6);

    DWORD type = 0, size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(root_, "Name", nullptr, &type, nullptr, &size));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_EQ(6u, size);

    // A buffer too small for the 6 bytes gets ERROR_MORE_DATA, and size is rewritten to the 6 that
    // are needed.
    char small[3] = {'x', 'x', 'x'};
    size = sizeof(small);
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(root_, "Name", nullptr, &type,
                                                reinterpret_cast<BYTE*>(small), &size));
    EXPECT_EQ(6u, size);

    char exact[6];
    size = sizeof(exact);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(root_, "Name", nullptr, &type,
                                              reinterpret_cast<BYTE*>(exact), &size));
    EXPECT_EQ(6u, size);
    EXPECT_STREQ("hello", exact);
}

TEST_F(RegistryTest, StringStoredWithoutTerminatorComesBackAsStored) {
    // The byte after the counted ones is not a terminator, so nothing is added on storing.
    SetBytes("Bare", REG_SZ, "abcX", 3);

    DWORD size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(root_, "Bare", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(3u, size);

    char exact[3];
    size = sizeof(exact);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(root_, "Bare", nullptr, nullptr,
                                              reinterpret_cast<BYTE*>(exact), &size));
    EXPECT_EQ(3u, size);
    EXPECT_EQ(0, std::memcmp(exact, "abc", 3));

    // With room to spare the text is terminated, but the size stays as stored.
    char roomy[8];
    std::memset(roomy, 'x', sizeof(roomy));
    size = sizeof(roomy);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(root_, "Bare", nullptr, nullptr,
                                              reinterpret_cast<BYTE*>(roomy), &size));
    EXPECT_EQ(3u, size);
    EXPECT_STREQ("abc", roomy);
}

// Unlike "abcX" above, the byte after the three counted ones is the literal's own '\0'. That
// terminator gets stored as well, so the stored size grows from 3 to 4.
TEST_F(RegistryTest, TerminatorLeftOutOfTheCountIsStoredAnyway) {
    const char text[] = "abc";
    SetBytes("Counted", REG_SZ, text, 3);
    DWORD size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(root_, "Counted", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(4u, size);
}

TEST_F(RegistryTest, DwordAndMultiStringSizes) {
    DWORD value = 0x12345678;
    SetBytes("Count", REG_DWORD, &value, sizeof(value));
    // Each part ends in an explicit "\0" and the literal adds one more at the end. The value's
    // size is 21 + 1 + 12 + 1 + 1 = 36 bytes, which includes the final empty string.
    const char multi[] = "USB\\VID_1234&PID_5678\0USB\\Class_08\0";
    SetBytes("HardwareID", REG_MULTI_SZ, multi, sizeof(multi));

    // A 2-byte buffer for a 4-byte DWORD: the call still reports the type and the size it needs.
    DWORD type = 0, out = 0, size = 2;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(root_, "Count", nullptr, &type,
                                                reinterpret_cast<BYTE*>(&out), &size));
    EXPECT_EQ(4u, size);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    size = sizeof(out);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(root_, "Count", nullptr, &type,
                                              reinterpret_cast<BYTE*>(&out), &size));
    EXPECT_EQ(0x12345678u, out);

    char buffer[64];
    size = sizeof(buffer);
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(root_, "HardwareID", nullptr, &type,
                                              reinterpret_cast<BYTE*>(buffer), &size));
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), type);
    EXPECT_EQ(sizeof(multi), size);
    EXPECT_STREQ("USB\\VID_1234&PID_5678", buffer);
    EXPECT_STREQ("USB\\Class_08", buffer + std::strlen(buffer) + 1);
}

TEST_F(RegistryTest, MissingKeysAndValuesAreFileNotFound) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(root_, "NoSuchKey", 0, KEY_QUERY_VALUE, &key));
    DWORD size = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              RegQueryValueExA(root_, "NoSuchValue", nullptr, nullptr, nullptr, &size));
}

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheirOwn) {
    // Creates both levels in one call. The same key is then opened twice with different spellings
    // of its path.
    RegCloseKey(CreateSubkey("Enum\\UsbHub"));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(root_, "ENUM\\usbhub", 0, KEY_READ, &key));
    DWORD value = 7;
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(root_, "enum\\USBHUB", 0, KEY_ALL_ACCESS, &key));
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4));
    DWORD out = 0, size = sizeof(out);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "COUNT", nullptr, nullptr,
                                              reinterpret_cast<BYTE*>(&out), &size));
    EXPECT_EQ(7u, out);
    RegCloseKey(key);

    char name[32];
    DWORD length = sizeof(name);
    ASSERT_EQ(ERROR_SUCCESS,
              RegEnumKeyExA(root_, 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    // Enumeration gives back the case the name was created with. The length does not count the
    // terminator.
    EXPECT_STREQ("Enum", name);
    EXPECT_EQ(4u, length);
}

TEST_F(RegistryTest, SubkeysEnumerateInNameOrderThenNoMoreItems) {
    // Keys are created out of order and in mixed case. The expected order compares names without
    // case, and "C1" comes before "c10" because it is a prefix of it.
    for (const char* name : {"b", "A", "c10", "C1"}) RegCloseKey(CreateSubkey(name));
    const char* expected[] = {"A", "b", "C1", "c10"};
    for (DWORD i = 0; i < 4; ++i) {
        char name[16];
        DWORD length = sizeof(name);
        ASSERT_EQ(ERROR_SUCCESS,
                  RegEnumKeyExA(root_, i, name, &length, nullptr, nullptr, nullptr, nullptr));
        EXPECT_STREQ(expected[i], name) << "index " << i;
    }
    char name[16];
    DWORD length = sizeof(name);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS,
              RegEnumKeyExA(root_, 4, name, &length, nullptr, nullptr, nullptr, nullptr));

    // A name buffer without room for the terminator is too small.
    length = 3;
    EXPECT_EQ(ERROR_MORE_DATA,
              RegEnumKeyExA(root_, 3, name, &length, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RegistryTest, DeleteKeyRefusesSubkeysDeleteTreeTakesThem) {
    RegCloseKey(CreateSubkey("Parent\\Child"));
    // A key that still has subkeys cannot be removed by RegDeleteKeyA. After the tree is gone, a
    // second delete gives FILE_NOT_FOUND rather than success.
    EXPECT_NE(ERROR_SUCCESS, RegDeleteKeyA(root_, "Parent"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeA(root_, "Parent"));
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(root_, "Parent", 0, KEY_READ, &key));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(root_, "Parent"));
}

TEST_F(RegistryTest, AccessIsCheckedAgainstWhatTheKeyWasOpenedFor) {
    RegCloseKey(CreateSubkey("ReadOnly"));
    HKEY key = nullptr;
    // KEY_QUERY_VALUE grants reading only, so setting a value through this handle is refused.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(root_, "ReadOnly", 0, KEY_QUERY_VALUE, &key));
    DWORD value = 1;
    EXPECT_EQ(ERROR_ACCESS_DENIED,
              RegSetValueExA(key, "X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4));
    RegCloseKey(key);
}

// ---- code pages ---------------------------------------------------------------------------
TEST(CodePageTest, WideToMultiByteSizeQueryAndShortBuffer) {
    const WCHAR wide[] = {'H', 'C', 'D', '0', 0};
    // With a count of -1 the terminator is converted and counted (4 + 1). With an explicit count
    // of 4 it is not.
    EXPECT_EQ(5, WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(4, WideCharToMultiByte(CP_ACP, 0, wide, 4, nullptr, 0, nullptr, nullptr));

    char small[3];
    SetLastError(0);
    // Three bytes are fewer than the 5 needed, so the call returns 0 and the reason is left in the
    // last error.
    EXPECT_EQ(0, WideCharToMultiByte(CP_ACP, 0, wide, -1, small, sizeof(small), nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

    char exact[5];
    EXPECT_EQ(5, WideCharToMultiByte(CP_ACP, 0, wide, -1, exact, sizeof(exact), nullptr, nullptr));
    EXPECT_STREQ("HCD0", exact);
}

TEST(CodePageTest, Utf8ConversionsBothWays) {
    // The four characters take 1, 2, 3 and 4 bytes in UTF-8, which gives 10 bytes plus the
    // terminator, 11 in all. The last one is a surrogate pair, so converting back gives 5 UTF-16
    // units plus the terminator, 6 in all.
    const WCHAR wide[] = {'a', 0x00E9, 0x4E2D, 0xD83D, 0xDE00, 0};  // a, é, 中, 😀
    char utf8[16];
    ASSERT_EQ(11, WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, sizeof(utf8), nullptr, nullptr));
    EXPECT_STREQ("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", utf8);

    WCHAR back[8];
    ASSERT_EQ(6, MultiByteToWideChar(CP_UTF8, 0, utf8, -1, back, 8));
    EXPECT_EQ(0, std::memcmp(wide, back, sizeof(wide)));
    EXPECT_EQ(6, MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0));
}

TEST(CodePageTest, AnsiDefaultCharacterStandsInForWhatCannotBeConverted) {
    // A lone surrogate has no form in any code page.
    const WCHAR wide[] = {'a', 0xD800, 'b', 0};
    char out[8];
    BOOL used = FALSE;
    // Four bytes come out: 'a', '#' in place of the surrogate, 'b' and the terminator. The used
    // flag reports that a replacement was made.
    ASSERT_EQ(4, WideCharToMultiByte(CP_ACP, 0, wide, -1, out, sizeof(out), "#", &used));
    EXPECT_STREQ("a#b", out);
    EXPECT_TRUE(used);
}

// ---- version ------------------------------------------------------------------------------
TEST(VersionTest, RecordSizeMustBeOneOfTheTwoRecords) {
    OSVERSIONINFOA info;
    std::memset(&info, 0, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_GE(info.dwMajorVersion, 5u);
    EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), info.dwPlatformId);

    // Four bytes short of the record is the size of neither accepted record, so the call fails
    // without filling anything.
    info.dwOSVersionInfoSize = sizeof(info) - 4;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExA(&info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

// ---- device paths -------------------------------------------------------------------------
TEST(DevicePathTest, UnknownDeviceIsFileNotFound) {
    SetLastError(0);
    // A device-namespace name that nothing has created; opening it fails with FILE_NOT_FOUND.
    HANDLE h = CreateFileA("\\\\.\\VellumarkNoSuchDevice7", GENERIC_WRITE, FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

}  // namespace
