// The mass-storage device on the simulated machine: which pass-through form carries a command
// and with which request fields, how failures, retries and sense data come back, and what the
// command log shows.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "QXMassStorageDevice.h"
#include "platform/sim/sim.h"
#include "storage_fixture.h"

namespace {

using vxtest::StorageMachine;

// Layout figures of this build's request blocks (the 32-bit build pins 44, 48, 80, 16464 and
// 112 at compile time).
const DWORD kHeader = sizeof(SCSI_PASS_THROUGH);
// Offset of the sense area in the buffered block; the buffered requests' senseInfoOffset is
// checked against it.
const DWORD kSenseAt = offsetof(tagQXScsiPassThroughBuffered, abSense);
// Offset of the data area in the buffered block. It is both the buffered dataBufferOffset and the
// in/out size of a buffered request that carries no data.
const DWORD kDataAt = offsetof(tagQXScsiPassThroughBuffered, abData);
// The direct form sends just this block as both input and output size, whatever the data length,
// so the cases with 16385 bytes expect it on both sides.
const DWORD kDirectBlock = sizeof(tagQXScsiPassThroughDirect);
const DWORD kDirectSenseAt = offsetof(tagQXScsiPassThroughDirect, abSense);

// Builds the 16-byte date-time command. The year goes big-endian in bytes 3-4, so 2024 (0x07E8)
// becomes 07 E8. Month, day, hour, minute and second take one byte each, then four zeros, then 'Q'
// 'X'. The log dump in RetriesShowInTheLog shows this as 07 E8 03 05 0E 07 09 00 00 00 00 51 58.
std::vector<BYTE> DateTimeCdb(int year, int month, int day, int hour, int minute, int second) {
    return {0xF0,
            0xFF,
            0x01,
            static_cast<BYTE>(year >> 8),
            static_cast<BYTE>(year & 0xFF),
            static_cast<BYTE>(month),
            static_cast<BYTE>(day),
            static_cast<BYTE>(hour),
            static_cast<BYTE>(minute),
            static_cast<BYTE>(second),
            0,
            0,
            0,
            0,
            'Q',
            'X'};
}

// READ(10) / WRITE(10) of `blocks` 512-byte blocks at block 0.
std::vector<BYTE> Rw10(BYTE op, int blocks) {
    // The block count goes big-endian in bytes 7-8. For 33 blocks that is 00 21, which is what the
    // direct-form log line dumps. The byte casts keep only the low bits of each half.
    return {op, 0, 0, 0, 0, 0, 0, static_cast<BYTE>(blocks >> 8), static_cast<BYTE>(blocks), 0};
}

// INQUIRY with allocation length 50 in byte 4; the log dumps it as 12 00 00 00 32 00, since 0x32
// is 50.
const BYTE kInquiry50[6] = {0x12, 0, 0, 0, 50, 0};

// Each test starts with a device opened over the simulated gadget's record; m_dev.target is the
// simulated SCSI target that records and answers every pass-through request.
class MassStorageDeviceTest : public StorageMachine {
protected:
    void SetUp() override {
        StorageMachine::SetUp();
        // The record lives in the fixture for the whole test because tests read its serial number
        // and copy it.
        m_info = std::make_unique<C_QXUsbDeviceInfo>(Record());
        m_device = new C_QXMassStorageDevice(*m_info);
        // If Open fails here, the test stops before any command is sent.
        ASSERT_EQ(USBDEV_OK, m_device->Open());
    }
    void TearDown() override {
        // OpenFailureAndHandleLifetime releases the device itself and sets this to nullptr; the
        // check stops a second Release.
        if (m_device != nullptr) m_device->Release();
        StorageMachine::TearDown();
    }

    // The target's requests in the order they were sent; ClearRequests empties them between cases.
    std::vector<vxsim::ScsiRequest> Requests() const { return m_dev.target->Requests(); }
    // The log of a gadget on root hub 1 (the only hub listed), port 2.
    std::vector<std::string> Log() const { return LogLines("QXUSBLog-H1P2.txt"); }

