/*
 * Simulates HID top-level collections. HidEndpoint is the endpoint bound at a collection's
 * interface path. It answers collection information, the preparsed descriptor, and feature, input
 * and output report requests from tables keyed by report ID. It also queues pushed input reports
 * per open handle for overlapped reads. Tests drive it with PushInputReport, SetFeatureReport,
 * HoldCancellations and Unplug. The building half adds the parent USB device (plus a function node
 * for a composite device), then each collection's node, Enum registry values, device interface and
 * bound endpoint; removal undoes these steps. Process-wide counters number driver keys and
 * instance ids.
 */
#include "platform/sim/hid_device.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "platform/sim/devices.h"
#include "platform/sim/text.h"

namespace vxsim {
namespace {

// Written upper-cased as ClassGUID under each HID node's Enum key, and used as the prefix of every
// driver key NextHidDriverKey makes.
const char kHidClassGuid[] = "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}";
// Appended to each collection's device path before the whole path is lower-cased.
const char kHidInterfaceSuffix[] = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// nextUnique goes into instance ids in hex, and nextDriver numbers driver keys. ResetHidDevices
// restarts both.
struct Numbering {
    std::mutex lock;
    unsigned nextUnique = 0x1a2b3c4d;
    int nextDriver = 0;
};

Numbering& TheNumbering() {
    static Numbering* numbering = new Numbering;  // never destroyed: usable at exit
    return *numbering;
}

// Addresses of preparsed data that have been tracked and not yet forgotten. LivePreparsedData
// counts them.
struct PreparsedBook {
    std::mutex lock;
    std::set<const void*> live;
};

PreparsedBook& ThePreparsedBook() {
    static PreparsedBook* book = new PreparsedBook;
    return *book;
}

// Four decimal digits after the class GUID: the third call yields kHidClassGuid followed by
// "\0002".
std::string NextHidDriverKey() {
    Numbering& n = TheNumbering();
    std::lock_guard<std::mutex> guard(n.lock);
    return text::Format("%s\\%04d", kHidClassGuid, n.nextDriver++);
}

unsigned NextUnique() {
    Numbering& n = TheNumbering();
    std::lock_guard<std::mutex> guard(n.lock);
    return n.nextUnique++;
}

// The collection's length for a report kind. Getting and setting features share one length. A
// result of 0 means the collection has no such report, and Report refuses the request.
USHORT LengthOf(const HidSpec& spec, HidRequest::Kind kind) {
    switch (kind) {
        case HidRequest::kSetFeature:
        case HidRequest::kGetFeature:
            return spec.featureReportLength;
        case HidRequest::kSetOutputReport:
            return spec.outputReportLength;
        case HidRequest::kGetInputReport:
            return spec.inputReportLength;
    }
    return 0;
}

}  // namespace

// ---- the endpoint ---------------------------------------------------------------------------

HidEndpoint::HidEndpoint(const HidSpec& spec) : m_spec(spec) {}

// Pads the report with zeros to the input report length. With a length of 8, {1,2,3} becomes
// {1,2,3,0,0,0,0,0}. The padded report becomes the current state for its ID (read by
// IOCTL_HID_GET_INPUT_REPORT) and is queued on every handle that reads data.
void HidEndpoint::PushInputReport(const std::vector<BYTE>& report) {
    if (report.size() > m_spec.inputReportLength)
        throw std::invalid_argument("vxsim: input report longer than the device's input report");
    std::vector<BYTE> padded(report);
    padded.resize(m_spec.inputReportLength, 0);
    std::lock_guard<std::mutex> guard(m_mutex);
    // padded is empty only when inputReportLength is 0, and then only an empty report gets this
    // far.
    if (!padded.empty()) m_inputState[padded[0]] = padded;
    for (auto& entry : m_handles) {
        Handle& handle = entry.second;
        // Handles opened without read-data access get no queue, since the layer refuses their
        // ReadFile anyway.
        if (!ReadsData(handle.context.access)) continue;
        handle.queue.push_back(padded);
        // Each handle keeps at most inputBuffers reports, dropping the oldest and counting it.
        // With inputBuffers 2 and three unread pushes, the first is dropped and m_dropped grows by
        // 1.
        if (handle.queue.size() > m_spec.inputBuffers) {
            handle.queue.pop_front();
            ++m_dropped;
        }
        // Only the oldest waiting read is served per push. It takes every queued report that fits
        // its buffer.
        if (!handle.reads.empty()) {
            std::shared_ptr<OverlappedRead> read = handle.reads.front();
            handle.reads.pop_front();
            DWORD bytes = TakeReports(handle, *read);
            read->Complete(ERROR_SUCCESS, bytes);
        }
    }
}

// Stored as given, keyed by the first byte. IOCTL_HID_GET_FEATURE later pads or cuts it to the
// feature length.
void HidEndpoint::SetFeatureReport(const std::vector<BYTE>& report) {
    if (report.empty()) throw std::invalid_argument("vxsim: a feature report starts with its ID");
    std::lock_guard<std::mutex> guard(m_mutex);
    m_features[report[0]] = report;
}

void HidEndpoint::SetInputReportState(const std::vector<BYTE>& report) {
    if (report.empty()) throw std::invalid_argument("vxsim: an input report starts with its ID");
    std::lock_guard<std::mutex> guard(m_mutex);
    m_inputState[report[0]] = report;
}

// Empty when no report with this ID was ever set.
std::vector<BYTE> HidEndpoint::FeatureReport(BYTE reportId) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_features.find(reportId);
    return it == m_features.end() ? std::vector<BYTE>() : it->second;
}

