// The removable-disk agent and its enumerator on the simulated machine: which drives are
// listed and under what serial number, a drive held by the agent or by another process, the
// agent's callback and VerifyDevice, and the whole path end to end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QXStdDiskRWDeviceAgent.h"
#include "QXStdDiskRWDeviceEnumerator.h"
#include "stddisk_fixture.h"

namespace {

using vxsim::StdDiskImageSpec;
using vxtest::AddDisk;
using vxtest::DiskMachine;

constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// What an enumeration lists: each record's serial number.
std::vector<std::string> Listed(const UsbAgentConfig* pConfig,
                                I_QXUsbDeviceAgentCallBack* pCallBack = nullptr,
                                int* pbReset = nullptr) {
    C_QXStdDiskRWDeviceEnumerator enumerator(pConfig);
    enumerator.SetCallBack(pCallBack);
    const int bReset = enumerator.Reset();
    if (pbReset != nullptr) *pbReset = bReset;
    std::vector<std::string> out;
    if (!bReset) return out;
    while (I_QXUsbDeviceInfo* piInfo = enumerator.Next()) {
        out.emplace_back(piInfo->GetSerialNumber());
        delete static_cast<C_QXUsbDeviceInfo*>(piInfo);
    }
    EXPECT_EQ(1, enumerator.CloseDeviceSet());
    return out;
}

std::vector<std::string> Serials(I_QXUsbDeviceAgent* piAgent) {
    std::vector<std::string> out;
    for (int i = 0; i < piAgent->GetDeviceCount(); ++i)
        out.emplace_back(piAgent->GetDeviceInfo(i)->GetSerialNumber());
    return out;
}

class StdDiskEnumerator : public DiskMachine {};

TEST_F(StdDiskEnumerator, ListsRemovableDrivesFromCToZOnly) {
    StdDiskImageSpec other;
    other.volumeSerial = 0x0000ABCD;
    AddDisk('A', other);
    AddDisk('B', other);
    AddDisk('F', other, DRIVE_FIXED);
    AddDisk('G', other, DRIVE_CDROM);
    AddDisk('Z', other);
    EXPECT_EQ((std::vector<std::string>{"\\\\?\\E:1A2B3C4D", "\\\\?\\Z:0000ABCD"}),
              Listed(&m_config));

    vxsim::RemoveVolume('E');
    vxsim::RemoveVolume('Z');
    int bReset = -1;
    EXPECT_TRUE(Listed(&m_config, nullptr, &bReset).empty());
    EXPECT_EQ(0, bReset);
}

// Through a drive letter a partitioned disk shows its partition: the volume's sector 0 is its
// boot sector, whose bytes at 454 are boot code (zero or not), not a partition entry. A FAT boot
// sector at sector 0 is where the volume starts; any other sector 0 (a whole-disk image whose
// partition table the system did not take) is read as a master boot record.
TEST_F(StdDiskEnumerator, FindsTheBootSectorOnPartitionedAndUnpartitionedDisks) {
    const struct {
        const char* what;
        DWORD partitionStart;
        bool messages;       // boot code reaching byte 454
        bool tableTaken;     // false: the partition table is not taken (volume = whole disk)
        const char* listed;  // null: skipped
        int identified;      // the gadget's records lie past 2 GiB when its boot sector is near
    } cases[] = {
        {"partitioned, 454 zero", 2048, false, true, "\\\\?\\E:0000ABCD", 1},
        {"partitioned, 454 boot code", 2048, true, true, "\\\\?\\E:0000ABCD", 1},
        {"partitioned at 2 GiB of the disk", 4194304, true, true, "\\\\?\\E:0000ABCD", 1},
        {"unpartitioned, 454 zero", 0, false, true, "\\\\?\\E:0000ABCD", 1},
        {"unpartitioned, 454 boot code", 0, true, true, "\\\\?\\E:0000ABCD", 1},
        {"whole disk, master boot record", 2048, true, false, "\\\\?\\E:0000ABCD", 1},
        {"whole disk, last sector below 2 GiB", 4194303, false, false, "\\\\?\\E:0000ABCD", 0},
        {"whole disk, boot sector at 2 GiB", 4194304, false, false, nullptr, 0},
    };
    for (const auto& c : cases) {
        vxsim::RemoveVolume('E');
        StdDiskImageSpec spec;
        spec.partitionStart = c.partitionStart;
        spec.volumeSerial = 0x0000ABCD;
        spec.sectorCount = c.partitionStart + 16384;
        if (c.messages) spec.bootCode = vxtest::BootCodeWithMessages();
        vxsim::VolumeSpec volume;
        volume.letter = 'E';
        volume.image = vxsim::BuildStdDiskImage(spec);
        const BYTE bNotABootIndicator = 0x01;
        if (!c.tableTaken) volume.image.Write(446, &bNotABootIndicator, 1);
        vxsim::AddVolume(volume);
        const std::vector<std::string> listed = Listed(&m_config);
        if (c.listed == nullptr) {
            EXPECT_TRUE(listed.empty()) << c.what;
        } else {
            EXPECT_EQ(std::vector<std::string>{c.listed}, listed) << c.what;
        }
        // The identification finds the same boot sector, and the gadget.
        C_QXStdDiskRWDeviceAgent* pAgent = new C_QXStdDiskRWDeviceAgent;
        EXPECT_EQ(USBDEV_OK, pAgent->RefreshDevices(&m_config)) << c.what;
        EXPECT_EQ(c.identified, pAgent->GetDeviceCount()) << c.what;
        pAgent->Release();
    }
}

TEST_F(StdDiskEnumerator, SkipsDrivesItCannotReadAndListsTheOthers) {
    StdDiskImageSpec other;
    other.volumeSerial = 0x22222222;
    AddDisk('F', other);
    AddDisk('G', other).endpoint->CutReads(100);  // a short first sector
    vxsim::VolumeSpec empty;
    empty.letter = 'H';  // a card reader without a card
    vxsim::AddVolume(empty);
    ULONGLONG held = 0;
    AddDisk('I', other).endpoint->HoldElsewhere(GENERIC_READ | GENERIC_WRITE, 0, &held);
    m_disk.endpoint->FailReads(1);
    EXPECT_EQ((std::vector<std::string>{"\\\\?\\F:22222222"}), Listed(&m_config));
}

TEST_F(StdDiskEnumerator, RecordsCarryTheFiltersStringsAndNoUsbIds) {
    std::memset(m_filter.szVendor, 'V', sizeof m_filter.szVendor);  // fills its 32 bytes
    C_QXStdDiskRWDeviceEnumerator enumerator(&m_config);
    ASSERT_EQ(1, enumerator.Reset());
    I_QXUsbDeviceInfo* piInfo = enumerator.Next();
    ASSERT_NE(nullptr, piInfo);
    C_QXUsbDeviceInfo* pInfo = static_cast<C_QXUsbDeviceInfo*>(piInfo);
    EXPECT_STREQ("\\\\?\\E:", pInfo->GetDevicePath());
    EXPECT_EQ(0xFFFF, pInfo->GetVid());
    EXPECT_EQ(0xFFFF, pInfo->GetPid());
    EXPECT_EQ(QXUSB_DEVTYPE_STD_DISK, pInfo->GetDeviceType());
    EXPECT_EQ(0, pInfo->GetSearchParam());
    EXPECT_EQ(std::string(31, 'V'), pInfo->GetVendorString());
    EXPECT_STREQ("USB-MSDC DISK A", pInfo->GetProductString());
    delete pInfo;
    EXPECT_EQ(nullptr, enumerator.Next());
    EXPECT_EQ(nullptr, enumerator.Next());
    EXPECT_EQ(nullptr, enumerator.CreateDeviceInfo(nullptr, nullptr));
    GUID guid = {};
    EXPECT_EQ(0, enumerator.GetInterfaceClass(0, &guid));
    // Reset starts over.
    ASSERT_EQ(1, enumerator.Reset());
    piInfo = enumerator.Next();
    ASSERT_NE(nullptr, piInfo);
    delete static_cast<C_QXUsbDeviceInfo*>(piInfo);
}

// ---- the agent ------------------------------------------------------------------------------

class StdDiskAgent : public DiskMachine {
protected:
    void SetUp() override {
        DiskMachine::SetUp();
        m_pAgent = new C_QXStdDiskRWDeviceAgent;
    }
    void TearDown() override { m_pAgent->Release(); }

