/*
 * Builds and queries the machine's USB tree. Refresh gathers host controllers from numbered legacy
 * names and from the host controller interfaces and passes each open handle to AddHostController.
 * That function reads the controller's driver key name, skips names already listed and has Init
 * parse the PCI ID and enumerate the root hub. FindHubPort and FindDeviceRevision go through
 * AskRootHubs, which rebuilds the list while m_bNeedRefresh is set and then asks each root hub in
 * turn. GetUsbDeviceTopology returns one shared instance, while CreateUsbDeviceTopology makes
 * separate ones the caller must Release.
 */
#include "QXUsbDeviceTopology.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QXDebug.h"
#include "QXUsbDeviceTopologyUtil.h"

namespace {

// The USB host controller device interface class.
const GUID kHostControllerClass = {
    0x3abf6f2d, 0x71c4, 0x462a, {0x8a, 0x92, 0x1e, 0x68, 0x61, 0xe6, 0xaf, 0x27}};

// Names longer than this are not names: a driver answering more is not believed.
const ULONG kMaxNameRecord = 0x10000;

// The handle is only used for DeviceIoControl requests; every caller closes it itself.
HANDLE OpenController(const char* pszPath) {
    return CreateFileA(pszPath, GENERIC_WRITE, FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
}

// A name request of the controller: a small record asks for the size, a second request of that
// size reads the UTF-16 name that follows the 4-byte length. bInput: the record is also sent.
BOOL QueryControllerName(HANDLE hHcd, DWORD dwIoctl, bool bInput, char* pszOut, int nOutLen) {
    // First request: the probe record only receives ActualLength, the size of the whole record
    // including its length field.
    USB_HCD_DRIVERKEY_NAME sProbe;
    std::memset(&sProbe, 0, sizeof(sProbe));
    DWORD dwReturned = 0;
    if (!DeviceIoControl(hHcd, dwIoctl, bInput ? &sProbe : NULL, bInput ? sizeof(sProbe) : 0,
                         &sProbe, sizeof(sProbe), &dwReturned, NULL))
        return FALSE;
    const ULONG ulLength = sProbe.ActualLength;
    // A length no larger than the probe, or above kMaxNameRecord, is refused, so the second
    // request always reads a larger but bounded record.
    if (ulLength <= sizeof(sProbe) || ulLength > kMaxNameRecord) return FALSE;

    // Two spare zero bytes keep the name terminated whatever the driver writes.
    BYTE* pRecord = static_cast<BYTE*>(std::calloc(1, ulLength + sizeof(WCHAR)));
    if (pRecord == NULL) return FALSE;
    BOOL bResult = FALSE;
    // Same control code, now with a buffer of the reported size; for example, an ActualLength of
    // 0x3A reads into a zeroed block of 0x3C bytes.
    if (DeviceIoControl(hHcd, dwIoctl, bInput ? pRecord : NULL, bInput ? ulLength : 0, pRecord,
                        ulLength, &dwReturned, NULL)) {
        // The UTF-16 name starts at the DriverKeyName offset, after the length field, and is
        // converted into pszOut, which holds nOutLen bytes.
        C_QXUsbDeviceTopologyUtil::WideToAnsi(
            reinterpret_cast<const WCHAR*>(pRecord +
                                           offsetof(USB_HCD_DRIVERKEY_NAME, DriverKeyName)),
            pszOut, nOutLen);
        bResult = TRUE;
    }
    std::free(pRecord);
    return bResult;
}

}  // namespace

C_QXUsbDeviceTopology* GetUsbDeviceTopology() {
    // The process-wide topology, made on first use and never destroyed: a static object of the
    // caller's (a device connection released at exit, a record resolving its hub and port) may
    // reach it while statics are built or destroyed, in whatever order the toolchain runs them.
    static C_QXUsbDeviceTopology* const s_pTopology = new C_QXUsbDeviceTopology;
    return s_pTopology;
}

// A separate instance, null when allocation fails; the owner frees it through Release.
C_QXUsbDeviceTopology* CreateUsbDeviceTopology() {
    return new (std::nothrow) C_QXUsbDeviceTopology;
}

// ---- host controller ------------------------------------------------------------------------

C_QXUsbDeviceTopologyHostController::C_QXUsbDeviceTopologyHostController()
    : m_wVendorId(0), m_wDeviceId(0), m_dwSubSysId(0), m_dwRevision(0) {
    // Both texts stay empty until Init succeeds.
    m_szDriverKeyName[0] = '\0';
    m_szDeviceDesc[0] = '\0';
}

// The two device-tree lookups fill szDeviceId and szDeviceDesc; if either fails, nothing in the
// object changes.
BOOL C_QXUsbDeviceTopologyHostController::Init(HANDLE hHcd, const char* pszDriverKeyName) {
    if (pszDriverKeyName == NULL) return FALSE;
    char szDeviceId[256];
    char szDeviceDesc[256];
    if (!C_QXUsbDeviceTopologyUtil::GetDevNodeInfoByDriverKey(pszDriverKeyName, 1, szDeviceId,
                                                              sizeof(szDeviceId)) ||
        !C_QXUsbDeviceTopologyUtil::GetDevNodeInfoByDriverKey(pszDriverKeyName, 0, szDeviceDesc,
                                                              sizeof(szDeviceDesc)))
        return FALSE;

    unsigned int uVendor = 0, uDevice = 0, uSubSys = 0, uRevision = 0;
    // All four fields must parse. For example, "PCI\VEN_1234&DEV_ABCD&SUBSYS_00000000&REV_04"
    // gives vendor 0x1234, device 0xABCD and revision 4, while an ID of any other form makes Init
    // fail.
    if (std::sscanf(szDeviceId, "PCI\\VEN_%x&DEV_%x&SUBSYS_%x&REV_%x", &uVendor, &uDevice, &uSubSys,
                    &uRevision) != 4)
        return FALSE;

    // Fields are stored only after both lookups and the parse succeed. A failure after this point
    // still returns FALSE, and AddHostController then discards the object.
    std::snprintf(m_szDriverKeyName, sizeof(m_szDriverKeyName), "%s", pszDriverKeyName);
    m_wVendorId = static_cast<WORD>(uVendor & 0xFFFF);
    m_wDeviceId = static_cast<WORD>(uDevice & 0xFFFF);
    m_dwSubSysId = uSubSys;
    m_dwRevision = uRevision;
    std::snprintf(m_szDeviceDesc, sizeof(m_szDeviceDesc), "%s", szDeviceDesc);

    char szRootHubName[256];
    // The root hub name request sends no input record, unlike the driver key name request.
    if (!QueryControllerName(hHcd, IOCTL_USB_GET_ROOT_HUB_NAME, false, szRootHubName,
                             sizeof(szRootHubName)))
        return FALSE;
    // The root hub has no parent connection data; Init succeeds only if its enumeration does.
    return m_RootHub.Enumerate(szRootHubName, NULL, "RootHub");
}

// ---- topology -------------------------------------------------------------------------------

C_QXUsbDeviceTopology::C_QXUsbDeviceTopology() : m_bNeedRefresh(1) {}

C_QXUsbDeviceTopology::~C_QXUsbDeviceTopology() {
    m_aHostControllers.RemoveAll();
}

// Only for objects from CreateUsbDeviceTopology; the pointer returned by GetUsbDeviceTopology
// would be left pointing at freed memory.
void C_QXUsbDeviceTopology::Release() {
    delete this;
}

int C_QXUsbDeviceTopology::Refresh() {
    // The old list is dropped first, so a rebuild never keeps a controller that has disappeared.
    m_aHostControllers.RemoveAll();
    // Every controller, hub and device below is looked up in the device tree: read it once.
    C_QXUsbDeviceTopologyUtil::C_DevNodeSnapshotScope devNodes;

    // Legacy names first, by number.
    for (int n = 0; n < 10; ++n) {
        char szPath[32];
        std::snprintf(szPath, sizeof(szPath), "\\\\.\\HCD%d", n);
        HANDLE hHcd = OpenController(szPath);
        if (hHcd == INVALID_HANDLE_VALUE) continue;
        AddHostController(hHcd);
        CloseHandle(hHcd);
    }

    // Then the host controller interfaces, by member index.
    HDEVINFO hSet = SetupDiGetClassDevsA(&kHostControllerClass, NULL, NULL,
                                         DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hSet != INVALID_HANDLE_VALUE) {
        SP_DEVICE_INTERFACE_DATA sInterface;
        for (DWORD dwIndex = 0;; ++dwIndex) {
            std::memset(&sInterface, 0, sizeof(sInterface));
            sInterface.cbSize = sizeof(sInterface);
            if (!SetupDiEnumDeviceInterfaces(hSet, NULL, &kHostControllerClass, dwIndex,
                                             &sInterface))
                break;
            DWORD dwRequired = 0;
            // Called with no buffer only to learn the required size in dwRequired.
            SetupDiGetDeviceInterfaceDetailA(hSet, &sInterface, NULL, 0, &dwRequired, NULL);
            // A size that cannot hold any path, or is above kMaxNameRecord, skips this interface;
            // the loop moves on to the next index.
            if (dwRequired <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) ||
                dwRequired > kMaxNameRecord)
                continue;
            // One spare byte keeps the path terminated whatever the call writes.
            BYTE* pDetailBytes = static_cast<BYTE*>(std::calloc(1, dwRequired + 1));
            if (pDetailBytes == NULL) continue;
            SP_DEVICE_INTERFACE_DETAIL_DATA_A* pDetail =
                reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(pDetailBytes);
            // cbSize must be the fixed structure size, not the size of the whole allocated block.
            pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (SetupDiGetDeviceInterfaceDetailA(hSet, &sInterface, pDetail, dwRequired, NULL,
                                                 NULL)) {
                HANDLE hHcd = OpenController(pDetail->DevicePath);
                if (hHcd != INVALID_HANDLE_VALUE) {
                    // A controller reached through both a legacy name and its interface has the
                    // same driver key name, so AddHostController lists it only once.
                    AddHostController(hHcd);
                    CloseHandle(hHcd);
                }
            }
            std::free(pDetailBytes);
        }
        SetupDiDestroyDeviceInfoList(hSet);
    }

