// The checks of the VM rig, run inside the virtual machine (scripts/vm-test boots it): the
// library and the program on the live machine, against the guest kernel's real USB devices.
// Every check prints one line on the serial console, "VXCHECK PASS <name>" or
// "VXCHECK FAIL <name>: <why>", and the run ends with "VXCHECK DONE <n> passed, <n> failed".
// What the host must do (remove a qemu disk through the monitor) is asked for with a
// "VXVM REQUEST <what>" line; every wait for an effect is bounded and fails with a message.
//
// What is checked is read from sysfs by the small reader below, not by the live source.
//
// Usage: vx_vm_checks <gadget UDC file> <UDC name> <program> <scratch folder> [<second gadget's
// UDC file> <UDC name>]; the command-line tool, vellumark-sync, is beside the program.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <scsi/sg.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QXMassStorageDevice.h"
#include "QXMassStorageDeviceEnumerator.h"
#include "QXUsbDeviceInfo.h"
#include "QXUsbDeviceTopology.h"
#include "QXUsbDeviceTopologyHub.h"
#include "VexonUSBLibEx.h"
#include "platform/live/live.h"
#include "sync/SyncEngine.h"

namespace {

int g_passed = 0, g_failed = 0;

void Check(bool ok, const std::string& name, const std::string& why = std::string()) {
    if (ok) {
        ++g_passed;
        std::printf("VXCHECK PASS %s\n", name.c_str());
    } else {
        ++g_failed;
        std::printf("VXCHECK FAIL %s: %s\n", name.c_str(), why.c_str());
    }
    std::fflush(stdout);
}

std::string Fmt(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// Waits up to `seconds` for `done`; false on time-out.
bool WaitFor(double seconds, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// ---- the independent sysfs reader ----------------------------------------------------------
std::string Attr(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

unsigned Hex(const std::string& text) {
    return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 16));
}

std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Real(const std::string& path) {
    char buffer[4096];
    return ::realpath(path.c_str(), buffer) ? buffer : "";
}

struct SysDevice {
    std::string name;
    unsigned vid = 0, pid = 0;
    int maxchild = 0;
    bool hub = false;
    std::string serial;
};

// The device on port `port` of the USB device named `parent` ("usb1" or "1-1"), if any.
bool DeviceOn(const std::string& parent, int port, SysDevice* out) {
    std::string name;
    if (parent.compare(0, 3, "usb") == 0)
        name = parent.substr(3) + "-" + std::to_string(port);
    else
        name = parent + "." + std::to_string(port);
    const std::string dir = "/sys/bus/usb/devices/" + name;
    if (::access((dir + "/idVendor").c_str(), R_OK) != 0) return false;
    out->name = name;
    out->vid = Hex(Attr(dir + "/idVendor"));
    out->pid = Hex(Attr(dir + "/idProduct"));
    out->maxchild = std::atoi(Attr(dir + "/maxchild").c_str());
    out->hub = Hex(Attr(dir + "/bDeviceClass")) == 9;
    out->serial = Attr(dir + "/serial");
    return true;
}

struct SysController {
    std::string pci;
    unsigned vendor, device, subsys, revision;
    std::vector<std::string> rootHubs;  // USB 2 first, then SuperSpeed
};

std::vector<SysController> PciControllers() {
    std::vector<SysController> out;
    for (const std::string& pci : List("/sys/bus/pci/devices")) {
        const std::string dir = "/sys/bus/pci/devices/" + pci;
        if ((Hex(Attr(dir + "/class")) >> 8) != 0x0C03) continue;
        SysController c;
        c.pci = pci;
        c.vendor = Hex(Attr(dir + "/vendor"));
        c.device = Hex(Attr(dir + "/device"));
        c.subsys =
            (Hex(Attr(dir + "/subsystem_device")) << 16) | Hex(Attr(dir + "/subsystem_vendor"));
        c.revision = Hex(Attr(dir + "/revision"));
        std::vector<std::string> usb2, usb3;
        for (const std::string& entry : List(dir))
            if (entry.compare(0, 3, "usb") == 0 &&
                ::access((dir + "/" + entry + "/speed").c_str(), R_OK) == 0)
                (std::atoi(Attr(dir + "/" + entry + "/speed").c_str()) >= 5000 ? usb3 : usb2)
                    .push_back(entry);
        c.rootHubs = usb2;
        c.rootHubs.insert(c.rootHubs.end(), usb3.begin(), usb3.end());
        if (!c.rootHubs.empty()) out.push_back(c);
    }
    return out;
}

// The registry as the library reads it.
std::string RegString(const std::string& key, const char* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "";
    char buf[512] = {};
    DWORD size = sizeof(buf) - 1;
    const LONG rc =
        RegQueryValueExA(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS ? buf : "";
}

// ---- bare SG_IO, for what the checks compare with ------------------------------------------
struct SgResult {
    int error = 0;  // errno of the ioctl
    int status = -1;
    std::vector<unsigned char> sense;
    std::vector<unsigned char> data;
};

SgResult SgIo(const std::string& node, const unsigned char* cdb, int cdbLength, size_t dataIn) {
    SgResult r;
    const int fd = ::open(node.c_str(), O_RDWR);
    if (fd < 0) {
        r.error = errno;
        return r;
    }
    unsigned char sense[32] = {};
    r.data.assign(dataIn, 0);
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.dxfer_direction = dataIn ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    h.cmd_len = static_cast<unsigned char>(cdbLength);
    h.cmdp = const_cast<unsigned char*>(cdb);
    h.mx_sb_len = sizeof(sense);
    h.sbp = sense;
    h.dxfer_len = static_cast<unsigned>(dataIn);
    h.dxferp = dataIn ? r.data.data() : nullptr;
    h.timeout = 10000;
    if (::ioctl(fd, SG_IO, &h) != 0) r.error = errno;
    ::close(fd);
    r.status = h.status;
    r.sense.assign(sense, sense + h.sb_len_wr);
    return r;
}

struct GadgetClock {
    bool ok = false;
    int year, month, day, hour, minute, second;
    unsigned sets = 0;
    time_t Epoch() const {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        return ::timegm(&t);
    }
};

GadgetClock ReadClock(const std::string& node) {
    const unsigned char cdb[16] = {0xF0, 0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'Q', 'X'};
    const SgResult r = SgIo(node, cdb, 16, 12);
    GadgetClock c;
    if (r.error != 0 || r.status != 0) return c;
    const auto& d = r.data;
    c.ok = true;
    c.year = (d[0] << 8) | d[1];
    c.month = d[2];
    c.day = d[3];
    c.hour = d[4];
    c.minute = d[5];
    c.second = d[6];
    c.sets = (unsigned(d[8]) << 24) | (d[9] << 16) | (d[10] << 8) | d[11];
    return c;
}

// The gadget's date-time records from index `first` on (at most `count`): the time each command
// carried (seconds since 1970, UTC) and when it arrived (CLOCK_REALTIME, microseconds). *kept:
// how many the gadget keeps in all. Empty, *kept 0, when it did not answer.
struct PhaseRecord {
    int64_t carried;
    int64_t arrivalUs;
    int64_t ErrorUs() const { return carried * 1000000 - arrivalUs; }
};
std::vector<PhaseRecord> ReadRecords(const std::string& node, unsigned first, size_t count,
                                     unsigned* kept) {
    const unsigned char cdb[16] = {0xF0,
                                   0xFF,
                                   0x02,
                                   static_cast<unsigned char>(first >> 24),
                                   static_cast<unsigned char>(first >> 16),
                                   static_cast<unsigned char>(first >> 8),
                                   static_cast<unsigned char>(first),
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   'Q',
                                   'X'};
    const SgResult r = SgIo(node, cdb, 16, 16 + 16 * count);
    std::vector<PhaseRecord> records;
    *kept = 0;
    if (r.error != 0 || r.status != 0) return records;
    auto be = [&](size_t at, int bytes) {
        uint64_t x = 0;
        for (int i = 0; i < bytes; ++i) x = (x << 8) | r.data[at + i];
        return x;
    };
    *kept = static_cast<unsigned>(be(12, 4));
    const size_t available = *kept > first ? std::min<size_t>(*kept - first, count) : 0;
    for (size_t i = 0; i < available; ++i)
        records.push_back(
            {static_cast<int64_t>(be(16 + 16 * i, 8)), static_cast<int64_t>(be(24 + 16 * i, 8))});
    return records;
}

// The SCSI generic node of the block device whose INQUIRY vendor/model/rev these are.
std::string NodeOf(const std::string& model, const std::string& rev) {
    for (const std::string& block : List("/sys/block")) {
        const std::string dev = "/sys/block/" + block + "/device";
        if (Attr(dev + "/model").compare(0, model.size(), model) != 0) continue;
        if (Attr(dev + "/rev").compare(0, rev.size(), rev) != 0) continue;
        for (const std::string& sg : List(dev + "/scsi_generic")) return "/dev/" + sg;
    }
    return "";
}

std::string UsbDeviceOfNode(const std::string& node) {
    const std::string sg = node.substr(node.rfind('/') + 1);
    for (std::string dir = Real("/sys/class/scsi_generic/" + sg); dir.size() > 1;
         dir = dir.substr(0, dir.rfind('/')))
        if (::access((dir + "/bInterfaceClass").c_str(), R_OK) == 0) {
            const std::string device = dir.substr(0, dir.rfind('/'));
            return device.substr(device.rfind('/') + 1);
        }
    return "";
}

UsbAgentConfig AppConfig(MassStorageFilter* filter) {
    *filter = MassStorageFilter();
    filter->nOption1 = 1;
    filter->bMatchIdentity = 1;
    std::strcpy(filter->szVendor, "ZEPHARO");
    std::strcpy(filter->szProduct, "USB-MSDC_DISK_A");
    UsbAgentConfig c{};
    c.nDeviceType = QXUSB_DEVTYPE_MASS_STORAGE;
    c.nSearchParam = 1;
    c.pFilter = filter;
    return c;
}

// The hub number and port Windows would give a USB device, from sysfs and the usbhub list.
bool ExpectedPlace(const std::string& usbName, WORD* hub, WORD* port) {
    const std::string parentDir = Real("/sys/bus/usb/devices/" + usbName + "/..");
    const std::string parent = parentDir.substr(parentDir.rfind('/') + 1);
    int offset = 0;
    std::string parentIds;
    if (parent.compare(0, 3, "usb") == 0) {
        // A root hub: after the USB 2 root hub's ports when this is the SuperSpeed one.
        const std::string controller = Real("/sys/bus/usb/devices/" + parent + "/..");
        if (std::atoi(Attr("/sys/bus/usb/devices/" + parent + "/speed").c_str()) >= 5000)
            for (const std::string& sibling : List(controller))
                if (sibling.compare(0, 3, "usb") == 0 && sibling != parent)
                    offset += std::atoi(Attr(controller + "/" + sibling + "/maxchild").c_str());
        parentIds = "ROOT_HUB";
    } else {
        parentIds = Fmt("USB\\VID_%04X&PID_%04X", Hex(Attr(parentDir + "/idVendor")),
                        Hex(Attr(parentDir + "/idProduct")));
    }
    *port = static_cast<WORD>(offset +
                              std::atoi(usbName.substr(usbName.find_last_of("-.") + 1).c_str()));
    // The parent hub's number: its entry in the usbhub list. Root hubs: the one of this
    // controller type; the rig has one of each kind, so the kind names it.
    const std::string list = "SYSTEM\\CurrentControlSet\\services\\usbhub\\Enum";
    const bool rootSuper =
        parent.compare(0, 3, "usb") == 0 &&
        Hex(Attr(Real("/sys/bus/usb/devices/" + parent + "/..") + "/class")) == 0x0C0330;
    for (int i = 0; i < 64; ++i) {
        const std::string entry = RegString(list, std::to_string(i).c_str());
        if (entry.empty()) break;
        const bool match =
            parent.compare(0, 3, "usb") == 0
                ? entry.find(rootSuper ? "ROOT_HUB30" : "ROOT_HUB20") != std::string::npos
                : entry.compare(0, parentIds.size(), parentIds) == 0;
        if (match) {
            *hub = static_cast<WORD>(i + 1);
            return true;
        }
    }
    return false;
}

// ---- topology ------------------------------------------------------------------------------
int g_hubChecks = 0;
std::map<WORD, std::string> g_hubNumbers;  // number -> hub

void CheckHub(I_QXUsbDeviceTopologyHub* hub, const std::vector<std::pair<std::string, int>>& ports,
              const std::string& where, std::vector<std::string>* problems) {
    // ports: for each port number of the Windows hub, the Linux parent and its port.
    if (hub->GetNumberOfPorts() != ports.size())
        problems->push_back(
            Fmt("%s: %d ports, sysfs %zu", where.c_str(), hub->GetNumberOfPorts(), ports.size()));
    const WORD number = hub->GetHubNumber();
    if (number == 0xFFFF || g_hubNumbers.count(number))
        problems->push_back(Fmt("%s: hub number %u not unique", where.c_str(), number));
    g_hubNumbers[number] = where;
    ++g_hubChecks;
    for (size_t i = 0; i < ports.size(); ++i) {
        I_QXUsbDeviceTopologyPort* port = hub->GetPort(static_cast<int>(i));
        SysDevice d;
        const bool present = DeviceOn(ports[i].first, ports[i].second, &d);
        const std::string at = Fmt("%s port %zu (%s port %d)", where.c_str(), i + 1,
                                   ports[i].first.c_str(), ports[i].second);
        if (port == nullptr) {
            problems->push_back(at + ": no port object");
            continue;
        }
        if ((port->IsConnected() != 0) != present) {
            problems->push_back(at + Fmt(": connected %d, sysfs %d", port->IsConnected(), present));
            continue;
        }
        if (!present) continue;
        if (port->GetVid() != d.vid || port->GetPid() != d.pid)
            problems->push_back(at + Fmt(": %04x:%04x, sysfs %04x:%04x", port->GetVid(),
                                         port->GetPid(), d.vid, d.pid));
        if ((port->IsHub() != 0) != d.hub) problems->push_back(at + ": hub flag differs");
        if (d.hub && port->GetHub()) {
            std::vector<std::pair<std::string, int>> child;
            for (int p = 1; p <= d.maxchild; ++p) child.emplace_back(d.name, p);
            CheckHub(port->GetHub(), child, d.name, problems);
            // Devices on it are placed at its number in their LocationInformation.
        }
    }
}

void TopologyChecks() {
    C_QXUsbDeviceTopology* topology = GetUsbDeviceTopology();
    topology->Refresh();
    const std::vector<SysController> pci = PciControllers();
    Check(topology->GetHostControllerCount() == static_cast<int>(pci.size()),
          "topology lists every PCI USB controller",
          Fmt("library %d, sysfs %zu", topology->GetHostControllerCount(), pci.size()));
    std::vector<std::string> problems;
    for (size_t i = 0;
         i < pci.size() && i < static_cast<size_t>(topology->GetHostControllerCount()); ++i) {
        C_QXUsbDeviceTopologyHostController* hc = topology->GetHostController(static_cast<int>(i));
        const SysController& c = pci[i];
        if (hc->GetVendorId() != c.vendor || hc->GetDeviceId() != c.device ||
            hc->GetSubSysId() != c.subsys || hc->GetRevision() != c.revision)
            problems.push_back(
                Fmt("controller %s: %04x:%04x subsys %08lx rev %lu, sysfs %04x:%04x %08x %u",
                    c.pci.c_str(), hc->GetVendorId(), hc->GetDeviceId(),
                    (unsigned long)hc->GetSubSysId(), (unsigned long)hc->GetRevision(), c.vendor,
                    c.device, c.subsys, c.revision));
        std::vector<std::pair<std::string, int>> ports;
        for (const std::string& root : c.rootHubs) {
            const int n = std::atoi(Attr("/sys/bus/usb/devices/" + root + "/maxchild").c_str());
            for (int p = 1; p <= n; ++p) ports.emplace_back(root, p);
        }
        CheckHub(hc->GetRootHub(), ports, "controller " + c.pci, &problems);
    }
    std::string why;
    for (const std::string& p : problems) why += p + "; ";
    Check(problems.empty() && g_hubChecks >= 2,
          Fmt("controllers, %d hubs and their ports agree with sysfs (ids, ports, hub numbers, "
              "connected or not)",
              g_hubChecks),
          why);

    // Every device's LocationInformation names its hub (by number) and port as sysfs has them.
    int located = 0;
    std::vector<std::string> wrong;
    for (const std::string& name : List("/sys/bus/usb/devices")) {
        if (name.find(':') != std::string::npos || name.compare(0, 3, "usb") == 0) continue;
        const std::string dir = "/sys/bus/usb/devices/" + name;
        const std::string ids = "SYSTEM\\CurrentControlSet\\Enum\\" +
                                Fmt("USB\\VID_%04X&PID_%04X", Hex(Attr(dir + "/idVendor")),
                                    Hex(Attr(dir + "/idProduct")));
        WORD hub = 0, port = 0;
        if (!ExpectedPlace(name, &hub, &port)) {
            wrong.push_back(name + ": its hub is not in the usbhub list");
            continue;
        }
        const std::string want = Fmt("Port_#%04u.Hub_#%04u", port, hub);
        bool found = false;
        HKEY h = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ids.c_str(), 0, KEY_READ, &h) == ERROR_SUCCESS) {
            char sub[256];
            for (DWORD i = 0;; ++i) {
                DWORD size = sizeof(sub);
                if (RegEnumKeyExA(h, i, sub, &size, nullptr, nullptr, nullptr, nullptr) !=
                    ERROR_SUCCESS)
                    break;
                found |= RegString(ids + "\\" + sub, "LocationInformation") == want;
            }
            RegCloseKey(h);
        }
        if (found)
            ++located;
        else
            wrong.push_back(name + ": no Enum key with " + want);
    }
    why.clear();
    for (const std::string& w : wrong) why += w + "; ";
    Check(wrong.empty() && located >= 4,
          Fmt("%d USB devices carry LocationInformation with their real hub number and port",
              located),
          why);
}

// A signal that interrupts the wait for a command's answer does not send the command again: the
// gadget holds its answer for 1.5 s while the sending thread is signalled twice (a handler
// without SA_RESTART, so the wait is interrupted), and its clock is set once.
// The clock engine sets the gadget on the second boundary: the phase error the gadget itself
// measures (time carried minus arrival, on the clock the guest and the gadget share) of each of
// five passes. The engine's bound is 10 ms, but this machine is emulated (TCG) on a shared host:
// a command's trip through dummy_hcd takes about 9 ms with tails of tens of milliseconds, and a
// wake-up on the boundary comes late by as much when the host is busy (37 ms seen), so each pass
// is held to 100 ms here: ten times the bound, and still far from the way without the engine,
// whose sends land anywhere up to a second behind (five such sends all within 100 ms: about one
// chance in 100,000). The figures go to the console; the VM benchmark gives the distribution.
void EngineSyncCheck(I_QXMassStorageDevice* storage, const std::string& gadgetNode) {
    unsigned first = 0, kept = 0;
    ReadRecords(gadgetNode, 0, 0, &first);
    C_SyncEngine engine;
    std::string results;
    bool accepted = true;
    for (int pass = 0; pass < 5; ++pass) {
        tagSyncResult result{};
        const int status = engine.SyncOne(storage, &result);
        accepted = accepted && status == USBDEV_OK;
        results += Fmt(" %d/%s/%.2fms", status, result.bLate ? "late" : "on time",
                       result.llPhaseError / 10000.0);
    }
    const std::vector<PhaseRecord> records = ReadRecords(gadgetNode, first, 5, &kept);
    std::string measured;
    int64_t worst = 0;
    for (const PhaseRecord& record : records) {
        worst = std::max<int64_t>(worst, std::llabs(record.ErrorUs()));
        measured += Fmt(" %+.3fms", record.ErrorUs() / 1000.0);
    }
    std::printf("VXVM engine phase errors measured by the gadget:%s (engine expected:%s)\n",
                measured.c_str(), results.c_str());
    Check(accepted && records.size() == 5 && kept == first + 5 && worst <= 100000,
          "the clock engine sets the gadget on the second boundary: the phase error the gadget "
          "measures is within 100 ms on each of five passes (the engine aims at 10 ms; TCG's "
          "scheduling adds tens)",
          Fmt("%zu records (kept %u, before %u), measured:%s; engine:%s", records.size(), kept,
              first, measured.c_str(), results.c_str()));
}

// The SCSI generic nodes of the clock gadgets now on the bus, by serial number.
std::map<std::string, std::string> GadgetNodes() {
    std::map<std::string, std::string> nodes;
    for (const std::string& block : List("/sys/block")) {
        const std::string dev = "/sys/block/" + block + "/device";
        if (Attr(dev + "/model").compare(0, 15, "USB-MSDC DISK A") != 0) continue;
        if (Attr(dev + "/rev").compare(0, 4, "1.00") != 0) continue;
        for (const std::string& sg : List(dev + "/scsi_generic")) {
            const std::string usb = UsbDeviceOfNode("/dev/" + sg);
            if (!usb.empty()) nodes[Attr("/sys/bus/usb/devices/" + usb + "/serial")] = "/dev/" + sg;
        }
    }
    return nodes;
}

// The two clock gadgets' serial numbers (tests/vm/init.sh gives them).
const char* const kGadgetSerials[2] = {"VX00000000000001", "VX00000000000002"};

// Writes a gadget's UDC file: a controller's name binds (plugs in) the gadget, "" unbinds it.
bool SetUdc(const std::string& udcFile, const std::string& value) {
    std::ofstream udc(udcFile);
    udc << value << "\n";
    return static_cast<bool>(udc.flush());
}

// Plugs the second clock gadget in on its controller and waits (30 s at most) until both
// gadgets have SCSI generic nodes; *nodes: the nodes by serial number.
bool PlugSecondGadget(const std::string& udcFile, const std::string& udcName,
                      std::map<std::string, std::string>* nodes) {
    return SetUdc(udcFile, udcName) && WaitFor(30, [&] {
               *nodes = GadgetNodes();
               return nodes->count(kGadgetSerials[0]) && nodes->count(kGadgetSerials[1]);
           });
}

// Unplugs the second clock gadget and waits (20 s at most) until one is left.
void UnplugSecondGadget(const std::string& udcFile) {
    SetUdc(udcFile, "");
    WaitFor(20, [&] { return GadgetNodes().size() == 1; });
}

// Two clock gadgets (the second on dummy_hcd's second controller, plugged in for this check)
// set by one pass of the engine, three times: each command's phase error, as each gadget
// measures it, within the same 100 ms as the single gadget's passes under TCG.
void FleetCheck(const std::string& udcFile, const std::string& udcName) {
    const char* const* serials = kGadgetSerials;
    std::map<std::string, std::string> nodes;
    const bool plugged = PlugSecondGadget(udcFile, udcName, &nodes);
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    MassStorageFilter filter;
    UsbAgentConfig config = AppConfig(&filter);
    I_QXUsbDevice* devices[2] = {};
    I_QXMassStorageDevice* gadgets[2] = {};
    int count = 0;
    // The library lists the new unit once the live source has read the system again.
    WaitFor(20, [&] {
        return agent->RefreshDevices(&config) == USBDEV_OK && agent->GetDeviceCount() == 2;
    });
    for (int i = 0; i < agent->GetDeviceCount() && count < 2; ++i) {
        I_QXUsbDevice* device = nullptr;
        void* face = nullptr;
        if (agent->OpenDevice(i, 1, &device) != USBDEV_OK) continue;
        if (device->QueryInterface(QXUSB_IID_MASS_STORAGE, &face) == 0) {
            devices[count] = device;
            gadgets[count++] = static_cast<I_QXMassStorageDevice*>(face);
        } else {
            device->Close();
            device->Release();
        }
    }
    unsigned first[2] = {}, kept[2] = {};
    for (int g = 0; g < 2; ++g) ReadRecords(nodes[serials[g]], 0, 0, &first[g]);
    C_SyncEngine engine;
    bool accepted = count == 2;
    std::string engineSays;
    for (int pass = 0; pass < 3 && count == 2; ++pass) {
        accepted = accepted && engine.Begin(gadgets, 2) && engine.Run() == SYNC_DONE;
        for (int r = 0; r < engine.GetResultCount(); ++r) {
            const tagSyncResult* result = engine.GetResult(r);
            accepted = accepted && result->nStatus == USBDEV_OK;
            engineSays += Fmt(" %s:%d/%.2fms", result->szSerial, result->nStatus,
                              result->llPhaseError / 10000.0);
        }
    }
    std::string measured;
    bool within = true;
    for (int g = 0; g < 2; ++g) {
        const std::vector<PhaseRecord> records =
            ReadRecords(nodes[serials[g]], first[g], 3, &kept[g]);
        within = within && records.size() == 3 && kept[g] == first[g] + 3;
        measured += Fmt(" %s:", serials[g]);
        for (const PhaseRecord& record : records) {
            within = within && std::llabs(record.ErrorUs()) <= 100000;
            measured += Fmt(" %+.3fms", record.ErrorUs() / 1000.0);
        }
    }
    std::printf("VXVM two gadgets, phase errors measured by each:%s (engine expected:%s)\n",
                measured.c_str(), engineSays.c_str());
    Check(plugged && accepted && within,
          "two clock gadgets on two dummy_hcd controllers, set by one pass of the engine three "
          "times: each gadget measures every phase error within 100 ms",
          Fmt("plugged %d, %d opened; measured:%s; engine:%s", plugged, count, measured.c_str(),
              engineSays.c_str()));
    engine.End();
    for (int g = 0; g < count; ++g) {
        devices[g]->Close();
        devices[g]->Release();
    }
    agent->Release();
    UnplugSecondGadget(udcFile);
}

// Runs `args` with its standard output read into *out (its errors into *err), for at most
// `seconds`; its exit code, or -1 when it did not exit in time (it is killed then).
int RunCaptured(const std::vector<std::string>& args, double seconds, std::string* out,
                std::string* err) {
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0) return -1;
    if (::pipe(errPipe) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    int status = 0;
    bool exited = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(seconds * 1000));
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {out, err};
    int reading = pid > 0 ? 2 : 0;
    while (reading > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --reading;
            }
        }
    }
    if (pid > 0) {
        exited = WaitFor(
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count(),
            [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command-line tool on the live machine: `vellumark-sync sync --live --json` with both clock
// gadgets plugged in. It exits 0 and reports each gadget set ("ok" or "late") with at least one
// attempt; the time it says it set is the second the gadget's firmware recorded for its last
// command, and the phase error the firmware measured for it is within the same 100 ms as the
// engine's own checks under TCG (the engine aims at 10 ms; TCG's scheduling adds tens).
void ToolSyncCheck(const std::string& tool, const std::string& udcFile,
                   const std::string& udcName) {
    const char* const* serials = kGadgetSerials;
    std::map<std::string, std::string> nodes;
    const bool plugged = PlugSecondGadget(udcFile, udcName, &nodes);
    unsigned first[2] = {};
    for (int g = 0; g < 2; ++g) ReadRecords(nodes[serials[g]], 0, 0, &first[g]);
    std::string out, err;
    const int code = plugged ? RunCaptured({tool, "sync", "--live", "--json"}, 60, &out, &err) : -1;
    std::printf("VXVM vellumark-sync sync --live --json exited %d: %s%s\n", code, out.c_str(),
                err.empty() ? "" : ("  stderr: " + err).c_str());
    const nlohmann::json report = nlohmann::json::parse(out, nullptr, false);
    bool ok = plugged && code == 0 && report.is_object() && report.contains("gadgets") &&
              report["gadgets"].is_array() && report["gadgets"].size() == 2;
    std::string why = Fmt("plugged %d, exit code %d", plugged, code);
    for (int g = 0; g < 2 && ok; ++g) {
        const nlohmann::json* gadget = nullptr;
        for (const nlohmann::json& item : report["gadgets"])
            // The library reads the serial from the device's path, in lower case there.
            if (item.is_object() &&
                ::strcasecmp(item.value("serial", std::string()).c_str(), serials[g]) == 0)
                gadget = &item;
        if (gadget == nullptr) {
            ok = false;
            why += Fmt("; %s not in the report", serials[g]);
            break;
        }
        const std::string result = gadget->value("result", std::string());
        const int attempts = gadget->value("attempts", 0);
        const std::string timeSet = gadget->value("time_set", std::string());
        const double expected = gadget->value("phase_error_ms", 0.0);
        unsigned kept = 0;
        const std::vector<PhaseRecord> records =
            ReadRecords(nodes[serials[g]], first[g], 16, &kept);
        std::string recorded;
        int64_t errorUs = 0;
        if (!records.empty()) {
            const time_t carried = static_cast<time_t>(records.back().carried);
            struct tm t {};
            char text[32] = "";
            if (::gmtime_r(&carried, &t) != nullptr)
                std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &t);
            recorded = text;
            errorUs = records.back().ErrorUs();
        }
        why +=
            Fmt("; %s: %s, %d attempts, time set %s, firmware recorded %s (%zu new records), "
                "phase error measured %+.3fms (tool expected %+.3fms)",
                serials[g], result.c_str(), attempts, timeSet.c_str(), recorded.c_str(),
                records.size(), errorUs / 1000.0, expected);
        ok = (result == "ok" || result == "late") && attempts >= 1 && !records.empty() &&
             timeSet == recorded && std::llabs(errorUs) <= 100000;
    }
    std::printf("VXVM vellumark-sync: %s\n", why.c_str());
    Check(ok,
          "vellumark-sync sync --live --json sets both clock gadgets: exit code 0, each \"ok\" or "
          "\"late\", the time it reports is the second the firmware recorded, and the phase "
          "error the firmware measured is within 100 ms",
          why);
    UnplugSecondGadget(udcFile);
}

void SignalDuringCommandCheck(I_QXMassStorageDevice* storage, const std::string& gadgetNode) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, nullptr);
    const GadgetClock before = ReadClock(gadgetNode);
    const unsigned char hold[16] = {0xF0, 0xFF, 0x03, 0x05, 0xDC, 0, 0,   0,
                                    0,    0,    0,    0,    0,    0, 'Q', 'X'};
    const SgResult held = SgIo(gadgetNode, hold, 16, 0);
    const BYTE dateTime[16] = {0xF0, 0xFF, 0x01, 0x07, 0xF0, 1, 2, 3, 4, 5, 0, 0, 0, 0, 'Q', 'X'};
    int sent = -1;
    std::thread command([&] { sent = storage->ScsiCmdWrite(dateTime, 16, nullptr, 0, 10, 1); });
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ::pthread_kill(command.native_handle(), SIGUSR1);
    }
    command.join();
    const GadgetClock after = ReadClock(gadgetNode);
    Check(held.error == 0 && held.status == 0 && sent == USBDEV_OK && after.ok &&
              after.sets == before.sets + 1 && after.year == 2032,
          "a command whose wait a signal interrupts reaches the gadget once",
          Fmt("hold %d/%d, status %d, set %u times (before %u)", held.error, held.status, sent,
              after.sets, before.sets));
}

