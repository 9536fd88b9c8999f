/*
 * Builds and removes the simulated USB storage units. AddStorageDevice first adds the USB device,
 * then AddStorageUnit writes the registry keys and the storage device node, adds the lower-case
 * interface path, and binds a SCSI target or the given endpoint at that path. The counters below,
 * guarded by g_mutex, number driver keys and parent prefixes and count the units of each USB
 * device, so that the device has one USBSTOR Enum entry while any unit remains. Every removal goes
 * through RemoveUnit, which undoes these steps and posts the notices. ResetStorage returns the
 * counters to their start values but leaves the registry as it is.
 */
#include "platform/sim/storage.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/sim/desktop.h"
#include "platform/sim/devices.h"
#include "platform/sim/endpoint.h"
#include "platform/sim/registry.h"
#include "platform/sim/ui.h"

namespace vxsim {

namespace {

const char kEnumRoot[] = "SYSTEM\\CurrentControlSet\\Enum\\";
const char kUsbstorServiceEnum[] = "SYSTEM\\CurrentControlSet\\services\\USBSTOR\\Enum";
// These class key names are the parents of the numbered driver keys that NextDriverKey hands out.
const char kDiskClassKey[] = "{4d36e967-e325-11ce-bfc1-08002be10318}";
const char kCdRomClassKey[] = "{4d36e965-e325-11ce-bfc1-08002be10318}";
const char kDiskInterfaceGuid[] = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const char kCdRomInterfaceGuid[] = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

std::mutex g_mutex;
int g_nextDiskDriver = 0;
int g_nextCdRomDriver = 0;
// Each NextParentPrefix call takes the current value and moves it on by one. ResetStorage sets it
// back to this start value.
unsigned g_nextPrefix = 0x1a2b3c01;
// Storage units present per USB device (a multi-LUN reader has several): the device is listed
// once in the USBSTOR Enum list, while it has any.
std::map<std::string, int> g_unitsOf;

// Spaces become '_', as in every storage ID.
std::string Underscored(std::string text) {
    std::replace(text.begin(), text.end(), ' ', '_');
    return text;
}

// Cuts the text to the width, then pads it with '_': "USB-MSDC DISK A" at width 16 has 15
// characters and becomes "USB-MSDC_DISK_A_".
std::string Padded(const std::string& text, size_t width) {
    std::string out = Underscored(text.substr(0, std::min(text.size(), width)));
    out.resize(width, '_');
    return out;
}

// The instance-ID form of a field: cut to its width, trailing blanks dropped, spaces as '_'.
std::string Trimmed(const std::string& text, size_t width) {
    // The cut comes first, so a blank just inside the width is dropped as well. A trailing '_'
    // that was already in the text goes too.
    std::string out = text.substr(0, std::min(text.size(), width));
    while (!out.empty() && (out.back() == ' ' || out.back() == '_')) out.pop_back();
    return Underscored(out);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Disk and CD-ROM units are numbered separately, in four digits: the first disk unit gets its
// class key + "\0000" and the next one "\0001".
std::string NextDriverKey(bool cdrom) {
    std::lock_guard<std::mutex> lock(g_mutex);
    char number[16];
    std::snprintf(number, sizeof(number), "\\%04d",
                  cdrom ? g_nextCdRomDriver++ : g_nextDiskDriver++);
    return std::string(cdrom ? kCdRomClassKey : kDiskClassKey) + number;
}

std::string NextParentPrefix() {
    std::lock_guard<std::mutex> lock(g_mutex);
    char prefix[32];
    // The counter is written in lower-case hex.
    std::snprintf(prefix, sizeof(prefix), "7&%x&0", g_nextPrefix++);
    return prefix;
}

void AppendUsbstorEnum(const std::string& usbInstanceId) {
    DWORD type = 0;
    std::vector<BYTE> data;
    DWORD count = 0;
    // Count is read as a little-endian REG_DWORD. If it is missing or malformed it counts as 0, so
    // the new device lands at "0" and Count becomes 1. NextInstance is always set equal to Count.
    if (registry::GetValue(HKEY_LOCAL_MACHINE, kUsbstorServiceEnum, "Count", &type, &data) &&
        type == REG_DWORD && data.size() >= 4)
        count = DWORD(data[0]) | (DWORD(data[1]) << 8) | (DWORD(data[2]) << 16) |
                (DWORD(data[3]) << 24);
    SetRegString(kUsbstorServiceEnum, std::to_string(count), usbInstanceId);
    SetRegDword(kUsbstorServiceEnum, "Count", count + 1);
    SetRegDword(kUsbstorServiceEnum, "NextInstance", count + 1);
}

// Drops the entry naming usbInstanceId; later ones move down a number, as Windows keeps the
// list of present devices dense.
void RemoveUsbstorEnum(const std::string& usbInstanceId) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!registry::GetValue(HKEY_LOCAL_MACHINE, kUsbstorServiceEnum, "Count", &type, &data) ||
        type != REG_DWORD || data.size() < 4)
        return;
    DWORD count =
        DWORD(data[0]) | (DWORD(data[1]) << 8) | (DWORD(data[2]) << 16) | (DWORD(data[3]) << 24);
    std::vector<std::string> kept;
    // Reads every numbered entry and deletes it, then writes back the kept ones from 0. For
    // example, with 0=A, 1=B, 2=C, removing B leaves 0=A, 1=C and Count 2. A missing number is
    // skipped, and every entry equal to the ID is dropped.
    for (DWORD i = 0; i < count; ++i) {
        std::vector<BYTE> value;
        if (!registry::GetValue(HKEY_LOCAL_MACHINE, kUsbstorServiceEnum, std::to_string(i), &type,
                                &value))
            continue;
        std::string entry(value.begin(), value.end());
        // Cuts the stored string at its first NUL so it compares equal to the bare ID.
        entry = entry.substr(0, entry.find('\0'));
        if (entry != usbInstanceId) kept.push_back(entry);
        DeleteRegValue(kUsbstorServiceEnum, std::to_string(i));
    }
    for (size_t i = 0; i < kept.size(); ++i)
        SetRegString(kUsbstorServiceEnum, std::to_string(i), kept[i]);
    SetRegDword(kUsbstorServiceEnum, "Count", static_cast<DWORD>(kept.size()));
    SetRegDword(kUsbstorServiceEnum, "NextInstance", static_cast<DWORD>(kept.size()));
}

// A drive letter as Windows names it (upper case), or 0 for none.
char DriveLetter(char letter) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    // A non-letter gives 0, and no volume notice is then ever posted for the unit.
    return upper >= 'A' && upper <= 'Z' ? upper : 0;
}

