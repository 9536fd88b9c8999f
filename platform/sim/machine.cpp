// The USB part of the simulated machine: host controllers, hubs and devices, kept consistent
// across the device tree, the registry, the interface lists and the endpoints that answer the
// controller and hub requests.
#include "platform/sim/machine.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/sim/devices.h"
#include "platform/sim/endpoint.h"
#include "platform/sim/handles.h"
#include "platform/sim/registry.h"
#include "platform/sim/text.h"
#include "platform/sim/version.h"

namespace vxsim {
namespace {

// Written upper-cased as the ClassGUID of every controller, hub and device here, and used as the
// prefix of each driver key that NextUsbDriverKey hands out.
const char kUsbClassGuid[] = "{36fc9e60-c465-11cf-8056-444553540000}";
// Appended to a hub's instance ID, with its backslashes turned to '#', to form both the hub's name
// and its interface path.
const char kHubInterfaceSuffix[] = "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const char kHcInterfaceSuffix[] = "#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
// ResetMachine writes this list back empty, with Count and NextInstance 0. The other hub services'
// lists are found through HubEnumKey.
const char kUsbHubEnum[] = "SYSTEM\\CurrentControlSet\\services\\usbhub\\Enum";
// AddHostController swaps this default for the xHCI description when spec.xhci is set and the
// description was left at this value.
const char kEhciDescription[] = "Standard Enhanced PCI to USB Host Controller";

// The Enum list of a hub driver's service.
std::string HubEnumKey(const std::string& service) {
    // Example: "USBHUB3" gives "SYSTEM\CurrentControlSet\services\USBHUB3\Enum", where
    // AppendHubEnumEntry keeps the numbered list of that service's hubs.
    return "SYSTEM\\CurrentControlSet\\services\\" + service + "\\Enum";
}

// The service that drives the hubs of a USB 3 controller: Windows' own USB 3 stack from
// Windows 8 on; on Windows 7 the controller maker's driver (Intel's here).
std::string Usb3HubService() {
    // Example: version 6.1 gives "iusb3hub"; 6.2, or any major version above 6, gives "USBHUB3".
    // AddHostController also picks the xHCI controller's own service from this answer.
    const version::Version v = version::Current();
    return v.major > 6 || (v.major == 6 && v.minor >= 2) ? "USBHUB3" : "iusb3hub";
}

// Per-port record of a hub. A default-constructed one is an empty port, which is how
// RemoveUsbDevice and RemoveHub free a port.
struct PortState {
    bool used = false;
    bool isHub = false;
    int hubId = -1;  // the child hub when isHub
    // The spec the port was filled from; ConnectionInformation builds the device descriptor, speed
    // and pipes from it.
    UsbPortSpec desc;
    // Empty when the device has no driver. Then IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME fails
    // for this port.
    std::string driverKey;
    // Reported as DeviceAddress: the spec's own address when nonzero, otherwise the next one from
    // Machine::nextAddress.
    USHORT address = 0;
};

// One hub, root or external. Its index in Machine::hubs is Hub::id, which HubEndpoint and
// PortState::hubId hold, so entries are only marked removed and never erased until ResetMachine
// clears them all.
struct HubState {
    Hub info;
    bool isRoot = false;
    bool usb3 = false;  // below a USB 3 (xHCI) controller
    bool removed = false;
    // When set, the hub answers IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX with
    // ERROR_INVALID_FUNCTION, while the older request still works.
    bool refuseEx = false;
    std::vector<PortState> ports;  // index 0 is port 1
};

// Indexed by HostController::id, as ControllerEndpoint holds it. A removal only sets the flag, so
// later ids keep their place.
struct ControllerState {
    HostController info;
    bool removed = false;
};

// All USB state sits behind one lock. The lock is recursive because locked functions call others
// that lock again: AddHostController calls NextUsbDriverKey, and RemoveHub calls itself for child
// hubs.
struct Machine {
    std::recursive_mutex mutex;
    std::vector<ControllerState> controllers;
    std::vector<HubState> hubs;
    // These counters restart at ResetMachine, so generated keys and instance IDs repeat
    // identically after each reset.
    int nextDriverKey = 0;
    unsigned nextUnique = 0;
    USHORT nextAddress = 1;
    // The PCI root complex's node, created by the first PCI controller; an id of 0 means it is not
    // yet created.
    DevNode pciBus;
};

Machine& TheMachine() {
    static Machine* machine = new Machine;  // never destroyed: usable from static destructors
    return *machine;
}

// A plausible "&xxxxxxxx&" part of generated instance IDs, different for each call.
unsigned NextUnique(Machine& m) {
    // The counter is bumped before use. The first call after a reset gives 0x1a2b3c4d + 0x01010101
    // = 0x1b2c3d4e and the second gives 0x1c2d3e4f; callers format the value with %08x.
    return 0x1a2b3c4du + 0x01010101u * ++m.nextUnique;
}

// Keeps the instance ID's case: "USB\ROOT_HUB20\4&..." becomes "USB#ROOT_HUB20#4&...#{...}". The
// hub endpoint is bound under this name with a "\\.\" prefix.
std::string HubNameOf(const std::string& instanceId) {
    std::string name = instanceId;
    for (char& c : name)
        if (c == '\\') c = '#';
    return name + kHubInterfaceSuffix;
}

// Unlike HubNameOf, this lower-cases the ID and prefixes "\\?\", giving the path form stored in
// the interface lists.
std::string InterfacePathOf(const std::string& instanceId, const char* suffix) {
    std::string name = instanceId;
    for (char& c : name)
        if (c == '\\') c = '#';
    return "\\\\?\\" + text::Lower(name) + suffix;
}

void WriteString(const std::string& instanceId, const char* name, const std::string& value) {
    // An empty value is not written at all. So an empty driver key or description leaves no Driver
    // or DeviceDesc value, rather than an empty string.
    if (value.empty()) return;
    registry::SetValue(HKEY_LOCAL_MACHINE, devices::EnumKeyPath(instanceId), name, REG_SZ,
                       registry::StringData(value));
}

void WriteMulti(const std::string& instanceId, const char* name,
                const std::vector<std::string>& values) {
    registry::SetValue(HKEY_LOCAL_MACHINE, devices::EnumKeyPath(instanceId), name, REG_MULTI_SZ,
                       registry::MultiStringData(values));
}

void WriteUsbClass(const std::string& instanceId, const char* service) {
    WriteString(instanceId, "ClassGUID", text::Upper(kUsbClassGuid));
    WriteString(instanceId, "Class", "USB");
    WriteString(instanceId, "Service", service);
}

// Adds an instance to a hub service's Enum list and returns its 1-based place, which becomes the
// hub's listNumber. Example: with Count 2 and a new instance, value "2" is written, Count and
// NextInstance become 3, and 3 is returned.
WORD AppendHubEnumEntry(const std::string& service, const std::string& instanceId) {
    const std::string key = HubEnumKey(service);
    DWORD type = 0;
    std::vector<BYTE> data;
    DWORD count = 0;
    // A missing Count, or one that is not exactly four bytes, counts as an empty list.
    if (registry::GetValue(HKEY_LOCAL_MACHINE, key, "Count", &type, &data) && data.size() == 4)
        std::memcpy(&count, data.data(), 4);
    // An instance is listed once: a hub that comes back keeps its entry.
    for (DWORD i = 0; i < count && i < 0xFFFF; ++i) {
        std::vector<BYTE> entry;
        if (registry::GetValue(HKEY_LOCAL_MACHINE, key, std::to_string(i), &type, &entry) &&
            text::EqualNoCase(std::string(entry.begin(), entry.end()).c_str(), instanceId))
            return static_cast<WORD>(i + 1);
    }
    // A new entry goes at index Count, so entries stay numbered 0 to Count-1 without gaps.
    registry::SetValue(HKEY_LOCAL_MACHINE, key, std::to_string(count), REG_SZ,
                       registry::StringData(instanceId));
    registry::SetValue(HKEY_LOCAL_MACHINE, key, "Count", REG_DWORD, registry::DwordData(count + 1));
    registry::SetValue(HKEY_LOCAL_MACHINE, key, "NextInstance", REG_DWORD,
                       registry::DwordData(count + 1));
    return static_cast<WORD>(count + 1);
}

// Writes a UTF-16 name into a name record the way the USB stack does: with room for all of it
// (the record's fixed part plus the name and its terminator), the name; otherwise only the
// size needed, in ActualLength. Returns the bytes returned.
DWORD AnswerName(const std::string& name, size_t nameOffset, size_t actualLengthOffset, void* out,
                 DWORD outSize) {
    // Example: name "ab" at nameOffset 4 needs 4 + 3*2 = 10 bytes. With outSize 10 or more, the
    // name and its terminator are copied and 10 is returned; with less, only ActualLength 10 and
    // an empty name are written, and 6 is returned.
    const std::u16string wide = text::Utf8ToUtf16(name);
    const ULONG needed = static_cast<ULONG>(nameOffset + (wide.size() + 1) * sizeof(WCHAR));
    BYTE* record = static_cast<BYTE*>(out);
    // ActualLength is written in both cases, so a caller can retry with a buffer of that size. The
    // callers have already checked that outSize covers the record's fixed part.
    std::memcpy(record + actualLengthOffset, &needed, sizeof(needed));
    if (outSize >= needed) {
        std::memcpy(record + nameOffset, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
        return needed;
    }
    // The short answer still carries an empty, terminated name, and only the fixed part and that
    // terminator count as returned.
    std::memset(record + nameOffset, 0, sizeof(WCHAR));
    return static_cast<DWORD>(nameOffset + sizeof(WCHAR));
}

// ---- endpoints ----------------------------------------------------------------------------
class ControllerEndpoint : public Endpoint {
public:
    // id is the controller's index in Machine::controllers. One endpoint is shared by the legacy
    // HCD path and the interface path.
    explicit ControllerEndpoint(int id) : id_(id) {}
    DWORD IoControl(DWORD code, const void*, DWORD, void* out, DWORD outSize,
                    DWORD* bytesReturned) override {
        *bytesReturned = 0;
        Machine& m = TheMachine();
        std::lock_guard<std::recursive_mutex> lock(m.mutex);
        // After a removal or ResetMachine the index no longer names a live controller, so handles
        // still open get ERROR_DEVICE_NOT_CONNECTED.
        if (id_ >= static_cast<int>(m.controllers.size()) || m.controllers[id_].removed)
            return ERROR_DEVICE_NOT_CONNECTED;
        const HostController& hc = m.controllers[id_].info;
        // Both requests are answered in the USB_HCD_DRIVERKEY_NAME layout, ActualLength followed
        // by the name. The root hub's name is the HubNameOf form, without the "\\.\" prefix.
        if (code == IOCTL_GET_HCD_DRIVERKEY_NAME || code == IOCTL_USB_GET_ROOT_HUB_NAME) {
            // A buffer too small for the fixed record gets nothing written.
            if (outSize < sizeof(USB_HCD_DRIVERKEY_NAME)) return ERROR_INSUFFICIENT_BUFFER;
            const std::string& name =
                code == IOCTL_GET_HCD_DRIVERKEY_NAME ? hc.driverKey : hc.rootHub.name;
            *bytesReturned =
                AnswerName(name, offsetof(USB_HCD_DRIVERKEY_NAME, DriverKeyName),
                           offsetof(USB_HCD_DRIVERKEY_NAME, ActualLength), out, outSize);
            return ERROR_SUCCESS;
        }
        return ERROR_INVALID_FUNCTION;
    }

private:
    int id_;
};

class HubEndpoint : public Endpoint {
public:
    // id is the hub's index in Machine::hubs, the same number that PortState::hubId holds.
    explicit HubEndpoint(int id) : id_(id) {}
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* bytesReturned) override {
        *bytesReturned = 0;
        Machine& m = TheMachine();
        std::lock_guard<std::recursive_mutex> lock(m.mutex);
        // Same guard as the controller's: a removed hub, or one cleared by ResetMachine, answers
        // every request with ERROR_DEVICE_NOT_CONNECTED.
        if (id_ >= static_cast<int>(m.hubs.size()) || m.hubs[id_].removed)
            return ERROR_DEVICE_NOT_CONNECTED;
        HubState& hub = m.hubs[id_];
        switch (code) {
            case IOCTL_USB_GET_NODE_INFORMATION:
                return NodeInformation(hub, out, outSize, bytesReturned);
            case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX:
                // Refusing the EX request leaves a caller only the older
                // IOCTL_USB_GET_NODE_CONNECTION_INFORMATION.
                if (hub.refuseEx) return ERROR_INVALID_FUNCTION;
                return ConnectionInformation(m, hub, true, in, inSize, out, outSize, bytesReturned);
            case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION:
                return ConnectionInformation(m, hub, false, in, inSize, out, outSize,
                                             bytesReturned);
            case IOCTL_USB_GET_NODE_CONNECTION_NAME:
            case IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME:
                return ConnectionName(m, hub, code, in, inSize, out, outSize, bytesReturned);
            default:
                return ERROR_INVALID_FUNCTION;
        }
    }

private:
    static DWORD NodeInformation(const HubState& hub, void* out, DWORD outSize, DWORD* returned) {
        if (outSize < sizeof(USB_NODE_INFORMATION)) return ERROR_INSUFFICIENT_BUFFER;
        USB_NODE_INFORMATION info;
        std::memset(&info, 0, sizeof(info));
        info.NodeType = UsbHub;
        USB_HUB_DESCRIPTOR& d = info.u.HubInformation.HubDescriptor;
        const BYTE ports = hub.info.numberOfPorts;
        // One bit per port plus bit 0, rounded up to whole bytes. 4 ports give 1 byte and a
        // descriptor length of 9; 8 ports give 2 bytes and a length of 11.
        const int maskBytes = ports / 8 + 1;
        d.bDescriptorLength = static_cast<UCHAR>(7 + 2 * maskBytes);
        d.bDescriptorType = USB_HUB_DESCRIPTOR_TYPE;
        d.bNumberOfPorts = ports;
        // Root and external hubs report different fixed characteristics and control current.
        d.wHubCharacteristics = hub.isRoot ? 0x0012 : 0x00A9;
        d.bPowerOnToPowerGood = 50;
        d.bHubControlCurrent = hub.isRoot ? 0 : 100;
        // The first maskBytes bytes, the removable-device bits, stay zero. The next maskBytes
        // bytes, the port power control mask, are all set, capped by the 64-byte array.
        for (int i = maskBytes; i < 2 * maskBytes && i < 64; ++i) d.bRemoveAndPowerMask[i] = 0xFF;
        info.u.HubInformation.HubIsBusPowered = FALSE;
        std::memcpy(out, &info, sizeof(info));
        *returned = sizeof(info);
        return ERROR_SUCCESS;
    }

    // Port numbers are 1-based. A port of 0, or one above the hub's port count, gives
    // ERROR_INVALID_PARAMETER; input under four bytes gives ERROR_INSUFFICIENT_BUFFER.
    static DWORD ReadPort(const HubState& hub, const void* in, DWORD inSize, ULONG* port) {
        if (inSize < sizeof(ULONG)) return ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(port, in, sizeof(ULONG));
        if (*port == 0 || *port > hub.ports.size()) return ERROR_INVALID_PARAMETER;
        return ERROR_SUCCESS;
    }

    static DWORD ConnectionInformation(Machine& m, const HubState& hub, bool ex, const void* in,
                                       DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
        // Both the EX request and the older one use this fixed size, the record up to its pipe
        // list. The output must hold at least that much.
        const DWORD fixed =
            static_cast<DWORD>(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, PipeList));
        if (outSize < fixed) return ERROR_INSUFFICIENT_BUFFER;
        ULONG portNumber = 0;
        DWORD rc = ReadPort(hub, in, inSize, &portNumber);
        if (rc != ERROR_SUCCESS) return rc;
        const PortState& port = hub.ports[portNumber - 1];

        USB_NODE_CONNECTION_INFORMATION_EX info;
        std::memset(&info, 0, sizeof(info));
        info.ConnectionIndex = portNumber;
        ULONG pipes = 0;
        // An empty port answers with NoDeviceConnected and a zeroed descriptor, address and pipe
        // count.
        if (port.used) {
            const UsbPortSpec& s = port.desc;
            USB_DEVICE_DESCRIPTOR& d = info.DeviceDescriptor;
            d.bLength = sizeof(USB_DEVICE_DESCRIPTOR);
            d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
            d.bcdUSB = s.bcdUSB;
            d.bDeviceClass = s.bDeviceClass;
            d.bDeviceSubClass = s.bDeviceSubClass;
            d.bDeviceProtocol = s.bDeviceProtocol;
            d.bMaxPacketSize0 = s.bMaxPacketSize0;
            d.idVendor = s.wVendorId;
            d.idProduct = s.wProductId;
            d.bcdDevice = s.bcdDevice;
            d.iManufacturer = s.iManufacturer;
            d.iProduct = s.iProduct;
            d.iSerialNumber = s.iSerialNumber;
            d.bNumConfigurations = s.bNumConfigurations;
            const bool configured = s.connectionStatus == DeviceConnected;
            // A configurationValue set in the spec overrides the derived value, which is 1 for a
            // connected device and 0 otherwise.
            info.CurrentConfigurationValue =
                s.configurationValue ? *s.configurationValue : (configured ? 1 : 0);
            info.Speed = s.speed;
            info.DeviceIsHub = port.isHub ? TRUE : FALSE;
            info.DeviceAddress = port.address;
            // A device that is not connected has no pipes. Otherwise the spec's explicit endpoint
            // list sets the count, and numberOfOpenPipes is used only when there is no list.
            pipes = !configured   ? 0
                    : s.endpoints ? static_cast<ULONG>(s.endpoints->size())
                                  : s.numberOfOpenPipes;
            info.NumberOfOpenPipes = pipes;
            // The status as the number the driver stores, known to the enumeration or not.
            std::memcpy(reinterpret_cast<BYTE*>(&info) +
                            offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus),
                        &s.connectionStatus, sizeof(ULONG));
        } else {
            info.ConnectionStatus = NoDeviceConnected;
        }
        (void)m;
        BYTE* record = static_cast<BYTE*>(out);
        std::memcpy(record, &info, fixed);
        if (!ex) {
            // The older record has a low-speed flag where the newer one has the speed.
            USB_NODE_CONNECTION_INFORMATION old;
            std::memcpy(&old, &info, fixed);
            // Only a low-speed device sets LowSpeed; the rest of the fixed part is copied
            // unchanged from the EX record.
            old.LowSpeed = (port.used && port.desc.speed == UsbLowSpeed) ? TRUE : FALSE;
            std::memcpy(record, &old, fixed);
        }
        DWORD written = fixed;
        // Pipes are written only while a whole USB_PIPE_INFO still fits. A short buffer therefore
        // gets fewer pipe records while NumberOfOpenPipes still gives the full count, and the
        // bytes returned count only what was written.
        for (ULONG i = 0; i < pipes && written + sizeof(USB_PIPE_INFO) <= outSize; ++i) {
            USB_PIPE_INFO pipe;
            std::memset(&pipe, 0, sizeof(pipe));
            pipe.EndpointDescriptor.bLength = sizeof(USB_ENDPOINT_DESCRIPTOR);
            pipe.EndpointDescriptor.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
            // An explicit endpoint list replaces the bLength and bDescriptorType set above with
            // its own descriptors.
            if (port.desc.endpoints) {
                pipe.EndpointDescriptor = (*port.desc.endpoints)[i];
            } else if (port.isHub) {
                // A hub's pipes are interrupt IN endpoints 0x81, 0x82, and so on.
                pipe.EndpointDescriptor.bEndpointAddress = static_cast<UCHAR>(0x81 + i);
                pipe.EndpointDescriptor.bmAttributes = 3;  // interrupt
                pipe.EndpointDescriptor.wMaxPacketSize = 1;
                pipe.EndpointDescriptor.bInterval = 12;
            } else {
                // Bulk pipes, alternately in and out.
                pipe.EndpointDescriptor.bEndpointAddress =
                    static_cast<UCHAR>((i % 2 == 0 ? 0x81 : 0x02) + 2 * (i / 2));
                // Bulk addresses run 0x81, 0x02, 0x83, 0x04: i = 2 gives 0x81 + 2*1 = 0x83.
                // bmAttributes 2 marks a bulk pipe; the packet size is 512 at high speed and 64
                // otherwise.
                pipe.EndpointDescriptor.bmAttributes = 2;
                pipe.EndpointDescriptor.wMaxPacketSize = port.desc.speed == UsbHighSpeed ? 512 : 64;
            }
            std::memcpy(record + written, &pipe, sizeof(pipe));
            written += sizeof(pipe);
        }
        *returned = written;
        return ERROR_SUCCESS;
    }

