// The removable-disk identification's check of the volume's shape: the master boot record's
// partition start, the boot sector and the first 64 sectors of the FAT all come from the input.
// (A boot sector put at sector 0 is read there, whatever its bytes at 454 say.)
//
// Input: 4 bytes partition start (little-endian, written at byte 454 of sector 0), 512 bytes
// boot sector (put at that sector), then the FAT: its first word, then bytes repeated over the
// rest of the first 64 FAT sectors (so a short input can mark them all).
#include <cstring>
#include <vector>

#include "QXStdDiskRWDeviceAuthorize.h"
#include "stddisk_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 + 512 + 2) return 0;
    vxsim::SectorImage image(vxfuzz::kDiskSectors);
    image.Write(454, data, 4);
    const DWORD dwBoot = image.Get32(454);
    const uint8_t* boot = data + 4;
    if (dwBoot < vxfuzz::kDiskSectors) image.Write(ULONGLONG(dwBoot) * 512, boot, 512);
    const ULONGLONG fatStart = ULONGLONG(dwBoot) + vxfuzz::Le16(boot + 14);
    const uint8_t* fat = data + 4 + 512;
    const size_t nFat = size - 4 - 512;
    std::vector<uint8_t> sectors(64 * 512);
    sectors[0] = fat[0];
    sectors[1] = fat[1];
    for (size_t i = 2; i < sectors.size(); ++i)
        sectors[i] = nFat > 2 ? fat[2 + (i - 2) % (nFat - 2)] : 0;
    if (fatStart + 64 <= vxfuzz::kDiskSectors)
        image.Write(fatStart * 512, sectors.data(), sectors.size());

    const vxsim::Volume volume = vxfuzz::PutDisk(image);
    C_QXStdDiskRWDevice* pDevice = vxfuzz::OpenDisk();
    UsbAgentConfig config{QXUSB_DEVTYPE_STD_DISK, 0, nullptr};
    C_QXStdDiskRWDeviceAuthorize authorize(&config);
    const int bShaped = authorize.CheckVolumeLayout(pDevice);
    VX_FUZZ_CHECK(bShaped == 0 || bShaped == 1);
    // Only whole sectors were asked of the disk, below 2 GiB.
    for (const vxsim::VolumeRequest& r : volume.endpoint->Requests()) {
        VX_FUZZ_CHECK(r.kind != vxsim::VolumeRequest::kWrite);
        if (r.kind == vxsim::VolumeRequest::kRead) {
            VX_FUZZ_CHECK(r.length == 512 && r.offset % 512 == 0);
            VX_FUZZ_CHECK(r.offset < 4194304ULL * 512);
        }
    }
    if (bShaped) {
        // The boot sector was read where the input put it.
        std::vector<vxsim::VolumeRequest> reads;
        for (const vxsim::VolumeRequest& r : volume.endpoint->Requests())
            if (r.kind == vxsim::VolumeRequest::kRead) reads.push_back(r);
        VX_FUZZ_CHECK(reads.size() >= 2 && reads[1].offset == ULONGLONG(dwBoot) * 512);
        VX_FUZZ_CHECK(dwBoot < 4194304);
        VX_FUZZ_CHECK((boot[0] == 0xEB && boot[2] == 0x90) || boot[0] == 0xE9);
        VX_FUZZ_CHECK(std::memcmp(boot + 3, "MSWIN4.1", 8) == 0);
        VX_FUZZ_CHECK(std::memcmp(boot + 54, "FAT16   ", 8) == 0);
        VX_FUZZ_CHECK(vxfuzz::Le16(boot + 11) == 512 && vxfuzz::Le16(boot + 17) == 512);
        const DWORD dwFatSectors = vxfuzz::Le16(boot + 22);
        VX_FUZZ_CHECK(dwFatSectors >= 64);
        VX_FUZZ_CHECK(vxfuzz::Le16(sectors.data()) == 0xFFF8);
        for (size_t i = 2; i < sectors.size(); i += 2) {
            const WORD w = vxfuzz::Le16(&sectors[i]);
            VX_FUZZ_CHECK(w == 0xFFF7 || w == 0xFFFF);
        }
        // Data sectors now count from F + N x S + 32.
        const ULONGLONG dataStart = fatStart + ULONGLONG(boot[16]) * dwFatSectors + 32;
        volume.endpoint->ClearRequests();
        BYTE abSector[512];
        const int nStatus = pDevice->ReadDataSectors(0, abSector, 512);
        const std::vector<vxsim::VolumeRequest> after = volume.endpoint->Requests();
        if (dataStart < 4194304) {
            VX_FUZZ_CHECK(nStatus == USBDEV_OK && !after.empty());
            VX_FUZZ_CHECK(after.back().offset == dataStart * 512);
        } else {
            VX_FUZZ_CHECK(nStatus == USBDEV_ERR_IO && after.empty());
        }
    }
    pDevice->Release();
    return 0;
}