    C_QXStdDiskRWDeviceAgent* m_pAgent = nullptr;
};

TEST_F(StdDiskAgent, FindsTheSerialNumberOfAHeldDeviceByItsVolumePath) {
    StdDiskImageSpec other;
    other.volumeSerial = 0x0BADF00D;
    AddDisk('F', other);
    ASSERT_EQ(USBDEV_OK, m_pAgent->RefreshDevices(&m_config));
    ASSERT_EQ((std::vector<std::string>{"\\\\?\\E:1A2B3C4D", "\\\\?\\F:0BADF00D"}),
              Serials(m_pAgent));
    I_QXUsbDeviceAgentCallBack* piCallBack = m_pAgent;
    EXPECT_STREQ("\\\\?\\F:0BADF00D", piCallBack->FindSerialNumber("\\\\?\\F:"));
    // The text is the device record's own.
    EXPECT_EQ(m_pAgent->GetDeviceInfo(1)->GetSerialNumber(),
              piCallBack->FindSerialNumber("\\\\?\\F:"));
    EXPECT_STREQ("\\\\?\\E:1A2B3C4D", piCallBack->FindSerialNumber("\\\\?\\E:1A2B"));
    EXPECT_EQ(nullptr, piCallBack->FindSerialNumber("\\\\?\\e:"));  // case matters
    EXPECT_EQ(nullptr, piCallBack->FindSerialNumber("\\\\?\\G:"));
    EXPECT_EQ(nullptr, piCallBack->FindSerialNumber("\\\\?\\E:1A2B3C4D0"));
    EXPECT_EQ(nullptr, piCallBack->FindSerialNumber(""));
    EXPECT_EQ(nullptr, piCallBack->FindSerialNumber(nullptr));
}

// A drive the agent's own device holds cannot be read: its serial number comes from the agent,
// so the device keeps its place. One held by another process is skipped.
TEST_F(StdDiskAgent, ADriveHeldByThisAgentKeepsItsSerialOneHeldElsewhereIsSkipped) {
    StdDiskImageSpec other;
    other.volumeSerial = 0x0BADF00D;
    const vxsim::Volume f = AddDisk('F', other);
    ASSERT_EQ(USBDEV_OK, m_pAgent->RefreshDevices(&m_config));
    ASSERT_EQ(2, m_pAgent->GetDeviceCount());
    I_QXUsbDevice* piDevice = nullptr;
    ASSERT_EQ(USBDEV_OK, m_pAgent->OpenDevice(0, 1, &piDevice));
    ULONGLONG held = 0;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              f.endpoint->HoldElsewhere(GENERIC_READ | GENERIC_WRITE, 0, &held));
    m_disk.endpoint->ClearRequests();

