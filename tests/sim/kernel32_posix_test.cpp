// Behaviour of the kernel32 stand-in that only this build can show: UTF-8 as the ANSI code
// page, POSIX paths, and the places where it is stricter or safer than Wine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sim/sim.h"
#include "tests/platform/temp_file.h"

namespace {

const unsigned char* U(const char* s) {
    return reinterpret_cast<const unsigned char*>(s);
}

int Sign(int n) {
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

// ---- multibyte strings in UTF-8 -----------------------------------------------------------
// The literals are UTF-8: "日" is three bytes, "é" two, "😀" four.

TEST(Utf8Mbstring, CountsCharactersNotBytes) {
    EXPECT_EQ(5u, _mbslen(U("héllo")));
    EXPECT_EQ(3u, _mbslen(U("日本語")));
    EXPECT_EQ(1u, _mbslen(U("😀")));
    // Broken sequences: every byte that is not part of a whole character counts alone, and
    // nothing is read past the terminator.
    EXPECT_EQ(2u, _mbslen(U("\xE6\x97")));
    EXPECT_EQ(1u, _mbslen(U("\xE6")));
    EXPECT_EQ(3u, _mbslen(U("\xE6\x97x")));
    EXPECT_EQ(2u, _mbslen(U("\xA5\xA5")));
}

TEST(Utf8Mbstring, ComparesCharactersAndFoldsAsciiOnly) {
    EXPECT_EQ(0, _mbsicmp(U("éABC"), U("éabc")));
    EXPECT_NE(0, _mbsicmp(U("É"), U("é")));
    EXPECT_EQ(-1, Sign(_mbscmp(U("z"), U("é"))));  // by code point
    EXPECT_EQ(-1, Sign(_mbsicmp(U("Z"), U("é"))));

    // _mbsncmp counts characters, _mbsnbcmp bytes.
    EXPECT_EQ(0, _mbsncmp(U("日本X"), U("日本Y"), 2));
    EXPECT_EQ(-1, Sign(_mbsncmp(U("日本X"), U("日本Y"), 3)));
    EXPECT_EQ(0, _mbsnbcmp(U("日本X"), U("日本Y"), 6));
    EXPECT_EQ(-1, Sign(_mbsnbcmp(U("日本X"), U("日本Y"), 7)));
    EXPECT_EQ(0, _mbsnbicmp(U("éX"), U("éx"), 3));
}

TEST(Utf8Mbstring, CopiesWholeCharacters) {
    unsigned char buf[12];
    // _mbsncpy counts characters: two of them are six bytes, unterminated as with strncpy.
    std::memset(buf, '#', sizeof buf);
    _mbsncpy(buf, U("日本語"), 2);
    EXPECT_EQ(0, std::memcmp(buf, "日本######", 12));
    // Two characters copied, then terminators up to the count of four.
    std::memset(buf, '#', sizeof buf);
    _mbsncpy(buf, U("éa"), 4);
    EXPECT_EQ(0, std::memcmp(buf, "éa\0\0#######", 12));

    // _mbsnbcpy counts bytes and never copies half a character; the rest is terminators.
    std::memset(buf, '#', sizeof buf);
    _mbsnbcpy(buf, U("a日"), 3);
    EXPECT_EQ(0, std::memcmp(buf, "a\0\0#########", 12));
    std::memset(buf, '#', sizeof buf);
    _mbsnbcpy(buf, U("a日"), 4);
    EXPECT_EQ(0, std::memcmp(buf, "a日########", 12));
}

TEST(Utf8Mbstring, FindsOnlyWholeCharacters) {
    const unsigned char* text = U("日本語");
    EXPECT_EQ(text + 3, _mbsstr(text, U("本")));
    // "本" is E6 9C AC: its last two bytes alone sit inside a character and are no match.
    EXPECT_EQ(nullptr, _mbsstr(text, U("\x9C\xAC")));
}

// ---- time: Windows' calendar, strictly ----------------------------------------------------
// Wine's SystemTimeToFileTime takes February 29 in any year and years past 30828; Windows'
// calendar (and ours) does not.
TEST(SystemTimeToFileTimeStrict, RejectsLeapDaysOfCommonYearsAndOverflow) {
    const SYSTEMTIME bad[] = {
        {2023, 2, 0, 29, 0, 0, 0, 0},
        {1900, 2, 0, 29, 0, 0, 0, 0},      // a century, not a leap year
        {30828, 9, 0, 14, 2, 48, 5, 478},  // one millisecond past the last FILETIME
        {30828, 12, 0, 31, 0, 0, 0, 0},
    };
    for (const SYSTEMTIME& st : bad) {
        FILETIME ft = {};
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    }
    SYSTEMTIME last = {30828, 9, 0, 14, 2, 48, 5, 477};
    FILETIME ft = {};
    ASSERT_TRUE(SystemTimeToFileTime(&last, &ft));
    EXPECT_EQ(0x7FFFFFFFu, ft.dwHighDateTime);
    EXPECT_EQ(0xFFFFE950u, ft.dwLowDateTime);
}

// ---- module name, temporary folder --------------------------------------------------------
TEST(GetModuleFileNameAPosix, TerminatesATruncatedName) {
    // Windows since Vista terminates within the buffer; Wine (like XP) does not. Ours does.
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(5u, GetModuleFileNameA(nullptr, buf, 5));
    EXPECT_EQ('\0', buf[4]);
    EXPECT_EQ(4u, std::strlen(buf));
}

TEST(GetTempPathAPosix, FollowsTmpdirAndReportsTheSizeNeeded) {
    const char* saved = std::getenv("TMPDIR");
    std::string keep = saved ? saved : "";

    setenv("TMPDIR", "/var/tmp/vx", 1);
    char buf[32];
    EXPECT_EQ(12u, GetTempPathA(sizeof buf, buf));
    EXPECT_STREQ("/var/tmp/vx/", buf);
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(13u, GetTempPathA(12, buf));  // too small: the size with the terminator
    EXPECT_EQ('#', buf[0]);

    unsetenv("TMPDIR");
    EXPECT_EQ(5u, GetTempPathA(sizeof buf, buf));
    EXPECT_STREQ("/tmp/", buf);

    if (saved) setenv("TMPDIR", keep.c_str(), 1);
}

// ---- private-profile files ----------------------------------------------------------------
TEST(ProfilePosix, TakesWindowsPathsWithADriveLetter) {
    TempFile file("drive.ini", "[S]\nk=v\n");
    std::string path = std::string("C:") + file.Path();
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    char buf[8] = {};
    EXPECT_EQ(1u, GetPrivateProfileStringA("S", "k", "d", buf, sizeof buf, path.c_str()));
    EXPECT_STREQ("v", buf);
}

TEST(ProfilePosix, CutListsEndInTwoTerminators) {
    // Wine leaves the buffer's last byte alone; Windows documents two terminators, and list
    // readers stop only at an empty name, so ours writes both.
    TempFile file("lists.ini", "[First]\nalpha=1\nbeta=2\n[Second]\n");
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(6u, GetPrivateProfileStringA("First", nullptr, "", buf, 8, file.Path()));
    EXPECT_EQ(0, std::memcmp(buf, "alpha\0\0\0#", 9));
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(4u, GetPrivateProfileStringA(nullptr, nullptr, "", buf, 6, file.Path()));
    EXPECT_EQ(0, std::memcmp(buf, "Firs\0\0#", 7));
    // The default handed back for an empty listing is double-terminated as well.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(1u, GetPrivateProfileStringA("Second", nullptr, "d", buf, 8, file.Path()));
    EXPECT_EQ(0, std::memcmp(buf, "d\0\0#", 4));
}

TEST(ProfilePosix, TreatsUnreadablePathsAsMissingFiles) {
    char buf[8];
    SetLastError(0);
    EXPECT_EQ(1u, GetPrivateProfileStringA("S", "k", "d", buf, sizeof buf, "/"));
    EXPECT_STREQ("d", buf);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    // Far too large for a settings file (sparse, so cheap to make): not read at all.
    TempFile huge("huge.ini", "[S]\nk=v\n");
    ASSERT_EQ(0, truncate(huge.Path(), 17L * 1024 * 1024));
    SetLastError(0);
    EXPECT_EQ(1u, GetPrivateProfileStringA("S", "k", "d", buf, sizeof buf, huge.Path()));
    EXPECT_STREQ("d", buf);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(1u, GetPrivateProfileStringA("S", "k", "d", buf, sizeof buf, nullptr));
    EXPECT_EQ(1u, GetPrivateProfileStringA("S", "k", "d", buf, sizeof buf, ""));
}

// ---- critical sections --------------------------------------------------------------------
TEST(CriticalSectionPosix, ShowsOwnerAndRecursion) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_EQ(GetCurrentThreadId(), cs.OwningThread);
    EXPECT_EQ(2, cs.RecursionCount);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    EXPECT_EQ(0u, cs.OwningThread);
    EXPECT_EQ(0, cs.RecursionCount);
    LeaveCriticalSection(&cs);  // one too many: ignored, the section stays usable
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

}  // namespace
