// Phase error of the gadgets' clocks right after a send (time carried minus arrival, as each
// simulated gadget records it), over 200 sends per gadget, for 1, 8 and 32 gadgets: the clock
// engine against the described way in the same run. Every command takes 2 to 3 ms to reach its
// gadget and 1 ms back (an INQUIRY as well); the window's timer fires at any moment of a second.
//
//   engine:    a pass over every gadget, each command aimed at the arrival on a boundary
//              (sync/SyncEngine.h);
//   described: the local time read first, then per gadget the identification (INQUIRY) and the
//              date-time command with the seconds of the time read, whenever the tick came.
//
// Counters are milliseconds: engine_min/median/max (signed) and engine_p95abs (the 95th
// percentile of the error's size), the same for described_. With
// VX_PHASE_DATA=FILE every phase error is written there ("engine <gadgets> <ms>" or
// "described <gadgets> <ms>", one a line) for scripts/phase-chart.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QXUsbDeviceTopology.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/storage.h"
#include "sync/SyncEngine.h"

namespace {

constexpr int kSends = 200;
constexpr ULONGLONG kMs = 10000;

struct Fleet {
    MassStorageFilter filter;
    UsbAgentConfig config;
    I_QXUsbDeviceAgent* piAgent = nullptr;
    std::vector<vxsim::StorageDevice> gadgets;
    std::vector<I_QXMassStorageDevice*> devices;