    ASSERT_EQ(USBDEV_OK, m_pAgent->RefreshDevices(&m_config));
    EXPECT_EQ((std::vector<std::string>{"\\\\?\\E:1A2B3C4D"}), Serials(m_pAgent));
    EXPECT_EQ(piDevice, [&] {
        I_QXUsbDevice* piSame = nullptr;
        m_pAgent->OpenDevice(0, 0, &piSame);
        piSame->Release();
        return piSame;
    }());
    // The held device was taken as present without any I/O of its own: the only request was
    // the enumerator's refused open.
    const std::vector<vxsim::VolumeRequest> r = m_disk.endpoint->Requests();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), r[0].error);
    piDevice->Release();
}

TEST_F(StdDiskAgent, VerifyDevice) {
    ASSERT_EQ(USBDEV_OK, m_pAgent->RefreshDevices(&m_config));
    ASSERT_EQ(1, m_pAgent->GetDeviceCount());
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_pAgent->VerifyDevice(1));
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_pAgent->VerifyDevice(-1));
    // A closed device cannot be read: refused.
    EXPECT_EQ(USBDEV_ERR_DISK_UNAUTHORIZED, m_pAgent->VerifyDevice(0));
    I_QXUsbDevice* piDevice = nullptr;
    ASSERT_EQ(USBDEV_OK, m_pAgent->OpenDevice(0, 1, &piDevice));
    // The record's strings and the USB ids it was accepted with.
    EXPECT_EQ(USBDEV_OK, m_pAgent->VerifyDevice(0));
    // The disk changed under the device: refused.
    m_disk.endpoint->FailReads(-1);
    EXPECT_EQ(USBDEV_ERR_DISK_UNAUTHORIZED, m_pAgent->VerifyDevice(0));
    piDevice->Release();

    // A record of another family's type.
    C_QXUsbDeviceInfo hid = vxtest::DiskRecord('E', 0x1A2B3C4D);
    hid.SetDeviceType(QXUSB_DEVTYPE_HID);
    I_QXUsbDeviceInternal* piInternal = m_pAgent->CreateDevice(&hid);
    ASSERT_NE(nullptr, piInternal);
    ASSERT_EQ(1, m_pAgent->AddContext(piInternal->GetDevice()));
    EXPECT_EQ(USBDEV_ERR_FAILED, m_pAgent->VerifyDevice(1));
}

