// The storage enumerator's reading of a device path from the disk or CD-ROM interface set:
// the instance ID between the '#' after "rev", the serial number after it, the USBSTOR parent
// found from the instance ID. The path and the hardware ID come from the input; the machine
// holds one real gadget, so paths that name it reach the registry lookups too.
//
// Input: the hardware ID up to a '\n', then the device path (any bytes; cut at a NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QXMassStorageDeviceEnumerator.h"
#include "QXUsbDeviceInfo.h"
#include "fuzz_support.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxsim::Reset();
    const uint8_t* end = data + size;
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    if (nl == nullptr) return 0;
    const std::string hardwareId(reinterpret_cast<const char*>(data), nl - data);
    std::string path(reinterpret_cast<const char*>(nl + 1), end - (nl + 1));
    path = path.c_str();  // what SetupAPI hands over is a C string

    const vxsim::HostController hc = vxsim::AddHostController();
    vxsim::AddStorageDevice(hc.rootHub, 2);

    // The detail block exactly as long as the path needs, so reading past it is caught.
    const size_t nBytes = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1;
    auto* pDetail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(std::malloc(nBytes));
    pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    std::memcpy(pDetail->DevicePath, path.c_str(), path.size() + 1);

    MassStorageFilter filter;
    std::memset(&filter, 0, sizeof(filter));
    UsbAgentConfig config{QXUSB_DEVTYPE_MASS_STORAGE, 1, &filter};
    C_QXMassStorageDeviceEnumerator enumerator(&config);
    I_QXUsbDeviceInfo* piInfo = enumerator.CreateDeviceInfo(pDetail, hardwareId.c_str());
    if (piInfo != nullptr) {
        auto* pInfo = static_cast<C_QXUsbDeviceInfo*>(piInfo);
        // A record only for a path with "rev", then two '#'.
        const size_t nRev = path.find("rev");
        VX_FUZZ_CHECK(nRev != std::string::npos);
        const size_t nFirst = path.find('#', nRev);
        VX_FUZZ_CHECK(nFirst != std::string::npos &&
                      path.find('#', nFirst + 1) != std::string::npos);
        // The serial: at most 16 characters, taken from just after that '#'.
        const char* pszSerial = pInfo->GetSerialNumber();
        const size_t nSerial = std::strlen(pszSerial);
        VX_FUZZ_CHECK(nSerial <= 16);
        VX_FUZZ_CHECK(path.compare(nFirst + 1, nSerial, pszSerial) == 0);
        VX_FUZZ_CHECK(std::strlen(pInfo->GetDevicePath()) < 256);
        VX_FUZZ_CHECK(std::strlen(pInfo->GetHardwareId()) < 512);
        VX_FUZZ_CHECK(std::strlen(pInfo->GetDriverKeyName()) < 256);
        delete pInfo;
    }
    std::free(pDetail);
    return 0;
}
