/*
 * Decides whether a USB storage device is the one a filter wants. The vendor and product names are
 * read from the fixed-width fields after the USBSTOR Disk or CdRom prefix of the hardware ID, and
 * compared with the filter's wanted names, where a space matches '_'. Full identification then
 * sends a SCSI INQUIRY, looks for a marker at a fixed offset of the reply, and accepts only search
 * parameters 0 to 2. MatchHardwareId and MayBeWanted stop after the name check and send nothing to
 * the device.
 */
#include "QXMassStorageDeviceAuthorize.h"

#include <cstdio>
#include <cstring>

#include "QXDebug.h"
#include "QXUsbDeviceInfo.h"

namespace {

const char kDiskPrefix[] = "USBSTOR\\Disk";
const char kCdRomPrefix[] = "USBSTOR\\CdRom";
const int kVendorFieldLength = C_QXMassStorageDeviceAuthorize::kVendorFieldLength;
const int kProductFieldLength = C_QXMassStorageDeviceAuthorize::kProductFieldLength;

// Copies at most nField characters of a hardware-ID field (never past its end) and drops the
// '_' padding on the right. Returns how far the field reached in the source.
int TakeField(const char* pszSource, int nField, char* pszOut) {
    // Stops at the end of the source, so a short ID is never read past. Example: a field holding
    // "ACME" followed by '_' padding comes out as "ACME".
    int n = 0;
    while (n < nField && pszSource[n] != '\0') {
        pszOut[n] = pszSource[n];
        ++n;
    }
    pszOut[n] = '\0';
    for (int i = n - 1; i >= 0 && pszOut[i] == '_'; --i) pszOut[i] = '\0';
    return n;
}

// The wanted string of the filter, at most 31 characters, without trailing spaces and '_'.
void TakeWanted(const char (&szField)[32], char (&szOut)[32]) {
    // Spaces and '_' are both trimmed on the right, so "ACME  " and "ACME__" want the same name.
    int n = 0;
    while (n < 31 && szField[n] != '\0') {
        szOut[n] = szField[n];
        ++n;
    }
    szOut[n] = '\0';
    for (int i = n - 1; i >= 0 && (szOut[i] == ' ' || szOut[i] == '_'); --i) szOut[i] = '\0';
}

// The vendor and product fields of a storage hardware ID, without their '_' padding; 0 when it
// is not a USB storage ID or a field is empty (an ID cut inside the vendor field has no product).
int ReadHardwareIdFields(const char* pszHardwareId, char (&szVendor)[kVendorFieldLength + 1],
                         char (&szProduct)[kProductFieldLength + 1]) {
    if (pszHardwareId == nullptr) return 0;
    const char* pszFields = nullptr;
    if (std::strncmp(pszHardwareId, kDiskPrefix, sizeof(kDiskPrefix) - 1) == 0)
        pszFields = pszHardwareId + sizeof(kDiskPrefix) - 1;
    else if (std::strncmp(pszHardwareId, kCdRomPrefix, sizeof(kCdRomPrefix) - 1) == 0)
        pszFields = pszHardwareId + sizeof(kCdRomPrefix) - 1;
    else
        return 0;
    // The vendor field must be read to its full width because the product field starts right after
    // it. An ID that ends inside the vendor field, or whose vendor field is only padding, gives 0.
    const int nVendorReach = TakeField(pszFields, kVendorFieldLength, szVendor);
    if (szVendor[0] == '\0' || nVendorReach < kVendorFieldLength) return 0;
    TakeField(pszFields + kVendorFieldLength, kProductFieldLength, szProduct);
    return szProduct[0] != '\0' ? 1 : 0;
}

// The hardware ID of a device's record; null when it has none.
const char* HardwareIdOf(I_QXUsbDevice* piDevice) {
    if (piDevice == nullptr) return nullptr;
    C_QXUsbDeviceInfo* pDevInfo = dynamic_cast<C_QXUsbDeviceInfo*>(piDevice->GetDeviceInfo());
    return pDevInfo != nullptr ? pDevInfo->GetHardwareId() : nullptr;
}

}  // namespace

