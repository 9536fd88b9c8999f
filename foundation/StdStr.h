// CStdStr: the standard byte string plus printf-style formatting.
#pragma once

#include <cstdarg>
#include <string>

template <typename CT>
class CStdStr : public std::basic_string<CT> {
public:
    typedef std::basic_string<CT> MYBASE;

    CStdStr() = default;
    CStdStr(const CT* psz) {  // null means empty
        if (psz != nullptr) this->assign(psz);
    }
    CStdStr(const MYBASE& str) : MYBASE(str) {}

    // Longest text Format produces; longer output is cut to its first FORMAT_MAX characters.
    static constexpr std::size_t FORMAT_MAX = 43008;

    // Replaces the text with the formatted output. A null format gives the empty text.
    [[gnu::format(gnu_printf, 2, 3)]] void Format(const CT* pszFormat, ...);
    void FormatV(const CT* pszFormat, va_list args);
};

// Only the narrow string formats; it is the one the system uses.
template <>
void CStdStr<char>::FormatV(const char* pszFormat, va_list args);

template <>
[[gnu::format(gnu_printf, 2, 3)]] void CStdStr<char>::Format(const char* pszFormat, ...);
