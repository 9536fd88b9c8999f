// The HID enumerator's path-to-serial step: any device path gives either no serial or a
// terminated one of at most 16 bytes, taken from right after the first '#' that follows the
// first "vid" and cut without splitting a character.
#include <cstdint>
#include <cstring>
#include <string>

#include "QXHidDeviceEnumerator.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const char* pszPath = path.c_str();  // ends at the first zero byte, as a real path would
    char szSerial[C_QXHidDeviceEnumerator::kSerialLength + 1];
    std::memset(szSerial, 'x', sizeof(szSerial));
    const int bFound = C_QXHidDeviceEnumerator::SerialFromPath(pszPath, szSerial);
    const size_t nSerial = strnlen(szSerial, sizeof(szSerial));
    VX_FUZZ_CHECK(nSerial <= C_QXHidDeviceEnumerator::kSerialLength);

    // "vid" and '#' are ASCII, which no part of a multibyte character equals: byte-wise search
    // finds what the multibyte-aware one finds.
    const char* pVid = std::strstr(pszPath, "vid");
    const char* pHash = pVid != nullptr ? std::strchr(pVid, '#') : nullptr;
    VX_FUZZ_CHECK(bFound == (pHash != nullptr ? 1 : 0));
    if (!bFound) {
        VX_FUZZ_CHECK(nSerial == 0);
        return 0;
    }
    const char* pRest = pHash + 1;
    const size_t nRest = std::strlen(pRest);
    VX_FUZZ_CHECK(std::strncmp(pRest, szSerial, nSerial) == 0);
    const size_t nWhole = nRest < 16 ? nRest : 16;
    // Only a character that would not fit whole is left out, and it starts where the cut is.
    VX_FUZZ_CHECK(nSerial + 3 >= nWhole);
    if (nSerial < nWhole) VX_FUZZ_CHECK(static_cast<unsigned char>(pRest[nSerial]) >= 0xC2);
    return 0;
}
