/*
 * Lists the USB storage devices the library surveys, using a filter built from the tool config,
 * and shows whether each is one of ours. SurveyMassStorageDevices calls OnSurveyed once per device
 * with the caller's vector as context, and each call appends one tagListedDevice. The filled list
 * is then rendered either as JSON (DevicesToJson) or as a text table (PrintDevices). In both, a
 * hub or port of -1 shows as unplaced.
 */
#include "DeviceList.h"

#include <cstdio>

#include "GadgetFilter.h"
#include "VexonUSBLibEx/VexonUSBLibEx.h"

namespace {

// Maps a survey verdict to the reason shown for a device that is not ours. Accepted gives empty
// text, and any verdict not named here, unknown ones included, reads "no open".
const char* Reason(int nVerdict) {
    switch (nVerdict) {
        case QXUSB_SURVEY_ACCEPTED:
            return "";
        case QXUSB_SURVEY_IDS:
            return "ids";
        case QXUSB_SURVEY_MARKER:
            return "marker";
        case QXUSB_SURVEY_NO_ACCESS:
            return "no access";
        default:
            return "no open";
    }
}

// pContext is the vector handed to SurveyMassStorageDevices. Without device info the entry keeps
// its defaults: empty serial, ids 0, hub and port -1.
void OnSurveyed(void* pContext, const tagQXUsbStorageSurvey* psSurvey) {
    auto* pDevices = static_cast<std::vector<tagListedDevice>*>(pContext);
    tagListedDevice device;
    I_QXUsbDeviceInfo* piInfo = psSurvey->piInfo;
    if (piInfo != nullptr) {
        const char* pszSerial = piInfo->GetSerialNumber();
        device.strSerial = pszSerial != nullptr ? pszSerial : "";
        device.nVendorId = piInfo->GetVid();
        device.nProductId = piInfo->GetPid();
        device.nHub = piInfo->GetHubNumber();
        device.nPort = piInfo->GetPortNumber();
    }
    device.strVendor = psSurvey->szVendor;
    device.strProduct = psSurvey->szProduct;
    device.bOurs = psSurvey->nVerdict == QXUSB_SURVEY_ACCEPTED;
    device.strReason = Reason(psSurvey->nVerdict);
    pDevices->push_back(device);
}

std::string Hex4(unsigned nValue) {
    char szText[8];
    // The mask keeps four hex digits, so 0x1234 becomes "1234" and always fits szText.
    std::snprintf(szText, sizeof(szText), "%04X", nValue & 0xFFFF);
    return szText;
}

// A negative place (-1, not placed) becomes JSON null rather than a number.
Json Place(int nValue) {
    return nValue >= 0 ? Json(nValue) : Json(nullptr);
}

}  // namespace

bool ListDevices(const tagToolConfig& config, std::vector<tagListedDevice>* pDevices,
                 std::string* pError) {
    C_GadgetFilter filter(config);
    const int nStatus = SurveyMassStorageDevices(filter.Config(), OnSurveyed, pDevices);
    // A pending-driver warning counts as success, so the list is returned as gathered. Any other
    // non-OK status fails and puts its number in the message.
    if (nStatus != USBDEV_OK && nStatus != USBDEV_WARN_DRIVER_PENDING) {
        *pError = "the USB storage devices cannot be listed (library status " +
                  std::to_string(nStatus) + ")";
        return false;
    }
    return true;
}

Json DevicesToJson(const std::vector<tagListedDevice>& devices) {
    Json list = Json::array();
    for (const tagListedDevice& d : devices) {
        list.push_back({{"serial", d.strSerial},
                        {"vendor", d.strVendor},
                        {"product", d.strProduct},
                        {"vendor_id", Hex4(d.nVendorId)},
                        {"product_id", Hex4(d.nProductId)},
                        {"hub", Place(d.nHub)},
                        {"port", Place(d.nPort)},
                        {"ours", d.bOurs},
                        {"reason", d.bOurs ? Json(nullptr) : Json(d.strReason)}});
    }
    return {{"devices", list}};
}

void PrintDevices(const std::vector<tagListedDevice>& devices, std::ostream& out) {
    if (devices.empty()) {
        out << "No USB storage device.\n";
        return;
    }
    char szLine[256];
    std::snprintf(szLine, sizeof(szLine), "%-18s %-8s %-16s %-9s %4s %4s  %s\n", "SERIAL", "VENDOR",
                  "PRODUCT", "USB ID", "HUB", "PORT", "OURS");
    out << szLine;
    for (const tagListedDevice& d : devices) {
        // For example, a device with the "marker" verdict shows "no (marker)".
        const std::string strOurs = d.bOurs ? "yes" : "no (" + d.strReason + ")";
        const std::string strHub = d.nHub >= 0 ? std::to_string(d.nHub) : "-";
        const std::string strPort = d.nPort >= 0 ? std::to_string(d.nPort) : "-";
        std::snprintf(szLine, sizeof(szLine), "%-18s %-8s %-16s %s:%s %4s %4s  %s\n",
                      d.strSerial.c_str(), d.strVendor.c_str(), d.strProduct.c_str(),
                      Hex4(d.nVendorId).c_str(), Hex4(d.nProductId).c_str(), strHub.c_str(),
                      strPort.c_str(), strOurs.c_str());
        out << szLine;
    }
}
