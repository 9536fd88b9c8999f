/*
 * Builds and updates the Windows-shaped view of the live USB tree from sysfs snapshots. Apply is
 * the single entry point for change: under m_mutex it compares the snapshot with the held
 * controllers, devices and storage units. It removes what left (units, then devices deepest first,
 * then controllers), then adds controllers, devices parents first, and units, and collects the
 * volume notices on the way. The unnamed-namespace helpers turn sysfs fields into the builder's
 * specs, and IdText and SerialUsable decide which device text may enter instance IDs. Storage
 * reads the same maps under the same lock.
 */
#include "platform/live/model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "platform/sim/text.h"

namespace vxlive {

namespace {

using vxsim::text::Format;

// A stable 32-bit value for the unique part of generated instance IDs (FNV-1a).
unsigned Hash(const std::string& text) {
    unsigned h = 2166136261u;
    for (unsigned char c : text) h = (h ^ c) * 16777619u;
    return h;
}

// Strips only blanks, not tabs; all-blank or empty text gives an empty string, e.g. "  ab " gives
// "ab".
std::string Trim(const std::string& text) {
    const size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    return text.substr(b, text.find_last_not_of(' ') - b + 1);
}

// The sysfs speed is text in Mb/s: "480" gives high speed, "5000" and above SuperSpeed; text atof
// cannot read yields 0 and so low speed.
UCHAR SpeedOf(const std::string& speed) {
    const double mbps = std::atof(speed.c_str());
    if (mbps >= 5000) return UsbSuperSpeed;
    if (mbps >= 480) return UsbHighSpeed;
    if (mbps >= 12) return UsbFullSpeed;
    return UsbLowSpeed;
}

// Dots the first count port numbers; count must not exceed ports.size(). For ports {1,4,2} and
// count 2 the result is "1.4".
std::string Join(const std::vector<int>& ports, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (i ? "." : "") + std::to_string(ports[i]);
    return out;
}

// Reads the raw device descriptor by byte offset; its 16-bit fields are little-endian, so bytes 2
// and 3 form bcdUSB as d[2] | d[3] << 8.
vxsim::UsbDeviceSpec PortSpecOf(const UsbDeviceInfo& info) {
    const unsigned char* d = info.descriptor;
    vxsim::UsbDeviceSpec s;
    s.bcdUSB = static_cast<WORD>(d[2] | d[3] << 8);
    s.bDeviceClass = d[4];
    s.bDeviceSubClass = d[5];
    s.bDeviceProtocol = d[6];
    s.bMaxPacketSize0 = d[7];
    s.wVendorId = info.Vid();
    s.wProductId = info.Pid();
    s.bcdDevice = static_cast<WORD>(d[12] | d[13] << 8);
    s.iManufacturer = d[14];
    s.iProduct = d[15];
    s.iSerialNumber = d[16];
    s.bNumConfigurations = d[17];
    s.speed = SpeedOf(info.speed);
    s.connectionStatus = DeviceConnected;
    s.deviceAddress = static_cast<USHORT>(info.devnum);
    s.configurationValue = static_cast<UCHAR>(info.configurationValue);
    std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
    for (const UsbEndpointInfo& e : info.endpoints) {
        USB_ENDPOINT_DESCRIPTOR ed{};
        // Length and type are filled here because the snapshot keeps only the endpoint's own
        // fields.
        ed.bLength = sizeof(USB_ENDPOINT_DESCRIPTOR);
        ed.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
        ed.bEndpointAddress = e.bEndpointAddress;
        ed.bmAttributes = e.bmAttributes;
        ed.wMaxPacketSize = e.wMaxPacketSize;
        ed.bInterval = e.bInterval;
        endpoints.push_back(ed);
    }
    s.endpoints = endpoints;
    return s;
}

// The description Windows' in-box drivers give a device.
std::string DescriptionOf(const UsbDeviceInfo& info) {
    // The order of checks matters: a hub wins first, and any device with more than one interface
    // is "USB Composite Device" even when one of its interfaces is mass storage.
    if (info.IsHub())
        return SpeedOf(info.speed) == UsbSuperSpeed ? "Generic SuperSpeed USB Hub"
                                                    : "Generic USB Hub";
    const auto has = [&](int cls) {
        return std::find(info.interfaceClasses.begin(), info.interfaceClasses.end(), cls) !=
               info.interfaceClasses.end();
    };
    if (info.numInterfaces > 1) return "USB Composite Device";
    if (has(8)) return "USB Mass Storage Device";
    if (has(3)) return "USB Input Device";
    return "USB Device";
}

}  // namespace

// Replaces byte for byte, so the length never changes: "A B,C" becomes "A_B_C".
std::string IdText(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u > 0x7E || c == ',' || c == '\\' || c == '#') c = '_';
    }
    return out;
}

