// The stand-in "Hid.dll". The simulated machine has no HID devices yet, so every device request
// is answered as the driver answers a handle that is not a HID collection.
#include "platform/posix/hid.h"

#include "platform/posix/kernel32.h"

namespace {

BOOLEAN NotAHidDevice(HANDLE hDevice) {
    SetLastError(hDevice == nullptr || hDevice == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE
                                                                       : ERROR_INVALID_FUNCTION);
    return FALSE;
}

}  // namespace

void WINAPI HidD_GetHidGuid(LPGUID HidGuid) {
    if (HidGuid != nullptr) *HidGuid = GUID_DEVINTERFACE_HID;
}

BOOLEAN WINAPI HidD_SetFeature(HANDLE HidDeviceObject, PVOID, ULONG) {
    return NotAHidDevice(HidDeviceObject);
}

BOOLEAN WINAPI HidD_GetFeature(HANDLE HidDeviceObject, PVOID, ULONG) {
    return NotAHidDevice(HidDeviceObject);
}

BOOLEAN WINAPI HidD_SetOutputReport(HANDLE HidDeviceObject, PVOID, ULONG) {
    return NotAHidDevice(HidDeviceObject);
}

BOOLEAN WINAPI HidD_GetInputReport(HANDLE HidDeviceObject, PVOID, ULONG) {
    return NotAHidDevice(HidDeviceObject);
}

BOOLEAN WINAPI HidD_FreePreparsedData(PHIDP_PREPARSED_DATA) {
    // No preparsed data was ever handed out.
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOLEAN WINAPI HidD_GetPreparsedData(HANDLE HidDeviceObject, PHIDP_PREPARSED_DATA*) {
    return NotAHidDevice(HidDeviceObject);
}

BOOLEAN WINAPI HidD_GetAttributes(HANDLE HidDeviceObject, PHIDD_ATTRIBUTES) {
    return NotAHidDevice(HidDeviceObject);
}

NTSTATUS WINAPI HidP_GetSpecificButtonCaps(HIDP_REPORT_TYPE, USAGE, USHORT, USAGE,
                                           PHIDP_BUTTON_CAPS, PUSHORT, PHIDP_PREPARSED_DATA) {
    return HIDP_STATUS_INVALID_PREPARSED_DATA;
}

NTSTATUS WINAPI HidP_GetSpecificValueCaps(HIDP_REPORT_TYPE, USAGE, USHORT, USAGE, PHIDP_VALUE_CAPS,
                                          PUSHORT, PHIDP_PREPARSED_DATA) {
    return HIDP_STATUS_INVALID_PREPARSED_DATA;
}

NTSTATUS WINAPI HidP_GetCaps(PHIDP_PREPARSED_DATA, PHIDP_CAPS) {
    return HIDP_STATUS_INVALID_PREPARSED_DATA;
}
