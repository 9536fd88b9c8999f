// C_QXHidDeviceEnumerator: walks the HID device interfaces and makes a record for each collection
// that opens, with its USB ids and a serial number cut from its device path.
#pragma once

#include "QXUsbDeviceEnumerator.h"

class C_QXHidDeviceEnumerator : public C_QXUsbDeviceEnumerator {
public:
    static const int kSerialLength = 16;

    // The configuration is the agent's and must outlive the enumerator.
    explicit C_QXHidDeviceEnumerator(const UsbAgentConfig* pConfig);
    ~C_QXHidDeviceEnumerator() override;

    I_QXUsbDeviceInfo* CreateDeviceInfo(PSP_DEVICE_INTERFACE_DETAIL_DATA_A pDetail,
                                        const char* pszHardwareId) override;
    // 0: the HID class as the HID library reports it; there is no other.
    int GetInterfaceClass(int nIndex, GUID* pGuid) override;

    // The serial number in a HID device path: what follows the first '#' after the first "vid"
    // (case matters), cut to kSerialLength bytes without splitting a character. 0 (and an empty
    // text) when the path has no "vid" or no '#' after it.
    static int SerialFromPath(const char* pszPath, char (&szSerial)[kSerialLength + 1]);
};