std::vector<HidRequest> HidEndpoint::Requests() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_requests;
}

// Built from the bounded request record, so only output reports still held there are returned.
std::vector<std::vector<BYTE>> HidEndpoint::OutputReports() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::vector<BYTE>> out;
    for (const HidRequest& r : m_requests)
        if (r.kind == HidRequest::kSetOutputReport) out.push_back(r.buffer);
    return out;
}

size_t HidEndpoint::OpenHandles() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_handles.size();
}

// Counts reads waiting on every handle plus cancelled reads held back by HoldCancellations.
size_t HidEndpoint::ReadsInFlight() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    size_t n = m_held.size();
    for (const auto& entry : m_handles) n += entry.second.reads.size();
    return n;
}

// Counts cancels that removed a waiting read, whether it then completed at once or was held.
size_t HidEndpoint::Cancellations() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_cancellations;
}

size_t HidEndpoint::DroppedReports() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_dropped;
}

// While holding, cancelled reads park in m_held instead of completing, so a test can watch a
// cancel that has not finished. Releasing completes all parked reads as aborted, outside the lock.
void HidEndpoint::HoldCancellations(bool hold) {
    std::vector<std::shared_ptr<OverlappedRead>> released;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_holdCancellations = hold;
        if (!hold) released.swap(m_held);
    }
    for (auto& read : released) read->Complete(ERROR_OPERATION_ABORTED, 0);
}

void HidEndpoint::SetPreparsed(Preparsed state) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_preparsed = state;
}

// Ends held and waiting reads with ERROR_DEVICE_NOT_CONNECTED and drops queued reports. Handles
// stay in m_handles until they are closed. Complete runs after the lock is released.
void HidEndpoint::Unplug() {
    std::vector<std::shared_ptr<OverlappedRead>> gone;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        gone.swap(m_held);
        for (auto& entry : m_handles) {
            for (auto& read : entry.second.reads) gone.push_back(read);
            entry.second.reads.clear();
            entry.second.queue.clear();
        }
    }
    for (auto& read : gone) read->Complete(ERROR_DEVICE_NOT_CONNECTED, 0);
}

