// The private-profile reader, held against Windows' own answers (Wine shows them): lookups,
// defaults, truncation, listings and number parsing.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32.h"
#include "tests/platform/temp_file.h"

namespace {

const char kSettings[] =
    "before=outside any section\r\n"
    "  [ Main ]  \r\n"
    "  Key1  =  value one  \r\n"
    "dq=\"quoted\"\r\n"
    "sq='single'\r\n"
    "dqs=  \" spaced \"  \r\n"
    "half=\"open\r\n"
    "halfend=close\"\r\n"
    "mixed=\"ab'\r\n"
    "inner=a\"b\"c\r\n"
    "lonequote=\"\r\n"
    "empty=\r\n"
    "novalue\r\n"
    ";comment=x\r\n"
    "dup=first\r\n"
    "dup=second\r\n"
    "tab=\tt\t\r\n"
    "long=0123456789\r\n"
    "[nobracket\r\n"
    "afterbad=still main\r\n"
    "[Main]\r\n"
    "second=only in the repeated section\r\n"
    "[Num]\r\n"
    "neg=-42\r\n"
    "plus=+7\r\n"
    "garb=12abc\r\n"
    "hex=0x1F\r\n"
    "HEXUP=0X1f\r\n"
    "hexgarb=0x1G\r\n"
    "neghex=-0x10\r\n"
    "octal=010\r\n"
    "spaces=  33  \r\n"
    "empty=\r\n"
    "novalue\r\n"
    "word=abc\r\n"
    "minus=-\r\n"
    "signspace=- 5\r\n"
    "quoted=\" 12\"\r\n"
    "wrap=4294967297\r\n"
    "intmin=2147483648\r\n"
    "[a]b]\r\n"
    "z=1\r\n"
    "[Empty]\r\n"
    "[Tail]\r\n"
    "last=no newline at the end";

class Profile : public ::testing::Test {
protected:
    Profile() : m_file("profile.ini", kSettings) {}

    // The value as GetPrivateProfileStringA returns it, with its return value.
    std::string Get(const char* pszSection, const char* pszKey, const char* pszDefault,
                    DWORD* pdwReturned = nullptr, DWORD nSize = 256) {
        char buf[256];
        std::memset(buf, '#', sizeof buf);
        DWORD n =
            GetPrivateProfileStringA(pszSection, pszKey, pszDefault, buf, nSize, m_file.Path());
        if (pdwReturned) *pdwReturned = n;
        const void* end = std::memchr(buf, '\0', sizeof buf);
        return std::string(buf, end ? static_cast<const char*>(end) - buf : sizeof buf);
    }

    // The raw buffer after a call, to see every byte written (and the first one not written).
    std::string Raw(const char* pszSection, const char* pszKey, const char* pszDefault, DWORD nSize,
                    DWORD* pdwReturned, size_t nShow) {
        char buf[256];
        std::memset(buf, '#', sizeof buf);
        *pdwReturned =
            GetPrivateProfileStringA(pszSection, pszKey, pszDefault, buf, nSize, m_file.Path());
        return std::string(buf, nShow);
    }

    TempFile m_file;
};

struct LookupCase {
    const char* pszSection;
    const char* pszKey;
    const char* pszExpected;
};

TEST_F(Profile, LooksUpValuesAsWindowsDoes) {
    const LookupCase cases[] = {
        {"Main", "Key1", "value one"},              // blanks around names and values dropped
        {"MAIN", "key1", "value one"},              // names compare without case
        {" main ", "  KEY1 ", "value one"},         // and blanks around the asked names too
        {"Main", "dq", "quoted"},                   // matching quotes removed
        {"Main", "sq", "single"},                   //
        {"Main", "dqs", " spaced "},                // blanks inside the quotes kept
        {"Main", "half", "\"open"},                 // a lone or unmatched quote stays
        {"Main", "halfend", "close\""},             //
        {"Main", "mixed", "\"ab'"},                 //
        {"Main", "inner", "a\"b\"c"},               //
        {"Main", "lonequote", "\""},                //
        {"Main", "empty", ""},                      // present but empty: empty, not the default
        {"Main", "novalue", "dflt"},                // a line without '=' has no value
        {"Main", ";comment", "x"},                  // no comment syntax in a lookup
        {"Main", "dup", "first"},                   // the first of two wins
        {"Main", "second", "dflt"},                 // a repeated section is not read
        {"Main", "tab", "t"},                       // tabs are blanks too
        {"Main", "afterbad", "still main"},         // "[nobracket" starts no section
        {"", "before", "outside any section"},      // lines before the first section
        {"a]b", "z", "1"},                          // the name runs to the last ']'
        {"Tail", "last", "no newline at the end"},  //
        {"Main", "missing", "dflt"},                //
        {"Missing", "Key1", "dflt"},                //
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszSection) + "/" + c.pszKey);
        DWORD n = 0;
        EXPECT_EQ(c.pszExpected, Get(c.pszSection, c.pszKey, "dflt", &n));
        EXPECT_EQ(std::strlen(c.pszExpected), n);
    }
}