int MassStorageHardwareIdNames(const char* pszHardwareId, const char* pszVendor,
                               const char* pszProduct) {
    MassStorageFilter filter;
    std::memset(&filter, 0, sizeof(filter));
    // A null or empty name matches nothing; longer names are cut to 31 characters by snprintf.
    if (pszVendor == nullptr || pszProduct == nullptr || pszVendor[0] == '\0' ||
        pszProduct[0] == '\0')
        return 0;
    filter.bMatchIdentity = 1;
    std::snprintf(filter.szVendor, sizeof(filter.szVendor), "%s", pszVendor);
    std::snprintf(filter.szProduct, sizeof(filter.szProduct), "%s", pszProduct);
    // A temporary configuration with search parameter 0; only the hardware ID names are compared,
    // in full.
    UsbAgentConfig config = {QXUSB_DEVTYPE_MASS_STORAGE, 0, &filter};
    C_QXMassStorageDeviceAuthorize authorize(&config);
    return authorize.MatchHardwareId(pszHardwareId);
}

C_QXMassStorageDeviceAuthorize::C_QXMassStorageDeviceAuthorize(const UsbAgentConfig* pConfig)
    : m_pConfig(pConfig) {}

C_QXMassStorageDeviceAuthorize::~C_QXMassStorageDeviceAuthorize() = default;

const MassStorageFilter* C_QXMassStorageDeviceAuthorize::GetFilter() const {
    if (m_pConfig == nullptr) return nullptr;
    return static_cast<const MassStorageFilter*>(m_pConfig->pFilter);
}

int C_QXMassStorageDeviceAuthorize::Authorize(I_QXUsbDevice* piDevice, int bProduction) {
    QX_ASSERT(NULL != piDevice);
    if (piDevice == nullptr || m_pConfig == nullptr) return 0;
    void* pFace = nullptr;
    if (piDevice->QueryInterface(QXUSB_IID_MASS_STORAGE, &pFace) != 0 || pFace == nullptr) return 0;

    const int nSearchParam = m_pConfig->nSearchParam;
    // With search parameter 0xFFFF outside production, only the names are compared, as prefixes
    // and with no command sent. Every other case needs the INQUIRY marker and a search parameter
    // from 0 to 2.
    if (nSearchParam == 0xFFFF && bProduction == 0) return Identify(piDevice, 0, 0);
    if (!Identify(piDevice, bProduction, 1)) return 0;
    return (nSearchParam == 0 || nSearchParam == 1 || nSearchParam == 2) ? 1 : 0;
}

int C_QXMassStorageDeviceAuthorize::MayBeWanted(I_QXUsbDevice* piDevice) {
    return MatchHardwareId(HardwareIdOf(piDevice));
}

int C_QXMassStorageDeviceAuthorize::MatchHardwareId(const char* pszHardwareId) {
    char szVendor[kVendorFieldLength + 1];
    char szProduct[kProductFieldLength + 1];
    if (!ReadHardwareIdFields(pszHardwareId, szVendor, szProduct)) return 0;
    return MatchVendorProduct(szVendor, szProduct, 1);
}

int C_QXMassStorageDeviceAuthorize::Inquiry(I_QXUsbDevice* piDevice, BYTE* pBuffer, BYTE bLength) {
    QX_ASSERT(NULL != piDevice);
    if (piDevice == nullptr || pBuffer == nullptr) return 0;
    void* pFace = nullptr;
    if (piDevice->QueryInterface(QXUSB_IID_MASS_STORAGE, &pFace) != 0 || pFace == nullptr) return 0;
    I_QXMassStorageDevice* piStorage = static_cast<I_QXMassStorageDevice*>(pFace);
    // A six-byte INQUIRY with the allocation length in byte 4. The reply gets 10 seconds and up to
    // 3 attempts.
    const BYTE abCdb[6] = {0x12, 0, 0, 0, bLength, 0};
    return piStorage->ScsiCmdRead(abCdb, sizeof(abCdb), pBuffer, bLength, 10, 3) == USBDEV_OK ? 1
                                                                                              : 0;
}

