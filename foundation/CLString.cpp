/*
 * Implements C_CLString over CStdStr<char>: GetText exposes the stored buffer, and SetText and
 * assignment check for a source inside their own storage. Format hands its arguments to FormatV.
 */
#include "foundation/CLString.h"

#include <cstdarg>
#include <functional>

C_CLString::C_CLString(const char* pszText) : CStdStr<char>(pszText) {}

C_CLString::C_CLString(const C_CLString& strOther) : I_CLString(), CStdStr<char>(strOther) {}

C_CLString& C_CLString::operator=(const C_CLString& strOther) {
    // Equal text pointers mean the same object, so self-assignment does nothing.
    if (GetText() != strOther.GetText()) assign(strOther.GetText(), strOther.size());
    return *this;
}

C_CLString::~C_CLString() = default;

const char* C_CLString::GetText() const {
    return c_str();
}

C_CLString& C_CLString::SetText(const char* pszText) {
    if (pszText == nullptr) {
        clear();
        return *this;
    }
    // A pointer into our own text keeps the tail from there on; no copy of freed memory.
    const char* pszOwn = data();
    const std::less_equal<const char*> le;  // total order, also for unrelated pointers
    // E.g. own text "abcdef" and pszText = data() + 2 erases the first two bytes, leaving "cdef";
    // pszText at data() + size() leaves the text empty.
    if (le(pszOwn, pszText) && le(pszText, pszOwn + size())) {
        erase(0, static_cast<size_type>(pszText - pszOwn));
        return *this;
    }
    assign(pszText);
    return *this;
}

void C_CLString::Empty() {
    clear();
}

void C_CLString::Format(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    // va_end must follow FormatV, which reads args.
    FormatV(pszFormat, args);
    va_end(args);
}

unsigned int C_CLString::GetLength() const {
    return static_cast<unsigned int>(size());
}