DWORD UnitMask(char letter) {
    // Callers pass only 'A' to 'Z': 'E' gives 1 << 4 = 0x10.
    return 1u << (letter - 'A');
}

}  // namespace

std::string StorageHardwareId(bool cdrom, const std::string& vendor, const std::string& product,
                              const std::string& revision) {
    // With the default spec this gives "USBSTOR\DiskZEPHARO_USB-MSDC_DISK_A_1.00".
    return std::string(cdrom ? "USBSTOR\\CdRom" : "USBSTOR\\Disk") + Padded(vendor, 8) +
           Padded(product, 16) + Padded(revision, 4);
}

StorageDevice AddStorageDevice(const Hub& hub, int port, const StorageSpec& spec) {
    UsbDeviceSpec usbSpec;
    usbSpec.wVendorId = spec.wVendorId;
    usbSpec.wProductId = spec.wProductId;
    usbSpec.bcdDevice = spec.bcdDevice;
    usbSpec.bDeviceClass = 0;  // class given per interface: mass storage
    // String index 3 names the serial number; 0 means the device has none.
    usbSpec.iSerialNumber = spec.serial.empty() ? 0 : 3;
    usbSpec.serial = spec.serial;
    usbSpec.driverKey = spec.usbDriverKey;
    usbSpec.description = "USB Mass Storage Device";
    return AddStorageUnit(AddUsbDevice(hub, port, usbSpec), usbSpec, spec);
}

