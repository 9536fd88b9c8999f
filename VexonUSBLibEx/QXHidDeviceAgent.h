// C_QXHidDeviceAgent: the agent of HID collections (device type 3): the family's enumerator,
// identification and device objects, and its own VerifyDevice. The family reads no filter block.
#pragma once

#include "QXUsbDeviceAgent.h"

class C_QXHidDeviceAgent : public C_QXUsbDeviceAgent {
public:
    C_QXHidDeviceAgent();

    int VerifyDevice(int nIndex) override;
    ~C_QXHidDeviceAgent() override;
    C_QXUsbDeviceEnumerator* CreateEnumerator(const UsbAgentConfig* pConfig) override;
    C_QXUsbDeviceAuthorize* CreateAuthorize(const UsbAgentConfig* pConfig) override;
    I_QXUsbDeviceInternal* CreateDevice(I_QXUsbDeviceInfo* piDevInfo) override;
    // The top-level collections of one device share the 16 characters of their paths kept as
    // serial number ("&col01" and "&col02" differ after them): the path tells them apart.
    int IsSameDevice(I_QXUsbDevice* piHeld, I_QXUsbDevice* piFound) override;
};
