#include "QXStdDiskRWDeviceAuthorize.h"

#include <cstring>

#include "QXByteOrder.h"
#include "QXDebug.h"

namespace {

const DWORD kSectorSize = 512;
const char kOemName[] = "MSWIN4.1";
const char kFileSystemType[] = "FAT16   ";
const WORD kFirstFatWord = 0xFFF8;

// A cluster the file system must never hand out: bad (0xFFF7) or the end of a chain (0xFFFF).
bool IsMarked(WORD wEntry) {
    return wEntry == 0xFFF7 || wEntry == 0xFFFF;
}

// A filter string as terminated text: the 32 bytes may lack their terminator.
void TakeString(const char (&szField)[32], char (&szOut)[33]) {
    std::memcpy(szOut, szField, sizeof(szField));
    szOut[32] = '\0';
}

// Bytes [nFirst, nLast] of the block as text, with the trailing spaces dropped (nothing else:
// underscores and zero bytes stay). False when all of them are spaces.
bool TakeBlockField(const BYTE* pBlock, int nFirst, int nLast, char* pszOut) {
    while (nLast >= nFirst && pBlock[nLast] == ' ') --nLast;
    if (nLast < nFirst) return false;
    const int nLength = nLast - nFirst + 1;
    std::memcpy(pszOut, pBlock + nFirst, static_cast<size_t>(nLength));
    pszOut[nLength] = '\0';
    return true;
}

// A FAT boot sector by its jump and its BIOS parameter block: sector size a power of two from
// 512 to 4096, cluster size a power of two, at least one reserved sector and one FAT. A master
// boot record begins with code of its own, never with such a block.
bool IsFatBootSector(const BYTE* pSector) {
    const bool bJump = (pSector[0] == 0xEB && pSector[2] == 0x90) || pSector[0] == 0xE9;
    const WORD wBytesPerSector = QXReadLe16(pSector + 11);
    const BYTE bSectorsPerCluster = pSector[13];
    return bJump &&
           (wBytesPerSector == 512 || wBytesPerSector == 1024 || wBytesPerSector == 2048 ||
            wBytesPerSector == 4096) &&
           bSectorsPerCluster != 0 && (bSectorsPerCluster & (bSectorsPerCluster - 1)) == 0 &&
           QXReadLe16(pSector + 14) != 0 && pSector[16] != 0;
}

}  // namespace

DWORD C_QXStdDiskRWDeviceAuthorize::BootSectorOf(const BYTE* pSector0) {
    if (IsFatBootSector(pSector0)) return 0;
    return QXReadLe32(pSector0 + kPartitionStartOffset);
}

C_QXStdDiskRWDeviceAuthorize::C_QXStdDiskRWDeviceAuthorize(const UsbAgentConfig* pConfig)
    : C_QXMassStorageDeviceAuthorize(pConfig) {}

C_QXStdDiskRWDeviceAuthorize::~C_QXStdDiskRWDeviceAuthorize() = default;

const StdDiskFilter* C_QXStdDiskRWDeviceAuthorize::GetDiskFilter() const {
    if (m_pConfig == nullptr || m_pConfig->nDeviceType != QXUSB_DEVTYPE_STD_DISK) return nullptr;
    return static_cast<const StdDiskFilter*>(m_pConfig->pFilter);
}

int C_QXStdDiskRWDeviceAuthorize::Authorize(I_QXUsbDevice* piDevice, int bProduction) {
    if (!CheckVolumeLayout(piDevice)) return 0;
    BYTE abDescriptor[kDescriptorLength];
    if (!ReadDeviceDescriptor(piDevice, abDescriptor)) return 0;
    // idVendor, idProduct and bcdDevice of a USB standard device descriptor.
    if (!MatchIds(QXReadLe16(abDescriptor + 8), QXReadLe16(abDescriptor + 10),
                  QXReadLe16(abDescriptor + 12)))
        return 0;
    return IdentifyByInquiry(piDevice, bProduction) ? 1 : 0;
}

I_QXStdDiskRWDevice* C_QXStdDiskRWDeviceAuthorize::GetStdDiskInterface(I_QXUsbDevice* piDevice) {
    QX_ASSERT(NULL != piDevice);
    if (piDevice == nullptr) return nullptr;
    void* pFace = nullptr;
    if (piDevice->QueryInterface(QXUSB_IID_STD_DISK, &pFace) != 0) return nullptr;
    return static_cast<I_QXStdDiskRWDevice*>(pFace);
}

int C_QXStdDiskRWDeviceAuthorize::Inquiry(I_QXUsbDevice* piDevice, BYTE* pBuffer, BYTE bLength) {
    I_QXStdDiskRWDevice* piDisk = GetStdDiskInterface(piDevice);
    if (piDisk == nullptr || pBuffer == nullptr) return 0;
    return piDisk->ReadDataSectors(kInquirySector, pBuffer, bLength) == USBDEV_OK ? 1 : 0;
}

