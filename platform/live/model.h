// The live machine's model: a sysfs snapshot (sysfs.h) presented as Windows would present the
// same devices, through the simulated machine's builder (platform/sim/machine.h, storage.h), so
// that the library meets the same registry keys, device-interface paths, device-node tree, hub
// and controller requests it meets on Windows, and storage interfaces that reach the real device
// over SG_IO (sg_endpoint.h).
//
// How Linux maps onto the model:
//   - a PCI USB controller is a controller with its PCI identity ("PCI\VEN_..&DEV_..&SUBSYS_
//     <subsystem device><subsystem vendor>&REV_.."); any other (dummy_hcd, platform
//     controllers) is root-enumerated, "ROOT\<DRIVER>\<nnnn>", as a software bus is on Windows;
//   - Linux splits an xHCI controller into a USB 2 and a SuperSpeed root hub; Windows shows one
//     root hub (USB\ROOT_HUB30) whose ports are the controller's ports: the USB 2 ports first,
//     then the SuperSpeed ones (port k of the SuperSpeed root hub is port n2 + k);
//   - hubs and devices keep their port numbers; instance IDs are "USB\VID_xxxx&PID_xxxx\<serial>"
//     when the serial number is one Windows accepts (no blank, comma or byte outside 0x21 to
//     0x7E; unique among present devices), otherwise a location-based one, derived from the
//     parent's instance ID and the port, the same on every run;
//   - a device gets a driver key when some interface has a driver bound (hubs always); the key
//     stays with its instance ID for the whole run, as Windows keeps it;
//   - hub numbers are positions in the usbhub Enum list, in the order hubs are first seen; a hub
//     that leaves keeps its entry, so numbers are stable across a run;
//   - USB disks (SCSI peripheral types 0, 7 and 0x0E) and CD-ROM units (type 5) are storage
//     units with USBSTOR hardware IDs from the INQUIRY vendor, model and revision, every LUN of
//     a device (a card reader's slots) its own, "<instance>&<lun>"; their interface opens the
//     unit's SCSI generic node;
//   - the controllers and their root hubs are read again on every rescan: a controller that
//     leaves takes its devices and its place in the topology with it, and one that comes back
//     (on other bus numbers, say, once another bus took its numbers) is added anew;
//   - a storage unit with a medium gets a drive letter (from D:) and the volume arrival and
//     removal notices Windows broadcasts for it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/live/sg_endpoint.h"
#include "platform/live/sysfs.h"
#include "platform/sim/machine.h"
#include "platform/sim/storage.h"

namespace vxlive {

struct VolumeChange {
    bool arrival = true;  // DBT_DEVICEARRIVAL, else DBT_DEVICEREMOVECOMPLETE
    DWORD unitMask = 0;
};

// A storage unit as the model shows it (for the program's terminal lines and for checks).
struct LiveStorage {
    std::string block;            // "sda"
    std::string node;             // its SCSI generic node, empty when none
    std::string usbDevice;        // sysfs name of its USB device
    std::string devicePath;       // the interface path the library opens
    std::string instanceId;       // the USB device's
    std::string vendor, product;  // trimmed INQUIRY fields
    char letter = 0;              // drive letter, 0 without a medium
};

class LiveModel {
public:
    struct Options {
        std::string devRoot = "/dev";
        std::string udevRoot = "/run/udev";              // udev's run-time folder
        std::shared_ptr<SgDriver> driver;                // null: the real system calls
        std::function<void(const std::string&)> notice;  // messages for the user
    };
    explicit LiveModel(Options options);

    // Brings the model in line with a snapshot: what left is removed (deepest first), what came
    // is added (parents first). Returns the volume notices Windows would broadcast, in order.
    std::vector<VolumeChange> Apply(const Snapshot& snapshot);

    std::vector<LiveStorage> Storage() const;

private:
    struct Controller {
        ControllerInfo info;
        std::vector<int> rootHubPorts;  // each root hub's port count, in info.rootHubs' order
        vxsim::HostController hc;
        std::map<std::string, int> portOffset;  // root hub name -> first port number - 1
    };
    struct Device {
        UsbDeviceInfo info;
        bool isHub = false;
        vxsim::Hub hub;
        vxsim::UsbDevice usb;
        vxsim::UsbDeviceSpec spec;
        std::string instanceId;
    };
    struct Unit {
        StorageInfo info;
        vxsim::StorageDevice dev;
        char letter = 0;
    };

    void AddController(const ControllerInfo& info, const Snapshot& snapshot);
    // Whether the controller the model holds under `name` is the one the snapshot shows.
    bool SameController(const Controller& held, const Snapshot& snapshot) const;
    bool AddDevice(const UsbDeviceInfo& info);
    void AddUnit(const StorageInfo& info, std::vector<VolumeChange>* changes);
    bool Parent(const UsbDeviceInfo& info, vxsim::Hub* hub, int* port, std::string* parentId);
    std::string DriverKeyFor(const std::string& instanceId);
    char TakeLetter();

    Options m_options;
    mutable std::mutex m_mutex;
    std::map<std::string, Controller> m_controllers;  // by sysfs name
    std::map<std::string, std::string> m_rootHubs;    // root hub name -> controller name
    std::map<std::string, Device> m_devices;          // by sysfs name
    std::map<std::string, Unit> m_units;              // by block name
    std::map<std::string, std::string> m_driverKeys;  // instance ID -> driver key
    std::set<char> m_letters;
};

// Windows' rules for the text it takes from devices into IDs: bytes up to blank, above 0x7E and
// commas become '_'; backslashes and '#' too (they separate the parts of IDs and paths).
std::string IdText(const std::string& text);
// Whether Windows takes a USB serial number into the instance ID.
bool SerialUsable(const std::string& serial);

}  // namespace vxlive
