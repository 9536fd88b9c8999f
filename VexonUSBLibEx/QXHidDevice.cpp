#include "QXHidDevice.h"

#include <cstring>
#include <new>

#include "HidApiWrapper.h"

C_QXHidDevice::C_QXHidDevice(const C_QXUsbDeviceInfo& devInfo)
    : T_QXUsbDevice<I_QXHidDeviceEx>(devInfo),
      m_hReadThread(nullptr),
      m_bStopRead(1),
      m_abReadBuffer(),
      m_nReadLength(0),
      m_bUseFeature(0),
      m_dwReportCount(0),
      m_nReportLength(0),
      m_bReaderEnded(1),
      m_wInputReportLength(0),
      m_wOutputReportLength(0),
      m_wFeatureReportLength(0) {
    m_hDev = INVALID_HANDLE_VALUE;
    InitializeCriticalSection(&m_csReport);
}

C_QXHidDevice::~C_QXHidDevice() {
    Close();
    DeleteCriticalSection(&m_csReport);
}

int C_QXHidDevice::IsOpen() {
    return m_hDev != INVALID_HANDLE_VALUE ? 1 : 0;
}

int C_QXHidDevice::IsReading() const {
    return m_hReadThread != nullptr ? 1 : 0;
}

int C_QXHidDevice::Open() {
    Close();
    HIDP_CAPS caps;
    HANDLE hDevice = OpenCollection(&caps);
    if (hDevice == INVALID_HANDLE_VALUE) {
        Close();
        return USBDEV_ERR_OPEN;
    }
    Attach(hDevice, caps);
    return USBDEV_OK;
}

int C_QXHidDevice::Reopen() {
    if (m_hDev == INVALID_HANDLE_VALUE) return Open();
    HIDP_CAPS caps;
    HANDLE hDevice = OpenCollection(&caps);
    if (hDevice == INVALID_HANDLE_VALUE) return USBDEV_ERR_OPEN;
    const int bWasReading = IsReading();
    Close();
    Attach(hDevice, caps);
    if (bWasReading) StartRead();
    return USBDEV_OK;
}