int C_QXStdDiskRWDeviceAuthorize::MatchDiskStrings(const char* pszVendor, const char* pszProduct) {
    const StdDiskFilter* pFilter = GetDiskFilter();
    if (pFilter == nullptr || pszVendor == nullptr || pszProduct == nullptr) return 0;
    char szVendor[33];
    char szProduct[33];
    TakeString(pFilter->szVendor, szVendor);
    TakeString(pFilter->szProduct, szProduct);
    return MatchName(szVendor, pszVendor, 1) && MatchName(szProduct, pszProduct, 1) ? 1 : 0;
}

int C_QXStdDiskRWDeviceAuthorize::IdentifyByInquiry(I_QXUsbDevice* piDevice, int bProduction) {
    BYTE abBlock[kInquiryLength];
    std::memset(abBlock, 0, sizeof(abBlock));
    if (!Inquiry(piDevice, abBlock, kInquiryLength)) return 0;
    // The standard INQUIRY fields: vendor at bytes 8 to 15, product at 16 to 31.
    char szVendor[9];
    char szProduct[17];
    if (!TakeBlockField(abBlock, 8, 15, szVendor)) return 0;
    if (!TakeBlockField(abBlock, 16, 31, szProduct)) return 0;
    if (!MatchDiskStrings(szVendor, szProduct)) return 0;
    const char* pszLabel = bProduction ? "QX-PROD." : "QX-TOOLS";
    return std::memcmp(abBlock + kMarkerOffset, pszLabel, kMarkerLength) == 0 ? 1 : 0;
}

int C_QXStdDiskRWDeviceAuthorize::CheckVolumeLayout(I_QXUsbDevice* piDevice) {
    I_QXStdDiskRWDevice* piDisk = GetStdDiskInterface(piDevice);
    if (piDisk == nullptr) return 0;
    BYTE abSector[kSectorSize];

    if (piDisk->ReadSectors(0, abSector, kSectorSize) != USBDEV_OK) return 0;
    const DWORD dwBootSector = BootSectorOf(abSector);

    if (piDisk->ReadSectors(dwBootSector, abSector, kSectorSize) != USBDEV_OK) return 0;
    const bool bJump = (abSector[0] == 0xEB && abSector[2] == 0x90) || abSector[0] == 0xE9;
    if (!bJump || std::memcmp(abSector + 3, kOemName, 8) != 0 ||
        std::memcmp(abSector + 54, kFileSystemType, 8) != 0 || QXReadLe16(abSector + 17) != 512 ||
        QXReadLe16(abSector + 11) != kSectorSize)
        return 0;

    // The boot sector was read, so it lies below 2 GiB: none of these sums wraps.
    const DWORD dwFatStart = dwBootSector + QXReadLe16(abSector + 14);
    const DWORD dwFatCount = abSector[16];
    const DWORD dwFatSectors = QXReadLe16(abSector + 22);
    const DWORD dwDataStart = dwFatStart + dwFatCount * dwFatSectors + kRootDirectorySectors;
    if (dwFatSectors < kMarkedFatSectors) return 0;

    for (DWORD i = 0; i < kMarkedFatSectors; ++i) {
        if (piDisk->ReadSectors(dwFatStart + i, abSector, kSectorSize) != USBDEV_OK) return 0;
        DWORD dwOffset = 0;
        if (i == 0) {
            if (QXReadLe16(abSector) != kFirstFatWord) return 0;
            dwOffset = 2;
        }
        for (; dwOffset + 1 < kSectorSize; dwOffset += 2)
            if (!IsMarked(QXReadLe16(abSector + dwOffset))) return 0;
    }
    piDisk->SetDataStartSector(dwDataStart);
    return 1;
}

int C_QXStdDiskRWDeviceAuthorize::ReadDeviceDescriptor(I_QXUsbDevice* piDevice, BYTE* pDescriptor) {
    I_QXStdDiskRWDevice* piDisk = GetStdDiskInterface(piDevice);
    if (piDisk == nullptr || pDescriptor == nullptr) return 0;
    // Kept one byte per 16-bit unit, low byte first.
    BYTE abStored[2 * kDescriptorLength];
    if (piDisk->ReadDataSectors(kDescriptorSector, abStored, sizeof(abStored)) != USBDEV_OK)
        return 0;
    for (DWORD i = 0; i < kDescriptorLength; ++i) pDescriptor[i] = abStored[2 * i];
    return 1;
}

int C_QXStdDiskRWDeviceAuthorize::MatchIds(WORD wVendorId, WORD wProductId, WORD wBcdDevice) {
    const StdDiskFilter* pFilter = GetDiskFilter();
    if (pFilter == nullptr) return 0;
    return pFilter->wVendorId == wVendorId && pFilter->wProductId == wProductId &&
                   pFilter->wBcdDevice == wBcdDevice
               ? 1
               : 0;
}
