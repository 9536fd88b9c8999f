// Disk images: sparse images of 512-byte sectors, the makers' std-disk gadget image built in one
// call, and the SCSI INQUIRY layout that both the storage gadgets and the std-disk image carry.
//
// Plain data with no system calls, so it is built in every build: the linux build's simulated
// volumes serve these images, the win32 build's tests write them to files that Windows (Wine)
// opens, and the fuzz targets shape them from their inputs.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace vxsim {

constexpr DWORD kSectorSize = 512;

// A disk of 512-byte sectors, kept sparse: a sector never written reads as zeros, so an image
// that reaches past 2 GiB costs only the sectors that hold something.
class SectorImage {
public:
    explicit SectorImage(ULONGLONG sectorCount = 0);

    ULONGLONG SectorCount() const { return m_sectorCount; }
    ULONGLONG ByteSize() const { return m_sectorCount * kSectorSize; }

    // Bytes at any offset. The range must lie inside the image: false and nothing moved when
    // it does not.
    bool Read(ULONGLONG offset, void* out, size_t size) const;
    bool Write(ULONGLONG offset, const void* in, size_t size);

    std::vector<BYTE> Sector(ULONGLONG sector) const;
    // Little-endian fields at a byte offset, for fixtures that change one value.
    WORD Get16(ULONGLONG offset) const;
    DWORD Get32(ULONGLONG offset) const;
    void Put16(ULONGLONG offset, WORD value);
    void Put32(ULONGLONG offset, DWORD value);
    // Text bytes as they are (no terminator).
    void PutText(ULONGLONG offset, const std::string& text);

    // Writes sectors [first, first + count) to a file of exactly that many sectors; sectors
    // that hold nothing are left as holes. count 0 means up to the end. False on any file error.
    bool SaveTo(const std::string& path, ULONGLONG first = 0, ULONGLONG count = 0) const;

private:
    ULONGLONG m_sectorCount;
    std::map<ULONGLONG, std::array<BYTE, kSectorSize>> m_sectors;
};

// Standard INQUIRY data as a USB storage gadget returns it: peripheral type (0 disk, 5 CD-ROM),
// removable, vendor (8, space-padded), product (16), revision (4), then the vendor-specific
// bytes from 36 on starting with `marker` (8 bytes, zero-padded). `length` cuts the answer
// (a device with short INQUIRY data); 0 keeps the full 96 bytes.
std::vector<BYTE> MakeInquiryData(bool cdrom, const std::string& vendor, const std::string& product,
                                  const std::string& revision, const std::string& marker,
                                  size_t length = 0);

// A USB standard device descriptor (18 bytes).
std::vector<BYTE> MakeUsbDeviceDescriptor(WORD idVendor, WORD idProduct, WORD bcdDevice);

// ---- the std-disk gadget ------------------------------------------------------------------
// Data sectors (counted from the volume's data start) that hold the gadget's records.
constexpr DWORD kStdDiskInquirySector = 18;
constexpr DWORD kStdDiskDescriptorSector = 12500;

// What a std-disk gadget presents, field by field; every field can be changed so that each
// refusal of the identification has a one-line fixture. Defaults give a gadget the
// identification accepts, whose FAT16 volume dosfstools' fsck.fat reads.
struct StdDiskImageSpec {
    // Master boot record: the first partition entry's starting sector (byte 454) and type.
    // 0 puts the boot sector itself at sector 0 with no partition table (a "superfloppy").
    DWORD partitionStart = 2048;
    BYTE partitionType = 0x04;  // FAT16 below 32 MiB

    // Boot sector of the FAT16 volume.
    std::array<BYTE, 3> jump = {0xEB, 0x3C, 0x90};
    std::string oemName = "MSWIN4.1";     // bytes 3-10, space-padded
    WORD bytesPerSector = 512;            // 11
    BYTE sectorsPerCluster = 1;           // 13
    WORD reservedSectors = 1;             // 14
    BYTE fatCount = 2;                    // 16
    WORD rootEntries = 512;               // 17
    BYTE media = 0xF8;                    // 21
    WORD sectorsPerFat = 64;              // 22
    DWORD volumeSerial = 0x1A2B3C4D;      // 39
    std::string volumeLabel = "QX DISK";  // 43-53, space-padded
    std::string fsType = "FAT16   ";      // 54-61, space-padded
    // Boot code and its messages from byte 62 on (at most up to byte 509). Formatting tools
    // put code and texts there that reach bytes 446 to 461 (where a master boot record keeps
    // its first partition entry); empty leaves them zero.
    std::vector<BYTE> bootCode;

    // Every FAT: the first word, the second (0xFFFF: clean), then `markWord` in every other
    // word of the first `markedFatSectors` sectors (0xFFF7 marks the cluster bad, so no file
    // system ever uses the area the records live in); FAT sectors after those stay free.
    WORD firstFatWord = 0xFFF8;
    WORD markWord = 0xFFF7;
    DWORD markedFatSectors = 64;

    // The inquiry-style block at data sector 18.
    std::string vendor = "ZEPHARO";
    std::string product = "USB-MSDC DISK A";
    std::string revision = "1.00";
    std::string label = "QX-PROD.";  // bytes 36-43: "QX-PROD." or "QX-TOOLS"

    // The USB device descriptor at data sector 12500, one byte per 16-bit unit.
    WORD idVendor = 0x1F3A;
    WORD idProduct = 0x1000;
    WORD bcdDevice = 0x0100;

    // Size of the disk in sectors; 0: up to the last cluster the FAT describes (and at least
    // past the descriptor sector).
    ULONGLONG sectorCount = 0;
};

// Where the builder puts things, in absolute sectors.
struct StdDiskLayout {
    ULONGLONG bootSector = 0;  // P
    ULONGLONG fatStart = 0;    // F = P + reserved
    ULONGLONG dataStart = 0;   // D = F + FATs x sectors per FAT + root directory sectors
    ULONGLONG inquirySector = 0;
    ULONGLONG descriptorSector = 0;
    DWORD clusterCount = 0;
    ULONGLONG sectorCount = 0;  // of the whole disk
};

StdDiskLayout LayoutOf(const StdDiskImageSpec& spec);
// The same places counted from the volume's first sector, as a drive letter reaches them (the
// volume of a partitioned disk is its partition): bootSector is 0, sectorCount the volume's.
StdDiskLayout VolumeLayoutOf(const StdDiskImageSpec& spec);
SectorImage BuildStdDiskImage(const StdDiskImageSpec& spec = StdDiskImageSpec());

}  // namespace vxsim
