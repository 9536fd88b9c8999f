// A simulated SCSI target behind a USB storage gadget, as the storage port driver presents it:
// it answers IOCTL_SCSI_PASS_THROUGH and IOCTL_SCSI_PASS_THROUGH_DIRECT with the host's request
// layouts, checks the request fields as the driver does, runs a small command set on an
// in-memory medium, keeps a clock that the makers' vendor date-time command sets, takes faults
// on request and records every request it was handed.
//
// Command set: TEST UNIT READY, REQUEST SENSE, INQUIRY (standard data only), READ CAPACITY(10),
// READ(10), WRITE(10) on 512-byte blocks, and the vendor date-time command
// F0 FF 01 <year hi> <year lo> <month> <day> <hour> <minute> <second> 00 00 00 00 'Q' 'X'
// (data-out). WRITE(10) or the date-time command sent as data-in ends in CHECK CONDITION,
// ILLEGAL REQUEST / INVALID FIELD IN CDB, as a real device refuses a transfer in the wrong
// direction. Anything else ends in CHECK CONDITION, ILLEGAL REQUEST / INVALID COMMAND OPERATION
// CODE.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/disk_image.h"  // MakeInquiryData
#include "platform/sim/endpoint.h"
#include "platform/win32.h"

namespace vxsim {

// Fixed-format sense values.
constexpr BYTE kSenseNoSense = 0x0;
constexpr BYTE kSenseNotReady = 0x2;
constexpr BYTE kSenseMediumError = 0x3;
constexpr BYTE kSenseIllegalRequest = 0x5;
constexpr BYTE kSenseUnitAttention = 0x6;

constexpr BYTE kScsiStatusGood = 0x00;
constexpr BYTE kScsiStatusCheckCondition = 0x02;

// One request as it reached the target, whether or not it was carried out.
struct ScsiRequest {
    DWORD ioControlCode = 0;
    DWORD inSize = 0;
    DWORD outSize = 0;
    bool direct = false;  // IOCTL_SCSI_PASS_THROUGH_DIRECT
    // Header fields as the caller filled them (zero when the request was too short to hold them).
    USHORT length = 0;
    UCHAR pathId = 0;
    UCHAR targetId = 0;
    UCHAR lun = 0;
    UCHAR cdbLength = 0;
    UCHAR senseInfoLength = 0;
    UCHAR dataIn = 0;
    DWORD dataTransferLength = 0;
    DWORD timeOutValue = 0;
    ULONG_PTR dataBufferOffset = 0;  // buffered form: offset; direct form: the buffer's address
    ULONG senseInfoOffset = 0;
    std::vector<BYTE> cdb;      // CdbLength bytes (at most 16)
    std::vector<BYTE> dataOut;  // what a data-out command delivered
    DWORD error = 0;            // the system error it failed with; 0 when it was carried out
    BYTE scsiStatus = 0;        // what the target answered when carried out
};

// One date-time command the gadget accepted: the time it carried and the moment it arrived, both
// the machine's local time in 100-ns units since 1601-01-01. The gadget starts the second it is
// given at that moment (its sub-second count at 0), so right after it its clock runs ahead of
// the machine's by carried - arrival (behind when negative): the phase error of the send.
struct ClockCommand {
    SYSTEMTIME carried = {};
    LONGLONG carriedTime = 0;
    LONGLONG arrival = 0;
    LONGLONG PhaseError() const { return carriedTime - arrival; }
};

// Bound at the storage interface's device path (see storage.h). Both control codes are
// METHOD_BUFFERED: the header and the buffered form's data come in `in` and go back in `out`;
// the direct form's data moves straight to or from the caller's DataBuffer.
class ScsiTarget : public Endpoint {
public:
    explicit ScsiTarget(std::vector<BYTE> inquiryData, DWORD blockCount = 128,
                        bool hasClock = true);

    // ERROR_SUCCESS when the command ran, whatever its SCSI status; otherwise the error the
    // I/O control fails with.
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* bytesReturned) override;
    // ERROR_ACCESS_DENIED for an open with data access by a process that is not elevated
    // (SetProcessElevated); any other open is counted.
    DWORD Open(DWORD access, DWORD share, DWORD flags) override;
    void Close() override;
    // Handles open on the target now.
    int OpenHandles() const;

