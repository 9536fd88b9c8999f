/*
 * Keeps the application's view of one library device agent: a 32-slot array of opened device
 * objects indexed like the agent's device list, the vendor/product and USB-id filters copied into
 * each refresh configuration, and the index of the current device. RefreshDevices is the centre:
 * it takes the held devices out of their slots, has the agent rebuild its list, then puts each
 * held device back at the slot where its serial number now appears, dropping those that vanished.
 * The By-serial methods find the index under the process-wide client lock and hand it to their At
 * counterparts. The no-argument forms act on m_nCurrent.
 */
#include "UsbDeviceClient.h"

#include <cstring>

#include "ClientLock.h"

namespace {

// Views a narrow string as unsigned bytes, the form the _mbs* multibyte functions take.
const unsigned char* Mb(const char* psz) {
    return reinterpret_cast<const unsigned char*>(psz);
}

// Bounded copy of a filter: whole characters, at most 31 bytes, always terminated.
void CopyFilter(char (&szDest)[32], const char* pszSrc) {
    // A null source gives an empty filter, which BuildConfig reads as no vendor/product matching.
    if (pszSrc == nullptr) {
        szDest[0] = '\0';
        return;
    }
    // The copy is limited to 31 bytes, and when the source reaches that length no terminator is
    // written, so byte 31 is set here. E.g. a 40-byte source leaves at most 31 bytes copied and a
    // zero in byte 31.
    _mbsnbcpy(reinterpret_cast<unsigned char*>(szDest), Mb(pszSrc), sizeof(szDest) - 1);
    szDest[sizeof(szDest) - 1] = '\0';
}

}  // namespace

// Starts with no agent (CreateAgent makes it on demand), every slot empty, empty filters, no
// current device (-1) and the USB-id filter off.
C_UsbDeviceClient::C_UsbDeviceClient()
    : m_pAgent(nullptr),
      m_apDevices(),
      m_szVendor(),
      m_szProduct(),
      m_nCurrent(-1),
      m_bUsbIdFilter(0),
      m_wVendorId(0),
      m_wProductId(0),
      m_wBcdDevice(0) {}

// Releases the held devices before the agent that handed them out.
C_UsbDeviceClient::~C_UsbDeviceClient() {
    CloseAllDevices();
    if (m_pAgent != nullptr) {
        m_pAgent->Release();
        m_pAgent = nullptr;
    }
}

// An index is usable only if it lies in the 32-slot array and in the agent's current list; with no
// agent the count is 0, so every index fails.
bool C_UsbDeviceClient::InSlotRange(int nIndex) {
    return nIndex >= 0 && nIndex < kMaxDevices && nIndex < GetDeviceCount();
}

BOOL C_UsbDeviceClient::Refresh() {
    return RefreshDevicesOk(0, 0, 0);
}

int C_UsbDeviceClient::SetFilters(const char* pszVendor, const char* pszProduct) {
    CopyFilter(m_szVendor, pszVendor);
    CopyFilter(m_szProduct, pszProduct);
    return 1;
}

// Turns USB-id matching on for later refreshes; the values take effect only at the next
// BuildConfig, and only the constructor sets the flag to 0.
void C_UsbDeviceClient::SetUsbIdFilter(WORD wVendorId, WORD wProductId, WORD wBcdDevice) {
    m_bUsbIdFilter = 1;
    m_wVendorId = wVendorId;
    m_wProductId = wProductId;
    m_wBcdDevice = wBcdDevice;
}

