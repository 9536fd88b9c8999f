#include "QXHidDeviceAuthorize.h"

#include "QXDebug.h"
#include "QXHidDevice.h"

C_QXHidDeviceAuthorize::C_QXHidDeviceAuthorize(const UsbAgentConfig* pConfig)
    : m_pConfig(pConfig) {}

C_QXHidDeviceAuthorize::~C_QXHidDeviceAuthorize() = default;

int C_QXHidDeviceAuthorize::Authorize(I_QXUsbDevice* piDevice, int) {
    QX_ASSERT(NULL != piDevice);
    if (piDevice == nullptr) return 0;
    void* pFace = nullptr;
    if (piDevice->QueryInterface(QXUSB_IID_HID, &pFace) != 0 || pFace == nullptr) return 0;
    I_QXHidDeviceEx* piHid = static_cast<I_QXHidDeviceEx*>(pFace);
    void* pInternalFace = nullptr;
    if (piHid->QueryInterface(QXUSB_IID_INTERNAL, &pInternalFace) != 0 || pInternalFace == nullptr)
        return 0;
    I_QXUsbDeviceInternal* piInternal = static_cast<I_QXUsbDeviceInternal*>(pInternalFace);

    const int bWasOpen = piInternal->IsOpen();
    // Identification re-opens the collection. A device the caller has open is re-opened on a
    // fresh handle before its old one goes, so that one that no longer opens stays as the caller
    // had it (open, and reading if it was) and is refused; one that was closed is opened and
    // closed again.
    C_QXHidDevice* pHid = dynamic_cast<C_QXHidDevice*>(piHid);
    int nOpened;
    if (pHid != nullptr) {
        nOpened = pHid->Reopen();
    } else {
        if (bWasOpen) piHid->Close();
        nOpened = piHid->Open();
    }
    // A collection that cannot be opened is not accepted: nothing was identified.
    if (nOpened != USBDEV_OK) return 0;
    const int nSearchParam = m_pConfig != nullptr ? m_pConfig->nSearchParam : -1;
    int bAccepted = 0;
    if (nSearchParam >= 0 && nSearchParam <= 2) {
        piHid->SetUseFeatureReport(0);
        bAccepted = 1;
    }
    if (!bWasOpen) piHid->Close();
    return bAccepted;
}
