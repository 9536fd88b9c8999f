// C_QXMassStorageDeviceAgent: the agent of USB storage devices (device type 1): the family's
// enumerator, identification and device objects, and its own VerifyDevice.
#pragma once

#include "QXUsbDeviceAgent.h"

class C_QXMassStorageDeviceAgent : public C_QXUsbDeviceAgent {
public:
    C_QXMassStorageDeviceAgent();

    int VerifyDevice(int nIndex) override;
    ~C_QXMassStorageDeviceAgent() override;
    C_QXUsbDeviceEnumerator* CreateEnumerator(const UsbAgentConfig* pConfig) override;
    C_QXUsbDeviceAuthorize* CreateAuthorize(const UsbAgentConfig* pConfig) override;
    I_QXUsbDeviceInternal* CreateDevice(I_QXUsbDeviceInfo* piDevInfo) override;

    // SurveyMassStorageDevices with this agent's factories; the held devices are untouched.
    int Survey(const UsbAgentConfig* pConfig, PFN_QXUSBSURVEY pfnFound, void* pContext);
};
