// The HID device on the simulated machine: its open/close notices, report exchanges in both
// modes, and the input-report reader (reports kept, cut at 32 bytes, a silent device cycling
// through cancelled reads, a cancelled read waited for, restarts, unplugs, missing binding or
// capabilities).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "HidApiWrapper.h"
#include "hid_fixture.h"
#include "platform/sim/faults.h"
#include "platform/sim/modules.h"
#include "platform/sim/sim.h"
#include "platform/sim/ui.h"

namespace {

using vxtest::HidRecord;
using vxtest::Notices;
using vxtest::ProbedHidDevice;

class HidDeviceTest : public vxtest::HidMachineFixture {
protected:
    // Reports in output/input mode fit the notices; feature reports the 5-byte exchange.
    static vxsim::HidSpec Spec(USHORT input = 9) {
        vxsim::HidSpec spec;
        spec.inputReportLength = input;
        spec.outputReportLength = 6;
        spec.featureReportLength = 5;
        return spec;
    }

    // Waits for the reader to sit in its 300 ms wait with a read in flight.
    static bool ReaderWaiting(const vxsim::HidDevice& dev) {
        return vxtest::WaitFor(
            [&] { return vxsim::TimedWaiters() == 1 && dev.endpoint->ReadsInFlight() == 1; },
            "the reader waiting for a report");
    }

    static DWORD ExitCodeOf(HANDLE hThread) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hThread, 10000)) << "the reader kept running";
        DWORD dwCode = 0xBAD;
        GetExitCodeThread(hThread, &dwCode);
        return dwCode;
    }
};

TEST_F(HidDeviceTest, OpenAndCloseAnnounceThemselvesWithLittleEndianIds) {
    vxsim::HidDevice dev = Plug(1, Spec());
    ProbedHidDevice device(HidRecord(dev));
    EXPECT_EQ(USBDEV_OK, device.Close());  // never opened: nothing sent
    EXPECT_TRUE(dev.endpoint->Requests().empty());

    ASSERT_EQ(USBDEV_OK, device.Open());
    EXPECT_EQ(1, device.IsOpen());
    ASSERT_EQ(USBDEV_OK, device.Open());
    EXPECT_EQ((std::vector<std::vector<BYTE>>{{0xF1, 0x34, 0x12, 0x78, 0x56, 0xD0},
                                              {0xF1, 0x34, 0x12, 0x78, 0x56, 0xD1},
                                              {0xF1, 0x34, 0x12, 0x78, 0x56, 0xD0}}),
              dev.endpoint->OutputReports());
    EXPECT_EQ(1u, dev.endpoint->OpenHandles());

    EXPECT_EQ(USBDEV_OK, device.Close());
    EXPECT_EQ(USBDEV_OK, device.Close());
    EXPECT_EQ((std::vector<BYTE>{0xD0, 0xD1, 0xD0, 0xD1}), Notices(dev));
    EXPECT_EQ(0, device.IsOpen());
    EXPECT_EQ(0u, dev.endpoint->OpenHandles());

    // In feature mode the notices go as feature reports.
    vxsim::HidSpec featured = Spec();
    featured.featureReportLength = 6;
    vxsim::HidDevice other = Plug(2, featured);
    ProbedHidDevice device2(HidRecord(other));
    device2.SetUseFeatureReport(1);
    ASSERT_EQ(USBDEV_OK, device2.Open());
    ASSERT_EQ(1u, other.endpoint->Requests().size());
    EXPECT_EQ(vxsim::HidRequest::kSetFeature, other.endpoint->Requests()[0].kind);
}

TEST_F(HidDeviceTest, OpenFailingLeavesTheDeviceClosed) {
    vxsim::HidDevice dev = Plug(1, Spec());
    C_QXUsbDeviceInfo info = HidRecord(dev);
    info.SetDevicePath("\\\\?\\hid#vid_1234&pid_5678#gone#{4d1e55b2-f16f-11cf-88cb-001111000030}");
    ProbedHidDevice device(info);
    EXPECT_EQ(USBDEV_ERR_OPEN, device.Open());
    EXPECT_EQ(0, device.IsOpen());
    EXPECT_TRUE(dev.endpoint->Requests().empty());
}

