// The USB topology on a large machine: 8 host controllers, three levels of external hubs, 300
// ports and 3000 device nodes. A rebuild walks every hub and port and looks up every attached
// device (and each controller, twice) in the device-node tree.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "QXUsbDeviceTopology.h"
#include "QXUsbDeviceTopologyUtil.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"

namespace {

const int kControllers = 8;
const int kDeviceNodes = 3000;

struct LargeMachine {
    int nPorts = 0;
    int nDevices = 0;
    int nNodes = 0;
    std::string lastDriverKey;  // the device met last in the walk: the longest search
    std::string firstDriverKey;
};

// A hub of nPorts ports whose port 1 carries the next level's hub (down to level 3); the other
// ports hold a device two times out of three.
void FillHub(LargeMachine& m, const vxsim::Hub& hub, int nPorts, int nLevel, int& nSerial) {
    m.nPorts += nPorts;
    int nFirstDevicePort = 1;
    if (nLevel < 3) {
        vxsim::HubSpec spec;
        spec.numberOfPorts = nLevel == 2 ? 7 : 4;
        FillHub(m, vxsim::AddHub(hub, 1, spec), spec.numberOfPorts, nLevel + 1, nSerial);
        m.nNodes += 1;
        nFirstDevicePort = 2;
    }
    for (int port = nFirstDevicePort; port <= nPorts; ++port) {
        if (++nSerial % 3 == 0) continue;
        vxsim::UsbDeviceSpec spec;
        spec.wVendorId = 0x1234;
        spec.wProductId = 0x5678;
        char szSerial[32];
        std::snprintf(szSerial, sizeof(szSerial), "VX%08d", nSerial);
        spec.serial = szSerial;
        const vxsim::UsbDevice dev = vxsim::AddUsbDevice(hub, port, spec);
        if (m.firstDriverKey.empty()) m.firstDriverKey = dev.driverKey;
        m.lastDriverKey = dev.driverKey;
        m.nDevices += 1;
        m.nNodes += 1;
    }
}

LargeMachine BuildLargeMachine() {
    vxsim::Reset();
    LargeMachine m;
    // The rest of the machine comes first in the tree, as ACPI and PCI devices do.
    std::vector<vxsim::HostControllerSpec> specs(kControllers);
    const vxsim::DevNode root = vxsim::RootDevNode();
    std::vector<vxsim::DevNode> branches;
    for (int b = 0; b < 40; ++b) {
        char szId[64];
        std::snprintf(szId, sizeof(szId), "ACPI\\PNP0A08\\%d", b);
        branches.push_back(vxsim::AddDevNode(root, szId, "", "PCI Express Root Complex"));
    }
    m.nNodes = 1 + 40;

    // The USB part; the filler below makes up the rest of the tree.
    int nSerial = 0;
    std::vector<vxsim::HostController> controllers;
    for (int i = 0; i < kControllers; ++i) {
        specs[i].rootHubPorts = static_cast<BYTE>(i < kControllers / 2 ? 7 : 8);
        controllers.push_back(vxsim::AddHostController(specs[i]));
        m.nNodes += 2;  // controller and root hub
    }
    for (int i = 0; i < kControllers; ++i) {
        const vxsim::Hub& rootHub = controllers[i].rootHub;
        // Root ports 1 and 2 carry the first-level hubs; the rest hold devices.
        m.nPorts += rootHub.numberOfPorts;
        for (int port = 1; port <= 2; ++port) {
            vxsim::HubSpec spec;
            spec.numberOfPorts = 4;
            FillHub(m, vxsim::AddHub(rootHub, port, spec), 4, 1, nSerial);
            m.nNodes += 1;
        }
        for (int port = 3; port <= rootHub.numberOfPorts; ++port) {
            if (++nSerial % 3 == 0) continue;
            vxsim::UsbDeviceSpec spec;
            spec.wVendorId = 0x1234;
            spec.wProductId = 0x5678;
            const vxsim::UsbDevice dev = vxsim::AddUsbDevice(rootHub, port, spec);
            m.lastDriverKey = dev.driverKey;
            m.nDevices += 1;
            m.nNodes += 1;
        }
    }

    // Filler: system devices with drivers of their own, spread over the branches.
    for (int n = 0; m.nNodes < kDeviceNodes; ++n, ++m.nNodes) {
        char szId[64], szKey[64];
        std::snprintf(szId, sizeof(szId), "PCI\\VEN_1022&DEV_%04X\\3&%d&0", n & 0xFFFF, n);
        std::snprintf(szKey, sizeof(szKey), "{4d36e97d-e325-11ce-bfc1-08002be10318}\\%04d", n);
        vxsim::AddDevNode(branches[static_cast<size_t>(n) % branches.size()], szId, szKey,
                          "System device");
    }
    return m;
}

void Describe(benchmark::State& state, const LargeMachine& m) {
    state.counters["ports"] = m.nPorts;
    state.counters["devices"] = m.nDevices;
    state.counters["nodes"] = m.nNodes;
}

// One full rebuild of the tree.
void BM_TopologyRefresh(benchmark::State& state) {
    const LargeMachine m = BuildLargeMachine();
    C_QXUsbDeviceTopology* pTopology = CreateUsbDeviceTopology();
    for (auto _ : state) {
        benchmark::DoNotOptimize(pTopology->Refresh());
        state.PauseTiming();
        vxsim::ClearDebugOutput();
        state.ResumeTiming();
    }
    if (pTopology->GetHostControllerCount() != kControllers) state.SkipWithError("bad machine");
    pTopology->Release();
    Describe(state, m);
}
BENCHMARK(BM_TopologyRefresh)->Unit(benchmark::kMillisecond);

// A lookup on a built tree: the device met last, found by its driver key.
void BM_FindHubPort(benchmark::State& state) {
    const LargeMachine m = BuildLargeMachine();
    C_QXUsbDeviceTopology* pTopology = CreateUsbDeviceTopology();
    pTopology->Refresh();
    WORD wHub = 0, wPort = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            pTopology->FindHubPort(0x1234, 0x5678, m.lastDriverKey.c_str(), &wHub, &wPort));
        state.PauseTiming();
        vxsim::ClearDebugOutput();
        state.ResumeTiming();
    }
    if (!pTopology->FindHubPort(0x1234, 0x5678, m.lastDriverKey.c_str(), &wHub, &wPort))
        state.SkipWithError("device not found");
    pTopology->Release();
    Describe(state, m);
}
BENCHMARK(BM_FindHubPort)->Unit(benchmark::kMicrosecond);

