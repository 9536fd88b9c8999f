// C runtime multibyte string functions for the ANSI code page, which is UTF-8 here: a lead byte
// and its continuation bytes are one character. Case folding touches ASCII letters only, as a
// single-byte C locale would. Nothing is read past a terminator, even inside a broken sequence.
#include <cstring>

#include "platform/posix/kernel32.h"

namespace {

typedef const unsigned char* Text;

bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Bytes in the character at p (0 at the terminator). A lead byte without all its continuation
// bytes, or a stray byte, counts as a character of its own.
size_t CharLength(Text p) {
    unsigned char c = p[0];
    if (c == 0) return 0;
    size_t want;
    if (c >= 0xC2 && c <= 0xDF)
        want = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        want = 3;
    else if (c >= 0xF0 && c <= 0xF4)
        want = 4;
    else
        return 1;
    for (size_t i = 1; i < want; ++i) {
        if (!IsContinuation(p[i])) return 1;
    }
    return want;
}

unsigned char FoldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

int Sign(int d) {
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

// Byte-wise comparison of at most count bytes; in UTF-8 that orders by code point too.
int CompareBytes(Text s1, Text s2, size_t count, bool bFold) {
    for (size_t i = 0; i < count; ++i) {
        unsigned char a = bFold ? FoldAscii(s1[i]) : s1[i];
        unsigned char b = bFold ? FoldAscii(s2[i]) : s2[i];
        if (a != b) return Sign(static_cast<int>(a) - static_cast<int>(b));
        if (a == 0) return 0;
    }
    return 0;
}

// Character by character over at most count characters.
int CompareChars(Text s1, Text s2, size_t count, bool bFold) {
    size_t i = 0;
    for (size_t n = 0; n < count; ++n) {
        size_t la = CharLength(s1 + i);
        size_t lb = CharLength(s2 + i);
        size_t len = la > lb ? la : lb;
        if (len == 0) return 0;
        int result = CompareBytes(s1 + i, s2 + i, len, bFold);
        if (result != 0) return result;
        i += len;  // equal bytes: equal characters
    }
    return 0;
}

}  // namespace

int _mbscmp(const unsigned char* s1, const unsigned char* s2) {
    if (s1 == nullptr || s2 == nullptr) return _NLSCMPERROR;
    return CompareBytes(s1, s2, static_cast<size_t>(-1), false);
}

int _mbsicmp(const unsigned char* s1, const unsigned char* s2) {
    if (s1 == nullptr || s2 == nullptr) return _NLSCMPERROR;
    return CompareBytes(s1, s2, static_cast<size_t>(-1), true);
}

int _mbsncmp(const unsigned char* s1, const unsigned char* s2, size_t count) {
    if (count == 0) return 0;
    if (s1 == nullptr || s2 == nullptr) return _NLSCMPERROR;
    return CompareChars(s1, s2, count, false);
}

int _mbsnbcmp(const unsigned char* s1, const unsigned char* s2, size_t count) {
    if (count == 0) return 0;
    if (s1 == nullptr || s2 == nullptr) return _NLSCMPERROR;
    return CompareBytes(s1, s2, count, false);
}

int _mbsnbicmp(const unsigned char* s1, const unsigned char* s2, size_t count) {
    if (count == 0) return 0;
    if (s1 == nullptr || s2 == nullptr) return _NLSCMPERROR;
    return CompareBytes(s1, s2, count, true);
}

// count characters; when the source has fewer, the rest of the count is filled with
// terminators (one byte each). Like strncpy, no terminator when the source is not shorter.
unsigned char* _mbsncpy(unsigned char* dest, const unsigned char* src, size_t count) {
    if (dest == nullptr || src == nullptr) return dest;
    size_t bytes = 0;
    size_t chars = 0;
    while (chars < count) {
        size_t len = CharLength(src + bytes);
        if (len == 0) break;
        bytes += len;
        ++chars;
    }
    std::memmove(dest, src, bytes);
    std::memset(dest + bytes, 0, count - chars);
    return dest;
}

// count bytes, never half a character; the rest of the count is filled with terminators.
unsigned char* _mbsnbcpy(unsigned char* dest, const unsigned char* src, size_t count) {
    if (dest == nullptr || src == nullptr) return dest;
    size_t bytes = 0;
    for (;;) {
        size_t len = CharLength(src + bytes);
        if (len == 0 || bytes + len > count) break;
        bytes += len;
    }
    std::memmove(dest, src, bytes);
    std::memset(dest + bytes, 0, count - bytes);
    return dest;
}

unsigned char* _mbsstr(const unsigned char* str, const unsigned char* sub) {
    if (str == nullptr || sub == nullptr) return nullptr;
    size_t subLen = std::strlen(reinterpret_cast<const char*>(sub));
    // Matches start on a character, never inside one.
    for (Text p = str;; p += CharLength(p)) {
        if (std::strncmp(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(sub),
                         subLen) == 0)
            return const_cast<unsigned char*>(p);
        if (*p == 0) return nullptr;
    }
}

size_t _mbslen(const unsigned char* str) {
    if (str == nullptr) return 0;
    size_t chars = 0;
    for (size_t len; (len = CharLength(str)) != 0; str += len) ++chars;
    return chars;
}