// ---- storage: enumeration, identification, commands, log -----------------------------------
struct Found {
    std::string path, serial, hardwareId, driverKey;
    WORD vid, pid;
    short hub, port;
};

std::vector<Found> Enumerate() {
    MassStorageFilter filter;
    UsbAgentConfig config = AppConfig(&filter);
    std::vector<Found> out;
    C_QXMassStorageDeviceEnumerator e(&config);
    if (!e.Reset()) return out;
    while (I_QXUsbDeviceInfo* i = e.Next()) {
        auto* info = dynamic_cast<C_QXUsbDeviceInfo*>(i);
        Found f;
        f.path = info->GetDevicePath();
        f.serial = info->GetSerialNumber();
        f.hardwareId = info->GetHardwareId();
        f.driverKey = info->GetDriverKeyName();
        f.vid = info->GetVid();
        f.pid = info->GetPid();
        f.hub = info->GetHubNumber();
        f.port = info->GetPortNumber();
        out.push_back(f);
        delete info;
    }
    e.CloseDeviceSet();
    return out;
}

// A dock (a second xHCI controller in a PCIe slot, a disk behind it) plugged in, taken away and
// plugged in again through qemu's monitor: the topology lists the controllers sysfs shows at each
// step (a controller taken away leaves it), and the disk behind the dock is listed and placed
// again when it is back.
void DockChecks() {
    auto dockDisk = [] {
        for (const vxlive::LiveStorage& u : vxlive::LiveStorageUnits())
            if (u.instanceId.find("DOCK0001") != std::string::npos) return true;
        return false;
    };
    auto topology = [] {
        C_QXUsbDeviceTopology* t = GetUsbDeviceTopology();
        t->Refresh();
        return Fmt("topology %d controllers, sysfs %zu", t->GetHostControllerCount(),
                   PciControllers().size());
    };
    auto agrees = [] {
        C_QXUsbDeviceTopology* t = GetUsbDeviceTopology();
        t->Refresh();
        return t->GetHostControllerCount() == static_cast<int>(PciControllers().size());
    };
    std::printf("VXVM REQUEST add dock\n");
    const bool in =
        WaitFor(60, [&] { return PciControllers().size() == 2 && dockDisk() && agrees(); });
    Check(in,
          "a dock plugged in (qemu's device_add of an xHCI controller): the "
          "controller is in the topology, the disk behind it listed",
          topology());
    std::printf("VXVM REQUEST remove dock\n");
    const bool out =
        WaitFor(60, [&] { return PciControllers().size() == 1 && !dockDisk() && agrees(); });
    Check(out,
          "the dock taken away (device_del): its controller leaves the topology "
          "and its disk the list",
          topology());
    std::printf("VXVM REQUEST add dock\n");
    const bool back =
        WaitFor(60, [&] { return PciControllers().size() == 2 && dockDisk() && agrees(); });
    // Its port as Windows numbers it: after the dock's USB 2 ports when it runs at SuperSpeed.
    WORD hub = 0, expected = 0;
    ExpectedPlace(UsbDeviceOfNode(NodeOf("QEMU HARDDISK", "")), &hub, &expected);
    int port = -1;
    for (const Found& f : Enumerate())
        if (f.path.find("#dock0001&0#") != std::string::npos) port = f.port;
    Check(back && port == expected,
          "the dock plugged in again: its controller is back in the topology and the disk behind "
          "it listed and placed",
          topology() + Fmt(", port %d, sysfs %u", port, expected));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 7) {
        std::fprintf(stderr,
                     "usage: %s <UDC file> <UDC name> <program> <scratch folder> [<second "
                     "gadget's UDC file> <UDC name>]\n",
                     argv[0]);
        return 2;
    }
    const std::string udcFile = argv[1], udcName = argv[2], program = argv[3], scratch = argv[4];
    setvbuf(stdout, nullptr, _IOLBF, 0);

    vxlive::LiveOptions options;
    options.notice = [](const std::string& text) { std::printf("notice: %s\n", text.c_str()); };
    std::string error;
    Check(vxlive::StartLive(options, &error), "live source starts", error);

    TopologyChecks();

    // Enumeration: the six storage units (the gadget, the look-alike, the qemu disk, the reader's
    // two slots, the stick on uas), each placed from LocationInformation.
    const std::string gadgetNode = NodeOf("USB-MSDC DISK A", "1.00");
    const std::string lookalikeNode = NodeOf("USB-MSDC DISK A", "2.5");
    const std::string qemuNode = NodeOf("QEMU HARDDISK", "");
    const std::string slotSdNode = NodeOf("Card Reader SD", "");
    const std::string slotCfNode = NodeOf("Card Reader CF", "");
    const std::string stickNode = NodeOf("Extreme Pro", "");
    const std::vector<std::string> nodes = {gadgetNode, lookalikeNode, qemuNode,
                                            slotSdNode, slotCfNode,    stickNode};
    Check(std::find(nodes.begin(), nodes.end(), std::string()) == nodes.end(),
          "sysfs shows the gadget, the look-alike, the qemu disk, the reader's two slots and the "
          "stick with SCSI generic nodes",
          gadgetNode + "," + lookalikeNode + "," + qemuNode + "," + slotSdNode + "," + slotCfNode +
              "," + stickNode);
    const std::vector<Found> found = Enumerate();
    Check(found.size() == 6, "enumeration lists the six storage units",
          Fmt("%zu listed", found.size()));
    std::string placeProblems;
    for (const Found& f : found) {
        // Which USB device: by VID/PID and serial-bearing path.
        std::string usb;
        for (const std::string& node : nodes) {
            const std::string name = UsbDeviceOfNode(node);
            const std::string dir = "/sys/bus/usb/devices/" + name;
            if (Hex(Attr(dir + "/idVendor")) != f.vid || Hex(Attr(dir + "/idProduct")) != f.pid)
                continue;
            const std::string serial = Attr(dir + "/serial");
            std::string lowered = serial;
            for (char& ch : lowered)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (!serial.empty() && f.path.find(lowered) == std::string::npos) continue;
            if (serial.empty() && f.path.find("#7&") == std::string::npos) continue;
            usb = name;
        }
        WORD hub = 0, port = 0;
        if (usb.empty() || !ExpectedPlace(usb, &hub, &port)) {
            placeProblems += f.path + ": no USB device found; ";
            continue;
        }
        if (f.hub != static_cast<short>(hub) || f.port != static_cast<short>(port))
            placeProblems += Fmt("%s (%s): hub %d port %d, expected %u %u; ", f.path.c_str(),
                                 usb.c_str(), f.hub, f.port, hub, port);
        // Where the topology can place it (PCI controllers), it agrees.
        WORD th = 0, tp = 0;
        if (GetUsbDeviceTopology()->FindHubPort(f.vid, f.pid, f.driverKey.c_str(), &th, &tp) &&
            (th != hub || tp != port))
            placeProblems += Fmt("%s: topology says hub %u port %u; ", usb.c_str(), th, tp);
    }
    Check(placeProblems.empty() && found.size() == 6,
          "each storage device's hub and port from LocationInformation are its real ones, as the "
          "topology reports them",
          placeProblems);

    // The reader's slots are storage units of their own ("&0", "&1" after one instance), and
    // the stick is driven by uas (commands over USB Attached SCSI) and listed like any disk.
    {
        std::string sd, cf;
        bool stick = false;
        for (const Found& f : found) {
            if (f.path.find("prod_card_reader_sd") != std::string::npos) sd = f.path;
            if (f.path.find("prod_card_reader_cf") != std::string::npos) cf = f.path;
            stick |= f.path.find("ven_sandisk&prod_extreme_pro") != std::string::npos;
        }
        auto instance = [](const std::string& path) {
            const size_t a = path.find('#', path.find("rev_"));
            return a == std::string::npos ? "" : path.substr(a + 1, path.find('#', a + 1) - a - 1);
        };
        const std::string a = instance(sd), b = instance(cf);
        Check(a.size() > 2 && b.size() > 2 && a.substr(a.size() - 2) == "&0" &&
                  b.substr(b.size() - 2) == "&1" &&
                  a.substr(0, a.size() - 2) == b.substr(0, b.size() - 2),
              "the card reader's two LUNs are two storage units: " + a + ", " + b, sd + " " + cf);
        const std::string uas =
            Real("/sys/bus/usb/devices/" + UsbDeviceOfNode(stickNode) + ":1.0/driver");
        Check(stick && uas.substr(uas.rfind('/') + 1) == "uas",
              "a stick on the uas driver is listed as a storage unit", "driver " + uas);
    }

    // Identification: only the gadget.
    const std::string logFolder = scratch + "/logs/";
    ::mkdir(logFolder.c_str(), 0755);
    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    MassStorageFilter filter;
    UsbAgentConfig config = AppConfig(&filter);
    agent->SetLogOptions(1, logFolder.c_str());
    const int refreshed = agent->RefreshDevices(&config);
    Check(refreshed == USBDEV_OK && agent->GetDeviceCount() == 1,
          "identification accepts only the gadget (the qemu disks lack the marker)",
          Fmt("status %d, %d devices", refreshed, agent->GetDeviceCount()));
    I_QXUsbDevice* device = nullptr;
    I_QXMassStorageDevice* storage = nullptr;
    if (agent->GetDeviceCount() >= 1 && agent->OpenDevice(0, 1, &device) == USBDEV_OK) {
        void* face = nullptr;
        if (device->QueryInterface(QXUSB_IID_MASS_STORAGE, &face) == 0)
            storage = static_cast<I_QXMassStorageDevice*>(face);
    }
    Check(storage != nullptr, "the gadget opens through the library");
    if (storage == nullptr) {
        std::printf("VXCHECK DONE %d passed, %d failed\n", g_passed, g_failed);
        return 1;
    }

    // The date-time command sets the gadget's clock.
    const GadgetClock before = ReadClock(gadgetNode);
    const BYTE dateTime[16] = {0xF0, 0xFF, 0x01, 0x07, 0xEF, 7, 4,   12,
                               34,   56,   0,    0,    0,    0, 'Q', 'X'};
    const int sent = storage->ScsiCmdWrite(dateTime, 16, nullptr, 0, 10, 3);
    const GadgetClock after = ReadClock(gadgetNode);
    Check(sent == USBDEV_OK && after.ok && after.year == 2031 && after.month == 7 &&
              after.day == 4 && after.hour == 12 && after.minute == 34 && after.second - 56 <= 2 &&
              after.sets == before.sets + 1,
          "the date-time command through the library sets the gadget's clock (read back from the "
          "gadget)",
          Fmt("status %d, clock %04d-%02d-%02d %02d:%02d:%02d, set %u times (before %u)", sent,
              after.year, after.month, after.day, after.hour, after.minute, after.second,
              after.sets, before.sets));

    SignalDuringCommandCheck(storage, gadgetNode);
    EngineSyncCheck(storage, gadgetNode);

    // The same command to a qemu disk: CHECK CONDITION with the sense it really sent.
    {
        C_QXUsbDeviceInfo info;
        for (const Found& f : found)
            if (f.path.find("prod_usb-msdc_disk_a&rev_2.5") != std::string::npos)
                info.SetDevicePath(f.path.c_str());
        info.SetDeviceType(QXUSB_DEVTYPE_MASS_STORAGE);
        C_QXMassStorageDevice* lookalike = new C_QXMassStorageDevice(info);
        const int opened = lookalike->Open();
        const int status = lookalike->ScsiCmdWrite(dateTime, 16, nullptr, 0, 10, 3);
        const DWORD packed = lookalike->GetLastSenseKey();
        const SgResult bare = SgIo(lookalikeNode, dateTime, 16, 0);
        const DWORD real = bare.sense.size() >= 14 ? ((bare.sense[2] & 0x0F) << 16) |
                                                         (bare.sense[12] << 8) | bare.sense[13]
                                                   : 0xFFFFFFFF;
        Check(opened == USBDEV_OK && status == USBDEV_ERR_DEVICE_STATUS && bare.status == 0x02 &&
                  packed == real,
              Fmt("the date-time command to a qemu disk fails with CHECK CONDITION: status 4, "
                  "packed sense 0x%06lX as the disk sent it",
                  (unsigned long)packed),
              Fmt("open %d, status %d, packed 0x%lX, bare SG_IO status %d sense 0x%lX", opened,
                  status, (unsigned long)packed, bare.status, (unsigned long)real));
        lookalike->Close();
        lookalike->Release();
    }

    // The command log lands in QXUSBLog-H<hub>P<port>.txt, named by the gadget's real place.
    {
        WORD hub = 0, port = 0;
        ExpectedPlace(UsbDeviceOfNode(gadgetNode), &hub, &port);
        const std::string log = logFolder + Fmt("QXUSBLog-H%uP%u.txt", hub, port);
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        Check(text.str().find("(W) F0 FF 01 07 EF 07 04 0C 22 38") != std::string::npos &&
                  text.str().find("(R) 12 00 00 00 32 00") != std::string::npos,
              "the gadget's command log lands in " + log.substr(log.rfind('/') + 1) +
                  " (its real hub and port)",
              "log: " + text.str().substr(0, 300));
    }

    // A qemu disk removed while refreshes run does not disturb the open gadget.
    {
        std::printf("VXVM REQUEST remove qemu-disk\n");
        const std::string qemuUsb = UsbDeviceOfNode(qemuNode);
        int refreshes = 0, during = 0, bad = 0;
        std::string why;
        const bool gone = WaitFor(60, [&] {
            const bool inSysfs = ::access(("/sys/bus/usb/devices/" + qemuUsb).c_str(), F_OK) == 0;
            const int status = agent->RefreshDevices(&config);
            const int command = storage->ScsiCmdWrite(dateTime, 16, nullptr, 0, 10, 3);
            ++refreshes;
            if (!inSysfs) ++during;
            if (status != USBDEV_OK || agent->GetDeviceCount() != 1 || command != USBDEV_OK) {
                ++bad;
                why = Fmt("refresh %d, %d devices, command %d", status, agent->GetDeviceCount(),
                          command);
            }
            return !inSysfs && vxlive::LiveStorageUnits().size() == 5;
        });
        Check(gone && bad == 0,
              Fmt("a qemu disk removed through the monitor while refreshes run does not disturb "
                  "the gadget (%d refreshes, %d after it left)",
                  refreshes, during),
              gone ? why : "the disk did not leave within 60 s");
    }
    DockChecks();
    if (argc == 7) FleetCheck(argv[5], argv[6]);
    device->Close();
    device->Release();
    agent->Release();
    vxlive::StopLive();
    if (argc == 7)
        ToolSyncCheck(program.substr(0, program.rfind('/') + 1) + "vellumark-sync", argv[5],
                      argv[6]);

    // ---- the program ---------------------------------------------------------------------
    auto runProgram = [&](uid_t uid, int* outFd, int* errFd) -> pid_t {
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            const int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            if (uid != 0) {
                ::setgroups(0, nullptr);
                if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(126);
            }
            ::execl(program.c_str(), program.c_str(), "--live", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        ::fcntl(err[0], F_SETFL, O_NONBLOCK);
        *outFd = out[0];
        *errFd = err[0];
        return pid;
    };
    struct Stream {
        int fd;
        std::string pending;
        std::vector<std::string> lines;
        void Pump() {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
                pending.append(buffer, static_cast<size_t>(n));
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    lines.push_back(pending.substr(0, nl));
                    std::printf("  program: %s\n", lines.back().c_str());
                    pending.erase(0, nl + 1);
                }
            }
        }
    };
    auto setUdc = [&](const std::string& value) {
        std::ofstream udc(udcFile);
        udc << value << "\n";
        return static_cast<bool>(udc.flush());
    };
    // Waits for a line matching `want` after line `from`; returns its index or -1.
    auto waitLine = [&](Stream& s, size_t from, double seconds,
                        const std::function<bool(const std::string&)>& want) {
        int index = -1;
        WaitFor(seconds, [&] {
            s.Pump();
            for (size_t i = from; i < s.lines.size(); ++i)
                if (want(s.lines[i])) {
                    index = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return index;
    };
    auto succeed = [](const std::string& l) {
        return l.compare(0, 11, "Send Data: ") == 0 && l.find(", Succeed") != std::string::npos;
    };
    auto lineTime = [](const std::string& l) {
        std::tm t{};
        std::sscanf(l.c_str(), "Send Data: %d %d %d %d %d %d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                    &t.tm_hour, &t.tm_min, &t.tm_sec);
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        return ::timegm(&t);
    };

    {
        int outFd = -1, errFd = -1;
        const pid_t pid = runProgram(0, &outFd, &errFd);
        Stream out{outFd, {}, {}}, err{errFd, {}, {}};
        int first = waitLine(out, 0, 40, succeed);
        GadgetClock clock = ReadClock(gadgetNode);
        const bool follows =
            first >= 0 && clock.ok && std::labs(clock.Epoch() - lineTime(out.lines[first])) <= 3;
        Check(first >= 0, "the program --live sends: \"Send Data: ..., Succeed\"",
              out.lines.empty() ? "no status line" : out.lines.back());
        int later = first >= 0 ? waitLine(out, first + 1, 15, succeed) : -1;
        later = later >= 0 ? waitLine(out, later + 1, 15, succeed) : -1;
        GadgetClock clock2 = ReadClock(gadgetNode);
        Check(follows && later >= 0 && clock2.ok && clock2.sets >= clock.sets + 2 &&
                  std::labs(clock2.Epoch() - lineTime(out.lines[later])) <= 3,
              "the gadget's clock follows the program's ticks",
              Fmt("clock %04d-%02d-%02d %02d:%02d:%02d set %u times", clock2.year, clock2.month,
                  clock2.day, clock2.hour, clock2.minute, clock2.second, clock2.sets));

        // Unplugged (the UDC unbound) and plugged back.
        const size_t mark = out.lines.size();
        setUdc("");
        const int gone = waitLine(out, mark, 30,
                                  [](const std::string& l) { return l == "Device not connected"; });
        Check(gone >= 0, "the gadget unplugged (UDC unbound): \"Device not connected\"",
              out.lines.empty() ? "" : out.lines.back());
        setUdc(udcName);
        const int back = gone >= 0 ? waitLine(out, gone + 1, 40, succeed) : -1;
        Check(back >= 0, "plugged back (UDC bound): sending again",
              out.lines.empty() ? "" : out.lines.back());

        // The look-alike disk removed while the program runs.
        std::printf("VXVM REQUEST remove lookalike\n");
        const std::string lookUsb = UsbDeviceOfNode(lookalikeNode);
        const bool removed = WaitFor(60, [&] {
            out.Pump();
            return ::access(("/sys/bus/usb/devices/" + lookUsb).c_str(), F_OK) != 0;
        });
        const size_t afterRemoval = out.lines.size();
        int next = waitLine(out, afterRemoval, 15, succeed);
        next = next >= 0 ? waitLine(out, next + 1, 15, succeed) : -1;
        bool disturbed = false;
        for (size_t i = afterRemoval; i < out.lines.size(); ++i)
            disturbed |= !succeed(out.lines[i]);
        // The gadget came back with a node of its own.
        GadgetClock clock3 = ReadClock(NodeOf("USB-MSDC DISK A", "1.00"));
        Check(removed && next >= 0 && !disturbed && clock3.ok &&
                  std::labs(clock3.Epoch() - lineTime(out.lines[next])) <= 3,
              "a qemu disk removed through the monitor while the program runs does not disturb the "
              "gadget",
              removed ? (out.lines.empty() ? "" : out.lines.back())
                      : "the disk did not leave within 60 s");
        ::kill(pid, SIGTERM);
        int status = 0;
        WaitFor(10, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        ::close(outFd);
        ::close(errFd);
    }

    // udev as on a desktop, the user (uid 1000) at the seat. Before our rule is installed the
    // gadget's node is root's: the program says which node and what to install, and the window
    // that it has no access; someone else's stick, which the user may not open either, is not
    // named. Installed as the README says and the gadget plugged in again, the same user's
    // program sends: the rule's uaccess tag gave the user an ACL on the node, nothing else did.
    {
        const std::string noAccess = "No access to the device: admin rights or a policy";
        const std::string gadgetNode = NodeOf("USB-MSDC DISK A", "1.00");
        const std::string stickNode = NodeOf("Extreme Pro", "");
        int outFd = -1, errFd = -1;
        const pid_t pid = runProgram(1000, &outFd, &errFd);
        Stream out{outFd, {}, {}}, err{errFd, {}, {}};
        const int named = waitLine(err, 0, 20, [&](const std::string& l) {
            return l.find("no access to " + gadgetNode) != std::string::npos &&
                   l.find("70-vellumark.rules") != std::string::npos;
        });
        const int refused =
            waitLine(out, 0, 10, [&](const std::string& l) { return l == noAccess; });
        bool stickNamed = false;
        for (const std::string& l : err.lines)
            stickNamed |= l.find("no access to " + stickNode) != std::string::npos;
        Check(named >= 0 && refused >= 0 && !stickNamed,
              "without the udev rule the program says which node it may not open and what to "
              "install, for the gadget and not for someone else's stick",
              err.lines.empty() ? "nothing on stderr" : err.lines.back());

        std::ifstream rule("/vm/70-vellumark.rules");
        std::ofstream("/etc/udev/rules.d/70-vellumark.rules") << rule.rdbuf();
        const int reloaded = std::system("udevadm control --reload");
        const size_t mark = out.lines.size();
        setUdc("");
        WaitFor(10, [&] { return ::access(gadgetNode.c_str(), F_OK) != 0; });
        setUdc(udcName);
        const int sends = waitLine(out, mark, 40, succeed);
        bool refusedAgain = false;
        for (size_t i = mark; sends >= 0 && i < static_cast<size_t>(sends); ++i)
            refusedAgain |= out.lines[i] == noAccess;
        Check(reloaded == 0 && sends >= 0 && !refusedAgain,
              "with the rule installed and the gadget plugged in again the same user's program "
              "sends (the rule's uaccess tag: an ACL for the user at the seat), and is not "
              "refused on the way",
              out.lines.empty() ? "" : out.lines.back());

        std::ifstream log("/tmp/udevd.log");
        std::string line, complaints;
        while (std::getline(log, line))
            if (line.find("70-vellumark.rules") != std::string::npos) complaints += line + "; ";
        Check(complaints.empty(),
              "udevd has nothing to say about the rule on a system without a plugdev group",
              complaints);

        // The gadget leaves; the stick the user may not open stays.
        const size_t left = out.lines.size();
        setUdc("");
        const int gone = waitLine(out, left, 30,
                                  [](const std::string& l) { return l == "Device not connected"; });
        std::this_thread::sleep_for(std::chrono::seconds(3));
        out.Pump();
        bool noAccessShown = false;
        for (size_t i = left; i < out.lines.size(); ++i) noAccessShown |= out.lines[i] == noAccess;
        Check(gone >= 0 && !noAccessShown,
              "the gadget gone and someone else's stick there that the user may not open: "
              "\"Device not connected\"",
              out.lines.empty() ? "" : out.lines.back());
        ::kill(pid, SIGTERM);
        int status = 0;
        WaitFor(10, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        setUdc(udcName);
        WaitFor(20, [&] { return !NodeOf("USB-MSDC DISK A", "1.00").empty(); });
    }

    std::printf("VXCHECK DONE %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
