// The C runtime's file streams as fault points (linux builds). The library writes its command
// logs with fopen/fwrite/fclose, as it does on Windows; the linux link routes those three through
// here (the linker's --wrap, set in platform/CMakeLists.txt), so the machine can fail a log
// write and count the streams left open. Everything else passes straight to the C library.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/sim/faults.h"

extern "C" {
std::FILE* __real_fopen(const char* path, const char* mode);
size_t __real_fwrite(const void* data, size_t size, size_t count, std::FILE* stream);
int __real_fclose(std::FILE* stream);
}

namespace {

struct Streams {
    std::mutex mutex;
    std::set<std::FILE*> open;
};

Streams& TheStreams() {
    static Streams* s = new Streams;  // never destroyed: streams close in static destructors too
    return *s;
}

bool ForWriting(const char* mode) {
    return mode != nullptr && (std::strchr(mode, 'w') || std::strchr(mode, 'a') ||
                               std::strchr(mode, '+'));
}

}  // namespace

extern "C" std::FILE* __wrap_fopen(const char* path, const char* mode) {
    if (ForWriting(mode) && vxsim::faults::Point("fopen", ERROR_ACCESS_DENIED)) {
        errno = EACCES;
        return nullptr;
    }
    std::FILE* f = __real_fopen(path, mode);
    if (f != nullptr) {
        Streams& s = TheStreams();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.open.insert(f);
    }
    return f;
}

extern "C" size_t __wrap_fwrite(const void* data, size_t size, size_t count, std::FILE* stream) {
    if (size != 0 && count != 0 && vxsim::faults::Point("fwrite", ERROR_DISK_FULL)) {
        errno = ENOSPC;
        return 0;
    }
    return __real_fwrite(data, size, count, stream);
}

extern "C" int __wrap_fclose(std::FILE* stream) {
    {
        Streams& s = TheStreams();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.open.erase(stream);
    }
    return __real_fclose(stream);
}

int vxsim::faults::OpenCrtFiles() {
    Streams& s = TheStreams();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.open.size());
}
