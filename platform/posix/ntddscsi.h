// SCSI pass-through requests of the POSIX stand-in (Windows' ntddscsi.h subset).
//
// The request blocks follow the host's pointer size as Windows' own do: DataBufferOffset and
// DataBuffer are pointer-sized, so a 64-bit build gets the 64-bit layout (56-byte header) and a
// 32-bit one the 32-bit layout (44 bytes). Callers compute sizes and offsets with sizeof/offsetof.
#pragma once

#include "types.h"

// CTL_CODE(IOCTL_SCSI_BASE = 4, function 0x401 / 0x405, METHOD_BUFFERED,
//          FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_PASS_THROUGH 0x0004D004
#define IOCTL_SCSI_PASS_THROUGH_DIRECT 0x0004D014

// DataIn values.
#define SCSI_IOCTL_DATA_OUT 0
#define SCSI_IOCTL_DATA_IN 1
#define SCSI_IOCTL_DATA_UNSPECIFIED 2

// Buffered form: data and sense live in the caller's request block, at the two offsets.
typedef struct _SCSI_PASS_THROUGH {
    USHORT Length;  // size of this header
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;  // in: bytes asked; out: bytes moved
    ULONG TimeOutValue;        // seconds
    ULONG_PTR DataBufferOffset;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH, *PSCSI_PASS_THROUGH;

// Direct form: the driver moves data straight to or from DataBuffer.
typedef struct _SCSI_PASS_THROUGH_DIRECT {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH_DIRECT, *PSCSI_PASS_THROUGH_DIRECT;
