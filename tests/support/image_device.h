// Disk images as the build's CreateFileA opens them, for suites that run in every build: the
// builder's image in a file that a device record names, the same image as a removable drive,
// and the filter that wants it. On Windows (Wine) the files are real files; the stand-in opens only
// the simulated machine's endpoints, so there the file is bound as one.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VexonUSBLibEx.h"
#include "platform/sim/disk_image.h"
#include "platform/win32.h"
#if !defined(_WIN32)
#include "platform/sim/volume.h"
#endif

namespace vxtest {

// The filter that wants the builder's default gadget image.
inline StdDiskFilter GadgetDiskFilter() {
    StdDiskFilter filter;
    std::memset(&filter, 0, sizeof(filter));
    std::strcpy(filter.szVendor, "ZEPHARO");
    std::strcpy(filter.szProduct, "USB-MSDC DISK A");
    filter.wVendorId = 0x1F3A;
    filter.wProductId = 0x1000;
    filter.wBcdDevice = 0x0100;
    return filter;
}

// Boot code whose messages reach bytes 446 to 461 of a boot sector (StdDiskImageSpec::bootCode),
// as formatting tools write them: read as a master boot record, byte 454 of it names a sector
// far away.
inline std::vector<BYTE> BootCodeWithMessages() {
    std::vector<BYTE> code(448, 0);
    const std::string text =
        "\r\nRemove disks or other media.\xFF\r\nDisk error\xFF\r\nPress any key to restart\r\n";
    std::copy(text.begin(), text.end(), code.begin() + (428 - 62));
    return code;
}

// A file name in the system's temporary folder.
inline std::string TempFilePath(const std::string& name) {
    char dir[MAX_PATH + 1] = {};
    const DWORD len = GetTempPathA(sizeof dir, dir);
    if (len == 0 || len >= sizeof dir) dir[0] = '\0';
    return std::string(dir) + std::to_string(GetCurrentProcessId()) + "-" + name;
}

// Writes the image to `path` and makes the path open as a disk would: a plain file, with no
// file system mounted over it.
inline bool PutImageFile(const vxsim::SectorImage& image, const std::string& path) {
    if (!image.SaveTo(path)) return false;
#if !defined(_WIN32)
    std::shared_ptr<vxsim::Medium> medium = vxsim::FileMedium(path);
    if (!medium) return false;
    vxsim::BindEndpoint(path,
                        std::make_shared<vxsim::VolumeEndpoint>(medium, /*fileSystem=*/false));
#endif
    return true;
}

// Where the image shows as the removable drive R:. The stand-in adds the volume itself. A Wine
// prefix shows R: when scripts/test has mapped it (VX_WINE_REMOVABLE_DRIVE=R): the drive's
// device is the file C:\vx-stddisk-r.img, which this writes.
inline std::string RemovableDriveImagePath() {
#if defined(_WIN32)
    return "C:\\vx-stddisk-r.img";
#else
    return TempFilePath("vx-stddisk-r.img");
#endif
}

// Whether this run has a drive R: for the image: always on the simulated machine; under Wine
// when scripts/test mapped it.
inline bool RemovableDriveExpected() {
#if defined(_WIN32)
    return std::getenv("VX_WINE_REMOVABLE_DRIVE") != nullptr;
#else
    return true;
#endif
}

// 'R' once the image, from its sector `first` on, is on drive R:; 0 when this machine has no
// such drive (Windows only). A real PC shows the drive of a partitioned disk as the partition
// alone: `first` = the partition's first sector presents it so.
inline char PresentAsRemovableDrive(const vxsim::SectorImage& image, ULONGLONG first = 0) {
    const std::string path = RemovableDriveImagePath();
    if (!image.SaveTo(path, first)) return 0;
#if !defined(_WIN32)
    // The drive's device is the file, as a Wine prefix maps it (a new image replaces the last).
    vxsim::RemoveVolume('R');
    vxsim::VolumeSpec volume;
    volume.letter = 'R';
    volume.imageFile = path;
    volume.extent = vxsim::VolumeExtent{0, (image.SectorCount() - first) * vxsim::kSectorSize};
    vxsim::AddVolume(volume);
#endif
    return GetDriveTypeA("R:\\") == DRIVE_REMOVABLE ? 'R' : 0;
}

}  // namespace vxtest
