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
    // How often StopRead looks whether the reader has ended when it cannot wait for its thread.
    static const DWORD kStopPollMs = 10;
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
    int CopyReadReport(BYTE* pData, int nSize, int* pnLength, DWORD* pdwCount,
                       int* pnReportLength) override;
    ~C_QXHidDevice() override;

    int IsOpen() override;
    // Whether a reader started by StartRead is running (until StopRead or Close).
    int IsReading() const;

    // Opens the collection again on a fresh handle while the handle it has stays usable: only
    // once the new handle is open (and still the identified collection) is the old one closed,
    // with its notice, and a reader that ran goes on reading on the new handle. When the open
    // fails, the device stays as it was (open and reading, if it was) and the status of the
    // failed open (USBDEV_ERR_OPEN) comes back. A closed device is simply opened.
    int Reopen();

    // The reader's step for one completed read of dwBytes: keeps the first kReadBufferSize bytes
    // (a longer report is cut: its length reads as kReadBufferSize, its report length as
    // dwBytes); an empty read keeps nothing.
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

    // A handle on the collection at the record's path, with its capabilities in *pCaps (zeros
    // when they cannot be read), or INVALID_HANDLE_VALUE: when the path does not open, or when
    // the collection there tells other ids than the record's (it is not the collection that
    // was identified; nothing is sent to it).
    HANDLE OpenCollection(HIDP_CAPS* pCaps);
    // Takes the handle as the device's own, with the collection's report lengths, and tells the
    // device it is open.
    void Attach(HANDLE hDevice, const HIDP_CAPS& caps);
    // Sends report ID and data (feature or output report by the mode), zero-padded to the
    // collection's report length: USBDEV_OK, USBDEV_ERR_IO when the system refused it,
    // USBDEV_ERR_FAILED when it does not fit that length (nothing sent).
    int SendReport(BYTE bReportId, const BYTE* pData, WORD wLength);
    // The size of the buffer for a report of wLength data bytes in a collection whose reports of
    // that kind are wCollectionLength long (report ID included; 0 = not known): that length, or
    // 0 when the report does not fit it; wLength + 1 when the length is not known.
    static ULONG ReportBufferSize(WORD wLength, USHORT wCollectionLength);

    HANDLE m_hReadThread;
    std::atomic<int> m_bStopRead;
    BYTE m_abReadBuffer[kReadBufferSize];
    int m_nReadLength;
    int m_bUseFeature;
    // Guards the report (m_abReadBuffer, m_nReadLength, m_nReportLength, m_dwReportCount)
    // between the reader and CopyReadReport.
    CRITICAL_SECTION m_csReport;
    DWORD m_dwReportCount;
    int m_nReportLength;  // the length of the latest report as the device sent it
    // Set by the reader as the last thing it does with this object.
    std::atomic<int> m_bReaderEnded;
    // The collection's report lengths (report ID included), read on opening; 0 = not known.
    USHORT m_wInputReportLength;
    USHORT m_wOutputReportLength;
    USHORT m_wFeatureReportLength;
};
