// C_QXHidDeviceAuthorize: decides whether an opened HID collection is taken. It re-opens the
// device (which announces itself to it), accepts search parameters 0 to 2 in output/input report
// mode, and leaves the device open or closed as it found it.
#pragma once

#include "QXUsbDeviceAuthorize.h"

class C_QXHidDeviceAuthorize : public C_QXUsbDeviceAuthorize {
public:
    // The configuration is the agent's (or the verifying call's) and must outlive this object.
    explicit C_QXHidDeviceAuthorize(const UsbAgentConfig* pConfig);

    ~C_QXHidDeviceAuthorize() override;
    // bProduction has no effect in this family.
    int Authorize(I_QXUsbDevice* piDevice, int bProduction) override;

protected:
    const UsbAgentConfig* m_pConfig;
};
