/*
 * Carries caller-built SCSI commands to an opened storage device through the system's SCSI
 * pass-through requests. Transfers of up to kMaxBufferedLength bytes travel inside one request
 * block together with the sense area; longer ones use the direct request, where the driver works
 * on the caller's buffer itself. Both paths check the command, send it up to wAttempts times, keep
 * the system error or the packed sense data of a failure, log the command and, for reads, report
 * how many bytes came back.
 */
#include "QXMassStorageDevice.h"

#include <cstring>

// The 32-bit request layouts the product sends; 64-bit builds use the platform's own.
static_assert(sizeof(void*) != 4 || sizeof(SCSI_PASS_THROUGH) == 44, "SCSI_PASS_THROUGH");
// These figures are checked only in 32-bit builds. If the platform headers or the block layouts
// change, such a build fails to compile instead of sending blocks with other offsets.
static_assert(sizeof(void*) != 4 || offsetof(tagQXScsiPassThroughBuffered, abSense) == 48,
              "buffered sense offset");
static_assert(sizeof(void*) != 4 || offsetof(tagQXScsiPassThroughBuffered, abData) == 80,
              "buffered data offset");
static_assert(sizeof(void*) != 4 || sizeof(tagQXScsiPassThroughBuffered) == 16464,
              "buffered block");
static_assert(sizeof(void*) != 4 || sizeof(SCSI_PASS_THROUGH_DIRECT) == 44,
              "SCSI_PASS_THROUGH_DIRECT");
static_assert(sizeof(void*) != 4 || offsetof(tagQXScsiPassThroughDirect, abSense) == 48,
              "direct sense offset");
static_assert(sizeof(void*) != 4 || sizeof(tagQXScsiPassThroughDirect) == 112, "direct block");

namespace {

// The driver finds the sense and data areas by offsets from the start of the same block, so these
// are positions within the block type, not addresses.
const DWORD kBufferedSenseOffset = offsetof(tagQXScsiPassThroughBuffered, abSense);
const DWORD kBufferedDataOffset = offsetof(tagQXScsiPassThroughBuffered, abData);
const DWORD kDirectSenseOffset = offsetof(tagQXScsiPassThroughDirect, abSense);

// Sense key, additional sense code and its qualifier of fixed-format sense data.
DWORD PackSense(const UCHAR* pSense) {
    // Example: sense key 5 (low nibble of byte 2), ASC 0x24 and ASCQ 0x00 pack to 0x00052400.
    return (static_cast<DWORD>(pSense[2] & 0x0F) << 16) | (static_cast<DWORD>(pSense[12]) << 8) |
           static_cast<DWORD>(pSense[13]);
}

// A command the block cannot carry is refused before anything is sent.
bool IsSendable(const BYTE* pCdb, WORD wCdbLength, const BYTE* pBuffer, DWORD dwLength) {
    // The CDB field holds 16 bytes, so a longer command, an empty one or a null CDB is refused. A
    // null buffer is accepted only when no data moves.
    if (pCdb == nullptr || wCdbLength == 0 || wCdbLength > 16) return false;
    return dwLength == 0 || pBuffer != nullptr;
}

}  // namespace

C_QXMassStorageDevice::C_QXMassStorageDevice(const C_QXUsbDeviceInfo& devInfo)
    : T_QXUsbDevice<I_QXMassStorageDevice>(devInfo), m_dwIOErr(0), m_dwSenseKey(0) {
    m_hDev = INVALID_HANDLE_VALUE;
}

C_QXMassStorageDevice::~C_QXMassStorageDevice() {
    Close();
}