    static DWORD ConnectionName(Machine& m, const HubState& hub, DWORD code, const void* in,
                                DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
        // Checked before the port is read, so a short buffer fails even when the port number is
        // invalid.
        if (outSize < sizeof(USB_NODE_CONNECTION_NAME)) return ERROR_INSUFFICIENT_BUFFER;
        ULONG portNumber = 0;
        DWORD rc = ReadPort(hub, in, inSize, &portNumber);
        if (rc != ERROR_SUCCESS) return rc;
        const PortState& port = hub.ports[portNumber - 1];
        std::string name;
        if (code == IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME) {
            // Only a device with a driver has a driver key.
            if (!port.used || port.driverKey.empty()) return ERROR_INVALID_PARAMETER;
            name = port.driverKey;
        } else if (port.used && port.isHub) {
            // The child hub's name is its HubNameOf form, without the "\\.\" prefix.
            name = m.hubs[port.hubId].info.name;
        }  // anything else: an empty name
        // The answer echoes the port number in ConnectionIndex ahead of the name. An empty name,
        // as for a device rather than a hub, still gets ActualLength and a terminator.
        std::memcpy(out, &portNumber, sizeof(portNumber));
        *returned = AnswerName(name, offsetof(USB_NODE_CONNECTION_NAME, NodeName),
                               offsetof(USB_NODE_CONNECTION_NAME, ActualLength), out, outSize);
        return ERROR_SUCCESS;
    }

