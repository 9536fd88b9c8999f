// The removable-disk device on the simulated machine: Open (dismount through a shared handle,
// then the exclusive open, ten attempts 200 ms apart), the sector-length rules, the 2 GiB
// reach, failing and short transfers, and its faces.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "stddisk_fixture.h"

namespace {

using vxsim::VolumeRequest;
using vxtest::DiskMachine;

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::vector<VolumeRequest> OfKind(const std::vector<VolumeRequest>& requests,
                                  VolumeRequest::Kind kind) {
    std::vector<VolumeRequest> out;
    for (const VolumeRequest& r : requests)
        if (r.kind == kind) out.push_back(r);
    return out;
}

class StdDiskDevice : public DiskMachine {
protected:
    void SetUp() override {
        DiskMachine::SetUp();
        m_pDevice = NewDevice();
    }
    void TearDown() override {
        if (m_pDevice != nullptr) m_pDevice->Release();
    }

    // Opens the device and forgets the requests that took.
    void OpenHeld() {
        ASSERT_EQ(USBDEV_OK, m_pDevice->Open());
        TakeRequests();
    }

    C_QXStdDiskRWDevice* m_pDevice = nullptr;
};

TEST_F(StdDiskDevice, OpenDismountsThenHoldsTheVolumeAlone) {
    ASSERT_EQ(USBDEV_OK, m_pDevice->Open());
    EXPECT_EQ(1, m_pDevice->IsOpen());

    // A first handle that shares no write access (the file system locks the volume for it)
    // reads the volume serial number and dismounts; the exclusive handle reads it again and
    // asks the volume's length.
    const std::vector<VolumeRequest> r = TakeRequests();
    const VolumeRequest::Kind kinds[] = {
        VolumeRequest::kOpen,      VolumeRequest::kRead,  VolumeRequest::kRead,
        VolumeRequest::kIoControl, VolumeRequest::kClose, VolumeRequest::kOpen,
        VolumeRequest::kRead,      VolumeRequest::kRead,  VolumeRequest::kIoControl};
    ASSERT_EQ(std::size(kinds), r.size());
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(kinds[i], r[i].kind) << i;
    EXPECT_EQ(kRW, r[0].access);
    EXPECT_EQ(static_cast<DWORD>(FILE_SHARE_READ), r[0].share);
    EXPECT_EQ(0u, r[1].offset);
    EXPECT_EQ(0u, r[2].offset);  // the volume's boot sector is its sector 0
    EXPECT_EQ(static_cast<DWORD>(FSCTL_DISMOUNT_VOLUME), r[3].code);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), r[3].error);
    EXPECT_EQ(r[0].handle, r[4].handle);
    EXPECT_EQ(kRW, r[5].access);
    EXPECT_EQ(0u, r[5].share);
    EXPECT_EQ(200u, r[5].tick - r[3].tick);
    EXPECT_EQ(r[5].handle, r[8].handle);
    EXPECT_EQ(static_cast<DWORD>(IOCTL_DISK_GET_LENGTH_INFO), r[8].code);

    // Nobody else gets in, not even to read.
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileA("\\\\.\\E:", GENERIC_READ, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());

    // Open on an open device starts over; Close lets go.
    ASSERT_EQ(USBDEV_OK, m_pDevice->Open());
    EXPECT_EQ(1, m_disk.endpoint->OpenHandles());
    EXPECT_EQ(USBDEV_OK, m_pDevice->Close());
    EXPECT_EQ(0, m_pDevice->IsOpen());
    EXPECT_EQ(0, m_disk.endpoint->OpenHandles());
}

TEST_F(StdDiskDevice, OpenWaitsOutAVolumeThatIsBusyForAWhile) {
    m_disk.endpoint->BusyAfterDismount(3);
    ASSERT_EQ(USBDEV_OK, m_pDevice->Open());
    const std::vector<VolumeRequest> r = TakeRequests();
    const std::vector<VolumeRequest> opens = OfKind(r, VolumeRequest::kOpen);
    ASSERT_EQ(5u, opens.size());  // the shared one, three refused, the fourth attempt
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), opens[3].error);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), opens[4].error);
    EXPECT_EQ(800u, opens[4].tick - opens[0].tick);
}

