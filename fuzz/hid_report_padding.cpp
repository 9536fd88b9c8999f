// Report exchanges against a collection whose report lengths come from the input: any lengths
// (the first six bytes), mode, report ID and data (the rest) either go out as one buffer of
// exactly the collection's length of that kind (the ID, the data, then zeros) or, when the data
// do not fit it, are refused with nothing sent; a report read comes back as the bytes after the
// ID of the collection's report, and the caller's buffer is never written past its length.
#include <cstdint>
#include <cstring>
#include <vector>

#include "QXHidDevice.h"
#include "QXUsbDeviceInfo.h"
#include "fuzz_support.h"
#include "platform/sim/hid_device.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    vxsim::Reset();
    auto Length = [&](size_t at) {
        return static_cast<USHORT>((data[at] | (data[at + 1] << 8)) % 1025);
    };
    vxsim::HidSpec spec;
    spec.inputReportLength = Length(0);
    spec.outputReportLength = Length(2);
    spec.featureReportLength = Length(4);
    const bool bFeature = (data[6] & 1) != 0;
    const BYTE bReportId = data[7];
    const std::vector<BYTE> payload(data + 8, data + size);
    const WORD wLength = static_cast<WORD>(payload.size() < 0xFFFF ? payload.size() : 0xFFFF);
    vxsim::HostController hc = vxsim::AddHostController();
    vxsim::HidDevice dev = vxsim::AddHidDevice(hc.rootHub, 1, spec);
    std::vector<BYTE> stored(bFeature ? spec.featureReportLength : spec.inputReportLength, 0x3C);
    if (!stored.empty()) {
        stored[0] = bReportId;
        if (bFeature)
            dev.endpoint->SetFeatureReport(stored);
        else
            dev.endpoint->SetInputReportState(stored);
    }

    C_QXUsbDeviceInfo info;
    info.SetVid(spec.wVendorId);
    info.SetPid(spec.wProductId);
    info.SetDevicePath(dev.devicePath.c_str());
    info.SetDeviceType(QXUSB_DEVTYPE_HID);
    C_QXHidDevice device(info);
    VX_FUZZ_CHECK(device.Open() == USBDEV_OK);
    device.SetUseFeatureReport(bFeature ? 1 : 0);

    // Out.
    const USHORT nOut = bFeature ? spec.featureReportLength : spec.outputReportLength;
    const size_t nBefore = dev.endpoint->Requests().size();
    const int nWrite = device.WriteReport(bReportId, payload.data(), wLength);
    const std::vector<vxsim::HidRequest> requests = dev.endpoint->Requests();
    const bool bFits = nOut != 0 && static_cast<size_t>(wLength) + 1 <= nOut;
    if (nOut != 0 && !bFits) {
        VX_FUZZ_CHECK(nWrite == USBDEV_ERR_FAILED);
        VX_FUZZ_CHECK(requests.size() == nBefore);
    } else if (bFits) {
        VX_FUZZ_CHECK(nWrite == USBDEV_OK);
        VX_FUZZ_CHECK(requests.size() == nBefore + 1);
        const std::vector<BYTE>& sent = requests.back().buffer;
        VX_FUZZ_CHECK(sent.size() == nOut);
        VX_FUZZ_CHECK(sent[0] == bReportId);
        VX_FUZZ_CHECK(wLength == 0 || std::memcmp(sent.data() + 1, payload.data(), wLength) == 0);
        for (size_t i = static_cast<size_t>(wLength) + 1; i < sent.size(); ++i)
            VX_FUZZ_CHECK(sent[i] == 0);
    } else {
        VX_FUZZ_CHECK(nWrite == USBDEV_ERR_IO);  // the collection has no such report
    }

    // In: the caller's buffer has a guard byte after what it asked for.
    const USHORT nIn = bFeature ? spec.featureReportLength : spec.inputReportLength;
    std::vector<BYTE> in(static_cast<size_t>(wLength) + 1, 0xEE);
    const int nRead = device.ReadReport(bReportId, in.data(), wLength);
    VX_FUZZ_CHECK(in[wLength] == 0xEE);
    if (nIn != 0 && static_cast<size_t>(wLength) + 1 <= nIn) {
        VX_FUZZ_CHECK(nRead == USBDEV_OK);
        // What the collection holds for the ID: the feature report just written, else the
        // report stored before.
        for (size_t i = 0; i < wLength; ++i)
            VX_FUZZ_CHECK(in[i] == (bFeature && bFits ? payload[i] : 0x3C));
    } else if (nIn != 0) {
        VX_FUZZ_CHECK(nRead == USBDEV_ERR_FAILED);
    } else {
        VX_FUZZ_CHECK(nRead == USBDEV_ERR_IO);
    }
    device.Close();
    VX_FUZZ_CHECK(dev.endpoint->OpenHandles() == 0);
    return 0;
}
