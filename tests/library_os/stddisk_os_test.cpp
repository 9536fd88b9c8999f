// The removable-disk family on the build's own operating system: under Wine the device works on
// the builder's gadget image in a real file (the record's device path names it), and on the
// same image presented as the removable drive R:, which the enumerator then lists. The linux
// build runs the same checks on the simulated machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QXStdDiskRWDevice.h"
#include "QXStdDiskRWDeviceAgent.h"
#include "QXStdDiskRWDeviceAuthorize.h"
#include "tests/support/image_device.h"

namespace {

std::vector<BYTE> FileBytes(const std::string& path, long offset, size_t size) {
    std::vector<BYTE> out(size, 0);
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        if (std::fseek(f, offset, SEEK_SET) == 0) out.resize(std::fread(out.data(), 1, size, f));
        std::fclose(f);
    }
    return out;
}

// Open either holds the disk alone, or fails (a file or a drive whose file system cannot be
// dismounted) leaving nothing open: no third outcome.
void ExpectOpenHoldsOrLeavesNothingOpen(C_QXStdDiskRWDevice* pDevice, const std::string& path) {
    const int nStatus = pDevice->Open();
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (nStatus == USBDEV_OK) {
        EXPECT_EQ(1, pDevice->IsOpen());
        EXPECT_EQ(INVALID_HANDLE_VALUE, h) << "the device holds the disk alone";
        EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    } else {
        EXPECT_EQ(USBDEV_ERR_IO, nStatus);
        EXPECT_NE(0u, pDevice->GetLastIOErr());
        std::printf("[std-disk] Open on %s: 1, dismount refused with error %lu\n", path.c_str(),
                    static_cast<unsigned long>(pDevice->GetLastIOErr()));
        EXPECT_EQ(0, pDevice->IsOpen());
        EXPECT_NE(INVALID_HANDLE_VALUE, h) << "nothing of the device is left open";
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    pDevice->Close();
}

TEST(StdDiskOnImageFile, SectorOperationsAndIdentification) {
    const vxsim::StdDiskImageSpec spec;
    const vxsim::StdDiskLayout layout = vxsim::LayoutOf(spec);
    const std::string path = vxtest::TempFilePath("vx-stddisk.img");
    ASSERT_TRUE(vxtest::PutImageFile(vxsim::BuildStdDiskImage(spec), path));
    // Named as the enumerator names a volume: its path and its volume serial number.
    C_QXUsbDeviceInfo record;
    record.SetDevicePath(path.c_str());
    record.SetSerialNumber((path + "1A2B3C4D").c_str());
    record.SetDeviceType(QXUSB_DEVTYPE_STD_DISK);
    C_QXStdDiskRWDevice* pDevice = new C_QXStdDiskRWDevice(record);
    ASSERT_EQ(USBDEV_OK, pDevice->OpenInternal());

    StdDiskFilter filter = vxtest::GadgetDiskFilter();
    UsbAgentConfig config = {QXUSB_DEVTYPE_STD_DISK, 0, &filter};
    C_QXStdDiskRWDeviceAuthorize authorize(&config);
    EXPECT_EQ(1, authorize.CheckVolumeLayout(pDevice));
    BYTE abDescriptor[18] = {};
    ASSERT_EQ(1, authorize.ReadDeviceDescriptor(pDevice, abDescriptor));
    EXPECT_EQ(vxsim::MakeUsbDeviceDescriptor(0x1F3A, 0x1000, 0x0100),
              std::vector<BYTE>(abDescriptor, abDescriptor + 18));
    EXPECT_EQ(1, authorize.IdentifyByInquiry(pDevice, 1));
    EXPECT_EQ(0, authorize.IdentifyByInquiry(pDevice, 0));
    EXPECT_EQ(1, authorize.Authorize(pDevice, 1));

    // Data sectors count from the data start the check found.
    const DWORD dwData = static_cast<DWORD>(layout.dataStart);
    std::vector<BYTE> block(512), sector(512);
    ASSERT_EQ(USBDEV_OK, pDevice->ReadDataSectors(18, block.data(), 50));
    ASSERT_EQ(USBDEV_OK, pDevice->ReadSectors(dwData + 18, sector.data(), 512));
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + 50, sector.begin()));

    std::vector<BYTE> two(1024);
    for (size_t i = 0; i < two.size(); ++i) two[i] = static_cast<BYTE>(i ^ 0x5A);
    ASSERT_EQ(USBDEV_OK, pDevice->WriteSectors(dwData + 300, two.data(), 1024));
    const BYTE abTen[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0xFF};
    ASSERT_EQ(USBDEV_OK, pDevice->WriteDataSectors(301, abTen, sizeof abTen));
    std::vector<BYTE> back(1024);
    ASSERT_EQ(USBDEV_OK, pDevice->ReadDataSectors(300, back.data(), 1024));
    EXPECT_TRUE(std::equal(two.begin(), two.begin() + 512, back.begin()));
    std::vector<BYTE> expected(512, 0);
    std::copy(abTen, abTen + 10, expected.begin());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), back.begin() + 512));

    EXPECT_EQ(6, pDevice->ReadDataSectors(0, back.data(), 600));
    EXPECT_EQ(6, pDevice->ReadSectors(0, back.data(), 100));
    EXPECT_EQ(USBDEV_OK, pDevice->ReadSectors(0, back.data(), 0));
    EXPECT_EQ(USBDEV_ERR_IO, pDevice->WriteSectors(4194304, two.data(), 512));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NEGATIVE_SEEK), pDevice->GetLastIOErr());
    // A zero-length data write writes nothing.
    const std::vector<BYTE> dataSector =
        FileBytes(path, static_cast<long>((layout.dataStart + 301) * 512), 512);
    EXPECT_EQ(USBDEV_OK, pDevice->WriteDataSectors(301, nullptr, 0));
    pDevice->Close();
    EXPECT_EQ(dataSector, FileBytes(path, static_cast<long>((layout.dataStart + 301) * 512), 512));

    // On the disk itself, and nothing past its end.
    const long lData = static_cast<long>(layout.dataStart * 512);
    EXPECT_EQ(std::vector<BYTE>(two.begin(), two.begin() + 512),
              FileBytes(path, lData + 300 * 512, 512));
    EXPECT_EQ(expected, FileBytes(path, lData + 301 * 512, 512));
    EXPECT_TRUE(FileBytes(path, static_cast<long>(layout.sectorCount * 512), 512).empty());

    ExpectOpenHoldsOrLeavesNothingOpen(pDevice, path);

    // Another disk in the record's place: Open refuses before any dismount, nothing written.
    vxsim::StdDiskImageSpec other;
    other.volumeSerial = 0x5A5A0001;
    ASSERT_TRUE(vxtest::PutImageFile(vxsim::BuildStdDiskImage(other), path));
    const std::vector<BYTE> before = FileBytes(path, 0, 4096);
    EXPECT_EQ(USBDEV_ERR_OPEN, pDevice->Open());
    EXPECT_EQ(0, pDevice->IsOpen());
    EXPECT_EQ(USBDEV_ERR_IO, pDevice->WriteSectors(0, two.data(), 512));
    EXPECT_EQ(before, FileBytes(path, 0, 4096));
    pDevice->Release();
    std::remove(path.c_str());
}

