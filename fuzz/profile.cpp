// The private-profile reader the program's configuration comes from: a .ini file of any bytes,
// read as the program reads it (its own section and keys) and with a section, key and buffer
// size from the input; the listings of sections and keys too.
//
// Input: buffer size byte, then section name and key name each up to a '\n', then the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/sim/sim.h"
#include "platform/win32.h"

namespace {

// Reads into a heap buffer exactly nSize long (overruns are caught) and checks that the answer
// is terminated within it.
void Read(const char* pszSection, const char* pszKey, const char* pszDefault, DWORD nSize,
          bool bList, const char* pszFile) {
    char* pszBuffer = static_cast<char*>(std::malloc(nSize > 0 ? nSize : 1));
    std::memset(pszBuffer, 'X', nSize > 0 ? nSize : 1);
    const DWORD nCount =
        GetPrivateProfileStringA(pszSection, pszKey, pszDefault, pszBuffer, nSize, pszFile);
    if (nSize == 0) {
        VX_FUZZ_CHECK(nCount == 0);
    } else {
        VX_FUZZ_CHECK(nCount < nSize);
        VX_FUZZ_CHECK(pszBuffer[nCount] == '\0');
        // A value may hold NUL bytes of the file; the text still ends at the count.
        if (!bList) VX_FUZZ_CHECK(std::strlen(pszBuffer) <= nCount);
        // A list reader walks names up to the empty one: it must find it inside the buffer
        // (the listings here fall back to an empty default).
        if (bList && nSize >= 2) {
            DWORD i = 0;
            while (i < nSize && pszBuffer[i] != '\0') {
                const void* pEnd = std::memchr(pszBuffer + i, '\0', nSize - i);
                VX_FUZZ_CHECK(pEnd != nullptr);
                i = static_cast<DWORD>(static_cast<const char*>(pEnd) - pszBuffer) + 1;
            }
            VX_FUZZ_CHECK(i < nSize);
        }
    }
    std::free(pszBuffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxsim::Reset();
    if (size < 1) return 0;
    const DWORD nSize = data[0];
    const char* p = reinterpret_cast<const char*>(data + 1);
    const char* end = reinterpret_cast<const char*>(data + size);
    auto line = [&]() {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* stop = nl != nullptr ? nl : end;
        std::string s(p, stop);
        p = nl != nullptr ? nl + 1 : end;
        return std::string(s.c_str());
    };
    const std::string section = line();
    const std::string key = line();
    const std::string& file = vxfuzz::WriteScratch(".ini", p, end - p);

    // The program's own reads.
    GetPrivateProfileIntA("AppConfig", "PromptUpdate", 0, file.c_str());
    GetPrivateProfileIntA("AppConfig", "SendDateTimeCycle", 1000, file.c_str());
    Read("AppConfig", "PID", "USB-MSDC_DISK_A", 64, false, file.c_str());
    Read("AppConfig", "VID", "ZEPHARO", 64, false, file.c_str());

    Read(section.c_str(), key.c_str(), "default  ", nSize, false, file.c_str());
    Read(section.c_str(), key.c_str(), nullptr, nSize, false, file.c_str());
    GetPrivateProfileIntA(section.c_str(), key.c_str(), -7, file.c_str());
    Read(section.c_str(), nullptr, "", nSize, true, file.c_str());
    Read(nullptr, nullptr, "", nSize, true, file.c_str());
    return 0;
}
