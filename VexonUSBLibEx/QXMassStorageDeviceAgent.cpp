#include "QXMassStorageDeviceAgent.h"

#include <cstring>
#include <new>

#include "QXMassStorageDevice.h"
#include "QXMassStorageDeviceAuthorize.h"
#include "QXMassStorageDeviceEnumerator.h"
#include "QXUsbDeviceInfo.h"

namespace {

void CopyText(char (&szDest)[32], const char* pszSource) {
    std::memset(szDest, 0, sizeof(szDest));
    if (pszSource != nullptr) std::strncpy(szDest, pszSource, sizeof(szDest) - 1);
}

}  // namespace

I_QXUsbDeviceAgent* CreateMassStorageDeviceAgent() {
    return new (std::nothrow) C_QXMassStorageDeviceAgent;
}

C_QXMassStorageDeviceAgent::C_QXMassStorageDeviceAgent() = default;

C_QXMassStorageDeviceAgent::~C_QXMassStorageDeviceAgent() = default;

C_QXUsbDeviceEnumerator* C_QXMassStorageDeviceAgent::CreateEnumerator(
    const UsbAgentConfig* pConfig) {
    return new (std::nothrow) C_QXMassStorageDeviceEnumerator(pConfig);
}

C_QXUsbDeviceAuthorize* C_QXMassStorageDeviceAgent::CreateAuthorize(const UsbAgentConfig* pConfig) {
    return new (std::nothrow) C_QXMassStorageDeviceAuthorize(pConfig);
}

I_QXUsbDeviceInternal* C_QXMassStorageDeviceAgent::CreateDevice(I_QXUsbDeviceInfo* piDevInfo) {
    // Records come from the family's enumerator, which makes them as C_QXUsbDeviceInfo.
    if (piDevInfo == nullptr) return nullptr;
    C_QXMassStorageDevice* pDevice =
        new (std::nothrow) C_QXMassStorageDevice(*static_cast<C_QXUsbDeviceInfo*>(piDevInfo));
    return pDevice;
}

int C_QXMassStorageDeviceAgent::VerifyDevice(int nIndex) {
    if (nIndex < 0 || nIndex >= GetDeviceCount()) return USBDEV_ERR_BAD_INDEX;
    C_QXUsbDeviceAgentThreadLock lock;

    I_QXUsbDevice* piDevice = GetDeviceAt(nIndex);
    if (piDevice == nullptr) return USBDEV_ERR_FAILED;
    void* pFace = nullptr;
    if (piDevice->QueryInterface(QXUSB_IID_INTERNAL, &pFace) != 0 || pFace == nullptr)
        return USBDEV_ERR_FAILED;
    I_QXUsbDeviceInfo* piInfo = piDevice->GetDeviceInfo();
    if (piInfo == nullptr) return USBDEV_ERR_FAILED;
    if (piInfo->GetDeviceType() != QXUSB_DEVTYPE_MASS_STORAGE) return USBDEV_ERR_FAILED;

    // The filter the device was found with, as far as its record keeps it.
    MassStorageFilter filter;
    std::memset(&filter, 0, sizeof(filter));
    filter.nOption1 = piInfo->GetOption1();
    filter.nOption2 = piInfo->GetOption2();
    filter.bMatchIdentity = piInfo->GetMatchIdentity();
    CopyText(filter.szVendor, piInfo->GetVendorString());
    CopyText(filter.szProduct, piInfo->GetProductString());
    UsbAgentConfig config;
    config.nDeviceType = QXUSB_DEVTYPE_MASS_STORAGE;
    config.nSearchParam = piInfo->GetSearchParam();
    config.pFilter = &filter;

    C_QXUsbDeviceAuthorize* pAuthorize = CreateAuthorize(&config);
    if (pAuthorize == nullptr) return USBDEV_ERR_NO_DEVICE;
    const int nResult = pAuthorize->Authorize(piDevice, 1) ? USBDEV_OK : USBDEV_ERR_UNAUTHORIZED;
    delete pAuthorize;
    return nResult;
}