TEST_F(HidDeviceTest, ReportsGoOutAndComeInByReportIdInEitherMode) {
    vxsim::HidDevice dev = Plug(1, Spec(3));
    ProbedHidDevice device(HidRecord(dev));
    ASSERT_EQ(USBDEV_OK, device.Open());
    const size_t nAfterOpen = dev.endpoint->Requests().size();

    device.SetUseFeatureReport(1);
    const BYTE data[4] = {1, 2, 3, 4};
    EXPECT_EQ(USBDEV_OK, device.WriteReport(0x10, data, 4));
    std::vector<vxsim::HidRequest> requests = dev.endpoint->Requests();
    ASSERT_EQ(nAfterOpen + 1, requests.size());
    EXPECT_EQ(vxsim::HidRequest::kSetFeature, requests.back().kind);
    EXPECT_EQ((std::vector<BYTE>{0x10, 1, 2, 3, 4}), requests.back().buffer);

    BYTE feature[4] = {};
    EXPECT_EQ(USBDEV_OK, device.ReadReport(0x10, feature, 4));
    EXPECT_EQ(0, std::memcmp(data, feature, 4));

    device.SetUseFeatureReport(0);
    dev.endpoint->SetInputReportState({0x07, 0xAA, 0xBB});
    BYTE input[2] = {};
    EXPECT_EQ(USBDEV_OK, device.ReadReport(0x07, input, 2));
    EXPECT_EQ(0xAA, input[0]);
    EXPECT_EQ(0xBB, input[1]);
    requests = dev.endpoint->Requests();
    EXPECT_EQ(vxsim::HidRequest::kGetInputReport, requests.back().kind);
    ASSERT_EQ(3u, requests.back().buffer.size());
    EXPECT_EQ(0x07, requests.back().buffer[0]);

    // Refused exchanges: 1, and the caller's data stays as it was.
    BYTE untouched[2] = {0x55, 0x55};
    EXPECT_EQ(USBDEV_ERR_IO, device.ReadReport(0x08, untouched, 2));  // the device knows no 0x08
    EXPECT_EQ(0x55, untouched[0]);
    // 5 bytes with the ID go out zero-padded to the device's 6-byte output report; 7 do not fit
    // it, and nothing goes out.
    EXPECT_EQ(USBDEV_OK, device.WriteReport(0x10, data, 4));
    EXPECT_EQ((std::vector<BYTE>{0x10, 1, 2, 3, 4, 0}), dev.endpoint->OutputReports().back());
    const BYTE six[6] = {1, 2, 3, 4, 5, 6};
    const size_t nSent = dev.endpoint->Requests().size();
    EXPECT_EQ(USBDEV_ERR_FAILED, device.WriteReport(0x10, six, 6));
    EXPECT_EQ(nSent, dev.endpoint->Requests().size());
    const BYTE five[5] = {1, 2, 3, 4, 5};
    vxsim::FailRequests(dev.devicePath, IOCTL_HID_SET_OUTPUT_REPORT, ERROR_GEN_FAILURE, 1);
    EXPECT_EQ(USBDEV_ERR_IO, device.WriteReport(0x10, five, 5));
    EXPECT_EQ(USBDEV_OK, device.WriteReport(0x10, five, 5));
    EXPECT_EQ(USBDEV_ERR_FAILED, device.WriteReport(0x10, nullptr, 4));
}