    int id_;
};

// Only the id of the passed Hub is used, so a Hub carrying just an id is enough, as RemoveHub
// builds for its children. Negative, unknown and removed ids throw.
HubState& CheckedHub(Machine& m, const Hub& hub) {
    if (hub.id < 0 || hub.id >= static_cast<int>(m.hubs.size()) || m.hubs[hub.id].removed)
        throw std::invalid_argument("vxsim: unknown hub");
    return m.hubs[hub.id];
}

// Returns a reference into hub.ports that stays valid only until Machine::hubs grows; AddHub
// therefore looks its port up again after MakeHub.
PortState& FreePort(HubState& hub, int port) {
    if (port < 1 || port > static_cast<int>(hub.ports.size()))
        throw std::invalid_argument("vxsim: port " + std::to_string(port) + " out of range on " +
                                    hub.info.name);
    PortState& state = hub.ports[port - 1];
    if (state.used)
        throw std::invalid_argument("vxsim: port " + std::to_string(port) + " already taken on " +
                                    hub.info.name);
    return state;
}

// Registers a hub everywhere it shows; `parentNode` is its device node's parent.
Hub MakeHub(Machine& m, const DevNode& parentNode, const std::string& instanceId,
            const std::string& driverKey, const std::string& description, BYTE ports, bool listed,
            bool isRoot, bool usb3) {
    // The hub's id is the index it will take in Machine::hubs. Its state is pushed last, after the
    // node, registry values, interface and endpoint are set up.
    HubState state;
    state.isRoot = isRoot;
    state.usb3 = usb3;
    state.ports.resize(ports);
    Hub& h = state.info;
    h.id = static_cast<int>(m.hubs.size());
    h.instanceId = instanceId;
    h.driverKey = driverKey;
    h.name = HubNameOf(instanceId);
    h.interfacePath = InterfacePathOf(instanceId, kHubInterfaceSuffix);
    h.numberOfPorts = ports;
    h.node = AddDevNode(parentNode, instanceId, driverKey, description);
    // Hubs below an xHCI controller take the USB 3 hub service for the running version; all others
    // take "usbhub".
    h.service = usb3 ? Usb3HubService() : "usbhub";
    WriteUsbClass(instanceId, h.service.c_str());
    // An unlisted hub keeps listNumber at whatever Hub starts with. LocationOf treats a listNumber
    // of 0xFFFF as hub number 0.
    if (listed) h.listNumber = AppendHubEnumEntry(h.service, instanceId);
    // hubNumber mirrors the list place only for "usbhub"; USB 3 hub services leave it unset here.
    if (h.service == "usbhub") h.hubNumber = h.listNumber;
    devices::AddInterface(GUID_DEVINTERFACE_USB_HUB, h.interfacePath, h.node.id);
    // Opened as "\\.\" + name, the name that IOCTL_USB_GET_ROOT_HUB_NAME and
    // IOCTL_USB_GET_NODE_CONNECTION_NAME return.
    BindEndpoint("\\\\.\\" + h.name, std::make_shared<HubEndpoint>(h.id));
    m.hubs.push_back(state);
    return h;
}