// The new open is checked against each handle already open with SharesWith. The first refusal
// fails it before anything is recorded. Entries are keyed by the handle's serial, which is unique
// while the handle is open.
DWORD HidEndpoint::HandleOpen(const HandleContext& handle) {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& entry : m_handles) {
        if (!SharesWith(handle.access, handle.share, entry.second.context))
            return ERROR_SHARING_VIOLATION;
    }
    m_handles[handle.serial].context = handle;
    return ERROR_SUCCESS;
}

// The handle's waiting reads and its held cancelled reads all end with ERROR_OPERATION_ABORTED,
// completed after the lock is released.
void HidEndpoint::HandleClose(const HandleContext& handle) {
    std::vector<std::shared_ptr<OverlappedRead>> ended;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_handles.find(handle.serial);
        if (it != m_handles.end()) {
            ended.assign(it->second.reads.begin(), it->second.reads.end());
            m_handles.erase(it);
        }
        // A closed handle's requests end, held or not.
        for (auto h = m_held.begin(); h != m_held.end();) {
            if ((*h)->handle.serial == handle.serial) {
                ended.push_back(*h);
                h = m_held.erase(h);
            } else {
                ++h;
            }
        }
    }
    for (auto& read : ended) read->Complete(ERROR_OPERATION_ABORTED, 0);
}

// The caller holds m_mutex. Copies whole reports only: with length 8, a 20-byte buffer and three
// queued reports, two are copied (16 bytes) and the third stays queued.
DWORD HidEndpoint::TakeReports(Handle& handle, OverlappedRead& read) {
    const DWORD length = m_spec.inputReportLength;
    DWORD copied = 0;
    BYTE* out = static_cast<BYTE*>(read.buffer);
    // copied grows only while size - copied is at least length, so it never exceeds size and the
    // subtraction cannot wrap.
    while (!handle.queue.empty() && read.size - copied >= length) {
        std::memcpy(out + copied, handle.queue.front().data(), length);
        handle.queue.pop_front();
        copied += length;
    }
    return copied;
}

DWORD HidEndpoint::HandleReadOverlapped(const std::shared_ptr<OverlappedRead>& read,
                                        DWORD* bytesRead) {
    *bytesRead = 0;
    // Refused before locking: a collection without input reports takes no reads, and a buffer
    // smaller than one report cannot hold one.
    if (m_spec.inputReportLength == 0 || read->size < m_spec.inputReportLength)
        return ERROR_INVALID_USER_BUFFER;
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_handles.find(read->handle.serial);
    // The serial is not among this endpoint's open handles.
    if (it == m_handles.end()) return ERROR_INVALID_HANDLE;
    Handle& handle = it->second;
    // Reads are answered in the order they were issued.
    if (handle.reads.empty() && !handle.queue.empty()) {
        *bytesRead = TakeReports(handle, *read);
        // Answered at once with every queued report that fits, as HandleRead would be.
        return ERROR_SUCCESS;
    }
    // The read waits until the next PushInputReport serves it, or until HandleCancelRead,
    // HandleClose or Unplug ends it.
    handle.reads.push_back(read);
    return ERROR_IO_PENDING;
}

// Only a read still in its handle's waiting list is cancelled. Completion, when not held, happens
// after the lock is released.
void HidEndpoint::HandleCancelRead(const std::shared_ptr<OverlappedRead>& read) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_handles.find(read->handle.serial);
        if (it == m_handles.end()) return;
        auto& reads = it->second.reads;
        auto found = std::find(reads.begin(), reads.end(), read);
        if (found == reads.end()) return;  // completed meanwhile, or held already
        reads.erase(found);
        ++m_cancellations;
        if (m_holdCancellations) {
            m_held.push_back(read);
            return;
        }
    }
    read->Complete(ERROR_OPERATION_ABORTED, 0);
}