int C_UsbDeviceClient::RefreshDevices(int nArg1, int nSearchParam, int nArg3) {
    CreateAgent();
    // Without an agent nothing is refreshed and the held slots are left as they are.
    if (m_pAgent == nullptr) return USBDEV_ERR_NO_AGENT;
    // Held until return, so no By-serial call sees the slots half moved.
    C_ClientLockGuard guard;

    I_QXUsbDevice* apHeld[kMaxDevices];
    // The held devices move to a local copy and the slots are cleared, because the new list may
    // order devices differently; each is put back only at the index the new list gives it.
    std::memcpy(apHeld, m_apDevices, sizeof(apHeld));
    std::memset(m_apDevices, 0, sizeof(m_apDevices));

    // Zero-initialised so that fields BuildConfig does not set reach the agent as 0.
    UsbAgentConfig config = {};
    config.nSearchParam = nSearchParam;
    BuildConfig(&config, nArg1, nArg3);
    const int nStatus = m_pAgent->RefreshDevices(&config);

    // On a failed refresh every held device is released and no device is current; the agent's
    // status is returned unchanged.
    if (!RefreshSucceeded(nStatus)) {
        for (I_QXUsbDevice*& pDevice : apHeld) {
            if (pDevice != nullptr) pDevice->Release();
            pDevice = nullptr;
        }
        m_nCurrent = -1;
        return nStatus;
    }

    // Held devices follow their serial number to wherever the new list has them. A new
    // configuration makes the agent build new objects for the same devices: the old object is
    // then given back and the agent's own opened in its place, so that a slot always holds the
    // object the agent lists there (the one its VerifyDevice identifies).
    const int nCount = m_pAgent->GetDeviceCount();
    // The current device is followed by its old slot i; if it is dropped, nothing is current
    // afterwards.
    int nNewCurrent = -1;
    for (int i = 0; i < kMaxDevices; ++i) {
        I_QXUsbDevice* pDevice = apHeld[i];
        if (pDevice == nullptr) continue;
        I_QXUsbDeviceInfo* piInfo = pDevice->GetDeviceInfo();
        // A device without info or serial cannot be matched: nFound stays -1 and it is released
        // below.
        const char* pszSerial = piInfo != nullptr ? piInfo->GetSerialNumber() : nullptr;
        int nFound = -1;
        for (int j = 0; pszSerial != nullptr && j < nCount; ++j) {
            I_QXUsbDeviceInfo* piListed = m_pAgent->GetDeviceInfo(j);
            const char* pszListed = piListed != nullptr ? piListed->GetSerialNumber() : nullptr;
            // Serials are compared ignoring case here; the first listed match wins.
            if (pszListed != nullptr && _mbsicmp(Mb(pszListed), Mb(pszSerial)) == 0) {
                nFound = j;
                break;
            }
        }
        // Released when its serial is gone, when its new index is past slot 31, or when an earlier
        // held device already took that slot.
        if (nFound < 0 || nFound >= kMaxDevices || m_apDevices[nFound] != nullptr) {
            pDevice->Release();
            continue;
        }
        // When the agent lists a different object at that index, the old one is released and the
        // agent's is opened with flag 1, as OpenDeviceAt does; if that open fails the slot stays
        // empty.
        if (!IsListedAt(pDevice, nFound)) {
            pDevice->Release();
            pDevice = nullptr;
            if (m_pAgent->OpenDevice(nFound, 1, &pDevice) != USBDEV_OK || pDevice == nullptr)
                continue;
        }
        // E.g. a device held in slot 2 whose serial the agent now lists at index 0 moves to slot
        // 0, and if slot 2 was current, m_nCurrent becomes 0.
        m_apDevices[nFound] = pDevice;
        if (i == m_nCurrent) nNewCurrent = nFound;
    }
    m_nCurrent = nNewCurrent;
    return nStatus;
}

bool C_UsbDeviceClient::IsListedAt(I_QXUsbDevice* pDevice, int nIndex) {
    I_QXUsbDevice* piListed = nullptr;
    // Opens with flag 0 only to learn which object is listed, then drops that reference at once;
    // the pointer is afterwards used only as an address to compare.
    if (m_pAgent->OpenDevice(nIndex, 0, &piListed) != USBDEV_OK || piListed == nullptr)
        return false;
    piListed->Release();
    return piListed == pDevice;
}

BOOL C_UsbDeviceClient::RefreshDevicesOk(int nArg1, int nSearchParam, int nArg3) {
    return RefreshSucceeded(RefreshDevices(nArg1, nSearchParam, nArg3));
}

bool C_UsbDeviceClient::RefreshSucceeded(int nStatus) {
    return nStatus == USBDEV_OK || nStatus == USBDEV_WARN_DRIVER_PENDING ||
           nStatus == USBDEV_WARN_ACCESS_DENIED;
}

// Zero without an agent, which makes every index-checked method fail before the first refresh.
int C_UsbDeviceClient::GetDeviceCount() {
    return m_pAgent != nullptr ? m_pAgent->GetDeviceCount() : 0;
}