int C_QXMassStorageDevice::Open() {
    // Any handle from an earlier Open is closed first. The handle is opened without
    // FILE_FLAG_OVERLAPPED, so DeviceIoControl with no OVERLAPPED waits for each request to
    // complete.
    Close();
    m_hDev = CreateFileA(m_DevInfo.GetDevicePath(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (m_hDev == INVALID_HANDLE_VALUE) {
        Close();
        return USBDEV_ERR_OPEN;
    }
    return USBDEV_OK;
}

int C_QXMassStorageDevice::Close() {
    if (m_hDev != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hDev);
        m_hDev = INVALID_HANDLE_VALUE;
    }
    return USBDEV_OK;
}

int C_QXMassStorageDevice::IsOpen() {
    return m_hDev != INVALID_HANDLE_VALUE ? 1 : 0;
}

// m_dwIOErr and m_dwSenseKey are written only when a command fails in that way. A successful
// command leaves the values of the last failure in place, and the log records those values too.
DWORD C_QXMassStorageDevice::GetLastIOErr() {
    return m_dwIOErr;
}
DWORD C_QXMassStorageDevice::GetLastSenseKey() {
    return m_dwSenseKey;
}

int C_QXMassStorageDevice::ScsiCmdRead(const BYTE* pCdb, WORD wCdbLength, BYTE* pBuffer,
                                       DWORD dwLength, DWORD dwTimeOut, WORD wAttempts) {
    // The local copy takes the length that ScsiCmdReadEx writes back, so this form does not tell
    // the caller how many bytes arrived.
    DWORD dwCopy = dwLength;
    return ScsiCmdReadEx(pCdb, wCdbLength, pBuffer, &dwCopy, dwTimeOut, wAttempts);
}

int C_QXMassStorageDevice::ScsiCmdWrite(const BYTE* pCdb, WORD wCdbLength, const BYTE* pBuffer,
                                        DWORD dwLength, DWORD dwTimeOut, WORD wAttempts) {
    // A data-out command only ever reads the buffer.
    BYTE* pData = const_cast<BYTE*>(pBuffer);
    // Example: a 512-byte write is buffered and a 65536-byte one goes direct; exactly
    // kMaxBufferedLength still fits the buffered block. The length is passed by address only
    // because both paths take an in/out length; the caller's value never changes.
    if (dwLength > kMaxBufferedLength)
        return DoScsiCmdPassThroughDirect(pCdb, wCdbLength, 1, pData, &dwLength, dwTimeOut,
                                          wAttempts);
    return DoScsiCmdPassThrough(pCdb, wCdbLength, 1, pData, &dwLength, dwTimeOut, wAttempts);
}

int C_QXMassStorageDevice::ScsiCmdReadEx(const BYTE* pCdb, WORD wCdbLength, BYTE* pBuffer,
                                         DWORD* pdwLength, DWORD dwTimeOut, WORD wAttempts) {
    if (m_hDev == INVALID_HANDLE_VALUE) return USBDEV_ERR_NOT_OPEN;
    if (pdwLength == nullptr) return USBDEV_ERR_FAILED;
    // *pdwLength is the buffer size on entry and the byte count on return. It chooses the path the
    // same way ScsiCmdWrite does.
    if (*pdwLength > kMaxBufferedLength)
        return DoScsiCmdPassThroughDirect(pCdb, wCdbLength, 0, pBuffer, pdwLength, dwTimeOut,
                                          wAttempts);
    return DoScsiCmdPassThrough(pCdb, wCdbLength, 0, pBuffer, pdwLength, dwTimeOut, wAttempts);
}

int C_QXMassStorageDevice::SendRequest(DWORD dwIoControlCode, void* pBlock, DWORD dwInSize,
                                       DWORD dwOutSize, WORD wAttempts, BOOL* pbSent) {
    *pbSent = FALSE;
    // Returns how many tries failed before the one that succeeded, so 0 means the first try went
    // through. When every try fails it returns wAttempts with *pbSent FALSE. With wAttempts 0,
    // nothing is sent.
    int nAttempt = 0;
    while (nAttempt < wAttempts) {
        ++nAttempt;
        DWORD dwReturned = 0;
        if (DeviceIoControl(m_hDev, dwIoControlCode, pBlock, dwInSize, pBlock, dwOutSize,
                            &dwReturned, nullptr)) {
            *pbSent = TRUE;
            return nAttempt - 1;
        }
    }
    return wAttempts;
}

void C_QXMassStorageDevice::LogCommand(const char* pszLabel, const BYTE* pCdb, WORD wCdbLength,
                                       int bWrite, int nResult, DWORD dwTimeOut, int nRetry) {
    tagQXScsiCmdLogRecord sRecord;
    sRecord.pszLabel = pszLabel;
    sRecord.pCdb = pCdb;
    sRecord.nCdbLength = wCdbLength;
    sRecord.bWrite = bWrite;
    sRecord.nResult = nResult;
    sRecord.dwTimeOut = dwTimeOut;
    sRecord.nRetry = nRetry;
    sRecord.dwIOErr = m_dwIOErr;
    sRecord.dwSenseKey = m_dwSenseKey;
    // The command's outcome does not depend on the log.
    m_Log.LogScsiCmd(sRecord);
}

int C_QXMassStorageDevice::DoScsiCmdPassThrough(const BYTE* pCdb, WORD wCdbLength, int bWrite,
                                                BYTE* pBuffer, DWORD* pdwLength, DWORD dwTimeOut,
                                                WORD wAttempts) {
    if (m_hDev == INVALID_HANDLE_VALUE) return USBDEV_ERR_NOT_OPEN;
    if (pdwLength == nullptr || *pdwLength > kMaxBufferedLength ||
        !IsSendable(pCdb, wCdbLength, pBuffer, *pdwLength))
        return USBDEV_ERR_FAILED;
    const DWORD dwLength = *pdwLength;

    tagQXScsiPassThroughBuffered sBlock;
    std::memset(&sBlock, 0, sizeof(sBlock));
    sBlock.spt.Length = sizeof(SCSI_PASS_THROUGH);
    // The buffered block addresses path, target and LUN 0, unlike the direct form.
    sBlock.spt.PathId = 0;
    sBlock.spt.TargetId = 0;
    sBlock.spt.Lun = 0;
    sBlock.spt.CdbLength = static_cast<UCHAR>(wCdbLength);
    sBlock.spt.SenseInfoLength = kSenseInfoLength;
    sBlock.spt.DataIn = bWrite ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN;
    sBlock.spt.DataTransferLength = dwLength;
    sBlock.spt.TimeOutValue = dwTimeOut;
    sBlock.spt.DataBufferOffset = kBufferedDataOffset;
    sBlock.spt.SenseInfoOffset = kBufferedSenseOffset;
    std::memcpy(sBlock.spt.Cdb, pCdb, wCdbLength);
    if (bWrite && dwLength != 0) std::memcpy(sBlock.abData, pBuffer, dwLength);

    // For a read, only the header goes in, and the header plus the data area comes back; for a
    // write, the data goes in as well. Example on 32-bit: a 512-byte read sends 44 bytes and
    // allows 592 back (data offset 80 plus 512).
    const DWORD dwOutSize = kBufferedDataOffset + dwLength;
    const DWORD dwInSize = bWrite ? dwOutSize : static_cast<DWORD>(sizeof(SCSI_PASS_THROUGH));

    BOOL bSent = FALSE;
    int nRetry =
        SendRequest(IOCTL_SCSI_PASS_THROUGH, &sBlock, dwInSize, dwOutSize, wAttempts, &bSent);
    int nResult = USBDEV_OK;
    // GetLastError is read right after the last failed DeviceIoControl, before anything else can
    // change it.
    if (!bSent) {
        m_dwIOErr = GetLastError();
        nResult = USBDEV_ERR_IO;
    }
    // A non-zero SCSI status replaces an I/O error as the result, and its sense key, ASC and ASCQ
    // are kept.
    if (sBlock.spt.ScsiStatus != 0) {
        m_dwSenseKey = PackSense(sBlock.abSense);
        nResult = USBDEV_ERR_DEVICE_STATUS;
    }
    LogCommand("DoScsiCmdPassThrough", pCdb, wCdbLength, bWrite, nResult, dwTimeOut, nRetry);

    // Data is copied back only for a read that succeeded; otherwise *pdwLength is left as it was.
    if (!bWrite && nResult == USBDEV_OK) {
        // Never more than the caller asked for, whatever the driver claims.
        DWORD dwRead = sBlock.spt.DataTransferLength;
        if (dwRead > dwLength) dwRead = dwLength;
        if (dwRead != 0) std::memcpy(pBuffer, sBlock.abData, dwRead);
        *pdwLength = dwRead;
    }
    return nResult;
}

int C_QXMassStorageDevice::DoScsiCmdPassThroughDirect(const BYTE* pCdb, WORD wCdbLength, int bWrite,
                                                      BYTE* pBuffer, DWORD* pdwLength,
                                                      DWORD dwTimeOut, WORD wAttempts) {
    if (m_hDev == INVALID_HANDLE_VALUE) return USBDEV_ERR_NOT_OPEN;
    if (pdwLength == nullptr || !IsSendable(pCdb, wCdbLength, pBuffer, *pdwLength))
        return USBDEV_ERR_FAILED;
    const DWORD dwLength = *pdwLength;

    tagQXScsiPassThroughDirect sBlock;
    std::memset(&sBlock, 0, sizeof(sBlock));
    sBlock.sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    sBlock.sptd.PathId = 0xFF;
    sBlock.sptd.TargetId = 0xFF;
    sBlock.sptd.Lun = 0xFF;
    sBlock.sptd.CdbLength = static_cast<UCHAR>(wCdbLength);
    sBlock.sptd.SenseInfoLength = kSenseInfoLength;
    sBlock.sptd.DataIn = bWrite ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN;
    sBlock.sptd.DataTransferLength = dwLength;
    sBlock.sptd.TimeOutValue = dwTimeOut;
    // The driver moves the data straight to or from pBuffer, so nothing is copied here, and the
    // buffer must hold dwLength bytes.
    sBlock.sptd.DataBuffer = pBuffer;
    sBlock.sptd.SenseInfoOffset = kDirectSenseOffset;
    std::memcpy(sBlock.sptd.Cdb, pCdb, wCdbLength);

    // Only the header and the sense area travel in the request, in both directions.
    const DWORD dwSize = sizeof(tagQXScsiPassThroughDirect);
    BOOL bSent = FALSE;
    int nRetry =
        SendRequest(IOCTL_SCSI_PASS_THROUGH_DIRECT, &sBlock, dwSize, dwSize, wAttempts, &bSent);
    int nResult = USBDEV_OK;
    if (!bSent) {
        m_dwIOErr = GetLastError();
        nResult = USBDEV_ERR_IO;
    }
    if (sBlock.sptd.ScsiStatus != 0) {
        m_dwSenseKey = PackSense(sBlock.abSense);
        nResult = USBDEV_ERR_DEVICE_STATUS;
    }
    LogCommand("DoScsiCmdPassThroughDirect", pCdb, wCdbLength, bWrite, nResult, dwTimeOut, nRetry);

    if (!bWrite && nResult == USBDEV_OK) {
        // The reported byte count is clamped to what was asked for; the data is already in the
        // caller's buffer.
        DWORD dwRead = sBlock.sptd.DataTransferLength;
        *pdwLength = dwRead < dwLength ? dwRead : dwLength;
    }
    return nResult;
}
