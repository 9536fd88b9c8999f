// SCSI pass-through requests as the storage port driver takes them apart and answers them
// (IOCTL_SCSI_PASS_THROUGH and IOCTL_SCSI_PASS_THROUGH_DIRECT, the host's request layouts). One
// place for what every device behind the two control codes shares: the simulated SCSI target
// and the live source's SG_IO endpoint read a request with ReadPassThrough, let the driver's
// checks run with CheckPassThrough, carry the command out their own way and write the outcome
// back with CompletePassThrough.
#pragma once

#include <vector>

#include "platform/win32.h"

namespace vxsim {

struct PassThrough {
    bool direct = false;  // IOCTL_SCSI_PASS_THROUGH_DIRECT
    DWORD headerSize = 0;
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
    BYTE cdb[16] = {};
    bool headerRead = false;  // the input held a whole header
    // The header's bytes as read (input and output are usually one buffer).
    BYTE header[sizeof(SCSI_PASS_THROUGH_DIRECT) > sizeof(SCSI_PASS_THROUGH)
                    ? sizeof(SCSI_PASS_THROUGH_DIRECT)
                    : sizeof(SCSI_PASS_THROUGH)] = {};

    // Filled by CheckPassThrough.
    BYTE* data = nullptr;       // where data-in lands (null for data-out and for no data)
    std::vector<BYTE> dataOut;  // what a data-out (or unspecified) command delivers
};

// True for the two pass-through control codes. Reads the header from `in` when it holds one
// (copies: input and output are usually one buffer); `pt->headerRead` says whether it did.
bool ReadPassThrough(DWORD ioControlCode, const void* in, DWORD inSize, PassThrough* pt);

// The port driver's checks of a request read by ReadPassThrough: ERROR_INVALID_PARAMETER for a
// header of the wrong size, a CDB length outside 1 to 16, an unknown direction, a sense area or
// buffered data area outside the buffers, or a direct request without a buffer. On success the
// data pointers are set up.
DWORD CheckPassThrough(PassThrough* pt, const void* in, DWORD inSize, void* out, DWORD outSize);

// Writes the outcome back as the driver does: the header with ScsiStatus, the sense length
// returned and the bytes moved (data-in: `transferred`; data-out: `transferred`), the sense at
// its offset when the status is not GOOD. *bytesReturned gets the bytes of `out` that carry
// something (at most outSize).
void CompletePassThrough(const PassThrough& pt, BYTE scsiStatus, const BYTE* sense,
                         size_t senseLength, DWORD transferred, void* out, DWORD outSize,
                         DWORD* bytesReturned);

}  // namespace vxsim
