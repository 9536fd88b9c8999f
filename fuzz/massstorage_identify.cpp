// Identification of a storage gadget from what it reports: the hardware ID's vendor and
// product fields and the INQUIRY answer both come from the input, the wanted strings of the
// filter too (unterminated within their 32 bytes when the input says so).
//
// Input: flags byte (bit 0 identity matching, bit 1 production, bits 2-3 search parameter),
// 32 bytes wanted vendor, 32 bytes wanted product, then the hardware ID up to a '\n', then the
// INQUIRY data the gadget answers with.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QXMassStorageDevice.h"
#include "QXMassStorageDeviceAuthorize.h"
#include "fuzz_support.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxsim::Reset();
    if (size < 65) return 0;
    const uint8_t flags = data[0];
    MassStorageFilter filter;
    std::memset(&filter, 0, sizeof(filter));
    filter.bMatchIdentity = flags & 1;
    std::memcpy(filter.szVendor, data + 1, sizeof(filter.szVendor));
    std::memcpy(filter.szProduct, data + 33, sizeof(filter.szProduct));
    const int bProduction = (flags >> 1) & 1;
    static const int kSearchParams[] = {0, 1, 2, 0xFFFF};
    const int nSearchParam = kSearchParams[(flags >> 2) & 3];

    const uint8_t* p = data + 65;
    const uint8_t* end = data + size;
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(p, '\n', end - p));
    const uint8_t* idEnd = nl != nullptr ? nl : end;
    const std::string hardwareId(reinterpret_cast<const char*>(p), idEnd - p);
    const std::vector<BYTE> inquiry(nl != nullptr ? nl + 1 : end, end);

    vxsim::StorageSpec spec;
    spec.inquiryData = inquiry;
    const vxsim::HostController hc = vxsim::AddHostController();
    const vxsim::StorageDevice dev = vxsim::AddStorageDevice(hc.rootHub, 2, spec);

    C_QXUsbDeviceInfo info;
    info.SetVid(dev.wVendorId);
    info.SetPid(dev.wProductId);
    info.SetDevicePath(dev.devicePath.c_str());
    info.SetHardwareId(hardwareId.c_str());
    info.SetSerialNumber(dev.instance.substr(0, 16).c_str());
    info.SetDriverKeyName(dev.usb.driverKey.c_str());
    info.SetDeviceType(QXUSB_DEVTYPE_MASS_STORAGE);

    C_QXMassStorageDevice* pDevice = new C_QXMassStorageDevice(info);
    VX_FUZZ_CHECK(pDevice->Open() == USBDEV_OK);
    UsbAgentConfig config{QXUSB_DEVTYPE_MASS_STORAGE, nSearchParam, &filter};
    C_QXMassStorageDeviceAuthorize authorize(&config);
    const int bAccepted = authorize.Authorize(pDevice, bProduction);
    VX_FUZZ_CHECK(bAccepted == 0 || bAccepted == 1);

    const char* pszId = info.GetHardwareId();
    const bool bStorageId = std::strncmp(pszId, "USBSTOR\\Disk", 12) == 0 ||
                            std::strncmp(pszId, "USBSTOR\\CdRom", 13) == 0;
    if (bAccepted) VX_FUZZ_CHECK(bStorageId);
    // Whatever the record was given, its strings stay terminated inside their fields.
    I_QXUsbDeviceInfo* piInfo = pDevice->GetDeviceInfo();
    VX_FUZZ_CHECK(std::strlen(piInfo->GetVendorString()) < 32);
    VX_FUZZ_CHECK(std::strlen(piInfo->GetProductString()) < 32);

    // Asked for the production marker, the device must have said it at bytes 36 to 43.
    if (bAccepted && bProduction)
        VX_FUZZ_CHECK(inquiry.size() >= 44 && std::memcmp(&inquiry[36], "QX-PROD.", 8) == 0);

    pDevice->Release();
    return 0;
}