int C_QXMassStorageDeviceAuthorize::MatchVendorProduct(const char* pszVendor,
                                                       const char* pszProduct, int bFull) {
    if (m_pConfig == nullptr || m_pConfig->nDeviceType != QXUSB_DEVTYPE_MASS_STORAGE) return 0;
    const MassStorageFilter* pFilter = GetFilter();
    if (pFilter == nullptr) return 0;
    // A filter that does not ask for identity accepts any names, even missing ones.
    if (!pFilter->bMatchIdentity) return 1;
    if (pszVendor == nullptr || pszProduct == nullptr) return 0;

    char szVendor[32];
    char szProduct[32];
    TakeWanted(pFilter->szVendor, szVendor);
    TakeWanted(pFilter->szProduct, szProduct);
    return MatchName(szVendor, pszVendor, bFull) && MatchName(szProduct, pszProduct, bFull) ? 1 : 0;
}

int C_QXMassStorageDeviceAuthorize::MatchName(const char* pszWanted, const char* pszActual,
                                              int bFull) {
    if (pszWanted == nullptr || pszActual == nullptr) return 0;
    // Example: wanted "ACME" against "ACME_DISK" gives 1 when bFull is 0 and 0 when it is 1; "MY
    // DISK" against "MY_DISK" gives 1 either way. Without bFull, either name may be a prefix of
    // the other.
    for (;;) {
        char cWanted = *pszWanted++;
        char cActual = *pszActual++;
        if (cWanted == '\0') return (cActual == '\0' || !bFull) ? 1 : 0;
        if (cActual == '\0') return bFull ? 0 : 1;
        if (cWanted == ' ') cWanted = '_';
        if (cActual == ' ') cActual = '_';
        if (cWanted != cActual) return 0;
    }
}

int C_QXMassStorageDeviceAuthorize::ReadHardwareIdentity(
    const char* pszHardwareId, char (&szVendor)[kVendorFieldLength + 1],
    char (&szProduct)[kProductFieldLength + 1]) {
    // Both outputs are emptied first because ReadHardwareIdFields returns without writing them
    // when the prefix does not match.
    szVendor[0] = '\0';
    szProduct[0] = '\0';
    return ReadHardwareIdFields(pszHardwareId, szVendor, szProduct);
}

int C_QXMassStorageDeviceAuthorize::Identify(I_QXUsbDevice* piDevice, int bProduction,
                                             int bInquiry) {
    QX_ASSERT(NULL != piDevice);
    if (piDevice == nullptr) return 0;
    I_QXUsbDeviceInfo* piDevInfo = piDevice->GetDeviceInfo();
    QX_ASSERT(NULL != piDevInfo);
    if (piDevInfo == nullptr) return 0;
    C_QXUsbDeviceInfo* pDevInfo = dynamic_cast<C_QXUsbDeviceInfo*>(piDevInfo);
    QX_ASSERT(NULL != pDevInfo);
    if (pDevInfo == nullptr) return 0;

    char szVendor[kVendorFieldLength + 1];
    char szProduct[kProductFieldLength + 1];
    if (!ReadHardwareIdFields(pDevInfo->GetHardwareId(), szVendor, szProduct)) return 0;

    // bInquiry also selects full-name comparison; the name-only path accepts prefixes.
    if (!MatchVendorProduct(szVendor, szProduct, bInquiry)) return 0;
    if (!bInquiry) return 1;

    BYTE abInquiry[kInquiryLength];
    // Zeroed so that bytes a short reply does not fill compare as zeros rather than as old stack
    // contents.
    std::memset(abInquiry, 0, sizeof(abInquiry));
    if (!Inquiry(piDevice, abInquiry, kInquiryLength)) return 0;
    // Production mode looks for a different marker; either one is compared over kMarkerLength
    // bytes at kMarkerOffset.
    const char* pszMarker = bProduction ? "QX-PROD." : "QX-TOOLS";
    if (std::memcmp(abInquiry + kMarkerOffset, pszMarker, kMarkerLength) != 0) return 0;

    const MassStorageFilter* pFilter = GetFilter();
    // With an identity filter the record is left unchanged. Otherwise the names from the hardware
    // ID are stored in it, and VerifyDevice later reads them back into its filter.
    if (pFilter != nullptr && pFilter->bMatchIdentity) return 1;
    pDevInfo->SetVendorString(szVendor);
    pDevInfo->SetProductString(szProduct);
    return 1;
}
