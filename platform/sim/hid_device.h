// HID devices of the simulated machine (linux builds), built in one call: a HID collection behind
// a USB device on a hub port, with everything Windows shows for it.
//
// AddHidDevice adds
//   - the USB device on the hub port (device node, hub port with its device descriptor, the
//     "SYSTEM\CurrentControlSet\Enum\USB\VID_xxxx&PID_xxxx\<instance>" key, see machine.h); for a
//     function of a composite device (interfaceNumber >= 0) the composite device and, under it,
//     the function's node "USB\VID_xxxx&PID_xxxx&MI_nn\<instance>";
//   - the collection's node "HID\VID_xxxx&PID_xxxx[&MI_nn]\<instance>" under that, whose Enum key
//     holds HardwareID (the list Windows builds, most specific first), Class "HIDClass",
//     ClassGUID, Driver and DeviceDesc;
//   - the interface in the HID class with the device path
//     "\\?\hid#vid_xxxx&pid_xxxx[&mi_nn]#<instance>#{4d1e55b2-f16f-11cf-88cb-001111000030}", in
//     lower case as Windows gives it;
//   - a HidEndpoint at that path, which the stand-in "Hid.dll" and ReadFile reach.
// The first collection built after a Reset has the instance "7&1a2b3c4d&0&0000" (composite:
// "8&1a2b3c4d&0&0000"); each later one counts on from there.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/endpoint.h"
#include "platform/sim/machine.h"

namespace vxsim {

struct HidSpec {
    WORD wVendorId = 0x1234;
    WORD wProductId = 0x5678;
    WORD wVersion = 0x0100;    // HIDD_ATTRIBUTES.VersionNumber, the USB device's bcdDevice
    int interfaceNumber = -1;  // 0 to 255: function of a composite device ("&mi_nn")
    std::string instance;      // the last part of the instance ID; empty: generated (above)
    std::string usbSerial;     // the USB device's serial number; empty: none
    USAGE usagePage = 0xFF00;  // vendor-defined
    USAGE usage = 0x0001;
    // Report lengths as HIDP_CAPS gives them: bytes with the report ID byte; 0 = no such report.
    USHORT inputReportLength = 9;
    USHORT outputReportLength = 6;
    USHORT featureReportLength = 9;
    // Input reports the driver keeps for each handle until they are read; beyond this the
    // oldest is dropped (the HID class driver's default).
    size_t inputBuffers = 32;
    std::string description = "HID-compliant vendor-defined device";
};

// One report exchange a handle asked of the device through "Hid.dll", in order.
struct HidRequest {
    enum Kind { kSetFeature, kGetFeature, kSetOutputReport, kGetInputReport };
    Kind kind = kSetFeature;
    std::vector<BYTE> buffer;  // the caller's buffer as passed: report ID first, its full length
};

// The driver's private preparsed data on this machine: what IOCTL_HID_GET_COLLECTION_DESCRIPTOR
// hands out and HidP_GetCaps reads.
struct HidPreparsedBlob {
    char magic[8];  // kHidPreparsedMagic when valid
    HIDP_CAPS caps;
};
constexpr char kHidPreparsedMagic[8] = {'V', 'X', 'H', 'I', 'D', 'P', 'D', '1'};

// A HID collection as its driver serves it. Input reports go to every open handle: a read in
// flight on the handle gets the oldest waiting report at once; without one, reports wait in the
// handle's queue (inputBuffers deep). A read whose buffer is shorter than the input report
// length fails with ERROR_INVALID_USER_BUFFER; a longer one gets as many whole reports as fit
// and are waiting (at least one). Report requests take buffers of the collection's report length
// of their kind (FeatureReportByteLength, OutputReportByteLength, InputReportByteLength): a
// shorter buffer, a longer one to send (HidD_SetFeature, HidD_SetOutputReport) and any request for
// a kind of report the collection has none of fail with ERROR_INVALID_PARAMETER, as the class
// driver refuses them (Wine's answers those it can show: shorter and missing kinds refused, a
// longer buffer to fetch into filled with the report); a report ID the device does not know is
// refused with ERROR_GEN_FAILURE (the device stalls the request). Reads are served to overlapped
// handles only.
class HidEndpoint : public Endpoint {
public:
    enum class Preparsed { kValid, kMissing, kInvalid };

    explicit HidEndpoint(const HidSpec& spec);

    // ---- the device's side (tests) ----
    // An input report as the device sends it: report ID first, at most the input report length
    // (shorter ones are padded with zeros). Throws std::invalid_argument for a longer one.
    void PushInputReport(const std::vector<BYTE>& report);
    // What HidD_GetFeature / HidD_GetInputReport answer for the report's ID from now on.
    void SetFeatureReport(const std::vector<BYTE>& report);
    void SetInputReportState(const std::vector<BYTE>& report);
    // The feature report stored for an ID (empty when none).
    std::vector<BYTE> FeatureReport(BYTE reportId) const;

    // What the host asked, in order (the latest requests of a long run); the output reports alone.
    std::vector<HidRequest> Requests() const;
    std::vector<std::vector<BYTE>> OutputReports() const;