TEST_F(Profile, DefaultsLoseTrailingSpacesOnly) {
    DWORD n = 0;
    EXPECT_EQ("  dflt", Get("Main", "missing", "  dflt  ", &n));
    EXPECT_EQ(6u, n);
    EXPECT_EQ("\tdflt\t", Get("Main", "missing", "\tdflt\t", &n));
    EXPECT_EQ(6u, n);
    EXPECT_EQ("", Get("Main", "missing", nullptr, &n));
    EXPECT_EQ(0u, n);
}

TEST(ProfileFile, MissingFileGivesTheDefault) {
    TempFile file("missing.ini", "");
    std::string path = std::string(file.Path()) + ".none";
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    SetLastError(0);
    EXPECT_EQ(2u, GetPrivateProfileStringA("a", "b", " x ", buf, sizeof buf, path.c_str()));
    EXPECT_STREQ(" x", buf);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(5u, GetPrivateProfileIntA("a", "b", 5, path.c_str()));

    // Nothing to list either.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(0u, GetPrivateProfileStringA(nullptr, nullptr, "x", buf, sizeof buf, path.c_str()));
    EXPECT_EQ('\0', buf[0]);
}

// What a program looks at before it reads its settings: a file, a folder, nothing there.
TEST(ProfileFile, AttributesTellAFileFromAFolderAndFromNothing) {
    TempFile file("attributes.ini", "[S]\nk=v\n");
    const DWORD dwFile = GetFileAttributesA(file.Path());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, dwFile);
    EXPECT_EQ(0u, dwFile & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
    char dir[MAX_PATH + 1] = {};
    ASSERT_NE(0u, GetTempPathA(sizeof dir, dir));
    const DWORD dwFolder = GetFileAttributesA(dir);
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, dwFolder);
    EXPECT_NE(0u, dwFolder & FILE_ATTRIBUTE_DIRECTORY);

    const std::string missing = std::string(file.Path()) + ".none";
    SetLastError(0);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(missing.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    SetLastError(0);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((missing + "\\x.ini").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
}

#if !defined(_WIN32)
// A FIFO or a device node where a settings file is expected: the defaults, at once (opening a
// FIFO for reading waits for a writer; a device can be read for ever).
TEST(ProfileFile, PipeOrDeviceGivesTheDefaultWithoutWaiting) {
    TempFile file("fifo.ini", "");
    const std::string fifo = std::string(file.Path()) + ".fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(7u, GetPrivateProfileIntA("AppConfig", "Show", 7, path.c_str()));
        EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DEVICE), GetFileAttributesA(path.c_str()));
    }
    std::remove(fifo.c_str());
}
#endif

TEST(ProfileFile, AcceptsBackslashSeparatedPaths) {
    TempFile file("backslash.ini", "[S]\nk=v\n");
    std::string path = file.Path();
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    char buf[8] = {};
    EXPECT_EQ(1u, GetPrivateProfileStringA("S", "k", "d", buf, sizeof buf, path.c_str()));
    EXPECT_STREQ("v", buf);
}

struct TruncationCase {
    const char* pszKey;
    const char* pszDefault;
    DWORD nSize;
    DWORD dwReturned;
    const char* pszExpected;
};

TEST_F(Profile, CutsLongValuesToTheBuffer) {
    const TruncationCase cases[] = {
        {"long", "d", 1, 0, ""},
        {"long", "d", 2, 1, "0"},
        {"long", "d", 5, 4, "0123"},
        {"long", "d", 10, 9, "012345678"},    // one short of the terminator
        {"long", "d", 11, 10, "0123456789"},  // exactly enough
        {"missing", "defaultlong", 5, 4, "defa"},
    };
    for (const TruncationCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszKey) + " in " + std::to_string(c.nSize));
        DWORD n = 0;
        std::string raw = Raw("Main", c.pszKey, c.pszDefault, c.nSize, &n, c.nSize + 1);
        EXPECT_EQ(c.dwReturned, n);
        EXPECT_EQ(std::string(c.pszExpected) + '\0' + '#', raw);  // nothing past the buffer
    }
}