// The hub number a hub driver writes into its devices' location: the hub's place in that
// driver's own list.
std::string LocationOf(const HubState& parent, int port) {
    // Example: port 3 on a hub whose list place is 2 gives "Port_#0003.Hub_#0002".
    WORD hubNumber = parent.info.listNumber == 0xFFFF ? 0 : parent.info.listNumber;
    return text::Format("Port_#%04d.Hub_#%04d", port, hubNumber);
}

// Most specific first. Example: vendor 0x1234, product 0x5678 and bcdDevice 0x0100 give
// "USB\VID_1234&PID_5678&REV_0100", then "USB\VID_1234&PID_5678".
std::vector<std::string> UsbHardwareIds(const UsbPortSpec& s) {
    return {text::Format("USB\\VID_%04X&PID_%04X&REV_%04X", s.wVendorId, s.wProductId, s.bcdDevice),
            text::Format("USB\\VID_%04X&PID_%04X", s.wVendorId, s.wProductId)};
}

}  // namespace

// ---- building -----------------------------------------------------------------------------
std::string NextUsbDriverKey() {
    Machine& m = TheMachine();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    // Each key is the class GUID plus a four-digit counter: the first after a reset ends in
    // "\0000", the next in "\0001".
    return text::Format("%s\\%04d", kUsbClassGuid, m.nextDriverKey++);
}