    // Cleared only after a full rebuild. Refresh returns 0 even when nothing is found, and an
    // empty list simply makes every lookup answer FALSE.
    m_bNeedRefresh = 0;
    return 0;
}

int C_QXUsbDeviceTopology::GetHostControllerCount() {
    return m_aHostControllers.GetCount();
}

C_QXUsbDeviceTopologyHostController* C_QXUsbDeviceTopology::GetHostController(int nIndex) {
    // Out-of-range indexes give null instead of reaching the array.
    if (nIndex < 0 || nIndex >= m_aHostControllers.GetCount()) return NULL;
    return m_aHostControllers.GetAt(nIndex);
}

I_QXUsbDeviceTopologyHub* C_QXUsbDeviceTopology::GetRootHub(int index) {
    if (index < 0 || index >= m_aHostControllers.GetCount()) return NULL;
    C_QXUsbDeviceTopologyHostController* pHostController = m_aHostControllers.GetAt(index);
    if (pHostController == NULL) return NULL;
    return pHostController->GetRootHub();
}

BOOL C_QXUsbDeviceTopology::AddHostController(HANDLE hHcd) {
    char szDriverKeyName[256];
    // This control code is sent with the record as input as well as output.
    if (!QueryControllerName(hHcd, IOCTL_GET_HCD_DRIVERKEY_NAME, true, szDriverKeyName,
                             sizeof(szDriverKeyName)))
        return FALSE;

    const int nCount = m_aHostControllers.GetCount();
    for (int i = 0; i < nCount; ++i) {
        C_QXUsbDeviceTopologyHostController* pHostController = m_aHostControllers.GetAt(i);
        QX_ASSERT(NULL != pHostController);
        // The comparison is case-sensitive, unlike the driver key match in the hub search. A
        // duplicate counts as success, so the caller cannot tell it from a new addition.
        if (pHostController != NULL &&
            _mbscmp(reinterpret_cast<const unsigned char*>(pHostController->GetDriverKeyName()),
                    reinterpret_cast<const unsigned char*>(szDriverKeyName)) == 0)
            return TRUE;
    }

    C_QXUsbDeviceTopologyHostController* pHostController =
        new (std::nothrow) C_QXUsbDeviceTopologyHostController;
    if (pHostController == NULL) return FALSE;
    // A controller that fails Init is freed and never listed.
    if (!pHostController->Init(hHcd, szDriverKeyName)) {
        delete pHostController;
        return FALSE;
    }
    m_aHostControllers.Add(pHostController);
    return TRUE;
}