TEST_F(StdDiskDevice, OpenGivesUpOnAVolumeThatStaysBusyAfterTenAttempts) {
    // Another process reads the volume: a shared open gets in, an exclusive one never does.
    ULONGLONG reader = 0;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              m_disk.endpoint->HoldElsewhere(GENERIC_READ, kShareRW, &reader));
    const DWORD dwStart = GetTickCount();
    EXPECT_EQ(USBDEV_ERR_OPEN, m_pDevice->Open());
    EXPECT_EQ(0, m_pDevice->IsOpen());
    EXPECT_EQ(2000u, GetTickCount() - dwStart);

    const std::vector<VolumeRequest> opens = OfKind(TakeRequests(), VolumeRequest::kOpen);
    ASSERT_EQ(11u, opens.size());
    for (size_t i = 1; i < opens.size(); ++i) {
        EXPECT_EQ(0u, opens[i].share);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), opens[i].error);
        EXPECT_EQ(200u * i, opens[i].tick - opens[0].tick) << i;
    }
    EXPECT_EQ(1, m_disk.endpoint->OpenHandles());  // the other process's only
}

// A refused dismount ends Open with 1 and the system's error, and the shared handle goes too:
// a failed Open leaves nothing open.
TEST_F(StdDiskDevice, ARefusedDismountLeavesNothingOpen) {
    m_disk.endpoint->RefuseDismount(1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(USBDEV_ERR_IO, m_pDevice->Open());
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), m_pDevice->GetLastIOErr());
    EXPECT_EQ(0, m_pDevice->IsOpen());
    EXPECT_EQ(0, m_disk.endpoint->OpenHandles());
    EXPECT_EQ(1u, OfKind(TakeRequests(), VolumeRequest::kOpen).size());

    vxsim::RemoveVolume('E');
    EXPECT_EQ(USBDEV_ERR_OPEN, m_pDevice->Open());
    EXPECT_EQ(0, m_pDevice->IsOpen());
}

TEST_F(StdDiskDevice, SectorLengthRules) {
    OpenHeld();
    m_pDevice->SetDataStartSector(static_cast<DWORD>(m_layout.dataStart));
    const std::vector<BYTE> inquiry =
        m_disk.endpoint->ReadMedium(m_layout.inquirySector * 512, 1024);
    const struct {
        bool data;  // ReadDataSectors (sector 18) or ReadSectors (the inquiry sector, absolute)
        DWORD length;
        int status;
        DWORD transfer;  // bytes asked of the volume; ~0u: nothing reached it
    } cases[] = {
        {true, 100, USBDEV_OK, 512}, {true, 1024, USBDEV_OK, 1024},  {true, 600, 6, ~0u},
        {true, 512, USBDEV_OK, 512}, {true, 0, USBDEV_OK, 512},      {false, 100, 6, ~0u},
        {false, 0, USBDEV_OK, 0},    {false, 1024, USBDEV_OK, 1024}, {false, 600, 6, ~0u},
    };
    for (const auto& c : cases) {
        std::vector<BYTE> buf(2048, 0xEE);
        const DWORD sector = c.data ? 18 : static_cast<DWORD>(m_layout.inquirySector);
        const int status = c.data ? m_pDevice->ReadDataSectors(sector, buf.data(), c.length)
                                  : m_pDevice->ReadSectors(sector, buf.data(), c.length);
        const std::string what =
            std::string(c.data ? "data " : "absolute ") + std::to_string(c.length);
        EXPECT_EQ(c.status, status) << what;
        const std::vector<VolumeRequest> reads = OfKind(TakeRequests(), VolumeRequest::kRead);
        if (c.transfer == ~0u) {
            EXPECT_TRUE(reads.empty()) << what;
            continue;
        }
        ASSERT_EQ(1u, reads.size()) << what;
        EXPECT_EQ(m_layout.inquirySector * 512, reads[0].offset) << what;
        EXPECT_EQ(c.transfer, reads[0].length) << what;
        // The caller gets exactly the bytes asked for, and nothing is written past them.
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.length, inquiry.begin())) << what;
        EXPECT_EQ(0xEE, buf[c.length]) << what;
    }
}