// A serial passes only if it is 1 to 126 bytes long and has no byte IdText would replace.
bool SerialUsable(const std::string& serial) {
    if (serial.empty() || serial.size() > 126) return false;
    return IdText(serial) == serial;
}

LiveModel::LiveModel(Options options) : m_options(std::move(options)) {
    // A null driver is replaced here, so every SgEndpoint made in AddUnit gets a driver.
    if (!m_options.driver) m_options.driver = std::make_shared<SgDriver>();
}

// Keyed by the upper-cased ID, so IDs differing only in case share one key. Entries are never
// erased, so a device that leaves and returns with the same ID gets its old key back.
std::string LiveModel::DriverKeyFor(const std::string& instanceId) {
    const std::string key = vxsim::text::Upper(instanceId);
    auto it = m_driverKeys.find(key);
    if (it == m_driverKeys.end()) it = m_driverKeys.emplace(key, vxsim::NextUsbDriverKey()).first;
    return it->second;
}

// Hands out the lowest free letter from D to Z and marks it taken; once all 23 are taken it
// returns 0, and callers then send no notice.
char LiveModel::TakeLetter() {
    for (char c = 'D'; c <= 'Z'; ++c)
        if (m_letters.insert(c).second) return c;
    return 0;
}

// Each root hub's port count (-1 for one the snapshot does not hold).
std::vector<int> RootHubPorts(const ControllerInfo& info, const Snapshot& snapshot) {
    // The -1 for a missing root hub makes the vector change once that hub appears, so
    // SameController then reports a different controller.
    std::vector<int> ports;
    for (const std::string& name : info.rootHubs) {
        auto it = snapshot.usb.find(name);
        ports.push_back(it == snapshot.usb.end() ? -1 : it->second.maxchild);
    }
    return ports;
}

// A controller absent from the snapshot also counts as different, so Apply removes it.
bool LiveModel::SameController(const Controller& held, const Snapshot& snapshot) const {
    for (const ControllerInfo& now : snapshot.controllers) {
        if (now.name != held.info.name) continue;
        return now.pci == held.info.pci && now.vendor == held.info.vendor &&
               now.device == held.info.device && now.subVendor == held.info.subVendor &&
               now.subDevice == held.info.subDevice && now.revision == held.info.revision &&
               now.classCode == held.info.classCode && now.rootHubs == held.info.rootHubs &&
               RootHubPorts(now, snapshot) == held.rootHubPorts;
    }
    return false;
}

void LiveModel::AddController(const ControllerInfo& info, const Snapshot& snapshot) {
    Controller c;
    c.info = info;
    c.rootHubPorts = RootHubPorts(info, snapshot);
    vxsim::HostControllerSpec spec;
    int ports = 0;
    bool super = false;
    for (const std::string& name : info.rootHubs) {
        auto it = snapshot.usb.find(name);
        if (it == snapshot.usb.end()) continue;
        // Offsets add up the port counts of the earlier root hubs in rootHubs order: usb1 with 4
        // ports and usb2 with 4 give offsets 0 and 4, so port 2 of usb2 is controller port 6. A
        // root hub missing from the snapshot gets no offset.
        c.portOffset[name] = ports;
        ports += it->second.maxchild;
        if (SpeedOf(it->second.speed) == UsbSuperSpeed) super = true;
    }
    // The builder takes a byte, so totals above 255 are clamped.
    spec.rootHubPorts = static_cast<BYTE>(std::min(ports, 255));
    const unsigned unique = Hash(info.name);
    const unsigned progIf = info.classCode & 0xFF;
    if (info.pci) {
        spec.wVendorId = info.vendor;
        spec.wDeviceId = info.device;
        // Subsystem device in the high 16 bits, subsystem vendor in the low.
        spec.dwSubSysId = (static_cast<DWORD>(info.subDevice) << 16) | info.subVendor;
        spec.dwRevision = info.revision;
        spec.description = progIf == 0x30   ? "USB xHCI Compliant Host Controller"
                           : progIf == 0x20 ? "Standard Enhanced PCI to USB Host Controller"
                           : progIf == 0x10 ? "Standard OpenHCD USB Host Controller"
                                            : "Standard Universal PCI to USB Host Controller";
    } else {
        // "dummy_hcd.0" -> ROOT\DUMMY_HCD\0000
        const size_t dot = info.name.rfind('.');
        // A name without a dot keeps all of it as the driver part and gets number 0; number %
        // 10000 keeps the four-digit field.
        const std::string driver = IdText(info.name.substr(0, dot));
        const int number = dot == std::string::npos ? 0 : std::atoi(info.name.c_str() + dot + 1);
        spec.instanceId =
            Format("ROOT\\%s\\%04d", vxsim::text::Upper(driver).c_str(), number % 10000);
        spec.description = "USB Host Controller";
    }
    // A SuperSpeed root hub makes the controller count as xHCI even when it is not PCI.
    const bool xhci = (info.pci && progIf == 0x30) || super;
    const bool usb2 =
        !xhci && std::any_of(info.rootHubs.begin(), info.rootHubs.end(), [&](const std::string& n) {
            auto it = snapshot.usb.find(n);
            return it != snapshot.usb.end() && SpeedOf(it->second.speed) == UsbHighSpeed;
        });
    spec.rootHubInstanceId = xhci   ? Format("USB\\ROOT_HUB30\\4&%08x&0&0", unique)
                             : usb2 ? Format("USB\\ROOT_HUB20\\4&%08x&0", unique)
                                    : Format("USB\\ROOT_HUB\\4&%08x&0", unique);
    spec.rootHubDescription = xhci ? "USB Root Hub (USB 3.0)" : "USB Root Hub";
    c.hc = vxsim::AddHostController(spec);
    // Parent looks root hubs up through this map, so it must be filled before any device on the
    // bus is added.
    for (const std::string& name : info.rootHubs) m_rootHubs[name] = info.name;
    m_controllers[info.name] = c;
}