    std::unique_ptr<C_QXUsbDeviceInfo> m_info;
    C_QXMassStorageDevice* m_device = nullptr;
};

// The form is chosen by the length argument: up to 16384 bytes goes buffered, 16385 and above goes
// direct. A buffered read sends only the header (kHeader) but takes kDataAt+length back. A
// buffered write sends its data inside the block both ways.
TEST_F(MassStorageDeviceTest, DataLengthChoosesTheForm) {
    struct Case {
        bool write;
        DWORD length;
        DWORD code;
        DWORD inSize;
        DWORD outSize;
    };
    const Case cases[] = {
        {true, 16384, IOCTL_SCSI_PASS_THROUGH, kDataAt + 16384, kDataAt + 16384},
        {true, 16385, IOCTL_SCSI_PASS_THROUGH_DIRECT, kDirectBlock, kDirectBlock},
        {false, 16384, IOCTL_SCSI_PASS_THROUGH, kHeader, kDataAt + 16384},
        {false, 16385, IOCTL_SCSI_PASS_THROUGH_DIRECT, kDirectBlock, kDirectBlock},
        {true, 0, IOCTL_SCSI_PASS_THROUGH, kDataAt, kDataAt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.write ? "write " : "read ") + std::to_string(c.length));
        m_dev.target->ClearRequests();
        // One byte longer than the length, to show that only `length` bytes travel. The pattern
        // starts at the length's low byte: 0 for 16384 and 1 for 16385.
        std::vector<BYTE> data(c.length + 1, 0);
        std::iota(data.begin(), data.end(), static_cast<BYTE>(c.length));
        // The CDB always asks for 33 blocks; dataTransferLength must still follow the length
        // argument, not the CDB.
        const std::vector<BYTE> cdb = Rw10(c.write ? 0x2A : 0x28, 33);
        const int status =
            c.write ? m_device->ScsiCmdWrite(cdb.data(), 10, data.data(), c.length, 10, 1)
                    : m_device->ScsiCmdRead(cdb.data(), 10, data.data(), c.length, 10, 1);
        EXPECT_EQ(USBDEV_OK, status);

        const auto reqs = Requests();
        ASSERT_EQ(1u, reqs.size());
        EXPECT_EQ(c.code, reqs[0].ioControlCode);
        EXPECT_EQ(c.inSize, reqs[0].inSize);
        EXPECT_EQ(c.outSize, reqs[0].outSize);
        EXPECT_EQ(c.length, reqs[0].dataTransferLength);
        EXPECT_EQ(c.write ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN, reqs[0].dataIn);
        // The direct form carries the caller's pointer in the offset field instead of copying the
        // data into the block.
        if (c.code == IOCTL_SCSI_PASS_THROUGH_DIRECT) {
            // The caller's own buffer goes to the driver.
            EXPECT_EQ(reinterpret_cast<ULONG_PTR>(data.data()), reqs[0].dataBufferOffset);
        } else {
            EXPECT_EQ(kDataAt, reqs[0].dataBufferOffset);
        }
        if (c.write) {
            // Only the first `length` bytes are sent, never the extra byte.
            EXPECT_EQ(std::vector<BYTE>(data.begin(), data.begin() + c.length), reqs[0].dataOut);
        }
    }
    // The reads brought back what the writes left on the medium (the last write was empty).
    std::vector<BYTE> back(16385, 0);
    // The medium holds the 16385-byte write, whose pattern starts at static_cast<BYTE>(16385) = 1;
    // the expected vector rebuilds that pattern.
    ASSERT_EQ(USBDEV_OK,
              m_device->ScsiCmdRead(Rw10(0x28, 33).data(), 10, back.data(), 16385, 10, 1));
    std::vector<BYTE> expected(16385);
    std::iota(expected.begin(), expected.end(), static_cast<BYTE>(16385));
    EXPECT_EQ(expected, back);
}