// A VerifyDevice that built its filter from the record's two strings alone would compare the
// disk's USB ids with zeros: a device with ids other than 0000 could never be verified. The agent
// takes the ids of the configuration the device was accepted with.
TEST_F(StdDiskAgent, VerifyDeviceChecksTheIdsTheDeviceWasAcceptedWith) {
    ASSERT_EQ(USBDEV_OK, m_pAgent->RefreshDevices(&m_config));
    I_QXUsbDevice* piDevice = nullptr;
    ASSERT_EQ(USBDEV_OK, m_pAgent->OpenDevice(0, 1, &piDevice));
    ASSERT_EQ(USBDEV_OK, m_pAgent->VerifyDevice(0));
    // The disk now says other ids than those it was accepted with.
    const std::vector<BYTE> stored =
        m_disk.endpoint->ReadMedium(m_layout.descriptorSector * 512, 512);
    std::vector<BYTE> changed = stored;
    changed[2 * 12] = 0x02;  // bcdDevice 0x0102
    piDevice->Close();
    HANDLE h = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    SetFilePointer(h, static_cast<LONG>(m_layout.descriptorSector * 512), nullptr, FILE_BEGIN);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, changed.data(), 512, &done, nullptr));
    CloseHandle(h);
    ASSERT_EQ(USBDEV_OK, piDevice->Open());
    EXPECT_EQ(USBDEV_ERR_DISK_UNAUTHORIZED, m_pAgent->VerifyDevice(0));
    piDevice->Release();
}

// Not elevated, no volume may be read: the refresh lists nothing and says why (as the
// mass-storage agent does for a device it may not open), instead of a plain success.
TEST_F(StdDiskAgent, NotElevatedTheRefreshSaysWhyItListsNothing) {
    AddDisk('F', StdDiskImageSpec(), DRIVE_FIXED);  // not a candidate: never read
    vxsim::SetProcessElevated(false);
    EXPECT_EQ(USBDEV_WARN_ACCESS_DENIED, m_pAgent->RefreshDevices(&m_config));
    EXPECT_EQ(0, m_pAgent->GetDeviceCount());
    vxsim::SetProcessElevated(true);
    EXPECT_EQ(USBDEV_OK, m_pAgent->RefreshDevices(&m_config));
    EXPECT_EQ(1, m_pAgent->GetDeviceCount());
    // A drive held elsewhere is skipped without a warning: its process may read it, ours too
    // once it is let go.
    ULONGLONG held = 0;
    StdDiskImageSpec other;
    other.volumeSerial = 0x0BADF00D;
    AddDisk('G', other).endpoint->HoldElsewhere(GENERIC_READ | GENERIC_WRITE, 0, &held);
    EXPECT_EQ(USBDEV_OK, m_pAgent->RefreshDevices(&m_config));
}