const char* C_UsbDeviceClient::GetDeviceSerial(int nIndex) {
    // Null for an index outside the agent's list or an entry without info.
    if (m_pAgent == nullptr || nIndex < 0 || nIndex >= m_pAgent->GetDeviceCount()) return nullptr;
    I_QXUsbDeviceInfo* piInfo = m_pAgent->GetDeviceInfo(nIndex);
    return piInfo != nullptr ? piInfo->GetSerialNumber() : nullptr;
}

// Linear search with an exact, case-sensitive multibyte compare; the first match's index, or -1
// for a null or unlisted serial.
int C_UsbDeviceClient::FindDeviceSerial(const char* pszSerial) {
    if (pszSerial == nullptr) return -1;
    const int nCount = GetDeviceCount();
    for (int i = 0; i < nCount; ++i) {
        const char* pszListed = GetDeviceSerial(i);
        if (pszListed != nullptr && _mbscmp(Mb(pszListed), Mb(pszSerial)) == 0) return i;
    }
    return -1;
}

BOOL C_UsbDeviceClient::OpenDeviceAt(int nIndex) {
    if (!InSlotRange(nIndex)) return FALSE;
    // An already held slot only becomes current, with no call to the agent.
    if (m_apDevices[nIndex] != nullptr) {
        m_nCurrent = nIndex;
        return TRUE;
    }
    // The agent writes straight into the slot.
    if (m_pAgent->OpenDevice(nIndex, 1, &m_apDevices[nIndex]) != USBDEV_OK ||
        m_apDevices[nIndex] == nullptr) {
        // An agent that failed must not leave a half-handed-out device in the slot.
        m_apDevices[nIndex] = nullptr;
        return FALSE;
    }
    m_nCurrent = nIndex;
    return TRUE;
}

BOOL C_UsbDeviceClient::OpenDeviceBySerial(const char* pszSerial) {
    // The lock covers both the lookup and the open, so a concurrent refresh cannot move the device
    // in between.
    C_ClientLockGuard guard;
    const int nIndex = FindDeviceSerial(pszSerial);
    return nIndex >= 0 ? OpenDeviceAt(nIndex) : FALSE;
}

BOOL C_UsbDeviceClient::CloseDeviceAt(int nIndex) {
    // An in-range slot with nothing held still succeeds, and clears the current index if it was
    // current.
    if (!InSlotRange(nIndex)) return FALSE;
    if (I_QXUsbDevice* pDevice = m_apDevices[nIndex]) {
        pDevice->Close();
        pDevice->Release();
        m_apDevices[nIndex] = nullptr;
    }
    if (nIndex == m_nCurrent) m_nCurrent = -1;
    return TRUE;
}

BOOL C_UsbDeviceClient::CloseDeviceBySerial(const char* pszSerial) {
    C_ClientLockGuard guard;
    const int nIndex = FindDeviceSerial(pszSerial);
    return nIndex >= 0 ? CloseDeviceAt(nIndex) : FALSE;
}

BOOL C_UsbDeviceClient::CloseCurrentDevice() {
    // With no current device m_nCurrent is -1, which InSlotRange rejects, so this returns FALSE.
    return CloseDeviceAt(m_nCurrent);
}

void C_UsbDeviceClient::CloseAllDevices() {
    // Runs from the destructor and takes the process lock, which is why that lock outlives static
    // objects destroyed at exit.
    C_ClientLockGuard guard;
    for (I_QXUsbDevice*& pDevice : m_apDevices) {
        if (pDevice != nullptr) pDevice->Release();
        pDevice = nullptr;
    }
    m_nCurrent = -1;
}

I_QXUsbDeviceInfo* C_UsbDeviceClient::GetDeviceInfoAt(int nIndex) {
    // Any index in the agent's list works here, held or not, and beyond slot 31 too.
    if (m_pAgent == nullptr || nIndex < 0 || nIndex >= m_pAgent->GetDeviceCount()) return nullptr;
    return m_pAgent->GetDeviceInfo(nIndex);
}

I_QXUsbDeviceInfo* C_UsbDeviceClient::GetDeviceInfoBySerial(const char* pszSerial) {
    C_ClientLockGuard guard;
    const int nIndex = FindDeviceSerial(pszSerial);
    return nIndex >= 0 ? GetDeviceInfoAt(nIndex) : nullptr;
}

