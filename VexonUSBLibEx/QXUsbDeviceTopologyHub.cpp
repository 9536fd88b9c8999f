#include "QXUsbDeviceTopologyHub.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QXDebug.h"
#include "QXUsbDeviceTopologyUtil.h"

namespace {

const char kHubListKey[] = "SYSTEM\\CurrentControlSet\\services\\usbhub\\Enum";
const char kUsb3HubListKey[] = "SYSTEM\\CurrentControlSet\\services\\USBHUB3\\Enum";

// Hubs nest at most five deep below the root hub; a deeper chain is a driver answering in a
// loop, and following it would never end.
const int kMaxHubDepth = 8;
thread_local int t_nHubDepth = 0;

struct HubDepthScope {
    HubDepthScope() { ++t_nHubDepth; }
    ~HubDepthScope() { --t_nHubDepth; }
};

// Whether the hub list entry pszEntry (a device instance ID) names the hub pszHubName: the hub's
// device name is the instance ID with backslashes as '#', followed by '#' and the interface
// class, or by nothing.
bool HubEntryMatches(const char* pszEntry, const char* pszHubName) {
    if (pszEntry[0] == '\0') return false;
    size_t i = 0;
    for (; pszEntry[i] != '\0'; ++i) {
        const char chWant = pszEntry[i] == '\\' ? '#' : pszEntry[i];
        if (pszHubName[i] != chWant) return false;
    }
    // "...&0&1" must not claim the hub "...&0&10#{...}".
    return pszHubName[i] == '\0' || pszHubName[i] == '#';
}

// Formats into a fixed buffer; what does not fit is cut, and the text stays terminated.
void FormatCut(char* pszOut, size_t nOutLen, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(pszOut, nOutLen, pszFormat, args);
    va_end(args);
}

// Bounded copy that always terminates.
void CopyText(char* pszOut, size_t nOutLen, const char* pszIn) {
    std::snprintf(pszOut, nOutLen, "%s", pszIn != NULL ? pszIn : "");
}

}  // namespace

C_QXUsbDeviceTopologyHub::C_QXUsbDeviceTopologyHub()
    : m_pParentConnInfo(NULL), m_wHubNumber(kNoHubNumber) {
    m_szHubName[0] = '\0';
    m_szDescription[0] = '\0';
    std::memset(&m_NodeInfo, 0, sizeof(m_NodeInfo));
}

C_QXUsbDeviceTopologyHub::~C_QXUsbDeviceTopologyHub() {
    std::free(m_pParentConnInfo);
}

const char* C_QXUsbDeviceTopologyHub::GetName() {
    return m_szHubName;
}

const char* C_QXUsbDeviceTopologyHub::GetDescription() {
    return m_szDescription;
}

WORD C_QXUsbDeviceTopologyHub::GetHubNumber() {
    return m_wHubNumber;
}

BYTE C_QXUsbDeviceTopologyHub::GetNumberOfPorts() {
    return m_NodeInfo.u.HubInformation.HubDescriptor.bNumberOfPorts;
}

WORD C_QXUsbDeviceTopologyHub::GetVid() {
    if (m_pParentConnInfo == NULL) return 0xFFFF;
    return reinterpret_cast<const USB_NODE_CONNECTION_INFORMATION_EX*>(m_pParentConnInfo)
        ->DeviceDescriptor.idVendor;
}

WORD C_QXUsbDeviceTopologyHub::GetPid() {
    if (m_pParentConnInfo == NULL) return 0xFFFF;
    return reinterpret_cast<const USB_NODE_CONNECTION_INFORMATION_EX*>(m_pParentConnInfo)
        ->DeviceDescriptor.idProduct;
}

I_QXUsbDeviceTopologyPort* C_QXUsbDeviceTopologyHub::GetPort(int index) {
    if (index < 0 || index >= m_aPorts.GetCount()) return NULL;
    return m_aPorts.GetAt(index);
}

