// The HID input-report reader on the simulated machine (real clock): how long an input report
// takes from the device to a caller polling CopyReadReport, and how long StopRead takes. The
// reader sees a stop request only after the 300 ms wait in progress, so StopRead is measured
// with the request falling at spread-out points of that wait, and right at its start (the worst
// case).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "QXHidDevice.h"
#include "QXUsbDeviceInfo.h"
#include "platform/sim/hid_device.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/waits.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Bench {
    Bench() {
        vxsim::Reset();
        vxsim::HostController hc = vxsim::AddHostController();
        vxsim::HidSpec spec;
        spec.inputReportLength = 20;
        dev = vxsim::AddHidDevice(hc.rootHub, 1, spec);
        C_QXUsbDeviceInfo info;
        info.SetVid(spec.wVendorId);
        info.SetPid(spec.wProductId);
        info.SetDevicePath(dev.devicePath.c_str());
        info.SetDeviceType(QXUSB_DEVTYPE_HID);
        device = new C_QXHidDevice(info);
        device->Open();
    }
    ~Bench() { device->Release(); }

    // Until the reader waits for a report with a read in flight.
    void AwaitReaderWaiting() const {
        while (vxsim::TimedWaiters() == 0 || dev.endpoint->ReadsInFlight() == 0)
            std::this_thread::yield();
    }

    vxsim::HidDevice dev;
    C_QXHidDevice* device = nullptr;
};

void BM_ReportArrivalToCaller(benchmark::State& state) {
    Bench bench;
    bench.device->StartRead();
    bench.AwaitReaderWaiting();
    DWORD dwSeen = 0;
    std::vector<double> samples;
    for (auto _ : state) {
        std::vector<BYTE> report(20, static_cast<BYTE>(dwSeen + 1));
        const auto start = Clock::now();
        bench.dev.endpoint->PushInputReport(report);
        BYTE abCopy[32];
        int nLength = 0;
        DWORD dwCount = dwSeen;
        while (dwCount == dwSeen)
            bench.device->CopyReadReport(abCopy, 32, &nLength, &dwCount, nullptr);
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count());
        dwSeen = dwCount;
        // The reader is back in its wait before the next report comes.
        bench.AwaitReaderWaiting();
    }
    bench.device->StopRead();
}
BENCHMARK(BM_ReportArrivalToCaller)->UseManualTime()->Unit(benchmark::kMicrosecond);

// range(0): 0 = the stop falls at spread-out points of the wait; 1 = right at its start.
void BM_StopRead(benchmark::State& state) {
    Bench bench;
    int nIteration = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench.device->StartRead();
        bench.AwaitReaderWaiting();
        if (state.range(0) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(nIteration * 37 % 300));
        ++nIteration;
        const auto start = Clock::now();
        bench.device->StopRead();
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StopRead)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(16)
    ->Unit(benchmark::kMillisecond);

}  // namespace
