// Shared by the removable-disk suites on the simulated machine: the manual clock (so the waits
// of Open take no real time), the makers' gadget image on a drive letter, the filter that
// wants it, and the record the family's enumerator makes for a drive.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QXStdDiskRWDevice.h"
#include "QXUsbDeviceInfo.h"
#include "platform/sim/disk_image.h"
#include "platform/sim/sim.h"
#include "platform/sim/volume.h"
#include "tests/support/image_device.h"

namespace vxtest {

// The record the enumerator makes for a drive whose volume has this serial number.
inline C_QXUsbDeviceInfo DiskRecord(char letter, DWORD dwVolumeSerial,
                                    const StdDiskFilter& filter = GadgetDiskFilter()) {
    char szPath[8];
    std::snprintf(szPath, sizeof(szPath), "\\\\?\\%c:", letter);
    char szSerial[32];
    std::snprintf(szSerial, sizeof(szSerial), "%s%08X", szPath,
                  static_cast<unsigned>(dwVolumeSerial));
    C_QXUsbDeviceInfo info;
    info.SetSerialNumber(szSerial);
    info.SetDevicePath(szPath);
    info.SetDeviceType(QXUSB_DEVTYPE_STD_DISK);
    info.SetVendorString(filter.szVendor);
    info.SetProductString(filter.szProduct);
    return info;
}

inline vxsim::Volume AddDisk(char letter, const vxsim::StdDiskImageSpec& spec,
                             UINT driveType = DRIVE_REMOVABLE) {
    vxsim::VolumeSpec volume;
    volume.letter = letter;
    volume.driveType = driveType;
    volume.image = vxsim::BuildStdDiskImage(spec);
    return vxsim::AddVolume(volume);
}

// A manual clock, and the default gadget on E:.
class DiskMachine : public ::testing::Test {
protected:
    void SetUp() override {
        SYSTEMTIME start = {2026, 3, 2, 10, 9, 0, 0, 0};
        vxsim::UseManualClock(start);
        m_filter = GadgetDiskFilter();
        m_config.nDeviceType = QXUSB_DEVTYPE_STD_DISK;
        m_config.nSearchParam = 0;
        m_config.pFilter = &m_filter;
        m_layout = vxsim::VolumeLayoutOf(m_spec);
        m_disk = AddDisk('E', m_spec);
    }

    // A device for the gadget on E:, as the agent creates it (reference count 1).
    C_QXStdDiskRWDevice* NewDevice() const {
        return new C_QXStdDiskRWDevice(DiskRecord('E', m_spec.volumeSerial));
    }

    // The requests that reached E: since the last call.
    std::vector<vxsim::VolumeRequest> TakeRequests() {
        std::vector<vxsim::VolumeRequest> out = m_disk.endpoint->Requests();
        m_disk.endpoint->ClearRequests();
        return out;
    }

    vxsim::StdDiskImageSpec m_spec;
    vxsim::StdDiskLayout m_layout;
    vxsim::Volume m_disk;
    StdDiskFilter m_filter;
    UsbAgentConfig m_config;
};

}  // namespace vxtest
