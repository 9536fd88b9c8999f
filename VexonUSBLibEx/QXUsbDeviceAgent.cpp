/*
 * Implements the part every family agent shares. A refresh walks the family's enumerator and
 * builds a device object for each record found. Each object is matched by serial number against
 * the held contexts, and only devices that open and pass the family's identification are kept.
 * Each context owns one reference to its device, and OpenDevice hands out another. Present flags
 * are cleared before a walk and set for each device found, so RemoveAbsentDevices afterwards drops
 * those not seen. A change of device type, search parameter or filter block between refreshes
 * drops all held devices first.
 */
#include "QXUsbDeviceAgent.h"

#include <cstring>
#include <new>

#include "HidApiWrapper.h"
#include "QXDebug.h"
#include "QXUsbDeviceInfo.h"
#include "QXUsbDeviceTopology.h"

namespace {

// The folder used until SetLogOptions gives another.
const char kDefaultLogFolder[] = "C:\\";

// A null folder means the default. Longer text is cut to MAX_PATH - 1 characters and terminated
// here, because strncpy writes no terminator when the source fills the count.
void CopyFolder(char (&szDest)[MAX_PATH], const char* pszFolder) {
    const char* pszSource = pszFolder != nullptr ? pszFolder : kDefaultLogFolder;
    std::strncpy(szDest, pszSource, MAX_PATH - 1);
    szDest[MAX_PATH - 1] = '\0';
}

// Case-insensitive multibyte comparison; a null on either side never matches, so devices without
// serial numbers never match each other.
int SameSerial(const char* pszA, const char* pszB) {
    if (pszA == nullptr || pszB == nullptr) return 0;
    return _mbsicmp(reinterpret_cast<const unsigned char*>(pszA),
                    reinterpret_cast<const unsigned char*>(pszB)) == 0;
}

// Null when the device or its record is missing, which makes SameSerial report no match.
const char* SerialOf(I_QXUsbDevice* piDevice) {
    if (piDevice == nullptr) return nullptr;
    I_QXUsbDeviceInfo* piInfo = piDevice->GetDeviceInfo();
    return piInfo != nullptr ? piInfo->GetSerialNumber() : nullptr;
}

}  // namespace

// ---- the process-wide lock ------------------------------------------------------------------

C_QXUsbDeviceAgentThreadLock::C_CriticalSectionLock::C_CriticalSectionLock() : m_bAlive(1) {
    // A critical section can be entered again by the thread that holds it, which lets a locked
    // method such as FindDevice call the locked GetDeviceCount.
    InitializeCriticalSection(&m_cs);
}

C_QXUsbDeviceAgentThreadLock::C_CriticalSectionLock::~C_CriticalSectionLock() {
    // A second destructor run returns here instead of deleting the section twice; Enter and Leave
    // do nothing afterwards.
    if (!m_bAlive) return;
    m_bAlive = 0;
    DeleteCriticalSection(&m_cs);
}

void C_QXUsbDeviceAgentThreadLock::C_CriticalSectionLock::Enter() {
    if (m_bAlive) EnterCriticalSection(&m_cs);
}

void C_QXUsbDeviceAgentThreadLock::C_CriticalSectionLock::Leave() {
    if (m_bAlive) LeaveCriticalSection(&m_cs);
}

C_QXUsbDeviceAgentThreadLock::C_CriticalSectionLock& C_QXUsbDeviceAgentThreadLock::TheLock() {
    // Never destroyed: static objects built before the first refresh (the program's device
    // connection) release their agents at exit, after a function-local static would be gone.
    static C_CriticalSectionLock* const s_pLock = new C_CriticalSectionLock;
    return *s_pLock;
}

// The guard enters when built and leaves when destroyed, so a locked method holds the lock until
// it returns, early returns included.
C_QXUsbDeviceAgentThreadLock::C_QXUsbDeviceAgentThreadLock() {
    TheLock().Enter();
}

C_QXUsbDeviceAgentThreadLock::~C_QXUsbDeviceAgentThreadLock() {
    TheLock().Leave();
}

// ---- the agent ------------------------------------------------------------------------------

C_QXUsbDeviceAgent::C_QXUsbDeviceAgent()
    : m_nLastDeviceType(-1),
      m_nLastSearchParam(-1),
      m_pLastFilter(nullptr),
      m_hDevNotify(nullptr),
      m_nLogLevel(0) {
    CopyFolder(m_szLogFolder, nullptr);
}

C_QXUsbDeviceAgent::~C_QXUsbDeviceAgent() {
    // Only the contexts' references are dropped; a device handed out by OpenDevice lives on until
    // its holder releases it.
    ReleaseAllDevices();
    UnregisterDeviceNotify();
    delete[] m_pLastFilter;
    m_pLastFilter = nullptr;
}

void C_QXUsbDeviceAgent::Release() {
    // The agent deletes itself, so it must have been made with new and the caller's pointer is
    // dangling afterwards.
    delete this;
}

// Only these two types have a filter block that ConfigEquals compares and StoreConfig copies; for
// others pFilter is ignored.
int C_QXUsbDeviceAgent::FilterLength(int nDeviceType) {
    switch (nDeviceType) {
        case QXUSB_DEVTYPE_MASS_STORAGE:
            return 128;
        case QXUSB_DEVTYPE_STD_DISK:
            return 70;
        default:
            return 0;
    }
}

int C_QXUsbDeviceAgent::RefreshDevices(const UsbAgentConfig* pConfig) {
    if (pConfig == nullptr) return USBDEV_ERR_FAILED;
    C_QXUsbDeviceAgentThreadLock lock;

    // A different device type, search parameter or filter drops every held device, so all are
    // built and identified afresh.
    if (!ConfigEquals(pConfig)) ReleaseAllDevices();

    C_QXUsbDeviceEnumerator* pEnumerator = CreateEnumerator(pConfig);
    // An enumerator failure returns before anything else changes; a missing identification object
    // frees the enumerator and returns USBDEV_ERR_NO_DEVICE.
    if (pEnumerator == nullptr) return USBDEV_ERR_NO_ENUMERATOR;
    C_QXUsbDeviceAuthorize* pAuthorize = CreateAuthorize(pConfig);
    if (pAuthorize == nullptr) {
        DestroyEnumerator(pEnumerator);
        return USBDEV_ERR_NO_DEVICE;
    }
    // When the first interface class cannot be opened the held devices are dropped as well, since
    // none can be confirmed present.
    if (!pEnumerator->Reset()) {
        ReleaseAllDevices();
        DestroyEnumerator(pEnumerator);
        delete pAuthorize;
        return USBDEV_ERR_FAILED;
    }

    // From here each held device counts as absent until the walk finds it again.
    ClearPresentFlags();
    // Whether a device that could be a wanted one could not be opened because access to it was
    // refused (the process is not elevated, or a policy forbids it; an open leaves the system's
    // error of its CreateFileA behind): the caller can tell the user why. Someone else's disk
    // refused all the same says nothing about the wanted one.
    bool bAccessDenied = false;
    for (I_QXUsbDeviceInfo* piInfo = pEnumerator->Next(); piInfo != nullptr;
         piInfo = pEnumerator->Next()) {
        I_QXUsbDeviceInternal* piInternal = CreateDevice(piInfo);
        if (piInternal != nullptr) {
            I_QXUsbDevice* piDevice = piInternal->GetDevice();
            // The new object serves only to look up a held device with the same serial number; in
            // that case it is released below and the held one is used.
            tagQXUsbDeviceContext* psDeviceContext = FindContext(SerialOf(piDevice), piDevice);
            if (psDeviceContext != nullptr) {
                // Known: an open device is taken as present without any I/O; a closed one must
                // open and be accepted again.
                void* pFace = nullptr;
                // IsOpen and OpenInternal are reached through the held device's internal face.
                if (psDeviceContext->piDevice->QueryInterface(QXUSB_IID_INTERNAL, &pFace) == 0 &&
                    pFace != nullptr) {
                    I_QXUsbDeviceInternal* piHeld = static_cast<I_QXUsbDeviceInternal*>(pFace);
                    if (piHeld->IsOpen()) {
                        psDeviceContext->bPresent = 1;
                    } else if (piHeld->OpenInternal() == USBDEV_OK) {
                        // Identification runs on the held device while it is open, and the device
                        // is closed again either way; a rejected one stays unflagged and goes in
                        // RemoveAbsentDevices.
                        if (pAuthorize->Authorize(psDeviceContext->piDevice, 1))
                            psDeviceContext->bPresent = 1;
                        psDeviceContext->piDevice->Close();
                    } else if (GetLastError() == ERROR_ACCESS_DENIED &&
                               pAuthorize->MayBeWanted(psDeviceContext->piDevice)) {
                        bAccessDenied = true;
                    }
                }
                piDevice->Release();
            } else if (piInternal->OpenInternal() != USBDEV_OK) {
                if (GetLastError() == ERROR_ACCESS_DENIED && pAuthorize->MayBeWanted(piDevice))
                    bAccessDenied = true;
                piDevice->Release();
            } else {
                // The new device gets the agent's log level and folder before identification runs.
                piDevice->SetLogOptions(m_nLogLevel, m_szLogFolder);
                int bAccepted = pAuthorize->Authorize(piDevice, 1);
                piDevice->Close();
                // An accepted device's creation reference passes to its new context; a rejected
                // one is released here.
                if (bAccepted)
                    AddContext(piDevice);
                else
                    piDevice->Release();
            }
        }
        // The device keeps its own copy of the record.
        delete static_cast<C_QXUsbDeviceInfo*>(piInfo);
    }

    // The set is closed, the status read and absent devices removed whether or not the close
    // succeeded.
    int bEnded = pEnumerator->CloseDeviceSet();
    int nStatus = pEnumerator->GetStatus();
    DestroyEnumerator(pEnumerator);
    delete pAuthorize;
    RemoveAbsentDevices();
    // On failure the config is not stored, so the next refresh compares against the last stored
    // one.
    if (!bEnded) return USBDEV_ERR_FAILED;

    StoreConfig(pConfig);
    GetUsbDeviceTopology()->Invalidate();
    // A nonzero enumerator status takes precedence over the access-denied warning.
    if (nStatus != 0) return nStatus;
    return bAccessDenied ? USBDEV_WARN_ACCESS_DENIED : USBDEV_OK;
}

int C_QXUsbDeviceAgent::GetDeviceCount() {
    C_QXUsbDeviceAgentThreadLock lock;
    return m_aDeviceContexts.GetCount();
}

I_QXUsbDeviceInfo* C_QXUsbDeviceAgent::GetDeviceInfo(int nIndex) {
    C_QXUsbDeviceAgentThreadLock lock;
    I_QXUsbDevice* piDevice = GetDeviceAt(nIndex);
    return piDevice != nullptr ? piDevice->GetDeviceInfo() : nullptr;
}

int C_QXUsbDeviceAgent::FindDevice(const char* pszSerialNumber) {
    C_QXUsbDeviceAgentThreadLock lock;
    // A null serial number finds nothing; otherwise the first index whose serial number matches,
    // ignoring case, is returned.
    if (pszSerialNumber == nullptr) return -1;
    const int nCount = GetDeviceCount();
    for (int i = 0; i < nCount; ++i) {
        if (SameSerial(SerialOf(GetDeviceAt(i)), pszSerialNumber)) return i;
    }
    return -1;
}

int C_QXUsbDeviceAgent::OpenDevice(int nIndex, int bOpen, I_QXUsbDevice** ppiDevice) {
    C_QXUsbDeviceAgentThreadLock lock;
    // Out of range or missing: USBDEV_ERR_NO_DEVICE, and ppiDevice is left untouched.
    if (nIndex < 0 || nIndex >= GetDeviceCount()) return USBDEV_ERR_NO_DEVICE;
    I_QXUsbDevice* piDevice = GetDeviceAt(nIndex);
    if (piDevice == nullptr) return USBDEV_ERR_NO_DEVICE;
    // Nowhere to hand the device to: nothing is opened or counted.
    if (ppiDevice == nullptr) return USBDEV_ERR_FAILED;
    // With bOpen 0 the device is handed out as it is; a failed open returns its status and adds no
    // reference.
    if (bOpen) {
        int nStatus = piDevice->Open();
        if (nStatus != USBDEV_OK) return nStatus;
    }
    // The caller owns this extra reference and must Release it; the context keeps its own.
    piDevice->AddRef();
    *ppiDevice = piDevice;
    return USBDEV_OK;
}

int C_QXUsbDeviceAgent::RegisterDeviceNotify(HWND hRecipient) {
    // Any earlier registration is dropped first so only one handle is kept.
    UnregisterDeviceNotify();
    DEV_BROADCAST_DEVICEINTERFACE_A filter;
    std::memset(&filter, 0, sizeof(filter));
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    // Notices are asked for the HID interface class, whatever the agent's family.
    HidApi_GetHidGuid(&filter.dbcc_classguid);
    // The result is 1 whether or not a handle came back; without one m_hDevNotify stays null.
    m_hDevNotify = RegisterDeviceNotificationA(hRecipient, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    return 1;
}

int C_QXUsbDeviceAgent::UnregisterDeviceNotify() {
    // The handle is kept if unregistering fails.
    if (m_hDevNotify != nullptr && UnregisterDeviceNotification(m_hDevNotify))
        m_hDevNotify = nullptr;
    return 1;
}

int C_QXUsbDeviceAgent::SetLogOptions(int nLogLevel, const char* pszFolder) {
    // The folder is stored before the devices are set; the level only after all succeed, so after
    // a failure devices found later get the old level while earlier devices already have the new
    // one.
    CopyFolder(m_szLogFolder, pszFolder);
    const int nCount = GetDeviceCount();
    for (int i = 0; i < nCount; ++i) {
        I_QXUsbDevice* piDevice = GetDeviceAt(i);
        // Stops at the first device that fails, such as a mass-storage device whose log file
        // cannot be created.
        if (piDevice != nullptr && !piDevice->SetLogOptions(nLogLevel, m_szLogFolder))
            return USBDEV_ERR_LOG_SETUP;
    }
    m_nLogLevel = nLogLevel;
    return USBDEV_OK;
}

void C_QXUsbDeviceAgent::DestroyEnumerator(C_QXUsbDeviceEnumerator* pEnumerator) {
    delete pEnumerator;
}

void C_QXUsbDeviceAgent::ReleaseAllDevices() {
    const int nCount = m_aDeviceContexts.GetCount();
    for (int i = 0; i < nCount; ++i) {
        tagQXUsbDeviceContext* psDeviceContext = m_aDeviceContexts.GetAt(i);
        // Each context's one reference is released; the device is destroyed only when no one else
        // holds it.
        psDeviceContext->piDevice->Release();
        delete psDeviceContext;
    }
    m_aDeviceContexts.RemoveAll();
}

void C_QXUsbDeviceAgent::RemoveAbsentDevices() {
    // Walks from the end so RemoveAt does not shift indices still to be visited.
    for (int i = m_aDeviceContexts.GetCount() - 1; i >= 0; --i) {
        tagQXUsbDeviceContext* psDeviceContext = m_aDeviceContexts.GetAt(i);
        if (psDeviceContext->bPresent) continue;
        m_aDeviceContexts.RemoveAt(i);
        psDeviceContext->piDevice->Release();
        delete psDeviceContext;
    }
}

int C_QXUsbDeviceAgent::ConfigEquals(const UsbAgentConfig* pConfig) const {
    if (pConfig == nullptr) return 0;
    if (m_nLastDeviceType != pConfig->nDeviceType || m_nLastSearchParam != pConfig->nSearchParam)
        return 0;
    // Types without a filter block compare equal on type and search parameter alone.
    const int nLength = FilterLength(pConfig->nDeviceType);
    if (nLength == 0) return 1;
    // A missing block equals only a missing block.
    if (m_pLastFilter == nullptr || pConfig->pFilter == nullptr)
        return m_pLastFilter == nullptr && pConfig->pFilter == nullptr;
    // Compares exactly FilterLength bytes, 128 for mass storage, so both blocks must be at least
    // that long.
    return std::memcmp(m_pLastFilter, pConfig->pFilter, static_cast<size_t>(nLength)) == 0;
}

void C_QXUsbDeviceAgent::StoreConfig(const UsbAgentConfig* pConfig) {
    m_nLastDeviceType = pConfig->nDeviceType;
    m_nLastSearchParam = pConfig->nSearchParam;
    delete[] m_pLastFilter;
    m_pLastFilter = nullptr;
    const int nLength = FilterLength(pConfig->nDeviceType);
    if (nLength == 0 || pConfig->pFilter == nullptr) return;
    // The agent keeps its own copy, so later comparisons read only agent memory.
    m_pLastFilter = new (std::nothrow) BYTE[nLength];
    if (m_pLastFilter == nullptr) {
        // Without the copy the next refresh could not be compared: make it start afresh.
        m_nLastDeviceType = -1;
        return;
    }
    std::memcpy(m_pLastFilter, pConfig->pFilter, static_cast<size_t>(nLength));
}

tagQXUsbDeviceContext* C_QXUsbDeviceAgent::FindContext(const char* pszSerialNumber,
                                                       I_QXUsbDevice* piFound) {
    if (pszSerialNumber == nullptr) return nullptr;
    // Searches from the end, so the most recently added match is returned.
    for (int i = m_aDeviceContexts.GetCount() - 1; i >= 0; --i) {
        tagQXUsbDeviceContext* psDeviceContext = m_aDeviceContexts.GetAt(i);
        if (SameSerial(SerialOf(psDeviceContext->piDevice), pszSerialNumber) &&
            (piFound == nullptr || IsSameDevice(psDeviceContext->piDevice, piFound)))
            return psDeviceContext;
    }
    return nullptr;
}

int C_QXUsbDeviceAgent::IsSameDevice(I_QXUsbDevice*, I_QXUsbDevice*) {
    // By default any serial-number match is taken as the same device.
    return 1;
}

int C_QXUsbDeviceAgent::AddContext(I_QXUsbDevice* piDevice) {
    QX_ASSERT(NULL != piDevice);
    // A new context starts present, since the walk in progress found it.
    tagQXUsbDeviceContext* psDeviceContext = new (std::nothrow) tagQXUsbDeviceContext;
    if (psDeviceContext == nullptr) {
        // The context would have taken the reference over; without one the device goes.
        piDevice->Release();
        return -1;
    }
    psDeviceContext->piDevice = piDevice;
    psDeviceContext->bPresent = 1;
    return m_aDeviceContexts.Add(psDeviceContext);
}

void C_QXUsbDeviceAgent::ClearPresentFlags() {
    const int nCount = m_aDeviceContexts.GetCount();
    for (int i = 0; i < nCount; ++i) m_aDeviceContexts.GetAt(i)->bPresent = 0;
}

I_QXUsbDevice* C_QXUsbDeviceAgent::GetDeviceAt(int nIndex) {
    // Takes the lock itself, since SetLogOptions calls it without holding the lock.
    C_QXUsbDeviceAgentThreadLock lock;
    if (nIndex < 0 || nIndex >= GetDeviceCount()) return nullptr;
    return m_aDeviceContexts.GetAt(nIndex)->piDevice;
}
