// Fault loops over the removable-disk family: refresh, open exclusively, write and read data
// sectors, verify, close, on the makers' gadget on E: beside someone's USB stick on F: and a
// fixed disk on G:. Every fallible call fails in turn, and the gadget vanishes at every call;
// or, at every call, the gadget is swapped for another stick that takes E: (nothing may reach
// that stick); or a user opens a document for writing on the gadget once it is identified (Open
// must refuse, and the document stays open).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VexonUSBLibEx.h"
#include "fault_loop.h"
#include "platform/sim/disk_image.h"
#include "platform/sim/sim.h"
#include "platform/sim/volume.h"
#include "tests/support/image_device.h"

namespace vxfault {
namespace {

constexpr DWORD kDataSector = 200;
constexpr DWORD kLength = 2 * 512;

vxsim::Volume AddDisk(char letter, const vxsim::StdDiskImageSpec& spec, UINT type) {
    vxsim::VolumeSpec volume;
    volume.letter = letter;
    volume.driveType = type;
    volume.image = vxsim::BuildStdDiskImage(spec);
    return vxsim::AddVolume(volume);
}

// The agent's list after a clean refresh: one serial number per device.
std::vector<std::string> RefreshList() {
    StdDiskFilter filter = vxtest::GadgetDiskFilter();
    UsbAgentConfig config = {QXUSB_DEVTYPE_STD_DISK, 0, &filter};
    I_QXUsbDeviceAgent* agent = CreateStdDiskRWDeviceAgent();
    if (agent == nullptr) return {"no agent"};
    std::vector<std::string> out;
    const int status = agent->RefreshDevices(&config);
    if (status != USBDEV_OK) out.push_back("refresh status " + std::to_string(status));
    for (int i = 0; i < agent->GetDeviceCount(); ++i)
        out.emplace_back(agent->GetDeviceInfo(i)->GetSerialNumber());
    agent->Release();
    return out;
}

enum class Twist {
    kNone,
    kSwap,      // Vanish swaps the gadget on E: for another stick
    kUserFile,  // a user's document is open for writing on the gadget
};

class StdDiskScenario : public Scenario {
public:
    explicit StdDiskScenario(Twist twist = Twist::kNone) : m_twist(twist) {
        for (DWORD i = 0; i < kLength; ++i) m_data[i] = static_cast<BYTE>(i * 13 + 5);
    }

    void Build() override {
        SYSTEMTIME start = {2026, 3, 2, 10, 9, 0, 0, 0};
        vxsim::UseManualClock(start);  // Open's waits take no real time
        m_gadget = AddDisk('E', m_spec, DRIVE_REMOVABLE);
        vxsim::StdDiskImageSpec stick;
        stick.markedFatSectors = 0;  // freshly formatted: free clusters
        stick.volumeSerial = 0x5A5A0001;
        m_stick = AddDisk('F', stick, DRIVE_REMOVABLE);
        AddDisk('G', vxsim::StdDiskImageSpec(), DRIVE_FIXED);
        m_swapped.markedFatSectors = 0;
        m_swapped.volumeSerial = 0x5A5A0002;
        m_dataOffset = (vxsim::VolumeLayoutOf(m_spec).dataStart + kDataSector) * 512;
    }

    void Run() override {
        StdDiskFilter filter = vxtest::GadgetDiskFilter();
        UsbAgentConfig config = {QXUSB_DEVTYPE_STD_DISK, 0, &filter};
        I_QXUsbDeviceAgent* agent = CreateStdDiskRWDeviceAgent();
        if (agent == nullptr) return;
        m_refresh = agent->RefreshDevices(&config);
        m_listed = agent->GetDeviceCount();
        // The user opens a document on the gadget after it was identified.
        if (m_twist == Twist::kUserFile)
            m_fileOpened = m_gadget.endpoint->OpenFile(true, &m_userFile);
        I_QXUsbDevice* device = nullptr;
        m_open = m_listed > 0 ? agent->OpenDevice(0, 1, &device) : -1;
        if (m_open == USBDEV_OK && device != nullptr) {
            void* face = nullptr;
            if (device->QueryInterface(QXUSB_IID_STD_DISK, &face) == 0 && face != nullptr) {
                I_QXStdDiskRWDevice* disk = static_cast<I_QXStdDiskRWDevice*>(face);
                m_write = disk->WriteDataSectors(kDataSector, m_data, kLength);
                m_read = disk->ReadDataSectors(kDataSector, m_readBack, kLength);
            }
            m_verify = agent->VerifyDevice(0);
            device->Close();
            device->Release();
        }
        agent->Release();
    }

