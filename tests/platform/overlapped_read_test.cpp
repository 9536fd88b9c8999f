// Overlapped reads as a HID input-report reader relies on them: a read that waits for data, a
// wait on its event that times out, CancelIo, and the aborted completion; data arriving for a
// read in flight; data already there; a read that fails at once. The same bodies run against
// Windows (Wine) on a named pipe and against the stand-in on a HID collection with no input yet,
// so the two agree.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"

#if !defined(_WIN32)
#include "platform/sim/hid_device.h"
#include "platform/sim/machine.h"
#endif

#ifndef ERROR_BROKEN_PIPE
#define ERROR_BROKEN_PIPE 109L
#endif

namespace {

const DWORD kUnit = 8;                          // bytes one read asks for and one delivery brings
const ULONG_PTR kStatusCancelled = 0xC0000120;  // what Internal holds for a cancelled read
const DWORD kBounded = 10000;                   // ms: a wait that must end long before this

#if defined(_WIN32)

// A named pipe whose client end is opened for overlapped I/O; the server end writes.
class SilentSource {
public:
    static constexpr DWORD kBrokenError = ERROR_BROKEN_PIPE;

    SilentSource() {
        static std::atomic<int> s_next(0);
        const std::string name = "\\\\.\\pipe\\vellumark-overlapped-" +
                                 std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(s_next++);
        m_server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                    0, nullptr);
        m_handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }
    ~SilentSource() {
        if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
        if (m_server != INVALID_HANDLE_VALUE) CloseHandle(m_server);
    }
    HANDLE Handle() const { return m_handle; }
    bool Ready() const {
        return m_server != INVALID_HANDLE_VALUE && m_handle != INVALID_HANDLE_VALUE;
    }
    void Deliver(const BYTE* pData) {
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD dwDone = 0;
        if (!WriteFile(m_server, pData, kUnit, nullptr, &ov) && GetLastError() == ERROR_IO_PENDING)
            GetOverlappedResult(m_server, &ov, &dwDone, TRUE);
        CloseHandle(ov.hEvent);
    }
    // The other side goes away: reads fail at once from now on.
    void Break() {
        CloseHandle(m_server);
        m_server = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_server = INVALID_HANDLE_VALUE;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

#else

// A HID collection whose input reports are kUnit bytes, opened as the reader opens it.
class SilentSource {
public:
    static constexpr DWORD kBrokenError = ERROR_DEVICE_NOT_CONNECTED;

    SilentSource() {
        vxsim::HostController hc = vxsim::AddHostController();
        vxsim::HidSpec spec;
        spec.inputReportLength = kUnit;
        m_device = vxsim::AddHidDevice(hc.rootHub, 1, spec);
        m_handle = CreateFileA(m_device.devicePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    }
    ~SilentSource() {
        if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    }
    HANDLE Handle() const { return m_handle; }
    bool Ready() const { return m_handle != INVALID_HANDLE_VALUE; }
    void Deliver(const BYTE* pData) {
        m_device.endpoint->PushInputReport(std::vector<BYTE>(pData, pData + kUnit));
    }
    // The device is unplugged: reads fail at once from now on.
    void Break() { vxsim::RemoveHidDevice(m_device); }

private:
    vxsim::HidDevice m_device;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

#endif

class OverlappedRead : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_source.Ready());
        // Signalled on purpose: ReadFile must reset it.
        m_event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        ASSERT_NE(nullptr, m_event);
        std::memset(&m_ov, 0, sizeof(m_ov));
        m_ov.hEvent = m_event;
        std::memset(m_buffer, 0xEE, sizeof(m_buffer));
    }
    void TearDown() override { CloseHandle(m_event); }

    BOOL Read() { return ReadFile(m_source.Handle(), m_buffer, kUnit, nullptr, &m_ov); }
    bool EventSet() { return WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0; }

    SilentSource m_source;
    HANDLE m_event = nullptr;
    OVERLAPPED m_ov;
    BYTE m_buffer[kUnit];
};

TEST_F(OverlappedRead, WaitTimesOutThenCancelIoEndsTheReadAsAborted) {
    ASSERT_FALSE(Read());
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_EQ(static_cast<ULONG_PTR>(STATUS_PENDING), m_ov.Internal);
    EXPECT_FALSE(EventSet());

    DWORD dwBytes = 77;
    EXPECT_FALSE(GetOverlappedResult(m_source.Handle(), &m_ov, &dwBytes, FALSE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), GetLastError());
    EXPECT_EQ(77u, dwBytes);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m_event, 30));

    EXPECT_TRUE(CancelIo(m_source.Handle()));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_event, kBounded))
        << "the cancelled read never completed";
    EXPECT_FALSE(GetOverlappedResult(m_source.Handle(), &m_ov, &dwBytes, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
    EXPECT_EQ(0u, dwBytes);
    EXPECT_EQ(kStatusCancelled, m_ov.Internal);
    // Nothing was written into the buffer.
    EXPECT_EQ(0xEE, m_buffer[0]);
}

TEST_F(OverlappedRead, DataArrivingCompletesTheReadInFlight) {
    ASSERT_FALSE(Read());
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    const BYTE data[kUnit] = {0x10, 1, 2, 3, 4, 5, 6, 7};
    m_source.Deliver(data);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_event, kBounded));
    DWORD dwBytes = 0;
    EXPECT_TRUE(GetOverlappedResult(m_source.Handle(), &m_ov, &dwBytes, FALSE));
    EXPECT_EQ(kUnit, dwBytes);
    EXPECT_EQ(0, std::memcmp(data, m_buffer, kUnit));
    EXPECT_EQ(0u, m_ov.Internal);
    EXPECT_EQ(kUnit, m_ov.InternalHigh);
}

