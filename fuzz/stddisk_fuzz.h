// Shared by the removable-disk fuzz targets: a disk on drive E: of a fresh simulated machine,
// reaching past 2 GiB (sparse), and the device on it opened as the agent opens it.
#pragma once

#include <cstdint>

#include "QXStdDiskRWDevice.h"
#include "QXUsbDeviceInfo.h"
#include "fuzz_support.h"
#include "platform/sim/disk_image.h"
#include "platform/sim/sim.h"
#include "platform/sim/volume.h"

namespace vxfuzz {

// Sectors of the fuzzed disks: every boot sector and FAT a 32-bit sector number below 2 GiB
// can point at fits, most of them never written.
constexpr ULONGLONG kDiskSectors = 4194304ULL + 70000;

// The volume is the whole disk, whatever its sector 0 holds (as an image file is): the target
// looks at the library's reading of that sector, not at the partition manager's.
inline vxsim::Volume PutDisk(const vxsim::SectorImage& image) {
    vxsim::Reset();
    vxsim::VolumeSpec spec;
    spec.letter = 'E';
    spec.image = image;
    spec.extent = vxsim::VolumeExtent{0, image.ByteSize()};
    return vxsim::AddVolume(spec);
}

// The device on E:, open shared (as during identification). Release it when done.
inline C_QXStdDiskRWDevice* OpenDisk() {
    C_QXUsbDeviceInfo record;
    record.SetDevicePath("\\\\?\\E:");
    record.SetSerialNumber("\\\\?\\E:00000000");
    record.SetDeviceType(QXUSB_DEVTYPE_STD_DISK);
    C_QXStdDiskRWDevice* pDevice = new C_QXStdDiskRWDevice(record);
    VX_FUZZ_CHECK(pDevice->OpenInternal() == USBDEV_OK);
    return pDevice;
}

inline WORD Le16(const uint8_t* p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}

}  // namespace vxfuzz
