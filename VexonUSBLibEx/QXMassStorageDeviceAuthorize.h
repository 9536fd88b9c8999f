// C_QXMassStorageDeviceAuthorize: decides whether an opened USB storage device is one of the
// makers' devices, from the vendor and product fields of its storage hardware ID, the caller's
// wanted strings and the production marker in its INQUIRY data.
#pragma once

#include "QXUsbDeviceAuthorize.h"

class C_QXMassStorageDeviceAuthorize : public C_QXUsbDeviceAuthorize {
public:
    // Bytes 36 to 43 of the INQUIRY data: the first eight vendor-specific bytes.
    static const int kMarkerOffset = 36;
    static const int kMarkerLength = 8;
    static const BYTE kInquiryLength = 50;
    // The vendor and product fields of a USB storage hardware ID.
    static const int kVendorFieldLength = 8;
    static const int kProductFieldLength = 16;

    // The configuration is the agent's and must outlive this object.
    explicit C_QXMassStorageDeviceAuthorize(const UsbAgentConfig* pConfig);

    ~C_QXMassStorageDeviceAuthorize() override;
    int Authorize(I_QXUsbDevice* piDevice, int bProduction) override;
    // Whether the device's storage hardware ID names the wanted vendor and product
    // (MatchHardwareId): no I/O, the device need not be open.
    int MayBeWanted(I_QXUsbDevice* piDevice) override;
    // 1 when an INQUIRY of bLength bytes into pBuffer completed with status 0.
    virtual int Inquiry(I_QXUsbDevice* piDevice, BYTE* pBuffer, BYTE bLength);
    virtual int MatchVendorProduct(const char* pszVendor, const char* pszProduct, int bFull);
    virtual int Identify(I_QXUsbDevice* piDevice, int bProduction, int bInquiry);

    // With bFull the texts must be equal, otherwise one may be a prefix of the other; a space
    // counts as '_' on both sides, case matters.
    int MatchName(const char* pszWanted, const char* pszActual, int bFull);
    // Whether a storage hardware ID ("USBSTOR\Disk" or "USBSTOR\CdRom", an 8-character vendor
    // field and a 16-character product field) names the wanted vendor and product in full, as
    // identification compares them before it asks the device anything.
    int MatchHardwareId(const char* pszHardwareId);

    // The device's own vendor and product identification from its storage hardware ID
    // ("USBSTOR\Disk" or "USBSTOR\CdRom", then the two fields), without their '_' padding:
    // 1, or 0 for a hardware ID of another kind or with an empty field (then as far as read).
    static int ReadHardwareIdentity(const char* pszHardwareId,
                                    char (&szVendor)[kVendorFieldLength + 1],
                                    char (&szProduct)[kProductFieldLength + 1]);

protected:
    const MassStorageFilter* GetFilter() const;

    const UsbAgentConfig* m_pConfig;
};
