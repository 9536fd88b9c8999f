// The removable-disk family against independent tools: a FAT16 volume that dosfstools'
// mkfs.fat formats inside a partition that util-linux's sfdisk makes, served as drive E: from
// the very file. The enumerator reads the volume ID mkfs.fat was given (and blkid reports),
// and the identification refuses the fresh volume because its FAT has free clusters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "QXStdDiskRWDeviceAuthorize.h"
#include "QXStdDiskRWDeviceEnumerator.h"
#include "stddisk_fixture.h"
#include "tests/support/host_tools.h"

namespace {

namespace fs = std::filesystem;
using vxtest::RunCommand;
using vxtest::ShellQuote;

constexpr ULONGLONG kPartitionStart = 2048;
constexpr ULONGLONG kPartitionSectors = 16384;  // 8 MiB: FAT16 with 64 sectors per FAT

class RealToolsDisk : public ::testing::Test {
protected:
    void SetUp() override {
        SYSTEMTIME start = {2026, 3, 2, 10, 9, 0, 0, 0};
        vxsim::UseManualClock(start);  // Open's waits take no real time
        m_path =
            (fs::temp_directory_path() / ("vx-mkfs-" + std::to_string(getpid()) + ".img")).string();
        for (const char* pszTool : {"sfdisk", "mkfs.fat", "blkid"}) {
            m_tools[pszTool] = vxtest::FindTool(pszTool);
            ASSERT_NE("", m_tools[pszTool]) << pszTool << " is missing: run scripts/setup";
        }
        std::string out;
        fs::remove(m_path);
        {
            std::FILE* f = std::fopen(m_path.c_str(), "wb");
            ASSERT_NE(nullptr, f);
            std::fclose(f);
        }
        fs::resize_file(m_path, (kPartitionStart + kPartitionSectors) * 512);
        ASSERT_EQ(0,
                  RunCommand("printf 'label: dos\\nstart=2048, type=6\\n' | " + m_tools["sfdisk"] +
                                 " -q --no-reread --no-tell-kernel " + ShellQuote(m_path),
                             &out))
            << out;
        // The volume ID given in lower case: it is a number, shown in upper case.
        ASSERT_EQ(0, RunCommand(m_tools["mkfs.fat"] +
                                    " -F 16 -i 0a1b2c3d -n TOOL -r 512 -s 1 -S 512 -f 2 -R 1 "
                                    "-h 2048 --offset=2048 " +
                                    ShellQuote(m_path) + " 8192",
                                &out))
            << out;
    }
    void TearDown() override { fs::remove(m_path); }

    std::string m_path;
    std::map<std::string, std::string> m_tools;
};

TEST_F(RealToolsDisk, TheVolumeIdIsTheSerialAndBlkidAgrees) {
    std::string out;
    ASSERT_EQ(0, RunCommand(m_tools["blkid"] + " -p -O " + std::to_string(kPartitionStart * 512) +
                                " -o value -s UUID " + ShellQuote(m_path),
                            &out))
        << out;
    EXPECT_EQ("0A1B-2C3D\n", out);

    vxsim::VolumeSpec volume;
    volume.letter = 'E';
    volume.imageFile = m_path;
    vxsim::AddVolume(volume);
    UsbAgentConfig config = {QXUSB_DEVTYPE_STD_DISK, 0, nullptr};
    C_QXStdDiskRWDeviceEnumerator enumerator(&config);
    char szSerial[256] = {};
    ASSERT_EQ(1, enumerator.ReadVolumeSerial("\\\\?\\E:", szSerial, sizeof szSerial));
    EXPECT_STREQ("\\\\?\\E:0A1B2C3D", szSerial);
    // The same eight digits as blkid's, without its dash.
    EXPECT_EQ(out.substr(0, 4) + out.substr(5, 4), std::string(szSerial).substr(6));
}

// mkfs.fat writes its own OEM name; with Windows' in its place the fresh volume has the shape
// the identification wants, and what still refuses it is the FAT: its clusters are free. Once
// the first 64 FAT sectors are marked, the same volume passes.
TEST_F(RealToolsDisk, AFreshVolumeIsRefusedForItsFreeClusters) {
    vxsim::VolumeSpec volume;
    volume.letter = 'E';
    volume.imageFile = m_path;
    const vxsim::Volume e = vxsim::AddVolume(volume);
    StdDiskFilter filter = vxtest::GadgetDiskFilter();
    UsbAgentConfig config = {QXUSB_DEVTYPE_STD_DISK, 0, &filter};
    C_QXStdDiskRWDeviceAuthorize authorize(&config);
    C_QXStdDiskRWDevice* pDevice = new C_QXStdDiskRWDevice(vxtest::DiskRecord('E', 0x0A1B2C3D));
    ASSERT_EQ(USBDEV_OK, pDevice->Open());

    // The drive letter shows the partition: its boot sector is the volume's sector 0.
    const DWORD dwBoot = 0;
    BYTE abBoot[512];
    ASSERT_EQ(USBDEV_OK, pDevice->ReadSectors(dwBoot, abBoot, 512));
    EXPECT_EQ(0, std::memcmp(abBoot + 3, "mkfs.fat", 8));
    EXPECT_EQ(0, authorize.CheckVolumeLayout(pDevice));

    std::memcpy(abBoot + 3, "MSWIN4.1", 8);
    ASSERT_EQ(USBDEV_OK, pDevice->WriteSectors(dwBoot, abBoot, 512));
    EXPECT_EQ(0, authorize.CheckVolumeLayout(pDevice));

    // Mark the clusters of the first 64 FAT sectors bad, as the makers' disks have them.
    const DWORD dwFat = dwBoot + (abBoot[14] | (abBoot[15] << 8));
    std::vector<BYTE> fat(64 * 512);
    ASSERT_EQ(USBDEV_OK, pDevice->ReadSectors(dwFat, fat.data(), static_cast<DWORD>(fat.size())));
    EXPECT_EQ(0xF8, fat[0]);
    for (size_t i = 4; i < fat.size(); i += 2) {
        fat[i] = 0xF7;
        fat[i + 1] = 0xFF;
    }
    ASSERT_EQ(USBDEV_OK, pDevice->WriteSectors(dwFat, fat.data(), static_cast<DWORD>(fat.size())));
    EXPECT_EQ(1, authorize.CheckVolumeLayout(pDevice));
    pDevice->Release();
    EXPECT_EQ(0, e.endpoint->OpenHandles());
}

}  // namespace
