// Run-time binding of the HID class library "Hid.dll". The library is not linked at build time:
// the one process-wide binding g_HidApi loads it and looks up its entry points, and the
// HidApi_* forwarders below are what the rest of the device library calls. When the library
// or an entry point is missing the forwarders return a fixed failure value, and each failed
// load attempt made on behalf of a caller warns the user.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/win32.h"

class C_HidApiWrapper {
public:
    // The entry points' own signatures.
    typedef void(WINAPI* PFN_GetHidGuid)(LPGUID pHidGuid);
    typedef BOOLEAN(WINAPI* PFN_Report)(HANDLE hDevice, PVOID pReport, ULONG nReportLength);
    typedef BOOLEAN(WINAPI* PFN_FreePreparsedData)(PHIDP_PREPARSED_DATA pPreparsedData);
    typedef BOOLEAN(WINAPI* PFN_GetPreparsedData)(HANDLE hDevice,
                                                  PHIDP_PREPARSED_DATA* ppPreparsedData);
    typedef BOOLEAN(WINAPI* PFN_GetAttributes)(HANDLE hDevice, PHIDD_ATTRIBUTES pAttributes);
    typedef NTSTATUS(WINAPI* PFN_GetSpecificButtonCaps)(HIDP_REPORT_TYPE nReportType,
                                                        USAGE wUsagePage, USHORT wLinkCollection,
                                                        USAGE wUsage, PHIDP_BUTTON_CAPS pCaps,
                                                        PUSHORT pwCapsLength,
                                                        PHIDP_PREPARSED_DATA pPreparsedData);
    typedef NTSTATUS(WINAPI* PFN_GetSpecificValueCaps)(HIDP_REPORT_TYPE nReportType,
                                                       USAGE wUsagePage, USHORT wLinkCollection,
                                                       USAGE wUsage, PHIDP_VALUE_CAPS pCaps,
                                                       PUSHORT pwCapsLength,
                                                       PHIDP_PREPARSED_DATA pPreparsedData);
    typedef NTSTATUS(WINAPI* PFN_GetCaps)(PHIDP_PREPARSED_DATA pPreparsedData, PHIDP_CAPS pCaps);

    // One silent attempt to load and bind.
    C_HidApiWrapper();
    virtual ~C_HidApiWrapper();

    C_HidApiWrapper(const C_HidApiWrapper&) = delete;
    C_HidApiWrapper& operator=(const C_HidApiWrapper&) = delete;

    // Loaded: returns at once. Otherwise tries again, warning the user when the library still
    // cannot be found. Threads that find it not loaded at the same time take turns: the library
    // is loaded and bound once, and a thread that waited for that uses it.
    void EnsureLoaded();
    // Whether the library is loaded and bound (the entry points may then be read on any thread).
    int IsLoaded() const;

    // The process-wide binding, made on first use and never destroyed, so that static objects
    // may use HID devices while statics are built and destroyed, in whatever order the
    // toolchain runs them. The forwarders below reach it through here.
    static C_HidApiWrapper& TheBinding();

private:
    friend void HidApi_GetHidGuid(LPGUID);
    friend BOOLEAN HidApi_SetFeature(HANDLE, PVOID, ULONG);
    friend BOOLEAN HidApi_GetFeature(HANDLE, PVOID, ULONG);
    friend BOOLEAN HidApi_SetOutputReport(HANDLE, PVOID, ULONG);
    friend BOOLEAN HidApi_GetInputReport(HANDLE, PVOID, ULONG);
    friend BOOLEAN HidApi_FreePreparsedData(PHIDP_PREPARSED_DATA);
    friend BOOLEAN HidApi_GetPreparsedData(HANDLE, PHIDP_PREPARSED_DATA*);
    friend BOOLEAN HidApi_GetAttributes(HANDLE, PHIDD_ATTRIBUTES);
    friend NTSTATUS HidApi_GetSpecificButtonCaps(HIDP_REPORT_TYPE, USAGE, USHORT, USAGE,
                                                 PHIDP_BUTTON_CAPS, PUSHORT, PHIDP_PREPARSED_DATA);
    friend NTSTATUS HidApi_GetSpecificValueCaps(HIDP_REPORT_TYPE, USAGE, USHORT, USAGE,
                                                PHIDP_VALUE_CAPS, PUSHORT, PHIDP_PREPARSED_DATA);
    friend NTSTATUS HidApi_GetCaps(PHIDP_PREPARSED_DATA, PHIDP_CAPS);