    // ---- faults ----
    // The next `count` requests fail as I/O controls with `error`, nothing carried out.
    void FailNextRequests(int count, DWORD error);
    // The next `count` requests get no answer from the gadget: each fails with ERROR_SEM_TIMEOUT
    // once its time-out (TimeOutValue seconds) has passed on the machine's clock, as the port
    // driver gives up on a command; nothing carried out.
    void TimeOutNextRequests(int count);
    // The next `count` commands that reach the medium end in CHECK CONDITION with these sense
    // values instead.
    void CheckConditionNext(BYTE senseKey, BYTE asc, BYTE ascq, int count = 1);
    // Data-in commands move at most `bytes` from now on (std::nullopt: no limit).
    void LimitDataIn(std::optional<DWORD> bytes);
    void SetInquiryData(std::vector<BYTE> inquiryData);
    // Every request carried out from now on takes `toGadget` to reach the gadget (where the
    // date-time command takes effect) and `back` to come back, plus up to `jitter` more on the
    // way there (a fixed pseudo-random sequence per target); 100-ns units on the machine's
    // clock: the manual clock moves on by them, as Sleep moves it.
    void SetCommandLatency(ULONGLONG toGadget, ULONGLONG back, ULONGLONG jitter = 0);
    // Whether the vendor date-time command is accepted from now on (a gadget without a clock
    // rejects it with CHECK CONDITION, ILLEGAL REQUEST).
    void SetHasClock(bool hasClock);

    // ---- what the target saw (the latest requests of a long run: RecordBounded) ----
    std::vector<ScsiRequest> Requests() const;
    void ClearRequests();
    // The gadget's clock as the last accepted date-time command set it (seconds resolution;
    // milliseconds and day of week 0). Empty until one is accepted.
    std::optional<SYSTEMTIME> Clock() const;
    int ClockSetCount() const;
    // Every date-time command accepted (the latest 65536), in order.
    std::vector<ClockCommand> ClockCommands() const;
    void ClearClockCommands();
    // The gadget's running clock now (local, 100-ns units): the time it was given last plus the
    // machine's time since that command arrived. Empty until one is accepted.
    std::optional<LONGLONG> ClockNow() const;
    // The medium's bytes.
    std::vector<BYTE> Medium() const;
    void WriteMedium(DWORD offset, const std::vector<BYTE>& bytes);

private:
    struct Outcome {
        BYTE status = kScsiStatusGood;
        std::vector<BYTE> sense;  // fixed format, 18 bytes, when status is CHECK CONDITION
        DWORD transferred = 0;
    };
    Outcome Execute(const BYTE* cdb, UCHAR cdbLength, bool dataIn, BYTE* data, DWORD length,
                    std::vector<BYTE>* dataOut);
    static Outcome Check(BYTE key, BYTE asc, BYTE ascq);
    void Record(const ScsiRequest& rec);  // with m_mutex held

    mutable std::mutex m_mutex;
    std::vector<BYTE> m_inquiry;
    std::vector<BYTE> m_medium;
    bool m_hasClock;
    std::optional<SYSTEMTIME> m_clock;
    int m_clockSets = 0;
    std::vector<ClockCommand> m_clockCommands;
    ULONGLONG m_latencyTo = 0, m_latencyBack = 0, m_latencyJitter = 0;
    ULONGLONG m_jitterState = 0x9E3779B97F4A7C15ULL;
    int m_openHandles = 0;
    int m_failCount = 0;
    int m_timeOutCount = 0;
    DWORD m_failError = 0;
    int m_checkCount = 0;
    BYTE m_checkKey = 0, m_checkAsc = 0, m_checkAscq = 0;
    std::optional<DWORD> m_dataInLimit;
    std::vector<ScsiRequest> m_requests;  // the latest (RecordBounded)
    size_t m_recordedBytes = 0;
};

}  // namespace vxsim
