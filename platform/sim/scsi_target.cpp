/*
 * Simulates the SCSI side of a storage gadget behind pass-through IOCTLs. IoControl parses the
 * request with ReadPassThrough, applies any armed fault (plain failure, then time-out), runs
 * CheckPassThrough, waits the configured latency on the machine's clock, hands the CDB to Execute
 * and writes the result back with CompletePassThrough, recording each request. Execute serves a
 * few standard commands over a zero-filled in-memory medium, plus the makers' date-time command,
 * which is logged as a ClockCommand. All state sits behind m_mutex, and the setters below arm
 * behaviour that the following requests consume.
 */
#include "platform/sim/scsi_target.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/sim/clock.h"
#include "platform/sim/pass_through.h"
#include "platform/sim/volume.h"

namespace vxsim {

namespace {

// Block length reported by READ CAPACITY and used to turn LBAs and block counts into byte offsets
// in m_medium.
constexpr DWORD kBlockSize = 512;

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must already be 1 to 12, since it indexes days[month - 1]; Execute checks the range before
// calling. DaysIn(2024, 2) is 29, DaysIn(2023, 2) is 28.
int DaysIn(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// When the clock-command log reaches this size, its older half (32768 entries) is dropped before
// appending, so the newest commands are kept.
constexpr size_t kMaxClockCommands = 65536;

// Lets time pass on the machine's clock: the manual clock moves on, real time is slept.
void Pass(ULONGLONG qwTime) {
    if (qwTime == 0) return;
    // qwTime is in 100 ns ticks. If ManualAdvanceTo takes the target time, nothing sleeps.
    // Otherwise real time is slept, resuming with the remaining time after each EINTR. 15000000
    // ticks gives 1 s plus 5000000 * 100 = 500000000 ns.
    const ULONGLONG qwUntil = clock::LocalNow() + qwTime;
    if (clock::ManualAdvanceTo(qwUntil)) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(qwTime / 10000000);
    ts.tv_nsec = static_cast<long>(qwTime % 10000000) * 100;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Big-endian read, as in CDB fields: bytes 00 00 08 00 give 2048.
DWORD Be32(const BYTE* p) {
    return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | DWORD(p[3]);
}

}  // namespace

// The size_t cast comes before the multiply, so a large blockCount cannot overflow DWORD. The
// medium starts zero-filled.
ScsiTarget::ScsiTarget(std::vector<BYTE> inquiryData, DWORD blockCount, bool hasClock)
    : m_inquiry(std::move(inquiryData)),
      m_medium(static_cast<size_t>(blockCount) * kBlockSize, 0),
      m_hasClock(hasClock) {}

// Fixed-format sense data is 8 bytes plus the 10 additional bytes named in byte 7, 18 in all. The
// sense key sits in the low nibble of byte 2.
ScsiTarget::Outcome ScsiTarget::Check(BYTE key, BYTE asc, BYTE ascq) {
    Outcome o;
    o.status = kScsiStatusCheckCondition;
    o.sense.assign(18, 0);
    o.sense[0] = 0x70;  // current error, fixed format
    o.sense[2] = key & 0x0F;
    o.sense[7] = 10;  // additional sense length
    o.sense[12] = asc;
    o.sense[13] = ascq;
    return o;
}

ScsiTarget::Outcome ScsiTarget::Execute(const BYTE* cdb, UCHAR cdbLength, bool dataIn, BYTE* data,
                                        DWORD length, std::vector<BYTE>* dataOut) {
    // Armed check conditions take precedence over every command, TEST UNIT READY included; each
    // call uses one up.
    if (m_checkCount > 0) {
        --m_checkCount;
        return Check(m_checkKey, m_checkAsc, m_checkAscq);
    }
    Outcome o;
    // Copies at most the host's transfer length, further capped by LimitDataIn. With available 36,
    // length 255 and a limit of 20, 20 bytes go. Data-out requests report 0 transferred.
    auto giveIn = [&](const BYTE* src, DWORD available) {
        DWORD n = std::min(available, length);
        if (m_dataInLimit) n = std::min(n, *m_dataInLimit);
        if (dataIn && n != 0 && data != nullptr) std::memcpy(data, src, n);
        o.transferred = dataIn ? n : 0;
    };

    switch (cdb[0]) {
        case 0x00:  // TEST UNIT READY
            return o;
        case 0x03: {  // REQUEST SENSE: nothing pending
            std::vector<BYTE> sense(18, 0);
            sense[0] = 0x70;
            sense[7] = 10;
            // The allocation length is CDB byte 4, capped at the 18 bytes there are. A CDB shorter
            // than 5 bytes gets none.
            giveIn(sense.data(), std::min<DWORD>(18, cdbLength >= 5 ? cdb[4] : 0));
            return o;
        }
        case 0x12: {  // INQUIRY
            if (cdbLength < 6) return Check(kSenseIllegalRequest, 0x24, 0x00);
            if (cdb[1] & 0x01) return Check(kSenseIllegalRequest, 0x24, 0x00);  // no VPD pages
            // 16-bit allocation length from bytes 3 and 4: 0x00 0x24 asks for 36 bytes, never more
            // than the stored inquiry data.
            DWORD allocation = (DWORD(cdb[3]) << 8) | cdb[4];
            giveIn(m_inquiry.data(),
                   std::min<DWORD>(allocation, static_cast<DWORD>(m_inquiry.size())));
            return o;
        }
        case 0x25: {  // READ CAPACITY(10)
            BYTE cap[8];
            // A 2048-block medium answers 00 00 07 FF (last LBA 2047) then 00 00 02 00 (512).
            DWORD lastLba = static_cast<DWORD>(m_medium.size() / kBlockSize) - 1;
            DWORD values[2] = {lastLba, kBlockSize};
            for (int v = 0; v < 2; ++v)
                for (int i = 0; i < 4; ++i)
                    cap[v * 4 + i] = static_cast<BYTE>(values[v] >> (24 - 8 * i));
            giveIn(cap, 8);
            return o;
        }
        case 0x28:    // READ(10)
        case 0x2A: {  // WRITE(10)
            if (cdbLength < 10) return Check(kSenseIllegalRequest, 0x24, 0x00);
            const DWORD lba = Be32(cdb + 2);
            const DWORD blocks = (DWORD(cdb[7]) << 8) | cdb[8];
            const DWORD total = static_cast<DWORD>(m_medium.size() / kBlockSize);
            // Written as blocks > total - lba so lba + blocks cannot wrap. With total 100, lba 98
            // and 3 blocks, 3 > 2 gives LBA out of range (0x21). Zero blocks at lba == total
            // passes.
            if (lba > total || blocks > total - lba) return Check(kSenseIllegalRequest, 0x21, 0x00);
            const size_t offset = static_cast<size_t>(lba) * kBlockSize;
            // blocks is 16-bit, so bytes is at most 65535 * 512 and fits in a DWORD.
            const DWORD bytes = blocks * kBlockSize;
            if (cdb[0] == 0x28) {
                giveIn(m_medium.data() + offset, bytes);
            } else {
                // A write the host expects data from: the device refuses it.
                if (dataIn) return Check(kSenseIllegalRequest, 0x24, 0x00);
                // Only as many bytes as the host supplied are written; the rest of the block range
                // keeps its old contents.
                DWORD n = std::min(bytes, static_cast<DWORD>(dataOut->size()));
                std::copy(dataOut->begin(), dataOut->begin() + n, m_medium.begin() + offset);
            }
            return o;
        }
        case 0xF0: {  // the makers' vendor commands
            // Without a clock, the command falls through to the invalid-opcode answer (0x20), as
            // for any unknown command.
            if (!m_hasClock) break;
            // The date-time command is a data-out command (with no data): sent as data-in it is
            // refused, as the gadget's firmware does.
            if (dataIn) return Check(kSenseIllegalRequest, 0x24, 0x00);
            // Layout: byte 1 0xFF, byte 2 0x01, year big-endian in bytes 3 and 4, month to second
            // in bytes 5 to 9, and 'Q' 'X' in bytes 14 and 15.
            if (cdbLength != 16 || cdb[1] != 0xFF || cdb[2] != 0x01 || cdb[14] != 'Q' ||
                cdb[15] != 'X')
                return Check(kSenseIllegalRequest, 0x24, 0x00);
            const int year = (cdb[3] << 8) | cdb[4];
            const int month = cdb[5], day = cdb[6], hour = cdb[7], minute = cdb[8], second = cdb[9];
            // 1601 is the FILETIME epoch. The month is checked before DaysIn runs, so its table
            // index stays valid.
            if (year < 1601 || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) ||
                hour > 23 || minute > 59 || second > 59)
                return Check(kSenseIllegalRequest, 0x24, 0x00);
            SYSTEMTIME st;
            std::memset(&st, 0, sizeof(st));
            st.wYear = static_cast<WORD>(year);
            st.wMonth = static_cast<WORD>(month);
            st.wDay = static_cast<WORD>(day);
            st.wHour = static_cast<WORD>(hour);
            st.wMinute = static_cast<WORD>(minute);
            st.wSecond = static_cast<WORD>(second);
            // m_clock keeps the last time set. The ClockCommand pairs that time, as FILETIME
            // ticks, with its arrival on the machine's clock, which ClockNow uses to run the
            // gadget clock forward.
            m_clock = st;
            ++m_clockSets;
            FILETIME ft;
            SystemTimeToFileTime(&st, &ft);
            ClockCommand command;
            command.carried = st;
            command.carriedTime =
                static_cast<LONGLONG>((ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
            command.arrival = static_cast<LONGLONG>(clock::LocalNow());
            if (m_clockCommands.size() >= kMaxClockCommands)
                m_clockCommands.erase(m_clockCommands.begin(),
                                      m_clockCommands.begin() + kMaxClockCommands / 2);
            m_clockCommands.push_back(command);
            return o;
        }
        default:
            break;
    }
    return Check(kSenseIllegalRequest, 0x20, 0x00);
}

void ScsiTarget::Record(const ScsiRequest& rec) {
    // Each record is measured as its CDB plus data-out bytes; m_recordedBytes is the running total
    // that ClearRequests resets.
    RecordBounded(&m_requests, &m_recordedBytes, rec,
                  [](const ScsiRequest& r) { return r.cdb.size() + r.dataOut.size(); });
}

DWORD ScsiTarget::IoControl(DWORD ioControlCode, const void* inBuffer, DWORD inSize,
                            void* outBuffer, DWORD outSize, DWORD* bytesReturned) {
    // The lock is held across the latency waits too, so requests to one target run one at a time.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (bytesReturned != nullptr) *bytesReturned = 0;
    ScsiRequest rec;
    rec.ioControlCode = ioControlCode;
    rec.inSize = inSize;
    rec.outSize = outSize;
    rec.direct = ioControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT;

    // A failure is recorded with its code and returned as the IOCTL's result; nothing is written
    // to the output buffer.
    auto fail = [&](DWORD code) {
        rec.error = code;
        Record(rec);
        return code;
    };

    PassThrough pt;
    if (!ReadPassThrough(ioControlCode, inBuffer, inSize, &pt)) return fail(ERROR_INVALID_FUNCTION);
    rec.length = pt.length;
    rec.pathId = pt.pathId;
    rec.targetId = pt.targetId;
    rec.lun = pt.lun;
    rec.cdbLength = pt.cdbLength;
    rec.senseInfoLength = pt.senseInfoLength;
    rec.dataIn = pt.dataIn;
    rec.dataTransferLength = pt.dataTransferLength;
    rec.timeOutValue = pt.timeOutValue;
    rec.dataBufferOffset = pt.dataBufferOffset;
    rec.senseInfoOffset = pt.senseInfoOffset;
    // The CDB is copied only when the header could be read, and at most 16 bytes of it.
    if (pt.headerRead) rec.cdb.assign(pt.cdb, pt.cdb + std::min<UCHAR>(pt.cdbLength, 16));

    // Injected faults come before the driver's checks. A plain failure is taken before a time-out
    // when both are armed.
    if (m_failCount > 0) {
        --m_failCount;
        return fail(m_failError);
    }
    if (m_timeOutCount > 0) {
        --m_timeOutCount;
        // The time-out waits the request's TimeOutValue seconds (10000000 ticks each) before
        // failing.
        Pass(static_cast<ULONGLONG>(pt.timeOutValue) * 10000000);
        return fail(ERROR_SEM_TIMEOUT);
    }

    // The driver's own checks of the request.
    const DWORD rc = CheckPassThrough(&pt, inBuffer, inSize, outBuffer, outSize);
    if (rc != ERROR_SUCCESS) return fail(rc);
    const bool dataIn = pt.dataIn == SCSI_IOCTL_DATA_IN;
    const DWORD length = pt.dataTransferLength;
    rec.dataOut = pt.dataOut;

    ULONGLONG qwTo = m_latencyTo;
    if (m_latencyJitter != 0) {
        // A 64-bit linear congruential step; its high bits modulo the jitter add 0 to jitter - 1
        // ticks. The state carries over between requests, so the delays follow a repeatable
        // sequence.
        m_jitterState = m_jitterState * 6364136223846793005ULL + 1442695040888963407ULL;
        qwTo += (m_jitterState >> 33) % m_latencyJitter;
    }
    Pass(qwTo);
    Outcome o = Execute(rec.cdb.data(), rec.cdbLength, dataIn, pt.data, length, &pt.dataOut);
    Pass(m_latencyBack);
    rec.scsiStatus = o.status;
    Record(rec);

    // Data-in reports the bytes actually given. Data-out reports the full transfer length on GOOD
    // status and 0 otherwise. The IOCTL itself succeeds even on CHECK CONDITION, which travels in
    // the SCSI status and sense.
    CompletePassThrough(pt, o.status, o.sense.data(), o.sense.size(),
                        dataIn ? o.transferred : (o.status == 0 ? length : 0), outBuffer, outSize,
                        bytesReturned);
    return ERROR_SUCCESS;
}

// The elevation check runs before the lock is taken.
DWORD ScsiTarget::Open(DWORD access, DWORD, DWORD) {
    // A disk's data is for elevated processes only; an open without data access (to ask for
    // notices, say) is anyone's.
    if ((ReadsData(access) || WritesData(access)) && !ProcessElevated()) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_openHandles;
    return ERROR_SUCCESS;
}

void ScsiTarget::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_openHandles;
}

int ScsiTarget::OpenHandles() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openHandles;
}

void ScsiTarget::FailNextRequests(int count, DWORD error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failCount = count;
    m_failError = error;
}

void ScsiTarget::TimeOutNextRequests(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeOutCount = count;
}

// The count is consumed in Execute, so these requests still pass the driver's checks and the
// latency first.
void ScsiTarget::CheckConditionNext(BYTE senseKey, BYTE asc, BYTE ascq, int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_checkCount = count;
    m_checkKey = senseKey;
    m_checkAsc = asc;
    m_checkAscq = ascq;
}

void ScsiTarget::LimitDataIn(std::optional<DWORD> bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dataInLimit = bytes;
}

void ScsiTarget::SetInquiryData(std::vector<BYTE> inquiryData) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inquiry = std::move(inquiryData);
}

std::vector<ScsiRequest> ScsiTarget::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void ScsiTarget::ClearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
    m_recordedBytes = 0;
}

