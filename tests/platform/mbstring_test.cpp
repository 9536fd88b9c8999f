// The C runtime's multibyte string functions on plain ASCII text, where every code page agrees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win32.h"

namespace {

const unsigned char* U(const char* s) {
    return reinterpret_cast<const unsigned char*>(s);
}

int Sign(int n) {
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

struct CompareCase {
    const char* a;
    const char* b;
    int nCmp;   // sign of _mbscmp
    int nICmp;  // sign of _mbsicmp
};

TEST(Mbstring, ComparesWholeStrings) {
    const CompareCase cases[] = {
        {"abc", "abc", 0, 0}, {"abc", "abd", -1, -1}, {"abd", "abc", 1, 1},  {"abc", "ab", 1, 1},
        {"", "a", -1, -1},    {"", "", 0, 0},         {"ABC", "abc", -1, 0}, {"abc", "ABD", 1, -1},
        {"Z", "a", -1, 1},    {"_", "A", 1, -1},  // folding is to lower case: '_' sorts before 'a'
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " : " + c.b);
        EXPECT_EQ(c.nCmp, Sign(_mbscmp(U(c.a), U(c.b))));
        EXPECT_EQ(c.nICmp, Sign(_mbsicmp(U(c.a), U(c.b))));
    }
    EXPECT_EQ(1, Sign(_mbscmp(U("\x80"), U("a"))));  // bytes compare unsigned
}

struct BoundedCase {
    const char* a;
    const char* b;
    size_t count;
    int nCmp;   // sign of _mbsncmp and _mbsnbcmp (one byte per character here)
    int nICmp;  // sign of _mbsnbicmp
};

TEST(Mbstring, ComparesUpToACount) {
    const BoundedCase cases[] = {
        {"abcX", "abcY", 3, 0, 0},   {"abcX", "abcY", 4, -1, -1}, {"ABCx", "abcy", 3, -1, 0},
        {"ABCx", "abcy", 4, -1, -1}, {"ab", "abc", 5, -1, -1},    {"ab", "ab", 5, 0, 0},
        {"x", "y", 0, 0, 0},
    };
    for (const BoundedCase& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " : " + c.b + " / " + std::to_string(c.count));
        EXPECT_EQ(c.nCmp, Sign(_mbsncmp(U(c.a), U(c.b), c.count)));
        EXPECT_EQ(c.nCmp, Sign(_mbsnbcmp(U(c.a), U(c.b), c.count)));
        EXPECT_EQ(c.nICmp, Sign(_mbsnbicmp(U(c.a), U(c.b), c.count)));
    }
}

TEST(Mbstring, BoundedCopiesPadLikeStrncpy) {
    typedef unsigned char* (*CopyFn)(unsigned char*, const unsigned char*, size_t);
    const CopyFn copies[] = {_mbsncpy, _mbsnbcpy};
    for (CopyFn copy : copies) {
        unsigned char buf[8];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(buf, copy(buf, U("ab"), 5));
        EXPECT_EQ(0, std::memcmp(buf, "ab\0\0\0###", 8));  // padded to the count, no further

        std::memset(buf, '#', sizeof buf);
        copy(buf, U("abcdef"), 3);
        EXPECT_EQ(0, std::memcmp(buf, "abc#####", 8));  // and, like strncpy, not terminated

        std::memset(buf, '#', sizeof buf);
        copy(buf, U("abc"), 3);
        EXPECT_EQ(0, std::memcmp(buf, "abc#####", 8));
    }
}

TEST(Mbstring, FindsSubstrings) {
    const unsigned char* text = U("hello world, hello");
    EXPECT_EQ(text + 6, _mbsstr(text, U("world")));
    EXPECT_EQ(text, _mbsstr(text, U("hello")));  // the first match
    EXPECT_EQ(text + 13, _mbsstr(text + 1, U("hello")));
    EXPECT_EQ(nullptr, _mbsstr(text, U("World")));  // case matters
    EXPECT_EQ(nullptr, _mbsstr(text, U("hello!")));
    EXPECT_EQ(text, _mbsstr(text, U("")));
    EXPECT_EQ(nullptr, _mbsstr(U(""), U("a")));
}

TEST(Mbstring, CountsCharacters) {
    EXPECT_EQ(0u, _mbslen(U("")));
    EXPECT_EQ(5u, _mbslen(U("hello")));
}

}  // namespace
