// C_QXHidDevice: an opened HID collection. It tells the device when it is opened and closed by a
// notification report, sends and fetches reports by report ID (as feature reports or as
// output/input reports), and runs one reader thread that keeps reading input reports and holds
// the latest one for callers to poll.
#pragma once

#include <atomic>

#include "QXUsbDevice.h"

class C_QXHidDevice : public T_QXUsbDevice<I_QXHidDeviceEx> {
public:
    static const int kReadBufferSize = 32;
    // The reader's wait for one input report: how soon a stop request is seen, and after how
    // long an unanswered read is cancelled and issued again.
    static const DWORD kReadWaitMs = 300;
    // Last byte of the notification report.
    static const BYTE kNotifyOpened = 0xD0;
    static const BYTE kNotifyClosing = 0xD1;

    explicit C_QXHidDevice(const C_QXUsbDeviceInfo& devInfo);

    int Open() override;
    int Close() override;
    void SetUseFeatureReport(int bFeature) override;
    int StartRead() override;
    int StopRead() override;
    BYTE* GetReadBuffer() override;
    int GetReadLength() override;
    int WriteReport(BYTE bReportId, const BYTE* pData, WORD wLength) override;
    int ReadReport(BYTE bReportId, BYTE* pData, WORD wLength) override;
    int CopyReadReport(BYTE* pData, int nSize, int* pnLength, DWORD* pdwCount) override;
    ~C_QXHidDevice() override;

    int IsOpen() override;
    // Whether a reader started by StartRead is running (until StopRead or Close).
    int IsReading() const;

    // The reader's step for one completed read of dwBytes: keeps the first kReadBufferSize bytes
    // (a longer report is cut, and its length reads as kReadBufferSize); an empty read keeps
    // nothing.
    void StoreReport(const BYTE* pReport, DWORD dwBytes);

protected:
    // One read's record and buffer, in one block.
    struct tagReadRequest {
        OVERLAPPED ov;
        BYTE abData[1];  // runs on for the input report length
    };

    static DWORD WINAPI ReadThreadProc(LPVOID pParam);
    // The reader's body: 0 when stopped, 1 when it could not read at all.
    DWORD ReadInputReports();
    // The 6-byte open/close notice; nothing while the device is not open.
    void SendNotification(BYTE bState);

    HANDLE m_hReadThread;
    std::atomic<int> m_bStopRead;
    BYTE m_abReadBuffer[kReadBufferSize];
    int m_nReadLength;
    int m_bUseFeature;
    // Guards the report (m_abReadBuffer, m_nReadLength, m_dwReportCount) between the reader
    // and CopyReadReport.
    CRITICAL_SECTION m_csReport;
    DWORD m_dwReportCount;
};