TEST_F(OverlappedRead, DataAlreadyThereCompletesAtOnce) {
    const BYTE data[kUnit] = {0x20, 9, 8, 7, 6, 5, 4, 3};
    m_source.Deliver(data);
    DWORD dwRead = 0;
    ASSERT_TRUE(ReadFile(m_source.Handle(), m_buffer, kUnit, &dwRead, &m_ov));
    EXPECT_EQ(kUnit, dwRead);
    EXPECT_TRUE(EventSet());
    EXPECT_EQ(0u, m_ov.Internal);
    EXPECT_EQ(0, std::memcmp(data, m_buffer, kUnit));
    // Nothing in flight: cancelling is harmless and the result stays.
    EXPECT_TRUE(CancelIo(m_source.Handle()));
    DWORD dwBytes = 0;
    EXPECT_TRUE(GetOverlappedResult(m_source.Handle(), &m_ov, &dwBytes, TRUE));
    EXPECT_EQ(kUnit, dwBytes);
}

TEST_F(OverlappedRead, ReadFailingAtOnceLeavesTheRecordPendingAndTheEventReset) {
    m_source.Break();
    EXPECT_FALSE(Read());
    EXPECT_EQ(SilentSource::kBrokenError, GetLastError());
    // Nothing completes: waiting for this read would never end.
    EXPECT_EQ(static_cast<ULONG_PTR>(STATUS_PENDING), m_ov.Internal);
    EXPECT_FALSE(EventSet());
    EXPECT_EQ(0xEE, m_buffer[0]);
}

TEST_F(OverlappedRead, CancelIoFromAnotherThreadLeavesTheReadInFlight) {
    ASSERT_FALSE(Read());
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    BOOL bCancelled = FALSE;
    std::thread other([&] { bCancelled = CancelIo(m_source.Handle()); });
    other.join();
    EXPECT_TRUE(bCancelled);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m_event, 30));
    EXPECT_EQ(static_cast<ULONG_PTR>(STATUS_PENDING), m_ov.Internal);
    // The issuing thread's own CancelIo does end it.
    EXPECT_TRUE(CancelIo(m_source.Handle()));
    DWORD dwBytes = 0;
    EXPECT_FALSE(GetOverlappedResult(m_source.Handle(), &m_ov, &dwBytes, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());
}

TEST_F(OverlappedRead, ResultWithoutAnEventWaitsForTheReadItself) {
    m_ov.hEvent = nullptr;
    ASSERT_FALSE(Read());
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    const BYTE data[kUnit] = {0x30, 1, 1, 1, 1, 1, 1, 1};
    std::thread deliverer([&] { m_source.Deliver(data); });
    DWORD dwBytes = 0;
    EXPECT_TRUE(GetOverlappedResult(m_source.Handle(), &m_ov, &dwBytes, TRUE));
    deliverer.join();
    EXPECT_EQ(kUnit, dwBytes);
    EXPECT_EQ(0x30, m_buffer[0]);
}

}  // namespace