// One port number means the device sits on a root hub named "usb<busnum>", its port shifted by
// that hub's offset (bus 2, ports {3}, offset 4 gives port 7). Deeper devices name their parent as
// bus, dash and all ports but the last ("2-1.4" for ports {1,4,2}), and that parent must already
// be held as a hub.
bool LiveModel::Parent(const UsbDeviceInfo& info, vxsim::Hub* hub, int* port,
                       std::string* parentId) {
    if (info.ports.size() == 1) {
        const std::string rootName = "usb" + std::to_string(info.busnum);
        auto root = m_rootHubs.find(rootName);
        if (root == m_rootHubs.end()) return false;
        const Controller& c = m_controllers[root->second];
        auto offset = c.portOffset.find(rootName);
        if (offset == c.portOffset.end()) return false;
        *hub = c.hc.rootHub;
        *port = offset->second + info.ports[0];
        *parentId = c.hc.rootHub.instanceId;
        return true;
    }
    const std::string parentName =
        std::to_string(info.busnum) + "-" + Join(info.ports, info.ports.size() - 1);
    auto it = m_devices.find(parentName);
    if (it == m_devices.end() || !it->second.isHub) return false;
    *hub = it->second.hub;
    *port = info.ports.back();
    *parentId = it->second.instanceId;
    return true;
}

bool LiveModel::AddDevice(const UsbDeviceInfo& info) {
    vxsim::Hub parent;
    int port = 0;
    std::string parentId;
    // A port outside the parent's range is refused before anything is built.
    if (!Parent(info, &parent, &port, &parentId) || port < 1 || port > parent.numberOfPorts)
        return false;

    Device d;
    d.info = info;
    d.isHub = info.IsHub();
    d.spec = PortSpecOf(info);
    const std::string ids = Format("USB\\VID_%04X&PID_%04X", info.Vid(), info.Pid());
    bool serialTaken = false;
    // The match ignores case, so a second device with the same serial falls back to the
    // location-based ID.
    for (const auto& other : m_devices)
        serialTaken |= vxsim::text::EqualNoCase(other.second.instanceId, ids + "\\" + info.serial);
    if (SerialUsable(info.serial) && !serialTaken) {
        d.spec.serial = info.serial;
        d.instanceId = ids + "\\" + info.serial;
    } else {
        // For ports {1,2} this gives "USB\VID_xxxx&PID_xxxx\6&<hash of parent ID>&0&2", the same
        // on each run for the same place in the tree.
        d.instanceId = Format("%s\\%d&%08x&0&%d", ids.c_str(),
                              4 + static_cast<int>(info.ports.size()), Hash(parentId), port);
    }
    d.spec.instanceId = d.instanceId;
    d.spec.description = DescriptionOf(info);
    // Only hubs and devices with a bound driver get a key; others get an empty one.
    const bool hasDriver = d.isHub || info.driverBound;
    d.spec.driverKey = hasDriver ? DriverKeyFor(d.instanceId) : std::string();
    try {
        if (d.isHub) {
            vxsim::HubSpec hs;
            // Copies the shared port fields into the hub spec's base part before its own fields
            // are set.
            static_cast<vxsim::UsbPortSpec&>(hs) = d.spec;
            hs.numberOfPorts = static_cast<BYTE>(std::min(info.maxchild, 255));
            hs.instanceId = d.instanceId;
            hs.driverKey = *d.spec.driverKey;
            hs.description = d.spec.description;
            d.hub = vxsim::AddHub(parent, port, hs);
        } else {
            d.usb = vxsim::AddUsbDevice(parent, port, d.spec);
        }
    } catch (const std::exception&) {
        // The device is not recorded, so the next Apply finds it missing from m_devices and tries
        // again.
        return false;  // the port is taken (a device the model has not let go yet)
    }
    m_devices[info.name] = d;
    return true;
}