// The first lookup after Invalidate: a rebuild and the search.
void BM_FindHubPortAfterInvalidate(benchmark::State& state) {
    const LargeMachine m = BuildLargeMachine();
    C_QXUsbDeviceTopology* pTopology = CreateUsbDeviceTopology();
    WORD wHub = 0, wPort = 0;
    for (auto _ : state) {
        pTopology->Invalidate();
        benchmark::DoNotOptimize(
            pTopology->FindHubPort(0x1234, 0x5678, m.lastDriverKey.c_str(), &wHub, &wPort));
        state.PauseTiming();
        vxsim::ClearDebugOutput();
        state.ResumeTiming();
    }
    pTopology->Release();
    Describe(state, m);
}
BENCHMARK(BM_FindHubPortAfterInvalidate)->Unit(benchmark::kMillisecond);

// One device-node lookup outside a rebuild: a walk of the whole tree.
void BM_DevNodeLookup(benchmark::State& state) {
    const LargeMachine m = BuildLargeMachine();
    char szDesc[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(C_QXUsbDeviceTopologyUtil::GetDevNodeInfoByDriverKey(
            m.lastDriverKey.c_str(), 0, szDesc, sizeof(szDesc)));
    }
    Describe(state, m);
}
BENCHMARK(BM_DevNodeLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
