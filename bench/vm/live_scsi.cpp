// Benchmark of the VM rig (run inside the virtual machine by scripts/vm-test): the cost of one
// date-time command to the clock gadget through the library on the live machine, with the
// command log off and then on, as a ratio to a bare SG_IO ioctl loop sending the same CDB to the
// same gadget. The three loops take turns over several rounds, so a slow moment of the VM
// weighs on all of them alike.
//
// Usage: bench_live_scsi <gadget's SCSI generic node> <log folder> [commands per round]
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VexonUSBLibEx.h"
#include "platform/live/live.h"

namespace {

const unsigned char kDateTime[16] = {0xF0, 0xFF, 0x01, 0x07, 0xEF, 7, 4,   12,
                                     34,   56,   0,    0,    0,    0, 'Q', 'X'};

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <sg node> <log folder> [commands per round]\n", argv[0]);
        return 2;
    }
    const std::string node = argv[1], folder = argv[2];
    const int perRound = argc > 3 ? std::atoi(argv[3]) : 100;
    const int rounds = 3;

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

    double bare = 0, off = 0, on = 0;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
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
        bare += Seconds(std::chrono::steady_clock::now() - start);

        agent->SetLogOptions(0, folder.c_str());
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < perRound; ++i)
            if (storage->ScsiCmdWrite(kDateTime, 16, nullptr, 0, 10, 3) != USBDEV_OK) ++failures;
        off += Seconds(std::chrono::steady_clock::now() - start);

        agent->SetLogOptions(1, folder.c_str());
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < perRound; ++i)
            if (storage->ScsiCmdWrite(kDateTime, 16, nullptr, 0, 10, 3) != USBDEV_OK) ++failures;
        on += Seconds(std::chrono::steady_clock::now() - start);
    }
    const double n = static_cast<double>(rounds) * perRound;
    std::printf(
        "VXBENCH date-time command, %d per loop: bare SG_IO %.0f us, library (log off) %.0f us = "
        "%.2fx, library (log on) %.0f us = %.2fx; %d failed\n",
        rounds * perRound, bare / n * 1e6, off / n * 1e6, off / bare, on / n * 1e6, on / bare,
        failures);
    device->Close();
    device->Release();
    agent->Release();
    vxlive::StopLive();
    ::close(fd);
    return failures == 0 ? 0 : 1;
}
