// Identification of the makers' removable disks on the simulated machine: the volume's shape,
// the marked FAT, the stored device descriptor and the inquiry-style block, each refusal shown
// by a one-line change of the gadget image or the filter.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QXMassStorageDevice.h"
#include "QXStdDiskRWDeviceAuthorize.h"
#include "stddisk_fixture.h"

namespace {

using vxsim::StdDiskImageSpec;
using vxtest::DiskMachine;

// Each test gets its own fixture, so the filter in m_filter and the agent configuration in
// m_config can be changed by one test without reaching the others.
class StdDiskIdentify : public DiskMachine {
protected:
    // Puts the gadget image of `spec` (then changed by `tweak`) on E: and asks the
    // identification about it, the device opened as the agent opens it.
    int Identify(const StdDiskImageSpec& spec,
                 const std::function<void(vxsim::SectorImage&)>& tweak = nullptr,
                 int bProduction = 1) {
        // E: is taken away before it is built again, so each call in a loop of cases starts from a
        // fresh image and does not inherit the last case's tweak.
        vxsim::RemoveVolume('E');
        vxsim::VolumeSpec volume;
        volume.letter = 'E';
        volume.image = vxsim::BuildStdDiskImage(spec);
        // The tweak runs on the built sectors, so a raw byte written here overrides whatever the
        // spec produced at that offset.
        if (tweak) tweak(volume.image);
        // m_disk keeps the volume after this call returns, which lets a test read the identified
        // image or count its requests afterwards.
        m_disk = vxsim::AddVolume(volume);
        C_QXStdDiskRWDevice* pDevice = NewDevice();
        // -1 stays only when the device could not be opened, which keeps a failed open apart from
        // a refusal (0).
        int bAccepted = -1;
        // OpenInternal is the shared open with no dismount, so the volume stays mounted while it
        // is examined.
        if (pDevice->OpenInternal() == USBDEV_OK) {
            C_QXStdDiskRWDeviceAuthorize authorize(&m_config);
            bAccepted = authorize.Authorize(pDevice, bProduction);
        }
        // The reference is dropped whether or not the open worked, so no handle carries over to
        // the next case.
        pDevice->Release();
        return bAccepted;
    }
};

TEST_F(StdDiskIdentify, TheVolumesShape) {
    const struct {
        const char* what;
        std::function<void(StdDiskImageSpec&)> change;
        int bAccepted;
    } cases[] = {
        {"the gadget as built", [](StdDiskImageSpec&) {}, 1},
        {"volume at sector 0", [](StdDiskImageSpec& s) { s.partitionStart = 0; }, 1},
        {"volume at sector 63", [](StdDiskImageSpec& s) { s.partitionStart = 63; }, 1},
        // The volume handle starts at the partition, wherever it lies on the disk.
        {"volume at 2 GiB of its disk", [](StdDiskImageSpec& s) { s.partitionStart = 4194304; }, 1},
        {"jump EB 3C 00",
         [](StdDiskImageSpec& s) {
             // With an EB jump the third byte must stay as built: both this case and the next are
             // refused, while E9 passes with any two bytes after it.
             s.jump = {0xEB, 0x3C, 0x00};
         },
         0},
        {"jump EB 3C 91",
         [](StdDiskImageSpec& s) {
             s.jump = {0xEB, 0x3C, 0x91};
         },
         0},
        {"jump E9 00 00",
         [](StdDiskImageSpec& s) {
             s.jump = {0xE9, 0x00, 0x00};
         },
         1},
        {"jump E9 12 34",
         [](StdDiskImageSpec& s) {
             s.jump = {0xE9, 0x12, 0x34};
         },
         1},
        {"no jump",
         [](StdDiskImageSpec& s) {
             s.jump = {0x00, 0x3C, 0x90};
         },
         0},
        {"OEM name MSDOS5.0", [](StdDiskImageSpec& s) { s.oemName = "MSDOS5.0"; }, 0},
        {"FAT12", [](StdDiskImageSpec& s) { s.fsType = "FAT12"; }, 0},
        {"FAT32", [](StdDiskImageSpec& s) { s.fsType = "FAT32"; }, 0},
        {"fat16 in lower case", [](StdDiskImageSpec& s) { s.fsType = "fat16"; }, 0},
        {"4096-byte sectors", [](StdDiskImageSpec& s) { s.bytesPerSector = 4096; }, 0},
        {"256 root entries", [](StdDiskImageSpec& s) { s.rootEntries = 256; }, 0},
        {"63 sectors per FAT", [](StdDiskImageSpec& s) { s.sectorsPerFat = 63; }, 0},
        {"65 sectors per FAT, the last one free", [](StdDiskImageSpec& s) { s.sectorsPerFat = 65; },
         1},
        {"only 63 FAT sectors marked", [](StdDiskImageSpec& s) { s.markedFatSectors = 63; }, 0},
        {"first FAT word FFF0", [](StdDiskImageSpec& s) { s.firstFatWord = 0xFFF0; }, 0},
        {"clusters marked FFFF", [](StdDiskImageSpec& s) { s.markWord = 0xFFFF; }, 1},
        {"clusters free", [](StdDiskImageSpec& s) { s.markWord = 0x0000; }, 0},
        {"four reserved sectors, one FAT",
         [](StdDiskImageSpec& s) {
             s.reservedSectors = 4;
             s.fatCount = 1;
         },
         1},
    };
    // A fresh default spec per case means each entry changes one thing only.
    for (const auto& c : cases) {
        StdDiskImageSpec spec;
        c.change(spec);
        EXPECT_EQ(c.bAccepted, Identify(spec)) << c.what;
    }
}

// One free-cluster word anywhere in the first 64 sectors of the first FAT refuses the disk.
TEST_F(StdDiskIdentify, TheFatScan) {
    const StdDiskImageSpec spec;
    // fatStart is in sectors on the image, so this is a byte offset on the image, not on the
    // volume; it moves with partitionStart.
    const ULONGLONG fat = vxsim::LayoutOf(spec).fatStart * 512;
    const struct {
        const char* what;
        ULONGLONG offset;  // of the word set to 0
        int bAccepted;
    } cases[] = {
        {"second word", fat + 2, 0},
        {"within sector 40", fat + 40 * 512 + 100, 0},
        {"last word of sector 63", fat + 63 * 512 + 510, 0},
        {"first word of sector 64 (beyond the scan)", fat + 64 * 512, 1},
        {"in the second FAT (not scanned)", fat + 64 * 512 + 40 * 512, 1},
    };
    // Writing 0 makes that word a free cluster, which is what the scan refuses.
    for (const auto& c : cases)
        EXPECT_EQ(c.bAccepted, Identify(spec, [&](vxsim::SectorImage& i) { i.Put16(c.offset, 0); }))
            << c.what;

    // F8 FF, then nothing but FF bytes: the first sector passes.
    StdDiskImageSpec ends = spec;
    // Marking every cluster FFFF leaves F8 FF followed by FF bytes only, which the read below
    // confirms.
    ends.markWord = 0xFFFF;
    EXPECT_EQ(1, Identify(ends));
    // m_disk now holds the image from the last Identify, so this reads the FAT that was just
    // accepted.
    EXPECT_EQ((std::vector<BYTE>{0xF8, 0xFF, 0xFF, 0xFF, 0xFF}),
              std::vector<BYTE>(m_disk.endpoint->ReadDisk(fat, 5)));
}

TEST_F(StdDiskIdentify, TheStoredDescriptorAndTheInquiryStyleBlock) {
    const struct {
        const char* what;
        std::function<void(StdDiskImageSpec&)> change;
        int bProduction;
        int bAccepted;
    } cases[] = {
        {"other idVendor", [](StdDiskImageSpec& s) { s.idVendor = 0x1F3B; }, 1, 0},
        {"other idProduct", [](StdDiskImageSpec& s) { s.idProduct = 0x1001; }, 1, 0},
        {"other bcdDevice", [](StdDiskImageSpec& s) { s.bcdDevice = 0x0101; }, 1, 0},
        {"other vendor", [](StdDiskImageSpec& s) { s.vendor = "ZEPHARX"; }, 1, 0},
        {"other product", [](StdDiskImageSpec& s) { s.product = "USB-MSDC DISK B"; }, 1, 0},
        {"vendor all spaces", [](StdDiskImageSpec& s) { s.vendor = ""; }, 1, 0},
        {"product all spaces", [](StdDiskImageSpec& s) { s.product = ""; }, 1, 0},
        {"underscores where the filter has spaces",
         [](StdDiskImageSpec& s) { s.product = "USB-MSDC_DISK_A"; }, 1, 1},
        {"underscores stay part of the vendor", [](StdDiskImageSpec& s) { s.vendor = "ZEPHARO_"; },
         1, 0},
        {"tools label, production wanted", [](StdDiskImageSpec& s) { s.label = "QX-TOOLS"; }, 1, 0},
        {"tools label, tools wanted", [](StdDiskImageSpec& s) { s.label = "QX-TOOLS"; }, 0, 1},
        {"production label, tools wanted", [](StdDiskImageSpec&) {}, 0, 0},
        {"label in lower case", [](StdDiskImageSpec& s) { s.label = "qx-prod."; }, 1, 0},
        {"disk ends before the descriptor",
         [](StdDiskImageSpec& s) { s.sectorCount = vxsim::LayoutOf(s).descriptorSector; }, 1, 0},
    };
    for (const auto& c : cases) {
        StdDiskImageSpec spec;
        c.change(spec);
        // bProduction chooses which label is wanted: 1 asks for the production label, 0 for the
        // tools label.
        EXPECT_EQ(c.bAccepted, Identify(spec, nullptr, c.bProduction)) << c.what;
    }
}

TEST_F(StdDiskIdentify, TheVendorIsTrimmedOfSpacesOnly) {
    // The test filter's vendor is replaced, so only a disk reporting ACME can match from here on.
    std::strcpy(m_filter.szVendor, "ACME");
    StdDiskImageSpec spec;
    spec.vendor = "ACME";  // ACME and four spaces
    EXPECT_EQ(1, Identify(spec));
    // Underscores are not trimmed, so ACME____ is eight characters against four and is refused.
    spec.vendor = "ACME____";
    EXPECT_EQ(0, Identify(spec));
    // A zero byte stays in the text, where it ends it as a string.
    const ULONGLONG block = vxsim::LayoutOf(spec).inquirySector * 512;
    // Zero bytes over the padding end the string at four characters, so it matches just as spaces
    // do.
    EXPECT_EQ(1, Identify(spec, [&](vxsim::SectorImage& i) {
                  i.PutText(block + 8, std::string("ACME\0\0\0\0", 8));
              }));
    // The filter's strings are not trimmed: a trailing space is a character to match.
    std::strcpy(m_filter.szVendor, "ACME ");
    spec.vendor = "ACME";
    EXPECT_EQ(0, Identify(spec));
}

TEST_F(StdDiskIdentify, PZeroGivesDataStart161AndTheBlockAt179) {
    StdDiskImageSpec spec;
    spec.partitionStart = 0;
    ASSERT_EQ(1, Identify(spec));

    C_QXStdDiskRWDevice* pDevice = NewDevice();
    ASSERT_EQ(USBDEV_OK, pDevice->OpenInternal());
    C_QXStdDiskRWDeviceAuthorize authorize(&m_config);
    // Requests are cleared so that only the layout check's reads are counted below.
    m_disk.endpoint->ClearRequests();
    ASSERT_EQ(1, authorize.CheckVolumeLayout(pDevice));
    std::vector<vxsim::VolumeRequest> reads = m_disk.endpoint->Requests();
    ASSERT_EQ(66u, reads.size());  // sector 0, the boot sector (0 again), FAT sectors 1 to 64
    EXPECT_EQ(0u, reads[1].offset);
    // The last FAT read is sector 64, so with partitionStart 0 the first FAT covers sectors 1 to
    // 64. 1 reserved plus two FATs of 64 gives 129, and 32 more sectors bring the data start to
    // 161.
    EXPECT_EQ(64u * 512, reads[65].offset);

    m_disk.endpoint->ClearRequests();
    BYTE abBlock[50] = {};
    ASSERT_EQ(1, authorize.Inquiry(pDevice, abBlock, sizeof abBlock));
    reads = m_disk.endpoint->Requests();
    ASSERT_EQ(1u, reads.size());
    // 179 is 161 + 18: the block sits in data sector 18, the sector the device tests read with
    // ReadDataSectors.
    EXPECT_EQ(179u * 512, reads[0].offset);
    // The label occupies the block's bytes 36 to 43.
    EXPECT_EQ(0, std::memcmp(abBlock + 36, "QX-PROD.", 8));

    BYTE abDescriptor[18] = {};
    ASSERT_EQ(1, authorize.ReadDeviceDescriptor(pDevice, abDescriptor));
    EXPECT_EQ(vxsim::MakeUsbDeviceDescriptor(0x1F3A, 0x1000, 0x0100),
              std::vector<BYTE>(abDescriptor, abDescriptor + 18));
    // The descriptor is the last read, 12500 sectors past the data start: 12661 × 512 bytes.
    EXPECT_EQ((161u + 12500) * 512, m_disk.endpoint->Requests().back().offset);
    pDevice->Release();
}

TEST_F(StdDiskIdentify, OnlyARemovableDiskConfigurationMatches) {
    C_QXStdDiskRWDeviceAuthorize disk(&m_config);
    // The underscores in the product match the filter's spaces, as in the image cases.
    EXPECT_EQ(1, disk.MatchDiskStrings("ZEPHARO", "USB-MSDC_DISK_A"));
    // A prefix of the filter's product is not enough; the whole string has to match.
    EXPECT_EQ(0, disk.MatchDiskStrings("ZEPHARO", "USB-MSDC DISK"));
    EXPECT_EQ(1, disk.MatchIds(0x1F3A, 0x1000, 0x0100));
    // Only bcdDevice differs here, and that alone refuses the device.
    EXPECT_EQ(0, disk.MatchIds(0x1F3A, 0x1000, 0x0200));

    UsbAgentConfig massStorage = m_config;
    // Only the device type changes, yet below the same strings and ids no longer match.
    massStorage.nDeviceType = QXUSB_DEVTYPE_MASS_STORAGE;
    C_QXStdDiskRWDeviceAuthorize other(&massStorage);
    EXPECT_EQ(0, other.MatchDiskStrings("ZEPHARO", "USB-MSDC DISK A"));
    EXPECT_EQ(0, other.MatchIds(0x1F3A, 0x1000, 0x0100));

    // Filter strings that fill their 32 bytes are read no further.
    std::memset(m_filter.szVendor, 'A', sizeof m_filter.szVendor);
    std::memset(m_filter.szProduct, 'B', sizeof m_filter.szProduct);
    // Eight A's and sixteen B's are refused against the full-width filter strings.
    EXPECT_EQ(0, disk.MatchDiskStrings("AAAAAAAA", "BBBBBBBBBBBBBBBB"));

    // A device of another family has no removable-disk face.
    C_QXMassStorageDevice* pStorage = new C_QXMassStorageDevice(C_QXUsbDeviceInfo());
    EXPECT_EQ(nullptr, disk.GetStdDiskInterface(pStorage));
    EXPECT_EQ(0, disk.Authorize(pStorage, 1));
    pStorage->Release();
}

}  // namespace
