/*
 * Supplies the HID family's objects to the shared agent: an enumerator, an authorizer and one
 * device object per record, each made with nothrow new, so a failed allocation comes back as null.
 * IsSameDevice matches a held device with a newly found one by device path, ignoring letter case.
 * VerifyDevice runs identification again on one held device. It uses a throw-away authorizer built
 * from the search parameter that the device's record kept, with no filter.
 */
#include "QXHidDeviceAgent.h"

#include <new>

#include "QXHidDevice.h"
#include "QXHidDeviceAuthorize.h"
#include "QXHidDeviceEnumerator.h"
#include "QXUsbDeviceInfo.h"

I_QXUsbDeviceAgent* CreateHidDeviceAgent() {
    return new (std::nothrow) C_QXHidDeviceAgent;
}

C_QXHidDeviceAgent::C_QXHidDeviceAgent() = default;

C_QXHidDeviceAgent::~C_QXHidDeviceAgent() = default;

C_QXUsbDeviceEnumerator* C_QXHidDeviceAgent::CreateEnumerator(const UsbAgentConfig* pConfig) {
    return new (std::nothrow) C_QXHidDeviceEnumerator(pConfig);
}

C_QXUsbDeviceAuthorize* C_QXHidDeviceAgent::CreateAuthorize(const UsbAgentConfig* pConfig) {
    return new (std::nothrow) C_QXHidDeviceAuthorize(pConfig);
}

I_QXUsbDeviceInternal* C_QXHidDeviceAgent::CreateDevice(I_QXUsbDeviceInfo* piDevInfo) {
    // Records come from the family's enumerator, which makes them as C_QXUsbDeviceInfo.
    if (piDevInfo == nullptr) return nullptr;
    return new (std::nothrow) C_QXHidDevice(*static_cast<C_QXUsbDeviceInfo*>(piDevInfo));
}

int C_QXHidDeviceAgent::IsSameDevice(I_QXUsbDevice* piHeld, I_QXUsbDevice* piFound) {
    // If either side is missing, the devices count as different, so a null never matches.
    if (piHeld == nullptr || piFound == nullptr) return 0;
    // Every record of this family is the enumerator's C_QXUsbDeviceInfo (CreateDevice).
    const C_QXUsbDeviceInfo* pHeld = static_cast<C_QXUsbDeviceInfo*>(piHeld->GetDeviceInfo());
    const C_QXUsbDeviceInfo* pFound = static_cast<C_QXUsbDeviceInfo*>(piFound->GetDeviceInfo());
    if (pHeld == nullptr || pFound == nullptr) return 0;
    // Device paths name one interface whatever the letter case.
    return _mbsicmp(reinterpret_cast<const unsigned char*>(pHeld->GetDevicePath()),
                    reinterpret_cast<const unsigned char*>(pFound->GetDevicePath())) == 0;
}

int C_QXHidDeviceAgent::VerifyDevice(int nIndex) {
    // The index is checked against the held count before the lock is taken; a negative index or
    // one at or past the count is a bad index.
    if (nIndex < 0 || nIndex >= GetDeviceCount()) return USBDEV_ERR_BAD_INDEX;
    C_QXUsbDeviceAgentThreadLock lock;

    I_QXUsbDevice* piDevice = GetDeviceAt(nIndex);
    if (piDevice == nullptr) return USBDEV_ERR_FAILED;
    I_QXUsbDeviceInfo* piInfo = piDevice->GetDeviceInfo();
    if (piInfo == nullptr) return USBDEV_ERR_FAILED;
    const int nSearchParam = piInfo->GetSearchParam();
    if (piInfo->GetDeviceType() != QXUSB_DEVTYPE_HID) return USBDEV_ERR_FAILED;

    UsbAgentConfig config;
    config.nDeviceType = QXUSB_DEVTYPE_HID;
    config.nSearchParam = nSearchParam;
    config.pFilter = nullptr;
    C_QXUsbDeviceAuthorize* pAuthorize = CreateAuthorize(&config);
    if (pAuthorize == nullptr) return USBDEV_ERR_FAILED;
    // The authorizer is made, used once in production mode and deleted here. A refusal is reported
    // as unauthorized, and a failed allocation as a plain failure.
    const int nResult = pAuthorize->Authorize(piDevice, 1) ? USBDEV_OK : USBDEV_ERR_UNAUTHORIZED;
    delete pAuthorize;
    return nResult;
}