int C_UsbDeviceClient::SetLogOptions(int nLogLevel, const char* pszFolder) {
    // Creates the agent if needed, so logging can be set before the first refresh.
    CreateAgent();
    if (m_pAgent == nullptr) return USBDEV_ERR_NO_AGENT;
    return m_pAgent->SetLogOptions(nLogLevel, pszFolder);
}

I_QXUsbDevice* C_UsbDeviceClient::GetHeldDevice(int nIndex) const {
    // Reads a slot without the lock and without checking the agent's list; indexes outside 0..31
    // give null.
    return nIndex >= 0 && nIndex < kMaxDevices ? m_apDevices[nIndex] : nullptr;
}

int C_UsbDeviceClient::GetLastErrorCodeBySerial(const char* pszSerial, DWORD* pdwError) {
    C_ClientLockGuard guard;
    const int nIndex = FindDeviceSerial(pszSerial);
    // An unlisted serial gives USBDEV_ERR_BAD_INDEX.
    return nIndex >= 0 ? GetLastErrorCodeAt(nIndex, pdwError) : USBDEV_ERR_BAD_INDEX;
}

int C_UsbDeviceClient::GetLastErrorCode(DWORD* pdwError) {
    // m_nCurrent of -1 is rejected by the At method's range check.
    return GetLastErrorCodeAt(m_nCurrent, pdwError);
}

int C_UsbDeviceClient::GetLastSenseBySerial(const char* pszSerial, DWORD* pdwSense) {
    C_ClientLockGuard guard;
    const int nIndex = FindDeviceSerial(pszSerial);
    return nIndex >= 0 ? GetLastSenseAt(nIndex, pdwSense) : USBDEV_ERR_BAD_INDEX;
}

int C_UsbDeviceClient::GetLastSense(DWORD* pdwSense) {
    return GetLastSenseAt(m_nCurrent, pdwSense);
}

int C_UsbDeviceClient::VerifyDeviceBySerial(const char* pszSerial) {
    C_ClientLockGuard guard;
    const int nIndex = FindDeviceSerial(pszSerial);
    // Here an unlisted serial reports USBDEV_ERR_NO_DEVICE.
    return nIndex >= 0 ? VerifyDeviceAt(nIndex) : USBDEV_ERR_NO_DEVICE;
}

int C_UsbDeviceClient::VerifyDeviceAt(int nIndex) {
    // A listed but unopened device also gives USBDEV_ERR_BAD_INDEX; only a held slot reaches the
    // agent's check.
    if (!InSlotRange(nIndex) || m_apDevices[nIndex] == nullptr) return USBDEV_ERR_BAD_INDEX;
    return m_pAgent->VerifyDevice(nIndex);
}

// ---- mass storage ---------------------------------------------------------------------------
MassStorageFilter* C_MassStorageDeviceClient::GetFilterBlock() {
    // A function-local static, so its address stays valid after BuildConfig returns, as the
    // configuration's pFilter needs.
    static MassStorageFilter s_filter = {};
    return &s_filter;
}

BOOL C_MassStorageDeviceClient::CreateAgent() {
    // Made once per client; later calls keep the existing agent.
    if (m_pAgent != nullptr) return TRUE;
    m_pAgent = CreateMassStorageDeviceAgent();
    return m_pAgent != nullptr;
}

void C_MassStorageDeviceClient::BuildConfig(UsbAgentConfig* pConfig, int nArg1, int nArg3) {
    if (pConfig == nullptr) return;
    MassStorageFilter* pFilter = GetFilterBlock();
    // The arguments cross: nArg3 goes to nOption1 and nArg1 to nOption2.
    pFilter->nOption1 = nArg3;
    pFilter->nOption2 = nArg1;
    // Identity matching needs both filters non-empty; with either empty the flag is off and the
    // strings are not copied.
    pFilter->bMatchIdentity = m_szVendor[0] != '\0' && m_szProduct[0] != '\0';
    if (pFilter->bMatchIdentity) {
        // Whole 32-byte arrays are copied; CopyFilter has put a terminator in each.
        std::memcpy(pFilter->szVendor, m_szVendor, sizeof(pFilter->szVendor));
        std::memcpy(pFilter->szProduct, m_szProduct, sizeof(pFilter->szProduct));
    }
    // The USB-id fields are written only once SetUsbIdFilter has been called on this client.
    if (m_bUsbIdFilter) {
        pFilter->bMatchUsbId = m_bUsbIdFilter;
        pFilter->wVendorId = m_wVendorId;
        pFilter->wProductId = m_wProductId;
        pFilter->wBcdDevice = m_wBcdDevice;
    }
    std::memset(pFilter->abReserved, 0, sizeof(pFilter->abReserved));
    pConfig->nDeviceType = QXUSB_DEVTYPE_MASS_STORAGE;
    pConfig->pFilter = pFilter;
}

