// Benchmark of the VM rig (run inside the virtual machine by scripts/vm-test): the cost of one
// date-time command to the clock gadget through the library on the live machine, with the
// command log off and then on, as a ratio to a bare SG_IO ioctl loop sending the same CDB to the
// same gadget. The three loops take turns over several rounds (each going first in turn), and
// the median round of each is reported, so a slow moment of the VM weighs on none alone.
//
// Usage: bench_live_scsi <gadget's SCSI generic node> <log folder> [commands per round]
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VexonUSBLibEx.h"
#include "platform/live/live.h"

namespace {

const unsigned char kDateTime[16] = {0xF0, 0xFF, 0x01, 0x07, 0xEF, 7, 4,   12,
                                     34,   56,   0,    0,    0,    0, 'Q', 'X'};

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU time of this thread (its own work and the kernel's on its behalf), in seconds.
double CpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <sg node> <log folder> [commands per round]\n", argv[0]);
        return 2;
    }
    const std::string node = argv[1], folder = argv[2];
    const int perRound = argc > 3 ? std::atoi(argv[3]) : 50;
    const int rounds = 7;

    const int fd = ::open(node.c_str(), O_RDWR);
    std::string error;
    vxlive::LiveOptions options;
    options.watch = false;
    if (fd < 0 || !vxlive::StartLive(options, &error)) {
        std::fprintf(stderr, "bench: cannot reach %s %s\n", node.c_str(), error.c_str());
        return 1;
    }
    MassStorageFilter filter{};
    filter.bMatchIdentity = 1;
    std::strcpy(filter.szVendor, "ZEPHARO");
    std::strcpy(filter.szProduct, "USB-MSDC_DISK_A");
    UsbAgentConfig config{QXUSB_DEVTYPE_MASS_STORAGE, 1, &filter};
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    I_QXUsbDevice* device = nullptr;
    void* face = nullptr;
    if (agent->RefreshDevices(&config) != USBDEV_OK || agent->GetDeviceCount() != 1 ||
        agent->OpenDevice(0, 1, &device) != USBDEV_OK ||
        device->QueryInterface(QXUSB_IID_MASS_STORAGE, &face) != 0) {
        std::fprintf(stderr, "bench: the gadget is not there\n");
        return 1;
    }
    auto* storage = static_cast<I_QXMassStorageDevice*>(face);

    // Per round, the time per command of each loop; the loops take turns going first.
    std::vector<double> bare, off, on, bareCpu, offCpu, onCpu;
    int failures = 0;
    auto runBare = [&] {
        const double cpu = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < perRound; ++i) {
            unsigned char sense[32];
            sg_io_hdr_t h{};
            h.interface_id = 'S';
            h.dxfer_direction = SG_DXFER_NONE;
            h.cmd_len = 16;
            h.cmdp = const_cast<unsigned char*>(kDateTime);
            h.mx_sb_len = sizeof(sense);
            h.sbp = sense;
            h.timeout = 10000;
            if (::ioctl(fd, SG_IO, &h) != 0 || h.status != 0) ++failures;
        }
        bare.push_back(Seconds(std::chrono::steady_clock::now() - start) / perRound);
        bareCpu.push_back((CpuSeconds() - cpu) / perRound);
    };
    auto runLibrary = [&](int level, std::vector<double>* out, std::vector<double>* outCpu) {
        agent->SetLogOptions(level, folder.c_str());
        const double cpu = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < perRound; ++i)
            if (storage->ScsiCmdWrite(kDateTime, 16, nullptr, 0, 10, 3) != USBDEV_OK) ++failures;
        out->push_back(Seconds(std::chrono::steady_clock::now() - start) / perRound);
        outCpu->push_back((CpuSeconds() - cpu) / perRound);
    };
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 3; ++k) {
            switch ((round + k) % 3) {
                case 0:
                    runBare();
                    break;
                case 1:
                    runLibrary(0, &off, &offCpu);
                    break;
                default:
                    runLibrary(1, &on, &onCpu);
                    break;
            }
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double b = median(bare), f = median(off), n = median(on);
    const double bc = median(bareCpu), fc = median(offCpu), nc = median(onCpu);
    std::printf(
        "VXBENCH date-time command (median of %d rounds of %d): bare SG_IO %.0f us, "
        "library with logging off %.0f us (%.2fx), logging on %.0f us (%.2fx); %d failed\n",
        rounds, perRound, b * 1e6, f * 1e6, f / b, n * 1e6, n / b, failures);
    std::printf(
        "VXBENCH CPU time per command (this thread, kernel included): bare SG_IO %.0f us, "
        "library with logging off %.0f us (%.2fx), logging on %.0f us (%.2fx)\n",
        bc * 1e6, fc * 1e6, fc / bc, nc * 1e6, nc / bc);
    device->Close();
    device->Release();
    agent->Release();
    vxlive::StopLive();
    ::close(fd);
    return failures == 0 ? 0 : 1;
}
