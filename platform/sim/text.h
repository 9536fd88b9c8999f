// Text helpers of the simulated machine: UTF-8 (the ANSI code page here) to and from UTF-16, and
// the case folding Windows applies to registry names and device paths.
#pragma once

#include <string>

#include "platform/win32.h"

namespace vxsim {
namespace text {

std::u16string Utf8ToUtf16(const std::string& s);
// ASCII letters upper-cased; other bytes as they are.
std::string Upper(const std::string& s);
std::string Lower(const std::string& s);
bool EqualNoCase(const std::string& a, const std::string& b);
bool StartsWithNoCase(const std::string& s, const std::string& prefix);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace text
}  // namespace vxsim
