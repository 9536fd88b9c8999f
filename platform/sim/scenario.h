// Scenario files (linux builds): an INI file that describes a simulated machine for the linux
// program (VELLUMARK_MACHINE=FILE) and the demo. Example:
//
//   [Machine]
//   Controllers=1            ; host controllers, each with a root hub (RootPorts ports, 4)
//   RootPorts=4
//
//   [Hub.front]              ; an external hub; Parent is "root" (controller 1's root hub),
//   Parent=root              ; "root2" (controller 2's), or another [Hub.x] name
//   Port=3
//   Ports=4
//
//   [Gadget.clock]           ; a USB storage gadget
//   Vendor=ZEPHARO           ; SCSI vendor / product / revision, as INQUIRY reports them
//   Product=USB-MSDC DISK A
//   Revision=1.00
//   Serial=VX00000000000001      ; USB serial number
//   VID=1F3A                 ; USB ids, hexadecimal
//   PID=1000
//   Hub=root                 ; the hub it hangs on, as for Parent above
//   Port=2
//   Marker=QX-PROD.          ; INQUIRY production marker (empty: not one of ours)
//   Behaviour=normal         ; normal | no-clock (rejects the date-time command)
//                            ; | driver-pending (driver installation not complete)
//   Drive=E                  ; drive letter its volume gets, for the device notices
//   PlugAt=0                 ; milliseconds after start: 0 = present from the start
//   UnplugAt=20000           ; milliseconds after start; absent = stays
//
//   [Disk.tool]              ; a volume on a drive letter (platform/sim/volume.h)
//   Drive=F                  ; its letter (not C: the system's)
//   Type=removable           ; removable | fixed | cdrom
//   Image=tool.img           ; a file to serve (relative to this file); absent: the makers'
//                            ; std-disk gadget image (platform/sim/disk_image.h), with:
//   Vendor=ZEPHARO           ;   the inquiry-style block's vendor, product and label
//   Product=USB-MSDC DISK A
//   Label=QX-PROD.
//   VID=1F3A                 ;   the stored USB device descriptor, hexadecimal
//   PID=1000
//   BcdDevice=0100
//   VolumeSerial=1A2B3C4D    ;   hexadecimal
//   PartitionStart=2048      ;   sector of the boot sector (0: no partition table)
//   PlugAt=0                 ; as for gadgets
//   UnplugAt=20000
//
//   [Hid.remote]             ; a HID collection (platform/sim/hid_device.h)
//   VID=1234                 ; USB ids and release, hexadecimal
//   PID=5678
//   Version=0100
//   Hub=root                 ; as for gadgets
//   Port=3
//   Interface=1              ; function of a composite device ("&mi_01"); absent = none
//   Instance=7&1a2b3c4d&0&0000  ; the instance part of its path; absent = generated
//   Serial=                  ; USB serial number; absent = none
//   InputLength=9            ; report lengths in bytes, report ID included (0 to 4096)
//   OutputLength=6
//   FeatureLength=9
//   PlugAt=0                 ; as for gadgets
//   UnplugAt=20000
//
// Limits: a line of at most 4096 bytes and at most 100000 lines; section and key names are
// matched without regard to letter case; every key belongs to its kind of section (any other
// key is an error, so is a key given twice in one section, and two sections of one kind and
// name); a value ends at a ';' that follows a blank. Controllers 1 to 8; RootPorts and a hub's
// Ports 1 to 15; Port 1 to the ports of its hub, each port taken once; Vendor up to 8
// characters, Product 16, Revision 4, Marker and Label 8, Serial 126, Instance 200 (longer
// values are cut); USB ids and versions hexadecimal 0 to FFFF, VolumeSerial 0 to FFFFFFFF;
// PartitionStart 0 to 4196352; report lengths 0 to 4096; Interface 0 to 255; PlugAt and
// UnplugAt 0 to 2147483647 ms, UnplugAt after PlugAt; each Drive letter used by one disk, never
// C. An error names the file and the line of the key it is about (of the section when the key
// is absent); the file must be a plain file (not a folder or a pipe).
//
// Plugging and unplugging later happen on the machine's clock and send the notices Windows
// sends: volume arrival and removal to the program's windows for a gadget or a disk, interface
// arrival and removal to the windows registered for the HID class for a HID collection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/sim/hid_device.h"
#include "platform/sim/storage.h"
#include "platform/sim/volume.h"

namespace vxsim {

struct ScenarioGadget {
    std::string name;  // the section name after "Gadget."
    std::string serial;
    bool present = false;
    StorageDevice device;  // valid while present
};

struct ScenarioDisk {
    std::string name;  // the section name after "Disk."
    char letter = 0;
    bool present = false;
    Volume volume;  // valid while present
};

struct ScenarioHid {
    std::string name;  // the section name after "Hid."
    bool present = false;
    HidDevice device;  // valid while present
};

// Builds the machine the file describes on the (fresh) simulated machine and schedules its
// plug and unplug events. False with a message naming the file and line on any error; the
// machine may then be partly built.
bool LoadScenario(const std::string& path, std::string* pError);

// The gadgets of the loaded scenario, as they are now (present or not, their SCSI targets).
std::vector<ScenarioGadget> ScenarioGadgets();
// The disks of the loaded scenario, as they are now.
std::vector<ScenarioDisk> ScenarioDisks();
// The HID collections of the loaded scenario, as they are now.
std::vector<ScenarioHid> ScenarioHidDevices();

namespace scenario {
void ResetScenario();
}  // namespace scenario

}  // namespace vxsim
