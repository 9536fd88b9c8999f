// USB storage gadgets of the simulated machine (linux builds), built in one call: a disk or
// CD-ROM unit behind a USB device on a hub port, with everything Windows shows for it.
//
// AddStorageDevice adds
//   - the USB device on the hub port (device node, hub port with its device descriptor, the
//     "SYSTEM\CurrentControlSet\Enum\USB\VID_xxxx&PID_xxxx\<instance>" key with Driver and
//     LocationInformation, see machine.h) plus its "ParentIdPrefix" value;
//   - its entry in "SYSTEM\CurrentControlSet\services\USBSTOR\Enum" (Count, "0", "1", ...);
//   - the storage device node "USBSTOR\Disk&Ven_<v>&Prod_<p>&Rev_<r>\<instance>" under it, whose
//     Enum key holds HardwareID (the list Windows builds, first "USBSTOR\Disk" + vendor padded
//     with '_' to 8 + product padded to 16 + revision), CompatibleIDs, Driver, DeviceDesc and
//     ConfigFlags;
//   - the interface in the disk class (CD-ROM class for a CD-ROM unit) with the device path
//     "\\?\usbstor#disk&ven_<v>&prod_<p>&rev_<r>#<instance>#{<class GUID>}" in lower case;
//   - a SCSI target (scsi_target.h) bound at that path.
// The storage instance ID is the USB serial number + "&<lun>", or, for a device without one, the
// parent ID prefix + "&<lun>". The units of one USB device (the LUNs of a card reader) share its
// one entry in the USBSTOR Enum list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/scsi_target.h"

namespace vxsim {

struct StorageSpec {
    bool cdrom = false;
    int lun = 0;  // the logical unit behind the USB device: its instance ends in "&<lun>"
    // SCSI identification, as INQUIRY reports it and the storage IDs carry it (spaces become
    // '_' there; vendor up to 8, product up to 16, revision up to 4 characters).
    std::string vendor = "ZEPHARO";
    std::string product = "USB-MSDC DISK A";
    std::string revision = "1.00";
    // The USB device.
    WORD wVendorId = 0x1F3A;
    WORD wProductId = 0x1000;
    WORD bcdDevice = 0x0100;
    std::string serial = "0123456789ABCDEF";  // empty: a device without a serial number
    std::optional<std::string> usbDriverKey;  // the USB device's; unset: the next free one
    // Unset: a generated "7&<unique>&0" when the device has no serial number, none otherwise
    // (as Windows does). Set to give one (or "" for none) whatever the serial.
    std::optional<std::string> parentIdPrefix;
    // INQUIRY: bytes 36 to 43 carry the marker; inquiryLength > 0 cuts the answer to that many
    // bytes (a device with short INQUIRY data). inquiryData replaces the whole answer.
    std::string marker = "QX-PROD.";
    size_t inquiryLength = 0;
    std::optional<std::vector<BYTE>> inquiryData;
    DWORD configFlags = 0;   // nonzero: the driver installation is not complete
    bool hasClock = true;    // accepts the vendor date-time command
    DWORD blockCount = 128;  // medium of 512-byte blocks
    bool listedInUsbstorEnum = true;
    // Bound at the device path instead of a simulated SCSI target (a real device, bound by the
    // live source); the INQUIRY, clock and medium fields above then say nothing.
    std::shared_ptr<Endpoint> endpoint;
    // The drive letter its volume mounts on ('E'), or 0 for none (a volume Windows gives no
    // letter, or a PC with auto-mount off). Volume arrival and removal are broadcast only for a
    // volume with a letter.
    char driveLetter = 0;
};

struct StorageDevice {
    UsbDevice usb;  // the USB device behind the storage unit
    WORD wVendorId = 0;
    WORD wProductId = 0;
    WORD bcdDevice = 0;
    std::string usbstorInstanceId;       // "USBSTOR\Disk&Ven_...&Prod_...&Rev_...\<instance>"
    std::string instance;                // the last component of it
    std::string hardwareId;              // first string of SPDRP_HARDWAREID
    std::string devicePath;              // the interface path; opens the SCSI target
    DevNode node;                        // the storage device node
    std::shared_ptr<ScsiTarget> target;  // null when spec.endpoint was given
    char driveLetter = 0;
};

StorageDevice AddStorageDevice(const Hub& hub, int port, const StorageSpec& spec = StorageSpec());

// The storage part alone, for a USB device added already (AddUsbDevice): its ParentIdPrefix and
// USBSTOR Enum entry, the storage node, the interface and the endpoint at the path. The USB
// fields of `spec` (ids, serial, driver key) are taken from `usb` and its spec instead.
StorageDevice AddStorageUnit(const UsbDevice& usb, const UsbDeviceSpec& usbSpec,
                             const StorageSpec& spec);

// Unplug: the interface and the USBSTOR Enum entry go (later entries move down, Count drops),
// the SCSI target no longer opens (handles still open fail with ERROR_DEVICE_NOT_CONNECTED),
// the USB device leaves its port and the tree. Plugging in again is another AddStorageDevice.
// Windows registered for a handle of the device are told of a surprise removal
// (DBT_DEVICEREMOVEPENDING, then DBT_DEVICEREMOVECOMPLETE once no handle is left open on it),
// and with a drive letter the volume's removal is broadcast, both when the program next waits for
// messages (ui.h: PostDeviceRemoved; desktop.h: PostVolumeChange). Plugging in a device with a
// drive letter while windows exist broadcasts the volume's arrival the same way.
void RemoveStorageDevice(const StorageDevice& dev);
// The storage part alone (the USB device stays on its port): interface, endpoint, USBSTOR Enum
// entry and the storage node; the notices as above.
void RemoveStorageUnit(const StorageDevice& dev);

// The user's "Safely Remove Hardware" (or Eject): the windows registered for a handle of the
// device are asked first (DBT_DEVICEQUERYREMOVE); the removal is refused when one denies it or
// a handle to the device is still open once all were asked (they then get
// DBT_DEVICEQUERYREMOVEFAILED, and the device stays); a window grants it only by answering TRUE.
// Otherwise the device is unplugged as by RemoveStorageDevice, its windows told
// DBT_DEVICEREMOVECOMPLETE (no pending notice: they were asked). True when it was removed. Call it
// where the program waits for messages (a scheduled event).
bool SafelyRemoveStorageDevice(const StorageDevice& dev);

// The storage hardware ID: "USBSTOR\Disk" (or "USBSTOR\CdRom") + vendor padded with '_' to 8 +
// product padded with '_' to 16 + revision padded to 4; spaces in them become '_'.
std::string StorageHardwareId(bool cdrom, const std::string& vendor, const std::string& product,
                              const std::string& revision);

// Forgets the numbering of storage driver keys and parent prefixes. Called by vxsim::Reset().
void ResetStorage();

}  // namespace vxsim
