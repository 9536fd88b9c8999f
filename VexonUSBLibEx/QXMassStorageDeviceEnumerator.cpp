#include "QXMassStorageDeviceEnumerator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "QXUsbDeviceInfo.h"

namespace {

const char kUsbstorEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum\\USBSTOR";
const char kUsbstorServiceKey[] = "SYSTEM\\CurrentControlSet\\services\\USBSTOR\\Enum";
const int kSerialLength = 16;

const MassStorageFilter kNoFilter = {};

DWORD MajorVersion() {
    OSVERSIONINFOA version;
    std::memset(&version, 0, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    // Unknown counts as a current system: the pre-Vista checks are then skipped.
    if (!GetVersionExA(&version)) return 6;
    return version.dwMajorVersion;
}

// A string value read into a terminated buffer; false when it cannot be read.
bool ReadString(HKEY hKey, const char* pszName, char* pszBuffer, DWORD nBufferSize) {
    if (nBufferSize == 0) return false;
    DWORD dwType = 0;
    DWORD dwSize = nBufferSize - 1;
    pszBuffer[0] = '\0';
    if (RegQueryValueExA(hKey, pszName, nullptr, &dwType, reinterpret_cast<BYTE*>(pszBuffer),
                         &dwSize) != ERROR_SUCCESS)
        return false;
    if (dwSize > nBufferSize - 1) dwSize = nBufferSize - 1;
    pszBuffer[dwSize] = '\0';
    return true;
}

bool ReadDword(HKEY hKey, const char* pszName, DWORD* pdwValue) {
    DWORD dwType = 0;
    DWORD dwValue = 0;
    DWORD dwSize = sizeof(dwValue);
    if (RegQueryValueExA(hKey, pszName, nullptr, &dwType, reinterpret_cast<BYTE*>(&dwValue),
                         &dwSize) != ERROR_SUCCESS ||
        dwType != REG_DWORD || dwSize != sizeof(dwValue))
        return false;
    *pdwValue = dwValue;
    return true;
}

// Whether a storage instance ID ("AB123&0") names a child of the USB instance or parent ID
// prefix pszParent: it begins with it (letters compared without regard to case) and continues
// there with '&' or ends. A bare prefix test would give "AB123&0" to the device "AB12". An
// empty parent is nobody's.
bool IsChildInstance(const char* pszInstanceId, const char* pszParent) {
    const size_t nLength = std::strlen(pszParent);
    if (nLength == 0 || std::strlen(pszInstanceId) < nLength) return false;
    if (_mbsnbicmp(reinterpret_cast<const unsigned char*>(pszInstanceId),
                   reinterpret_cast<const unsigned char*>(pszParent), nLength) != 0)
        return false;
    return pszInstanceId[nLength] == '&' || pszInstanceId[nLength] == '\0';
}

// A lookup key: ASCII letters folded to lower case (IsChildInstance decides in the end).
std::string FoldedKey(const char* pszText, size_t nLength) {
    std::string sKey(pszText, nLength);
    for (char& ch : sKey)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return sKey;
}

// The device instance key of a USB path ("USB\\VID_...\\serial") under Enum, opened for reading;
// null when the path does not fit or the key is gone.
HKEY OpenEnumKey(const char* pszUsbPath) {
    char szKey[300];
    const int nKey =
        std::snprintf(szKey, sizeof(szKey), "SYSTEM\\CurrentControlSet\\Enum\\%s", pszUsbPath);
    HKEY hKey = nullptr;
    if (nKey < 0 || static_cast<size_t>(nKey) >= sizeof(szKey) ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, szKey, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return nullptr;
    return hKey;
}

}  // namespace

bool C_QXMassStorageDeviceEnumerator::ReadUsbStorList() {
    if (m_bUsbStorRead) return m_bUsbStorReadable;
    m_bUsbStorRead = true;
    HKEY hService = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUsbstorServiceKey, 0, KEY_QUERY_VALUE, &hService) !=
        ERROR_SUCCESS)
        return false;
    DWORD dwCount = 0;
    if (!ReadDword(hService, "Count", &dwCount)) {
        RegCloseKey(hService);
        return false;
    }
    for (DWORD i = 0; i < dwCount; ++i) {
        char szName[16];
        std::snprintf(szName, sizeof(szName), "%lu", static_cast<unsigned long>(i));
        char szUsbPath[256];
        if (!ReadString(hService, szName, szUsbPath, sizeof(szUsbPath))) break;
        // A stale entry (its device left while the list was read) says nothing about the
        // entries after it.
        HKEY hEntry = OpenEnumKey(szUsbPath);
        if (hEntry == nullptr) continue;
        char szPrefix[64];
        if (!ReadString(hEntry, "ParentIdPrefix", szPrefix, sizeof(szPrefix))) szPrefix[0] = '\0';
        RegCloseKey(hEntry);
        tagUsbStorEntry entry;
        entry.sUsbPath = szUsbPath;
        entry.sPrefix = szPrefix;
        const size_t nIndex = m_aUsbStor.size();
        const char* pLastSep = std::strrchr(szUsbPath, '\\');
        if (pLastSep != nullptr && pLastSep[1] != '\0')
            m_mapUsbStor.emplace(FoldedKey(pLastSep + 1, std::strlen(pLastSep + 1)), nIndex);
        if (szPrefix[0] != '\0')
            m_mapUsbStor.emplace(FoldedKey(szPrefix, std::strlen(szPrefix)), nIndex);
        m_aUsbStor.push_back(entry);
    }
    RegCloseKey(hService);
    m_bUsbStorReadable = true;
    return true;
}

