// Builder of the simulated machine (linux builds): states in a few lines what Windows would
// present for a set of USB host controllers, hubs and devices.
//
// One call adds one consistent thing everywhere Windows shows it:
//   - the device-node tree (cfgmgr32): a node per controller, hub and device, whose properties
//     (CM_DRP_DRIVER, CM_DRP_DEVICEDESC, CM_DRP_HARDWAREID, ...) are the values of its
//     "SYSTEM\CurrentControlSet\Enum\<instance ID>" registry key, as on Windows;
//   - the registry: that Enum key (Driver, DeviceDesc, HardwareID, LocationInformation, ...)
//     and, for every listed hub, an entry in the Enum list of its hub driver's service,
//     "SYSTEM\CurrentControlSet\services\usbhub\Enum" for hubs of USB 2 controllers
//     (Count plus values "0", "1", ... holding hub instance IDs); hubs of USB 3 (xHCI)
//     controllers are listed under "services\USBHUB3\Enum" as Windows 8 and later list them,
//     or under the controller maker's hub service on Windows 7;
//   - device interfaces (SetupAPI): controllers under GUID_DEVINTERFACE_USB_HOST_CONTROLLER,
//     hubs under GUID_DEVINTERFACE_USB_HUB;
//   - endpoints opened by CreateFileA: a controller under "\\.\HCD<n>" and its interface path,
//     answering IOCTL_GET_HCD_DRIVERKEY_NAME and IOCTL_USB_GET_ROOT_HUB_NAME; a hub under
//     "\\.\<hub name>" and its interface path, answering the node and connection requests for
//     its ports.
//
// Everything is reset by vxsim::Reset(). Handles returned here stay valid until then.
// Misuse of the builder (a port out of range or already taken, an unknown handle) throws
// std::invalid_argument: that is a fault in the test, not behaviour of the machine.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace vxsim {

// ---- handles ------------------------------------------------------------------------------
// A node of the device tree; `id` is its DEVINST for the CM_* functions.
struct DevNode {
    DEVINST id = 0;
};

// A hub (root or external) as built. `name` is what the hub requests report: the instance ID
// with every "\" replaced by "#", then "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}"; it opens as
// "\\.\" + name. `hubNumber` is the 1-based position in the usbhub Enum list, 0xFFFF if not
// listed there; `listNumber` the 1-based position in the Enum list of its own hub service
// (`service`: "usbhub", "USBHUB3" or "iusb3hub"), 0xFFFF if unlisted.
struct Hub {
    int id = -1;
    std::string name;
    std::string instanceId;
    std::string driverKey;
    std::string interfacePath;  // "\\?\" + lower-case name
    std::string service;
    WORD hubNumber = 0xFFFF;
    WORD listNumber = 0xFFFF;
    BYTE numberOfPorts = 0;
    DevNode node;
};

struct HostController {
    int id = -1;
    std::string instanceId;     // "PCI\VEN_8086&DEV_3A3A&SUBSYS_..." or the given non-PCI ID
    std::string driverKey;      // "{36fc9e60-c465-11cf-8056-444553540000}\0000" unless given
    std::string legacyPath;     // "\\.\HCD<n>", empty when the controller has none
    std::string interfacePath;  // "\\?\pci#ven_...#{3abf6f2d-...}", empty when not listed
    Hub rootHub;
    DevNode node;
};

// A device (not a hub) attached to a hub port.
struct UsbDevice {
    int id = -1;
    std::string instanceId;  // "USB\VID_xxxx&PID_xxxx\<serial or generated>"
    std::string driverKey;   // empty when the device has no driver (then no device node either)
    Hub hub;                 // the hub it hangs on (as it was when the device was added)
    int port = 0;            // 1-based
    DevNode node;            // id 0 when the device has no node
};

