// RefreshDevices of the mass-storage agent with 1, 8, 32 and 1,000 of the makers' gadgets on a
// machine
// that also has a few hundred other devices: 250 device nodes of other kinds and 40 USB disks of
// other makers (each of which a refresh opens and identifies, as no USB-id filter is set).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QXMassStorageDeviceAgent.h"
#include "QXUsbDeviceTopology.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/storage.h"

namespace {

const int kOtherNodes = 250;
const int kForeignDisks = 40;
const int kPortsPerHub = 15;

struct Machine {
    MassStorageFilter filter;
    UsbAgentConfig config;
};

void BuildMachine(int nGadgets, Machine* pMachine) {
    vxsim::Reset();
    for (int i = 0; i < kOtherNodes; ++i) {
        char szId[64];
        std::snprintf(szId, sizeof(szId), "ACPI\\PNP%04X\\%d", 0x0C00 + i % 64, i);
        vxsim::AddDevNode(vxsim::RootDevNode(), szId, "", "System device");
    }
    // Enough hubs of 15 ports for every disk (1,040 need 70).
    const int kHubs = (kForeignDisks + nGadgets + kPortsPerHub - 1) / kPortsPerHub;
    vxsim::HostControllerSpec hcSpec;
    hcSpec.rootHubPorts = static_cast<BYTE>(kHubs);
    vxsim::HostController hc = vxsim::AddHostController(hcSpec);
    std::vector<vxsim::Hub> hubs;
    for (int i = 0; i < kHubs; ++i) {
        vxsim::HubSpec spec;
        spec.numberOfPorts = kPortsPerHub;
        hubs.push_back(vxsim::AddHub(hc.rootHub, i + 1, spec));
    }
    int nSlot = 0;
    auto plug = [&](const vxsim::StorageSpec& spec) {
        vxsim::AddStorageDevice(hubs[nSlot / kPortsPerHub], nSlot % kPortsPerHub + 1, spec);
        ++nSlot;
    };
    for (int i = 0; i < kForeignDisks + nGadgets; ++i) {
        vxsim::StorageSpec spec;
        char szSerial[17];
        std::snprintf(szSerial, sizeof(szSerial), "%016d", i + 1);
        spec.serial = szSerial;
        // The gadgets spread evenly among the foreign disks, as on a real machine.
        const int nTotal = kForeignDisks + nGadgets;
        const bool bGadget = (i + 1) * nGadgets / nTotal != i * nGadgets / nTotal;
        if (!bGadget) {
            spec.vendor = "SANDISK";
            spec.product = "CRUZER BLADE";
            spec.wVendorId = 0x0781;
            spec.wProductId = 0x5567;
            spec.marker = "";
        }
        plug(spec);
    }
    std::memset(&pMachine->filter, 0, sizeof(pMachine->filter));
    pMachine->filter.bMatchIdentity = 1;
    std::strcpy(pMachine->filter.szVendor, "ZEPHARO");
    std::strcpy(pMachine->filter.szProduct, "USB-MSDC DISK A");
    pMachine->config = {QXUSB_DEVTYPE_MASS_STORAGE, 0, &pMachine->filter};
    GetUsbDeviceTopology()->Invalidate();
}

// A refresh by an agent that already holds the gadgets: each is opened and identified again.
void BM_RefreshKnown(benchmark::State& state) {
    Machine machine;
    BuildMachine(static_cast<int>(state.range(0)), &machine);
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    agent->RefreshDevices(&machine.config);
    for (auto _ : state) {
        benchmark::DoNotOptimize(agent->RefreshDevices(&machine.config));
        vxsim::ClearDebugOutput();
    }
    state.counters["devices"] = agent->GetDeviceCount();
    agent->Release();
}
BENCHMARK(BM_RefreshKnown)->Arg(1)->Arg(8)->Arg(32)->Arg(1000)->Unit(benchmark::kMillisecond);

// The first refresh of a new agent: every gadget is created, opened and identified.
void BM_RefreshNew(benchmark::State& state) {
    Machine machine;
    BuildMachine(static_cast<int>(state.range(0)), &machine);
    int nDevices = 0;
    for (auto _ : state) {
        I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
        benchmark::DoNotOptimize(agent->RefreshDevices(&machine.config));
        nDevices = agent->GetDeviceCount();
        agent->Release();
        vxsim::ClearDebugOutput();
    }
    state.counters["devices"] = nDevices;
}
BENCHMARK(BM_RefreshNew)->Arg(1)->Arg(8)->Arg(32)->Arg(1000)->Unit(benchmark::kMillisecond);

// A refresh while the caller holds every gadget open: accepted without any I/O.
void BM_RefreshHeldOpen(benchmark::State& state) {
    Machine machine;
    BuildMachine(static_cast<int>(state.range(0)), &machine);
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    agent->RefreshDevices(&machine.config);
    std::vector<I_QXUsbDevice*> held;
    for (int i = 0; i < agent->GetDeviceCount(); ++i) {
        I_QXUsbDevice* device = nullptr;
        if (agent->OpenDevice(i, 1, &device) == USBDEV_OK) held.push_back(device);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(agent->RefreshDevices(&machine.config));
        vxsim::ClearDebugOutput();
    }
    state.counters["devices"] = agent->GetDeviceCount();
    for (I_QXUsbDevice* device : held) {
        device->Close();
        device->Release();
    }
    agent->Release();
}
BENCHMARK(BM_RefreshHeldOpen)->Arg(1)->Arg(8)->Arg(32)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