TEST_F(Profile, ListsSectionNames) {
    DWORD n = 0;
    std::string all = Raw(nullptr, nullptr, "d", 200, &n, 30);
    const char expected[] = "Main\0Main\0Num\0a]b\0Empty\0Tail\0";  // nameless ones left out
    ASSERT_EQ(sizeof expected - 1, n);
    EXPECT_EQ(std::string(expected, n + 1), all.substr(0, n + 1));

    // A key name makes no difference while the section is null.
    EXPECT_EQ(all, Raw(nullptr, "Key1", "d", 200, &n, 30));
}

TEST_F(Profile, ListsKeysWithValues) {
    DWORD n = 0;
    std::string all = Raw("main", nullptr, "d", 200, &n, 120);
    // Not listed: "novalue" (no '='), ";comment", anything of the repeated [Main].
    const char expected[] =
        "Key1\0dq\0sq\0dqs\0half\0halfend\0mixed\0inner\0lonequote\0empty\0dup\0dup\0tab\0long\0"
        "afterbad\0";
    ASSERT_EQ(sizeof expected - 1, n);
    EXPECT_EQ(std::string(expected, n + 1), all.substr(0, n + 1));
}

TEST_F(Profile, ListingsWithoutKeysGiveTheDefault) {
    for (const char* section : {"Empty", "Missing"}) {
        SCOPED_TRACE(section);
        DWORD n = 0;
        EXPECT_EQ("  dd  ", Get(section, nullptr, "  dd  ", &n));  // untrimmed here
        EXPECT_EQ(6u, n);
        EXPECT_EQ("", Get(section, nullptr, nullptr, &n));
        EXPECT_EQ(0u, n);
    }
}

struct ListCutCase {
    const char* pszSection;  // null: the section list
    DWORD nSize;
    DWORD dwReturned;
    std::string expected;  // the first nSize - 1 bytes
};

TEST_F(Profile, CutsListsToTheBufferLessTwo) {
    const ListCutCase cases[] = {
        {nullptr, 1, 0, std::string("")},
        {nullptr, 2, 0, std::string("\0", 1)},
        {nullptr, 3, 1, std::string("M\0", 2)},
        {nullptr, 8, 6, std::string("Main\0M\0", 7)},
        {"Main", 3, 1, std::string("K\0", 2)},
        {"Main", 5, 3, std::string("Key\0", 4)},
        {"Main", 7, 5, std::string("Key1\0\0", 6)},
        {"Main", 20, 18, std::string("Key1\0dq\0sq\0dqs\0hal\0", 19)},
    };
    for (const ListCutCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszSection ? c.pszSection : "(sections)") + " in " +
                     std::to_string(c.nSize));
        DWORD n = 0;
        std::string raw = Raw(c.pszSection, nullptr, "d", c.nSize, &n, c.nSize + 1);
        EXPECT_EQ(c.dwReturned, n);
        EXPECT_EQ(c.expected, raw.substr(0, c.nSize - 1));
        EXPECT_EQ('#', raw[c.nSize]);  // nothing past the buffer
    }
}

struct IntCase {
    const char* pszKey;
    int nExpected;
};

TEST_F(Profile, ReadsNumbersAsWindowsDoes) {
    // clang-format off
    const IntCase cases[] = {
        {"neg", -42},
        {"plus", 7},
        {"garb", 12},       // digits up to the first other character
        {"hex", 31},
        {"HEXUP", 0},       // only a lower-case x makes hex
        {"hexgarb", 1},
        {"neghex", -16},
        {"octal", 10},      // no octal
        {"spaces", 33},
        {"empty", 77},      // an empty value gives the default
        {"novalue", 77},
        {"missing", 77},
        {"word", 0},        // no digits give zero
        {"minus", 0},
        {"signspace", 0},
        {"quoted", 12},     // quotes removed first
        {"wrap", 1},        // overflow wraps
        {"intmin", INT32_MIN},
    };
    // clang-format on
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.pszKey);
        EXPECT_EQ(static_cast<UINT>(c.nExpected),
                  GetPrivateProfileIntA("Num", c.pszKey, 77, m_file.Path()));
    }
    EXPECT_EQ(static_cast<UINT>(-3), GetPrivateProfileIntA("Missing", "neg", -3, m_file.Path()));
}

}  // namespace
