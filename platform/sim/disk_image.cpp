/*
 * Builds and holds sparse sector images and the byte records stored in them. SectorImage keeps
 * only written sectors, in a map keyed by sector number, and every accessor goes through Read and
 * Write, which split a byte range at sector edges; SaveTo streams the stored sectors to a file
 * with holes. LayoutOf derives sector positions from a StdDiskImageSpec, and BuildStdDiskImage
 * uses that layout to write a partition entry, a FAT16 boot sector, the FAT copies, the root
 * directory label and the two records from MakeInquiryData and MakeUsbDeviceDescriptor.
 */
#include "platform/sim/disk_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vxsim {

namespace {

// The full INQUIRY answer length; byte 4 stores it minus 5, so 91.
constexpr size_t kFullInquiryLength = 96;
constexpr WORD kMaxFat16Clusters = 65524;

// Writes exactly width bytes at offset, truncating longer text and filling the rest with pad; the
// caller must size out to hold offset + width.
void PutPadded(std::vector<BYTE>* out, size_t offset, const std::string& text, size_t width,
               BYTE pad) {
    for (size_t i = 0; i < width; ++i)
        (*out)[offset + i] = i < text.size() ? static_cast<BYTE>(text[i]) : pad;
}

// Sectors of the root directory: 32 bytes an entry.
ULONGLONG RootSectors(const StdDiskImageSpec& spec) {
    // Rounds up: 512 entries take 32 sectors, while 17 entries take 544 bytes and so 2 sectors.
    return (static_cast<ULONGLONG>(spec.rootEntries) * 32 + kSectorSize - 1) / kSectorSize;
}

// Large-file positioning for both builds' C runtimes.
int SeekTo(std::FILE* f, ULONGLONG offset) {
#if defined(_WIN32)
    return _fseeki64(f, static_cast<long long>(offset), SEEK_SET);
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
}

}  // namespace

// ---- SectorImage ----------------------------------------------------------------------------

SectorImage::SectorImage(ULONGLONG sectorCount) : m_sectorCount(sectorCount) {}

bool SectorImage::Read(ULONGLONG offset, void* out, size_t size) const {
    // Checked in this order so offset + size is never computed and cannot wrap; a zero-size access
    // at exactly ByteSize succeeds.
    if (offset > ByteSize() || size > ByteSize() - offset) return false;
    BYTE* dest = static_cast<BYTE*>(out);
    while (size > 0) {
        const ULONGLONG sector = offset / kSectorSize;
        const size_t within = static_cast<size_t>(offset % kSectorSize);
        // Each pass stays inside one sector: reading 4 bytes at offset 510 copies 2 from sector 0,
        // then 2 from sector 1.
        const size_t n = std::min(size, static_cast<size_t>(kSectorSize) - within);
        auto it = m_sectors.find(sector);
        // Sectors absent from the map read as zeros without being created, so Read never grows the
        // map.
        if (it == m_sectors.end())
            std::memset(dest, 0, n);
        else
            std::memcpy(dest, it->second.data() + within, n);
        dest += n;
        offset += n;
        size -= n;
    }
    return true;
}

bool SectorImage::Write(ULONGLONG offset, const void* in, size_t size) {
    if (offset > ByteSize() || size > ByteSize() - offset) return false;
    const BYTE* src = static_cast<const BYTE*>(in);
    while (size > 0) {
        const ULONGLONG sector = offset / kSectorSize;
        const size_t within = static_cast<size_t>(offset % kSectorSize);
        const size_t n = std::min(size, static_cast<size_t>(kSectorSize) - within);
        auto it = m_sectors.find(sector);
        // The first write to a sector stores a whole zeroed sector, so its unwritten bytes still
        // read as zero.
        if (it == m_sectors.end()) {
            std::array<BYTE, kSectorSize> zeros{};
            it = m_sectors.emplace(sector, zeros).first;
        }
        std::memcpy(it->second.data() + within, src, n);
        src += n;
        offset += n;
        size -= n;
    }
    return true;
}

std::vector<BYTE> SectorImage::Sector(ULONGLONG sector) const {
    std::vector<BYTE> out(kSectorSize, 0);
    Read(sector * kSectorSize, out.data(), out.size());
    return out;
}

