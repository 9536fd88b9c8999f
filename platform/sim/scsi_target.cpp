#include "platform/sim/scsi_target.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vxsim {

namespace {

constexpr DWORD kBlockSize = 512;
constexpr size_t kFullInquiryLength = 96;

void PutPadded(std::vector<BYTE>* out, size_t offset, const std::string& text, size_t width,
               BYTE pad) {
    for (size_t i = 0; i < width; ++i)
        (*out)[offset + i] = i < text.size() ? static_cast<BYTE>(text[i]) : pad;
}

bool IsLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysIn(int year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

DWORD Be32(const BYTE* p) {
    return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | DWORD(p[3]);
}

}  // namespace

std::vector<BYTE> MakeInquiryData(bool cdrom, const std::string& vendor, const std::string& product,
                                  const std::string& revision, const std::string& marker,
                                  size_t length) {
    std::vector<BYTE> data(kFullInquiryLength, 0);
    data[0] = cdrom ? 0x05 : 0x00;
    data[1] = 0x80;  // removable medium
    data[2] = 0x04;  // SPC-2
    data[3] = 0x02;  // response data format
    data[4] = static_cast<BYTE>(kFullInquiryLength - 5);
    PutPadded(&data, 8, vendor, 8, ' ');
    PutPadded(&data, 16, product, 16, ' ');
    PutPadded(&data, 32, revision, 4, ' ');
    PutPadded(&data, 36, marker, 8, 0);
    if (length != 0 && length < data.size()) {
        data.resize(length);
        if (length > 4) data[4] = static_cast<BYTE>(length - 5);
    }
    return data;
}

ScsiTarget::ScsiTarget(std::vector<BYTE> inquiryData, DWORD blockCount, bool hasClock)
    : m_inquiry(std::move(inquiryData)),
      m_medium(static_cast<size_t>(blockCount) * kBlockSize, 0),
      m_hasClock(hasClock) {}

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
    if (m_checkCount > 0) {
        --m_checkCount;
        return Check(m_checkKey, m_checkAsc, m_checkAscq);
    }
    Outcome o;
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
            giveIn(sense.data(), std::min<DWORD>(18, cdbLength >= 5 ? cdb[4] : 0));
            return o;
        }
        case 0x12: {  // INQUIRY
            if (cdbLength < 6) return Check(kSenseIllegalRequest, 0x24, 0x00);
            if (cdb[1] & 0x01) return Check(kSenseIllegalRequest, 0x24, 0x00);  // no VPD pages
            DWORD allocation = (DWORD(cdb[3]) << 8) | cdb[4];
            giveIn(m_inquiry.data(),
                   std::min<DWORD>(allocation, static_cast<DWORD>(m_inquiry.size())));
            return o;
        }
        case 0x25: {  // READ CAPACITY(10)
            BYTE cap[8];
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
            if (lba > total || blocks > total - lba) return Check(kSenseIllegalRequest, 0x21, 0x00);
            const size_t offset = static_cast<size_t>(lba) * kBlockSize;
            const DWORD bytes = blocks * kBlockSize;
            if (cdb[0] == 0x28) {
                giveIn(m_medium.data() + offset, bytes);
            } else {
                // A write the host expects data from: the device refuses it.
                if (dataIn) return Check(kSenseIllegalRequest, 0x24, 0x00);
                DWORD n = std::min(bytes, static_cast<DWORD>(dataOut->size()));
                std::copy(dataOut->begin(), dataOut->begin() + n, m_medium.begin() + offset);
            }
            return o;
        }
        case 0xF0: {  // the makers' vendor commands
            if (!m_hasClock) break;
            // The date-time command is a data-out command (with no data): sent as data-in it is
            // refused, as the gadget's firmware does.
            if (dataIn) return Check(kSenseIllegalRequest, 0x24, 0x00);
            if (cdbLength != 16 || cdb[1] != 0xFF || cdb[2] != 0x01 || cdb[14] != 'Q' ||
                cdb[15] != 'X')
                return Check(kSenseIllegalRequest, 0x24, 0x00);
            const int year = (cdb[3] << 8) | cdb[4];
            const int month = cdb[5], day = cdb[6], hour = cdb[7], minute = cdb[8], second = cdb[9];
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
            m_clock = st;
            ++m_clockSets;
            return o;
        }
        default:
            break;
    }
    return Check(kSenseIllegalRequest, 0x20, 0x00);
}

