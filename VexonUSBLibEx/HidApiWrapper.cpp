#include "HidApiWrapper.h"

#include <cstdio>
#include <cstring>

C_HidApiWrapper& g_HidApi = C_HidApiWrapper::TheBinding();

namespace {

const char kHidLibraryName[] = "Hid.dll";

// GetProcAddress hands out a generic entry point; going through the generic function type
// (which every function pointer converts to and from) says the cast is meant.
template <typename TFunction>
TFunction BindEntry(HMODULE hModule, const char* pszName) {
    FARPROC pfn = GetProcAddress(hModule, pszName);
    return reinterpret_cast<TFunction>(reinterpret_cast<void (*)(void)>(pfn));
}

// Splits a full path into its drive ("C:", at most 2 characters) and its folder (up to and
// including the last separator) the way the C runtime's path splitter does. False when a part
// does not fit its buffer: a cut folder would name some other place.
bool SplitDriveAndFolder(const char* pszPath, char (&szDrive)[3], char (&szDir)[256]) {
    szDrive[0] = '\0';
    szDir[0] = '\0';
    const char* p = pszPath;
    if (p[0] != '\0' && p[1] == ':') {
        szDrive[0] = p[0];
        szDrive[1] = ':';
        szDrive[2] = '\0';
        p += 2;
    }
    const char* pLastSep = nullptr;
    for (const char* q = p; *q != '\0'; ++q) {
        if (*q == '\\' || *q == '/') pLastSep = q;
    }
    if (pLastSep == nullptr) return true;
    size_t nDirLen = static_cast<size_t>(pLastSep - p) + 1;
    if (nDirLen >= sizeof(szDir)) return false;
    std::memcpy(szDir, p, nDirLen);
    szDir[nDirLen] = '\0';
    return true;
}

// Every forwarder: make sure the library was tried, then call the bound entry, or answer the
// entry's failure value when it is not bound. The entry is read only once the library is known
// to be loaded and bound.
template <typename TFunction, typename TResult, typename... TArgs>
TResult CallBound(TFunction C_HidApiWrapper::*pMember, TResult failure, TArgs... args) {
    C_HidApiWrapper& binding = C_HidApiWrapper::TheBinding();
    binding.EnsureLoaded();
    if (!binding.IsLoaded()) return failure;
    TFunction pfn = binding.*pMember;
    return pfn != nullptr ? pfn(args...) : failure;
}

}  // namespace

C_HidApiWrapper::C_HidApiWrapper()
    : m_hHidDll(nullptr),
      m_pfnGetHidGuid(nullptr),
      m_pfnSetFeature(nullptr),
      m_pfnGetFeature(nullptr),
      m_pfnSetOutputReport(nullptr),
      m_pfnGetInputReport(nullptr),
      m_pfnFreePreparsedData(nullptr),
      m_pfnGetPreparsedData(nullptr),
      m_pfnGetAttributes(nullptr),
      m_pfnGetSpecificButtonCaps(nullptr),
      m_pfnGetSpecificValueCaps(nullptr),
      m_pfnGetCaps(nullptr),
      m_bLoaded(0) {
    // Silent: this runs before the program has a window, and most programs never use HID.
    LoadHidLibrary();
    if (m_hHidDll != nullptr) {
        BindFunctions();
        m_bLoaded.store(1, std::memory_order_release);
    }
}

C_HidApiWrapper& C_HidApiWrapper::TheBinding() {
    static C_HidApiWrapper* const s_pBinding = new C_HidApiWrapper;
    return *s_pBinding;
}

C_HidApiWrapper::~C_HidApiWrapper() {
    if (m_hHidDll != nullptr) {
        FreeLibrary(m_hHidDll);
        m_hHidDll = nullptr;
    }
}