HANDLE C_QXHidDevice::OpenCollection(HIDP_CAPS* pCaps) {
    std::memset(pCaps, 0, sizeof(*pCaps));
    HANDLE hDevice = CreateFileA(m_DevInfo.GetDevicePath(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    if (hDevice == INVALID_HANDLE_VALUE) return hDevice;
    // The path was identified once; whatever answers there now must still tell the ids the
    // record took from it before anything is sent. A collection that tells no ids (or no HID
    // library to ask) leaves nothing to compare, and nothing to learn its report lengths from.
    HIDD_ATTRIBUTES attributes;
    std::memset(&attributes, 0, sizeof(attributes));
    attributes.Size = sizeof(HIDD_ATTRIBUTES);
    if (!HidApi_GetAttributes(hDevice, &attributes)) return hDevice;
    if (attributes.VendorID != m_DevInfo.GetVid() || attributes.ProductID != m_DevInfo.GetPid()) {
        CloseHandle(hDevice);
        SetLastError(ERROR_DEVICE_NOT_CONNECTED);
        return INVALID_HANDLE_VALUE;
    }
    PHIDP_PREPARSED_DATA pPreparsed = nullptr;
    if (HidApi_GetPreparsedData(hDevice, &pPreparsed)) {
        if (HidApi_GetCaps(pPreparsed, pCaps) != HIDP_STATUS_SUCCESS)
            std::memset(pCaps, 0, sizeof(*pCaps));
        HidApi_FreePreparsedData(pPreparsed);
    }
    return hDevice;
}

void C_QXHidDevice::Attach(HANDLE hDevice, const HIDP_CAPS& caps) {
    m_hDev = hDevice;
    m_wInputReportLength = caps.InputReportByteLength;
    m_wOutputReportLength = caps.OutputReportByteLength;
    m_wFeatureReportLength = caps.FeatureReportByteLength;
    SendNotification(kNotifyOpened);
}

int C_QXHidDevice::Close() {
    StopRead();
    if (m_hDev != INVALID_HANDLE_VALUE) {
        SendNotification(kNotifyClosing);
        CloseHandle(m_hDev);
        m_hDev = INVALID_HANDLE_VALUE;
    }
    return USBDEV_OK;
}

void C_QXHidDevice::SendNotification(BYTE bState) {
    if (m_hDev == INVALID_HANDLE_VALUE) return;
    const WORD wVid = m_DevInfo.GetVid();
    const WORD wPid = m_DevInfo.GetPid();
    const BYTE abData[5] = {LOBYTE(wVid), HIBYTE(wVid), LOBYTE(wPid), HIBYTE(wPid), bState};
    // The device is told as well as it can be; a refused notice changes nothing here.
    SendReport(0xF1, abData, sizeof(abData));
}

void C_QXHidDevice::SetUseFeatureReport(int bFeature) {
    m_bUseFeature = bFeature;
}

int C_QXHidDevice::StartRead() {
    if (m_hDev == INVALID_HANDLE_VALUE) return USBDEV_ERR_BAD_INDEX;
    StopRead();
    m_bStopRead = 0;
    m_bReaderEnded = 0;
    // A thread that cannot be made leaves the handle null: no reports arrive, nothing else fails.
    m_hReadThread = CreateThread(nullptr, 0, ReadThreadProc, this, 0, nullptr);
    if (m_hReadThread == nullptr) m_bReaderEnded = 1;
    return USBDEV_OK;
}

int C_QXHidDevice::StopRead() {
    m_bStopRead = 1;
    if (m_hReadThread != nullptr) {
        // The reader uses this object until it ends. A wait on its thread that fails (the
        // handle no longer answers) would fail again: the reader's own flag tells when it has
        // ended, looked at between short sleeps. Either way the stop takes what the reader needs
        // to see it, about one of its waits.
        if (WaitForSingleObject(m_hReadThread, INFINITE) != WAIT_OBJECT_0) {
            while (m_bReaderEnded == 0) Sleep(kStopPollMs);
        }
        CloseHandle(m_hReadThread);
        m_hReadThread = nullptr;
    }
    return USBDEV_OK;
}

BYTE* C_QXHidDevice::GetReadBuffer() {
    return m_abReadBuffer;
}

int C_QXHidDevice::GetReadLength() {
    EnterCriticalSection(&m_csReport);
    const int nLength = m_nReadLength;
    LeaveCriticalSection(&m_csReport);
    return nLength;
}

int C_QXHidDevice::CopyReadReport(BYTE* pData, int nSize, int* pnLength, DWORD* pdwCount,
                                  int* pnReportLength) {
    if (pnLength == nullptr || nSize < 0 || (pData == nullptr && nSize > 0))
        return USBDEV_ERR_FAILED;
    EnterCriticalSection(&m_csReport);
    const int nCopy = m_nReadLength < nSize ? m_nReadLength : nSize;
    if (nCopy > 0) std::memcpy(pData, m_abReadBuffer, static_cast<size_t>(nCopy));
    *pnLength = m_nReadLength;
    if (pdwCount != nullptr) *pdwCount = m_dwReportCount;
    if (pnReportLength != nullptr) *pnReportLength = m_nReportLength;
    LeaveCriticalSection(&m_csReport);
    return USBDEV_OK;
}

void C_QXHidDevice::StoreReport(const BYTE* pReport, DWORD dwBytes) {
    if (pReport == nullptr || dwBytes == 0) return;
    const DWORD dwKeep = dwBytes < static_cast<DWORD>(kReadBufferSize) ? dwBytes : kReadBufferSize;
    EnterCriticalSection(&m_csReport);
    std::memcpy(m_abReadBuffer, pReport, dwKeep);
    m_nReadLength = static_cast<int>(dwKeep);
    // Reads are of one input report (at most 65535 bytes).
    m_nReportLength = dwBytes < 0x10000 ? static_cast<int>(dwBytes) : 0xFFFF;
    ++m_dwReportCount;
    LeaveCriticalSection(&m_csReport);
}

ULONG C_QXHidDevice::ReportBufferSize(WORD wLength, USHORT wCollectionLength) {
    const ULONG nReport = static_cast<ULONG>(wLength) + 1;
    if (wCollectionLength == 0) return nReport;
    return nReport <= wCollectionLength ? wCollectionLength : 0;
}

int C_QXHidDevice::WriteReport(BYTE bReportId, const BYTE* pData, WORD wLength) {
    if (m_hDev == INVALID_HANDLE_VALUE) return USBDEV_ERR_BAD_INDEX;
    if (pData == nullptr && wLength != 0) return USBDEV_ERR_FAILED;
    return SendReport(bReportId, pData, wLength);
}

int C_QXHidDevice::SendReport(BYTE bReportId, const BYTE* pData, WORD wLength) {
    const ULONG nSize =
        ReportBufferSize(wLength, m_bUseFeature ? m_wFeatureReportLength : m_wOutputReportLength);
    if (nSize == 0) return USBDEV_ERR_FAILED;
    BYTE* pBuffer = new (std::nothrow) BYTE[nSize]();
    if (pBuffer == nullptr) return USBDEV_ERR_FAILED;
    pBuffer[0] = bReportId;
    if (wLength != 0) std::memcpy(pBuffer + 1, pData, wLength);
    const BOOLEAN bSent = m_bUseFeature ? HidApi_SetFeature(m_hDev, pBuffer, nSize)
                                        : HidApi_SetOutputReport(m_hDev, pBuffer, nSize);
    delete[] pBuffer;
    return bSent ? USBDEV_OK : USBDEV_ERR_IO;
}

int C_QXHidDevice::ReadReport(BYTE bReportId, BYTE* pData, WORD wLength) {
    if (m_hDev == INVALID_HANDLE_VALUE) return USBDEV_ERR_BAD_INDEX;
    if (pData == nullptr && wLength != 0) return USBDEV_ERR_FAILED;
    const ULONG nSize =
        ReportBufferSize(wLength, m_bUseFeature ? m_wFeatureReportLength : m_wInputReportLength);
    if (nSize == 0) return USBDEV_ERR_FAILED;
    BYTE* pBuffer = new (std::nothrow) BYTE[nSize]();
    if (pBuffer == nullptr) return USBDEV_ERR_FAILED;
    pBuffer[0] = bReportId;
    const BOOLEAN bRead = m_bUseFeature ? HidApi_GetFeature(m_hDev, pBuffer, nSize)
                                        : HidApi_GetInputReport(m_hDev, pBuffer, nSize);
    if (bRead && wLength != 0) std::memcpy(pData, pBuffer + 1, wLength);
    delete[] pBuffer;
    return bRead ? USBDEV_OK : USBDEV_ERR_IO;
}

DWORD WINAPI C_QXHidDevice::ReadThreadProc(LPVOID pParam) {
    C_QXHidDevice* pDevice = static_cast<C_QXHidDevice*>(pParam);
    const DWORD dwExit = pDevice->ReadInputReports();
    pDevice->m_bReaderEnded = 1;  // the object may be gone from here on
    return dwExit;
}

DWORD C_QXHidDevice::ReadInputReports() {
    if (m_hDev == INVALID_HANDLE_VALUE) return 0;
    PHIDP_PREPARSED_DATA pPreparsed = nullptr;
    if (!HidApi_GetPreparsedData(m_hDev, &pPreparsed)) return 1;
    HIDP_CAPS caps;
    std::memset(&caps, 0, sizeof(caps));
    if (HidApi_GetCaps(pPreparsed, &caps) == HIDAPI_UNBOUND_STATUS) {
        HidApi_FreePreparsedData(pPreparsed);
        return 1;
    }
    HidApi_FreePreparsedData(pPreparsed);
    // A collection without input reports has nothing to read: every read would be refused.
    if (caps.InputReportByteLength == 0) return 1;

    HANDLE hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (hEvent == nullptr) return 1;
    // The driver hands out whole reports only: the buffer is the device's input report length
    // (report ID included), whatever part of it is kept afterwards. Record and buffer live on
    // the heap so that a read that never ends (below) cannot write into a finished frame.
    const DWORD dwLength = caps.InputReportByteLength;
    tagReadRequest* pRequest = static_cast<tagReadRequest*>(
        ::operator new(sizeof(tagReadRequest) + dwLength, std::nothrow));
    if (pRequest == nullptr) {
        CloseHandle(hEvent);
        return 1;
    }
    std::memset(pRequest, 0, sizeof(tagReadRequest));
    pRequest->ov.hEvent = hEvent;
    BYTE* pBuffer = pRequest->abData;

    DWORD dwExit = 0;
    while (m_bStopRead == 0) {
        const BOOL bInFlight = ReadFile(m_hDev, pBuffer, dwLength, nullptr, &pRequest->ov) ||
                               GetLastError() == ERROR_IO_PENDING;
        if (WaitForSingleObject(hEvent, kReadWaitMs) != WAIT_OBJECT_0) CancelIo(m_hDev);
        if (!bInFlight) continue;  // it failed at once: nothing will complete
        // A cancelled read may still be completing (with data, even): it has ended before its
        // buffer and record are used again.
        DWORD dwBytes = 0;
        if (GetOverlappedResult(m_hDev, &pRequest->ov, &dwBytes, TRUE))
            StoreReport(pBuffer, dwBytes);
        if (!HasOverlappedIoCompleted(&pRequest->ov)) {
            // No telling when it ends: the reader stops, and the request is left to the driver
            // rather than freed under it.
            dwExit = 1;
            pRequest = nullptr;
            break;
        }
    }
    ::operator delete(pRequest);
    CloseHandle(hEvent);
    return dwExit;
}