void LiveModel::AddUnit(const StorageInfo& info, std::vector<VolumeChange>* changes) {
    auto it = m_devices.find(info.usbDevice);
    // Units whose USB device is not held, or is a hub, are skipped; a later Apply retries them
    // because they stay out of m_units.
    if (it == m_devices.end() || it->second.isHub) return;
    const Device& d = it->second;
    Unit u;
    u.info = info;
    vxsim::StorageSpec spec;
    spec.cdrom = info.cdrom;
    spec.vendor = IdText(info.vendor);
    spec.product = IdText(info.model);
    spec.revision = IdText(info.revision);
    spec.lun = info.lun;
    // Only a device without a usable serial gets a parent-ID prefix, derived from its instance ID.
    if (d.spec.serial.empty()) spec.parentIdPrefix = Format("7&%08x&0", Hash(d.instanceId));
    const std::string what = Trim(info.vendor) + " " + Trim(info.model) + ", " + info.block +
                             " on USB " + info.usbDevice;
    const std::string udevRoot = m_options.udevRoot;
    spec.endpoint = std::make_shared<SgEndpoint>(
        m_options.driver, info.sg.empty() ? std::string() : m_options.devRoot + "/" + info.sg,
        info.sgDev, what, RuleCovers(info.vendor, info.model),
        // udev runs each event within seconds; 5 s bound the wait for a busy one.
        [udevRoot] { return WaitUdevSettled(udevRoot, 5000); }, m_options.notice);
    u.dev = vxsim::AddStorageUnit(d.usb, d.spec, spec);
    // Only a unit with a medium gets a letter; the mask bit is the letter's place, D giving 1 << 3
    // = 8.
    if (info.sectors != 0) {
        u.letter = TakeLetter();
        if (u.letter) changes->push_back(VolumeChange{true, 1u << (u.letter - 'A')});
    }
    m_units[info.block] = u;
}

