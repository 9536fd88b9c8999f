/*
 * Makes one record for each HID interface the system lists. The path must fit the record and must
 * open for read and write, and a serial number must be found in the path; the vendor and product
 * ids are added only when the HID attributes can be read. The handle exists only for this check
 * and is closed before returning, whether or not a record was made. The type and search parameter
 * come from the agent's configuration, or are HID and 0 without one.
 */
#include "QXHidDeviceEnumerator.h"

#include <cstring>
#include <new>

#include "HidApiWrapper.h"
#include "QXUsbDeviceInfo.h"

C_QXHidDeviceEnumerator::C_QXHidDeviceEnumerator(const UsbAgentConfig* pConfig)
    : C_QXUsbDeviceEnumerator(pConfig) {}

C_QXHidDeviceEnumerator::~C_QXHidDeviceEnumerator() = default;

int C_QXHidDeviceEnumerator::GetInterfaceClass(int nIndex, GUID* pGuid) {
    if (nIndex != 0 || pGuid == nullptr) return 0;
    HidApi_GetHidGuid(pGuid);
    return 1;
}

int C_QXHidDeviceEnumerator::SerialFromPath(const char* pszPath,
                                            char (&szSerial)[kSerialLength + 1]) {
    // The output is emptied first, so every failure leaves an empty string. Example: for
    // "\\?\hid#vid_1234&pid_5678#7&abcdef01&0&0000#{...}" the text after the '#' that follows
    // "vid" is cut to the 16 bytes "7&abcdef01&0&000".
    szSerial[0] = '\0';
    if (pszPath == nullptr) return 0;
    const unsigned char* pVid = _mbsstr(reinterpret_cast<const unsigned char*>(pszPath),
                                        reinterpret_cast<const unsigned char*>("vid"));
    if (pVid == nullptr) return 0;
    const unsigned char* pHash = _mbsstr(pVid, reinterpret_cast<const unsigned char*>("#"));
    if (pHash == nullptr) return 0;
    // Fills the whole field (terminators after a shorter serial), never half a character.
    _mbsnbcpy(reinterpret_cast<unsigned char*>(szSerial), pHash + 1, kSerialLength);
    // A source of 16 or more bytes fills the field with no terminator, so the last byte is forced
    // to one.
    szSerial[kSerialLength] = '\0';
    return 1;
}

I_QXUsbDeviceInfo* C_QXHidDeviceEnumerator::CreateDeviceInfo(
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A pDetail, const char*) {
    if (pDetail == nullptr) return nullptr;
    const char* pszPath = pDetail->DevicePath;
    // The record keeps 255 characters of a path: a longer one, cut, would name another device.
    if (std::strlen(pszPath) >= 256) return nullptr;
    HANDLE hDevice =
        CreateFileA(pszPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (hDevice == INVALID_HANDLE_VALUE) return nullptr;

    C_QXUsbDeviceInfo* pInfo = nullptr;
    char szSerial[kSerialLength + 1];
    if (SerialFromPath(pszPath, szSerial)) {
        HIDD_ATTRIBUTES attributes;
        std::memset(&attributes, 0, sizeof(attributes));
        attributes.Size = sizeof(HIDD_ATTRIBUTES);
        const BOOLEAN bAttributes = HidApi_GetAttributes(hDevice, &attributes);
        pInfo = new (std::nothrow) C_QXUsbDeviceInfo;
        if (pInfo != nullptr) {
            // Without attributes the ids keep the record's "no value".
            if (bAttributes) {
                pInfo->SetVid(attributes.VendorID);
                pInfo->SetPid(attributes.ProductID);
            }
            pInfo->SetDevicePath(pszPath);
            pInfo->SetSerialNumber(szSerial);
            pInfo->SetDeviceType(m_pConfig != nullptr ? m_pConfig->nDeviceType : QXUSB_DEVTYPE_HID);
            pInfo->SetSearchParam(m_pConfig != nullptr ? m_pConfig->nSearchParam : 0);
        }
    }
    CloseHandle(hDevice);
    return pInfo;
}
