// Shared by the HID suites on the simulated machine: a controller with room for collections,
// records and device objects for them as the agent makes them, what a collection was told, and
// bounded waits for the reader thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QXHidDevice.h"
#include "QXUsbDeviceInfo.h"
#include "QXUsbDeviceTopology.h"
#include "platform/sim/hid_device.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/waits.h"

namespace vxtest {

// A wait in a test: polls until the condition holds, at most ten seconds. False (with the
// failure reported) when it never did.
inline bool WaitFor(const std::function<bool()>& condition, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "gave up waiting: " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Runs a call that must return (StopRead, Close, ...) and stops the whole run with a message
// when it has not after ten seconds: a hung reader would otherwise hang the suite.
inline void MustReturn(const char* what, const std::function<void()>& call) {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::thread runner([&] {
        call();
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
        done.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        if (!done.wait_for(guard, std::chrono::seconds(10), [&] { return finished; })) {
            std::fprintf(stderr, "%s did not return within 10 s\n", what);
            std::abort();
        }
    }
    runner.join();
}

// On the manual clock a reader waits until the clock passes its deadline: StopRead (or Close)
// returns once the clock is moved on while it waits.
inline void StopOnManualClock(const char* what, const std::function<void()>& stop) {
    bool finished = false;
    std::mutex lock;
    std::thread stopper([&] {
        stop();
        std::lock_guard<std::mutex> guard(lock);
        finished = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (finished) break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "%s did not return within 10 s\n", what);
            std::abort();
        }
        vxsim::AdvanceClock(C_QXHidDevice::kReadWaitMs);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stopper.join();
}

// The device object with its reader's thread handle in view.
class ProbedHidDevice : public C_QXHidDevice {
public:
    using C_QXHidDevice::C_QXHidDevice;
    HANDLE ReaderThread() const { return m_hReadThread; }
    int UseFeature() const { return m_bUseFeature; }
};

// The record the HID enumerator makes for a collection.
inline C_QXUsbDeviceInfo HidRecord(const vxsim::HidDevice& dev, int nSearchParam = 0) {
    C_QXUsbDeviceInfo info;
    info.SetVid(dev.endpoint->Spec().wVendorId);
    info.SetPid(dev.endpoint->Spec().wProductId);
    info.SetDevicePath(dev.devicePath.c_str());
    info.SetSerialNumber(dev.instance.substr(0, 16).c_str());
    info.SetDeviceType(QXUSB_DEVTYPE_HID);
    info.SetSearchParam(nSearchParam);
    return info;
}

// The last byte of every open/close notice the collection got (0xD0 opened, 0xD1 closing), in
// order, whichever way it was sent: six bytes from 0xF1 on, zero-padded to the report's length.
inline std::vector<BYTE> Notices(const vxsim::HidDevice& dev) {
    std::vector<BYTE> out;
    for (const vxsim::HidRequest& r : dev.endpoint->Requests()) {
        const bool bSet = r.kind == vxsim::HidRequest::kSetOutputReport ||
                          r.kind == vxsim::HidRequest::kSetFeature;
        if (!bSet || r.buffer.size() < 6 || r.buffer[0] != 0xF1) continue;
        bool bPadded = true;
        for (size_t i = 6; i < r.buffer.size(); ++i) bPadded = bPadded && r.buffer[i] == 0;
        if (bPadded) out.push_back(r.buffer[5]);
    }
    return out;
}

// Reads the collection's endpoint received.
inline size_t ReadsIssued(const vxsim::HidDevice& dev) {
    size_t n = 0;
    for (const vxsim::EndpointRequest& r : vxsim::RequestsTo(dev.devicePath))
        if (r.kind == vxsim::EndpointRequest::kRead) ++n;
    return n;
}

class HidMachineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        vxsim::HostControllerSpec hc;
        hc.rootHubPorts = 8;
        m_hc = vxsim::AddHostController(hc);
        GetUsbDeviceTopology()->Invalidate();  // may hold an earlier test's machine
    }

    vxsim::HidDevice Plug(int port, const vxsim::HidSpec& spec = vxsim::HidSpec()) {
        return vxsim::AddHidDevice(m_hc.rootHub, port, spec);
    }

    vxsim::HostController m_hc;
};

}  // namespace vxtest
