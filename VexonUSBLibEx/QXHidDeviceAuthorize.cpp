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
    // Re-opening ends a caller's reader with the old handle; it goes on reading on the new one.
    C_QXHidDevice* pReader = dynamic_cast<C_QXHidDevice*>(piHid);
    const int bWasReading = bWasOpen && pReader != nullptr && pReader->IsReading();
    if (bWasOpen) piHid->Close();
    // The device announces itself on opening; whether that worked is not what is decided here.
    piHid->Open();
    const int nSearchParam = m_pConfig != nullptr ? m_pConfig->nSearchParam : -1;
    int bAccepted = 0;
    if (nSearchParam >= 0 && nSearchParam <= 2) {
        piHid->SetUseFeatureReport(0);
        bAccepted = 1;
    }
    if (!bWasOpen)
        piHid->Close();
    else if (bWasReading)
        piHid->StartRead();
    return bAccepted;
}
