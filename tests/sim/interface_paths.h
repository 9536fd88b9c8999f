// The device paths SetupAPI lists for an interface class, in order (sim suites).
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace vxtest {

// Returns the present interfaces of class cls in the order SetupAPI enumerates them, or an empty
// vector if the device set cannot be opened.
inline std::vector<std::string> InterfacePaths(const GUID& cls) {
    std::vector<std::string> out;
    HDEVINFO set =
        SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVICE_INTERFACE_DATA ifd{};
    ifd.cbSize = sizeof(ifd);
    // Enumeration stops at the first index the call rejects, normally one past the last interface.
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &ifd); ++i) {
        std::vector<char> buf(1024);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buf.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        // A path that does not fit the fixed 1024 bytes fails this call, and that interface is
        // skipped.
        if (SetupDiGetDeviceInterfaceDetailA(set, &ifd, detail, 1024, nullptr, nullptr))
            out.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

}  // namespace vxtest