HostController AddHostController(const HostControllerSpec& spec) {
    Machine& m = TheMachine();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    const int id = static_cast<int>(m.controllers.size());
    HostController hc;
    hc.id = id;
    // An empty instance ID means a generated PCI controller under the PCI root complex. A given ID
    // puts the controller directly under the root node, with no PCI HardwareID.
    const bool pci = spec.instanceId.empty();
    const std::string pciIds =
        text::Format("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X", spec.wVendorId, spec.wDeviceId,
                     spec.dwSubSysId, spec.dwRevision);
    // The last part is 0xD0 + 8*id in hex: controller 0 ends in "&D0", controller 1 in "&D8" and
    // controller 2 in "&E0".
    hc.instanceId =
        pci ? text::Format("%s\\3&%08x&0&%02X", pciIds.c_str(), NextUnique(m), 0xD0 + 8 * id)
            : spec.instanceId;
    hc.driverKey = spec.driverKey.empty() ? NextUsbDriverKey() : spec.driverKey;

    // The root complex node is created once, by the first PCI controller, and later ones reuse it
    // until ResetMachine.
    if (pci && m.pciBus.id == 0)
        m.pciBus =
            AddDevNode(RootDevNode(), "ACPI\\PNP0A08\\0",
                       "{4d36e97d-e325-11ce-bfc1-08002be10318}\\0001", "PCI Express Root Complex");
    const std::string description = spec.xhci && spec.description == kEhciDescription
                                        ? "USB xHCI Compliant Host Controller"
                                        : spec.description;
    hc.node = AddDevNode(pci ? m.pciBus : RootDevNode(), hc.instanceId, hc.driverKey, description);
    // The controller's service is "usbehci" for EHCI. For xHCI it is "USBXHCI" where the version
    // uses "USBHUB3", and "iusb3xhc" otherwise.
    WriteUsbClass(hc.instanceId, !spec.xhci                      ? "usbehci"
                                 : Usb3HubService() == "USBHUB3" ? "USBXHCI"
                                                                 : "iusb3xhc");
    if (pci)
        WriteMulti(hc.instanceId, "HardwareID",
                   {pciIds,
                    text::Format("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X", spec.wVendorId,
                                 spec.wDeviceId, spec.dwSubSysId),
                    text::Format("PCI\\VEN_%04X&DEV_%04X", spec.wVendorId, spec.wDeviceId)});

    // kAutoNumber picks the lowest N whose "\\.\HCDN" path no live controller holds: with HCD0 and
    // HCD2 taken, it gives 1. Any other negative number leaves the controller without a legacy
    // path.
    int number = spec.legacyNumber;
    if (number == HostControllerSpec::kAutoNumber) {
        number = 0;
        // The break leaves number at the free value; the loop's increment runs only after a taken
        // number.
        for (bool taken = true; taken; ++number) {
            taken = false;
            for (const auto& c : m.controllers)
                if (!c.removed &&
                    text::EqualNoCase(c.info.legacyPath, text::Format("\\\\.\\HCD%d", number)))
                    taken = true;
            if (!taken) break;
        }
    }
    // One endpoint serves both names, so requests through either path reach the same controller.
    auto endpoint = std::make_shared<ControllerEndpoint>(id);
    if (number >= 0) {
        hc.legacyPath = text::Format("\\\\.\\HCD%d", number);
        BindEndpoint(hc.legacyPath, endpoint);
    }
    if (spec.hasInterface) {
        hc.interfacePath = InterfacePathOf(hc.instanceId, kHcInterfaceSuffix);
        devices::AddInterface(GUID_DEVINTERFACE_USB_HOST_CONTROLLER, hc.interfacePath, hc.node.id);
        BindEndpoint(hc.interfacePath, endpoint);
    }
    // Pushed before the root hub is made, so the controller's index exists. The stored copy lacks
    // rootHub until it is refreshed at the end of this function.
    m.controllers.push_back(ControllerState{hc});

    // The root hub's kind follows the controller, ROOT_HUB30 for xHCI and ROOT_HUB20 otherwise, in
    // both its instance ID and its HardwareID.
    const char* rootKind = spec.xhci ? "ROOT_HUB30" : "ROOT_HUB20";
    const std::string rootId = spec.rootHubInstanceId.empty()
                                   ? text::Format("USB\\%s\\4&%08x&0", rootKind, NextUnique(m))
                                   : spec.rootHubInstanceId;
    const std::string rootKey =
        spec.rootHubDriverKey.empty() ? NextUsbDriverKey() : spec.rootHubDriverKey;
    // The same default swap as for the controller's description.
    const std::string rootDescription = spec.xhci && spec.rootHubDescription == "USB Root Hub"
                                            ? "USB Root Hub (USB 3.0)"
                                            : spec.rootHubDescription;
    hc.rootHub = MakeHub(m, hc.node, rootId, rootKey, rootDescription, spec.rootHubPorts,
                         spec.rootHubListed, true, spec.xhci);
    // The root hub's HardwareID carries the controller's PCI vendor, device and revision, with no
    // underscores after VID and PID. The entries run most specific first and end with the bare
    // kind.
    WriteMulti(rootId, "HardwareID",
               {text::Format("USB\\%s&VID%04X&PID%04X&REV%04X", rootKind, spec.wVendorId,
                             spec.wDeviceId, spec.dwRevision),
                text::Format("USB\\%s&VID%04X&PID%04X", rootKind, spec.wVendorId, spec.wDeviceId),
                std::string("USB\\") + rootKind});
    // The vector's copy is refreshed so later lookups, such as in RemoveHostController, find the
    // root hub.
    m.controllers[id].info = hc;
    return hc;
}