template <typename Ask>
BOOL C_QXUsbDeviceTopology::AskRootHubs(Ask ask) {
    // A stale or never-built list is rebuilt before any hub is asked.
    if (m_bNeedRefresh && Refresh() != 0) return FALSE;
    const int nCount = m_aHostControllers.GetCount();
    for (int i = 0; i < nCount; ++i) {
        C_QXUsbDeviceTopologyHostController* pHostController = m_aHostControllers.GetAt(i);
        QX_ASSERT(NULL != pHostController);
        if (pHostController == NULL) continue;
        C_QXUsbDeviceTopologyHub* pRootHub = pHostController->GetRootHub();
        QX_ASSERT(NULL != pRootHub);
        // The first root hub that answers TRUE ends the search. Legacy-named controllers were
        // added first, so they are asked first.
        if (ask(pRootHub)) return TRUE;
    }
    return FALSE;
}

BOOL C_QXUsbDeviceTopology::FindHubPort(WORD wVid, WORD wPid, const char* pszDriverKeyName,
                                        WORD* pwHub, WORD* pwPort) {
    return AskRootHubs([&](C_QXUsbDeviceTopologyHub* pRootHub) {
        return pRootHub->FindHubPort(wVid, wPid, pszDriverKeyName, pwHub, pwPort);
    });
}

BOOL C_QXUsbDeviceTopology::FindDeviceRevision(WORD wVid, WORD wPid, const char* pszDriverKeyName,
                                               WORD* pwRevision) {
    return AskRootHubs([&](C_QXUsbDeviceTopologyHub* pRootHub) {
        return pRootHub->FindDeviceRevision(wVid, wPid, pszDriverKeyName, pwRevision);
    });
}
