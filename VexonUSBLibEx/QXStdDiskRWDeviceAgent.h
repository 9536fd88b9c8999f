// C_QXStdDiskRWDeviceAgent: the agent of removable disks on drive letters (device type 2): the
// family's enumerator, identification and device objects, its own VerifyDevice, and the
// callback through which its enumerator learns the serial number of a volume that one of the
// agent's devices holds exclusively.
#pragma once

#include "QXUsbDeviceAgent.h"

class C_QXStdDiskRWDeviceAgent : public C_QXUsbDeviceAgent, public I_QXUsbDeviceAgentCallBack {
public:
    C_QXStdDiskRWDeviceAgent();

    int VerifyDevice(int nIndex) override;
    ~C_QXStdDiskRWDeviceAgent() override;
    C_QXUsbDeviceEnumerator* CreateEnumerator(const UsbAgentConfig* pConfig) override;
    C_QXUsbDeviceAuthorize* CreateAuthorize(const UsbAgentConfig* pConfig) override;
    I_QXUsbDeviceInternal* CreateDevice(I_QXUsbDeviceInfo* piDevInfo) override;

    // ---- I_QXUsbDeviceAgentCallBack ----
    // Reached only from the enumerator, inside the agent's locked RefreshDevices.
    const char* FindSerialNumber(const char* pszPrefix) override;
};