// ---- specs: what a test states; everything left at its default is filled in plausibly ----
struct HostControllerSpec {
    // PCI identity: the instance ID becomes
    // "PCI\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X\3&<unique>&0&<function>".
    WORD wVendorId = 0x8086;
    WORD wDeviceId = 0x3A3A;
    DWORD dwSubSysId = 0x20F017AA;
    DWORD dwRevision = 0x00;
    // A whole instance ID instead, e.g. "ACPI\PNP0D10\0" for a non-PCI controller.
    std::string instanceId;
    std::string driverKey;  // empty: the next free "{36fc9e60-c465-11cf-8056-444553540000}\NNNN"
    std::string description = "Standard Enhanced PCI to USB Host Controller";
    // A USB 3 (xHCI) controller: "USB xHCI Compliant Host Controller" (unless a description is
    // given), its root hub "USB\ROOT_HUB30\...". It and every hub below it are driven by the USB
    // 3 hub driver: USBHUB3 from Windows 8 on (version 10 here), listed under
    // "services\USBHUB3\Enum" (also USB 2 hubs plugged into it); on Windows 7 (version 6) by the
    // controller maker's own ("iusb3hub"), listed under that service.
    bool xhci = false;
    // Legacy name "\\.\HCD<n>": kAutoNumber takes the lowest free number, kNoLegacyName gives
    // none, any other value is taken as the number.
    int legacyNumber = kAutoNumber;
    bool hasInterface = true;  // listed under GUID_DEVINTERFACE_USB_HOST_CONTROLLER

    // Its root hub.
    BYTE rootHubPorts = 4;
    std::string rootHubInstanceId;  // empty: "USB\ROOT_HUB20\4&<unique>&0" (ROOT_HUB30 for xHCI)
    std::string rootHubDriverKey;   // empty: next free USB-class driver key
    std::string rootHubDescription = "USB Root Hub";
    bool rootHubListed = true;  // appended to its hub service's Enum list

    static constexpr int kAutoNumber = -1;
    static constexpr int kNoLegacyName = -2;
};

// The device descriptor and connection of whatever sits on a port.
struct UsbPortSpec {
    WORD wVendorId = 0;
    WORD wProductId = 0;
    WORD bcdDevice = 0x0100;
    WORD bcdUSB = 0x0200;
    BYTE bDeviceClass = 0;
    BYTE bMaxPacketSize0 = 64;
    BYTE iManufacturer = 1;
    BYTE iProduct = 2;
    BYTE iSerialNumber = 3;
    BYTE bNumConfigurations = 1;
    UCHAR speed = UsbHighSpeed;  // USB_DEVICE_SPEED; the older request reports LowSpeed from it
    // USB_CONNECTION_STATUS. Any status but NoDeviceConnected is a connected port to callers;
    // failure statuses (DeviceFailedEnumeration, ...) still report the descriptor given here.
    ULONG connectionStatus = DeviceConnected;
    ULONG numberOfOpenPipes = 2;  // pipe entries are made up to this count
    // What a device read from a real machine states as well (the live source): the rest of its
    // device descriptor, its bus address, its current configuration and its open pipes (the
    // endpoints of that configuration; when given they replace the made-up pipe entries and
    // numberOfOpenPipes).
    BYTE bDeviceSubClass = 0;
    BYTE bDeviceProtocol = 0;
    USHORT deviceAddress = 0;                 // 0: the next free address
    std::optional<UCHAR> configurationValue;  // unset: 1 when connected and configured, else 0
    std::optional<std::vector<USB_ENDPOINT_DESCRIPTOR>> endpoints;
};

struct HubSpec : UsbPortSpec {
    HubSpec() {
        wVendorId = 0x05E3;
        wProductId = 0x0608;
        bcdDevice = 0x8537;
        bDeviceClass = 9;  // hub class
        iSerialNumber = 0;
        numberOfOpenPipes = 1;
    }
    BYTE numberOfPorts = 4;
    std::string instanceId;  // empty: "USB\VID_xxxx&PID_xxxx\5&<unique>&0&<port>"
    std::string driverKey;   // empty: next free USB-class driver key
    std::string description = "Generic USB Hub";
    bool listed = true;  // appended to its hub service's Enum list (an instance ID listed
                         // already keeps its entry)
};

struct UsbDeviceSpec : UsbPortSpec {
    // Instance ID: "USB\VID_%04X&PID_%04X\" + serial; without a serial, a generated
    // "6&<unique>&0&<port>" (as Windows does for devices without a serial number).
    std::string serial;
    std::string instanceId;  // a whole instance ID instead
    // Unset: a generated USB-class driver key when the status is DeviceConnected, none
    // otherwise. Set to "" for a connected device whose driver is not installed.
    std::optional<std::string> driverKey;
    std::string description = "USB Mass Storage Device";
};

// ---- building -----------------------------------------------------------------------------
HostController AddHostController(const HostControllerSpec& spec = HostControllerSpec());
Hub AddHub(const Hub& parent, int port, const HubSpec& spec = HubSpec());
// On a machine set to version 5 or lower (SetVersionMajor) the generated instance ID has the
// older form "USB\Vid_%04x&Pid_%04x\...".
UsbDevice AddUsbDevice(const Hub& parent, int port, const UsbDeviceSpec& spec);