StorageDevice AddStorageUnit(const UsbDevice& usb, const UsbDeviceSpec& usbSpec,
                             const StorageSpec& spec) {
    StorageDevice dev;
    dev.usb = usb;
    dev.wVendorId = usbSpec.wVendorId;
    dev.wProductId = usbSpec.wProductId;
    dev.bcdDevice = usbSpec.bcdDevice;

    const std::string usbKey = kEnumRoot + dev.usb.instanceId;
    std::string prefix;
    // An explicit prefix always wins, and "" writes no value. A prefix is generated only for a
    // device without a serial; a device with a serial gets none.
    if (spec.parentIdPrefix)
        prefix = *spec.parentIdPrefix;
    else if (usbSpec.serial.empty())
        prefix = NextParentPrefix();
    if (!prefix.empty()) SetRegString(usbKey, "ParentIdPrefix", prefix);
    if (spec.listedInUsbstorEnum) {
        std::unique_lock<std::mutex> lock(g_mutex);
        // The lock covers only the counter, so the registry is written outside g_mutex. Only the
        // first unit of a USB device adds its Enum entry.
        const bool first = g_unitsOf[dev.usb.instanceId]++ == 0;
        lock.unlock();
        if (first) AppendUsbstorEnum(dev.usb.instanceId);
    }

    const std::string kind = spec.cdrom ? "CdRom" : "Disk";
    const std::string vendor = Trimmed(spec.vendor, 8);
    const std::string product = Trimmed(spec.product, 16);
    const std::string revision = Trimmed(spec.revision, 4);
    // A negative lun is clamped to 0, so the default spec gets "0123456789ABCDEF&0".
    dev.instance = (usbSpec.serial.empty() ? prefix : usbSpec.serial) + "&" +
                   std::to_string(std::max(0, spec.lun));
    dev.usbstorInstanceId = "USBSTOR\\" + kind + "&Ven_" + vendor + "&Prod_" + product + "&Rev_" +
                            revision + "\\" + dev.instance;

    // The list Windows builds for a USB storage unit, most specific first.
    const std::string v8 = Padded(spec.vendor, 8);
    const std::string p16 = Padded(spec.product, 16);
    const std::string r4 = Padded(spec.revision, 4);
    dev.hardwareId = StorageHardwareId(spec.cdrom, spec.vendor, spec.product, spec.revision);
    const std::string generic = spec.cdrom ? "GenCdRom" : "GenDisk";
    // The IDs run from most to least specific. The shorter forms carry only the first character of
    // the padded revision.
    const std::vector<std::string> hardwareIds = {
        dev.hardwareId,
        "USBSTOR\\" + kind + v8 + p16,
        "USBSTOR\\" + kind + v8,
        "USBSTOR\\" + v8 + p16 + r4.substr(0, 1),
        v8 + p16 + r4.substr(0, 1),
        "USBSTOR\\" + generic,
        generic,
    };

    const std::string driverKey = NextDriverKey(spec.cdrom);
    const std::string description =
        Trimmed(spec.vendor, 8) + " " + Trimmed(spec.product, 16) + " USB Device";
    // A USB device without a node puts the storage node under the root.
    const DevNode parent = dev.usb.node.id != 0 ? dev.usb.node : RootDevNode();
    dev.node = AddDevNode(parent, dev.usbstorInstanceId, driverKey, description);
    const std::string storKey = kEnumRoot + dev.usbstorInstanceId;
    SetRegMultiString(storKey, "HardwareID", hardwareIds);
    SetRegMultiString(storKey, "CompatibleIDs",
                      {"USBSTOR\\" + std::string(spec.cdrom ? "CdRom" : "Disk"), "USBSTOR\\RAW"});
    SetRegDword(storKey, "ConfigFlags", spec.configFlags);

    const GUID& interfaceClass = spec.cdrom ? GUID_DEVINTERFACE_CDROM : GUID_DEVINTERFACE_DISK;
    // The whole path is lower-cased, the class GUID included.
    dev.devicePath = Lower("\\\\?\\usbstor#" + kind + "&ven_" + vendor + "&prod_" + product +
                           "&rev_" + revision + "#" + dev.instance + "#" +
                           (spec.cdrom ? kCdRomInterfaceGuid : kDiskInterfaceGuid));
    AddDeviceInterface(interfaceClass, dev.devicePath, dev.node);

    dev.driveLetter = DriveLetter(spec.driveLetter);
    // When an endpoint is given, dev.target stays null, and the removal code below relies on that.
    if (spec.endpoint) {
        BindEndpoint(dev.devicePath, spec.endpoint);
    } else {
        std::vector<BYTE> inquiry =
            spec.inquiryData ? *spec.inquiryData
                             : MakeInquiryData(spec.cdrom, spec.vendor, spec.product, spec.revision,
                                               spec.marker, spec.inquiryLength);
        dev.target =
            std::make_shared<ScsiTarget>(std::move(inquiry), spec.blockCount, spec.hasClock);
        BindEndpoint(dev.devicePath, dev.target);
    }
    // A volume arrival is posted only for a unit with a drive letter.
    if (dev.driveLetter != 0) PostVolumeChange(DBT_DEVICEARRIVAL, UnitMask(dev.driveLetter));
    return dev;
}

