// C_QXMassStorageDevice: an opened USB storage device. It carries SCSI commands built by the
// caller to the device through the system's SCSI pass-through, with a time-out and a bounded
// number of attempts, keeps the last system error and the last sense data, and logs every
// command it sends.
#pragma once

#include <cstddef>

#include "QXUsbDevice.h"

// Request block of the buffered form: the header, then the sense and data areas that the
// header's offsets point at. 32-bit Windows: 44 + 4 filler, sense at 48, data at 80, 16464 in all.
struct tagQXScsiPassThroughBuffered {
    SCSI_PASS_THROUGH spt;
    ULONG ulFiller;
    UCHAR abSense[32];
    UCHAR abData[16384];
};

// Request block of the direct form: the data stays in the caller's buffer. 32-bit Windows:
// sense at 48, 112 in all.
struct tagQXScsiPassThroughDirect {
    SCSI_PASS_THROUGH_DIRECT sptd;
    ULONG ulFiller;
    UCHAR abSense[64];
};

class C_QXMassStorageDevice : public T_QXUsbDevice<I_QXMassStorageDevice> {
public:
    // Commands with more data than this go the direct way.
    static const DWORD kMaxBufferedLength = sizeof(tagQXScsiPassThroughBuffered::abData);
    static const BYTE kSenseInfoLength = 24;

    explicit C_QXMassStorageDevice(const C_QXUsbDeviceInfo& devInfo);

    int Open() override;
    int Close() override;
    int ScsiCmdRead(const BYTE* pCdb, WORD wCdbLength, BYTE* pBuffer, DWORD dwLength,
                    DWORD dwTimeOut, WORD wAttempts) override;
    int ScsiCmdWrite(const BYTE* pCdb, WORD wCdbLength, const BYTE* pBuffer, DWORD dwLength,
                     DWORD dwTimeOut, WORD wAttempts) override;
    int ScsiCmdReadEx(const BYTE* pCdb, WORD wCdbLength, BYTE* pBuffer, DWORD* pdwLength,
                      DWORD dwTimeOut, WORD wAttempts) override;
    DWORD GetLastIOErr() override;
    DWORD GetLastSenseKey() override;
    ~C_QXMassStorageDevice() override;

    int IsOpen() override;

private:
    int DoScsiCmdPassThrough(const BYTE* pCdb, WORD wCdbLength, int bWrite, BYTE* pBuffer,
                             DWORD* pdwLength, DWORD dwTimeOut, WORD wAttempts);
    int DoScsiCmdPassThroughDirect(const BYTE* pCdb, WORD wCdbLength, int bWrite, BYTE* pBuffer,
                                   DWORD* pdwLength, DWORD dwTimeOut, WORD wAttempts);
    // Sends the block up to wAttempts times; the retry figure the log shows comes back.
    int SendRequest(DWORD dwIoControlCode, void* pBlock, DWORD dwInSize, DWORD dwOutSize,
                    WORD wAttempts, BOOL* pbSent);
    void LogCommand(const char* pszLabel, const BYTE* pCdb, WORD wCdbLength, int bWrite,
                    int nResult, DWORD dwTimeOut, int nRetry);

    DWORD m_dwIOErr;
    DWORD m_dwSenseKey;
};