std::vector<VolumeChange> LiveModel::Apply(const Snapshot& snapshot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<VolumeChange> changes;

    // Controllers gone, or no longer the ones held (other root hubs: the controller was taken
    // away and came back on other bus numbers).
    std::set<std::string> controllersLeaving;
    // Collected first, because the device pass below drops every device on a leaving controller.
    for (const auto& entry : m_controllers)
        if (!SameController(entry.second, snapshot)) controllersLeaving.insert(entry.first);

    // What left: devices gone, re-enumerated (another address or descriptor), or whose driver
    // came or went (a driver key is given to a device with a driver), with everything below
    // them, and everything on a controller that leaves.
    std::set<std::string> leaving;
    for (const auto& entry : m_devices) {
        auto now = snapshot.usb.find(entry.first);
        const UsbDeviceInfo& was = entry.second.info;
        auto root = m_rootHubs.find("usb" + std::to_string(was.busnum));
        // A device counts as gone when its address, descriptor bytes or driver binding changed,
        // not only when it vanished.
        if (now == snapshot.usb.end() || now->second.devnum != was.devnum ||
            std::memcmp(now->second.descriptor, was.descriptor, sizeof(was.descriptor)) != 0 ||
            now->second.driverBound != was.driverBound ||
            (root != m_rootHubs.end() && controllersLeaving.count(root->second)))
            leaving.insert(entry.first);
    }
    // Adds every device whose sysfs name extends a leaving one past a dot ("1-2" takes "1-2.3" and
    // "1-2.3.1"); the copy keeps the loop off the set it grows.
    for (const auto& entry : m_devices)
        for (const std::string& gone : std::set<std::string>(leaving))
            if (entry.first.compare(0, gone.size() + 1, gone + ".") == 0)
                leaving.insert(entry.first);

    for (auto it = m_units.begin(); it != m_units.end();) {
        const StorageInfo& was = it->second.info;
        const StorageInfo* now = nullptr;
        for (const StorageInfo& s : snapshot.storage)
            if (s.block == was.block) now = &s;
        // Any change in identity, node or owning device makes the unit leave here; the AddUnit
        // pass at the end then adds it anew as a new unit.
        const bool same = now != nullptr && !leaving.count(was.usbDevice) &&
                          now->usbDevice == was.usbDevice && now->sg == was.sg &&
                          now->sgDev == was.sgDev && now->vendor == was.vendor &&
                          now->model == was.model && now->revision == was.revision &&
                          now->cdrom == was.cdrom && now->lun == was.lun;
        Unit& u = it->second;
        if (same) {
            // A medium that came or went (a CD, a card) is a volume that came or went.
            if (u.letter && now->sectors == 0) {
                changes.push_back(VolumeChange{false, 1u << (u.letter - 'A')});
                m_letters.erase(u.letter);
                u.letter = 0;
            } else if (!u.letter && now->sectors != 0 && (u.letter = TakeLetter())) {
                changes.push_back(VolumeChange{true, 1u << (u.letter - 'A')});
            }
            u.info = *now;
            ++it;
            continue;
        }
        vxsim::RemoveStorageUnit(u.dev);
        if (u.letter) {
            changes.push_back(VolumeChange{false, 1u << (u.letter - 'A')});
            m_letters.erase(u.letter);
        }
        it = m_units.erase(it);
    }

    // Sorted by port-path length, longest first, so children go before the hub above them.
    std::vector<std::string> order(leaving.begin(), leaving.end());
    std::sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
        return m_devices[a].info.ports.size() > m_devices[b].info.ports.size();
    });
    for (const std::string& name : order) {
        Device& d = m_devices[name];
        try {
            if (d.isHub)
                vxsim::RemoveHub(d.hub);
            else
                vxsim::RemoveUsbDevice(d.usb);
        } catch (const std::exception&) {
            // Gone with a hub above it already.
        }
        m_devices.erase(name);
    }

    // Controllers go only after their devices are removed, and their root hub entries are dropped
    // so Parent cannot find them.
    for (const std::string& name : controllersLeaving) {
        vxsim::RemoveHostController(m_controllers[name].hc);
        for (auto it = m_rootHubs.begin(); it != m_rootHubs.end();)
            it = it->second == name ? m_rootHubs.erase(it) : std::next(it);
        m_controllers.erase(name);
    }
    // New or changed controllers are added before devices, so Parent finds their root hubs.
    for (const ControllerInfo& c : snapshot.controllers)
        if (!m_controllers.count(c.name)) AddController(c, snapshot);

    std::vector<const UsbDeviceInfo*> arriving;
    // Entries with an empty port path are skipped; root hubs enter the model only through
    // AddController.
    for (const auto& entry : snapshot.usb)
        if (!entry.second.ports.empty() && !m_devices.count(entry.first))
            arriving.push_back(&entry.second);
    // Shortest paths first, so each parent hub is added before its children; if a parent fails,
    // its children fail in Parent too and wait for a later Apply.
    std::stable_sort(arriving.begin(), arriving.end(),
                     [](const UsbDeviceInfo* a, const UsbDeviceInfo* b) {
                         return a->ports.size() < b->ports.size();
                     });
    for (const UsbDeviceInfo* info : arriving) AddDevice(*info);

    // Units come last, once their USB devices are held.
    for (const StorageInfo& s : snapshot.storage)
        if (!m_units.count(s.block)) AddUnit(s, &changes);
    return changes;
}

// Copies the units under the lock, so callers get a consistent list while the uevent thread
// applies changes.
std::vector<LiveStorage> LiveModel::Storage() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LiveStorage> out;
    for (const auto& entry : m_units) {
        const Unit& u = entry.second;
        LiveStorage s;
        s.block = u.info.block;
        s.node = u.info.sg.empty() ? std::string() : m_options.devRoot + "/" + u.info.sg;
        s.usbDevice = u.info.usbDevice;
        s.devicePath = u.dev.devicePath;
        s.instanceId = u.dev.usb.instanceId;
        s.vendor = Trim(u.info.vendor);
        s.product = Trim(u.info.model);
        s.letter = u.letter;
        out.push_back(s);
    }
    return out;
}

}  // namespace vxlive