// A 16-byte command with no data still goes buffered, with direction data-out even though zero
// bytes move. Its address is 0/0/0, and the length field equals the header size.
TEST_F(MassStorageDeviceTest, DateTimeCommandGoesBufferedWithoutData) {
    const std::vector<BYTE> cdb = DateTimeCdb(2024, 3, 5, 14, 7, 9);
    EXPECT_EQ(USBDEV_OK, m_device->ScsiCmdWrite(cdb.data(), 16, nullptr, 0, 10, 3));

    const auto reqs = Requests();
    ASSERT_EQ(1u, reqs.size());
    const vxsim::ScsiRequest& r = reqs[0];
    EXPECT_EQ(static_cast<DWORD>(IOCTL_SCSI_PASS_THROUGH), r.ioControlCode);
    EXPECT_EQ(kDataAt, r.inSize);
    EXPECT_EQ(kDataAt, r.outSize);
    EXPECT_EQ(kHeader, r.length);
    EXPECT_EQ(0, r.pathId);
    EXPECT_EQ(0, r.targetId);
    EXPECT_EQ(0, r.lun);
    EXPECT_EQ(16, r.cdbLength);
    // 24 bytes of sense are asked for, placed at the buffered block's sense area.
    EXPECT_EQ(24, r.senseInfoLength);
    EXPECT_EQ(SCSI_IOCTL_DATA_OUT, r.dataIn);
    EXPECT_EQ(0u, r.dataTransferLength);
    EXPECT_EQ(10u, r.timeOutValue);
    EXPECT_EQ(kSenseAt, r.senseInfoOffset);
    EXPECT_EQ(cdb, r.cdb);

    // The gadget took it: its clock now reads the date sent.
    const auto clock = m_dev.target->Clock();
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(2024, clock->wYear);
    EXPECT_EQ(3, clock->wMonth);
    EXPECT_EQ(5, clock->wDay);
    EXPECT_EQ(14, clock->wHour);
    EXPECT_EQ(7, clock->wMinute);
    EXPECT_EQ(9, clock->wSecond);
}

// 20000 bytes picks the direct form. Its header addresses path, target and LUN as 0xFF, where the
// buffered form sends zeros.
TEST_F(MassStorageDeviceTest, DirectFormHeaderAddressesAllOnes) {
    std::vector<BYTE> data(20000, 0x5A);
    ASSERT_EQ(USBDEV_OK,
              m_device->ScsiCmdWrite(Rw10(0x2A, 40).data(), 10, data.data(), 20000, 7, 1));
    const auto reqs = Requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(0xFF, reqs[0].pathId);
    EXPECT_EQ(0xFF, reqs[0].targetId);
    EXPECT_EQ(0xFF, reqs[0].lun);
    EXPECT_EQ(24, reqs[0].senseInfoLength);
    EXPECT_EQ(kDirectSenseAt, reqs[0].senseInfoOffset);
    EXPECT_EQ(7u, reqs[0].timeOutValue);
    EXPECT_EQ(data, reqs[0].dataOut);
}

// A CHECK CONDITION ends in USBDEV_ERR_DEVICE_STATUS, with the sense packed as key<<16 | ASC<<8 |
// ASCQ. Here 0x05, 0x20, 0x00 gives 0x052000; later 0x02, 0x3A, 0x01 gives 0x023A01.
TEST_F(MassStorageDeviceTest, CheckConditionGivesStatus4AndPackedSense) {
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "buffered");
        const DWORD length = direct ? 20000 : 50;
        std::vector<BYTE> buffer(length, 0xEE);
        // ScsiCmdReadEx takes the length in and out through this pointer.
        DWORD got = length;
        m_dev.target->ClearRequests();
        m_dev.target->CheckConditionNext(vxsim::kSenseIllegalRequest, 0x20, 0x00);
        EXPECT_EQ(USBDEV_ERR_DEVICE_STATUS,
                  m_device->ScsiCmdReadEx(kInquiry50, 6, buffer.data(), &got, 10, 3));
        EXPECT_EQ(0x052000u, m_device->GetLastSenseKey());
        EXPECT_EQ(0u, m_device->GetLastIOErr());
        // Three attempts are allowed, but a status from the device ends the command after its
        // first request.
        EXPECT_EQ(1u, Requests().size()) << "a device answer is not retried";
        EXPECT_EQ(length, got) << "the caller's length stays";
        // Only the buffered case checks that the buffer is untouched; the direct form hands the
        // caller's own buffer to the driver.
        if (!direct) {
            EXPECT_EQ(std::vector<BYTE>(length, 0xEE), buffer);
        }
    }
    // Only another failing status changes it; a good command keeps it.
    EXPECT_EQ(USBDEV_OK, m_device->ScsiCmdWrite(DateTimeCdb(2024, 1, 1, 0, 0, 0).data(), 16,
                                                nullptr, 0, 10, 3));
    EXPECT_EQ(0x052000u, m_device->GetLastSenseKey());
    m_dev.target->CheckConditionNext(vxsim::kSenseNotReady, 0x3A, 0x01);
    BYTE buf[50];
    EXPECT_EQ(USBDEV_ERR_DEVICE_STATUS, m_device->ScsiCmdRead(kInquiry50, 6, buf, 50, 10, 3));
    EXPECT_EQ(0x023A01u, m_device->GetLastSenseKey());
}