Hub AddHub(const Hub& parent, int port, const HubSpec& spec) {
    Machine& m = TheMachine();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    HubState& parentState = CheckedHub(m, parent);
    // Only validates the port here; the port is claimed after MakeHub.
    FreePort(parentState, port);
    // A generated ID ends in the port number: port 2 gives "USB\VID_xxxx&PID_xxxx\5&xxxxxxxx&0&2".
    const std::string instanceId =
        spec.instanceId.empty() ? text::Format("USB\\VID_%04X&PID_%04X\\5&%08x&0&%d",
                                               spec.wVendorId, spec.wProductId, NextUnique(m), port)
                                : spec.instanceId;
    const std::string driverKey = spec.driverKey.empty() ? NextUsbDriverKey() : spec.driverKey;
    // Taken before MakeHub, whose push_back into Machine::hubs can move the parent's state and
    // leave parentState dangling.
    const std::string location = LocationOf(parentState, port);
    const DevNode parentNode = parentState.info.node;
    Hub hub = MakeHub(m, parentNode, instanceId, driverKey, spec.description, spec.numberOfPorts,
                      spec.listed, false, parentState.usb3);
    WriteMulti(instanceId, "HardwareID", UsbHardwareIds(spec));
    WriteString(instanceId, "LocationInformation", location);

    PortState& state = m.hubs[parent.id].ports[port - 1];  // hubs may have moved
    state.used = true;
    state.isHub = true;
    state.hubId = hub.id;
    state.desc = spec;
    state.driverKey = driverKey;
    // Addresses are handed out in order from 1 and shared by hubs and devices. An explicit
    // deviceAddress does not advance the counter.
    state.address = spec.deviceAddress != 0 ? spec.deviceAddress : m.nextAddress++;
    return hub;
}