// The gadget on E: is swapped for someone's stick, which gets E: too. The device's record still
// names E:, but Open finds another volume serial number there: it refuses (3) before any
// dismount, holds nothing, and nothing reaches the stick.
TEST_F(StdDiskAgent, ADiskSwappedOnTheLetterIsNeitherDismountedNorWritten) {
    ASSERT_EQ(USBDEV_OK, m_pAgent->RefreshDevices(&m_config));
    ASSERT_EQ(1, m_pAgent->GetDeviceCount());
    vxsim::RemoveVolume('E');
    StdDiskImageSpec stick;
    stick.markedFatSectors = 0;
    stick.volumeSerial = 0x5A5A0001;
    const vxsim::Volume e = AddDisk('E', stick);
    const std::vector<BYTE> before = e.endpoint->ReadDisk(0, 4096 * 512);

    I_QXUsbDevice* piDevice = nullptr;
    EXPECT_EQ(USBDEV_ERR_OPEN, m_pAgent->OpenDevice(0, 1, &piDevice));
    EXPECT_EQ(nullptr, piDevice);
    for (const vxsim::VolumeRequest& r : e.endpoint->Requests()) {
        EXPECT_NE(vxsim::VolumeRequest::kWrite, r.kind);
        EXPECT_NE(vxsim::VolumeRequest::kIoControl, r.kind);
    }
    EXPECT_TRUE(e.endpoint->IsMounted());
    EXPECT_EQ(0, e.endpoint->OpenHandles());

    // A caller that writes anyway writes nothing: the device is not open.
    ASSERT_EQ(USBDEV_OK, m_pAgent->OpenDevice(0, 0, &piDevice));
    void* pFace = nullptr;
    ASSERT_EQ(0, piDevice->QueryInterface(QXUSB_IID_STD_DISK, &pFace));
    I_QXStdDiskRWDevice* piDisk = static_cast<I_QXStdDiskRWDevice*>(pFace);
    std::vector<BYTE> sector(512, 0x66);
    EXPECT_EQ(USBDEV_ERR_IO, piDisk->WriteSectors(0, sector.data(), 512));
    EXPECT_EQ(USBDEV_ERR_IO, piDisk->WriteDataSectors(0, sector.data(), 512));
    piDevice->Release();
    EXPECT_EQ(before, e.endpoint->ReadDisk(0, 4096 * 512));

    // The next refresh drops the record; the gadget back on E: is found and opens again.
    ASSERT_EQ(USBDEV_OK, m_pAgent->RefreshDevices(&m_config));
    EXPECT_EQ(0, m_pAgent->GetDeviceCount());
    vxsim::RemoveVolume('E');
    AddDisk('E', m_spec);
    ASSERT_EQ(USBDEV_OK, m_pAgent->RefreshDevices(&m_config));
    ASSERT_EQ(USBDEV_OK, m_pAgent->OpenDevice(0, 1, &piDevice));
    piDevice->Release();
}

// A user has a document open for writing on the gadget. The enumerator's read of the volume
// (shared for reading only) would lock it, so it is refused and a new gadget is skipped; a
// gadget identified before is identified again through the agent's shared open and kept, but
// Open refuses (3) before the dismount that would take the document from its user.
TEST_F(StdDiskAgent, AFileOpenForWritingOnTheGadgetIsNeverTakenFromItsUser) {
    ULONGLONG file = 0;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), m_disk.endpoint->OpenFile(true, &file));
    EXPECT_EQ(USBDEV_OK, m_pAgent->RefreshDevices(&m_config));
    EXPECT_EQ(0, m_pAgent->GetDeviceCount());
    m_disk.endpoint->CloseFile(file);
    ASSERT_EQ(USBDEV_OK, m_pAgent->RefreshDevices(&m_config));
    ASSERT_EQ(1, m_pAgent->GetDeviceCount());

    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), m_disk.endpoint->OpenFile(true, &file));
    ASSERT_EQ(USBDEV_OK, m_pAgent->RefreshDevices(&m_config));
    ASSERT_EQ(1, m_pAgent->GetDeviceCount());
    m_disk.endpoint->ClearRequests();
    I_QXUsbDevice* piDevice = nullptr;
    EXPECT_EQ(USBDEV_ERR_OPEN, m_pAgent->OpenDevice(0, 1, &piDevice));
    EXPECT_EQ(nullptr, piDevice);
    for (const vxsim::VolumeRequest& r : m_disk.endpoint->Requests()) {
        EXPECT_NE(vxsim::VolumeRequest::kWrite, r.kind);
        EXPECT_NE(vxsim::VolumeRequest::kIoControl, r.kind);
    }
    EXPECT_EQ(1, m_disk.endpoint->OpenFiles());
    EXPECT_EQ(0, m_disk.endpoint->LostFiles());
    EXPECT_EQ(0, m_disk.endpoint->OpenHandles());

    // Once the document is closed, Open holds the gadget; no file opens while it does.
    m_disk.endpoint->CloseFile(file);
    ASSERT_EQ(USBDEV_OK, m_pAgent->OpenDevice(0, 1, &piDevice));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), m_disk.endpoint->OpenFile(true, nullptr));
    piDevice->Release();
    EXPECT_EQ(0, m_disk.endpoint->LostFiles());
}