TEST_F(MassStorageDeviceTest, RetriesShowInTheLog) {
    // SetLogOptions(1, folder) returns 1 and turns logging on; each command then writes one line,
    // however many attempts it takes.
    ASSERT_EQ(1, m_device->SetLogOptions(1, m_logFolder.c_str()));
    const std::vector<BYTE> cdb = DateTimeCdb(2024, 3, 5, 14, 7, 9);

    // Two failures, then the third attempt goes through.
    m_dev.target->FailNextRequests(2, ERROR_IO_DEVICE);
    EXPECT_EQ(USBDEV_OK, m_device->ScsiCmdWrite(cdb.data(), 16, nullptr, 0, 10, 3));
    EXPECT_EQ(3u, Requests().size());
    EXPECT_EQ(0u, m_device->GetLastIOErr());

    // Three failures of three attempts.
    m_dev.target->ClearRequests();
    m_dev.target->FailNextRequests(3, ERROR_SEM_TIMEOUT);
    // All three attempts fail: the call gives USBDEV_ERR_IO and keeps the system error of the last
    // failure.
    EXPECT_EQ(USBDEV_ERR_IO, m_device->ScsiCmdWrite(cdb.data(), 16, nullptr, 0, 10, 3));
    EXPECT_EQ(3u, Requests().size());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), m_device->GetLastIOErr());

    // The dump is the CDB in hex, each byte followed by a space, with (W) for a data-out command.
    const std::string dump = "Data: (W) F0 FF 01 07 E8 03 05 0E 07 09 00 00 00 00 51 58 ";
    const auto lines = Log();
    ASSERT_EQ(2u, lines.size());
    // The line's tag shows the thread id in lowercase hex without padding (%x), then the record's
    // serial number.
    const std::string serial =
        "[TID:0x" +
        [] {
            char hex[16];
            std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(GetCurrentThreadId()));
            return std::string(hex);
        }() +
        ",SN:" + m_info->GetSerialNumber() + "]";
    EXPECT_NE(std::string::npos, lines[0].find(serial)) << lines[0];
    EXPECT_NE(std::string::npos,
              lines[0].find("][DoScsiCmdPassThrough][Result:0x0,Timeout:10,Retry:2,IOErr:0x0,"
                            "SenseKey:0x0] " +
                            dump))
        << lines[0];
    EXPECT_NE(std::string::npos,
              lines[1].find("][DoScsiCmdPassThrough][Result:0x1,Timeout:10,Retry:3,IOErr:0x79,"
                            "SenseKey:0x0] " +
                            dump))
        << lines[1];
}

TEST_F(MassStorageDeviceTest, WholeLogLineOnAKnownClock) {
    SYSTEMTIME start{};
    start.wYear = 2024;
    start.wMonth = 3;
    start.wDay = 5;
    start.wHour = 14;
    start.wMinute = 7;
    start.wSecond = 9;
    start.wMilliseconds = 45;
    // A fixed clock makes the whole line predictable, timestamp included.
    vxsim::UseManualClock(start);
    ASSERT_EQ(1, m_device->SetLogOptions(1, m_logFolder.c_str()));
    BYTE inquiry[50];
    ASSERT_EQ(USBDEV_OK, m_device->ScsiCmdRead(kInquiry50, 6, inquiry, 50, 10, 3));

    char tid[16];
    std::snprintf(tid, sizeof(tid), "%x", static_cast<unsigned>(GetCurrentThreadId()));
    const std::vector<std::string> expected = {
        std::string("[2024/03/05 PM 02:07:09:45][TID:0x") + tid + ",SN:0123456789ABCDEF]" +
        "[DoScsiCmdPassThrough][Result:0x0,Timeout:10,Retry:0,IOErr:0x0,SenseKey:0x0] Data: "
        "(R) 12 00 00 00 32 00 "};
    EXPECT_EQ(expected, Log());
    // The raw file holds just this one line, ended by CRLF.
    EXPECT_EQ(expected[0] + "\r\n", vxtest::ReadBytes(m_logDir / "QXUSBLog-H1P2.txt"));
}