BOOL C_QXUsbDeviceTopologyHub::Enumerate(const char* pszHubName, const void* pParentConnInfo,
                                         const char* pszDescription) {
    m_aPorts.RemoveAll();
    std::memset(&m_NodeInfo, 0, sizeof(m_NodeInfo));

    CopyText(m_szHubName, sizeof(m_szHubName), pszHubName);
    std::free(m_pParentConnInfo);
    m_pParentConnInfo = NULL;
    if (pParentConnInfo != NULL) {
        m_pParentConnInfo = static_cast<BYTE*>(std::malloc(kParentConnInfoSize));
        if (m_pParentConnInfo != NULL)
            std::memcpy(m_pParentConnInfo, pParentConnInfo, kParentConnInfoSize);
    }
    CopyText(m_szDescription, sizeof(m_szDescription), pszDescription);

    HubDepthScope depth;
    if (t_nHubDepth > kMaxHubDepth) return FALSE;
    // Each attached device is looked up in the device tree: read it once (or use the reading
    // of the rebuild that enumerates this hub).
    C_QXUsbDeviceTopologyUtil::C_DevNodeSnapshotScope devNodes;

    char szPath[260];
    FormatCut(szPath, sizeof(szPath), "\\\\.\\%s", m_szHubName);
    HANDLE hHub =
        CreateFileA(szPath, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (hHub == INVALID_HANDLE_VALUE) return FALSE;

    BOOL bResult = FALSE;
    DWORD dwReturned = 0;
    if (DeviceIoControl(hHub, IOCTL_USB_GET_NODE_INFORMATION, &m_NodeInfo, sizeof(m_NodeInfo),
                        &m_NodeInfo, sizeof(m_NodeInfo), &dwReturned, NULL)) {
        // The registry list does not change while the ports are read: one lookup serves all
        // lines.
        const WORD wHubNumber = LookupHubNumber(m_szHubName);
        const int nPorts = GetNumberOfPorts();
        for (int i = 1; i <= nPorts; ++i) {
            C_QXUsbDeviceTopologyPort* pPort = new (std::nothrow) C_QXUsbDeviceTopologyPort;
            if (pPort == NULL) break;
            pPort->Query(hHub, i);
            m_aPorts.Add(pPort);

            char szLine[512];
            if (pPort->GetVid() == 0xFFFF) {
                FormatCut(szLine, sizeof(szLine),
                          "[QXUSBTP]Hub Name: %s Hub: %d Port: %d ,No Device", m_szHubName,
                          wHubNumber, i);
            } else {
                FormatCut(szLine, sizeof(szLine),
                          "[QXUSBTP]Hub Name: %s Hub: %d Port: %d Driver: %s VID: 0x%x PID: "
                          "0x%x",
                          m_szHubName, wHubNumber, i, pPort->GetDriverKeyName(), pPort->GetVid(),
                          pPort->GetPid());
            }
            OutputDebugStringA(szLine);
        }
        bResult = TRUE;
        m_wHubNumber = wHubNumber;
    } else {
        std::memset(&m_NodeInfo, 0, sizeof(m_NodeInfo));
    }
    CloseHandle(hHub);
    return bResult;
}

WORD C_QXUsbDeviceTopologyHub::LookupHubNumber(const char* pszHubName) {
    if (pszHubName == NULL) return kNoHubNumber;
    DWORD dwUsbhubCount = 0;
    const WORD wNumber = LookupInHubList(kHubListKey, pszHubName, 0, &dwUsbhubCount);
    if (wNumber != kNoHubNumber) return wNumber;
    // Hubs of USB 3 controllers: numbered after the usbhub list, so that no number a hub of that
    // list gets changes.
    return LookupInHubList(kUsb3HubListKey, pszHubName, dwUsbhubCount, NULL);
}

WORD C_QXUsbDeviceTopologyHub::LookupInHubList(const char* pszListKey, const char* pszHubName,
                                               DWORD dwBase, DWORD* pdwCount) {
    if (pdwCount != NULL) *pdwCount = 0;
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, pszListKey, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return kNoHubNumber;

    WORD wResult = kNoHubNumber;
    DWORD dwCount = 0;
    DWORD dwSize = sizeof(dwCount);
    if (RegQueryValueExA(hKey, "Count", NULL, NULL, reinterpret_cast<BYTE*>(&dwCount), &dwSize) ==
            ERROR_SUCCESS &&
        dwSize == sizeof(dwCount)) {
        if (pdwCount != NULL) *pdwCount = dwCount;
        // Numbers run from 1; 0xFFFF is "no number", so the list is read up to number 0xFFFE.
        const ULONGLONG qwLast = kNoHubNumber - 1u;
        for (DWORD i = 0; i < dwCount && static_cast<ULONGLONG>(dwBase) + i + 1 <= qwLast; ++i) {
            char szValueName[16];
            std::snprintf(szValueName, sizeof(szValueName), "%lu", static_cast<unsigned long>(i));
            char szEntry[256];
            DWORD dwEntrySize = sizeof(szEntry);
            if (RegQueryValueExA(hKey, szValueName, NULL, NULL, reinterpret_cast<BYTE*>(szEntry),
                                 &dwEntrySize) != ERROR_SUCCESS)
                break;
            // Stored text need not be terminated; an entry that fills the buffer without its
            // terminator is too long to be a hub's instance ID, and a cut one could match wrongly.
            if (dwEntrySize < sizeof(szEntry)) {
                szEntry[dwEntrySize] = '\0';
            } else if (szEntry[sizeof(szEntry) - 1] != '\0') {
                break;
            }
            if (HubEntryMatches(szEntry, pszHubName)) {
                wResult = static_cast<WORD>(dwBase + i + 1);
                break;
            }
        }
    }
    RegCloseKey(hKey);
    return wResult;
}

C_QXUsbDeviceTopologyPort* C_QXUsbDeviceTopologyHub::Search(WORD wVid, WORD wPid,
                                                            const char* pszDriverKeyName,
                                                            bool bReport,
                                                            C_QXUsbDeviceTopologyHub** ppHub,
                                                            int* pnIndex) {
    const int nCount = m_aPorts.GetCount();
    for (int i = 0; i < nCount; ++i) {
        C_QXUsbDeviceTopologyPort* pPort =
            static_cast<C_QXUsbDeviceTopologyPort*>(m_aPorts.GetAt(i));
        QX_ASSERT(NULL != pPort);
        if (pPort == NULL || !pPort->IsConnected()) continue;
        if (pPort->IsHub()) {
            C_QXUsbDeviceTopologyHub* pChild = pPort->GetChildHub();
            if (pChild == NULL) continue;
            C_QXUsbDeviceTopologyPort* pFound =
                pChild->Search(wVid, wPid, pszDriverKeyName, bReport, ppHub, pnIndex);
            if (pFound != NULL) return pFound;
            continue;
        }
        if (pPort->GetVid() == wVid && pPort->GetPid() == wPid &&
            (pszDriverKeyName == NULL ||
             _mbsicmp(reinterpret_cast<const unsigned char*>(pszDriverKeyName),
                      reinterpret_cast<const unsigned char*>(pPort->GetDriverKeyName())) == 0)) {
            *ppHub = this;
            *pnIndex = i;
            return pPort;
        }
    }
    if (bReport) {
        char szLine[512];
        FormatCut(szLine, sizeof(szLine),
                  "[QXUSB]Try to find Hub/Port failed ,Driver: %s VID: %d PID: %d",
                  pszDriverKeyName != NULL ? pszDriverKeyName : "(null)", wVid, wPid);
        OutputDebugStringA(szLine);
    }
    return NULL;
}

BOOL C_QXUsbDeviceTopologyHub::FindHubPort(WORD wVid, WORD wPid, const char* pszDriverKeyName,
                                           WORD* pwHub, WORD* pwPort) {
    C_QXUsbDeviceTopologyHub* pHub = NULL;
    int nIndex = 0;
    if (Search(wVid, wPid, pszDriverKeyName, true, &pHub, &nIndex) == NULL) return FALSE;
    if (pwHub != NULL) *pwHub = pHub->GetHubNumber();
    if (pwPort != NULL) *pwPort = static_cast<WORD>(nIndex + 1);
    return TRUE;
}

BOOL C_QXUsbDeviceTopologyHub::FindDeviceRevision(WORD wVid, WORD wPid,
                                                  const char* pszDriverKeyName, WORD* pwRevision) {
    C_QXUsbDeviceTopologyHub* pHub = NULL;
    int nIndex = 0;
    C_QXUsbDeviceTopologyPort* pPort = Search(wVid, wPid, pszDriverKeyName, false, &pHub, &nIndex);
    if (pPort == NULL) return FALSE;
    if (pwRevision != NULL) *pwRevision = pPort->GetDeviceRevision();
    return TRUE;
}
