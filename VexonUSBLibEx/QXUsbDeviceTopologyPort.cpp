#include "QXUsbDeviceTopologyPort.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QXUsbDeviceTopologyHub.h"
#include "QXUsbDeviceTopologyUtil.h"

static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, PipeList) ==
                  C_QXUsbDeviceTopologyPort::kConnInfoFixedSize,
              "connection record: fixed part");
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, PipeList) ==
                  C_QXUsbDeviceTopologyPort::kConnInfoFixedSize,
              "older connection record: fixed part");
static_assert(C_QXUsbDeviceTopologyPort::kConnInfoFixedSize + 30 * sizeof(USB_PIPE_INFO) ==
                  C_QXUsbDeviceTopologyPort::kConnInfoSize,
              "connection record: 30 pipe entries");

namespace {

// Names longer than this are not names: a driver answering more is not believed.
const ULONG kMaxNameRecord = 0x10000;

// One of the two per-port name requests: a small record asks for the size, a second request of
// that size reads the UTF-16 name. Both name records share one layout.
BOOL QueryPortName(HANDLE hHub, DWORD dwIoctl, int nPort, char* pszOut, int nOutLen) {
    USB_NODE_CONNECTION_DRIVERKEY_NAME sProbe;
    std::memset(&sProbe, 0, sizeof(sProbe));
    sProbe.ConnectionIndex = static_cast<ULONG>(nPort);
    DWORD dwReturned = 0;
    if (!DeviceIoControl(hHub, dwIoctl, &sProbe, sizeof(sProbe), &sProbe, sizeof(sProbe),
                         &dwReturned, NULL))
        return FALSE;
    const ULONG ulLength = sProbe.ActualLength;
    if (ulLength <= sizeof(sProbe) || ulLength > kMaxNameRecord) return FALSE;

    // Two spare zero bytes keep the name terminated whatever the driver writes.
    BYTE* pRecord = static_cast<BYTE*>(std::calloc(1, ulLength + sizeof(WCHAR)));
    if (pRecord == NULL) return FALSE;
    USB_NODE_CONNECTION_DRIVERKEY_NAME* pName =
        reinterpret_cast<USB_NODE_CONNECTION_DRIVERKEY_NAME*>(pRecord);
    pName->ConnectionIndex = static_cast<ULONG>(nPort);
    BOOL bResult = FALSE;
    if (DeviceIoControl(hHub, dwIoctl, pRecord, ulLength, pRecord, ulLength, &dwReturned, NULL)) {
        C_QXUsbDeviceTopologyUtil::WideToAnsi(
            reinterpret_cast<const WCHAR*>(
                pRecord + offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName)),
            pszOut, nOutLen);
        bResult = TRUE;
    }
    std::free(pRecord);
    return bResult;
}

}  // namespace

C_QXUsbDeviceTopologyPort::C_QXUsbDeviceTopologyPort()
    : m_pConnInfo(static_cast<USB_NODE_CONNECTION_INFORMATION_EX*>(
          std::calloc(1, static_cast<size_t>(kConnInfoSize)))),
      m_pHub(NULL) {
    m_szDescription[0] = '\0';
    m_szDriverKeyName[0] = '\0';
}

C_QXUsbDeviceTopologyPort::~C_QXUsbDeviceTopologyPort() {
    std::free(m_pConnInfo);
    delete m_pHub;
}

namespace {

// The connection status as the number the hub driver stored. A value the enumeration does not
// name (a newer system's, or a broken driver's) is still a status: it must not be loaded as the
// enumeration type, whose other values the compiler may assume impossible.
ULONG StatusOf(const USB_NODE_CONNECTION_INFORMATION_EX* pInfo) {
    ULONG ulStatus = 0;
    std::memcpy(&ulStatus,
                reinterpret_cast<const BYTE*>(pInfo) +
                    offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus),
                sizeof(ulStatus));
    return ulStatus;
}

}  // namespace

BOOL C_QXUsbDeviceTopologyPort::IsHub() {
    return IsConnected() && m_pConnInfo->DeviceIsHub;
}

BOOL C_QXUsbDeviceTopologyPort::IsConnected() {
    // Any status but "no device" counts: a device that failed enumeration is still there.
    return m_pConnInfo != NULL && StatusOf(m_pConnInfo) != NoDeviceConnected;
}

const char* C_QXUsbDeviceTopologyPort::GetDescription() {
    return IsConnected() ? m_szDescription : NULL;
}

WORD C_QXUsbDeviceTopologyPort::GetVid() {
    return IsConnected() ? m_pConnInfo->DeviceDescriptor.idVendor : 0xFFFF;
}

WORD C_QXUsbDeviceTopologyPort::GetPid() {
    return IsConnected() ? m_pConnInfo->DeviceDescriptor.idProduct : 0xFFFF;
}