UsbDevice AddUsbDevice(const Hub& parent, int port, const UsbDeviceSpec& spec) {
    Machine& m = TheMachine();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    HubState& hub = CheckedHub(m, parent);
    PortState& state = FreePort(hub, port);
    UsbDevice dev;
    dev.hub = hub.info;
    dev.port = port;
    // Major version 5 or lower gets the mixed-case "USB\Vid_xxxx&Pid_xxxx" form with lower-case
    // hex; later versions get upper case.
    const std::string ids =
        version::Current().major <= 5
            ? text::Format("USB\\Vid_%04x&Pid_%04x", spec.wVendorId, spec.wProductId)
            : text::Format("USB\\VID_%04X&PID_%04X", spec.wVendorId, spec.wProductId);
    // The instance is the spec's own ID, else the serial number, else a generated
    // "6&xxxxxxxx&0&<port>" that ends in the port.
    if (!spec.instanceId.empty())
        dev.instanceId = spec.instanceId;
    else if (!spec.serial.empty())
        dev.instanceId = ids + "\\" + spec.serial;
    else
        dev.instanceId = text::Format("%s\\6&%08x&0&%d", ids.c_str(), NextUnique(m), port);
    // An explicit driver key is used even for a device that did not enumerate. Otherwise only a
    // connected device gets a fresh key, and other devices stay without one.
    if (spec.driverKey)
        dev.driverKey = *spec.driverKey;
    else if (spec.connectionStatus == DeviceConnected)
        dev.driverKey = NextUsbDriverKey();

    // A device that never enumerated has no device node.
    if (spec.connectionStatus == DeviceConnected || !dev.driverKey.empty()) {
        dev.node = AddDevNode(hub.info.node, dev.instanceId, dev.driverKey, spec.description);
        WriteMulti(dev.instanceId, "HardwareID", UsbHardwareIds(spec));
        WriteString(dev.instanceId, "LocationInformation", LocationOf(hub, port));
        WriteString(dev.instanceId, "ClassGUID", text::Upper(kUsbClassGuid));
        // Only generated instance IDs get a ParentIdPrefix, which is one more NextUnique value in
        // the form "7&xxxxxxxx&0".
        if (spec.serial.empty() && spec.instanceId.empty())
            WriteString(dev.instanceId, "ParentIdPrefix", text::Format("7&%08x&0", NextUnique(m)));
    }
    // The port is taken even when no node was made, so the hub still reports the device and its
    // connection status.
    state.used = true;
    state.isHub = false;
    state.desc = spec;
    state.driverKey = dev.driverKey;
    state.address = spec.deviceAddress != 0 ? spec.deviceAddress : m.nextAddress++;
    // Example: port 3 of hub 2 gives id 2003.
    dev.id = port + 1000 * parent.id;
    return dev;
}

void RemoveUsbDevice(const UsbDevice& dev) {
    Machine& m = TheMachine();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    HubState& hub = CheckedHub(m, dev.hub);
    // Fails for an empty port, and for a port holding a hub, which must go through RemoveHub.
    if (dev.port < 1 || dev.port > static_cast<int>(hub.ports.size()) ||
        !hub.ports[dev.port - 1].used || hub.ports[dev.port - 1].isHub)
        throw std::invalid_argument("vxsim: no device on port " + std::to_string(dev.port) +
                                    " of " + hub.info.name);
    // Resetting the record frees the port for a later AddUsbDevice or AddHub.
    hub.ports[dev.port - 1] = PortState();
    if (dev.node.id != 0) devices::RemoveNode(dev.node.id);
}

void RemoveHub(const Hub& hub) {
    Machine& m = TheMachine();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    HubState& state = CheckedHub(m, hub);
    // Root hubs are removed only through RemoveHostController.
    if (state.isRoot) throw std::invalid_argument("vxsim: a root hub leaves with its controller");
    // Free the parent's port that holds it.
    for (HubState& parent : m.hubs) {
        if (parent.removed) continue;
        for (PortState& port : parent.ports)
            if (port.used && port.isHub && port.hubId == hub.id) port = PortState();
    }
    // Hubs below it go with it.
    for (PortState& port : state.ports)
        if (port.used && port.isHub) {
            // A Hub with only its id set is enough for CheckedHub. The recursion relies on the
            // recursive mutex and runs while this hub is not yet marked removed.
            Hub child;
            child.id = port.hubId;
            RemoveHub(child);
        }
    // Marked rather than erased, so other hubs' ids stay valid, and a HubEndpoint still held by an
    // open handle answers ERROR_DEVICE_NOT_CONNECTED.
    state.removed = true;
    if (state.info.node.id != 0) devices::RemoveNode(state.info.node.id);
    devices::RemoveInterface(state.info.interfacePath);
    UnbindEndpoint("\\\\.\\" + state.info.name);
}

