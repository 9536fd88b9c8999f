/*
 * Supplies the storage family's enumerator, authorizer and device objects to the shared agent, and
 * adds two ways to check devices. VerifyDevice identifies one held device again in production
 * mode, with a filter rebuilt from what its record kept. Survey walks every storage device the
 * system lists without touching the held ones and opens each. Through a callback it reports
 * whether the caller's filter accepts the device, whether it fails on its ids or on its marker, or
 * why it would not open.
 */
#include "QXMassStorageDeviceAgent.h"

#include <cstring>
#include <new>

#include "QXMassStorageDevice.h"
#include "QXMassStorageDeviceAuthorize.h"
#include "QXMassStorageDeviceEnumerator.h"
#include "QXUsbDeviceInfo.h"
#include "QXUsbDeviceTopology.h"

namespace {

// Zero-fills the 32-byte field, so the copied text of at most 31 characters is always terminated,
// and a null source gives an empty string.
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
    // The device must expose the internal interface; the returned pointer is not used after this
    // check.
    void* pFace = nullptr;
    if (piDevice->QueryInterface(QXUSB_IID_INTERNAL, &pFace) != 0 || pFace == nullptr)
        return USBDEV_ERR_FAILED;
    I_QXUsbDeviceInfo* piInfo = piDevice->GetDeviceInfo();
    if (piInfo == nullptr) return USBDEV_ERR_FAILED;
    if (piInfo->GetDeviceType() != QXUSB_DEVTYPE_MASS_STORAGE) return USBDEV_ERR_FAILED;

    // The filter the device was found with, as far as its record keeps it.
    MassStorageFilter filter;
    std::memset(&filter, 0, sizeof(filter));
    // The options, identity flag and wanted names all come from the device's own record, not from
    // any configuration the agent was set up with.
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
    // A failed allocation of the authorizer is reported here as no device, where the HID agent
    // reports a plain failure.
    if (pAuthorize == nullptr) return USBDEV_ERR_NO_DEVICE;
    const int nResult = pAuthorize->Authorize(piDevice, 1) ? USBDEV_OK : USBDEV_ERR_UNAUTHORIZED;
    delete pAuthorize;
    return nResult;
}

int SurveyMassStorageDevices(const UsbAgentConfig* pConfig, PFN_QXUSBSURVEY pfnFound,
                             void* pContext) {
    // A temporary agent on the stack, so the survey leaves every other agent's held devices alone.
    C_QXMassStorageDeviceAgent agent;
    return agent.Survey(pConfig, pfnFound, pContext);
}

int C_QXMassStorageDeviceAgent::Survey(const UsbAgentConfig* pConfig, PFN_QXUSBSURVEY pfnFound,
                                       void* pContext) {
    // Only a storage configuration that has a filter is surveyed; anything else fails at once.
    if (pConfig == nullptr || pConfig->nDeviceType != QXUSB_DEVTYPE_MASS_STORAGE ||
        pConfig->pFilter == nullptr)
        return USBDEV_ERR_FAILED;
    C_QXUsbDeviceAgentThreadLock lock;

    // The same search without the identity filter tells a device with the marker from one
    // without: accepted there but not by the caller's configuration, only its ids differ.
    MassStorageFilter anyIdentity;
    std::memcpy(&anyIdentity, pConfig->pFilter, sizeof(anyIdentity));
    anyIdentity.bMatchIdentity = 0;
    const UsbAgentConfig anyConfig = {pConfig->nDeviceType, pConfig->nSearchParam, &anyIdentity};

    C_QXUsbDeviceEnumerator* pEnumerator = CreateEnumerator(pConfig);
    if (pEnumerator == nullptr) return USBDEV_ERR_NO_ENUMERATOR;
    C_QXUsbDeviceAuthorize* pAuthorize = CreateAuthorize(pConfig);
    C_QXUsbDeviceAuthorize* pAuthorizeAny = CreateAuthorize(&anyConfig);
    // Any failure here frees what was made. A missing authorizer reports no device, and a failed
    // Reset reports a plain failure.
    if (pAuthorize == nullptr || pAuthorizeAny == nullptr || !pEnumerator->Reset()) {
        const int nStatus = pAuthorize == nullptr || pAuthorizeAny == nullptr ? USBDEV_ERR_NO_DEVICE
                                                                              : USBDEV_ERR_FAILED;
        delete pAuthorize;
        delete pAuthorizeAny;
        DestroyEnumerator(pEnumerator);
        return nStatus;
    }

    for (I_QXUsbDeviceInfo* piInfo = pEnumerator->Next(); piInfo != nullptr;
         piInfo = pEnumerator->Next()) {
        C_QXUsbDeviceInfo* pRecord = static_cast<C_QXUsbDeviceInfo*>(piInfo);
        tagQXUsbStorageSurvey sSurvey;
        std::memset(&sSurvey, 0, sizeof(sSurvey));
        // The entry is zeroed first, so a hardware ID that is not a storage one leaves both names
        // empty.
        C_QXMassStorageDeviceAuthorize::ReadHardwareIdentity(pRecord->GetHardwareId(),
                                                             sSurvey.szVendor, sSurvey.szProduct);
        I_QXUsbDeviceInternal* piInternal = CreateDevice(piInfo);
        if (piInternal != nullptr) {
            I_QXUsbDevice* piDevice = piInternal->GetDevice();
            // GetLastError is read straight after the failed open, so access denied is told apart
            // from every other open failure.
            if (piInternal->OpenInternal() != USBDEV_OK) {
                sSurvey.nVerdict = GetLastError() == ERROR_ACCESS_DENIED ? QXUSB_SURVEY_NO_ACCESS
                                                                         : QXUSB_SURVEY_NO_OPEN;
            } else if (pAuthorize->Authorize(piDevice, 1)) {
                sSurvey.nVerdict = QXUSB_SURVEY_ACCEPTED;
            } else {
                // Example: if the caller's filter wants names the device lacks, but the same
                // filter without identity accepts it, the verdict is QXUSB_SURVEY_IDS. If even
                // that refuses it, the verdict is QXUSB_SURVEY_MARKER; this also covers a failed
                // inquiry or a search parameter outside 0 to 2.
                sSurvey.nVerdict =
                    pAuthorizeAny->Authorize(piDevice, 1) ? QXUSB_SURVEY_IDS : QXUSB_SURVEY_MARKER;
            }
            // The device is closed before the callback, which receives the entry and the device's
            // record. The device is released and the enumerator's record deleted only after the
            // callback returns.
            piDevice->Close();
            sSurvey.piInfo = piDevice->GetDeviceInfo();
            if (pfnFound != nullptr) pfnFound(pContext, &sSurvey);
            piDevice->Release();
        }
        delete pRecord;
    }

    // The topology is invalidated after every completed walk. A device set that does not close
    // turns the result into a failure, whatever the enumerator's status.
    const int bEnded = pEnumerator->CloseDeviceSet();
    const int nStatus = pEnumerator->GetStatus();
    DestroyEnumerator(pEnumerator);
    delete pAuthorize;
    delete pAuthorizeAny;
    GetUsbDeviceTopology()->Invalidate();
    if (!bEnded) return USBDEV_ERR_FAILED;
    return nStatus;
}
