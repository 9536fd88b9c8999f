// The stand-in "Hid.dll". As on Windows, every HidD_ call on a device is a control request on the
// collection's handle (so the endpoint records it and its fault rules apply), and the preparsed
// data is the driver's blob, which the HidP_ calls read. A handle that is no HID collection
// answers the requests with ERROR_INVALID_FUNCTION, an invalid one with ERROR_INVALID_HANDLE.
#include "platform/posix/hid.h"

#include <cstring>
#include <new>

#include "platform/sim/hid_device.h"
#include "platform/win32.h"

namespace {

// One report request: the caller's buffer goes to the driver as it is, report ID first.
BOOLEAN ReportRequest(HANDLE hDevice, DWORD dwCode, PVOID pReport, ULONG nLength) {
    // Set and get requests alike pass the report only as the output buffer, with no input buffer.
    // DeviceIoControl's BOOL is narrowed to TRUE or FALSE, and its last error is left for the
    // caller.
    DWORD dwReturned = 0;
    return DeviceIoControl(hDevice, dwCode, nullptr, 0, pReport, nLength, &dwReturned, nullptr)
               ? TRUE
               : FALSE;
}

// Both HidD_GetPreparsedData (for DescriptorSize) and HidD_GetAttributes (for the IDs) rely on
// this record. A failed request keeps DeviceIoControl's last error.
BOOLEAN CollectionInformation(HANDLE hDevice, HID_COLLECTION_INFORMATION* pInfo) {
    DWORD dwReturned = 0;
    if (!DeviceIoControl(hDevice, IOCTL_HID_GET_COLLECTION_INFORMATION, nullptr, 0, pInfo,
                         sizeof(*pInfo), &dwReturned, nullptr))
        return FALSE;
    // A reply shorter than the 12-byte record would leave fields at their zeroed defaults, so it
    // counts as bad data rather than success.
    if (dwReturned < sizeof(*pInfo)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return TRUE;
}

// The blob behind preparsed data handed out here, or null.
const vxsim::HidPreparsedBlob* BlobOf(PHIDP_PREPARSED_DATA data) {
    // Only pointers that HidD_GetPreparsedData registered get past the first test, so foreign
    // pointers are refused before any byte is read. The magic check then rejects a driver reply
    // that is not a blob.
    if (data == nullptr || !vxsim::hid::IsPreparsed(data)) return nullptr;
    const auto* blob = reinterpret_cast<const vxsim::HidPreparsedBlob*>(data);
    if (std::memcmp(blob->magic, vxsim::kHidPreparsedMagic, sizeof(blob->magic)) != 0)
        return nullptr;
    return blob;
}

}  // namespace

void WINAPI HidD_GetHidGuid(LPGUID HidGuid) {
    if (HidGuid != nullptr) *HidGuid = GUID_DEVINTERFACE_HID;
}

BOOLEAN WINAPI HidD_SetFeature(HANDLE HidDeviceObject, PVOID ReportBuffer,
                               ULONG ReportBufferLength) {
    return ReportRequest(HidDeviceObject, IOCTL_HID_SET_FEATURE, ReportBuffer, ReportBufferLength);
}

BOOLEAN WINAPI HidD_GetFeature(HANDLE HidDeviceObject, PVOID ReportBuffer,
                               ULONG ReportBufferLength) {
    return ReportRequest(HidDeviceObject, IOCTL_HID_GET_FEATURE, ReportBuffer, ReportBufferLength);
}

BOOLEAN WINAPI HidD_SetOutputReport(HANDLE HidDeviceObject, PVOID ReportBuffer,
                                    ULONG ReportBufferLength) {
    return ReportRequest(HidDeviceObject, IOCTL_HID_SET_OUTPUT_REPORT, ReportBuffer,
                         ReportBufferLength);
}

BOOLEAN WINAPI HidD_GetInputReport(HANDLE HidDeviceObject, PVOID ReportBuffer,
                                   ULONG ReportBufferLength) {
    return ReportRequest(HidDeviceObject, IOCTL_HID_GET_INPUT_REPORT, ReportBuffer,
                         ReportBufferLength);
}

BOOLEAN WINAPI HidD_GetPreparsedData(HANDLE HidDeviceObject, PHIDP_PREPARSED_DATA* PreparsedData) {
    if (PreparsedData == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    HID_COLLECTION_INFORMATION info = {};
    if (!CollectionInformation(HidDeviceObject, &info)) return FALSE;
    // DescriptorSize bounds the allocation: zero is refused, and so is anything above 0x10000. For
    // example, 0x10001 fails with ERROR_INVALID_DATA before anything is allocated.
    if (info.DescriptorSize == 0 || info.DescriptorSize > 0x10000) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // With nothrow, a failed allocation becomes FALSE with ERROR_NOT_ENOUGH_MEMORY instead of an
    // exception leaving a WINAPI entry point.
    BYTE* pBlob = new (std::nothrow) BYTE[info.DescriptorSize];
    if (pBlob == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    DWORD dwReturned = 0;
    if (!DeviceIoControl(HidDeviceObject, IOCTL_HID_GET_COLLECTION_DESCRIPTOR, nullptr, 0, pBlob,
                         info.DescriptorSize, &dwReturned, nullptr)) {
        // The driver's error is saved across delete[] so that nothing between the failure and the
        // return can replace it.
        DWORD dwError = GetLastError();
        delete[] pBlob;
        SetLastError(dwError);
        return FALSE;
    }
    // Registering the block before handing it out is what lets BlobOf and HidD_FreePreparsedData
    // accept it later. *PreparsedData is written only on success.
    vxsim::hid::TrackPreparsed(pBlob);
    *PreparsedData = reinterpret_cast<PHIDP_PREPARSED_DATA>(pBlob);
    return TRUE;
}

BOOLEAN WINAPI HidD_FreePreparsedData(PHIDP_PREPARSED_DATA PreparsedData) {
    // The block is deleted only when ForgetPreparsed reports it as known. Otherwise the call fails
    // with ERROR_INVALID_PARAMETER and nothing is freed.
    if (!vxsim::hid::ForgetPreparsed(PreparsedData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    delete[] reinterpret_cast<BYTE*>(PreparsedData);
    return TRUE;
}

BOOLEAN WINAPI HidD_GetAttributes(HANDLE HidDeviceObject, PHIDD_ATTRIBUTES Attributes) {
    if (Attributes == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    HID_COLLECTION_INFORMATION info = {};
    if (!CollectionInformation(HidDeviceObject, &info)) return FALSE;
    // Size is filled in here, not read from the caller. The IDs come straight from the collection
    // information.
    Attributes->Size = sizeof(HIDD_ATTRIBUTES);
    Attributes->VendorID = info.VendorID;
    Attributes->ProductID = info.ProductID;
    Attributes->VersionNumber = info.VersionNumber;
    return TRUE;
}

NTSTATUS WINAPI HidP_GetSpecificButtonCaps(HIDP_REPORT_TYPE, USAGE, USHORT, USAGE,
                                           PHIDP_BUTTON_CAPS, PUSHORT ButtonCapsLength,
                                           PHIDP_PREPARSED_DATA PreparsedData) {
    // Bad preparsed data is reported before the length is touched, so ButtonCapsLength stays as it
    // was. The filter arguments are ignored.
    if (BlobOf(PreparsedData) == nullptr) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    // The machine's collections declare no buttons.
    if (ButtonCapsLength != nullptr) *ButtonCapsLength = 0;
    return HIDP_STATUS_USAGE_NOT_FOUND;
}

NTSTATUS WINAPI HidP_GetSpecificValueCaps(HIDP_REPORT_TYPE, USAGE, USHORT, USAGE, PHIDP_VALUE_CAPS,
                                          PUSHORT ValueCapsLength,
                                          PHIDP_PREPARSED_DATA PreparsedData) {
    if (BlobOf(PreparsedData) == nullptr) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    if (ValueCapsLength != nullptr) *ValueCapsLength = 0;
    return HIDP_STATUS_USAGE_NOT_FOUND;
}

NTSTATUS WINAPI HidP_GetCaps(PHIDP_PREPARSED_DATA PreparsedData, PHIDP_CAPS Capabilities) {
    const vxsim::HidPreparsedBlob* blob = BlobOf(PreparsedData);
    if (blob == nullptr) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    // The capability record is copied whole from the driver's blob. A null Capabilities still
    // returns success.
    if (Capabilities != nullptr) *Capabilities = blob->caps;
    return HIDP_STATUS_SUCCESS;
}
