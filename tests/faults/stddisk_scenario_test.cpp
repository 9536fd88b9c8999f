// Fault loops over the removable-disk family: refresh, open exclusively, write and read data
// sectors, verify, close, on the makers' gadget on E: beside someone's USB stick on F: and a
// fixed disk on G:. Every fallible call fails in turn, and the gadget vanishes at every call.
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

class StdDiskScenario : public Scenario {
public:
    StdDiskScenario() {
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
        m_dataOffset = (vxsim::LayoutOf(m_spec).dataStart + kDataSector) * 512;
    }

    void Run() override {
        StdDiskFilter filter = vxtest::GadgetDiskFilter();
        UsbAgentConfig config = {QXUSB_DEVTYPE_STD_DISK, 0, &filter};
        I_QXUsbDeviceAgent* agent = CreateStdDiskRWDeviceAgent();
        if (agent == nullptr) return;
        m_refresh = agent->RefreshDevices(&config);
        m_listed = agent->GetDeviceCount();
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
        if (clean) {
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
    }

    void Vanish() override {
        if (!m_gone) vxsim::RemoveVolume('E');
        m_gone = true;
    }
    void Restore() override {
        if (m_gone) AddDisk('E', m_spec, DRIVE_REMOVABLE);
        m_gone = false;
    }
    std::vector<std::string> Recovered() override { return RefreshList(); }

private:
    vxsim::StdDiskImageSpec m_spec;
    vxsim::Volume m_gadget, m_stick;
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

}  // namespace
}  // namespace vxfault