    void LoadHidLibrary();
    void BindFunctions();

    HMODULE m_hHidDll;
    PFN_GetHidGuid m_pfnGetHidGuid;
    PFN_Report m_pfnSetFeature;
    PFN_Report m_pfnGetFeature;
    PFN_Report m_pfnSetOutputReport;
    PFN_Report m_pfnGetInputReport;
    PFN_FreePreparsedData m_pfnFreePreparsedData;
    PFN_GetPreparsedData m_pfnGetPreparsedData;
    PFN_GetAttributes m_pfnGetAttributes;
    PFN_GetSpecificButtonCaps m_pfnGetSpecificButtonCaps;
    PFN_GetSpecificValueCaps m_pfnGetSpecificValueCaps;
    PFN_GetCaps m_pfnGetCaps;
    // Set once the library is loaded and bound; the entry points are written before it.
    std::atomic<int> m_bLoaded;
    // Taken by a load attempt made for a caller.
    std::mutex m_loadLock;
};

// The process-wide binding (TheBinding), made during static initialisation with its silent first
// attempt. For code that runs after static initialisation.
extern C_HidApiWrapper& g_HidApi;

// Failure value of the HidP_ forwarders when their entry point is not bound: what the driver
// answers for invalid preparsed data.
#define HIDAPI_UNBOUND_STATUS ((NTSTATUS)0xC0110001)

// The forwarders: the entry point's parameters and result; FALSE (or HIDAPI_UNBOUND_STATUS) when
// the entry point is not bound. HidApi_GetHidGuid then leaves *pHidGuid as it was.
void HidApi_GetHidGuid(LPGUID pHidGuid);
BOOLEAN HidApi_SetFeature(HANDLE hDevice, PVOID pReport, ULONG nReportLength);
BOOLEAN HidApi_GetFeature(HANDLE hDevice, PVOID pReport, ULONG nReportLength);
BOOLEAN HidApi_SetOutputReport(HANDLE hDevice, PVOID pReport, ULONG nReportLength);
BOOLEAN HidApi_GetInputReport(HANDLE hDevice, PVOID pReport, ULONG nReportLength);
BOOLEAN HidApi_FreePreparsedData(PHIDP_PREPARSED_DATA pPreparsedData);
BOOLEAN HidApi_GetPreparsedData(HANDLE hDevice, PHIDP_PREPARSED_DATA* ppPreparsedData);
BOOLEAN HidApi_GetAttributes(HANDLE hDevice, PHIDD_ATTRIBUTES pAttributes);
NTSTATUS HidApi_GetSpecificButtonCaps(HIDP_REPORT_TYPE nReportType, USAGE wUsagePage,
                                      USHORT wLinkCollection, USAGE wUsage, PHIDP_BUTTON_CAPS pCaps,
                                      PUSHORT pwCapsLength, PHIDP_PREPARSED_DATA pPreparsedData);
NTSTATUS HidApi_GetSpecificValueCaps(HIDP_REPORT_TYPE nReportType, USAGE wUsagePage,
                                     USHORT wLinkCollection, USAGE wUsage, PHIDP_VALUE_CAPS pCaps,
                                     PUSHORT pwCapsLength, PHIDP_PREPARSED_DATA pPreparsedData);
NTSTATUS HidApi_GetCaps(PHIDP_PREPARSED_DATA pPreparsedData, PHIDP_CAPS pCaps);
