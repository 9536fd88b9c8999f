// The simulated machine's debugger: what OutputDebugStringA sends, kept for tests.
#pragma once

namespace vxsim {
namespace debug {

// Keeps one line of debugger output (and mirrors it to stderr when VELLUMARK_DEBUG_STDERR=1).
void Capture(const char* pszText);

// Forgets everything captured, and stops mirroring the program's notices.
void ResetDebugOutput();

}  // namespace debug
}  // namespace vxsim