// Checks the buffer against the report length, records the request, then sets or answers it. With
// a feature length of 9, a set with 9 bytes is taken and one with 10 is refused. A get with a
// 16-byte buffer receives 9 bytes and bytesReturned 9.
DWORD HidEndpoint::Report(HidRequest::Kind kind, void* buffer, DWORD size, DWORD* bytesReturned) {
    *bytesReturned = 0;
    const USHORT length = LengthOf(m_spec, kind);
    if (length == 0) return ERROR_INVALID_PARAMETER;  // the collection has no such report
    // The class driver takes a report buffer of the report's length: a shorter one cannot hold
    // the report, and a longer one is no report of this collection to send (a longer buffer to
    // fetch into is filled with the report).
    const bool bSend = kind == HidRequest::kSetFeature || kind == HidRequest::kSetOutputReport;
    if (buffer == nullptr || size < length || (bSend && size != length))
        return ERROR_INVALID_PARAMETER;
    BYTE* bytes = static_cast<BYTE*>(buffer);
    std::lock_guard<std::mutex> guard(m_mutex);
    HidRequest request;
    request.kind = kind;
    request.buffer.assign(bytes, bytes + size);
    // Recorded before the report table is consulted, so a get that then fails is recorded too. The
    // recorded payload is the caller's whole buffer.
    RecordBounded(&m_requests, &m_recordedBytes, request,
                  [](const HidRequest& r) { return r.buffer.size(); });
    // The first byte of a report buffer is its report ID.
    const BYTE id = bytes[0];
    switch (kind) {
        case HidRequest::kSetFeature:
            // Only the report's length is stored, even if the stored vector was longer before.
            m_features[id].assign(bytes, bytes + length);
            return ERROR_SUCCESS;
        case HidRequest::kSetOutputReport:
            // Output reports are only recorded; OutputReports reads them back.
            return ERROR_SUCCESS;
        case HidRequest::kGetFeature:
        case HidRequest::kGetInputReport: {
            auto& book = kind == HidRequest::kGetFeature ? m_features : m_inputState;
            auto it = book.find(id);
            // No report with this ID was ever set or pushed.
            if (it == book.end()) return ERROR_GEN_FAILURE;
            std::vector<BYTE> answer = it->second;
            // Pads the stored report with zeros or cuts it to the report length: a stored 4-byte
            // report becomes 4 bytes plus 4 zeros for a length of 8.
            answer.resize(length, 0);
            std::memcpy(bytes, answer.data(), length);
            *bytesReturned = length;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_INVALID_FUNCTION;
}

// The input buffer is never read. Report requests read and write `out` only.
DWORD HidEndpoint::IoControl(DWORD code, const void*, DWORD, void* out, DWORD outSize,
                             DWORD* bytesReturned) {
    *bytesReturned = 0;
    switch (code) {
        case IOCTL_HID_GET_COLLECTION_INFORMATION: {
            // DescriptorSize is the blob's size, which a caller can use to size the buffer for
            // IOCTL_HID_GET_COLLECTION_DESCRIPTOR.
            if (outSize < sizeof(HID_COLLECTION_INFORMATION)) return ERROR_INVALID_USER_BUFFER;
            HID_COLLECTION_INFORMATION info = {};
            info.DescriptorSize = sizeof(HidPreparsedBlob);
            info.VendorID = m_spec.wVendorId;
            info.ProductID = m_spec.wProductId;
            info.VersionNumber = m_spec.wVersion;
            std::memcpy(out, &info, sizeof(info));
            *bytesReturned = sizeof(info);
            return ERROR_SUCCESS;
        }
        case IOCTL_HID_GET_COLLECTION_DESCRIPTOR: {
            // Only m_preparsed is read under the lock; m_spec is set at construction and the shown
            // code never changes it.
            Preparsed state;
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                state = m_preparsed;
            }
            // kMissing fails the request. kInvalid returns a blob whose first magic byte is
            // cleared, so a magic check rejects it.
            if (state == Preparsed::kMissing) return ERROR_GEN_FAILURE;
            if (out == nullptr || outSize < sizeof(HidPreparsedBlob))
                return ERROR_INVALID_USER_BUFFER;
            HidPreparsedBlob blob = {};
            std::memcpy(blob.magic, kHidPreparsedMagic, sizeof(blob.magic));
            if (state == Preparsed::kInvalid) blob.magic[0] = 0;
            blob.caps.Usage = m_spec.usage;
            blob.caps.UsagePage = m_spec.usagePage;
            blob.caps.InputReportByteLength = m_spec.inputReportLength;
            blob.caps.OutputReportByteLength = m_spec.outputReportLength;
            blob.caps.FeatureReportByteLength = m_spec.featureReportLength;
            blob.caps.NumberLinkCollectionNodes = 1;
            std::memcpy(out, &blob, sizeof(blob));
            *bytesReturned = sizeof(blob);
            return ERROR_SUCCESS;
        }
        case IOCTL_HID_SET_FEATURE:
            return Report(HidRequest::kSetFeature, out, outSize, bytesReturned);
        case IOCTL_HID_GET_FEATURE:
            return Report(HidRequest::kGetFeature, out, outSize, bytesReturned);
        case IOCTL_HID_SET_OUTPUT_REPORT:
            return Report(HidRequest::kSetOutputReport, out, outSize, bytesReturned);
        case IOCTL_HID_GET_INPUT_REPORT:
            return Report(HidRequest::kGetInputReport, out, outSize, bytesReturned);
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

// ---- building -------------------------------------------------------------------------------

namespace {

// The USB device (and, for a function of a composite device, the function's node) that the
// collections of a spec hang under.
struct HidParent {
    // The USB device added for the spec. For a composite function, node is the function's own node
    // instead of the USB node.
    UsbDevice usb;
    DevNode node;
    std::string ids;  // "VID_xxxx&PID_xxxx[&MI_nn]"
    // From NextUnique; printed in hex inside instance ids.
    unsigned unique = 0;
};

// A negative interfaceNumber means the whole device is HID; 0 to 255 means a function of a
// composite device. For vendor 0x1234, product 0x5678, interface 2 and unique 0x10, the function
// node is "USB\VID_1234&PID_5678&MI_02\7&10&0&0002", and ids becomes "VID_1234&PID_5678&MI_02".
HidParent AddHidParent(const Hub& hub, int port, const HidSpec& spec) {
    if (spec.interfaceNumber > 255)
        throw std::invalid_argument("vxsim: interface numbers run from 0 to 255");
    const bool composite = spec.interfaceNumber >= 0;
    HidParent parent;

    UsbDeviceSpec usbSpec;
    usbSpec.wVendorId = spec.wVendorId;
    usbSpec.wProductId = spec.wProductId;
    usbSpec.bcdDevice = spec.wVersion;
    usbSpec.serial = spec.usbSerial;
    // String index 3 carries the serial; 0 means the device has no serial string.
    usbSpec.iSerialNumber = spec.usbSerial.empty() ? 0 : 3;
    usbSpec.numberOfOpenPipes = 1;  // the interrupt IN pipe
    if (composite) {
        usbSpec.description = "USB Composite Device";
    } else {
        usbSpec.description = "USB Input Device";
        // Without a function node, the USB device's own node takes the HID driver key.
        usbSpec.driverKey = NextHidDriverKey();
    }
    parent.usb = AddUsbDevice(hub, port, usbSpec);
    const std::string enumRoot = "SYSTEM\\CurrentControlSet\\Enum\\";
    parent.unique = NextUnique();
    parent.node = parent.usb.node;
    parent.ids = text::Format("VID_%04X&PID_%04X", spec.wVendorId, spec.wProductId);
    if (composite) {
        const std::string mi = text::Format("&MI_%02X", spec.interfaceNumber);
        const std::string functionId =
            text::Format("USB\\%s%s\\7&%x&0&%04d", parent.ids.c_str(), mi.c_str(), parent.unique,
                         spec.interfaceNumber);
        parent.node = AddDevNode(parent.node, functionId, NextHidDriverKey(), "USB Input Device");
        SetRegString(enumRoot + functionId, "Class", "HIDClass");
        SetRegString(enumRoot + functionId, "ClassGUID", text::Upper(kHidClassGuid));
        parent.ids += mi;
    } else {
        // The class values go under the USB device's own Enum key.
        SetRegString(enumRoot + parent.usb.instanceId, "Class", "HIDClass");
        SetRegString(enumRoot + parent.usb.instanceId, "ClassGUID", text::Upper(kHidClassGuid));
    }
    return parent;
}

// One collection's node, interface and endpoint under the parent. `collection` is 0 for the only
// collection of a device, else its number (from 1), which its ids carry as "&COLnn".
HidDevice AddCollection(const HidParent& parent, const HidSpec& spec, int collection,
                        const std::string& instance) {
    // Builds the instance id "HID\" + ids + "&COLnn" (when numbered) + "\" + instance. The device
    // path is the same parts joined by "#" after "\\?\hid#", lower-cased as a whole. The hardware
    // IDs spell the collection as "&Colnn".
    HidDevice dev;
    dev.usb = parent.usb;
    dev.instance = instance;
    const std::string col = collection > 0 ? text::Format("&COL%02d", collection) : "";
    dev.instanceId = "HID\\" + parent.ids + col + "\\" + dev.instance;
    dev.node = AddDevNode(parent.node, dev.instanceId, NextHidDriverKey(), spec.description);
    const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + dev.instanceId;
    const std::string rev = text::Format("&REV_%04X", spec.wVersion);
    const std::string mi =
        spec.interfaceNumber >= 0 ? text::Format("&MI_%02X", spec.interfaceNumber) : "";
    const std::string colId = collection > 0 ? text::Format("&Col%02d", collection) : "";
    const std::string vidPid = text::Format("VID_%04X&PID_%04X", spec.wVendorId, spec.wProductId);
    const std::string up = text::Format("UP:%04X_U:%04X", spec.usagePage, spec.usage);
    // From most to least specific. For vendor 0x1234, product 0x5678, version 0x0100, no MI or
    // COL, usage page 1 and usage 6: "HID\VID_1234&PID_5678&REV_0100", "HID\VID_1234&PID_5678",
    // "HID\VID_1234&UP:0001_U:0006", "HID_DEVICE_UP:0001_U:0006", "HID_DEVICE_UP:0001",
    // "HID_DEVICE".
    SetRegMultiString(key, "HardwareID",
                      {"HID\\" + vidPid + rev + mi + colId, "HID\\" + vidPid + mi + colId,
                       text::Format("HID\\VID_%04X&", spec.wVendorId) + up, "HID_DEVICE_" + up,
                       text::Format("HID_DEVICE_UP:%04X", spec.usagePage), "HID_DEVICE"});
    SetRegString(key, "Class", "HIDClass");
    SetRegString(key, "ClassGUID", text::Upper(kHidClassGuid));

    dev.devicePath =
        text::Lower("\\\\?\\hid#" + parent.ids + col + "#" + dev.instance + kHidInterfaceSuffix);
    AddDeviceInterface(GUID_DEVINTERFACE_HID, dev.devicePath, dev.node);
    dev.endpoint = std::make_shared<HidEndpoint>(spec);
    // Bound at the interface's own path, so CreateFileA of an enumerated path reaches this
    // collection's endpoint.
    BindEndpoint(dev.devicePath, dev.endpoint);
    return dev;
}

// Removes the interface first, then unbinds the path so new opens fail and open handles get
// ERROR_DEVICE_NOT_CONNECTED. Unplug then ends any reads still waiting.
void RemoveCollection(const HidDevice& dev) {
    RemoveDeviceInterface(dev.devicePath);
    UnbindEndpoint(dev.devicePath);
    dev.endpoint->Unplug();
}

}  // namespace

HidDevice AddHidDevice(const Hub& hub, int port, const HidSpec& spec) {
    const HidParent parent = AddHidParent(hub, port, spec);
    // When the spec gives no instance, it defaults to "7&<unique hex>&0&0000" for a whole device
    // or "8&..." for a composite function; with unique 0x10 that is "7&10&0&0000".
    const std::string instance =
        !spec.instance.empty()
            ? spec.instance
            : text::Format("%d&%x&0&0000", spec.interfaceNumber >= 0 ? 8 : 7, parent.unique);
    return AddCollection(parent, spec, 0, instance);
}

std::vector<HidDevice> AddHidCollections(const Hub& hub, int port, const HidSpec& spec,
                                         const std::vector<HidCollectionSpec>& collections) {
    // The bound keeps the collection number within the two digits of "&COLnn".
    if (collections.empty() || collections.size() > 99)
        throw std::invalid_argument("vxsim: a device has 1 to 99 top-level collections");
    const HidParent parent = AddHidParent(hub, port, spec);
    // The shared part ends in "&", and each collection appends its four-digit index from 0
    // ("7&10&0&0000", "7&10&0&0001"), while COL numbers start at 1. A given spec.instance gets the
    // index appended directly.
    const std::string shared =
        !spec.instance.empty()
            ? spec.instance
            : text::Format("%d&%x&0&", spec.interfaceNumber >= 0 ? 8 : 7, parent.unique);
    std::vector<HidDevice> out;
    for (size_t i = 0; i < collections.size(); ++i) {
        // Each collection copies the spec and overrides only the usage and report lengths. Vendor,
        // product, version, interface and description stay shared.
        HidSpec one = spec;
        one.usagePage = collections[i].usagePage;
        one.usage = collections[i].usage;
        one.inputReportLength = collections[i].inputReportLength;
        one.outputReportLength = collections[i].outputReportLength;
        one.featureReportLength = collections[i].featureReportLength;
        out.push_back(AddCollection(parent, one, static_cast<int>(i + 1),
                                    shared + text::Format("%04d", static_cast<int>(i))));
    }
    return out;
}

// The collection goes first, then the USB device it hung under.
void RemoveHidDevice(const HidDevice& dev) {
    RemoveCollection(dev);
    RemoveUsbDevice(dev.usb);
}

// All collections of one device share one USB device, so it is removed once, through the first
// entry. An empty list does nothing.
void RemoveHidCollections(const std::vector<HidDevice>& collections) {
    if (collections.empty()) return;
    for (const HidDevice& dev : collections) RemoveCollection(dev);
    RemoveUsbDevice(collections.front().usb);
}

size_t LivePreparsedData() {
    PreparsedBook& book = ThePreparsedBook();
    std::lock_guard<std::mutex> guard(book.lock);
    return book.live.size();
}

namespace hid {

void TrackPreparsed(const void* data) {
    PreparsedBook& book = ThePreparsedBook();
    std::lock_guard<std::mutex> guard(book.lock);
    book.live.insert(data);
}

// Returns false when the pointer is not tracked: it was never tracked, or was already forgotten.
bool ForgetPreparsed(const void* data) {
    PreparsedBook& book = ThePreparsedBook();
    std::lock_guard<std::mutex> guard(book.lock);
    return book.live.erase(data) != 0;
}

bool IsPreparsed(const void* data) {
    PreparsedBook& book = ThePreparsedBook();
    std::lock_guard<std::mutex> guard(book.lock);
    return book.live.count(data) != 0;
}

// Restarts both counters, so a new scenario gets the same driver keys and instance ids again. The
// preparsed book is left as it is.
void ResetHidDevices() {
    Numbering& n = TheNumbering();
    std::lock_guard<std::mutex> guard(n.lock);
    n.nextUnique = 0x1a2b3c4d;
    n.nextDriver = 0;
}

}  // namespace hid
}  // namespace vxsim