// A device's report buffers are as long as its collection's reports of that kind, and the
// driver takes no other length: every report, the notices included, goes out zero-padded to that
// length with its ID and data in their places, and reports are fetched in buffers of it.
TEST_F(HidDeviceTest, ReportsAreExchangedAtTheCollectionsReportLengths) {
    vxsim::HidSpec spec;
    spec.inputReportLength = 17;
    spec.outputReportLength = 65;
    spec.featureReportLength = 33;
    vxsim::HidDevice dev = Plug(1, spec);
    dev.endpoint->SetFeatureReport({0x10, 0xA1, 0xA2, 0xA3});
    dev.endpoint->SetInputReportState({0x07, 0xB1, 0xB2});
    ProbedHidDevice device(HidRecord(dev));
    ASSERT_EQ(USBDEV_OK, device.Open());
    // A report as the collection takes it: the head, then zeros to the length.
    auto Padded = [](std::vector<BYTE> head, size_t length) {
        head.resize(length, 0);
        return head;
    };
    std::vector<BYTE> opened = Padded({0xF1, 0x34, 0x12, 0x78, 0x56, 0xD0}, 65);
    ASSERT_EQ(1u, dev.endpoint->Requests().size());
    EXPECT_EQ(opened, dev.endpoint->OutputReports().at(0));

    const BYTE data[4] = {1, 2, 3, 4};
    EXPECT_EQ(USBDEV_OK, device.WriteReport(0x20, data, 4));
    EXPECT_EQ(Padded({0x20, 1, 2, 3, 4}, 65), dev.endpoint->Requests().back().buffer);
    BYTE input[2] = {};
    EXPECT_EQ(USBDEV_OK, device.ReadReport(0x07, input, 2));
    EXPECT_EQ(vxsim::HidRequest::kGetInputReport, dev.endpoint->Requests().back().kind);
    EXPECT_EQ(Padded({0x07}, 17), dev.endpoint->Requests().back().buffer);
    EXPECT_EQ(0xB1, input[0]);
    EXPECT_EQ(0xB2, input[1]);

    device.SetUseFeatureReport(1);
    EXPECT_EQ(USBDEV_OK, device.WriteReport(0x10, data, 3));
    EXPECT_EQ(vxsim::HidRequest::kSetFeature, dev.endpoint->Requests().back().kind);
    EXPECT_EQ(Padded({0x10, 1, 2, 3}, 33), dev.endpoint->Requests().back().buffer);
    BYTE feature[3] = {};
    EXPECT_EQ(USBDEV_OK, device.ReadReport(0x10, feature, 3));
    EXPECT_EQ((std::vector<BYTE>{1, 2, 3}), std::vector<BYTE>(feature, feature + 3));

    // Data that fill the report exactly go; one byte more does not fit, and nothing goes out.
    const std::vector<BYTE> full(32, 0x5A), over(33, 0x5A);
    EXPECT_EQ(USBDEV_OK, device.WriteReport(0x10, full.data(), 32));
    const size_t nSent = dev.endpoint->Requests().size();
    EXPECT_EQ(USBDEV_ERR_FAILED, device.WriteReport(0x10, over.data(), 33));
    BYTE tooMany[33] = {0x55};
    EXPECT_EQ(USBDEV_ERR_FAILED, device.ReadReport(0x10, tooMany, 33));
    EXPECT_EQ(0x55, tooMany[0]);
    EXPECT_EQ(nSent, dev.endpoint->Requests().size());

    device.SetUseFeatureReport(0);
    EXPECT_EQ(USBDEV_OK, device.Close());
    EXPECT_EQ(Padded({0xF1, 0x34, 0x12, 0x78, 0x56, 0xD1}, 65),
              dev.endpoint->OutputReports().back());
    EXPECT_EQ((std::vector<BYTE>{0xD0, 0xD1}), Notices(dev));
}

// The collection at the identified path is asked for its ids before anything is sent: one that
// tells other ids than the record's is not the collection identified, and is not opened.
TEST_F(HidDeviceTest, OpenRefusesACollectionThatTellsOtherIdsAndSendsItNothing) {
    vxsim::HidDevice dev = Plug(1, Spec());
    ProbedHidDevice device(HidRecord(dev));
    vxsim::HidSpec other = Spec();
    other.wVendorId = 0x0BDA;
    auto impostor = std::make_shared<vxsim::HidEndpoint>(other);
    vxsim::UnbindEndpoint(dev.devicePath);
    vxsim::BindEndpoint(dev.devicePath, impostor);
    EXPECT_EQ(USBDEV_ERR_OPEN, device.Open());
    EXPECT_EQ(0, device.IsOpen());
    EXPECT_TRUE(impostor->Requests().empty());
    EXPECT_EQ(0u, impostor->OpenHandles());

    // The collection identified, back at its path, opens.
    vxsim::UnbindEndpoint(dev.devicePath);
    vxsim::BindEndpoint(dev.devicePath, dev.endpoint);
    EXPECT_EQ(USBDEV_OK, device.Open());
    EXPECT_EQ((std::vector<BYTE>{0xD0}), Notices(dev));
}