TEST_F(MassStorageDeviceTest, LogNamesTheDirectFormAndDumpsReads) {
    // 16896 bytes goes direct, and its line is tagged DoScsiCmdPassThroughDirect with (R) for a
    // read. The 50-byte INQUIRY after it goes buffered.
    ASSERT_EQ(1, m_device->SetLogOptions(1, m_logFolder.c_str()));
    std::vector<BYTE> buffer(16896);
    ASSERT_EQ(USBDEV_OK,
              m_device->ScsiCmdRead(Rw10(0x28, 33).data(), 10, buffer.data(), 16896, 20, 1));
    BYTE inquiry[50];
    ASSERT_EQ(USBDEV_OK, m_device->ScsiCmdRead(kInquiry50, 6, inquiry, 50, 10, 3));
    const auto lines = Log();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find("[DoScsiCmdPassThroughDirect][Result:0x0,Timeout:20,Retry:0,IOErr:0x0,"
                            "SenseKey:0x0] Data: (R) 28 00 00 00 00 00 00 00 21 00 "))
        << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find("Data: (R) 12 00 00 00 32 00 ")) << lines[1];
}

TEST_F(MassStorageDeviceTest, ClosedDeviceSendsNothingAndKeepsLastErrors) {
    // First leave a sense key (0x05, 0x24, 0x00 gives 0x052400) and an I/O error behind. With one
    // attempt, a single failure is enough to give USBDEV_ERR_IO.
    ASSERT_EQ(1, m_device->SetLogOptions(1, m_logFolder.c_str()));
    m_dev.target->CheckConditionNext(vxsim::kSenseIllegalRequest, 0x24, 0x00);
    BYTE buf[50];
    ASSERT_EQ(USBDEV_ERR_DEVICE_STATUS, m_device->ScsiCmdRead(kInquiry50, 6, buf, 50, 10, 3));
    m_dev.target->FailNextRequests(1, ERROR_GEN_FAILURE);
    ASSERT_EQ(USBDEV_ERR_IO, m_device->ScsiCmdRead(kInquiry50, 6, buf, 50, 10, 1));
    // Counts taken before Close; once closed, no command may add a request or a log line.
    const std::size_t sent = Requests().size();
    const std::size_t logged = Log().size();

    EXPECT_EQ(USBDEV_OK, m_device->Close());
    EXPECT_EQ(0, m_device->IsOpen());
    DWORD len = 50;
    const std::vector<BYTE> cdb = DateTimeCdb(2024, 3, 5, 14, 7, 9);
    std::vector<BYTE> big(20000);
    // Every form is refused with USBDEV_ERR_NOT_OPEN, including a 20000-byte write that would have
    // gone direct.
    EXPECT_EQ(USBDEV_ERR_NOT_OPEN, m_device->ScsiCmdWrite(cdb.data(), 16, nullptr, 0, 10, 3));
    EXPECT_EQ(USBDEV_ERR_NOT_OPEN, m_device->ScsiCmdRead(kInquiry50, 6, buf, 50, 10, 3));
    EXPECT_EQ(USBDEV_ERR_NOT_OPEN, m_device->ScsiCmdReadEx(kInquiry50, 6, buf, &len, 10, 3));
    EXPECT_EQ(USBDEV_ERR_NOT_OPEN,
              m_device->ScsiCmdWrite(Rw10(0x2A, 40).data(), 10, big.data(), 20000, 10, 3));
    // The ReadEx length is left as the caller set it, and both last errors survive the Close.
    EXPECT_EQ(50u, len);
    EXPECT_EQ(0x052400u, m_device->GetLastSenseKey());
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), m_device->GetLastIOErr());
    EXPECT_EQ(sent, Requests().size());
    EXPECT_EQ(logged, Log().size());
}