// Unplug: the port is free again and the device's node (with everything under it) leaves the
// tree. Its Enum registry key stays, as Windows keeps the keys of absent devices.
void RemoveUsbDevice(const UsbDevice& dev);

// Unplug of a hub: the port is free again, the hub's node (with everything under it) leaves the
// tree, its interface goes and its name no longer opens. Devices on its ports should be removed
// first (RemoveUsbDevice); the hub's entry in the usbhub Enum list stays, so a hub plugged in
// again with the same instance ID keeps its number.
void RemoveHub(const Hub& hub);

// A controller that leaves (a dock unplugged, a controller unbound from its driver): its device
// node with its root hub's goes, its interface and its names no longer open, and its legacy
// number is free again. Devices and hubs on its root hub should be removed first; the root hub's
// entry in its hub service's Enum list stays, as for any hub.
void RemoveHostController(const HostController& hc);

// Appends an entry to a hub service's Enum list, usbhub's unless another service is named (e.g.
// a hub that is not present), updating Count. Hubs added later get later numbers.
void AddUsbHubEnumEntry(const std::string& instanceId, const std::string& service = "usbhub");

// Version that GetVersionExA reports: 5 (5.1.2600, XP), 6 (6.1.7601), 10 (10.0.19045, default);
// any other major gets minor 0, build 0.
void SetVersionMajor(DWORD major);

// ---- faults -------------------------------------------------------------------------------
// A hub that refuses IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX (as hubs of systems before
// it existed did), so callers fall back to the older request.
void RefuseConnectionInfoEx(const Hub& hub, bool refuse = true);

// Fails requests with this control code on the hub's or controller's endpoint with `error`
// (as GetLastError reports it): the next `count` of them, or all of them when count < 0.
void FailRequest(const Hub& hub, DWORD ioControlCode, DWORD error, int count = -1);
void FailRequest(const HostController& hc, DWORD ioControlCode, DWORD error, int count = -1);

// ---- lower level: device tree and interfaces ----------------------------------------------
// The root of the tree ("HTREE\ROOT\0").
DevNode RootDevNode();

// A node under `parent` with its Enum registry key. Empty driverKey / description: the value is
// not written (the property then cannot be read, like a node without a driver).
DevNode AddDevNode(const DevNode& parent, const std::string& instanceId,
                   const std::string& driverKey, const std::string& description);

// Lists `path` under the interface class, for the device of `node` (whose properties
// SetupDiGetDeviceRegistryPropertyA reads). Members are listed in the order added.
void AddDeviceInterface(const GUID& interfaceClass, const std::string& path, const DevNode& node);
void RemoveDeviceInterface(const std::string& path);

// Driver keys of the USB setup class, "{36fc9e60-c465-11cf-8056-444553540000}\NNNN", numbered
// from 0000 in the order asked for.
std::string NextUsbDriverKey();

// ---- registry shortcuts for fixtures (HKEY_LOCAL_MACHINE unless a root is given) ----------
// Each creates the key path as needed. Strings are stored with their terminator, as
// RegSetValueExA stores them when the caller counts it.
void SetRegString(const std::string& keyPath, const std::string& name, const std::string& value,
                  HKEY root = HKEY_LOCAL_MACHINE);
void SetRegMultiString(const std::string& keyPath, const std::string& name,
                       const std::vector<std::string>& values, HKEY root = HKEY_LOCAL_MACHINE);
void SetRegDword(const std::string& keyPath, const std::string& name, DWORD value,
                 HKEY root = HKEY_LOCAL_MACHINE);
void SetRegBinary(const std::string& keyPath, const std::string& name,
                  const std::vector<BYTE>& data, DWORD type = REG_BINARY,
                  HKEY root = HKEY_LOCAL_MACHINE);
void DeleteRegValue(const std::string& keyPath, const std::string& name,
                    HKEY root = HKEY_LOCAL_MACHINE);
void DeleteRegTree(const std::string& keyPath, HKEY root = HKEY_LOCAL_MACHINE);

// Returns the machine to empty: no controllers, hubs, devices, interfaces, endpoints; an empty
// registry except the usbhub Enum list (Count 0); version 10. Called by vxsim::Reset().
void ResetMachine();

}  // namespace vxsim