C_QXMassStorageDeviceEnumerator::C_QXMassStorageDeviceEnumerator(const UsbAgentConfig* pConfig)
    : C_QXUsbDeviceEnumerator(pConfig) {}

C_QXMassStorageDeviceEnumerator::~C_QXMassStorageDeviceEnumerator() = default;

const MassStorageFilter& C_QXMassStorageDeviceEnumerator::Filter() const {
    if (m_pConfig == nullptr || m_pConfig->pFilter == nullptr) return kNoFilter;
    return *static_cast<const MassStorageFilter*>(m_pConfig->pFilter);
}

int C_QXMassStorageDeviceEnumerator::GetInterfaceClass(int nIndex, GUID* pGuid) {
    if (pGuid == nullptr) return 0;
    switch (nIndex) {
        case 0:
            *pGuid = GUID_DEVINTERFACE_DISK;
            return 1;
        case 1:
            *pGuid = GUID_DEVINTERFACE_CDROM;
            return 1;
        default:
            return 0;
    }
}

I_QXUsbDeviceInfo* C_QXMassStorageDeviceEnumerator::CreateDeviceInfo(
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A pDetail, const char* pszHardwareId) {
    if (pDetail == nullptr) return nullptr;
    // The path: ...usbstor#disk&ven_<v>&prod_<p>&rev_<r>#<instance ID>#{<class>}
    const char* pszPath = pDetail->DevicePath;
    const char* pRev = std::strstr(pszPath, "rev");
    if (pRev == nullptr) return nullptr;
    const char* pFirst = std::strchr(pRev, '#');
    if (pFirst == nullptr) return nullptr;
    const char* pSecond = std::strchr(pFirst + 1, '#');
    if (pSecond == nullptr) return nullptr;

    // Instance IDs are at most 200 characters; a longer one is no device's.
    char szInstanceId[256];
    const size_t nInstanceLength = static_cast<size_t>(pSecond - (pFirst + 1));
    if (nInstanceLength >= sizeof(szInstanceId)) return nullptr;
    std::memcpy(szInstanceId, pFirst + 1, nInstanceLength);
    szInstanceId[nInstanceLength] = '\0';

    if (!CheckConfigFlags(szInstanceId, pszHardwareId)) return nullptr;

    WORD wHub = 0xFFFF, wPort = 0xFFFF, wVendorId = 0xFFFF, wProductId = 0xFFFF;
    char szDriver[256] = {};
    if (!FindUsbStorParent(szInstanceId, &wHub, &wPort, &wVendorId, &wProductId, szDriver,
                           sizeof(szDriver)))
        return nullptr;

    C_QXUsbDeviceInfo* pInfo = new (std::nothrow) C_QXUsbDeviceInfo;
    if (pInfo == nullptr) return nullptr;
    const MassStorageFilter& filter = Filter();

    // The serial number: 16 characters after the instance ID's '#', running on past its end
    // when the instance ID is shorter (the path itself may end sooner).
    char szSerial[kSerialLength + 1];
    std::strncpy(szSerial, pFirst + 1, kSerialLength);
    szSerial[kSerialLength] = '\0';
    // The filter's strings need not be terminated within their 32 bytes.
    char szVendor[sizeof(filter.szVendor) + 1] = {};
    char szProduct[sizeof(filter.szProduct) + 1] = {};
    std::memcpy(szVendor, filter.szVendor, sizeof(filter.szVendor));
    std::memcpy(szProduct, filter.szProduct, sizeof(filter.szProduct));

    pInfo->SetVid(wVendorId);
    pInfo->SetPid(wProductId);
    pInfo->SetSerialNumber(szSerial);
    pInfo->SetDevicePath(pszPath);
    pInfo->SetHardwareId(pszHardwareId);
    pInfo->SetVendorString(szVendor);
    pInfo->SetProductString(szProduct);
    pInfo->SetDeviceType(m_pConfig != nullptr ? m_pConfig->nDeviceType
                                              : QXUSB_DEVTYPE_MASS_STORAGE);
    pInfo->SetSearchParam(m_pConfig != nullptr ? m_pConfig->nSearchParam : 0);
    pInfo->SetOption1(filter.nOption1);
    pInfo->SetOption2(filter.nOption2);
    pInfo->SetHubPort(static_cast<short>(wHub), static_cast<short>(wPort));
    pInfo->SetDriverKeyName(szDriver);
    pInfo->SetMatchIdentity(filter.bMatchIdentity);

    if (filter.bMatchUsbId && static_cast<WORD>(pInfo->GetDeviceRevision()) != filter.wBcdDevice) {
        delete pInfo;
        return nullptr;
    }
    return pInfo;
}

