// The topology's hub numbers: a hub's name looked up in the usbhub service's list in the
// registry, or in the USB 3 hub driver's (USBHUB3), numbered after the usbhub list's count.
// The list (Count and the entries, of any type, size and termination) and the hub name come
// from the input.
//
// Input: a first byte choosing the size of the Count field (byte % 6: 0 to 4 bytes stored, 5
// none) and the list (byte / 6 odd: the USBHUB3 list, after a usbhub list of byte / 12 absent
// hubs), a 4-byte Count field, then records of [type byte][length byte][bytes] for entries
// "0", "1", ...; the last record's bytes up to the end are the hub name.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QXUsbDeviceTopologyHub.h"
#include "fuzz_support.h"
#include "platform/sim/sim.h"
#include "platform/win32.h"

namespace {

const char kHubListKey[] = "SYSTEM\\CurrentControlSet\\services\\usbhub\\Enum";
const char kUsb3HubListKey[] = "SYSTEM\\CurrentControlSet\\services\\USBHUB3\\Enum";

// Whether entry (as stored) names the hub: backslashes stand for '#', then the name ends or
// goes on with '#'.
bool Names(const std::string& entry, const std::string& hub) {
    const std::string text = entry.c_str();
    if (text.empty() || hub.size() < text.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (hub[i] != (text[i] == '\\' ? '#' : text[i])) return false;
    return hub.size() == text.size() || hub[text.size()] == '#';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxsim::Reset();
    if (size < 5) return 0;
    const bool bUsb3 = (data[0] / 6) % 2 == 1;
    // The usbhub list the USB 3 list is numbered after: Count only, its hubs absent.
    const DWORD dwBase = bUsb3 ? data[0] / 12 : 0;
    HKEY hKey = NULL;
    if (bUsb3) {
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kHubListKey, 0, NULL, 0, KEY_ALL_ACCESS, NULL,
                            &hKey, NULL) != ERROR_SUCCESS)
            return 0;
        RegSetValueExA(hKey, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwBase),
                       sizeof(dwBase));
        RegCloseKey(hKey);
    }
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, bUsb3 ? kUsb3HubListKey : kHubListKey, 0, NULL, 0,
                        KEY_ALL_ACCESS, NULL, &hKey, NULL) != ERROR_SUCCESS)
        return 0;
    const DWORD cbCount = data[0] % 6;  // 5: no Count value at all
    DWORD dwCount = 0;
    std::memcpy(&dwCount, data + 1, 4);
    if (cbCount <= 4) RegSetValueExA(hKey, "Count", 0, REG_DWORD, data + 1, cbCount);
    size_t pos = 5;
    std::vector<std::string> entries;
    std::string hubName;
    while (pos < size) {
        if (size - pos < 2) {
            hubName.assign(reinterpret_cast<const char*>(data + pos), size - pos);
            break;
        }
        const DWORD dwType = data[pos] & 7;         // bit 3: see below
        const size_t nLength = data[pos + 1] * 2u;  // entries up to 510 bytes
        pos += 2;
        if (nLength > size - pos) {
            hubName.assign(reinterpret_cast<const char*>(data + pos), size - pos);
            break;
        }
        // The registry looks at the byte after a string's counted ones (a terminator there is
        // stored too), so the entry gets one spare byte: a terminator or not, as the type
        // byte's bit 3 says.
        std::vector<BYTE> bytes(data + pos, data + pos + nLength);
        bytes.push_back((data[pos - 2] & 8) ? 0 : 'X');
        const std::string name = std::to_string(entries.size());
        RegSetValueExA(hKey, name.c_str(), 0, dwType, bytes.data(), static_cast<DWORD>(nLength));
        // What was stored, as the lookup will read it.
        std::vector<BYTE> stored(nLength + 1);
        DWORD cbStored = static_cast<DWORD>(stored.size());
        RegQueryValueExA(hKey, name.c_str(), NULL, NULL, stored.data(), &cbStored);
        entries.emplace_back(reinterpret_cast<const char*>(stored.data()), cbStored);
        pos += nLength;
    }
    RegCloseKey(hKey);
    hubName = hubName.c_str();

    const WORD wNumber = C_QXUsbDeviceTopologyHub::LookupHubNumber(hubName.c_str());
    if (wNumber != 0xFFFF) {
        // A number is a position in the list (after the usbhub list's count for the USB 3
        // list), within Count, whose entry names the hub.
        VX_FUZZ_CHECK(cbCount == 4);
        VX_FUZZ_CHECK(wNumber > dwBase);
        const DWORD dwPosition = wNumber - dwBase;
        VX_FUZZ_CHECK(dwPosition <= dwCount && dwPosition <= entries.size());
        const std::string& entry = entries[dwPosition - 1];
        // An entry of 256 bytes or more without a terminator in them is never taken.
        VX_FUZZ_CHECK(entry.size() < 256 || std::memchr(entry.data(), '\0', 256) != nullptr);
        VX_FUZZ_CHECK(Names(entry, hubName));
    }
    return 0;
}
