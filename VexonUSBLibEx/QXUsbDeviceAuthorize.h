// C_QXUsbDeviceAuthorize: root of the per-family identification classes, which decide whether
// an opened device really is one of the wanted devices.
#pragma once

#include "VexonUSBLibEx.h"

class C_QXUsbDeviceAuthorize {
public:
    C_QXUsbDeviceAuthorize() = default;
    C_QXUsbDeviceAuthorize(const C_QXUsbDeviceAuthorize&) = delete;
    C_QXUsbDeviceAuthorize& operator=(const C_QXUsbDeviceAuthorize&) = delete;

    virtual ~C_QXUsbDeviceAuthorize();
    // Nonzero when the device is accepted.
    virtual int Authorize(I_QXUsbDevice* piDevice, int bProduction) = 0;
    // Nonzero when the device could be one of the wanted ones, judged from what is known of it
    // before it is opened. A family that cannot tell answers yes.
    virtual int MayBeWanted(I_QXUsbDevice* piDevice);
};