// Two callers (the program's thread and a reader, two programs' threads) may find the library
// not loaded at once: without turns both would load it (a reference never given back) and
// write the entry points while the other reads them.
void C_HidApiWrapper::EnsureLoaded() {
    if (IsLoaded()) return;
    int bLoaded;
    {
        std::lock_guard<std::mutex> guard(m_loadLock);
        if (m_hHidDll == nullptr) {
            LoadHidLibrary();
            if (m_hHidDll != nullptr) {
                BindFunctions();
                m_bLoaded.store(1, std::memory_order_release);
            }
        }
        bLoaded = m_hHidDll != nullptr;
    }
    // Told outside the turn: the box runs this thread's messages, and what they start may call
    // here again.
    if (!bLoaded)
        MessageBoxA(nullptr, "Unable to load 'Hid.dll' !!!", "VexonUsbLib.dll",
                    MB_OK | MB_ICONWARNING);
}

int C_HidApiWrapper::IsLoaded() const {
    return m_bLoaded.load(std::memory_order_acquire);
}

void C_HidApiWrapper::LoadHidLibrary() {
    // First attempt: the system's copy, by its full path. A bare name would search the program's
    // own folder first, and a Hid.dll dropped there would run inside a process that runs with
    // administrator rights.
    HMODULE hModule = NULL;
    char szSystem[MAX_PATH];
    const UINT nSystem = GetSystemDirectoryA(szSystem, MAX_PATH);
    if (nSystem > 0 && nSystem < MAX_PATH) {
        char szPath[MAX_PATH];
        const char* pszSep = szSystem[nSystem - 1] == '\\' ? "" : "\\";
        const int nPath =
            std::snprintf(szPath, sizeof(szPath), "%s%s%s", szSystem, pszSep, kHidLibraryName);
        if (nPath > 0 && static_cast<size_t>(nPath) < sizeof(szPath))
            hModule = LoadLibraryA(szPath);
    }
    if (hModule == NULL) {
        // Second attempt: a copy in the program's own folder.
        char szModule[MAX_PATH] = {};
        DWORD nLen = GetModuleFileNameA(nullptr, szModule, MAX_PATH);
        char szDrive[3];
        char szDir[256];
        // A truncated module name (nLen == MAX_PATH) would give the wrong folder.
        if (nLen > 0 && nLen < MAX_PATH && SplitDriveAndFolder(szModule, szDrive, szDir)) {
            char szPath[MAX_PATH];
            size_t nDrive = std::strlen(szDrive);
            size_t nDir = std::strlen(szDir);
            if (nDrive + nDir + sizeof(kHidLibraryName) <= sizeof(szPath)) {
                std::memcpy(szPath, szDrive, nDrive);
                std::memcpy(szPath + nDrive, szDir, nDir);
                std::memcpy(szPath + nDrive + nDir, kHidLibraryName, sizeof(kHidLibraryName));
                hModule = LoadLibraryA(szPath);
            }
        }
    }
    m_hHidDll = hModule;
}

void C_HidApiWrapper::BindFunctions() {
    m_pfnGetHidGuid = BindEntry<PFN_GetHidGuid>(m_hHidDll, "HidD_GetHidGuid");
    m_pfnSetFeature = BindEntry<PFN_Report>(m_hHidDll, "HidD_SetFeature");
    m_pfnGetFeature = BindEntry<PFN_Report>(m_hHidDll, "HidD_GetFeature");
    m_pfnSetOutputReport = BindEntry<PFN_Report>(m_hHidDll, "HidD_SetOutputReport");
    m_pfnGetInputReport = BindEntry<PFN_Report>(m_hHidDll, "HidD_GetInputReport");
    m_pfnFreePreparsedData = BindEntry<PFN_FreePreparsedData>(m_hHidDll, "HidD_FreePreparsedData");
    m_pfnGetPreparsedData = BindEntry<PFN_GetPreparsedData>(m_hHidDll, "HidD_GetPreparsedData");
    m_pfnGetAttributes = BindEntry<PFN_GetAttributes>(m_hHidDll, "HidD_GetAttributes");
    m_pfnGetSpecificButtonCaps =
        BindEntry<PFN_GetSpecificButtonCaps>(m_hHidDll, "HidP_GetSpecificButtonCaps");
    m_pfnGetSpecificValueCaps =
        BindEntry<PFN_GetSpecificValueCaps>(m_hHidDll, "HidP_GetSpecificValueCaps");
    m_pfnGetCaps = BindEntry<PFN_GetCaps>(m_hHidDll, "HidP_GetCaps");
}