int C_QXMassStorageDeviceEnumerator::CheckConfigFlags(const char* pszInstanceId,
                                                      const char* pszHardwareId) {
    if (MajorVersion() > 5) return 1;
    if (pszInstanceId == nullptr) return 0;

    HKEY hUsbstor = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUsbstorEnumKey, 0, KEY_READ, &hUsbstor) != ERROR_SUCCESS)
        return 0;
    const size_t nHardwareIdLength = pszHardwareId != nullptr ? std::strlen(pszHardwareId) : 0;
    for (DWORD dwIndex = 0;; ++dwIndex) {
        char szSubKey[512];
        DWORD dwSubKeySize = sizeof(szSubKey);
        if (RegEnumKeyExA(hUsbstor, dwIndex, szSubKey, &dwSubKeySize, nullptr, nullptr, nullptr,
                          nullptr) != ERROR_SUCCESS)
            break;
        szSubKey[sizeof(szSubKey) - 1] = '\0';
        char szPath[1024];
        const int nPath = std::snprintf(szPath, sizeof(szPath), "%s\\%s\\%s", kUsbstorEnumKey,
                                        szSubKey, pszInstanceId);
        if (nPath < 0 || static_cast<size_t>(nPath) >= sizeof(szPath)) continue;
        HKEY hDevice = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, szPath, 0, KEY_READ, &hDevice) != ERROR_SUCCESS)
            continue;
        // A list of strings; two spare zero bytes end it whatever was stored.
        char szHardwareIds[512 + 2] = {};
        DWORD dwType = 0;
        DWORD dwSize = 512;
        const bool bMatch =
            nHardwareIdLength > 0 &&
            RegQueryValueExA(hDevice, "HardwareID", nullptr, &dwType,
                             reinterpret_cast<BYTE*>(szHardwareIds), &dwSize) == ERROR_SUCCESS &&
            std::strncmp(szHardwareIds, pszHardwareId, nHardwareIdLength) == 0;
        if (bMatch) {
            DWORD dwConfigFlags = 0;
            const bool bInstalled =
                ReadDword(hDevice, "ConfigFlags", &dwConfigFlags) && dwConfigFlags == 0;
            RegCloseKey(hDevice);
            RegCloseKey(hUsbstor);
            if (bInstalled) return 1;
            SetStatus(USBDEV_WARN_DRIVER_PENDING);
            return 0;
        }
        RegCloseKey(hDevice);
    }
    RegCloseKey(hUsbstor);
    return 0;
}