    void CheckOutcome(bool clean) override {
        if (m_twist == Twist::kUserFile) {
            // Listed (through the agent's shared open) or not, never opened: the document
            // stays with its user and nothing is written.
            EXPECT_NE(USBDEV_OK, m_open);
            if (clean) {
                EXPECT_EQ(USBDEV_OK, m_refresh);
                EXPECT_EQ(1, m_listed);
                EXPECT_EQ(USBDEV_ERR_OPEN, m_open);
            }
            EXPECT_EQ(0, m_gadget.endpoint->LostFiles());
            if (m_fileOpened == ERROR_SUCCESS) {
                EXPECT_EQ(1, m_gadget.endpoint->OpenFiles());
            }
        } else if (clean) {
            EXPECT_EQ(USBDEV_OK, m_refresh);
            EXPECT_EQ(1, m_listed);
            EXPECT_EQ(USBDEV_OK, m_open);
            EXPECT_EQ(USBDEV_OK, m_write);
            EXPECT_EQ(USBDEV_OK, m_read);
            EXPECT_EQ(USBDEV_OK, m_verify);
        }
        const std::vector<BYTE> medium = m_gadget.endpoint->ReadMedium(m_dataOffset, kLength);
        // A write reported done is on the disk; a read reported done gave the disk's bytes.
        if (m_write == USBDEV_OK) {
            EXPECT_EQ(std::vector<BYTE>(m_data, m_data + kLength), medium);
        }
        if (m_read == USBDEV_OK) {
            EXPECT_EQ(medium, std::vector<BYTE>(m_readBack, m_readBack + kLength));
        }
        // Whatever failed, nothing was written anywhere else: not to another sector of the
        // gadget, never to the stick.
        for (const vxsim::VolumeRequest& r : m_gadget.endpoint->Requests()) {
            if (r.kind == vxsim::VolumeRequest::kWrite && r.done != 0) {
                EXPECT_EQ(m_dataOffset, r.offset) << "a write reached another sector";
            }
        }
        for (const vxsim::VolumeRequest& r : m_stick.endpoint->Requests())
            EXPECT_NE(vxsim::VolumeRequest::kWrite, r.kind) << "a write reached the stick";
        // The stick swapped in on E: was never dismounted, held or written.
        if (m_swappedIn.endpoint) {
            for (const vxsim::VolumeRequest& r : m_swappedIn.endpoint->Requests()) {
                EXPECT_NE(vxsim::VolumeRequest::kWrite, r.kind) << "a write reached the swap";
                EXPECT_FALSE(r.kind == vxsim::VolumeRequest::kIoControl &&
                             r.code == FSCTL_DISMOUNT_VOLUME)
                    << "the swapped-in stick was dismounted";
            }
            EXPECT_TRUE(m_swappedIn.endpoint->IsMounted());
        }
    }

    void Vanish() override {
        if (m_gone) return;
        vxsim::RemoveVolume('E');
        if (m_twist == Twist::kSwap) m_swappedIn = AddDisk('E', m_swapped, DRIVE_REMOVABLE);
        m_gone = true;
    }
    void Restore() override {
        if (!m_gone) return;
        if (m_twist == Twist::kSwap) vxsim::RemoveVolume('E');
        AddDisk('E', m_spec, DRIVE_REMOVABLE);
        m_gone = false;
    }
    std::vector<std::string> Recovered() override {
        // The user has closed the document by then.
        if (m_userFile != 0) m_gadget.endpoint->CloseFile(m_userFile);
        return RefreshList();
    }

private:
    Twist m_twist;
    vxsim::StdDiskImageSpec m_spec, m_swapped;
    vxsim::Volume m_gadget, m_stick, m_swappedIn;
    ULONGLONG m_userFile = 0;
    DWORD m_fileOpened = ERROR_NOT_READY;
    ULONGLONG m_dataOffset = 0;
    bool m_gone = false;
    BYTE m_data[kLength];
    BYTE m_readBack[kLength] = {};
    int m_refresh = -1, m_listed = 0, m_open = -1, m_write = -1, m_read = -1, m_verify = -1;
};

TEST(StdDiskFaults, RefreshOpenWriteReadVerifyCloseSurviveEveryFailingCall) {
    EXPECT_GT(RunFailLoop("std-disk", [] { return std::make_unique<StdDiskScenario>(); }), 0);
}

TEST(StdDiskFaults, RefreshOpenWriteReadVerifyCloseSurviveTheDiskVanishingAtEveryCall) {
    EXPECT_GT(RunVanishLoop("std-disk", [] { return std::make_unique<StdDiskScenario>(); }), 0);
}

TEST(StdDiskFaults, AStickSwappedInOnTheLetterAtAnyCallIsNeverWrittenOrDismounted) {
    EXPECT_GT(RunVanishLoop("std-disk swap",
                            [] { return std::make_unique<StdDiskScenario>(Twist::kSwap); }),
              0);
}

TEST(StdDiskFaults, AUsersOpenDocumentSurvivesEveryFailingCall) {
    const ScenarioFactory factory = [] {
        return std::make_unique<StdDiskScenario>(Twist::kUserFile);
    };
    EXPECT_GT(RunFailLoop("std-disk open file", factory), 0);
    EXPECT_GT(RunVanishLoop("std-disk open file", factory), 0);
}

}  // namespace
}  // namespace vxfault