// Scenario of the whole family: the agent from the library's factory finds the gadget among a
// foreign removable disk and a fixed disk, opens it alone (dismounted, everyone else kept out),
// writes and reads data sectors, keeps it through a refresh while held, verifies it, and drops
// it once it is unplugged.
TEST_F(DiskMachine, StdDiskEndToEnd) {
    // Someone's USB stick (freshly formatted: free clusters) on F:, a fixed disk on G:.
    StdDiskImageSpec stick;
    stick.markedFatSectors = 0;
    stick.volumeSerial = 0x5A5A0001;
    AddDisk('F', stick);
    AddDisk('G', StdDiskImageSpec(), DRIVE_FIXED);

    I_QXUsbDeviceAgent* piAgent = CreateStdDiskRWDeviceAgent();
    ASSERT_NE(nullptr, piAgent);
    ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&m_config));
    ASSERT_EQ((std::vector<std::string>{"\\\\?\\E:1A2B3C4D"}), Serials(piAgent));
    EXPECT_EQ(0, m_disk.endpoint->OpenHandles());  // closed again after identification

    I_QXUsbDevice* piDevice = nullptr;
    ASSERT_EQ(USBDEV_OK, piAgent->OpenDevice(0, 1, &piDevice));
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileA("\\\\?\\E:", GENERIC_READ, kShareRW, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    bool bDismounted = false;
    for (const vxsim::VolumeRequest& r : m_disk.endpoint->Requests())
        if (r.kind == vxsim::VolumeRequest::kIoControl && r.code == FSCTL_DISMOUNT_VOLUME &&
            r.error == ERROR_SUCCESS)
            bDismounted = true;
    EXPECT_TRUE(bDismounted);

    void* pFace = nullptr;
    ASSERT_EQ(0, piDevice->QueryInterface(QXUSB_IID_STD_DISK, &pFace));
    I_QXStdDiskRWDevice* piDisk = static_cast<I_QXStdDiskRWDevice*>(pFace);
    std::vector<BYTE> out(64 * 512);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<BYTE>(i * 7 + 1);
    ASSERT_EQ(USBDEV_OK, piDisk->WriteDataSectors(100, out.data(), static_cast<DWORD>(out.size())));
    std::vector<BYTE> in(out.size());
    ASSERT_EQ(USBDEV_OK, piDisk->ReadDataSectors(100, in.data(), static_cast<DWORD>(in.size())));
    EXPECT_EQ(out, in);
    // Data sectors count from the data start the identification found.
    EXPECT_EQ(out, m_disk.endpoint->ReadMedium((m_layout.dataStart + 100) * 512, out.size()));

    ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&m_config));
    EXPECT_EQ((std::vector<std::string>{"\\\\?\\E:1A2B3C4D"}), Serials(piAgent));
    EXPECT_EQ(0, piAgent->FindDevice("\\\\?\\e:1a2b3c4d"));
    EXPECT_EQ(USBDEV_OK, piAgent->VerifyDevice(0));

    vxsim::RemoveVolume('E');
    ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&m_config));
    EXPECT_EQ(0, piAgent->GetDeviceCount());
    // The caller's reference still works, and fails cleanly.
    EXPECT_EQ(USBDEV_ERR_IO, piDisk->ReadDataSectors(100, in.data(), 512));
    piDevice->Release();
    piAgent->Release();
}

}  // namespace