I_QXMassStorageDevice* C_MassStorageDeviceClient::HeldMassStorage(int nIndex, int* pnStatus) {
    // pnStatus must not be null: every path writes it.
    if (!InSlotRange(nIndex) || m_apDevices[nIndex] == nullptr) {
        *pnStatus = USBDEV_ERR_BAD_INDEX;
        return nullptr;
    }
    void* pvFace = nullptr;
    if (m_apDevices[nIndex]->QueryInterface(QXUSB_IID_MASS_STORAGE, &pvFace) != 0 ||
        pvFace == nullptr) {
        *pnStatus = USBDEV_ERR_FAILED;
        return nullptr;
    }
    *pnStatus = USBDEV_OK;
    return static_cast<I_QXMassStorageDevice*>(pvFace);
}

int C_MassStorageDeviceClient::GetLastErrorCodeAt(int nIndex, DWORD* pdwError) {
    int nStatus = USBDEV_OK;
    I_QXMassStorageDevice* piDevice = HeldMassStorage(nIndex, &nStatus);
    if (piDevice == nullptr) return nStatus;
    // Read from the device without the client lock; a null pdwError still returns USBDEV_OK.
    const DWORD dwError = piDevice->GetLastIOErr();
    if (pdwError != nullptr) *pdwError = dwError;
    return USBDEV_OK;
}

int C_MassStorageDeviceClient::GetLastSenseAt(int nIndex, DWORD* pdwSense) {
    int nStatus = USBDEV_OK;
    I_QXMassStorageDevice* piDevice = HeldMassStorage(nIndex, &nStatus);
    if (piDevice == nullptr) return nStatus;
    // Same pattern as the error code: the sense key is fetched, stored if asked for, and USBDEV_OK
    // returned.
    const DWORD dwSense = piDevice->GetLastSenseKey();
    if (pdwSense != nullptr) *pdwSense = dwSense;
    return USBDEV_OK;
}

int C_MassStorageDeviceClient::SendCommand(const BYTE* pbCdb, BOOL bDataOut, BYTE* pbData,
                                           DWORD dwLength, DWORD dwTimeOut, WORD wAttempts) {
    // With no current device (-1) HeldMassStorage makes this return USBDEV_ERR_BAD_INDEX.
    return SendCommandAt(m_nCurrent, pbCdb, bDataOut, pbData, dwLength, dwTimeOut, wAttempts);
}

int C_MassStorageDeviceClient::SendCommandBySerial(const char* pszSerial, const BYTE* pbCdb,
                                                   BOOL bDataOut, BYTE* pbData, DWORD dwLength,
                                                   DWORD dwTimeOut, WORD wAttempts) {
    int nIndex = -1;
    {
        // Only the lookup is locked.
        C_ClientLockGuard guard;
        nIndex = FindDeviceSerial(pszSerial);
    }
    // The command itself runs without the client lock: it may block for its whole time-out.
    if (nIndex < 0) return USBDEV_ERR_BAD_INDEX;
    return SendCommandAt(nIndex, pbCdb, bDataOut, pbData, dwLength, dwTimeOut, wAttempts);
}

int C_MassStorageDeviceClient::SendCommandAt(int nIndex, const BYTE* pbCdb, BOOL bDataOut,
                                             BYTE* pbData, DWORD dwLength, DWORD dwTimeOut,
                                             WORD wAttempts) {
    int nStatus = USBDEV_OK;
    I_QXMassStorageDevice* piDevice = HeldMassStorage(nIndex, &nStatus);
    if (piDevice == nullptr) return nStatus;
    // The CDB length is fixed at 16, so pbCdb must point to at least 16 bytes; bDataOut chooses
    // the write direction, otherwise the read.
    if (bDataOut) return piDevice->ScsiCmdWrite(pbCdb, 16, pbData, dwLength, dwTimeOut, wAttempts);
    return piDevice->ScsiCmdRead(pbCdb, 16, pbData, dwLength, dwTimeOut, wAttempts);
}