int C_QXMassStorageDeviceEnumerator::FindUsbStorParent(const char* pszInstanceId, WORD* pwHub,
                                                       WORD* pwPort, WORD* pwVendorId,
                                                       WORD* pwProductId, char* pszDriver,
                                                       DWORD nDriverSize) {
    if (pszInstanceId == nullptr || pwHub == nullptr || pwPort == nullptr ||
        pwVendorId == nullptr || pwProductId == nullptr)
        return 0;
    if (!ReadUsbStorList()) return 0;
    const MassStorageFilter& filter = Filter();
    const bool bModern = MajorVersion() > 5;

    // The entries whose instance ID or prefix begins the storage instance ID up to one of its
    // '&' (or whole), in list order: the first that fits is the parent, as in a walk of the list.
    std::vector<size_t> aCandidates;
    const size_t nInstance = std::strlen(pszInstanceId);
    for (size_t nEnd = 1; nEnd <= nInstance; ++nEnd) {
        if (nEnd < nInstance && pszInstanceId[nEnd] != '&') continue;
        const auto range = m_mapUsbStor.equal_range(FoldedKey(pszInstanceId, nEnd));
        for (auto it = range.first; it != range.second; ++it) aCandidates.push_back(it->second);
    }
    std::sort(aCandidates.begin(), aCandidates.end());
    aCandidates.erase(std::unique(aCandidates.begin(), aCandidates.end()), aCandidates.end());

    int nResult = 0;
    for (size_t nCandidate : aCandidates) {
        const tagUsbStorEntry& entry = m_aUsbStor[nCandidate];
        char szUsbPath[256];
        std::snprintf(szUsbPath, sizeof(szUsbPath), "%s", entry.sUsbPath.c_str());
        const char* pLastSep = std::strrchr(szUsbPath, '\\');
        if (pLastSep == nullptr || pLastSep[1] == '\0') continue;
        if (!IsChildInstance(pszInstanceId, pLastSep + 1) &&
            !IsChildInstance(pszInstanceId, entry.sPrefix.c_str()))
            continue;
        HKEY hEntry = OpenEnumKey(szUsbPath);
        if (hEntry == nullptr) continue;

        unsigned int nVendorId = *pwVendorId;
        unsigned int nProductId = *pwProductId;
        // sscanf leaves a field it cannot parse as it was.
        if (!bModern) {
            std::sscanf(szUsbPath, "USB\\Vid_%04X&Pid_%04X", &nVendorId, &nProductId);
        } else {
            std::sscanf(szUsbPath, "USB\\VID_%04X&PID_%04X", &nVendorId, &nProductId);
            char szLocation[256];
            if (!ReadString(hEntry, "LocationInformation", szLocation, sizeof(szLocation))) {
                RegCloseKey(hEntry);
                continue;
            }
            unsigned int nPort = *pwPort;
            unsigned int nHub = *pwHub;
            // Windows writes both numbers in decimal ("Port_#0010" is port 10). The port is
            // the one the hub walk reports; the hub number is the hub driver's own: the walk's
            // for hubs of the usbhub list, while the walk numbers the USB 3 hub driver's hubs
            // after that list, so for those the two may differ.
            std::sscanf(szLocation, "Port_#%4u.Hub_#%4u", &nPort, &nHub);
            *pwPort = static_cast<WORD>(nPort);
            *pwHub = static_cast<WORD>(nHub);
        }
        *pwVendorId = static_cast<WORD>(nVendorId);
        *pwProductId = static_cast<WORD>(nProductId);

        if (!filter.bMatchUsbId ||
            (filter.wVendorId == *pwVendorId && filter.wProductId == *pwProductId)) {
            if (pszDriver != nullptr && nDriverSize > 0 &&
                !ReadString(hEntry, "Driver", pszDriver, nDriverSize))
                pszDriver[0] = '\0';
            RegCloseKey(hEntry);
            char szLine[512];
            std::snprintf(szLine, sizeof(szLine),
                          "[QXUSB]Found Hub/Port ! ParentID: %s Driver: %s VID: 0x%x PID: 0x%x "
                          "Hub: %d Port: %d",
                          pszInstanceId, pszDriver != nullptr ? pszDriver : "",
                          static_cast<unsigned>(*pwVendorId), static_cast<unsigned>(*pwProductId),
                          static_cast<int>(*pwHub), static_cast<int>(*pwPort));
            OutputDebugStringA(szLine);
            nResult = 1;
            break;
        }
        RegCloseKey(hEntry);
    }
    return nResult;
}