std::optional<SYSTEMTIME> ScsiTarget::Clock() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clock;
}

void ScsiTarget::SetHasClock(bool hasClock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hasClock = hasClock;
}

void ScsiTarget::SetCommandLatency(ULONGLONG toGadget, ULONGLONG back, ULONGLONG jitter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_latencyTo = toGadget;
    m_latencyBack = back;
    m_latencyJitter = jitter;
}

std::vector<ClockCommand> ScsiTarget::ClockCommands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clockCommands;
}

void ScsiTarget::ClearClockCommands() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clockCommands.clear();
}

std::optional<LONGLONG> ScsiTarget::ClockNow() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_clockCommands.empty()) return std::nullopt;
    const ClockCommand& last = m_clockCommands.back();
    // Last carried time plus the machine time elapsed since it arrived: with carried time T,
    // arrival 1000 and now 1500, the result is T + 500. Empty until a date-time command is
    // accepted, and again after ClearClockCommands.
    return last.carriedTime + (static_cast<LONGLONG>(clock::LocalNow()) - last.arrival);
}

int ScsiTarget::ClockSetCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clockSets;
}

std::vector<BYTE> ScsiTarget::Medium() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_medium;
}

void ScsiTarget::WriteMedium(DWORD offset, const std::vector<BYTE>& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An offset past the end writes nothing; otherwise the copy stops at the end of the medium.
    if (offset > m_medium.size()) return;
    size_t n = std::min(bytes.size(), m_medium.size() - offset);
    std::copy(bytes.begin(), bytes.begin() + n, m_medium.begin() + offset);
}

}  // namespace vxsim