TEST_F(StdDiskDevice, AShortDataWriteFillsTheRestOfItsSectorWithZeros) {
    OpenHeld();
    m_pDevice->SetDataStartSector(static_cast<DWORD>(m_layout.dataStart));
    const BYTE abTen[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(USBDEV_OK, m_pDevice->WriteDataSectors(40, abTen, sizeof abTen));
    const std::vector<VolumeRequest> writes = OfKind(TakeRequests(), VolumeRequest::kWrite);
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ((m_layout.dataStart + 40) * 512, writes[0].offset);
    std::vector<BYTE> expected(512, 0);
    std::copy(abTen, abTen + 10, expected.begin());
    EXPECT_EQ(expected, writes[0].data);
    EXPECT_EQ(expected, m_disk.endpoint->ReadMedium((m_layout.dataStart + 40) * 512, 512));

    // Lengths of whole sectors go straight; others above one sector are refused.
    std::vector<BYTE> two(1024, 0x5A);
    EXPECT_EQ(USBDEV_OK, m_pDevice->WriteDataSectors(41, two.data(), 1024));
    EXPECT_EQ(two, m_disk.endpoint->ReadMedium((m_layout.dataStart + 41) * 512, 1024));
    EXPECT_EQ(6, m_pDevice->WriteDataSectors(41, two.data(), 600));
    EXPECT_EQ(6, m_pDevice->WriteSectors(0, two.data(), 100));
    EXPECT_EQ(1u, OfKind(TakeRequests(), VolumeRequest::kWrite).size());
}

// Positions are 32-bit signed byte offsets: a transfer that would reach 2 GiB (sector
// 4,194,304) or beyond is refused whole with nothing moved, whatever way the sector number got
// there; so is one that crosses the end of the volume (the volume would move the part before
// its end and report the rest missing).
TEST_F(StdDiskDevice, TransfersBeyondReachOrPastTheEndMoveNothing) {
    vxsim::StdDiskImageSpec big;
    big.partitionStart = 0;  // the volume is the whole disk, 64 sectors past 2 GiB
    big.sectorCount = 4194304 + 64;
    const vxsim::Volume f = vxtest::AddDisk('F', big);
    C_QXStdDiskRWDevice* pDevice = new C_QXStdDiskRWDevice(vxtest::DiskRecord('F', 0x1A2B3C4D));
    ASSERT_EQ(USBDEV_OK, pDevice->Open());
    const DWORD dwEnd = static_cast<DWORD>(m_layout.sectorCount);  // E:'s volume, in sectors
    ASSERT_EQ(USBDEV_OK, m_pDevice->Open());
    std::vector<BYTE> before = f.endpoint->ReadMedium(4194302ULL * 512, 3 * 512);
    f.endpoint->ClearRequests();
    TakeRequests();
    std::vector<BYTE> sectors(2048, 0xC3);

    const struct {
        bool onE;    // E: (a small volume) or F:
        bool write;  // or read
        bool data;   // the data-sector operations from dataStart, or the absolute ones
        DWORD dataStart;
        DWORD sector;
        DWORD length;
        int status;
        DWORD error;  // GetLastIOErr after a refusal
    } cases[] = {
        {false, true, false, 0, 4194303, 512, USBDEV_OK, 0},
        {false, true, false, 0, 4194304, 512, USBDEV_ERR_IO, ERROR_NEGATIVE_SEEK},
        {false, true, false, 0, 4194303, 1024, USBDEV_ERR_IO, ERROR_NEGATIVE_SEEK},
        {false, true, false, 0, 4194302, 2048, USBDEV_ERR_IO, ERROR_NEGATIVE_SEEK},
        {false, false, false, 0, 4194303, 1024, USBDEV_ERR_IO, ERROR_NEGATIVE_SEEK},
        // 8388608 x 512 is 0 in 32 bits: not sector 0
        {false, true, false, 0, 8388608, 512, USBDEV_ERR_IO, ERROR_NEGATIVE_SEEK},
        {false, true, true, 4194300, 3, 512, USBDEV_OK, 0},
        {false, true, true, 4194300, 3, 10, USBDEV_OK, 0},  // a whole sector, zeros after
        {false, true, true, 4194300, 4, 512, USBDEV_ERR_IO, ERROR_NEGATIVE_SEEK},
        {false, true, true, 4194300, 3, 1024, USBDEV_ERR_IO, ERROR_NEGATIVE_SEEK},
        {false, false, true, 4194300, 2, 1024, USBDEV_OK, 0},
        {false, false, true, 4194300, 3, 1024, USBDEV_ERR_IO, ERROR_NEGATIVE_SEEK},
        // the sum wraps to 0 in 32 bits: not sector 0
        {false, true, true, 0xFFFFFFFF, 1, 512, USBDEV_ERR_IO, ERROR_NEGATIVE_SEEK},
        {true, true, false, 0, dwEnd - 1, 512, USBDEV_OK, 0},
        {true, true, false, 0, dwEnd - 1, 1024, USBDEV_ERR_IO, ERROR_SECTOR_NOT_FOUND},
        {true, true, false, 0, dwEnd, 512, USBDEV_ERR_IO, ERROR_SECTOR_NOT_FOUND},
        {true, false, false, 0, dwEnd - 1, 1024, USBDEV_ERR_IO, ERROR_SECTOR_NOT_FOUND},
        {true, false, false, 0, dwEnd, 0, USBDEV_OK, 0},
        {true, true, true, dwEnd - 2, 1, 10, USBDEV_OK, 0},
        {true, true, true, dwEnd - 2, 1, 1024, USBDEV_ERR_IO, ERROR_SECTOR_NOT_FOUND},
        {true, false, true, dwEnd - 2, 2, 100, USBDEV_ERR_IO, ERROR_SECTOR_NOT_FOUND},
    };
    for (const auto& c : cases) {
        C_QXStdDiskRWDevice* pOn = c.onE ? m_pDevice : pDevice;
        const vxsim::Volume& volume = c.onE ? m_disk : f;
        int status;
        std::vector<BYTE> in(2048, 0xEE);
        if (!c.data) {
            status = c.write ? pOn->WriteSectors(c.sector, sectors.data(), c.length)
                             : pOn->ReadSectors(c.sector, in.data(), c.length);
        } else {
            pOn->SetDataStartSector(c.dataStart);
            status = c.write ? pOn->WriteDataSectors(c.sector, sectors.data(), c.length)
                             : pOn->ReadDataSectors(c.sector, in.data(), c.length);
        }
        const std::string what = std::string(c.onE ? "E: " : "F: ") +
                                 (c.write ? "write " : "read ") + std::to_string(c.dataStart) +
                                 "+" + std::to_string(c.sector) + " x" + std::to_string(c.length);
        EXPECT_EQ(c.status, status) << what;
        std::vector<VolumeRequest> moved = OfKind(
            volume.endpoint->Requests(), c.write ? VolumeRequest::kWrite : VolumeRequest::kRead);
        volume.endpoint->ClearRequests();
        if (c.status == USBDEV_OK) {
            EXPECT_EQ(1u, moved.size()) << what;
        } else {
            EXPECT_TRUE(moved.empty()) << what;
            EXPECT_EQ(0xEE, in[0]) << what;
            EXPECT_EQ(c.error, pOn->GetLastIOErr()) << what;
        }
    }
    // Only the last sector below 2 GiB changed (its last write: ten bytes, zeros after).
    std::vector<BYTE> expected = before;
    std::fill(expected.begin() + 512, expected.begin() + 512 + 10, 0xC3);
    std::fill(expected.begin() + 512 + 10, expected.begin() + 1024, 0);
    EXPECT_EQ(expected, f.endpoint->ReadMedium(4194302ULL * 512, 3 * 512));
    pDevice->Release();
}

// A data write of no bytes writes nothing: not a zero-filled sector.
TEST_F(StdDiskDevice, AZeroLengthDataWriteWritesNothing) {
    OpenHeld();
    m_pDevice->SetDataStartSector(static_cast<DWORD>(m_layout.dataStart));
    const std::vector<BYTE> inquiry =
        m_disk.endpoint->ReadMedium(m_layout.inquirySector * 512, 512);
    const BYTE abSome[4] = {1, 2, 3, 4};
    EXPECT_EQ(USBDEV_OK, m_pDevice->WriteDataSectors(18, nullptr, 0));
    EXPECT_EQ(USBDEV_OK, m_pDevice->WriteDataSectors(18, abSome, 0));
    EXPECT_TRUE(OfKind(TakeRequests(), VolumeRequest::kWrite).empty());
    EXPECT_EQ(inquiry, m_disk.endpoint->ReadMedium(m_layout.inquirySector * 512, 512));
    // Beyond reach it is refused like any other transfer.
    EXPECT_EQ(USBDEV_ERR_IO, m_pDevice->WriteDataSectors(0xFFFFFFFF, nullptr, 0));
}

TEST_F(StdDiskDevice, FailedAndShortTransfersAreIoErrors) {
    OpenHeld();
    std::vector<BYTE> buf(1024);
    m_disk.endpoint->FailReads(1);
    EXPECT_EQ(USBDEV_ERR_IO, m_pDevice->ReadSectors(0, buf.data(), 512));
    m_disk.endpoint->CutReads(512);
    EXPECT_EQ(USBDEV_ERR_IO, m_pDevice->ReadSectors(0, buf.data(), 1024));
    EXPECT_EQ(USBDEV_ERR_IO, m_pDevice->ReadDataSectors(0, buf.data(), 100 + 924));
    m_disk.endpoint->CutReads(std::nullopt);
    m_disk.endpoint->FailWrites(1);
    EXPECT_EQ(USBDEV_ERR_IO, m_pDevice->WriteSectors(3000, buf.data(), 512));
    m_disk.endpoint->CutWrites(512);
    EXPECT_EQ(USBDEV_ERR_IO, m_pDevice->WriteDataSectors(3000, buf.data(), 1024));
    // Transfers do not touch the positioning and dismount error.
    EXPECT_EQ(0u, m_pDevice->GetLastIOErr());

    // Gone: the held handle fails from then on.
    vxsim::RemoveVolume('E');
    EXPECT_EQ(USBDEV_ERR_IO, m_pDevice->ReadSectors(0, buf.data(), 512));
}

TEST_F(StdDiskDevice, AClosedDeviceOrAMissingBufferMovesNothing) {
    std::vector<BYTE> buf(512);
    EXPECT_EQ(USBDEV_ERR_IO, m_pDevice->ReadSectors(0, buf.data(), 512));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), m_pDevice->GetLastIOErr());
    EXPECT_EQ(USBDEV_ERR_IO, m_pDevice->WriteDataSectors(0, buf.data(), 512));
    OpenHeld();
    EXPECT_EQ(USBDEV_ERR_FAILED, m_pDevice->ReadSectors(0, nullptr, 512));
    EXPECT_EQ(USBDEV_ERR_FAILED, m_pDevice->WriteSectors(0, nullptr, 512));
    EXPECT_EQ(USBDEV_ERR_FAILED, m_pDevice->ReadDataSectors(0, nullptr, 100));
    EXPECT_EQ(USBDEV_ERR_FAILED, m_pDevice->WriteDataSectors(0, nullptr, 10));
    EXPECT_EQ(USBDEV_OK, m_pDevice->ReadSectors(0, nullptr, 0));
    EXPECT_TRUE(OfKind(TakeRequests(), VolumeRequest::kWrite).empty());
}

