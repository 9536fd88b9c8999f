/*
 * Builds the objects of the removable-disk family and answers two questions about the devices the
 * agent holds. CreateEnumerator gives each new enumerator the agent itself as its callback. A
 * volume that one of the agent's devices has opened exclusively cannot be read by the enumerator,
 * so it gets that volume's serial number from FindSerialNumber instead. VerifyDevice rebuilds a
 * removable-disk configuration from a device's record, borrows the USB ids of the last
 * configuration when its strings agree, and runs the production identification with it.
 */
#include "QXStdDiskRWDeviceAgent.h"

#include <cstring>
#include <new>

#include "QXDebug.h"
#include "QXStdDiskRWDevice.h"
#include "QXStdDiskRWDeviceAuthorize.h"
#include "QXStdDiskRWDeviceEnumerator.h"
#include "QXUsbDeviceInfo.h"

namespace {

// A bounded copy into a filter field: at most 31 bytes of text (as a device record keeps it),
// never more than the source's 32 bytes, the rest zero.
void CopyText(char (&szDest)[32], const char* pszSource) {
    // Zeroing first leaves the text terminated and every unused byte zero, so two fields filled
    // this way compare equal under memcmp exactly when their texts agree; a 40-character source
    // keeps its first 31 characters and byte 31 stays zero.
    std::memset(szDest, 0, sizeof(szDest));
    if (pszSource == nullptr) return;
    for (size_t i = 0; i < sizeof(szDest) - 1 && pszSource[i] != '\0'; ++i)
        szDest[i] = pszSource[i];
}

}  // namespace

I_QXUsbDeviceAgent* CreateStdDiskRWDeviceAgent() {
    // The nothrow form gives null instead of throwing when memory runs out.
    return new (std::nothrow) C_QXStdDiskRWDeviceAgent;
}

C_QXStdDiskRWDeviceAgent::C_QXStdDiskRWDeviceAgent() = default;

C_QXStdDiskRWDeviceAgent::~C_QXStdDiskRWDeviceAgent() = default;

C_QXUsbDeviceEnumerator* C_QXStdDiskRWDeviceAgent::CreateEnumerator(const UsbAgentConfig* pConfig) {
    C_QXStdDiskRWDeviceEnumerator* pEnumerator =
        new (std::nothrow) C_QXStdDiskRWDeviceEnumerator(pConfig);
    // Without the callback, the enumerator would skip every volume that this agent's devices hold
    // exclusively.
    if (pEnumerator != nullptr)
        pEnumerator->SetCallBack(static_cast<I_QXUsbDeviceAgentCallBack*>(this));
    return pEnumerator;
}

C_QXUsbDeviceAuthorize* C_QXStdDiskRWDeviceAgent::CreateAuthorize(const UsbAgentConfig* pConfig) {
    return new (std::nothrow) C_QXStdDiskRWDeviceAuthorize(pConfig);
}

I_QXUsbDeviceInternal* C_QXStdDiskRWDeviceAgent::CreateDevice(I_QXUsbDeviceInfo* piDevInfo) {
    // Records come from the family's enumerator, which makes them as C_QXUsbDeviceInfo.
    if (piDevInfo == nullptr) return nullptr;
    return new (std::nothrow) C_QXStdDiskRWDevice(*static_cast<C_QXUsbDeviceInfo*>(piDevInfo));
}

const char* C_QXStdDiskRWDeviceAgent::FindSerialNumber(const char* pszPrefix) {
    if (pszPrefix == nullptr || *pszPrefix == '\0') return nullptr;
    // A serial number is the volume path followed by eight hex digits, so the enumerator's path is
    // a byte prefix of it: the 6-byte prefix \\?\E: matches \\?\E:1A2B3C4D. The context last in
    // the list is tried first.
    const size_t nLength = std::strlen(pszPrefix);
    for (int i = m_aDeviceContexts.GetCount() - 1; i >= 0; --i) {
        tagQXUsbDeviceContext* psDeviceContext = m_aDeviceContexts.GetAt(i);
        QX_ASSERT(NULL != psDeviceContext);
        if (psDeviceContext == nullptr) continue;
        I_QXUsbDeviceInfo* piInfo = psDeviceContext->piDevice->GetDeviceInfo();
        const char* pszSerial = piInfo != nullptr ? piInfo->GetSerialNumber() : nullptr;
        if (pszSerial != nullptr &&
            _mbsnbcmp(reinterpret_cast<const unsigned char*>(pszSerial),
                      reinterpret_cast<const unsigned char*>(pszPrefix), nLength) == 0)
            return pszSerial;
    }
    return nullptr;
}

int C_QXStdDiskRWDeviceAgent::VerifyDevice(int nIndex) {
    if (nIndex < 0 || nIndex >= GetDeviceCount()) return USBDEV_ERR_BAD_INDEX;
    C_QXUsbDeviceAgentThreadLock lock;

    I_QXUsbDevice* piDevice = GetDeviceAt(nIndex);
    if (piDevice == nullptr) return USBDEV_ERR_FAILED;
    I_QXUsbDeviceInfo* piInfo = piDevice->GetDeviceInfo();
    if (piInfo == nullptr) return USBDEV_ERR_FAILED;
    const int nSearchParam = piInfo->GetSearchParam();
    if (piInfo->GetDeviceType() != QXUSB_DEVTYPE_STD_DISK) return USBDEV_ERR_FAILED;

    StdDiskFilter filter;
    std::memset(&filter, 0, sizeof(filter));
    CopyText(filter.szVendor, piInfo->GetVendorString());
    CopyText(filter.szProduct, piInfo->GetProductString());
    // The record keeps no USB ids of the disk's stored descriptor: they are those of the
    // configuration the device was accepted with, the stored one when its strings are the
    // record's (as they are for every device a refresh of it kept).
    if (m_nLastDeviceType == QXUSB_DEVTYPE_STD_DISK && m_pLastFilter != nullptr) {
        StdDiskFilter stored;
        std::memcpy(&stored, m_pLastFilter, sizeof(stored));
        // Both stored strings are cut to 31 bytes the way the filter's were, so the memcmp below
        // compares like with like even when a stored string fills all 32 bytes.
        char szVendor[32];
        char szProduct[32];
        CopyText(szVendor, stored.szVendor);
        CopyText(szProduct, stored.szProduct);
        if (std::memcmp(szVendor, filter.szVendor, sizeof(szVendor)) == 0 &&
            std::memcmp(szProduct, filter.szProduct, sizeof(szProduct)) == 0) {
            filter.wVendorId = stored.wVendorId;
            filter.wProductId = stored.wProductId;
            filter.wBcdDevice = stored.wBcdDevice;
        }
    }
    // When the stored strings differ, the ids stay zero from the memset, and MatchIds then wants a
    // descriptor whose ids are zero.
    UsbAgentConfig config;
    config.nDeviceType = QXUSB_DEVTYPE_STD_DISK;
    config.nSearchParam = nSearchParam;
    config.pFilter = &filter;

    C_QXUsbDeviceAuthorize* pAuthorize = CreateAuthorize(&config);
    if (pAuthorize == nullptr) return USBDEV_ERR_NO_DEVICE;
    // The 1 asks for the production label in the inquiry block. A disk that fails any step of
    // identification is reported as unauthorized, and the identification object lives only for
    // this call.
    const int nResult =
        pAuthorize->Authorize(piDevice, 1) ? USBDEV_OK : USBDEV_ERR_DISK_UNAUTHORIZED;
    delete pAuthorize;
    return nResult;
}
