// The removable-disk enumerator's reading of a volume's serial number: sector 0 (where the
// partition table says the boot sector is) and the boot sector come from the input, and so do
// the volume's faults (reads failing or cut short, the volume held by someone) and the serial
// number the agent knows for a volume its device holds.
//
// Input: 1 flags byte (bit 0: the volume is held exclusively; bit 1: the agent knows it; bit 2:
// the first read fails; bit 3: reads are cut to the next byte x 4; bit 4: the process is not
// elevated), 1 byte, 512 bytes sector 0, 512 bytes boot sector, then the agent's serial number
// text (any length).
#include <cstring>
#include <string>
#include <vector>

#include "QXStdDiskRWDeviceEnumerator.h"
#include "stddisk_fuzz.h"

namespace {

class Agent : public I_QXUsbDeviceAgentCallBack {
public:
    explicit Agent(const std::string& serial) : m_serial(serial) {}
    const char* FindSerialNumber(const char* pszPrefix) override {
        ++m_calls;
        VX_FUZZ_CHECK(pszPrefix != nullptr && std::strcmp(pszPrefix, "\\\\?\\E:") == 0);
        return m_serial.c_str();
    }
    int m_calls = 0;

private:
    std::string m_serial;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 + 1024) return 0;
    const uint8_t flags = data[0];
    vxsim::SectorImage image(vxfuzz::kDiskSectors);
    image.Write(0, data + 2, 512);
    const DWORD dwBoot = image.Get32(454);
    if (dwBoot != 0 && dwBoot < vxfuzz::kDiskSectors)
        image.Write(ULONGLONG(dwBoot) * 512, data + 514, 512);
    const std::string known(reinterpret_cast<const char*>(data + 1026), size - 1026);

    const vxsim::Volume volume = vxfuzz::PutDisk(image);
    if (flags & 1) volume.endpoint->HoldElsewhere(GENERIC_READ | GENERIC_WRITE, 0, nullptr);
    if (flags & 4) volume.endpoint->FailReads(1);
    if (flags & 8) volume.endpoint->CutReads(DWORD(data[1]) * 4);
    if (flags & 16) vxsim::SetProcessElevated(false);
    Agent agent(known.c_str());
    UsbAgentConfig config{QXUSB_DEVTYPE_STD_DISK, 0, nullptr};
    C_QXStdDiskRWDeviceEnumerator enumerator(&config);
    enumerator.SetCallBack((flags & 2) ? &agent : nullptr);

    char szOut[256];
    std::memset(szOut, 0x7F, sizeof szOut);
    const int bRead = enumerator.ReadVolumeSerial("\\\\?\\E:", szOut, sizeof szOut);
    VX_FUZZ_CHECK(bRead == 0 || bRead == 1);
    VX_FUZZ_CHECK(volume.endpoint->OpenHandles() == ((flags & 1) ? 1 : 0));
    // A volume this process may not open is never read, and the caller learns why.
    if (flags & 16) {
        VX_FUZZ_CHECK(!bRead && enumerator.GetStatus() == USBDEV_WARN_ACCESS_DENIED);
        return 0;
    }
    VX_FUZZ_CHECK(enumerator.GetStatus() == 0);
    if (!bRead) return 0;
    VX_FUZZ_CHECK(std::memchr(szOut, '\0', sizeof szOut) != nullptr);
    if (flags & 1) {
        // Held: the agent's text, cut to fit.
        VX_FUZZ_CHECK(agent.m_calls == 1);
        VX_FUZZ_CHECK(std::string(szOut) == std::string(known.c_str()).substr(0, 255));
        return 0;
    }
    // Read: the volume path and the serial at byte 39 of the boot sector, in 8 hex digits. The
    // boot sector is the one byte 454 names, or sector 0 itself when that is a boot sector
    // (it begins with a jump).
    VX_FUZZ_CHECK(agent.m_calls == 0 && !(flags & 4));
    std::vector<vxsim::VolumeRequest> reads;
    for (const vxsim::VolumeRequest& r : volume.endpoint->Requests())
        if (r.kind == vxsim::VolumeRequest::kRead) reads.push_back(r);
    VX_FUZZ_CHECK(reads.size() == 2 && reads[0].offset == 0);
    const ULONGLONG boot = reads[1].offset / 512;
    VX_FUZZ_CHECK(boot == dwBoot || (boot == 0 && (data[2] == 0xEB || data[2] == 0xE9)));
    VX_FUZZ_CHECK(boot < 4194304);
    char szExpected[32];
    std::snprintf(szExpected, sizeof szExpected, "\\\\?\\E:%08X",
                  static_cast<unsigned>(image.Get32(boot * 512 + 39)));
    VX_FUZZ_CHECK(std::strcmp(szOut, szExpected) == 0);
    return 0;
}