TEST_F(StdDiskDevice, AnswersAsARemovableDiskAndOpensSharedForTheAgent) {
    void* pFace = nullptr;
    ASSERT_EQ(0, m_pDevice->QueryInterface(QXUSB_IID_STD_DISK, &pFace));
    EXPECT_EQ(static_cast<I_QXStdDiskRWDevice*>(m_pDevice), pFace);
    for (int nType : {int(QXUSB_IID_MASS_STORAGE), int(QXUSB_IID_HID), 7}) {
        pFace = nullptr;
        EXPECT_EQ(E_FAIL, m_pDevice->QueryInterface(nType, &pFace)) << nType;
        EXPECT_EQ(nullptr, pFace);
    }
    ASSERT_EQ(0, m_pDevice->QueryInterface(QXUSB_IID_INTERNAL, &pFace));
    I_QXUsbDeviceInternal* piInternal = static_cast<I_QXUsbDeviceInternal*>(pFace);
    EXPECT_EQ(static_cast<I_QXUsbDevice*>(m_pDevice), piInternal->GetDevice());

    // The agent's open: shared, read and write, and no dismount; the volume's length is asked.
    ASSERT_EQ(USBDEV_OK, piInternal->OpenInternal());
    EXPECT_EQ(1, piInternal->IsOpen());
    const std::vector<VolumeRequest> r = TakeRequests();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(kRW, r[0].access);
    EXPECT_EQ(kShareRW, r[0].share);
    EXPECT_EQ(static_cast<DWORD>(IOCTL_DISK_GET_LENGTH_INFO), r[1].code);
    EXPECT_TRUE(m_disk.endpoint->IsMounted());

    // The family never logs: the switch is taken, no file made.
    EXPECT_EQ(1, m_pDevice->SetLogOptions(1, "/nonexistent-folder/"));

    // The last reference closes the handle.
    m_pDevice->Release();
    m_pDevice = nullptr;
    EXPECT_EQ(0, m_disk.endpoint->OpenHandles());
}

}  // namespace
