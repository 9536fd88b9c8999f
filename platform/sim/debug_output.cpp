#include "platform/sim/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/sim/sim.h"

namespace vxsim {
namespace {

// A long run (the demo) writes lines for hours; keep the latest ones, not all of them.
constexpr size_t kMaxLines = 100000;

struct DebugState {
    std::mutex lock;
    std::vector<std::string> lines;
    bool programNotices = false;  // lines beginning "vellumark: " go to stderr too
};

DebugState& State() {
    static DebugState* state = new DebugState;  // never destroyed: usable from static destructors
    return *state;
}

bool MirrorToStderr() {
    const char* value = std::getenv("VELLUMARK_DEBUG_STDERR");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace

std::vector<std::string> DebugOutput() {
    DebugState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.lines;
}

void ClearDebugOutput() {
    DebugState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.lines.clear();
}

void MirrorProgramNotices(bool enable) {
    DebugState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.programNotices = enable;
}

namespace debug {

void Capture(const char* pszText) {
    if (pszText == nullptr) return;
    DebugState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.lines.size() >= kMaxLines) {
        s.lines.erase(s.lines.begin(), s.lines.begin() + kMaxLines / 10);  // oldest tenth
    }
    s.lines.emplace_back(pszText);
    if (MirrorToStderr() || (s.programNotices && std::strncmp(pszText, "vellumark: ", 11) == 0)) {
        // One write per line, under the lock, so lines from several threads do not interleave.
        std::fputs(pszText, stderr);
        size_t len = std::strlen(pszText);
        if (len == 0 || pszText[len - 1] != '\n') std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

void ResetDebugOutput() {
    DebugState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.lines.clear();
    s.programNotices = false;
}

}  // namespace debug
}  // namespace vxsim