I_QXUsbDeviceTopologyHub* C_QXUsbDeviceTopologyPort::GetHub() {
    return IsHub() ? m_pHub : NULL;
}

WORD C_QXUsbDeviceTopologyPort::GetDeviceRevision() {
    return IsConnected() ? m_pConnInfo->DeviceDescriptor.bcdDevice : 0xFFFF;
}

BOOL C_QXUsbDeviceTopologyPort::Query(HANDLE hHub, int nPort) {
    if (m_pConnInfo == NULL) return FALSE;
    delete m_pHub;
    m_pHub = NULL;
    m_szDescription[0] = '\0';
    m_szDriverKeyName[0] = '\0';

    std::memset(m_pConnInfo, 0, static_cast<size_t>(kConnInfoSize));
    m_pConnInfo->ConnectionIndex = static_cast<ULONG>(nPort);
    DWORD dwReturned = 0;
    if (!DeviceIoControl(hHub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, m_pConnInfo,
                         kConnInfoSize, m_pConnInfo, kConnInfoSize, &dwReturned, NULL)) {
        // Hubs that predate the extended request answer the older one, which has a low-speed
        // flag where the newer record has the speed.
        std::memset(m_pConnInfo, 0, static_cast<size_t>(kConnInfoSize));
        m_pConnInfo->ConnectionIndex = static_cast<ULONG>(nPort);
        USB_NODE_CONNECTION_INFORMATION* pOld = static_cast<USB_NODE_CONNECTION_INFORMATION*>(
            std::calloc(1, static_cast<size_t>(kConnInfoSize)));
        if (pOld == NULL) return FALSE;
        pOld->ConnectionIndex = static_cast<ULONG>(nPort);
        if (!DeviceIoControl(hHub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, pOld, kConnInfoSize,
                             pOld, kConnInfoSize, &dwReturned, NULL)) {
            // Neither request answered: the port reads as empty.
            std::free(pOld);
            return FALSE;
        }
        m_pConnInfo->ConnectionIndex = pOld->ConnectionIndex;
        m_pConnInfo->DeviceDescriptor = pOld->DeviceDescriptor;
        m_pConnInfo->CurrentConfigurationValue = pOld->CurrentConfigurationValue;
        m_pConnInfo->Speed = pOld->LowSpeed ? UsbLowSpeed : UsbFullSpeed;
        m_pConnInfo->DeviceIsHub = pOld->DeviceIsHub;
        m_pConnInfo->DeviceAddress = pOld->DeviceAddress;
        m_pConnInfo->NumberOfOpenPipes = pOld->NumberOfOpenPipes;
        std::memcpy(reinterpret_cast<BYTE*>(m_pConnInfo) +
                        offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus),
                    reinterpret_cast<const BYTE*>(pOld) +
                        offsetof(USB_NODE_CONNECTION_INFORMATION, ConnectionStatus),
                    sizeof(ULONG));
        std::memcpy(reinterpret_cast<BYTE*>(m_pConnInfo) + kConnInfoFixedSize,
                    reinterpret_cast<const BYTE*>(pOld) + kConnInfoFixedSize,
                    static_cast<size_t>(kConnInfoSize - kConnInfoFixedSize));
        std::free(pOld);
    }

    if (StatusOf(m_pConnInfo) != NoDeviceConnected) {
        if (QueryDriverKeyName(hHub, nPort, m_szDriverKeyName, sizeof(m_szDriverKeyName)))
            C_QXUsbDeviceTopologyUtil::GetDevNodeInfoByDriverKey(
                m_szDriverKeyName, 0, m_szDescription, sizeof(m_szDescription));
    }

    char szChildName[256];
    if (m_pConnInfo->DeviceIsHub &&
        QueryConnectionName(hHub, nPort, szChildName, sizeof(szChildName))) {
        m_pHub = new (std::nothrow) C_QXUsbDeviceTopologyHub;
        if (m_pHub == NULL) return FALSE;
        // The child stays attached even when its own enumeration fails.
        return m_pHub->Enumerate(szChildName, m_pConnInfo, m_szDescription);
    }
    return TRUE;
}

BOOL C_QXUsbDeviceTopologyPort::QueryDriverKeyName(HANDLE hHub, int nPort, char* pszOut,
                                                   int nOutLen) {
    return QueryPortName(hHub, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, nPort, pszOut,
                         nOutLen);
}

BOOL C_QXUsbDeviceTopologyPort::QueryConnectionName(HANDLE hHub, int nPort, char* pszOut,
                                                    int nOutLen) {
    return QueryPortName(hHub, IOCTL_USB_GET_NODE_CONNECTION_NAME, nPort, pszOut, nOutLen);
}