DWORD ScsiTarget::IoControl(DWORD ioControlCode, const void* inBuffer, DWORD inSize,
                            void* outBuffer, DWORD outSize, DWORD* bytesReturned) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (bytesReturned != nullptr) *bytesReturned = 0;
    ScsiRequest rec;
    rec.ioControlCode = ioControlCode;
    rec.inSize = inSize;
    rec.outSize = outSize;
    rec.direct = ioControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT;

    auto fail = [&](DWORD code) {
        rec.error = code;
        m_requests.push_back(rec);
        return code;
    };

    if (ioControlCode != IOCTL_SCSI_PASS_THROUGH && ioControlCode != IOCTL_SCSI_PASS_THROUGH_DIRECT)
        return fail(ERROR_INVALID_FUNCTION);

    // Both forms share the header up to the pointer-sized field; read it into the form's own
    // structure (copies, since input and output are usually one buffer).
    const size_t headerSize =
        rec.direct ? sizeof(SCSI_PASS_THROUGH_DIRECT) : sizeof(SCSI_PASS_THROUGH);
    SCSI_PASS_THROUGH spt;
    SCSI_PASS_THROUGH_DIRECT sptd;
    std::memset(&spt, 0, sizeof(spt));
    std::memset(&sptd, 0, sizeof(sptd));
    if (inBuffer != nullptr && inSize >= headerSize) {
        if (rec.direct) {
            std::memcpy(&sptd, inBuffer, sizeof(sptd));
            rec.length = sptd.Length;
            rec.pathId = sptd.PathId;
            rec.targetId = sptd.TargetId;
            rec.lun = sptd.Lun;
            rec.cdbLength = sptd.CdbLength;
            rec.senseInfoLength = sptd.SenseInfoLength;
            rec.dataIn = sptd.DataIn;
            rec.dataTransferLength = sptd.DataTransferLength;
            rec.timeOutValue = sptd.TimeOutValue;
            rec.dataBufferOffset = reinterpret_cast<ULONG_PTR>(sptd.DataBuffer);
            rec.senseInfoOffset = sptd.SenseInfoOffset;
            rec.cdb.assign(sptd.Cdb, sptd.Cdb + std::min<UCHAR>(sptd.CdbLength, 16));
        } else {
            std::memcpy(&spt, inBuffer, sizeof(spt));
            rec.length = spt.Length;
            rec.pathId = spt.PathId;
            rec.targetId = spt.TargetId;
            rec.lun = spt.Lun;
            rec.cdbLength = spt.CdbLength;
            rec.senseInfoLength = spt.SenseInfoLength;
            rec.dataIn = spt.DataIn;
            rec.dataTransferLength = spt.DataTransferLength;
            rec.timeOutValue = spt.TimeOutValue;
            rec.dataBufferOffset = spt.DataBufferOffset;
            rec.senseInfoOffset = spt.SenseInfoOffset;
            rec.cdb.assign(spt.Cdb, spt.Cdb + std::min<UCHAR>(spt.CdbLength, 16));
        }
    }

    if (m_failCount > 0) {
        --m_failCount;
        return fail(m_failError);
    }

    // The driver's own checks of the request.
    if (inBuffer == nullptr || inSize < headerSize || outBuffer == nullptr ||
        outSize < headerSize || rec.length != headerSize || rec.cdbLength == 0 ||
        rec.cdbLength > 16 || rec.dataIn > SCSI_IOCTL_DATA_UNSPECIFIED)
        return fail(ERROR_INVALID_PARAMETER);
    const bool dataIn = rec.dataIn == SCSI_IOCTL_DATA_IN;
    const DWORD length = rec.dataTransferLength;
    if (rec.senseInfoLength != 0 &&
        (rec.senseInfoOffset < headerSize ||
         static_cast<unsigned long long>(rec.senseInfoOffset) + rec.senseInfoLength > outSize))
        return fail(ERROR_INVALID_PARAMETER);

    BYTE* data = nullptr;
    std::vector<BYTE> inbound;
    if (rec.direct) {
        if (length != 0 && sptd.DataBuffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
        data = static_cast<BYTE*>(sptd.DataBuffer);
        if (!dataIn && length != 0) inbound.assign(data, data + length);
    } else if (length != 0) {
        const unsigned long long end =
            static_cast<unsigned long long>(rec.dataBufferOffset) + length;
        if (rec.dataBufferOffset < headerSize || end > (dataIn ? outSize : inSize))
            return fail(ERROR_INVALID_PARAMETER);
        if (dataIn) {
            data = static_cast<BYTE*>(outBuffer) + rec.dataBufferOffset;
        } else {
            const BYTE* src = static_cast<const BYTE*>(inBuffer) + rec.dataBufferOffset;
            inbound.assign(src, src + length);
        }
    }
    rec.dataOut = inbound;

    Outcome o = Execute(rec.cdb.data(), rec.cdbLength, dataIn, data, length, &inbound);
    rec.scsiStatus = o.status;
    m_requests.push_back(rec);

    // Write the header back with the outcome; the sense lands at its offset.
    BYTE senseLength = 0;
    if (o.status != kScsiStatusGood && rec.senseInfoLength != 0) {
        senseLength = static_cast<BYTE>(std::min<size_t>(rec.senseInfoLength, o.sense.size()));
        std::memcpy(static_cast<BYTE*>(outBuffer) + rec.senseInfoOffset, o.sense.data(),
                    senseLength);
    }
    if (rec.direct) {
        sptd.ScsiStatus = o.status;
        sptd.SenseInfoLength = senseLength;
        sptd.DataTransferLength = dataIn ? o.transferred : (o.status == 0 ? length : 0);
        std::memcpy(outBuffer, &sptd, sizeof(sptd));
    } else {
        spt.ScsiStatus = o.status;
        spt.SenseInfoLength = senseLength;
        spt.DataTransferLength = dataIn ? o.transferred : (o.status == 0 ? length : 0);
        std::memcpy(outBuffer, &spt, sizeof(spt));
    }
    if (bytesReturned != nullptr) {
        DWORD returned = static_cast<DWORD>(headerSize);
        if (senseLength != 0) returned = rec.senseInfoOffset + senseLength;
        if (!rec.direct && dataIn && o.transferred != 0)
            returned =
                std::max<DWORD>(returned, static_cast<DWORD>(rec.dataBufferOffset) + o.transferred);
        *bytesReturned = std::min(returned, outSize);
    }
    return ERROR_SUCCESS;
}

DWORD ScsiTarget::Open(DWORD, DWORD, DWORD) {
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
}

std::optional<SYSTEMTIME> ScsiTarget::Clock() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clock;
}

void ScsiTarget::SetHasClock(bool hasClock) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hasClock = hasClock;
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
    if (offset > m_medium.size()) return;
    size_t n = std::min(bytes.size(), m_medium.size() - offset);
    std::copy(bytes.begin(), bytes.begin() + n, m_medium.begin() + offset);
}

}  // namespace vxsim
