/*
 * Reads Linux sysfs into a Snapshot of the machine's USB devices, their host controllers, and the
 * USB-attached disks and CD-ROM units. ReadSnapshot walks bus/usb/devices and reads each device
 * with ReadUsbDevice, which uses ParseConfiguration to find the endpoints of the active
 * configuration from the raw descriptors. It groups root hubs under the controller directory above
 * them, then walks the block devices and keeps those whose USB device it found. Every read is
 * size-capped and every number range-checked, so a missing or malformed attribute drops or zeroes
 * that one item instead of failing the snapshot. WaitUdevSettled polls udev's queue so callers can
 * retry an open after rules apply.
 */
#include "platform/live/sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vxlive {

namespace {

// Attributes longer than this are truncated, and only their first line is kept anyway.
constexpr size_t kMaxAttribute = 4096;
// Caps the descriptors file, which holds the 18-byte device descriptor followed by the
// configuration descriptors; ParseConfiguration tolerates a cut by clipping wTotalLength to what
// is there.
constexpr size_t kMaxDescriptors = 65536;

// The bytes of a file, at most `limit`; false when it cannot be opened or read.
bool ReadFileBytes(const std::string& path, size_t limit, std::vector<unsigned char>* out) {
    out->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    unsigned char buffer[4096];
    // Reads in chunks of at most 4096 bytes and never past limit: a limit of 10000 gives reads of
    // 4096, 4096 and 1808, then stops without waiting for end of file. A read error other than
    // EINTR returns false, but leaves what was already read in out.
    while (out->size() < limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof(buffer), limit - out->size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        out->insert(out->end(), buffer, buffer + n);
    }
    ::close(fd);
    return ok;
}

// An attribute's first line, without its line end; false when it cannot be read.
bool ReadAttribute(const std::string& path, std::string* out) {
    std::vector<unsigned char> bytes;
    if (!ReadFileBytes(path, kMaxAttribute, &bytes)) return false;
    std::string text(bytes.begin(), bytes.end());
    // The explicit length 2 makes the NUL byte a delimiter too, so the text is cut at the first
    // newline or NUL.
    const size_t end = text.find_first_of("\n\0", 0, 2);
    if (end != std::string::npos) text.resize(end);
    *out = text;
    return true;
}

bool ParseNumber(const std::string& text, int base, long long lo, long long hi, long long* out) {
    // Every character is checked before strtoll, because strtoll alone would accept leading
    // blanks, a sign or trailing junk; "-1", "+5" and "12abc" are refused. A lone "0x" keeps start
    // at 0 and fails on the 'x'.
    if (text.empty() || text.size() > 32) return false;
    size_t start = 0;
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        start = 2;
    if (start >= text.size()) return false;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit =
            base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
        if (!digit) return false;
    }
    // errno is reset so that an overflowing value such as twenty nines is caught by ERANGE; the
    // result must then also lie within lo..hi inclusive.
    errno = 0;
    const long long v = std::strtoll(text.c_str() + start, nullptr, base);
    if (errno != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ReadNumber(const std::string& path, int base, long long lo, long long hi, long long* out) {
    std::string text;
    if (!ReadAttribute(path, &text)) return false;
    // Some attributes are right-aligned ("  5"); blanks around a number mean nothing.
    const size_t b = text.find_first_not_of(' ');
    const size_t e = text.find_last_not_of(' ');
    // When b is found, e is found too: "  5 " becomes "5", while an empty or all-blank value is
    // refused.
    if (b == std::string::npos) return false;
    return ParseNumber(text.substr(b, e - b + 1), base, lo, hi, out);
}

bool Exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::vector<std::string> ListDirectory(const std::string& path) {
    std::vector<std::string> names;
    // A missing or unreadable directory yields an empty list. The names are sorted so that the
    // order does not depend on readdir, and ReadStorage relies on this when it takes the first
    // scsi_generic entry.
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    // An empty result means the path does not resolve, and callers treat it as absent.
    if (::realpath(path.c_str(), resolved) == nullptr) return std::string();
    return resolved;
}

std::string Parent(const std::string& path) {
    // Both a slash at position 0 and no slash at all give an empty parent, which ends the upward
    // walk in UsbDeviceAbove.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "usb3" names a root hub; "3-1.4.2" a device on ports 1, 4, 2 of bus 3. Interfaces
// ("3-1.4:1.0") and port devices ("usb3-port1") are neither.
bool ParseUsbName(const std::string& name, int* bus, std::vector<int>* ports) {
    ports->clear();
    long long v = 0;
    // "usb3" gives bus 3 with no ports, and an empty port list is how callers recognise a root
    // hub. "usb3-port1" fails here because "3-port1" is not all digits.
    if (name.compare(0, 3, "usb") == 0)
        return ParseNumber(name.substr(3), 10, 1, 255, &v) && (*bus = static_cast<int>(v), true);
    const size_t dash = name.find('-');
    if (dash == std::string::npos || !ParseNumber(name.substr(0, dash), 10, 1, 255, &v))
        return false;
    *bus = static_cast<int>(v);
    size_t pos = dash + 1;
    // Each dot-separated segment must be a number from 1 to 255. A trailing dot leaves an empty
    // segment and fails, and an interface name such as "3-1.4:1.0" fails on the segment "4:1".
    while (pos <= name.size()) {
        size_t dot = name.find('.', pos);
        if (dot == std::string::npos) dot = name.size();
        if (!ParseNumber(name.substr(pos, dot - pos), 10, 1, 255, &v)) return false;
        ports->push_back(static_cast<int>(v));
        if (ports->size() > 7) return false;  // USB allows 5 hub tiers below the root
        pos = dot + 1;
    }
    return !ports->empty();
}

bool ReadUsbDevice(const std::string& dir, const std::string& name, UsbDeviceInfo* out) {
    UsbDeviceInfo d;
    d.name = name;
    if (!ParseUsbName(name, &d.busnum, &d.ports)) return false;
    long long v = 0;
    // A device is skipped unless devnum is 1..127 and its descriptors begin with a complete device
    // descriptor (length 18, type 1).
    if (!ReadNumber(dir + "/devnum", 10, 1, 127, &v)) return false;
    d.devnum = static_cast<int>(v);
    std::vector<unsigned char> raw;
    if (!ReadFileBytes(dir + "/descriptors", kMaxDescriptors, &raw) || raw.size() < 18 ||
        raw[0] != 18 || raw[1] != 1)
        return false;
    std::memcpy(d.descriptor, raw.data(), 18);
    if (!ReadAttribute(dir + "/speed", &d.speed)) return false;
    // Optional attributes default to 0 or empty. A configurationValue of 0 means the device is
    // unconfigured, and endpoint parsing is then skipped.
    d.maxchild = ReadNumber(dir + "/maxchild", 10, 0, 255, &v) ? static_cast<int>(v) : 0;
    if (!ReadAttribute(dir + "/serial", &d.serial)) d.serial.clear();
    d.configurationValue =
        ReadNumber(dir + "/bConfigurationValue", 10, 1, 255, &v) ? static_cast<int>(v) : 0;

    // The current settings of the current configuration's interfaces ("1-1.2:1.0" directories).
    std::map<int, int> alt;
    // For configuration 1 of device "1-1.2", the prefix is "1-1.2:1.", so only the current
    // configuration's interfaces count. bInterfaceNumber is parsed as hex, bAlternateSetting as
    // decimal, and driverBound is set if any of those interfaces has a driver link.
    const std::string ifPrefix = name + ":" + std::to_string(d.configurationValue) + ".";
    for (const std::string& entry : ListDirectory(dir)) {
        if (entry.compare(0, ifPrefix.size(), ifPrefix) != 0) continue;
        long long number = 0, setting = 0;
        if (!ReadNumber(dir + "/" + entry + "/bInterfaceNumber", 16, 0, 255, &number)) continue;
        if (!ReadNumber(dir + "/" + entry + "/bAlternateSetting", 10, 0, 255, &setting))
            setting = 0;
        alt[static_cast<int>(number)] = static_cast<int>(setting);
        if (Exists(dir + "/" + entry + "/driver")) d.driverBound = true;
    }
    std::vector<unsigned char> configs(raw.begin() + 18, raw.end());
    if (d.configurationValue != 0)
        ParseConfiguration(configs, d.configurationValue, alt, &d.endpoints, &d.numInterfaces,
                           &d.interfaceClasses);
    *out = d;
    return true;
}

ControllerInfo ReadController(const std::string& dir) {
    ControllerInfo c;
    c.name = BaseName(dir);
    long long vendor = 0, device = 0, subVendor = 0, subDevice = 0, revision = 0, cls = 0;
    // pci is true only if all six attributes parse and the subsystem link resolves to a directory
    // named pci; otherwise the numeric fields keep their defaults.
    c.pci = ReadNumber(dir + "/vendor", 16, 0, 0xFFFF, &vendor) &&
            ReadNumber(dir + "/device", 16, 0, 0xFFFF, &device) &&
            ReadNumber(dir + "/subsystem_vendor", 16, 0, 0xFFFF, &subVendor) &&
            ReadNumber(dir + "/subsystem_device", 16, 0, 0xFFFF, &subDevice) &&
            ReadNumber(dir + "/revision", 16, 0, 0xFF, &revision) &&
            ReadNumber(dir + "/class", 16, 0, 0xFFFFFF, &cls) &&
            BaseName(RealPath(dir + "/subsystem")) == "pci";
    if (c.pci) {
        c.vendor = static_cast<unsigned short>(vendor);
        c.device = static_cast<unsigned short>(device);
        c.subVendor = static_cast<unsigned short>(subVendor);
        c.subDevice = static_cast<unsigned short>(subDevice);
        c.revision = static_cast<unsigned char>(revision);
        c.classCode = static_cast<unsigned int>(cls);
    }
    return c;
}

// The USB device that a SCSI device belongs to: the nearest directory above it that is a USB
// interface, whose parent is the device.
std::string UsbDeviceAbove(const std::string& scsiDevice) {
    // The first ancestor holding bInterfaceClass decides the result: if its parent has no devnum,
    // the answer is empty, even when a higher directory would match.
    for (std::string dir = Parent(scsiDevice); !dir.empty(); dir = Parent(dir)) {
        if (Exists(dir + "/bInterfaceClass")) {
            const std::string device = Parent(dir);
            return Exists(device + "/devnum") ? BaseName(device) : std::string();
        }
    }
    return std::string();
}

bool ReadStorage(const std::string& sysRoot, const std::string& block, StorageInfo* out) {
    StorageInfo s;
    s.block = block;
    const std::string dir = sysRoot + "/block/" + block;
    const std::string scsi = RealPath(dir + "/device");
    if (scsi.empty()) return false;
    long long type = 0;
    if (!ReadNumber(scsi + "/type", 10, 0, 31, &type)) return false;
    // What the USB storage class driver makes a disk of, and CD-ROM units.
    if (type == 5)
        s.cdrom = true;
    else if (type != 0 && type != 7 && type != 0x0E)
        return false;
    // A block device that does not sit under a USB interface is rejected.
    s.usbDevice = UsbDeviceAbove(scsi);
    if (s.usbDevice.empty()) return false;
    if (!ReadAttribute(scsi + "/vendor", &s.vendor) || !ReadAttribute(scsi + "/model", &s.model) ||
        !ReadAttribute(scsi + "/rev", &s.revision))
        return false;
    // The SCSI address "host:channel:target:lun" names the directory.
    const std::string address = BaseName(scsi);
    // For an address such as "6:0:0:2" the LUN is 2, and it must lie within 0..0xFFFF.
    const size_t lastColon = address.rfind(':');
    long long lun = 0;
    if (lastColon == std::string::npos ||
        !ParseNumber(address.substr(lastColon + 1), 10, 0, 0xFFFF, &lun))
        return false;
    s.lun = static_cast<int>(lun);
    // Only the first scsi_generic entry in sorted order is used, and sg stays empty when there is
    // none. An unreadable dev leaves sgDev empty, and SgEndpoint then skips its device-number
    // check.
    for (const std::string& sg : ListDirectory(scsi + "/scsi_generic")) {
        s.sg = sg;
        if (!ReadAttribute(scsi + "/scsi_generic/" + sg + "/dev", &s.sgDev)) s.sgDev.clear();
        break;
    }
    long long sectors = 0;
    // The size is counted in sectors; it is 0 when unreadable or above 2^52.
    s.sectors = ReadNumber(dir + "/size", 10, 0, 1LL << 52, &sectors)
                    ? static_cast<unsigned long long>(sectors)
                    : 0;
    *out = s;
    return true;
}

}  // namespace

bool ParseConfiguration(const std::vector<unsigned char>& raw, int configurationValue,
                        const std::map<int, int>& altSettings,
                        std::vector<UsbEndpointInfo>* endpoints, int* numInterfaces,
                        std::vector<int>* interfaceClasses) {
    endpoints->clear();
    interfaceClasses->clear();
    *numInterfaces = 0;
    size_t pos = 0;
    // Configuration descriptors are walked in turn, and those with another bConfigurationValue
    // (byte 5) are skipped. The result is false when none matches or a header is malformed. A
    // wTotalLength of 32 with only 25 bytes left is clipped to 25.
    while (pos + 9 <= raw.size()) {
        // A configuration descriptor and the descriptors it holds (wTotalLength, cut to what
        // is there: the kernel keeps at most what the device gave).
        if (raw[pos] < 9 || raw[pos + 1] != 2) return false;
        size_t total = raw[pos + 2] | (raw[pos + 3] << 8);
        if (total < raw[pos]) return false;
        total = std::min(total, raw.size() - pos);
        const size_t end = pos + total;
        if (raw[pos + 5] != configurationValue) {
            pos = end;
            continue;
        }
        bool current = false;  // inside an interface at its current setting
        std::vector<int> seen;
        // Descriptors are stepped through by their own length. Each interface descriptor sets
        // current by comparing its alternate setting with the one from altSettings, using 0 when
        // sysfs had none, and endpoints count only while current is true. seen makes numInterfaces
        // and interfaceClasses count each interface number once.
        for (size_t p = pos + raw[pos]; p + 2 <= end;) {
            const size_t length = raw[p];
            // A length below 2 would never advance p, and one past end would read beyond the
            // configuration, so both fail the parse; endpoints gathered so far stay in the output.
            if (length < 2 || p + length > end) return false;
            const unsigned char type = raw[p + 1];
            if (type == 4 && length >= 9) {  // interface
                const int number = raw[p + 2];
                const int setting = raw[p + 3];
                auto it = altSettings.find(number);
                current = setting == (it == altSettings.end() ? 0 : it->second);
                if (current && std::find(seen.begin(), seen.end(), number) == seen.end()) {
                    seen.push_back(number);
                    interfaceClasses->push_back(raw[p + 5]);
                }
            } else if (type == 5 && length >= 7 && current) {  // endpoint
                UsbEndpointInfo e;
                e.bEndpointAddress = raw[p + 2];
                e.bmAttributes = raw[p + 3];
                e.wMaxPacketSize = static_cast<unsigned short>(raw[p + 4] | (raw[p + 5] << 8));
                e.bInterval = raw[p + 6];
                endpoints->push_back(e);
            }
            p += length;
        }
        *numInterfaces = static_cast<int>(seen.size());
        return true;
    }
    return false;
}

bool UdevRunning(const std::string& udevRoot) {
    // udev counts as running when its control entry exists under udevRoot.
    return Exists(udevRoot + "/control");
}

bool WaitUdevSettled(const std::string& udevRoot, int maxMs) {
    if (!UdevRunning(udevRoot)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
    // Polls every 20 ms while the queue entry exists and returns false when maxMs runs out; with
    // maxMs 0, a queue that is present fails at once.
    while (Exists(udevRoot + "/queue")) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool RuleCovers(const std::string& vendor, const std::string& model) {
    // Trailing whitespace is trimmed because SCSI inquiry strings are padded with blanks.
    auto trimmed = [](std::string text) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        return text;
    };
    // Only this single vendor and model pair counts as covered.
    return trimmed(vendor) == "ZEPHARO" && trimmed(model) == "USB-MSDC DISK A";
}

Snapshot ReadSnapshot(const std::string& sysRoot) {
    Snapshot snap;
    const std::string usbDir = sysRoot + "/bus/usb/devices";
    std::map<std::string, ControllerInfo> controllers;  // by sysfs path
    // Each name is resolved to its real device directory. Root hubs are grouped by their parent
    // directory, and each controller is read only once however many root hubs it has.
    for (const std::string& name : ListDirectory(usbDir)) {
        const std::string path = RealPath(usbDir + "/" + name);
        if (path.empty()) continue;
        UsbDeviceInfo device;
        if (!ReadUsbDevice(path, name, &device)) continue;
        if (device.ports.empty()) {
            const std::string controllerPath = Parent(path);
            auto it = controllers.find(controllerPath);
            if (it == controllers.end())
                it = controllers.emplace(controllerPath, ReadController(controllerPath)).first;
            it->second.rootHubs.push_back(name);
        }
        snap.usb[name] = device;
    }
    for (auto& entry : controllers) {
        ControllerInfo& c = entry.second;
        // USB 2 root hub first, then the SuperSpeed one; by bus number within each.
        std::sort(c.rootHubs.begin(), c.rootHubs.end(),
                  [&](const std::string& a, const std::string& b) {
                      // Every root hub is already in snap.usb here, so operator[] never inserts.
                      // Speed is in Mb/s, so a hub at "480" sorts before one at "5000", and hubs
                      // of equal kind sort by bus number.
                      const UsbDeviceInfo& da = snap.usb[a];
                      const UsbDeviceInfo& db = snap.usb[b];
                      const bool superA = std::atof(da.speed.c_str()) >= 5000;
                      const bool superB = std::atof(db.speed.c_str()) >= 5000;
                      if (superA != superB) return !superA;
                      return da.busnum < db.busnum;
                  });
        snap.controllers.push_back(c);
    }
    for (const std::string& block : ListDirectory(sysRoot + "/block")) {
        StorageInfo s;
        // Storage is kept only when its USB device was itself read successfully above.
        if (ReadStorage(sysRoot, block, &s) && snap.usb.count(s.usbDevice))
            snap.storage.push_back(s);
    }
    return snap;
}

}  // namespace vxlive
