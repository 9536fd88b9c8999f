// Benchmark of the VM rig (run inside the virtual machine by scripts/vm-test): the phase error of
// the date-time command, as every clock gadget on the machine measures it (the time carried minus
// the moment the command arrived, on the clock the guest and the gadgets share, read back from
// each gadget's records), for the clock engine against the way without it: the time read first,
// in whole seconds, and the command sent at once at whatever moment the timer fires. Each round
// runs one pass of the engine over every gadget (on its second boundary) and then, at a random
// moment of the second, the unaligned way to every gadget in turn with one time read before the
// first; min / median / p95 / max over the rounds, per gadget and way, in milliseconds (negative:
// the gadget runs behind).
//
// Usage: bench_sync_phase <rounds> [<UDC file> <UDC name>] (the UDC of a gadget to plug in first)
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "VexonUSBLibEx.h"
#include "platform/live/live.h"
#include "sync/SyncEngine.h"

namespace {

int64_t RealtimeMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The gadget's records from index `first` on: the phase error of each, in microseconds; *kept
// is how many it keeps in all (0 when it did not answer).
std::vector<int64_t> PhaseErrors(I_QXMassStorageDevice* gadget, unsigned first, unsigned count,
                                 unsigned* kept) {
    const BYTE cdb[16] = {0xF0,
                          0xFF,
                          0x02,
                          BYTE(first >> 24),
                          BYTE(first >> 16),
                          BYTE(first >> 8),
                          BYTE(first),
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0,
                          'Q',
                          'X'};
    std::vector<BYTE> data(16 + 16 * size_t(count), 0);
    std::vector<int64_t> errors;
    *kept = 0;
    if (gadget->ScsiCmdRead(cdb, 16, data.data(), static_cast<DWORD>(data.size()), 10, 1) !=
        USBDEV_OK)
        return errors;
    auto be = [&](size_t at, int bytes) {
        uint64_t x = 0;
        for (int i = 0; i < bytes; ++i) x = (x << 8) | data[at + i];
        return int64_t(x);
    };
    *kept = static_cast<unsigned>(be(12, 4));
    const unsigned available = *kept > first ? std::min(*kept - first, count) : 0;
    for (unsigned i = 0; i < available; ++i)
        errors.push_back(be(16 + 16 * i, 8) * 1000000 - be(24 + 16 * i, 8));
    return errors;
}

std::string Summary(std::vector<int64_t> errors) {
    if (errors.empty()) return "no sends";
    std::sort(errors.begin(), errors.end());
    auto at = [&](double q) {
        return errors[std::min(errors.size() - 1, size_t(q * double(errors.size() - 1) + 0.5))] /
               1000.0;
    };
    char text[128];
    std::snprintf(text, sizeof(text), "min %.1f, median %.1f, p95 %.1f, max %.1f ms (%zu sends)",
                  errors.front() / 1000.0, at(0.5), at(0.95), errors.back() / 1000.0,
                  errors.size());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s <rounds> [<UDC file> <UDC name>]\n", argv[0]);
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[1]));
    if (argc == 4) {
        std::ofstream udc(argv[2]);
        udc << argv[3] << "\n";
    }
    std::string error;
    if (!vxlive::StartLive(vxlive::LiveOptions(), &error)) {
        std::printf("VXBENCH phase error: no live source (%s)\n", error.c_str());
        return 1;
    }
    // Every gadget the library accepts, once the live source lists the one just plugged in.
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    // The program's identification: the gadget's INQUIRY vendor and product.
    MassStorageFilter filter = MassStorageFilter();
    filter.nOption1 = 1;
    filter.bMatchIdentity = 1;
    std::snprintf(filter.szVendor, sizeof(filter.szVendor), "%s", "ZEPHARO");
    std::snprintf(filter.szProduct, sizeof(filter.szProduct), "%s", "USB-MSDC_DISK_A");
    UsbAgentConfig config{};
    config.nDeviceType = QXUSB_DEVTYPE_MASS_STORAGE;
    config.nSearchParam = 1;
    config.pFilter = &filter;
    const int wanted = argc == 4 ? 2 : 1;
    for (int i = 0; i < 200; ++i) {
        if (agent->RefreshDevices(&config) == USBDEV_OK && agent->GetDeviceCount() >= wanted) break;
        timespec tenth = {0, 100000000};
        ::nanosleep(&tenth, nullptr);
    }
    std::vector<I_QXUsbDevice*> devices;
    std::vector<I_QXMassStorageDevice*> gadgets;
    for (int i = 0; i < agent->GetDeviceCount() && int(gadgets.size()) < kSyncMaxGadgets; ++i) {
        I_QXUsbDevice* device = nullptr;
        void* face = nullptr;
        if (agent->OpenDevice(i, 1, &device) != USBDEV_OK) continue;
        if (device->QueryInterface(QXUSB_IID_MASS_STORAGE, &face) != 0) {
            device->Close();
            device->Release();
            continue;
        }
        devices.push_back(device);
        gadgets.push_back(static_cast<I_QXMassStorageDevice*>(face));
    }
    const size_t n = gadgets.size();
    std::vector<unsigned> first(n, 0), kept(n, 0);
    std::vector<std::vector<int64_t>> engine(n), unaligned(n);
    for (size_t g = 0; g < n; ++g) PhaseErrors(gadgets[g], 0, 0, &first[g]);
    C_SyncEngine sync;
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> moment(0, 950000000);
    int failed = 0;
    for (int round = 0; round < rounds && n > 0; ++round) {
        // The engine: one pass, every gadget on its boundary.
        if (!sync.Begin(gadgets.data(), int(n)) || sync.Run() != SYNC_DONE) ++failed;
        for (size_t g = 0; g < n; ++g) {
            const std::vector<int64_t> e = PhaseErrors(gadgets[g], first[g], 1, &kept[g]);
            if (e.size() == 1) engine[g].push_back(e[0]);
            first[g] = kept[g];
        }
        // The way without it: some moment later, the time read first, then each gadget in turn.
        timespec wait = {0, moment(random)};
        ::nanosleep(&wait, nullptr);
        const time_t now = RealtimeMicroseconds() / 1000000;
        std::tm t{};
        ::gmtime_r(&now, &t);
        const int year = t.tm_year + 1900;
        const BYTE cdb[16] = {0xF0,
                              0xFF,
                              0x01,
                              BYTE(year >> 8),
                              BYTE(year),
                              BYTE(t.tm_mon + 1),
                              BYTE(t.tm_mday),
                              BYTE(t.tm_hour),
                              BYTE(t.tm_min),
                              BYTE(t.tm_sec),
                              0,
                              0,
                              0,
                              0,
                              'Q',
                              'X'};
        for (size_t g = 0; g < n; ++g)
            if (gadgets[g]->ScsiCmdWrite(cdb, 16, nullptr, 0, 10, 3) != USBDEV_OK) ++failed;
        for (size_t g = 0; g < n; ++g) {
            const std::vector<int64_t> e = PhaseErrors(gadgets[g], first[g], 1, &kept[g]);
            if (e.size() == 1) unaligned[g].push_back(e[0]);
            first[g] = kept[g];
        }
    }
    // The serial numbers, as the engine's results name the gadgets.
    std::vector<std::string> serials(n, "?");
    for (int g = 0; g < sync.GetResultCount() && size_t(g) < n; ++g)
        serials[g] = sync.GetResult(g)->szSerial;
    sync.End();
    std::printf(
        "VXBENCH phase error as each gadget measures it, %zu gadgets, %d rounds, %d failed\n", n,
        rounds, failed);
    for (size_t g = 0; g < n; ++g) {
        std::printf("VXBENCH   %s engine: %s\n", serials[g].c_str(), Summary(engine[g]).c_str());
        std::printf("VXBENCH   %s time read first, unaligned: %s\n", serials[g].c_str(),
                    Summary(unaligned[g]).c_str());
    }
    for (I_QXUsbDevice* device : devices) {
        device->Close();
        device->Release();
    }
    agent->Release();
    vxlive::StopLive();
    return 0;
}
