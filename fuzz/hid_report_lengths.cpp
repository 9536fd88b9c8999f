// The input-report reader with capabilities taken from a device: any input report length
// (0 to 65535, the first two bytes of the input) and any report (the rest) leave the reader
// with at most its 32-byte buffer filled from the report, its length saying what it holds and
// its report length what the device sent, the preparsed data given back and no read left in
// flight once it is stopped. A collection without input reports ends its reader by itself.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "QXHidDevice.h"
#include "QXUsbDeviceInfo.h"
#include "fuzz_support.h"
#include "platform/sim/hid_device.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/waits.h"

namespace {

// Spins (bounded) until the condition holds; a reader that never gets there is a finding.
template <typename Condition>
void Await(Condition condition, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "gave up waiting: %s\n", what);
            std::abort();
        }
        std::this_thread::yield();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    vxsim::Reset();
    vxsim::UseManualClock(SYSTEMTIME{2026, 1, 4, 1, 0, 0, 0, 0});
    const USHORT nLength = static_cast<USHORT>(data[0] | (data[1] << 8));
    vxsim::HidSpec spec;
    spec.inputReportLength = nLength;
    vxsim::HostController hc = vxsim::AddHostController();
    vxsim::HidDevice dev = vxsim::AddHidDevice(hc.rootHub, 1, spec);

    C_QXUsbDeviceInfo info;
    info.SetVid(spec.wVendorId);
    info.SetPid(spec.wProductId);
    info.SetDevicePath(dev.devicePath.c_str());
    info.SetDeviceType(QXUSB_DEVTYPE_HID);
    C_QXHidDevice device(info);
    VX_FUZZ_CHECK(device.Open() == USBDEV_OK);

    std::vector<BYTE> report(data + 2, data + size);
    if (report.size() > nLength) report.resize(nLength);
    const bool bPushed = nLength > 0;
    if (bPushed) dev.endpoint->PushInputReport(report);
    report.resize(nLength, 0);  // as the device sends it

    VX_FUZZ_CHECK(device.StartRead() == USBDEV_OK);
    // The reader has taken the waiting report (if any) and sits in its timed wait, or, with
    // nothing to read, has ended.
    Await(
        [&] {
            int nRead = 0;
            DWORD dwCount = 0;
            device.CopyReadReport(nullptr, 0, &nRead, &dwCount, nullptr);
            if (!bPushed) return vxsim::RunningThreads() == 0;
            return dwCount == 1 && vxsim::TimedWaiters() == 1;
        },
        "the reader");

    bool bStopped = false;
    std::mutex lock;
    std::thread stopper([&] {
        device.StopRead();
        std::lock_guard<std::mutex> guard(lock);
        bStopped = true;
    });
    Await(
        [&] {
            vxsim::AdvanceClock(C_QXHidDevice::kReadWaitMs);
            std::lock_guard<std::mutex> guard(lock);
            return bStopped;
        },
        "StopRead");
    stopper.join();

    BYTE abCopy[C_QXHidDevice::kReadBufferSize + 8];
    std::memset(abCopy, 0xEE, sizeof(abCopy));
    int nRead = -1, nReportLength = -1;
    DWORD dwCount = 0;
    VX_FUZZ_CHECK(device.CopyReadReport(abCopy, sizeof(abCopy), &nRead, &dwCount, &nReportLength) ==
                  USBDEV_OK);
    VX_FUZZ_CHECK(nReportLength == (bPushed ? nLength : 0));
    const int nExpected =
        bPushed
            ? (nLength < C_QXHidDevice::kReadBufferSize ? nLength : C_QXHidDevice::kReadBufferSize)
            : 0;
    VX_FUZZ_CHECK(nRead == nExpected);
    VX_FUZZ_CHECK(device.GetReadLength() == nExpected);
    if (nExpected > 0)
        VX_FUZZ_CHECK(std::memcmp(abCopy, report.data(), static_cast<size_t>(nExpected)) == 0);
    VX_FUZZ_CHECK(abCopy[nExpected] == 0xEE);
    VX_FUZZ_CHECK(dwCount == (bPushed ? 1u : 0u));
    VX_FUZZ_CHECK(vxsim::LivePreparsedData() == 0);
    VX_FUZZ_CHECK(vxsim::RunningThreads() == 0);
    VX_FUZZ_CHECK(dev.endpoint->ReadsInFlight() == 0);
    VX_FUZZ_CHECK(vxsim::OverlappedReuses() == 0);
    device.Close();
    return 0;
}