TEST_F(MassStorageDeviceTest, ShortReadReportsTheShorterLength) {
    // The target sends only 20 bytes. ReadEx reports 20 in both the buffered (50) and direct
    // (20000) forms and writes nothing past them.
    for (DWORD asked : {50u, 20000u}) {
        SCOPED_TRACE(asked);
        m_dev.target->LimitDataIn(20);
        std::vector<BYTE> buffer(asked, 0xCC);
        DWORD got = asked;
        // The allocation length goes big-endian in bytes 3-4: 20000 is 0x4E20, giving 4E 20, and
        // 50 gives 00 32.
        const BYTE inquiry[6] = {
            0x12, 0, 0, static_cast<BYTE>(asked >> 8), static_cast<BYTE>(asked), 0};
        ASSERT_EQ(USBDEV_OK, m_device->ScsiCmdReadEx(inquiry, 6, buffer.data(), &got, 10, 3));
        EXPECT_EQ(20u, got);
        // Bytes 8-15 of the INQUIRY data are the vendor field the target sent.
        EXPECT_EQ(0, std::memcmp(buffer.data() + 8, "ZEPHARO ", 8));
        EXPECT_EQ(0xCC, buffer[20]) << "nothing beyond what the device sent";
    }
}

TEST_F(MassStorageDeviceTest, CommandsTheBlockCannotCarryAreRefusedUnsent) {
    BYTE buf[16];
    const BYTE cdb17[17] = {0x12};
    DWORD len = sizeof(buf);
    // Each call here is refused before any request goes out: a CDB length of 0, of 17 (more than
    // 16 bytes), or of 262 (whose low byte is 6); a null CDB; a null buffer with length 16 for a
    // read or a write; and a null length pointer. Only the final, valid ReadEx sends, so exactly
    // one request is recorded.
    EXPECT_EQ(USBDEV_ERR_FAILED, m_device->ScsiCmdRead(cdb17, 0, buf, 16, 10, 3));
    EXPECT_EQ(USBDEV_ERR_FAILED, m_device->ScsiCmdRead(cdb17, 17, buf, 16, 10, 3));
    EXPECT_EQ(USBDEV_ERR_FAILED, m_device->ScsiCmdRead(cdb17, 256 + 6, buf, 16, 10, 3));
    EXPECT_EQ(USBDEV_ERR_FAILED, m_device->ScsiCmdRead(nullptr, 6, buf, 16, 10, 3));
    EXPECT_EQ(USBDEV_ERR_FAILED, m_device->ScsiCmdRead(kInquiry50, 6, nullptr, 16, 10, 3));
    EXPECT_EQ(USBDEV_ERR_FAILED, m_device->ScsiCmdWrite(kInquiry50, 6, nullptr, 16, 10, 3));
    EXPECT_EQ(USBDEV_ERR_FAILED, m_device->ScsiCmdReadEx(kInquiry50, 6, buf, nullptr, 10, 3));
    EXPECT_EQ(USBDEV_OK, m_device->ScsiCmdReadEx(kInquiry50, 6, buf, &len, 10, 3));
    EXPECT_EQ(1u, Requests().size());
}

