// What the running Linux system says about its USB devices, read from sysfs (the kernel's
// documented attributes under /sys/bus/usb/devices, /sys/bus/pci/devices and /sys/block) into
// plain records. Nothing here knows Windows; platform/live/model.h turns a snapshot into the
// simulated machine's model.
//
// Everything read is untrusted: every attribute is read with a bound, text is cut at its first
// line, numbers are parsed strictly, the binary descriptors are walked with length checks.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vxlive {

struct UsbEndpointInfo {
    unsigned char bEndpointAddress = 0;
    unsigned char bmAttributes = 0;
    unsigned short wMaxPacketSize = 0;
    unsigned char bInterval = 0;
};

struct UsbDeviceInfo {
    std::string name;  // sysfs name: "usb1" for a root hub, "1-1.2" for a device
    int busnum = 0;
    int devnum = 0;
    std::vector<int> ports;        // port numbers from the root hub down ({} for a root hub)
    unsigned char descriptor[18];  // the device descriptor as the device gave it
    std::string speed;             // "1.5", "12", "480", "5000", "10000", "20000"
    int maxchild = 0;              // ports of a hub
    std::string serial;            // the serial-number string, empty when none
    int configurationValue = 0;    // current configuration, 0 when unconfigured
    int numInterfaces = 0;         // of the current configuration
    std::vector<UsbEndpointInfo> endpoints;  // open pipes: endpoints of the current settings
    std::vector<int> interfaceClasses;       // of the current configuration's interfaces
    bool driverBound = false;                // some interface has a driver
    unsigned short Vid() const {
        return static_cast<unsigned short>(descriptor[8] | descriptor[9] << 8);
    }
    unsigned short Pid() const {
        return static_cast<unsigned short>(descriptor[10] | descriptor[11] << 8);
    }
    bool IsHub() const { return descriptor[4] == 9; }
};

struct ControllerInfo {
    std::string name;  // the controller's sysfs name: "0000:00:03.0", "dummy_hcd.0"
    bool pci = false;
    unsigned short vendor = 0, device = 0, subVendor = 0, subDevice = 0;
    unsigned char revision = 0;
    unsigned int classCode = 0;  // 0x0C0330 for xHCI, 0x0C0320 EHCI, 0x0C0310 OHCI, 0x0C0300 UHCI
    // Its root hubs: the USB 2 (or older) one first, then a SuperSpeed one (xHCI has both).
    std::vector<std::string> rootHubs;
};

struct StorageInfo {
    std::string block;                    // "sda", "sr0"
    bool cdrom = false;                   // SCSI peripheral type 5
    std::string vendor, model, revision;  // INQUIRY fields as the kernel keeps them (padded)
    int lun = 0;
    std::string sg;                  // its SCSI generic node ("sg1"), empty when there is none
    std::string sgDev;               // that node's "major:minor"
    std::string usbDevice;           // name of the USB device it belongs to
    unsigned long long sectors = 0;  // medium size in 512-byte sectors, 0 without a medium
};

struct Snapshot {
    std::vector<ControllerInfo> controllers;   // in sysfs path order
    std::map<std::string, UsbDeviceInfo> usb;  // by name
    std::vector<StorageInfo> storage;          // in block-name order
};

// Reads the USB side of the system below `sysRoot` (normally "/sys"). Devices that vanish while
// they are read, or whose attributes make no sense, are left out.
Snapshot ReadSnapshot(const std::string& sysRoot);

// The endpoints of configuration `configurationValue`, interfaces at the given alternate
// settings (interface number -> setting; missing ones at 0), from the raw descriptors that
// follow the device descriptor in sysfs' "descriptors" file. Also the interface count and
// classes. False when the configuration is not there or a descriptor is malformed.
bool ParseConfiguration(const std::vector<unsigned char>& raw, int configurationValue,
                        const std::map<int, int>& altSettings,
                        std::vector<UsbEndpointInfo>* endpoints, int* numInterfaces,
                        std::vector<int>* interfaceClasses);

// The device manager (udev) that applies the rules' permissions to new nodes: whether it runs
// (its control socket is under `udevRoot`, normally "/run/udev"), and a wait of at most
// `maxMs` until its queue of events is empty (it keeps the file "queue" there while events
// wait). False when it does not run or is still busy at the end.
bool UdevRunning(const std::string& udevRoot);
bool WaitUdevSettled(const std::string& udevRoot, int maxMs);

// Whether the udev rule shipped with the program (platform/live/70-vellumark.rules) hands over
// the node of a disk with this INQUIRY vendor and model (as the kernel keeps them, padded): the
// gadget's identification, compared as udev compares attributes, without trailing blanks.
bool RuleCovers(const std::string& vendor, const std::string& model);

}  // namespace vxlive
