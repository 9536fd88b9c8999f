/*
 * Converts the two SCSI pass-through request layouts into one PassThrough record and back again.
 * ReadPassThrough recognises the control code and copies the header's bytes and fields, keeping
 * the direct form's buffer pointer as a number in dataBufferOffset. CheckPassThrough then applies
 * the driver's checks against the input and output sizes and sets data and dataOut. After the
 * caller has carried out the command, CompletePassThrough writes the saved header back with the
 * outcome and the sense bytes and works out the byte count returned. The calls must come in that
 * order, because each one reads fields the previous one filled.
 */
#include "platform/sim/pass_through.h"

#include <algorithm>
#include <cstring>

namespace vxsim {

namespace {

// Both forms share the header up to the pointer-sized field.
template <typename Header>
void TakeHeader(const Header& h, PassThrough* pt) {
    pt->length = h.Length;
    pt->pathId = h.PathId;
    pt->targetId = h.TargetId;
    pt->lun = h.Lun;
    pt->cdbLength = h.CdbLength;
    pt->senseInfoLength = h.SenseInfoLength;
    pt->dataIn = h.DataIn;
    pt->dataTransferLength = h.DataTransferLength;
    pt->timeOutValue = h.TimeOutValue;
    pt->senseInfoOffset = h.SenseInfoOffset;
    // All 16 CDB bytes are copied whatever cdbLength says; CheckPassThrough refuses lengths above
    // 16.
    std::memcpy(pt->cdb, h.Cdb, sizeof(pt->cdb));
}

template <typename Header>
void PutResult(const void* in, BYTE status, BYTE senseLength, DWORD transferred, void* out) {
    // The header is built from the copy taken when the request was read, not from `out`, so only
    // ScsiStatus, SenseInfoLength and DataTransferLength differ from what the caller sent.
    Header h;
    std::memcpy(&h, in, sizeof(h));
    h.ScsiStatus = status;
    h.SenseInfoLength = senseLength;
    h.DataTransferLength = transferred;
    std::memcpy(out, &h, sizeof(h));
}

}  // namespace

bool ReadPassThrough(DWORD ioControlCode, const void* in, DWORD inSize, PassThrough* pt) {
    if (ioControlCode != IOCTL_SCSI_PASS_THROUGH && ioControlCode != IOCTL_SCSI_PASS_THROUGH_DIRECT)
        return false;
    *pt = PassThrough();
    pt->direct = ioControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT;
    pt->headerSize = static_cast<DWORD>(pt->direct ? sizeof(SCSI_PASS_THROUGH_DIRECT)
                                                   : sizeof(SCSI_PASS_THROUGH));
    // The code is still recognised (true) with headerRead false; CheckPassThrough then answers
    // ERROR_INVALID_PARAMETER.
    if (in == nullptr || inSize < pt->headerSize) return true;
    pt->headerRead = true;
    std::memcpy(pt->header, in, pt->headerSize);
    if (pt->direct) {
        SCSI_PASS_THROUGH_DIRECT h;
        std::memcpy(&h, in, sizeof(h));
        TakeHeader(h, pt);
        // Direct form: the caller's buffer address is kept as an integer, and CheckPassThrough
        // turns it back into a pointer.
        pt->dataBufferOffset = reinterpret_cast<ULONG_PTR>(h.DataBuffer);
    } else {
        SCSI_PASS_THROUGH h;
        std::memcpy(&h, in, sizeof(h));
        TakeHeader(h, pt);
        pt->dataBufferOffset = h.DataBufferOffset;
    }
    return true;
}

DWORD CheckPassThrough(PassThrough* pt, const void* in, DWORD inSize, void* out, DWORD outSize) {
    const DWORD headerSize = pt->headerSize;
    // Length must equal the header size of the form the control code chose, so a buffered header
    // sent with the direct code fails; direction values above SCSI_IOCTL_DATA_UNSPECIFIED fail
    // too.
    if (!pt->headerRead || out == nullptr || outSize < headerSize || pt->length != headerSize ||
        pt->cdbLength == 0 || pt->cdbLength > 16 || pt->dataIn > SCSI_IOCTL_DATA_UNSPECIFIED)
        return ERROR_INVALID_PARAMETER;
    // The sense area must lie after the header and end within `out`; the sum is taken in 64 bits
    // so that an offset of 0xFFFFFFF0 plus 32 cannot wrap round to a small value.
    if (pt->senseInfoLength != 0 &&
        (pt->senseInfoOffset < headerSize ||
         static_cast<unsigned long long>(pt->senseInfoOffset) + pt->senseInfoLength > outSize))
        return ERROR_INVALID_PARAMETER;

    const bool dataIn = pt->dataIn == SCSI_IOCTL_DATA_IN;
    const DWORD length = pt->dataTransferLength;
    // Cleared so that a reused record keeps no pointer or bytes from an earlier request.
    pt->data = nullptr;
    pt->dataOut.clear();
    // A request with no data passes without any check of a data buffer.
    if (length == 0) return ERROR_SUCCESS;
    if (pt->direct) {
        BYTE* buffer = reinterpret_cast<BYTE*>(pt->dataBufferOffset);
        if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
        if (dataIn) {
            pt->data = buffer;
        } else {
            // Data-out bytes are copied now; an unspecified direction also gets a place for a
            // reply in the same buffer.
            pt->dataOut.assign(buffer, buffer + length);
            if (pt->dataIn == SCSI_IOCTL_DATA_UNSPECIFIED) pt->data = buffer;
        }
        return ERROR_SUCCESS;
    }
    const unsigned long long end = static_cast<unsigned long long>(pt->dataBufferOffset) + length;
    // Buffered data-in must fit in `out`, and data-out in `in`: for example offset 100 and length
    // 512 with outSize 600 ends at 612, which is refused for data-in.
    if (pt->dataBufferOffset < headerSize || end > (dataIn ? outSize : inSize))
        return ERROR_INVALID_PARAMETER;
    if (dataIn) {
        pt->data = static_cast<BYTE*>(out) + pt->dataBufferOffset;
    } else {
        const BYTE* src = static_cast<const BYTE*>(in) + pt->dataBufferOffset;
        pt->dataOut.assign(src, src + length);
        // An unspecified direction gets a place for a reply only when the same area also fits in
        // `out`; otherwise data stays null.
        if (pt->dataIn == SCSI_IOCTL_DATA_UNSPECIFIED && end <= outSize)
            pt->data = static_cast<BYTE*>(out) + pt->dataBufferOffset;
    }
    return ERROR_SUCCESS;
}

void CompletePassThrough(const PassThrough& pt, BYTE scsiStatus, const BYTE* sense,
                         size_t senseLength, DWORD transferred, void* out, DWORD outSize,
                         DWORD* bytesReturned) {
    // The header goes back as the caller sent it, with the outcome filled in.
    BYTE returnedSense = 0;
    // Sense goes back only for a non-zero status, a requested sense area and sense given, cut to
    // the smaller length: 18 bytes of sense into a 14-byte area return 14.
    if (scsiStatus != 0 && pt.senseInfoLength != 0 && sense != nullptr) {
        returnedSense = static_cast<BYTE>(std::min<size_t>(pt.senseInfoLength, senseLength));
        if (returnedSense != 0)
            std::memcpy(static_cast<BYTE*>(out) + pt.senseInfoOffset, sense, returnedSense);
    }
    if (pt.direct)
        PutResult<SCSI_PASS_THROUGH_DIRECT>(pt.header, scsiStatus, returnedSense, transferred, out);
    else
        PutResult<SCSI_PASS_THROUGH>(pt.header, scsiStatus, returnedSense, transferred, out);
    if (bytesReturned != nullptr) {
        DWORD returned = pt.headerSize;
        // With sense, the count runs to the end of the sense area.
        if (returnedSense != 0) returned = pt.senseInfoOffset + returnedSense;
        // Buffered data-in and unspecified transfers also count up to the end of their data; the
        // direct form's data lies outside `out`, so it never adds to the count. The result is
        // capped at outSize.
        if (!pt.direct && pt.dataIn != SCSI_IOCTL_DATA_OUT && transferred != 0)
            returned =
                std::max<DWORD>(returned, static_cast<DWORD>(pt.dataBufferOffset) + transferred);
        *bytesReturned = std::min(returned, outSize);
    }
}

}  // namespace vxsim