namespace {

// The storage unit gone: pulled out (`surprise`) or after the user's granted request.
void RemoveUnit(const StorageDevice& dev, bool surprise) {
    // Whatever handles were opened on: the target, or what a test or the live source bound.
    const std::shared_ptr<Endpoint> bound = FindEndpoint(dev.devicePath);
    // The bound endpoint was looked up above, before this unbinding, because afterwards the path
    // no longer finds it.
    RemoveDeviceInterface(dev.devicePath);
    UnbindEndpoint(dev.devicePath);
    std::unique_lock<std::mutex> lock(g_mutex);
    auto units = g_unitsOf.find(dev.usb.instanceId);
    // A device with no recorded count, one that was not listed, is treated as the last unit. Any
    // Enum entry naming it is then removed.
    const bool last = units == g_unitsOf.end() || --units->second <= 0;
    if (units != g_unitsOf.end() && units->second <= 0) g_unitsOf.erase(units);
    lock.unlock();
    if (last) RemoveUsbstorEnum(dev.usb.instanceId);
    if (dev.node.id != 0) devices::RemoveNode(dev.node.id);
    if (dev.target != nullptr) {
        std::shared_ptr<ScsiTarget> target = dev.target;
        // The notice gets a callback that returns the target's open handle count when it is
        // called.
        PostDeviceRemoved(dev.target, surprise, [target] { return target->OpenHandles(); });
    }
    // An endpoint bound in place of a target is told as well, but without a handle count.
    if (bound != nullptr && bound != dev.target) PostDeviceRemoved(bound, surprise);
    if (dev.driveLetter != 0) PostVolumeChange(DBT_DEVICEREMOVECOMPLETE, UnitMask(dev.driveLetter));
}

}  // namespace

void RemoveStorageDevice(const StorageDevice& dev) {
    // This is a surprise removal. RemoveStorageUnit does the same but leaves the USB device on its
    // port.
    RemoveUnit(dev, true);
    RemoveUsbDevice(dev.usb);
}

void RemoveStorageUnit(const StorageDevice& dev) {
    RemoveUnit(dev, true);
}

bool SafelyRemoveStorageDevice(const StorageDevice& dev) {
    // The endpoint asked is the simulated target or, when there is none, whatever is bound at the
    // path.
    const std::shared_ptr<Endpoint> device = dev.target != nullptr
                                                 ? std::shared_ptr<Endpoint>(dev.target)
                                                 : FindEndpoint(dev.devicePath);
    const bool removable = QueryDeviceRemoval(
        device, [&dev] { return dev.target != nullptr ? dev.target->OpenHandles() : 0; });
    if (removable) {
        // Passing false means no pending notice, since the windows were already asked.
        RemoveUnit(dev, false);
        RemoveUsbDevice(dev.usb);
    }
    return removable;
}

void ResetStorage() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_nextDiskDriver = 0;
    g_nextCdRomDriver = 0;
    g_nextPrefix = 0x1a2b3c01;
    g_unitsOf.clear();
}

}  // namespace vxsim
