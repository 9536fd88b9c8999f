// Shared by the fuzz targets that rewrite a gadget's registry: a refresh as the program makes it
// (its vendor and product filter), which must complete whatever the registry holds and list the
// one gadget at most.
#pragma once

#include <cstring>

#include "QXMassStorageDeviceAgent.h"
#include "fuzz_support.h"

namespace vxfuzz {

// The agent after one refresh; the caller releases it.
inline I_QXUsbDeviceAgent* RefreshedAgent() {
    static MassStorageFilter filter;
    std::memset(&filter, 0, sizeof(filter));
    filter.bMatchIdentity = 1;
    std::strcpy(filter.szVendor, "ZEPHARO");
    std::strcpy(filter.szProduct, "USB-MSDC DISK A");
    UsbAgentConfig config{QXUSB_DEVTYPE_MASS_STORAGE, 0, &filter};
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    VX_FUZZ_CHECK(agent != nullptr);
    const int status = agent->RefreshDevices(&config);
    VX_FUZZ_CHECK(status == USBDEV_OK || status == USBDEV_WARN_DRIVER_PENDING ||
                  status == USBDEV_WARN_ACCESS_DENIED);
    VX_FUZZ_CHECK(agent->GetDeviceCount() <= 1);
    return agent;
}

}  // namespace vxfuzz
