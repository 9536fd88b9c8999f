// C_QXUsbDeviceEnumerator: walks the present device interfaces of a family's interface classes
// through SetupAPI and lets the family turn each one into a device record.
#pragma once

#include "VexonUSBLibEx.h"

class C_QXUsbDeviceEnumerator {
public:
    // The configuration is the agent's and must outlive the enumerator.
    explicit C_QXUsbDeviceEnumerator(const UsbAgentConfig* pConfig);
    C_QXUsbDeviceEnumerator(const C_QXUsbDeviceEnumerator&) = delete;
    C_QXUsbDeviceEnumerator& operator=(const C_QXUsbDeviceEnumerator&) = delete;

    virtual ~C_QXUsbDeviceEnumerator();
    // Starts again at class 0: 1 when a device set is open, 0 when none could be.
    virtual int Reset();
    // The next candidate as a new record owned by the caller (delete it as C_QXUsbDeviceInfo),
    // or null once every class is exhausted.
    virtual I_QXUsbDeviceInfo* Next();
    virtual int CloseDeviceSet();
    virtual int GetStatus();
    // The family's record for one interface, or null when it is no candidate. The hardware ID
    // (first string of SPDRP_HARDWAREID) may be null.
    virtual I_QXUsbDeviceInfo* CreateDeviceInfo(PSP_DEVICE_INTERFACE_DETAIL_DATA_A pDetail,
                                                const char* pszHardwareId) = 0;
    // 1 and the interface class for nIndex, or 0 when the family has no class there.
    virtual int GetInterfaceClass(int nIndex, GUID* pGuid) = 0;
    virtual int SetStatus(int nStatus);

    int OpenClass(int nIndex);

protected:
    const UsbAgentConfig* m_pConfig;
    GUID m_guidInterfaceClass;
    HDEVINFO m_hDevInfo;
    int m_nClassIndex;
    int m_nMemberIndex;
    int m_nStatus;
};