// A count of 0 makes no attempt: the command fails with the error the system last reported,
// and its log line says no attempt was repeated.
TEST_F(MassStorageDeviceTest, ZeroAttemptsSendNothing) {
    ASSERT_EQ(1, m_device->SetLogOptions(1, m_logFolder.c_str()));
    BYTE buf[50];
    // With no attempt made, the last I/O error comes from the thread's last error, which is why it
    // is set just before the call.
    SetLastError(ERROR_NOT_READY);
    EXPECT_EQ(USBDEV_ERR_IO, m_device->ScsiCmdRead(kInquiry50, 6, buf, 50, 10, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), m_device->GetLastIOErr());
    SetLastError(ERROR_SEM_TIMEOUT);
    const std::vector<BYTE> cdb = DateTimeCdb(2024, 3, 5, 14, 7, 9);
    EXPECT_EQ(USBDEV_ERR_IO, m_device->ScsiCmdWrite(cdb.data(), 16, nullptr, 0, 10, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), m_device->GetLastIOErr());
    EXPECT_TRUE(Requests().empty());
    const auto lines = Log();
    ASSERT_EQ(2u, lines.size());
    // 0x15 is ERROR_NOT_READY (21) and 0x79 is ERROR_SEM_TIMEOUT (121); Retry:0 appears though
    // nothing was sent.
    EXPECT_NE(std::string::npos, lines[0].find("[Result:0x1,Timeout:10,Retry:0,IOErr:0x15,"))
        << lines[0];
    EXPECT_NE(std::string::npos, lines[1].find("[Result:0x1,Timeout:10,Retry:0,IOErr:0x79,"))
        << lines[1];
}

// The gadget refuses a command sent in the wrong direction, as a real device does: the date-time
// command and WRITE(10) sent as data-in end in CHECK CONDITION and change nothing.
TEST_F(MassStorageDeviceTest, CommandsSentInTheWrongDirectionAreRefused) {
    const std::vector<BYTE> cdb = DateTimeCdb(2024, 3, 5, 14, 7, 9);
    BYTE none[1] = {};
    // A length of 0 with a non-null buffer makes a data-in command that carries no data. The
    // target answers 0x05, 0x24, 0x00, packed as 0x052400.
    EXPECT_EQ(USBDEV_ERR_DEVICE_STATUS, m_device->ScsiCmdRead(cdb.data(), 16, none, 0, 10, 3));
    EXPECT_EQ(0x052400u, m_device->GetLastSenseKey());
    EXPECT_FALSE(m_dev.target->Clock().has_value());
    std::vector<BYTE> block(512, 0xAB);
    EXPECT_EQ(USBDEV_ERR_DEVICE_STATUS,
              m_device->ScsiCmdRead(Rw10(0x2A, 1).data(), 10, block.data(), 512, 10, 3));
    const std::vector<BYTE> medium = m_dev.target->Medium();
    // Block 0 of the medium is still all zeros after the refused WRITE(10).
    EXPECT_EQ(std::vector<BYTE>(512, 0), std::vector<BYTE>(medium.begin(), medium.begin() + 512));
    // The same commands data-out go through.
    EXPECT_EQ(USBDEV_OK, m_device->ScsiCmdWrite(cdb.data(), 16, nullptr, 0, 10, 3));
    ASSERT_TRUE(m_dev.target->Clock().has_value());
    EXPECT_EQ(2024, m_dev.target->Clock()->wYear);
    EXPECT_EQ(USBDEV_OK,
              m_device->ScsiCmdWrite(Rw10(0x2A, 1).data(), 10, block.data(), 512, 10, 3));
    // The last byte of block 0 now holds the written pattern.
    EXPECT_EQ(0xAB, m_dev.target->Medium()[511]);
}

TEST_F(MassStorageDeviceTest, OpenFailureAndHandleLifetime) {
    // OpenHandles counts the handles open on the target; the fixture's Open left exactly one.
    EXPECT_EQ(1, m_dev.target->OpenHandles());
    // Opening again closes the old handle first.
    ASSERT_EQ(USBDEV_OK, m_device->Open());
    EXPECT_EQ(1, m_dev.target->OpenHandles());

    // A copy of the record pointing at a path no device answers, so Open fails with
    // USBDEV_ERR_OPEN and leaves the device closed.
    C_QXUsbDeviceInfo missing(*m_info);
    missing.SetDevicePath(
        "\\\\?\\usbstor#disk&ven_none#0&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    C_QXMassStorageDevice* other = new C_QXMassStorageDevice(missing);
    EXPECT_EQ(USBDEV_ERR_OPEN, other->Open());
    EXPECT_EQ(0, other->IsOpen());
    other->Release();

    // The last Release of an open device closes its handle.
    EXPECT_EQ(0, m_device->Release());
    m_device = nullptr;
    EXPECT_EQ(0, m_dev.target->OpenHandles());
}

}  // namespace