TEST_F(HidDeviceTest, ClosedDeviceRefusesEveryOperationAndSendsNothing) {
    vxsim::HidDevice dev = Plug(1, Spec());
    ProbedHidDevice device(HidRecord(dev));
    BYTE data[4] = {};
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, device.StartRead());
    EXPECT_EQ(nullptr, device.ReaderThread());
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, device.WriteReport(1, data, 4));
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, device.ReadReport(1, data, 4));
    EXPECT_EQ(USBDEV_OK, device.StopRead());
    EXPECT_TRUE(dev.endpoint->Requests().empty());
    EXPECT_TRUE(vxsim::RequestsTo(dev.devicePath).empty());
}

TEST_F(HidDeviceTest, FacesOfTheHidInstance) {
    vxsim::HidDevice dev = Plug(1, Spec());
    ProbedHidDevice* pDevice = new ProbedHidDevice(HidRecord(dev));
    I_QXUsbDevice* piDevice = pDevice->GetDevice();
    void* pFace = nullptr;
    ASSERT_EQ(0, piDevice->QueryInterface(QXUSB_IID_HID, &pFace));
    EXPECT_EQ(static_cast<I_QXHidDeviceEx*>(pDevice), pFace);
    void* pOther = nullptr;
    EXPECT_EQ(E_FAIL, piDevice->QueryInterface(QXUSB_IID_MASS_STORAGE, &pOther));
    EXPECT_EQ(E_FAIL, piDevice->QueryInterface(QXUSB_IID_STD_DISK, &pOther));
    EXPECT_EQ(nullptr, pOther);
    ASSERT_EQ(0, piDevice->QueryInterface(QXUSB_IID_INTERNAL, &pFace));
    EXPECT_EQ(0, static_cast<I_QXUsbDeviceInternal*>(pFace)->IsOpen());
    ASSERT_EQ(USBDEV_OK, static_cast<I_QXUsbDeviceInternal*>(pFace)->OpenInternal());
    ASSERT_EQ(USBDEV_OK, pDevice->StartRead());
    // The last release closes it, reader and all.
    EXPECT_EQ(0, piDevice->Release());
    EXPECT_EQ((std::vector<BYTE>{0xD0, 0xD1}), Notices(dev));
    EXPECT_EQ(0u, vxsim::RunningThreads());
    EXPECT_EQ(0u, dev.endpoint->OpenHandles());
}

TEST_F(HidDeviceTest, ReaderKeepsTheLatestReportCutToItsBuffer) {
    vxsim::HidDevice dev = Plug(1, Spec(64));
    ProbedHidDevice device(HidRecord(dev));
    ASSERT_EQ(USBDEV_OK, device.Open());
    ASSERT_EQ(USBDEV_OK, device.StartRead());

    std::vector<BYTE> report(64);
    for (size_t i = 0; i < report.size(); ++i) report[i] = static_cast<BYTE>(0x40 + i);
    dev.endpoint->PushInputReport(report);
    DWORD dwCount = 0;
    int nLength = 0, nReportLength = 0;
    BYTE copy[64] = {};
    ASSERT_TRUE(vxtest::WaitFor(
        [&] {
            device.CopyReadReport(copy, sizeof(copy), &nLength, &dwCount, &nReportLength);
            return dwCount == 1;
        },
        "the report"));
    // 32 bytes kept; the length says what the buffer holds, the report length that 32 bytes
    // of the report were lost.
    EXPECT_EQ(32, nLength);
    EXPECT_EQ(64, nReportLength);
    EXPECT_EQ(0, std::memcmp(report.data(), copy, 32));
    EXPECT_EQ(0, copy[32]);
    vxtest::MustReturn("StopRead", [&] { device.StopRead(); });
    EXPECT_EQ(32, device.GetReadLength());
    EXPECT_EQ(0, std::memcmp(report.data(), device.GetReadBuffer(), 32));
    EXPECT_EQ(0, device.UseFeature());  // nothing written past the buffer
    EXPECT_EQ(0u, vxsim::LivePreparsedData());
}

