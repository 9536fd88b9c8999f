/*
 * Keeps the reported Windows version in one process-wide Version guarded by its own mutex. Current
 * returns a copy, and Set replaces the whole value from a major number alone.
 */
#include "platform/sim/version.h"

#include <mutex>

namespace vxsim {
namespace version {
namespace {

std::mutex& Mutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: usable at exit
    return *mutex;
}

Version& State() {
    static Version* version = new Version;  // never destroyed: usable at exit
    return *version;
}

}  // namespace

Version Current() {
    std::lock_guard<std::mutex> lock(Mutex());
    return State();
}

void Set(DWORD major) {
    Version v;
    v.major = major;
    // Example: Set(5) gives 5.1.2600 with Service Pack 3. Set(10) keeps the struct defaults,
    // 10.0.19045. Any other major gets minor and build 0 and no service pack.
    switch (major) {
        case 5:
            v.minor = 1, v.build = 2600, v.servicePack = "Service Pack 3";
            break;
        case 6:
            v.minor = 1, v.build = 7601, v.servicePack = "Service Pack 1";
            break;
        case 10:
            break;
        default:
            v.minor = 0, v.build = 0;
            break;
    }
    std::lock_guard<std::mutex> lock(Mutex());
    State() = v;
}

void Reset() {
    Set(10);
}

}  // namespace version
}  // namespace vxsim
