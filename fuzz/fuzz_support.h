// Shared by the fuzz targets: invariant checks that stop the run, and a scratch file for the
// readers that take a path.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// A broken invariant is a finding: say which and abort, so libFuzzer keeps the input.
#define VX_FUZZ_CHECK(cond)                                                                   \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

namespace vxfuzz {

// One file per process (parallel jobs must not share it), rewritten for every input.
// Removed again when the process ends.
inline const std::string& ScratchPath(const char* pszSuffix) {
    struct Scratch {
        std::string path;
        ~Scratch() { std::remove(path.c_str()); }
    };
    static const Scratch scratch{"/tmp/vx-fuzz-" + std::to_string(static_cast<long>(getpid())) +
                                 pszSuffix};
    return scratch.path;
}

inline const std::string& WriteScratch(const char* pszSuffix, const void* pData, size_t nSize) {
    const std::string& path = ScratchPath(pszSuffix);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (nSize > 0 && std::fwrite(pData, 1, nSize, f) != nSize) std::abort();
    std::fclose(f);
    return path;
}

}  // namespace vxfuzz