TEST_F(HidDeviceTest, SilentDeviceKeepsTheReaderCyclingThroughCancelledReads) {
    vxsim::UseManualClock(SYSTEMTIME{2024, 3, 2, 5, 14, 7, 9, 0});
    vxsim::HidDevice dev = Plug(1, Spec());
    ProbedHidDevice device(HidRecord(dev));
    ASSERT_EQ(USBDEV_OK, device.Open());
    ASSERT_EQ(USBDEV_OK, device.StartRead());
    for (size_t cycle = 1; cycle <= 3; ++cycle) {
        ASSERT_TRUE(ReaderWaiting(dev));
        ASSERT_EQ(cycle, vxtest::ReadsIssued(dev));
        // 299 ms: still the same wait.
        vxsim::AdvanceClock(C_QXHidDevice::kReadWaitMs - 1);
        EXPECT_EQ(cycle - 1, dev.endpoint->Cancellations());
        vxsim::AdvanceClock(1);
        ASSERT_TRUE(vxtest::WaitFor([&] { return dev.endpoint->Cancellations() == cycle; },
                                    "a cancel after the 300 ms wait"));
    }
    ASSERT_TRUE(ReaderWaiting(dev));
    EXPECT_EQ(0, device.GetReadLength());
    EXPECT_EQ(0u, vxsim::OverlappedReuses());

    // Asked to stop in the middle of a wait, the reader has ended once that one wait is over.
    std::atomic<bool> bStopped(false);
    std::thread stopper([&] {
        device.StopRead();
        bStopped = true;
    });
    ASSERT_TRUE(vxtest::WaitFor([] { return vxsim::Waiters() == 2; }, "StopRead waiting"));
    vxsim::AdvanceClock(C_QXHidDevice::kReadWaitMs);
    EXPECT_TRUE(vxtest::WaitFor([&] { return bStopped.load(); }, "StopRead after one wait"));
    for (int i = 0; i < 1000 && !bStopped; ++i) {  // not ended: let it end all the same
        vxsim::AdvanceClock(C_QXHidDevice::kReadWaitMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stopper.join();
    EXPECT_EQ(0u, dev.endpoint->ReadsInFlight());
    EXPECT_EQ(0u, vxsim::RunningThreads());
}

TEST_F(HidDeviceTest, CancelledReadHasEndedBeforeItsRecordIsUsedAgain) {
    vxsim::UseManualClock(SYSTEMTIME{2024, 3, 2, 5, 14, 7, 9, 0});
    vxsim::HidDevice dev = Plug(1, Spec());
    ProbedHidDevice device(HidRecord(dev));
    ASSERT_EQ(USBDEV_OK, device.Open());
    ASSERT_EQ(USBDEV_OK, device.StartRead());
    ASSERT_TRUE(ReaderWaiting(dev));

    // The driver gives the cancelled read back late: the reader must wait for it rather than
    // start the next read on the same record and buffer.
    dev.endpoint->HoldCancellations(true);
    vxsim::AdvanceClock(C_QXHidDevice::kReadWaitMs);
    ASSERT_TRUE(vxtest::WaitFor([&] { return dev.endpoint->Cancellations() == 1; }, "the cancel"));
    ASSERT_TRUE(vxtest::WaitFor([&] { return vxsim::Waiters() == 1; }, "the reader blocking"));
    EXPECT_EQ(0u, vxsim::OverlappedReuses());
    EXPECT_EQ(1u, vxtest::ReadsIssued(dev));

    dev.endpoint->HoldCancellations(false);
    ASSERT_TRUE(ReaderWaiting(dev));
    EXPECT_EQ(2u, vxtest::ReadsIssued(dev));
    EXPECT_EQ(0u, vxsim::OverlappedReuses());
    vxtest::StopOnManualClock("StopRead", [&] { device.StopRead(); });
}

TEST_F(HidDeviceTest, StartReadTwiceJoinsTheFirstReaderFirst) {
    vxsim::HidDevice dev = Plug(1, Spec());
    ProbedHidDevice device(HidRecord(dev));
    ASSERT_EQ(USBDEV_OK, device.Open());
    ASSERT_EQ(USBDEV_OK, device.StartRead());
    HANDLE hFirst = device.ReaderThread();
    ASSERT_NE(nullptr, hFirst);
    ASSERT_TRUE(ReaderWaiting(dev));
    vxtest::MustReturn("StartRead", [&] { EXPECT_EQ(USBDEV_OK, device.StartRead()); });
    // Only the second reader runs: the first was stopped and waited for.
    EXPECT_EQ(1u, vxsim::RunningThreads());
    EXPECT_NE(nullptr, device.ReaderThread());
    dev.endpoint->PushInputReport({0x01, 0x99});
    ASSERT_TRUE(vxtest::WaitFor([&] { return device.GetReadLength() == 9; }, "the second reader"));
    vxtest::MustReturn("Close", [&] { device.Close(); });
    EXPECT_EQ(0u, vxsim::RunningThreads());
    EXPECT_EQ(nullptr, device.ReaderThread());
}

// Without preparsed data, without capabilities, or with no input reports to read (every read
// would be refused at once), the reader ends by itself.
TEST_F(HidDeviceTest, ReaderEndsWithExitCodeOneWithoutPreparsedDataCapabilitiesOrInputReports) {
    struct Case {
        vxsim::HidEndpoint::Preparsed state;
        USHORT inputLength;
    } cases[] = {{vxsim::HidEndpoint::Preparsed::kMissing, 9},
                 {vxsim::HidEndpoint::Preparsed::kInvalid, 9},
                 {vxsim::HidEndpoint::Preparsed::kValid, 0}};
    int port = 1;
    for (const Case& c : cases) {
        vxsim::HidDevice dev = Plug(port++, Spec(c.inputLength));
        dev.endpoint->SetPreparsed(c.state);
        ProbedHidDevice device(HidRecord(dev));
        ASSERT_EQ(USBDEV_OK, device.Open());
        ASSERT_EQ(USBDEV_OK, device.StartRead());
        EXPECT_EQ(1u, ExitCodeOf(device.ReaderThread()));
        EXPECT_EQ(0u, vxsim::LivePreparsedData());
        EXPECT_EQ(0u, vxtest::ReadsIssued(dev));
        vxtest::MustReturn("StopRead", [&] { device.StopRead(); });
    }
}

// A wait for the reader's thread that keeps failing is not made again and again: StopRead
// returns once the reader has ended all the same.
TEST_F(HidDeviceTest, StopReadReturnsWhenEveryWaitForTheReaderFails) {
    vxsim::HidDevice dev = Plug(1, Spec());
    ProbedHidDevice device(HidRecord(dev));
    ASSERT_EQ(USBDEV_OK, device.Open());
    ASSERT_EQ(USBDEV_OK, device.StartRead());
    ASSERT_TRUE(ReaderWaiting(dev));
    vxsim::FailFallibleCallsNamed("WaitForSingleObject", 1 << 30);
    vxtest::MustReturn("StopRead", [&] { device.StopRead(); });
    vxsim::StopFallibleCalls();
    EXPECT_EQ(nullptr, device.ReaderThread());
    EXPECT_EQ(0u, vxsim::RunningThreads());
    EXPECT_EQ(0u, dev.endpoint->ReadsInFlight());
    vxtest::MustReturn("Close", [&] { device.Close(); });
}

TEST_F(HidDeviceTest, UnplugWhileReadingKeepsTheLastReportAndStopStillReturns) {
    vxsim::HidDevice dev = Plug(1, Spec());
    ProbedHidDevice device(HidRecord(dev));
    ASSERT_EQ(USBDEV_OK, device.Open());
    ASSERT_EQ(USBDEV_OK, device.StartRead());
    dev.endpoint->PushInputReport({0x01, 0x42});
    DWORD dwCount = 0;
    int nLength = 0;
    BYTE report[9] = {};
    ASSERT_TRUE(vxtest::WaitFor(
        [&] {
            device.CopyReadReport(report, 9, &nLength, &dwCount, nullptr);
            return dwCount == 1;
        },
        "the report"));
    ASSERT_TRUE(ReaderWaiting(dev));

    vxsim::RemoveHidDevice(dev);  // the read in flight fails: nothing is stored from it
    ASSERT_TRUE(vxtest::WaitFor([&] { return dev.endpoint->ReadsInFlight() == 0; }, "the end"));
    vxtest::MustReturn("Close", [&] { device.Close(); });
    device.CopyReadReport(report, 9, &nLength, &dwCount, nullptr);
    EXPECT_EQ(1u, dwCount);
    EXPECT_EQ(9, nLength);
    EXPECT_EQ(0x42, report[1]);
    EXPECT_EQ(0, device.IsOpen());
}

TEST_F(HidDeviceTest, CopyReadReportChecksItsArguments) {
    vxsim::HidDevice dev = Plug(1, Spec());
    ProbedHidDevice device(HidRecord(dev));
    int nLength = -1;
    DWORD dwCount = 7;
    BYTE data[4] = {0x55};
    EXPECT_EQ(USBDEV_OK, device.CopyReadReport(nullptr, 0, &nLength, &dwCount, nullptr));
    EXPECT_EQ(0, nLength);
    EXPECT_EQ(0u, dwCount);
    EXPECT_EQ(USBDEV_ERR_FAILED, device.CopyReadReport(data, 4, nullptr, nullptr, nullptr));
    EXPECT_EQ(USBDEV_ERR_FAILED, device.CopyReadReport(nullptr, 4, &nLength, nullptr, nullptr));
    EXPECT_EQ(USBDEV_ERR_FAILED, device.CopyReadReport(data, -1, &nLength, nullptr, nullptr));

    const BYTE stored[5] = {1, 2, 3, 4, 5};
    device.StoreReport(stored, 5);
    EXPECT_EQ(USBDEV_OK, device.CopyReadReport(data, 4, &nLength, nullptr, nullptr));
    EXPECT_EQ(5, nLength);  // the report's length, though only 4 bytes were asked for
    EXPECT_EQ(0, std::memcmp(stored, data, 4));
    device.StoreReport(stored, 0);  // an empty read keeps nothing
    int nReportLength = -1;
    EXPECT_EQ(USBDEV_OK, device.CopyReadReport(data, 4, &nLength, &dwCount, &nReportLength));
    EXPECT_EQ(1u, dwCount);
    EXPECT_EQ(5, nReportLength);  // a whole report: as long as what is kept

    // Reports cut to the 32-byte buffer tell their length as the device sent it.
    const std::vector<BYTE> kLengths = {31, 32, 33, 65};
    for (BYTE nSent : kLengths) {
        const std::vector<BYTE> sent(nSent, nSent);
        device.StoreReport(sent.data(), nSent);
        BYTE abCopy[40] = {};
        EXPECT_EQ(USBDEV_OK, device.CopyReadReport(abCopy, 40, &nLength, nullptr, &nReportLength));
        EXPECT_EQ(nSent < 32 ? nSent : 32, nLength);
        EXPECT_EQ(nSent, nReportLength);
        EXPECT_EQ(0, abCopy[nLength]);
    }
}

// Without "Hid.dll" every exchange fails with 1 and the reader ends at once with exit code 1;
// each attempt warns the user.
class HidDeviceWithoutBinding : public HidDeviceTest {
protected:
    static void RestartBinding() {
        g_HidApi.~C_HidApiWrapper();
        new (&g_HidApi) C_HidApiWrapper();
    }
    void SetUp() override {
        HidDeviceTest::SetUp();
        vxsim::SetHidDll(vxsim::HidDll::Absent);
        RestartBinding();
    }
    void TearDown() override {
        vxsim::SetHidDll(vxsim::HidDll::Present);
        RestartBinding();
    }
};

TEST_F(HidDeviceWithoutBinding, EveryExchangeFailsAndTheReaderEndsWithOne) {
    vxsim::HidDevice dev = Plug(1, Spec(3));
    ProbedHidDevice device(HidRecord(dev));
    // The handle opens; neither the collection's ids (to see it is the one identified) nor the
    // notice can go through the library.
    ASSERT_EQ(USBDEV_OK, device.Open());
    EXPECT_EQ(2u, vxsim::MessageBoxes().size());
    BYTE data[4] = {1, 2, 3, 4};
    EXPECT_EQ(USBDEV_ERR_IO, device.WriteReport(0x10, data, 4));
    EXPECT_EQ(USBDEV_ERR_IO, device.ReadReport(0x10, data, 2));
    device.SetUseFeatureReport(1);
    EXPECT_EQ(USBDEV_ERR_IO, device.WriteReport(0x10, data, 4));
    EXPECT_EQ(USBDEV_ERR_IO, device.ReadReport(0x10, data, 2));
    EXPECT_EQ(1, data[0]);
    ASSERT_EQ(USBDEV_OK, device.StartRead());
    EXPECT_EQ(1u, ExitCodeOf(device.ReaderThread()));
    vxtest::MustReturn("Close", [&] { device.Close(); });
    EXPECT_TRUE(dev.endpoint->Requests().empty());
    EXPECT_EQ(8u, vxsim::MessageBoxes().size());
    for (const vxsim::MessageBoxRecord& box : vxsim::MessageBoxes())
        EXPECT_EQ("Unable to load 'Hid.dll' !!!", box.text);
}

}  // namespace
