// The live source's readers of what the kernel hands over: a netlink uevent, and the raw
// configuration descriptors of sysfs' "descriptors" file (which a device fills in).
//
// Input: the first byte chooses the reader (even: uevent, odd: descriptors); for the
// descriptors the second byte is the configuration asked for and the third the alternate
// setting of interface 0; the rest is the message or the descriptors.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/live/live.h"
#include "platform/live/sysfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    if ((data[0] & 1) == 0) {
        vxlive::Uevent event;
        if (vxlive::ParseUevent(reinterpret_cast<const char*>(data + 1), size - 1, &event)) {
            VX_FUZZ_CHECK(!event.action.empty());
            VX_FUZZ_CHECK(event.action.find('\0') == std::string::npos);
            VX_FUZZ_CHECK(event.devpath.find('\0') == std::string::npos);
            VX_FUZZ_CHECK(event.action.size() + event.devpath.size() < size);
            vxlive::UeventMatters(event);
        }
        return 0;
    }
    const std::vector<unsigned char> raw(data + 3, data + size);
    std::vector<vxlive::UsbEndpointInfo> endpoints;
    std::vector<int> classes;
    int interfaces = -1;
    const bool ok =
        vxlive::ParseConfiguration(raw, data[1], {{0, data[2]}}, &endpoints, &interfaces, &classes);
    if (ok) {
        // Every endpoint and interface came from a whole descriptor inside the input.
        VX_FUZZ_CHECK(endpoints.size() * 7 <= raw.size());
        VX_FUZZ_CHECK(static_cast<size_t>(interfaces) == classes.size());
        VX_FUZZ_CHECK(classes.size() * 9 <= raw.size());
    } else {
        VX_FUZZ_CHECK(interfaces == 0);
    }
    return 0;
}
