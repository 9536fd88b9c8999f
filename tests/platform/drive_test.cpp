// Drive letters: the list and the types of drives, which the removable-disk family walks. The
// same checks run on the stand-in and on Windows (Wine), whose system drive is C: on both.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32.h"

namespace {

// A letter no machine here has.
const char kAbsentRoot[] = "Q:\\";

TEST(Drives, TheSystemDriveIsFixedAndListed) {
    SetLastError(ERROR_INVALID_DATA);
    const DWORD mask = GetLogicalDrives();
    EXPECT_NE(0u, mask & (1u << 2));
    EXPECT_EQ(0u, mask & (1u << ('Q' - 'A')));
    EXPECT_EQ(static_cast<UINT>(DRIVE_FIXED), GetDriveTypeA("C:\\"));
    EXPECT_EQ(static_cast<UINT>(DRIVE_FIXED), GetDriveTypeA("c:\\"));
    // Documented with the backslash; answered without it too.
    EXPECT_EQ(static_cast<UINT>(DRIVE_FIXED), GetDriveTypeA("C:"));
}

TEST(Drives, AnAbsentLetterHasNoRootDirectory) {
    EXPECT_EQ(static_cast<UINT>(DRIVE_NO_ROOT_DIR), GetDriveTypeA(kAbsentRoot));
}

TEST(Drives, AVolumePathThatIsNoDriveDoesNotOpen) {
    HANDLE h = CreateFileA("\\\\.\\Q:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, h);
    const DWORD error = GetLastError();
    EXPECT_TRUE(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) << error;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace
