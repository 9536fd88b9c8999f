/*
 * Manages the program's mass-storage connection: Open creates a C_MassStorageDeviceClient,
 * refreshes with the vendor/product filters and makes the first openable listed device current,
 * remembering its serial. IsOpen asks the client to verify that serial, so a removed device reads
 * as closed. When a notify window is set, the current device's path is opened without data access
 * and registered for handle notifications, so a window procedure can match removal notices with
 * IsWatchedDevice and give the device up with ReleaseForRemoval. OpenGadgets and CloseOtherGadgets
 * add or drop the other listed devices around the current one.
 */
#include "UsbDeviceConnection.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "sync/SyncEngine.h"

// Starts closed; INVALID_HANDLE_VALUE, not null, marks the absent file handle.
C_UsbDeviceConnection::C_UsbDeviceConnection()
    : m_pClient(nullptr),
      m_pszCurrentSerial(nullptr),
      m_bAccessDenied(false),
      m_hNotifyWindow(nullptr),
      m_hWatchFile(INVALID_HANDLE_VALUE),
      m_hDevNotify(nullptr),
      m_szWatchPath() {}

C_UsbDeviceConnection::~C_UsbDeviceConnection() {
    Close();
}

// Stores an owned copy; null clears it, and a failed allocation also leaves it null. The copy is
// made before the old string is freed, so passing the stored pointer itself works.
void C_UsbDeviceConnection::SetCurrentSerial(const char* pszSerial) {
    char* pszCopy = nullptr;
    if (pszSerial != nullptr) {
        const size_t nLength = std::strlen(pszSerial);
        pszCopy = new (std::nothrow) char[nLength + 1];
        if (pszCopy != nullptr) std::memcpy(pszCopy, pszSerial, nLength + 1);
    }
    delete[] m_pszCurrentSerial;
    m_pszCurrentSerial = pszCopy;
}

// Returns 0 on success and 1 on failure, the reverse of Connect.
int C_UsbDeviceConnection::Open(const char* pszVendor, const char* pszProduct) {
    m_bAccessDenied = false;
    // An existing client is reused with its agent and held devices; only the filters and the list
    // are renewed.
    if (m_pClient == nullptr) {
        m_pClient = new (std::nothrow) C_MassStorageDeviceClient;
        if (m_pClient == nullptr) return 1;
    }
    m_pClient->SetFilters(pszVendor, pszProduct);
    // Search parameter 1 with nArg1 = 0 and nArg3 = 1, which BuildConfig turns into nOption1 = 1,
    // nOption2 = 0.
    const int nStatus = m_pClient->RefreshDevices(0, 1, 1);
    if (!C_UsbDeviceClient::RefreshSucceeded(nStatus)) return 1;
    const int nCount = m_pClient->GetDeviceCount();
    for (int i = 0; i < nCount; ++i) {
        // Stored before each attempt, so after a failure it names the last device tried.
        SetCurrentSerial(m_pClient->GetDeviceSerial(i));
        if (m_pClient->OpenDeviceAt(i)) {
            WatchCurrentDevice();
            return 0;
        }
    }
    // Reached when the list was empty or no device opened; access-denied is recorded only for a
    // refresh that reported it.
    m_bAccessDenied = nStatus == USBDEV_WARN_ACCESS_DENIED;
    return 1;
}

void C_UsbDeviceConnection::Close() {
    CloseClient();
    StopWatching();
}

void C_UsbDeviceConnection::CloseClient() {
    if (m_pClient != nullptr) {
        // Only the current device is closed explicitly; the client's destructor releases the other
        // slots.
        m_pClient->CloseCurrentDevice();
        delete m_pClient;
        m_pClient = nullptr;
    }
    SetCurrentSerial(nullptr);
    m_bAccessDenied = false;
}

void C_UsbDeviceConnection::SetNotifyWindow(HWND hWnd) {
    // A different window makes the registration for the old one useless, so it is dropped; the
    // same window keeps it.
    if (hWnd != m_hNotifyWindow) StopWatching();
    m_hNotifyWindow = hWnd;
}

void C_UsbDeviceConnection::WatchCurrentDevice() {
    // Watching is optional: with no window or client nothing is registered and the device stays
    // usable.
    if (m_hNotifyWindow == nullptr || m_pClient == nullptr) return;
    const char* pszPath =
        GetUsbDevicePath(m_pClient->GetDeviceInfoAt(m_pClient->GetCurrentIndex()));
    if (pszPath == nullptr || pszPath[0] == '\0') return;
    // Watched already: on a handle still open (one given back for a removal is watched anew).
    if (m_hDevNotify != nullptr && m_hWatchFile != INVALID_HANDLE_VALUE &&
        std::strcmp(pszPath, m_szWatchPath) == 0)
        return;
    StopWatching();
    // A handle without data access is enough to be told, and anyone may open one.
    m_hWatchFile = CreateFileA(pszPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (m_hWatchFile == INVALID_HANDLE_VALUE) return;
    DEV_BROADCAST_HANDLE filter = {};
    filter.dbch_size = sizeof(filter);
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = m_hWatchFile;
    m_hDevNotify =
        RegisterDeviceNotificationA(m_hNotifyWindow, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (m_hDevNotify == nullptr) {
        // Not told, then: the device is used all the same.
        CloseHandle(m_hWatchFile);
        m_hWatchFile = INVALID_HANDLE_VALUE;
        return;
    }
    // Recorded only once registration succeeded, so a non-empty path means a live registration; a
    // longer path is cut to the buffer.
    std::snprintf(m_szWatchPath, sizeof(m_szWatchPath), "%s", pszPath);
}

void C_UsbDeviceConnection::StopWatching() {
    // Each part is undone only when present, so a second call changes nothing.
    if (m_hWatchFile != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hWatchFile);
        m_hWatchFile = INVALID_HANDLE_VALUE;
    }
    if (m_hDevNotify != nullptr) {
        UnregisterDeviceNotification(m_hDevNotify);
        m_hDevNotify = nullptr;
    }
    m_szWatchPath[0] = '\0';
}

bool C_UsbDeviceConnection::IsWatchedDevice(const DEV_BROADCAST_HDR* pHeader) const {
    // Only handle notices long enough to hold dbch_hdevnotify are read; the registration handle,
    // not the file handle, identifies ours.
    if (pHeader == nullptr || m_hDevNotify == nullptr ||
        pHeader->dbch_devicetype != DBT_DEVTYP_HANDLE ||
        pHeader->dbch_size < offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid))
        return false;
    const DEV_BROADCAST_HANDLE* pNotice = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(pHeader);
    return pNotice->dbch_hdevnotify == m_hDevNotify;
}

void C_UsbDeviceConnection::ReleaseForRemoval() {
    // The file handle is closed so the device can go, but m_hDevNotify stays set: later notices
    // for it still match, and WatchCurrentDevice watches anew after a reopen because the file
    // handle is invalid.
    CloseClient();
    if (m_hWatchFile != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hWatchFile);
        m_hWatchFile = INVALID_HANDLE_VALUE;
    }
}

int C_UsbDeviceConnection::Connect(const char* pszVendor, const char* pszProduct) {
    // Returns 1 when connected, 0 when not; an open connection is closed first, so a new client is
    // built.
    if (IsOpen()) Close();
    return Open(pszVendor, pszProduct) == 0 ? 1 : 0;
}

int C_UsbDeviceConnection::IsOpen() {
    // A null serial fails FindDeviceSerial and verifies as USBDEV_ERR_NO_DEVICE, so the connection
    // reads as not open.
    return m_pClient != nullptr && m_pClient->VerifyDeviceBySerial(m_pszCurrentSerial) == USBDEV_OK;
}

namespace {
I_QXMassStorageDevice* MassStorageFace(I_QXUsbDevice* piDevice) {
    void* pFace = nullptr;
    // Null for a missing device or a failed query.
    if (piDevice == nullptr || piDevice->QueryInterface(QXUSB_IID_MASS_STORAGE, &pFace) != 0)
        return nullptr;
    return static_cast<I_QXMassStorageDevice*>(pFace);
}
}  // namespace

int C_UsbDeviceConnection::OpenGadgets(I_QXMassStorageDevice** ppiDevices, int nMax) {
    // Current device first, then each other listed device that opens, up to nMax and 32; 0 with no
    // current device. E.g. nMax 3, five listed, current 2: entries are slots 2, 0, 1.
    if (m_pClient == nullptr || ppiDevices == nullptr || nMax <= 0) return 0;
    const int nCurrent = m_pClient->GetCurrentIndex();
    I_QXMassStorageDevice* piCurrent = MassStorageFace(m_pClient->GetHeldDevice(nCurrent));
    if (piCurrent == nullptr) return 0;
    int nCount = 0;
    ppiDevices[nCount++] = piCurrent;
    const int nListed = std::min(m_pClient->GetDeviceCount(), C_UsbDeviceClient::kMaxDevices);
    for (int i = 0; i < nListed && nCount < nMax; ++i) {
        if (i == nCurrent || !m_pClient->OpenDeviceAt(i)) continue;
        I_QXMassStorageDevice* piDevice = MassStorageFace(m_pClient->GetHeldDevice(i));
        if (piDevice != nullptr) ppiDevices[nCount++] = piDevice;
    }
    // Opening made each current in turn: the open gadget is again (its slot is held: no I/O).
    m_pClient->OpenDeviceAt(nCurrent);
    return nCount;
}

void C_UsbDeviceConnection::CloseOtherGadgets() {
    if (m_pClient == nullptr) return;
    // Closes every held slot but the current one; with no current device (-1) all are closed.
    const int nCurrent = m_pClient->GetCurrentIndex();
    for (int i = 0; i < C_UsbDeviceClient::kMaxDevices; ++i)
        if (i != nCurrent && m_pClient->GetHeldDevice(i) != nullptr) m_pClient->CloseDeviceAt(i);
}

int C_UsbDeviceConnection::SendVendorCommand(const BYTE* pbPayload, int nLength, BYTE bSubCommand) {
    BYTE abCdb[16];
    // The payload becomes a 16-byte CDB; a refusal fails before the client is checked.
    if (!SyncBuildVendorCdb(pbPayload, nLength, bSubCommand, abCdb)) return 1;
    if (m_pClient == nullptr) return 1;
    // Data-out direction with no data buffer, time-out 10 and 3 attempts; any status other than
    // USBDEV_OK maps to 1.
    const int nStatus = m_pClient->SendCommand(abCdb, 1, nullptr, 0, 10, 3);
    return nStatus == USBDEV_OK ? 0 : 1;
}