WORD SectorImage::Get16(ULONGLONG offset) const {
    BYTE b[2] = {};
    Read(offset, b, sizeof b);
    return static_cast<WORD>(b[0] | (b[1] << 8));
}

DWORD SectorImage::Get32(ULONGLONG offset) const {
    BYTE b[4] = {};
    Read(offset, b, sizeof b);
    return DWORD(b[0]) | (DWORD(b[1]) << 8) | (DWORD(b[2]) << 16) | (DWORD(b[3]) << 24);
}

void SectorImage::Put16(ULONGLONG offset, WORD value) {
    const BYTE b[2] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8)};
    Write(offset, b, sizeof b);
}

void SectorImage::Put32(ULONGLONG offset, DWORD value) {
    const BYTE b[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                       static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    Write(offset, b, sizeof b);
}

void SectorImage::PutText(ULONGLONG offset, const std::string& text) {
    Write(offset, text.data(), text.size());
}

bool SectorImage::SaveTo(const std::string& path, ULONGLONG first, ULONGLONG count) const {
    if (first > m_sectorCount) return false;
    // A count of 0, or one reaching past the end, is clamped: first 10 of 100 sectors with count 0
    // saves 90; first equal to the size saves an empty file.
    if (count == 0 || count > m_sectorCount - first) count = m_sectorCount - first;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = true;
    // lower_bound starts at the first stored sector at or after first, so only stored sectors are
    // visited, each placed at its offset relative to first; skipped ranges become gaps that read
    // back as zeros.
    for (auto it = m_sectors.lower_bound(first); ok && it != m_sectors.end(); ++it) {
        if (it->first >= first + count) break;
        ok = SeekTo(f, (it->first - first) * kSectorSize) == 0 &&
             std::fwrite(it->second.data(), 1, kSectorSize, f) == kSectorSize;
    }
    // The file ends where the image does, holes included: its last byte is written.
    const BYTE zero = 0;
    if (ok && count > 0) {
        BYTE last = 0;
        // When the last byte is nonzero, its sector was already written above; otherwise one zero
        // byte at the end sets the file length. With count 100 and only sector 3 stored, the file
        // would otherwise end at 2048 bytes.
        Read((first + count) * kSectorSize - 1, &last, 1);
        if (last == 0)
            ok = SeekTo(f, count * kSectorSize - 1) == 0 && std::fwrite(&zero, 1, 1, f) == 1;
    }
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

// ---- records --------------------------------------------------------------------------------

std::vector<BYTE> MakeInquiryData(bool cdrom, const std::string& vendor, const std::string& product,
                                  const std::string& revision, const std::string& marker,
                                  size_t length) {
    std::vector<BYTE> data(kFullInquiryLength, 0);
    data[0] = cdrom ? 0x05 : 0x00;
    data[1] = 0x80;  // removable medium
    data[2] = 0x04;  // SPC-2
    data[3] = 0x02;  // response data format
    data[4] = static_cast<BYTE>(kFullInquiryLength - 5);
    PutPadded(&data, 8, vendor, 8, ' ');
    PutPadded(&data, 16, product, 16, ' ');
    PutPadded(&data, 32, revision, 4, ' ');
    PutPadded(&data, 36, marker, 8, 0);
    // Cutting to length also rewrites byte 4 to match: length 36 gives 31. A cut to 4 bytes or
    // fewer drops byte 4 entirely, and a length of 96 or more keeps the full answer.
    if (length != 0 && length < data.size()) {
        data.resize(length);
        if (length > 4) data[4] = static_cast<BYTE>(length - 5);
    }
    return data;
}

std::vector<BYTE> MakeUsbDeviceDescriptor(WORD idVendor, WORD idProduct, WORD bcdDevice) {
    return {18,
            1,  // bLength, DEVICE
            0x00,
            0x02,  // bcdUSB 2.00
            0,
            0,
            0,
            64,  // class, sub, proto, EP0
            static_cast<BYTE>(idVendor),
            static_cast<BYTE>(idVendor >> 8),
            static_cast<BYTE>(idProduct),
            static_cast<BYTE>(idProduct >> 8),
            static_cast<BYTE>(bcdDevice),
            static_cast<BYTE>(bcdDevice >> 8),
            1,
            2,
            3,
            1};  // strings: manufacturer, product, serial; one configuration
}

// ---- the std-disk gadget --------------------------------------------------------------------

StdDiskLayout LayoutOf(const StdDiskImageSpec& spec) {
    StdDiskLayout layout;
    layout.bootSector = spec.partitionStart;
    layout.fatStart = layout.bootSector + spec.reservedSectors;
    layout.dataStart = layout.fatStart +
                       static_cast<ULONGLONG>(spec.fatCount) * spec.sectorsPerFat +
                       RootSectors(spec);
    layout.inquirySector = layout.dataStart + kStdDiskInquirySector;
    layout.descriptorSector = layout.dataStart + kStdDiskDescriptorSector;
    // As many clusters as the FAT has entries for (two entries are reserved), within FAT16.
    const ULONGLONG entries = static_cast<ULONGLONG>(spec.sectorsPerFat) * (kSectorSize / 2);
    layout.clusterCount =
        static_cast<DWORD>(std::min<ULONGLONG>(entries > 2 ? entries - 2 : 0, kMaxFat16Clusters));
    const BYTE perCluster = spec.sectorsPerCluster != 0 ? spec.sectorsPerCluster : 1;
    layout.sectorCount = spec.sectorCount;
    // Defaults: data starts at 2048 + 1 + 2 x 64 + 32 = 2209 and clusters end at 2209 + 16382 =
    // 18591, past the descriptor at 14709, so the disk is 18591 sectors.
    if (layout.sectorCount == 0)
        layout.sectorCount = std::max<ULONGLONG>(
            layout.dataStart + static_cast<ULONGLONG>(layout.clusterCount) * perCluster,
            layout.descriptorSector + 1);
    return layout;
}

StdDiskLayout VolumeLayoutOf(const StdDiskImageSpec& spec) {
    // Shifts every absolute position by the partition start; clusterCount is a count, not a
    // position, so it stays. With the defaults, dataStart becomes 161 and sectorCount 16543.
    StdDiskLayout layout = LayoutOf(spec);
    const ULONGLONG first = layout.bootSector;
    layout.bootSector = 0;
    layout.fatStart -= first;
    layout.dataStart -= first;
    layout.inquirySector -= first;
    layout.descriptorSector -= first;
    layout.sectorCount -= first;
    return layout;
}

SectorImage BuildStdDiskImage(const StdDiskImageSpec& spec) {
    const StdDiskLayout layout = LayoutOf(spec);
    SectorImage image(layout.sectorCount);
    const ULONGLONG boot = layout.bootSector * kSectorSize;
    const ULONGLONG volumeSectors = layout.sectorCount - layout.bootSector;

    // Master boot record, unless the volume starts at sector 0.
    if (layout.bootSector != 0) {
        const ULONGLONG entry = 446;
        const BYTE chs[3] = {0xFE, 0xFF, 0xFF};  // beyond CHS reach: use the LBA fields
        // The entry at 446 takes start CHS at +1, type at +4, end CHS at +5, first LBA at +8 and
        // the sector count at +12, the count capped to 32 bits.
        image.Write(entry + 1, chs, 3);
        image.Write(entry + 4, &spec.partitionType, 1);
        image.Write(entry + 5, chs, 3);
        image.Put32(entry + 8, spec.partitionStart);
        image.Put32(entry + 12, static_cast<DWORD>(std::min<ULONGLONG>(volumeSectors, 0xFFFFFFFF)));
        image.Put16(510, 0xAA55);
    }

    // Boot sector.
    image.Write(boot, spec.jump.data(), spec.jump.size());
    // One 11-byte buffer serves the OEM name (8), label (11) and type (8); PutPadded overwrites
    // just the first width bytes each time, and only that many are written out.
    std::vector<BYTE> text(11, ' ');
    PutPadded(&text, 0, spec.oemName, 8, ' ');
    image.Write(boot + 3, text.data(), 8);
    image.Put16(boot + 11, spec.bytesPerSector);
    image.Write(boot + 13, &spec.sectorsPerCluster, 1);
    image.Put16(boot + 14, spec.reservedSectors);
    image.Write(boot + 16, &spec.fatCount, 1);
    image.Put16(boot + 17, spec.rootEntries);
    // Total sectors go in the 16-bit field when they fit, otherwise in the 32-bit field at 32 with
    // this one left 0; the defaults' 16543 uses the 16-bit field.
    image.Put16(boot + 19, volumeSectors < 0x10000 ? static_cast<WORD>(volumeSectors) : 0);
    image.Write(boot + 21, &spec.media, 1);
    image.Put16(boot + 22, spec.sectorsPerFat);
    image.Put16(boot + 24, 63);                   // sectors per track
    image.Put16(boot + 26, 255);                  // heads
    image.Put32(boot + 28, spec.partitionStart);  // hidden sectors
    image.Put32(boot + 32, volumeSectors < 0x10000 ? 0
                                                   : static_cast<DWORD>(std::min<ULONGLONG>(
                                                         volumeSectors, 0xFFFFFFFF)));
    const BYTE drive[3] = {0x80, 0x00, 0x29};  // drive number, reserved, extended signature
    image.Write(boot + 36, drive, 3);
    image.Put32(boot + 39, spec.volumeSerial);
    PutPadded(&text, 0, spec.volumeLabel, 11, ' ');
    image.Write(boot + 43, text.data(), 11);
    PutPadded(&text, 0, spec.fsType, 8, ' ');
    image.Write(boot + 54, text.data(), 8);
    // Boot code is cut at 448 bytes, so it stops before the two bytes at 510.
    image.Write(boot + 62, spec.bootCode.data(), std::min<size_t>(spec.bootCode.size(), 510 - 62));
    image.Put16(boot + 510, 0xAA55);

    // FATs, all alike.
    for (BYTE n = 0; n < spec.fatCount; ++n) {
        const ULONGLONG fat = (layout.fatStart + static_cast<ULONGLONG>(n) * spec.sectorsPerFat);
        // Marking stops at the FAT's own size, so a markedFatSectors larger than sectorsPerFat
        // cannot spill into the next copy or the root directory.
        const DWORD marked = std::min<DWORD>(spec.markedFatSectors, spec.sectorsPerFat);
        std::vector<BYTE> sector(kSectorSize);
        for (DWORD i = 0; i < marked; ++i) {
            for (DWORD w = 0; w < kSectorSize / 2; ++w) {
                WORD value = spec.markWord;
                if (i == 0 && w == 0) value = spec.firstFatWord;
                // Only the first FAT sector carries the two reserved words; the buffer is fully
                // rewritten on each pass, so later sectors hold markWord throughout.
                if (i == 0 && w == 1) value = 0xFFFF;
                sector[2 * w] = static_cast<BYTE>(value);
                sector[2 * w + 1] = static_cast<BYTE>(value >> 8);
            }
            image.Write((fat + i) * kSectorSize, sector.data(), sector.size());
        }
        if (marked == 0 && spec.sectorsPerFat != 0) {
            image.Put16(fat * kSectorSize, spec.firstFatWord);
            image.Put16(fat * kSectorSize + 2, 0xFFFF);
        }
    }

    // The root directory's first entry carries the volume label too, as formatting writes it.
    if (!spec.volumeLabel.empty()) {
        PutPadded(&text, 0, spec.volumeLabel, 11, ' ');
        const ULONGLONG root = (layout.dataStart - RootSectors(spec)) * kSectorSize;
        image.Write(root, text.data(), 11);
        const BYTE attribute = 0x08;  // volume label
        image.Write(root + 11, &attribute, 1);
    }

    // The records.
    const std::vector<BYTE> inquiry =
        MakeInquiryData(false, spec.vendor, spec.product, spec.revision, spec.label);
    // If spec.sectorCount ends before this sector, Write fails and the record is left out with no
    // error reported.
    image.Write(layout.inquirySector * kSectorSize, inquiry.data(), inquiry.size());
    const std::vector<BYTE> descriptor =
        MakeUsbDeviceDescriptor(spec.idVendor, spec.idProduct, spec.bcdDevice);
    // Each descriptor byte is followed by a zero byte, so the 18-byte descriptor takes 36 bytes,
    // low byte first in each 16-bit unit.
    std::vector<BYTE> stored(2 * descriptor.size(), 0);
    for (size_t i = 0; i < descriptor.size(); ++i) stored[2 * i] = descriptor[i];
    image.Write(layout.descriptorSector * kSectorSize, stored.data(), stored.size());
    return image;
}

}  // namespace vxsim