    ~Fleet() {
        for (I_QXMassStorageDevice* piDevice : devices) piDevice->Release();
        if (piAgent != nullptr) piAgent->Release();
    }
};

bool BuildFleet(int n, Fleet* pFleet) {
    vxsim::Reset();
    vxsim::UseManualClock({2026, 12, 0, 13, 10, 0, 0, 0});
    GetUsbDeviceTopology()->Invalidate();
    vxsim::HostControllerSpec hcSpec;
    hcSpec.rootHubPorts = 8;
    vxsim::HostController hc = vxsim::AddHostController(hcSpec);
    vxsim::Hub hub;
    for (int i = 0; i < n; ++i) {
        if (i % 8 == 0) {
            vxsim::HubSpec spec;
            spec.numberOfPorts = 8;
            hub = vxsim::AddHub(hc.rootHub, i / 8 + 1, spec);
        }
        vxsim::StorageSpec spec;
        char szSerial[17];
        std::snprintf(szSerial, sizeof(szSerial), "VX%010d", i + 1);
        spec.serial = szSerial;
        vxsim::StorageDevice dev = vxsim::AddStorageDevice(hub, i % 8 + 1, spec);
        dev.target->SetCommandLatency(2 * kMs, 1 * kMs, 1 * kMs);
        pFleet->gadgets.push_back(dev);
    }
    std::memset(&pFleet->filter, 0, sizeof(pFleet->filter));
    pFleet->filter.bMatchIdentity = 1;
    std::strcpy(pFleet->filter.szVendor, "ZEPHARO");
    std::strcpy(pFleet->filter.szProduct, "USB-MSDC DISK A");
    pFleet->config.nDeviceType = QXUSB_DEVTYPE_MASS_STORAGE;
    pFleet->config.nSearchParam = 0;
    pFleet->config.pFilter = &pFleet->filter;
    pFleet->piAgent = CreateMassStorageDeviceAgent();
    if (pFleet->piAgent == nullptr || pFleet->piAgent->RefreshDevices(&pFleet->config) != 0 ||
        pFleet->piAgent->GetDeviceCount() != n)
        return false;
    for (int i = 0; i < n; ++i) {
        I_QXUsbDevice* piDevice = nullptr;
        void* pFace = nullptr;
        if (pFleet->piAgent->OpenDevice(i, 1, &piDevice) != 0) return false;
        if (piDevice->QueryInterface(QXUSB_IID_MASS_STORAGE, &pFace) != 0) return false;
        pFleet->devices.push_back(static_cast<I_QXMassStorageDevice*>(pFace));
    }
    return true;
}

// Every phase error the gadgets recorded since they were cleared, in milliseconds.
std::vector<double> PhaseErrors(const Fleet& fleet) {
    std::vector<double> all;
    for (const vxsim::StorageDevice& dev : fleet.gadgets) {
        for (const vxsim::ClockCommand& c : dev.target->ClockCommands())
            all.push_back(static_cast<double>(c.PhaseError()) / 10000.0);
        dev.target->ClearClockCommands();
    }
    return all;
}

// The moment of the next tick: the next second plus a pseudo-random part of it.
void WaitForTick(unsigned* puSeed) {
    *puSeed = *puSeed * 1103515245u + 12345u;
    vxsim::AdvanceClock(1000 + (*puSeed >> 8) % 1000);
}

void RunEngine(Fleet* pFleet, unsigned uSeed) {
    C_SyncEngine engine;
    for (int s = 0; s < kSends; ++s) {
        WaitForTick(&uSeed);
        engine.Begin(pFleet->devices.data(), static_cast<int>(pFleet->devices.size()));
        engine.Run();
    }
}

void RunDescribed(Fleet* pFleet, unsigned uSeed) {
    const BYTE abInquiry[6] = {0x12, 0, 0, 0, 50, 0};
    for (int s = 0; s < kSends; ++s) {
        WaitForTick(&uSeed);
        SYSTEMTIME st;
        GetLocalTime(&st);
        const BYTE abPayload[7] = {static_cast<BYTE>(st.wYear >> 8), static_cast<BYTE>(st.wYear),
                                   static_cast<BYTE>(st.wMonth),     static_cast<BYTE>(st.wDay),
                                   static_cast<BYTE>(st.wHour),      static_cast<BYTE>(st.wMinute),
                                   static_cast<BYTE>(st.wSecond)};
        BYTE abCdb[16];
        SyncBuildVendorCdb(abPayload, 7, 1, abCdb);
        for (I_QXMassStorageDevice* piDevice : pFleet->devices) {
            BYTE abData[50];
            piDevice->ScsiCmdRead(abInquiry, 6, abData, sizeof(abData), 10, 3);
            piDevice->ScsiCmdWrite(abCdb, 16, nullptr, 0, 10, 3);
        }
    }
}

// Signed min, median and max (negative: the gadget runs behind), and the 95th percentile of the
// size of the error.
void Summarise(benchmark::State& state, const char* pszName, std::vector<double> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    const std::string name(pszName);
    state.counters[name + "_min"] = values.front();
    state.counters[name + "_median"] = values[values.size() / 2];
    state.counters[name + "_max"] = values.back();
    for (double& v : values) v = v < 0 ? -v : v;
    std::sort(values.begin(), values.end());
    state.counters[name + "_p95abs"] = values[values.size() * 95 / 100];
}

void WriteData(const char* pszName, int nGadgets, const std::vector<double>& values) {
    const char* pszFile = std::getenv("VX_PHASE_DATA");
    if (pszFile == nullptr || pszFile[0] == '\0') return;
    FILE* f = std::fopen(pszFile, "a");
    if (f == nullptr) return;
    for (double v : values) std::fprintf(f, "%s %d %.3f\n", pszName, nGadgets, v);
    std::fclose(f);
}

void BM_PhaseError(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<double> engine, described;
    for (auto _ : state) {
        Fleet fleet;
        if (!BuildFleet(n, &fleet)) {
            state.SkipWithError("the fleet could not be built");
            return;
        }
        RunDescribed(&fleet, 7u);
        described = PhaseErrors(fleet);
        RunEngine(&fleet, 7u);
        engine = PhaseErrors(fleet);
    }
    state.counters["sends_per_gadget"] = kSends;
    Summarise(state, "engine", engine);
    Summarise(state, "described", described);
    WriteData("engine", n, engine);
    WriteData("described", n, described);
}

BENCHMARK(BM_PhaseError)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
