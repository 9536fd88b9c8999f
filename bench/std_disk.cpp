// Sector reads and writes of the removable-disk device (1 and 64 sectors) against plain file I/O
// on the same image: the gadget image in a file, served as drive E: by the simulated machine
// (the device holds it exclusively, as after Open), and the same file read and written with
// lseek and read/write, the two calls the device makes too (positioning, then the transfer).
// The ratio of the two is what the library and the stand-in cost on top of the file itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "QXStdDiskRWDevice.h"
#include "platform/sim/disk_image.h"
#include "platform/sim/sim.h"
#include "platform/sim/volume.h"

namespace {

// Where the transfers go: the data area, past the gadget's records.
constexpr DWORD kDataSector = 1000;

struct Disk {
    std::string path;
    DWORD dwFirstSector = 0;

    Disk() {
        path = "/tmp/vx-bench-stddisk-" + std::to_string(getpid()) + ".img";
        const vxsim::StdDiskImageSpec spec;
        dwFirstSector = static_cast<DWORD>(vxsim::VolumeLayoutOf(spec).dataStart) + kDataSector;
        if (!vxsim::BuildStdDiskImage(spec).SaveTo(path)) std::abort();
    }
    ~Disk() { std::remove(path.c_str()); }
};

const Disk& TheDisk() {
    static const Disk disk;
    return disk;
}

// The device on E:, open as after Open (dismounted, held alone); the manual clock keeps Open's
// wait out of real time.
C_QXStdDiskRWDevice* OpenDevice() {
    vxsim::Reset();
    SYSTEMTIME start = {2026, 3, 2, 10, 9, 0, 0, 0};
    vxsim::UseManualClock(start);
    vxsim::VolumeSpec volume;
    volume.letter = 'E';
    volume.imageFile = TheDisk().path;
    vxsim::AddVolume(volume);
    C_QXUsbDeviceInfo record;
    record.SetDevicePath("\\\\?\\E:");
    record.SetSerialNumber("\\\\?\\E:1A2B3C4D");
    record.SetDeviceType(QXUSB_DEVTYPE_STD_DISK);
    C_QXStdDiskRWDevice* pDevice = new C_QXStdDiskRWDevice(record);
    if (pDevice->Open() != USBDEV_OK) std::abort();
    return pDevice;
}

void BM_DeviceReadSectors(benchmark::State& state) {
    C_QXStdDiskRWDevice* pDevice = OpenDevice();
    const DWORD dwLength = static_cast<DWORD>(state.range(0)) * 512;
    std::vector<BYTE> buf(dwLength);
    for (auto _ : state) {
        if (pDevice->ReadSectors(TheDisk().dwFirstSector, buf.data(), dwLength) != USBDEV_OK)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * dwLength);
    pDevice->Release();
}

void BM_DeviceWriteSectors(benchmark::State& state) {
    C_QXStdDiskRWDevice* pDevice = OpenDevice();
    const DWORD dwLength = static_cast<DWORD>(state.range(0)) * 512;
    std::vector<BYTE> buf(dwLength, 0x5A);
    for (auto _ : state) {
        if (pDevice->WriteSectors(TheDisk().dwFirstSector, buf.data(), dwLength) != USBDEV_OK)
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() * dwLength);
    pDevice->Release();
}

void BM_FileRead(benchmark::State& state) {
    const int fd = open(TheDisk().path.c_str(), O_RDWR);
    const size_t length = static_cast<size_t>(state.range(0)) * 512;
    const off_t offset = static_cast<off_t>(TheDisk().dwFirstSector) * 512;
    std::vector<BYTE> buf(length);
    for (auto _ : state) {
        if (lseek(fd, offset, SEEK_SET) != offset ||
            read(fd, buf.data(), length) != static_cast<ssize_t>(length))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
    close(fd);
}

void BM_FileWrite(benchmark::State& state) {
    const int fd = open(TheDisk().path.c_str(), O_RDWR);
    const size_t length = static_cast<size_t>(state.range(0)) * 512;
    const off_t offset = static_cast<off_t>(TheDisk().dwFirstSector) * 512;
    std::vector<BYTE> buf(length, 0x5A);
    for (auto _ : state) {
        if (lseek(fd, offset, SEEK_SET) != offset ||
            write(fd, buf.data(), length) != static_cast<ssize_t>(length))
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
    close(fd);
}

BENCHMARK(BM_DeviceReadSectors)->Arg(1)->Arg(64);
BENCHMARK(BM_FileRead)->Arg(1)->Arg(64);
BENCHMARK(BM_DeviceWriteSectors)->Arg(1)->Arg(64);
BENCHMARK(BM_FileWrite)->Arg(1)->Arg(64);

}  // namespace
