// The removable-disk identification's reading of the inquiry-style block and the stored device
// descriptor: both data sectors, the wanted strings and ids of the filter (unterminated within
// their 32 bytes when the input says so) and the production flag come from the input.
//
// Input: 1 flags byte (bit 0: production), the 70-byte filter block, 50 bytes of data sector 18,
// then up to 36 bytes of data sector 12500 (the descriptor, one byte per 16-bit unit).
#include <cstring>
#include <string>
#include <vector>

#include "QXStdDiskRWDeviceAuthorize.h"
#include "stddisk_fuzz.h"

namespace {

// A text as MatchName compares it: a space counts as '_'.
std::string Folded(const char* pszText) {
    std::string out(pszText);
    for (char& c : out)
        if (c == ' ') c = '_';
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + sizeof(StdDiskFilter) + 50) return 0;
    const int bProduction = data[0] & 1;
    StdDiskFilter filter;
    std::memcpy(&filter, data + 1, sizeof(filter));
    const uint8_t* block = data + 1 + sizeof(filter);
    const uint8_t* stored = block + 50;
    const size_t nStored = size - (stored - data) < 36 ? size - (stored - data) : 36;

    // The gadget as built, the same for every input.
    static const vxsim::StdDiskImageSpec spec = [] {
        vxsim::StdDiskImageSpec s;
        s.partitionStart = 0;
        return s;
    }();
    static const vxsim::SectorImage gadget = vxsim::BuildStdDiskImage(spec);
    vxsim::SectorImage image = gadget;
    const vxsim::StdDiskLayout layout = vxsim::LayoutOf(spec);
    image.Write(layout.inquirySector * 512, block, 50);
    image.Write(layout.descriptorSector * 512, stored, nStored);
    vxfuzz::PutDisk(image);
    C_QXStdDiskRWDevice* pDevice = vxfuzz::OpenDisk();
    UsbAgentConfig config{QXUSB_DEVTYPE_STD_DISK, 0, &filter};
    C_QXStdDiskRWDeviceAuthorize authorize(&config);
    VX_FUZZ_CHECK(authorize.CheckVolumeLayout(pDevice) == 1);

    const int bIdentified = authorize.IdentifyByInquiry(pDevice, bProduction);
    VX_FUZZ_CHECK(bIdentified == 0 || bIdentified == 1);
    if (bIdentified) {
        VX_FUZZ_CHECK(std::memcmp(block + 36, bProduction ? "QX-PROD." : "QX-TOOLS", 8) == 0);
        // The block's fields, trailing spaces dropped, are the filter's strings.
        char szVendor[9] = {}, szProduct[17] = {};
        std::memcpy(szVendor, block + 8, 8);
        std::memcpy(szProduct, block + 16, 16);
        for (int i = 7; i >= 0 && szVendor[i] == ' '; --i) szVendor[i] = '\0';
        for (int i = 15; i >= 0 && szProduct[i] == ' '; --i) szProduct[i] = '\0';
        VX_FUZZ_CHECK(std::string(block + 8, block + 16) != std::string(8, ' '));
        char szWanted[33] = {};
        std::memcpy(szWanted, filter.szVendor, 32);
        VX_FUZZ_CHECK(Folded(szWanted) == Folded(szVendor));
        std::memcpy(szWanted, filter.szProduct, 32);
        VX_FUZZ_CHECK(Folded(szWanted) == Folded(szProduct));
    }

    BYTE abDescriptor[18] = {};
    VX_FUZZ_CHECK(authorize.ReadDeviceDescriptor(pDevice, abDescriptor) == 1);
    const std::vector<BYTE> sector = image.Sector(layout.descriptorSector);
    for (size_t i = 0; i < 18; ++i) VX_FUZZ_CHECK(abDescriptor[i] == sector[2 * i]);
    const int bAccepted = authorize.Authorize(pDevice, bProduction);
    const bool bIds = filter.wVendorId == vxfuzz::Le16(abDescriptor + 8) &&
                      filter.wProductId == vxfuzz::Le16(abDescriptor + 10) &&
                      filter.wBcdDevice == vxfuzz::Le16(abDescriptor + 12);
    VX_FUZZ_CHECK(bAccepted == (bIds && bIdentified ? 1 : 0));
    pDevice->Release();
    return 0;
}
