// C_QXStdDiskRWDeviceAuthorize: decides whether an opened removable disk is one of the makers'
// devices: a FAT16 volume of a fixed shape whose first 64 FAT sectors are fully marked, a USB
// device descriptor kept in a data sector that must carry the wanted IDs, and an inquiry-style
// block kept in another data sector that must carry the wanted vendor and product and the
// production label.
#pragma once

#include "QXMassStorageDeviceAuthorize.h"

class C_QXStdDiskRWDeviceAuthorize : public C_QXMassStorageDeviceAuthorize {
public:
    // Data sectors of the two records, and the descriptor's length (the block's is the
    // INQUIRY length of the base).
    static const DWORD kInquirySector = 18;
    static const DWORD kDescriptorSector = 12500;
    static const DWORD kDescriptorLength = 18;
    // FAT sectors that must be fully marked, and the sectors of a 512-entry root directory.
    static const DWORD kMarkedFatSectors = 64;
    static const DWORD kRootDirectorySectors = 32;
    // Where a master boot record keeps its first partition's starting sector.
    static const DWORD kPartitionStartOffset = 454;

    // The configuration is the agent's and must outlive this object.
    explicit C_QXStdDiskRWDeviceAuthorize(const UsbAgentConfig* pConfig);

    ~C_QXStdDiskRWDeviceAuthorize() override;
    int Authorize(I_QXUsbDevice* piDevice, int bProduction) override;
    // 1 when bLength bytes of data sector 18 were read into pBuffer.
    int Inquiry(I_QXUsbDevice* piDevice, BYTE* pBuffer, BYTE bLength) override;
    // 1 when the configuration is of type 2 and its two strings equal these (a space counts
    // as '_').
    virtual int MatchDiskStrings(const char* pszVendor, const char* pszProduct);
    virtual int IdentifyByInquiry(I_QXUsbDevice* piDevice, int bProduction);

    // The sector where the volume's boot sector is, from the volume's sector 0 (512 bytes).
    // Through a drive letter, sector 0 is the volume's own boot sector (the volume of a
    // partitioned disk is its partition), whose bytes from 446 on are boot code and messages,
    // no partition table: a FAT boot sector at sector 0 means the volume starts there. Any
    // other sector 0 is taken for a master boot record (a whole-disk image), whose first
    // partition entry keeps the starting sector at byte 454.
    static DWORD BootSectorOf(const BYTE* pSector0);

    // The device's removable-disk face, or null.
    I_QXStdDiskRWDevice* GetStdDiskInterface(I_QXUsbDevice* piDevice);
    // 1 when the volume has the required shape; the device's data start sector is then set.
    int CheckVolumeLayout(I_QXUsbDevice* piDevice);
    // 1 and the 18-byte USB device descriptor the disk keeps in data sector 12500.
    int ReadDeviceDescriptor(I_QXUsbDevice* piDevice, BYTE* pDescriptor);
    // 1 when the configuration is of type 2 and the three values equal its USB ids.
    int MatchIds(WORD wVendorId, WORD wProductId, WORD wBcdDevice);

protected:
    // The configuration's block, or null when it is no removable-disk configuration.
    const StdDiskFilter* GetDiskFilter() const;
};
