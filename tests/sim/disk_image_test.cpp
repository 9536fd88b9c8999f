// Sparse sector images and the std-disk gadget image: where the builder puts every field, and
// that dosfstools' fsck.fat takes the gadget's volume for a sound FAT16 file system.
#include "platform/sim/disk_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/host_tools.h"

namespace {

// Reads size bytes at a byte offset into a string, so byte fields and fixed-width text compare
// directly.
std::string Text(const vxsim::SectorImage& image, ULONGLONG offset, size_t size) {
    std::string out(size, '\0');
    image.Read(offset, &out[0], size);
    return out;
}

TEST(SectorImage, IsSparseAndRefusesRangesOutsideIt) {
    // 2 GiB and a bit: only the sectors written cost memory.
    vxsim::SectorImage image(4194304ULL + 16);
    EXPECT_EQ((4194304ULL + 16) * 512, image.ByteSize());
    const std::string hello = "hello across a sector boundary";
    // Starts 10 bytes before the 2 GiB mark, so the write spans sectors 4194303 and 4194304.
    ASSERT_TRUE(image.Write(4194304ULL * 512 - 10, hello.data(), hello.size()));
    EXPECT_EQ(hello, Text(image, 4194304ULL * 512 - 10, hello.size()));
    // Sector 17 was never written and reads as zeros.
    EXPECT_EQ(std::vector<BYTE>(512, 0), image.Sector(17));

    BYTE byte = 0xAA;
    EXPECT_TRUE(image.Write(image.ByteSize() - 1, &byte, 1));
    // From the last byte, two bytes would end one past the image, so the write fails.
    EXPECT_FALSE(image.Write(image.ByteSize() - 1, hello.data(), 2));
    EXPECT_FALSE(image.Read(image.ByteSize(), &byte, 1));
    // An offset of all ones would wrap when the length is added; it is refused.
    EXPECT_FALSE(image.Write(~0ULL, &byte, 1));
    // A zero-length read at the very end succeeds.
    EXPECT_TRUE(image.Read(image.ByteSize(), &byte, 0));
}

TEST(SectorImage, SavesAsASparseFileOfItsWholeSize) {
    vxsim::SectorImage image(100);
    // Byte 4 of sector 10, stored low byte first.
    image.Put32(512 * 10 + 4, 0x11223344);
    // The process id in the name keeps parallel runs from sharing a file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vx-image-" + std::to_string(getpid())))
            .string();
    // Saves 5 sectors from sector 10: 2560 bytes, with the value at file bytes 4 to 7 as 44 33 22
    // 11.
    ASSERT_TRUE(image.SaveTo(path, 10, 5));
    EXPECT_EQ(5u * 512, std::filesystem::file_size(path));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    BYTE bytes[8] = {};
    ASSERT_EQ(8u, std::fread(bytes, 1, 8, f));
    std::fclose(f);
    EXPECT_EQ(0x44, bytes[4]);
    EXPECT_EQ(0x11, bytes[7]);
    // With no range the whole image is saved, 100 sectors.
    ASSERT_TRUE(image.SaveTo(path));
    EXPECT_EQ(100u * 512, std::filesystem::file_size(path));
    std::remove(path.c_str());
}

TEST(StdDiskImage, PutsEveryFieldWhereTheGadgetKeepsIt) {
    const vxsim::StdDiskImageSpec spec;
    const vxsim::SectorImage image = vxsim::BuildStdDiskImage(spec);
    const vxsim::StdDiskLayout layout = vxsim::LayoutOf(spec);
    // Boot sector at the default partition start 2048, one reserved sector, two 64-sector FATs and
    // 32 root-directory sectors (512 entries of 32 bytes), so data starts at 2209.
    EXPECT_EQ(2048u, layout.bootSector);
    EXPECT_EQ(2049u, layout.fatStart);
    EXPECT_EQ(2049u + 128 + 32, layout.dataStart);
    EXPECT_EQ(16382u, layout.clusterCount);
    // One sector per cluster, so the volume ends 16382 sectors after the data start.
    EXPECT_EQ(layout.dataStart + 16382, layout.sectorCount);

    // Master boot record.
    EXPECT_EQ(2048u, image.Get32(454));
    EXPECT_EQ(layout.sectorCount - 2048, image.Get32(458));
    EXPECT_EQ(0xAA55, image.Get16(510));
    // Boot sector.
    const ULONGLONG boot = 2048ULL * 512;
    EXPECT_EQ(std::string("\xEB\x3C\x90MSWIN4.1", 11), Text(image, boot, 11));
    // Standard FAT boot-sector offsets: bytes per sector at 11, reserved sectors at 14, FAT count
    // at 16, root entries at 17, media byte at 21, sectors per FAT at 22, serial at 39, type at
    // 54.
    EXPECT_EQ(512, image.Get16(boot + 11));
    EXPECT_EQ(1, image.Get16(boot + 14));
    EXPECT_EQ(2, image.Sector(2048)[16]);
    EXPECT_EQ(512, image.Get16(boot + 17));
    EXPECT_EQ(0xF8, image.Sector(2048)[21]);
    EXPECT_EQ(64, image.Get16(boot + 22));
    EXPECT_EQ(0x1A2B3C4Du, image.Get32(boot + 39));
    EXPECT_EQ("FAT16   ", Text(image, boot + 54, 8));
    EXPECT_EQ(0xAA55, image.Get16(boot + 510));
    // Both FATs: 0xFFF8, 0xFFFF, then bad clusters to the end of sector 63.
    for (ULONGLONG fat : {layout.fatStart, layout.fatStart + 64}) {
        EXPECT_EQ(0xFFF8, image.Get16(fat * 512));
        EXPECT_EQ(0xFFFF, image.Get16(fat * 512 + 2));
        EXPECT_EQ(0xFFF7, image.Get16(fat * 512 + 4));
        EXPECT_EQ(0xFFF7, image.Get16((fat + 63) * 512 + 510));
    }
    // The records.
    const std::vector<BYTE> inquiry = image.Sector(layout.dataStart + 18);
    EXPECT_EQ("ZEPHARO USB-MSDC DISK A 1.00QX-PROD.",
              std::string(inquiry.begin() + 8, inquiry.begin() + 44));
    // Each descriptor byte is stored in its own 16-bit word with a zero high byte.
    const std::vector<BYTE> stored = image.Sector(layout.dataStart + 12500);
    const std::vector<BYTE> descriptor = vxsim::MakeUsbDeviceDescriptor(0x1F3A, 0x1000, 0x0100);
    for (size_t i = 0; i < descriptor.size(); ++i) {
        EXPECT_EQ(descriptor[i], stored[2 * i]) << i;
        EXPECT_EQ(0, stored[2 * i + 1]) << i;
    }
    // Descriptor bytes 8 and 9 are idVendor, low byte first.
    EXPECT_EQ(0x3A, descriptor[8]);
    EXPECT_EQ(0x1F, descriptor[9]);
}

TEST(StdDiskImage, AVolumeAtSectorZeroHasNoPartitionTable) {
    vxsim::StdDiskImageSpec spec;
    spec.partitionStart = 0;
    const vxsim::SectorImage image = vxsim::BuildStdDiskImage(spec);
    const vxsim::StdDiskLayout layout = vxsim::LayoutOf(spec);
    EXPECT_EQ(161u, layout.dataStart);  // 1 + 2 x 64 + 32
    // 161 + 18 sectors.
    EXPECT_EQ(179u, layout.inquirySector);
    EXPECT_EQ(0u, image.Get32(454));  // where a partition table would say where the volume is
    // The boot sector is sector 0 here, so the OEM name starts at byte 3.
    EXPECT_EQ("MSWIN4.1", Text(image, 3, 8));
    EXPECT_EQ("QX-PROD.", Text(image, 179 * 512 + 36, 8));
}

TEST(StdDiskImage, EveryFieldCanBeChanged) {
    vxsim::StdDiskImageSpec spec;
    spec.partitionStart = 63;
    spec.jump = {0xE9, 0x00, 0x00};
    spec.oemName = "mkfs.fat";
    spec.fsType = "FAT12";
    // Only the boot-sector field takes 4096; the offsets below still step in 512-byte sectors.
    spec.bytesPerSector = 4096;
    spec.reservedSectors = 4;
    spec.fatCount = 1;
    spec.sectorsPerFat = 80;
    spec.markedFatSectors = 10;
    spec.markWord = 0xFFFF;
    spec.firstFatWord = 0xFFF0;
    spec.volumeSerial = 0x0000ABCD;
    spec.vendor = "ACME";
    spec.label = "QX-TOOLS";
    spec.idVendor = 0x1234;
    const vxsim::SectorImage image = vxsim::BuildStdDiskImage(spec);
    const ULONGLONG boot = 63 * 512;
    EXPECT_EQ(63u, image.Get32(454));
    EXPECT_EQ(0xE9, image.Sector(63)[0]);
    EXPECT_EQ("mkfs.fat", Text(image, boot + 3, 8));
    EXPECT_EQ("FAT12   ", Text(image, boot + 54, 8));
    EXPECT_EQ(4096, image.Get16(boot + 11));
    EXPECT_EQ(0x0000ABCDu, image.Get32(boot + 39));
    // Boot sector at 63 plus 4 reserved sectors.
    const ULONGLONG fat = 63 + 4;
    EXPECT_EQ(0xFFF0, image.Get16(fat * 512));
    // Ten marked sectors, 0 to 9, so sector 9's last word carries markWord.
    EXPECT_EQ(0xFFFF, image.Get16((fat + 9) * 512 + 510));
    EXPECT_EQ(0, image.Get16((fat + 10) * 512));  // past the marked sectors: free
    // One FAT of 80 sectors, then 32 root-directory sectors, before the data.
    const ULONGLONG data = fat + 80 + 32;
    EXPECT_EQ("ACME    ", Text(image, (data + 18) * 512 + 8, 8));
    EXPECT_EQ("QX-TOOLS", Text(image, (data + 18) * 512 + 36, 8));
    // idVendor's bytes 8 and 9 land at offsets 16 and 18 under the two-byte stride.
    EXPECT_EQ(0x34, image.Sector(data + 12500)[16]);
    EXPECT_EQ(0x12, image.Sector(data + 12500)[18]);
}

// fsck.fat (dosfstools) reads the gadget's volume without changing anything (-n) and finds
// nothing to mend; every cluster is taken (marked bad), so the file system offers no space to
// anyone.
TEST(StdDiskImage, FsckFatReadsTheVolumeAsSoundFat16) {
    const std::string fsck = vxtest::FindTool("fsck.fat");
    ASSERT_NE("", fsck) << "fsck.fat (dosfstools) is missing: run scripts/setup";
    const vxsim::StdDiskImageSpec spec;
    const vxsim::SectorImage image = vxsim::BuildStdDiskImage(spec);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vx-fsck-" + std::to_string(getpid()) + ".img"))
            .string();
    // Saved from the partition start, so the file begins with the boot sector as a bare volume.
    ASSERT_TRUE(image.SaveTo(path, spec.partitionStart));
    std::string output;
    // ShellQuote keeps the temporary path a single argument.
    const int status = vxtest::RunCommand(fsck + " -n -v " + vxtest::ShellQuote(path), &output);
    // Removed before the checks so a failed expectation leaves no file behind.
    std::remove(path.c_str());
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("16382 data clusters")) << output;
    EXPECT_NE(std::string::npos, output.find("1 files, 16382/16382 clusters")) << output;
    // The one "file" is the volume label. Nothing it would change: no label to drop, no FAT copies
    // that differ, no lost chains.
    for (const char* pszComplaint : {"Auto-removing", "differ", "Reclaim", "Free cluster", "lost"})
        EXPECT_EQ(std::string::npos, output.find(pszComplaint)) << output;
}

}  // namespace