void RemoveHostController(const HostController& hc) {
    Machine& m = TheMachine();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    if (hc.id < 0 || hc.id >= static_cast<int>(m.controllers.size()) ||
        m.controllers[hc.id].removed)
        throw std::invalid_argument("vxsim: unknown host controller");
    ControllerState& state = m.controllers[hc.id];
    // Throws if the root hub is already marked removed.
    HubState& root = CheckedHub(m, state.info.rootHub);
    for (PortState& port : root.ports)
        if (port.used && port.isHub) {
            Hub child;
            child.id = port.hubId;
            RemoveHub(child);
        }
    // The root hub is marked removed like any other hub, and its interface and name binding go
    // here. Its port records are left as they are.
    root.removed = true;
    devices::RemoveInterface(root.info.interfacePath);
    UnbindEndpoint("\\\\.\\" + root.info.name);
    state.removed = true;
    if (state.info.node.id != 0) devices::RemoveNode(state.info.node.id);  // with the root hub's
    // Interface and legacy bindings exist only for controllers built with them, so each is unbound
    // only when its path is set.
    if (!state.info.interfacePath.empty()) {
        devices::RemoveInterface(state.info.interfacePath);
        UnbindEndpoint(state.info.interfacePath);
    }
    if (!state.info.legacyPath.empty()) UnbindEndpoint(state.info.legacyPath);
}

// Public form of AppendHubEnumEntry: an instance already listed is not added twice.
void AddUsbHubEnumEntry(const std::string& instanceId, const std::string& service) {
    Machine& m = TheMachine();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    AppendHubEnumEntry(service, instanceId);
}

void SetVersionMajor(DWORD major) {
    version::Set(major);
}

// ---- faults -------------------------------------------------------------------------------
void RefuseConnectionInfoEx(const Hub& hub, bool refuse) {
    Machine& m = TheMachine();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    // Throws for an unknown or removed hub.
    CheckedHub(m, hub).refuseEx = refuse;
}

void FailRequest(const Hub& hub, DWORD ioControlCode, DWORD error, int count) {
    Machine& m = TheMachine();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    // Failures for a hub are keyed by its "\\.\" name.
    FailRequests("\\\\.\\" + CheckedHub(m, hub).info.name, ioControlCode, error, count);
}

void FailRequest(const HostController& hc, DWORD ioControlCode, DWORD error, int count) {
    Machine& m = TheMachine();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    if (hc.id < 0 || hc.id >= static_cast<int>(m.controllers.size()))
        throw std::invalid_argument("vxsim: unknown host controller");
    const HostController& info = m.controllers[hc.id].info;
    // Both names reach one endpoint, but each binding keeps its own rules.
    if (!info.legacyPath.empty()) FailRequests(info.legacyPath, ioControlCode, error, count);
    if (!info.interfacePath.empty()) FailRequests(info.interfacePath, ioControlCode, error, count);
}

// ---- device tree and interfaces -----------------------------------------------------------
DevNode RootDevNode() {
    return DevNode{devices::Root()};
}

DevNode AddDevNode(const DevNode& parent, const std::string& instanceId,
                   const std::string& driverKey, const std::string& description) {
    DEVINST id = devices::AddNode(parent.id, instanceId);
    // devices::AddNode returns 0 for an unknown parent. Driver and DeviceDesc are then written
    // through WriteString, so empty values are skipped.
    if (!id) throw std::invalid_argument("vxsim: unknown parent device node");
    WriteString(instanceId, "Driver", driverKey);
    WriteString(instanceId, "DeviceDesc", description);
    return DevNode{id};
}

void AddDeviceInterface(const GUID& interfaceClass, const std::string& path, const DevNode& node) {
    devices::AddInterface(interfaceClass, path, node.id);
}

void RemoveDeviceInterface(const std::string& path) {
    devices::RemoveInterface(path);
}

// ---- registry shortcuts -------------------------------------------------------------------
void SetRegString(const std::string& keyPath, const std::string& name, const std::string& value,
                  HKEY root) {
    registry::SetValue(root, keyPath, name, REG_SZ, registry::StringData(value));
}

void SetRegMultiString(const std::string& keyPath, const std::string& name,
                       const std::vector<std::string>& values, HKEY root) {
    registry::SetValue(root, keyPath, name, REG_MULTI_SZ, registry::MultiStringData(values));
}

void SetRegDword(const std::string& keyPath, const std::string& name, DWORD value, HKEY root) {
    registry::SetValue(root, keyPath, name, REG_DWORD, registry::DwordData(value));
}

void SetRegBinary(const std::string& keyPath, const std::string& name,
                  const std::vector<BYTE>& data, DWORD type, HKEY root) {
    // The type is stored as given, with the raw bytes, so this writes a value of any registry
    // type.
    registry::SetValue(root, keyPath, name, type, data);
}

void DeleteRegValue(const std::string& keyPath, const std::string& name, HKEY root) {
    registry::DeleteValue(root, keyPath, name);
}

void DeleteRegTree(const std::string& keyPath, HKEY root) {
    registry::DeleteTree(root, keyPath);
}

void ResetMachine() {
    Machine& m = TheMachine();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    // Hub and controller ids from before the reset no longer index anything, so HubEndpoint and
    // ControllerEndpoint objects still held fail their guards.
    m.controllers.clear();
    m.hubs.clear();
    m.nextDriverKey = 0;
    m.nextUnique = 0;
    m.nextAddress = 1;
    m.pciBus = DevNode();
    ResetEndpoints();
    handles::Reset();
    registry::Reset();
    devices::Reset();
    version::Reset();
    // The registry was just cleared, so the usbhub Enum list is written back with Count and
    // NextInstance 0. The first hub listed after a reset then gets list place 1.
    registry::SetValue(HKEY_LOCAL_MACHINE, kUsbHubEnum, "Count", REG_DWORD, registry::DwordData(0));
    registry::SetValue(HKEY_LOCAL_MACHINE, kUsbHubEnum, "NextInstance", REG_DWORD,
                       registry::DwordData(0));
}

}  // namespace vxsim