// The enumerator lists drives C: to Z:; a Wine prefix can show the image as a removable drive
// whose device is the image file (scripts/test maps R: so). R: holds the whole disk image, or
// the gadget's partition alone, as a real PC shows the drive of a partitioned disk; the boot
// sector's code then reaches byte 454, and the family finds the boot sector at the volume's
// sector 0. A write across the volume's end moves nothing.
TEST(StdDiskOnRemovableDrive, TheAgentListsAndVerifiesTheGadgetOnR) {
    if (!vxtest::RemovableDriveExpected())
        GTEST_SKIP() << "no drive R: is mapped for this run (scripts/test maps one)";
    for (const bool bPartitionAlone : {false, true}) {
        vxsim::StdDiskImageSpec spec;
        if (bPartitionAlone) spec.bootCode = vxtest::BootCodeWithMessages();
        const vxsim::StdDiskLayout layout =
            bPartitionAlone ? vxsim::VolumeLayoutOf(spec) : vxsim::LayoutOf(spec);
        const ULONGLONG first = bPartitionAlone ? vxsim::LayoutOf(spec).bootSector : 0;
        const char* pszWhat = bPartitionAlone ? "partition alone" : "whole disk";
        ASSERT_EQ('R', vxtest::PresentAsRemovableDrive(vxsim::BuildStdDiskImage(spec), first))
            << "drive R: is no removable drive";

        StdDiskFilter filter = vxtest::GadgetDiskFilter();
        UsbAgentConfig config = {QXUSB_DEVTYPE_STD_DISK, 0, &filter};
        I_QXUsbDeviceAgent* piAgent = CreateStdDiskRWDeviceAgent();
        ASSERT_NE(nullptr, piAgent);
        ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&config)) << pszWhat;
        ASSERT_EQ(1, piAgent->GetDeviceCount()) << pszWhat;
        EXPECT_STREQ("\\\\?\\R:1A2B3C4D", piAgent->GetDeviceInfo(0)->GetSerialNumber());

        I_QXUsbDevice* piDevice = nullptr;
        ASSERT_EQ(USBDEV_OK, piAgent->OpenDevice(0, 0, &piDevice));
        void* pFace = nullptr;
        ASSERT_EQ(0, piDevice->QueryInterface(QXUSB_IID_STD_DISK, &pFace));
        C_QXStdDiskRWDevice* pDisk =
            static_cast<C_QXStdDiskRWDevice*>(static_cast<I_QXStdDiskRWDevice*>(pFace));
        ASSERT_EQ(USBDEV_OK, pDisk->OpenInternal());
        EXPECT_EQ(USBDEV_OK, piAgent->VerifyDevice(0)) << pszWhat;

        const std::string path = vxtest::RemovableDriveImagePath();
        const DWORD dwLast = static_cast<DWORD>(layout.sectorCount - 1);
        const std::vector<BYTE> last = FileBytes(path, static_cast<long>(dwLast) * 512, 512);
        std::vector<BYTE> two(1024, 0x7E);
        EXPECT_EQ(USBDEV_ERR_IO, pDisk->WriteSectors(dwLast, two.data(), 1024)) << pszWhat;
        EXPECT_EQ(static_cast<DWORD>(ERROR_SECTOR_NOT_FOUND), pDisk->GetLastIOErr()) << pszWhat;
        pDisk->Close();
        EXPECT_EQ(last, FileBytes(path, static_cast<long>(dwLast) * 512, 512)) << pszWhat;
        EXPECT_TRUE(FileBytes(path, static_cast<long>(layout.sectorCount * 512), 512).empty())
            << pszWhat;

        ExpectOpenHoldsOrLeavesNothingOpen(pDisk, "\\\\.\\R:");
        piDevice->Release();
        piAgent->Release();
        std::remove(path.c_str());
    }
}

}  // namespace