void HidApi_GetHidGuid(LPGUID pHidGuid) {
    C_HidApiWrapper& binding = C_HidApiWrapper::TheBinding();
    binding.EnsureLoaded();
    if (binding.IsLoaded() && binding.m_pfnGetHidGuid != nullptr) binding.m_pfnGetHidGuid(pHidGuid);
}

BOOLEAN HidApi_SetFeature(HANDLE hDevice, PVOID pReport, ULONG nReportLength) {
    return CallBound(&C_HidApiWrapper::m_pfnSetFeature, static_cast<BOOLEAN>(FALSE), hDevice,
                     pReport, nReportLength);
}

BOOLEAN HidApi_GetFeature(HANDLE hDevice, PVOID pReport, ULONG nReportLength) {
    return CallBound(&C_HidApiWrapper::m_pfnGetFeature, static_cast<BOOLEAN>(FALSE), hDevice,
                     pReport, nReportLength);
}

BOOLEAN HidApi_SetOutputReport(HANDLE hDevice, PVOID pReport, ULONG nReportLength) {
    return CallBound(&C_HidApiWrapper::m_pfnSetOutputReport, static_cast<BOOLEAN>(FALSE), hDevice,
                     pReport, nReportLength);
}

BOOLEAN HidApi_GetInputReport(HANDLE hDevice, PVOID pReport, ULONG nReportLength) {
    return CallBound(&C_HidApiWrapper::m_pfnGetInputReport, static_cast<BOOLEAN>(FALSE), hDevice,
                     pReport, nReportLength);
}

BOOLEAN HidApi_FreePreparsedData(PHIDP_PREPARSED_DATA pPreparsedData) {
    return CallBound(&C_HidApiWrapper::m_pfnFreePreparsedData, static_cast<BOOLEAN>(FALSE),
                     pPreparsedData);
}

BOOLEAN HidApi_GetPreparsedData(HANDLE hDevice, PHIDP_PREPARSED_DATA* ppPreparsedData) {
    return CallBound(&C_HidApiWrapper::m_pfnGetPreparsedData, static_cast<BOOLEAN>(FALSE), hDevice,
                     ppPreparsedData);
}

BOOLEAN HidApi_GetAttributes(HANDLE hDevice, PHIDD_ATTRIBUTES pAttributes) {
    return CallBound(&C_HidApiWrapper::m_pfnGetAttributes, static_cast<BOOLEAN>(FALSE), hDevice,
                     pAttributes);
}

NTSTATUS HidApi_GetSpecificButtonCaps(HIDP_REPORT_TYPE nReportType, USAGE wUsagePage,
                                      USHORT wLinkCollection, USAGE wUsage, PHIDP_BUTTON_CAPS pCaps,
                                      PUSHORT pwCapsLength, PHIDP_PREPARSED_DATA pPreparsedData) {
    return CallBound(&C_HidApiWrapper::m_pfnGetSpecificButtonCaps,
                     static_cast<NTSTATUS>(HIDAPI_UNBOUND_STATUS), nReportType, wUsagePage,
                     wLinkCollection, wUsage, pCaps, pwCapsLength, pPreparsedData);
}

NTSTATUS HidApi_GetSpecificValueCaps(HIDP_REPORT_TYPE nReportType, USAGE wUsagePage,
                                     USHORT wLinkCollection, USAGE wUsage, PHIDP_VALUE_CAPS pCaps,
                                     PUSHORT pwCapsLength, PHIDP_PREPARSED_DATA pPreparsedData) {
    return CallBound(&C_HidApiWrapper::m_pfnGetSpecificValueCaps,
                     static_cast<NTSTATUS>(HIDAPI_UNBOUND_STATUS), nReportType, wUsagePage,
                     wLinkCollection, wUsage, pCaps, pwCapsLength, pPreparsedData);
}

NTSTATUS HidApi_GetCaps(PHIDP_PREPARSED_DATA pPreparsedData, PHIDP_CAPS pCaps) {
    return CallBound(&C_HidApiWrapper::m_pfnGetCaps, static_cast<NTSTATUS>(HIDAPI_UNBOUND_STATUS),
                     pPreparsedData, pCaps);
}
