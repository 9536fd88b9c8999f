// Fault loops over the HID family: refresh, open, start the reader (which takes a waiting input
// report), verify (a re-open the reader moves over), a report exchange both ways, stop the reader
// and close, on a machine with the makers'
// device behind a hub and a composite device's function on the root hub. The makers' device has
// two top-level collections (&col01, &col02, one serial number between them) whose reports are
// 65 bytes long, as real devices' are: every report goes out padded to that length, and the
// input report is longer than the reader keeps. The manual clock keeps the reader's 300 ms waits
// in step with the run, so every run makes its calls in the same order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "VexonUSBLibEx.h"
#include "fault_loop.h"
#include "platform/sim/hid_device.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/waits.h"

namespace vxfault {
namespace {

const std::vector<BYTE> kInputReport = {0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const std::vector<BYTE> kFeature = {0x05, 0xA1, 0xA2, 0xA3, 0xA4};
const BYTE kOutput[5] = {0x51, 0x52, 0x53, 0x54, 0x55};
const DWORD kReadWaitMs = 300;

// Polls (bounded) until the condition holds; false when it never did.
template <typename Condition>
bool Eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

class HidScenario : public Scenario {
public:
    void Build() override {
        vxsim::UseManualClock(SYSTEMTIME{2024, 3, 2, 5, 14, 7, 9, 0});
        m_hc = vxsim::AddHostController();
        m_hub = vxsim::AddHub(m_hc.rootHub, 1);
        Plug();
        vxsim::HidSpec other;
        other.wVendorId = 0x046D;
        other.wProductId = 0xC52B;
        other.interfaceNumber = 2;
        vxsim::AddHidDevice(m_hc.rootHub, 2, other);
    }

    void Run() override {
        I_QXUsbDeviceAgent* agent = CreateHidDeviceAgent();
        if (agent == nullptr) return;
        UsbAgentConfig config = {QXUSB_DEVTYPE_HID, 0, nullptr};
        m_refresh = agent->RefreshDevices(&config);
        m_listed = agent->GetDeviceCount();
        const int index = agent->FindDevice(kSerial);
        I_QXUsbDevice* device = nullptr;
        void* face = nullptr;
        if (index >= 0 && agent->OpenDevice(index, 1, &device) == USBDEV_OK &&
            device->QueryInterface(QXUSB_IID_HID, &face) == 0) {
            I_QXHidDeviceEx* hid = static_cast<I_QXHidDeviceEx*>(face);
            m_opened = true;
            if (!m_gone) Collection().endpoint->PushInputReport(kInputReport);
            m_startRead = hid->StartRead();
            // The reader has settled: waiting for the next report, or ended.
            m_settled = Eventually(
                [] { return vxsim::TimedWaiters() == 1 || vxsim::RunningThreads() == 0; });
            // Verifying re-opens the collection on a fresh handle, the reader moving over to it;
            // when that fails the device stays open on the handle it had.
            OnTheClock([&] { m_verify = agent->VerifyDevice(index); });
            void* internal = nullptr;
            m_openAfterVerify = device->QueryInterface(QXUSB_IID_INTERNAL, &internal) == 0 &&
                                static_cast<I_QXUsbDeviceInternal*>(internal)->IsOpen();
            m_settled = m_settled && Eventually([] {
                            return vxsim::TimedWaiters() == 1 || vxsim::RunningThreads() == 0;
                        });
            m_write = hid->WriteReport(kOutput[0], kOutput + 1, 4);
            hid->SetUseFeatureReport(1);
            m_read = hid->ReadReport(kFeature[0], m_feature, 4);
            hid->SetUseFeatureReport(0);
            OnTheClock([hid] { hid->StopRead(); });
            m_stopReturned = true;
            m_copied =
                hid->CopyReadReport(m_report, sizeof(m_report), &m_length, &m_count, &m_sent);
            device->Close();
            device->Release();
        }
        agent->Release();
    }

    void CheckOutcome(bool clean) override {
        if (m_opened) {
            EXPECT_TRUE(m_settled) << "the reader neither waited nor ended";
            EXPECT_TRUE(m_stopReturned) << "StopRead never returned";
            EXPECT_TRUE(m_openAfterVerify) << "VerifyDevice closed the caller's device";
        }
        if (clean) {
            EXPECT_EQ(USBDEV_OK, m_refresh);
            EXPECT_EQ(3, m_listed);  // both collections and the other device's function
            EXPECT_TRUE(m_opened);
            EXPECT_EQ(USBDEV_OK, m_startRead);
            EXPECT_EQ(USBDEV_OK, m_verify);
            EXPECT_EQ(USBDEV_OK, m_write);
            EXPECT_EQ(USBDEV_OK, m_read);
            EXPECT_EQ(1u, m_count);
        }
        // Success only where the device saw the work, whole and padded.
        if (m_write == USBDEV_OK) {
            std::vector<BYTE> padded(kOutput, kOutput + 5);
            padded.resize(kReportLength, 0);
            bool seen = false;
            for (const std::vector<BYTE>& r : Collection().endpoint->OutputReports())
                seen = seen || r == padded;
            EXPECT_TRUE(seen) << "WriteReport reported success, the device got nothing";
        }
        if (m_read == USBDEV_OK) {
            EXPECT_EQ(std::vector<BYTE>(kFeature.begin() + 1, kFeature.end()),
                      std::vector<BYTE>(m_feature, m_feature + 4));
        }
        // A report the caller sees is the one the device sent, cut to the 32 bytes kept, and
        // says how long it was.
        if (m_copied == USBDEV_OK && m_count > 0) {
            EXPECT_EQ(1u, m_count);
            ASSERT_EQ(32, m_length);
            EXPECT_EQ(static_cast<int>(kReportLength), m_sent);
            std::vector<BYTE> kept(kInputReport);
            kept.resize(32, 0);
            EXPECT_EQ(kept, std::vector<BYTE>(m_report, m_report + m_length));
        }
        EXPECT_EQ(0u, vxsim::RunningThreads()) << "a reader outlived its device";
        EXPECT_EQ(0u, vxsim::LivePreparsedData());
        EXPECT_EQ(0u, vxsim::OverlappedReuses());
        for (const vxsim::HidDevice& col : m_cols) EXPECT_EQ(0u, col.endpoint->ReadsInFlight());
    }

    void Vanish() override {
        if (m_gone) return;
        m_gone = true;
        vxsim::RemoveHidCollections(m_cols);
    }
    void Restore() override {
        if (!m_gone) return;
        m_gone = false;
        Plug();
    }

    std::vector<std::string> Recovered() override {
        std::vector<std::string> out;
        I_QXUsbDeviceAgent* agent = CreateHidDeviceAgent();
        UsbAgentConfig config = {QXUSB_DEVTYPE_HID, 0, nullptr};
        out.push_back("refresh " + std::to_string(agent->RefreshDevices(&config)));
        for (int i = 0; i < agent->GetDeviceCount(); ++i)
            out.push_back(agent->GetDeviceInfo(i)->GetSerialNumber());
        agent->Release();
        return out;
    }

private:
    static constexpr const char* kSerial = "7&5ca1ab1e&0&000";  // both collections'
    static constexpr USHORT kReportLength = 65;

    // The collection the run works on: the first, which FindDevice answers with.
    const vxsim::HidDevice& Collection() const { return m_cols.front(); }

    void Plug() {
        vxsim::HidSpec spec;
        spec.instance = "7&5ca1ab1e&0&";
        vxsim::HidCollectionSpec vendor;
        vendor.inputReportLength = kReportLength;
        vendor.outputReportLength = kReportLength;
        vendor.featureReportLength = kReportLength;
        vxsim::HidCollectionSpec consumer;
        consumer.usagePage = 0x000C;
        consumer.inputReportLength = 3;
        consumer.outputReportLength = 0;
        consumer.featureReportLength = 0;
        m_cols = vxsim::AddHidCollections(m_hub, 2, spec, {vendor, consumer});
        m_cols.front().endpoint->SetFeatureReport(kFeature);
    }

    // A call that stops the reader (StopRead, a re-open) on this thread; the reader sees the
    // stop once the clock has passed its wait, moved on only when both wait (so the reader
    // makes no further calls in between).
    template <typename Call>
    void OnTheClock(Call call) {
        std::atomic<bool> stopped(false);
        std::thread advancer([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!stopped && std::chrono::steady_clock::now() < deadline) {
                if (vxsim::Waiters() >= 2) vxsim::AdvanceClock(kReadWaitMs);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        call();
        stopped = true;
        advancer.join();
    }

    vxsim::HostController m_hc;
    vxsim::Hub m_hub;
    std::vector<vxsim::HidDevice> m_cols;
    std::atomic<bool> m_gone{false};  // set by whichever thread makes the N-th call
    int m_listed = 0;
    int m_refresh = -1, m_startRead = -1, m_write = -1, m_read = -1, m_copied = -1;
    int m_verify = -1;
    bool m_opened = false, m_settled = false, m_stopReturned = false, m_openAfterVerify = false;
    BYTE m_feature[4] = {};
    BYTE m_report[32] = {};
    int m_length = 0, m_sent = 0;
    DWORD m_count = 0;
};

TEST(HidFaults, RefreshOpenReadExchangeCloseSurviveEveryFailingCall) {
    EXPECT_GT(RunFailLoop("hid", [] { return std::make_unique<HidScenario>(); }), 0);
}

TEST(HidFaults, RefreshOpenReadExchangeCloseSurviveTheCollectionVanishingAtEveryCall) {
    EXPECT_GT(RunVanishLoop("hid", [] { return std::make_unique<HidScenario>(); }), 0);
}

}  // namespace
}  // namespace vxfault