    size_t OpenHandles() const;
    size_t ReadsInFlight() const;
    // Cancellations that reached a read in flight (CancelIo or CloseHandle).
    size_t Cancellations() const;
    // Input reports dropped because a handle's queue was full.
    size_t DroppedReports() const;

    // While held, a cancelled read stays in flight; releasing completes every held one with
    // ERROR_OPERATION_ABORTED (a driver that is slow to give a cancelled request back).
    void HoldCancellations(bool hold);
    // What the driver has for preparsed data: valid, none (HidD_GetPreparsedData fails with
    // ERROR_GEN_FAILURE), or data HidP_GetCaps refuses.
    void SetPreparsed(Preparsed state);

    // Surprise removal: every read in flight ends with ERROR_DEVICE_NOT_CONNECTED.
    void Unplug();

    const HidSpec& Spec() const { return m_spec; }

    // ---- Endpoint ----
    DWORD HandleOpen(const HandleContext& handle) override;
    void HandleClose(const HandleContext& handle) override;
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* bytesReturned) override;
    DWORD HandleReadOverlapped(const std::shared_ptr<OverlappedRead>& read,
                               DWORD* bytesRead) override;
    void HandleCancelRead(const std::shared_ptr<OverlappedRead>& read) override;

private:
    struct Handle {
        HandleContext context;
        std::deque<std::vector<BYTE>> queue;
        std::deque<std::shared_ptr<OverlappedRead>> reads;
    };

    // Copies whole waiting reports into the read's buffer; the bytes copied.
    DWORD TakeReports(Handle& handle, OverlappedRead& read);
    DWORD Report(HidRequest::Kind kind, void* buffer, DWORD size, DWORD* bytesReturned);

    const HidSpec m_spec;
    mutable std::mutex m_mutex;
    std::map<ULONGLONG, Handle> m_handles;  // by the handle's serial
    std::vector<std::shared_ptr<OverlappedRead>> m_held;
    std::map<BYTE, std::vector<BYTE>> m_features;
    std::map<BYTE, std::vector<BYTE>> m_inputState;
    std::vector<HidRequest> m_requests;  // the latest (RecordBounded)
    size_t m_recordedBytes = 0;
    size_t m_cancellations = 0;
    size_t m_dropped = 0;
    bool m_holdCancellations = false;
    Preparsed m_preparsed = Preparsed::kValid;
};

struct HidDevice {
    UsbDevice usb;           // the USB device on the hub port (the composite one for a function)
    std::string instanceId;  // "HID\VID_xxxx&PID_xxxx[&MI_nn]\<instance>"
    std::string instance;    // the last part of it
    std::string devicePath;  // the interface path; opens the endpoint
    DevNode node;            // the collection's node
    std::shared_ptr<HidEndpoint> endpoint;
};

HidDevice AddHidDevice(const Hub& hub, int port, const HidSpec& spec = HidSpec());

// One top-level collection of a device whose report descriptor declares several.
struct HidCollectionSpec {
    USAGE usagePage = 0xFF00;
    USAGE usage = 0x0001;
    USHORT inputReportLength = 9;
    USHORT outputReportLength = 6;
    USHORT featureReportLength = 9;
};

// A device (or a function of a composite device) with several top-level collections, as Windows
// shows it: one USB device, and for each collection, numbered from 1 in the order given, its own
// node "HID\VID_xxxx&PID_xxxx[&MI_nn]&COLnn\<instance>" (HardwareID entries ending in "&Colnn"),
// its own interface "\\?\hid#vid_xxxx&pid_xxxx[&mi_nn]&colnn#<instance>#{...}" and its own
// endpoint with the collection's usage and report lengths (spec's own are not used). The
// instances differ in their last four digits only, counting from 0000: "7&1a2b3c4d&0&0000",
// "7&1a2b3c4d&0&0001", ...; spec.instance, when given, is the part before those digits.
std::vector<HidDevice> AddHidCollections(const Hub& hub, int port, const HidSpec& spec,
                                         const std::vector<HidCollectionSpec>& collections);

// Unplug: the interface goes, reads in flight end with ERROR_DEVICE_NOT_CONNECTED, the path no
// longer opens (handles still open fail with ERROR_DEVICE_NOT_CONNECTED), the USB device leaves
// its port and the tree.
void RemoveHidDevice(const HidDevice& dev);
// The same for a device with several collections: every collection, then the USB device.
void RemoveHidCollections(const std::vector<HidDevice>& collections);

// Preparsed data handed out by HidD_GetPreparsedData and not yet given back.
size_t LivePreparsedData();

namespace hid {

// The stand-in "Hid.dll"'s bookkeeping of the preparsed data it hands out.
void TrackPreparsed(const void* data);
bool ForgetPreparsed(const void* data);  // false when it was not handed out (or already freed)
bool IsPreparsed(const void* data);

// Forgets the numbering of instances and driver keys. Called by vxsim::Reset().
void ResetHidDevices();

}  // namespace hid
}  // namespace vxsim
