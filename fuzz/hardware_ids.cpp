// The hardware-ID list of a storage device as enumeration reads it (SPDRP_HARDWAREID through
// SetupAPI: a REG_MULTI_SZ of any size, type and termination) and as identification then
// compares its vendor and product fields with the filter's.
//
// Input: a type byte, then the value's bytes as stored for the gadget's storage node.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_refresh.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxsim::Reset();
    if (size < 1) return 0;
    const vxsim::HostController hc = vxsim::AddHostController();
    const vxsim::StorageDevice dev = vxsim::AddStorageDevice(hc.rootHub, 2);
    const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + dev.usbstorInstanceId;
    const DWORD type = data[0] & 0x80 ? REG_MULTI_SZ : data[0] % 12;
    vxsim::SetRegBinary(key, "HardwareID", std::vector<BYTE>(data + 1, data + size), type);

    I_QXUsbDeviceAgent* agent = vxfuzz::RefreshedAgent();
    if (agent->GetDeviceCount() == 1) {
        // Accepted: the first string must carry the wanted fields where identification reads
        // them ("USBSTOR\Disk" + vendor padded to 8 + product padded to 16).
        const std::string text(reinterpret_cast<const char*>(data + 1),
                               strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
        VX_FUZZ_CHECK(text.compare(0, 12, "USBSTOR\\Disk") == 0 ||
                      text.compare(0, 13, "USBSTOR\\CdRom") == 0);
        VX_FUZZ_CHECK(text.find("ZEPHARO") != std::string::npos);
        VX_FUZZ_CHECK(std::strlen(agent->GetDeviceInfo(0)->GetProductString()) < 32);
    }
    agent->Release();
    return 0;
}
