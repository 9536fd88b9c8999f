// The topology's UTF-16 names (hub, driver key and description strings the hubs report) made
// narrow: any UTF-16, lone surrogates included, into an output buffer of any size.
//
// Input: two bytes of output size (0 to 511), then UTF-16 code units (little-endian), ended
// by the input's end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QXUsbDeviceTopologyUtil.h"
#include "fuzz_support.h"
#include "platform/sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxsim::Reset();
    if (size < 2) return 0;
    const int nOutLen = (data[0] | (data[1] << 8)) % 512;
    std::vector<WCHAR> src;
    for (size_t i = 2; i + 1 < size; i += 2) {
        const WCHAR wch = static_cast<WCHAR>(data[i] | (data[i + 1] << 8));
        if (wch == 0) break;
        src.push_back(wch);
    }
    src.push_back(0);

    // The whole conversion, for comparison.
    std::vector<char> whole(src.size() * 4 + 1, 'X');
    C_QXUsbDeviceTopologyUtil::WideToAnsi(src.data(), whole.data(), static_cast<int>(whole.size()));
    const size_t nWhole = std::strlen(whole.data());

    // The output buffer exactly as long as claimed: writing past it is caught.
    char* pszOut = static_cast<char*>(std::malloc(nOutLen > 0 ? nOutLen : 1));
    std::memset(pszOut, 'X', nOutLen > 0 ? nOutLen : 1);
    C_QXUsbDeviceTopologyUtil::WideToAnsi(src.data(), pszOut, nOutLen);
    if (nOutLen > 0) {
        const void* pEnd = std::memchr(pszOut, '\0', nOutLen);
        VX_FUZZ_CHECK(pEnd != nullptr);  // terminated within the buffer
        const size_t nOut = static_cast<const char*>(pEnd) - pszOut;
        // A prefix of the whole text, cut between characters: what follows the cut (if
        // anything) begins a character rather than continuing one.
        VX_FUZZ_CHECK(nOut <= nWhole);
        VX_FUZZ_CHECK(std::memcmp(pszOut, whole.data(), nOut) == 0);
        if (nOut < nWhole) {
            VX_FUZZ_CHECK((static_cast<unsigned char>(whole[nOut]) & 0xC0) != 0x80);
            // Cut only when the next character did not fit.
            size_t nNext = 1;
            while (nOut + nNext < nWhole &&
                   (static_cast<unsigned char>(whole[nOut + nNext]) & 0xC0) == 0x80)
                ++nNext;
            VX_FUZZ_CHECK(nOut + nNext > static_cast<size_t>(nOutLen - 1));
        }
    }
    std::free(pszOut);
    return 0;
}
