// The storage enumerator's reading of a gadget's USB parent in the registry: the USBSTOR
// service list entry, and the Enum\USB key's LocationInformation, ParentIdPrefix and Driver
// values, each of any type, size and termination. One gadget is built; the input rewrites its
// registry; a refresh then lists it (or not).
//
// Input: records of [value byte][type byte][length byte][bytes] for
//   value 0 LocationInformation, 1 ParentIdPrefix, 2 Driver, 3 the USBSTOR list's entry "0",
//   4 the USBSTOR list's Count (its bytes as stored); a value byte with bit 7 set deletes it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_refresh.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/storage.h"

namespace {

const char kUsbstorServiceKey[] = "SYSTEM\\CurrentControlSet\\services\\USBSTOR\\Enum";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxsim::Reset();
    const vxsim::HostController hc = vxsim::AddHostController();
    const vxsim::StorageDevice dev = vxsim::AddStorageDevice(hc.rootHub, 2);
    const std::string usbKey = "SYSTEM\\CurrentControlSet\\Enum\\" + dev.usb.instanceId;

    size_t pos = 0;
    while (size - pos >= 3) {
        const uint8_t which = data[pos];
        const DWORD type = data[pos + 1] % 12;
        size_t length = data[pos + 2];
        pos += 3;
        if (length > size - pos) length = size - pos;
        const std::vector<BYTE> bytes(data + pos, data + pos + length);
        pos += length;
        const char* names[] = {"LocationInformation", "ParentIdPrefix", "Driver", "0", "Count"};
        const std::string& key = (which & 0x7F) % 5 >= 3 ? kUsbstorServiceKey : usbKey;
        const char* name = names[(which & 0x7F) % 5];
        if (which & 0x80)
            vxsim::DeleteRegValue(key, name);
        else
            vxsim::SetRegBinary(key, name, bytes, type);
    }

    I_QXUsbDeviceAgent* agent = vxfuzz::RefreshedAgent();
    for (int i = 0; i < agent->GetDeviceCount(); ++i) {
        I_QXUsbDeviceInfo* info = agent->GetDeviceInfo(i);
        VX_FUZZ_CHECK(std::strlen(info->GetSerialNumber()) <= 16);
        VX_FUZZ_CHECK(std::strlen(info->GetVendorString()) < 32);
        // Hub, port and revision as the registry claimed them, or asked of the topology.
        info->GetHubNumber();
        info->GetPortNumber();
        info->GetDeviceRevision();
        I_QXUsbDevice* device = nullptr;
        VX_FUZZ_CHECK(agent->OpenDevice(i, 1, &device) == USBDEV_OK && device != nullptr);
        device->Close();
        device->Release();
    }
    agent->Release();
    return 0;
}
