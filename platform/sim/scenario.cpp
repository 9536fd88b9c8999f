/*
 * Reads an INI-style scenario file and builds the simulated machine from it: USB host controllers,
 * hubs, storage gadgets, volumes and HID devices. A first pass checks only the form (known section
 * kinds, one section of each name, known keys, no repeated key) and records the line of each key.
 * A second pass then builds in a fixed order: the machine's controllers, then hubs, gadgets, disks
 * and HID devices, each in file order, so a hub can name as parent only a root or a hub listed
 * earlier. Errors read "path:line: what", the line coming from the key a check marked in
 * Section::badKey. Each gadget, disk and HID device gets an entry in ScenarioState, which is
 * plugged at once or by ScheduleEvent, and the scheduled callbacks find their entry by its index.
 */
#include "platform/sim/scenario.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/sim/desktop.h"
#include "platform/sim/machine.h"

namespace vxsim {
namespace {

// Limits per raw line in bytes and on the number of lines, checked while reading so that an
// oversized file fails early.
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxLines = 100000;

struct Section {
    std::string kind;  // "machine", "hub", "gadget", "disk", "hid"
    std::string name;
    int line = 0;
    // Values are stored trimmed and with any trailing comment removed.
    std::map<std::string, std::string> values;  // keys in lower case
    std::map<std::string, int> lines;           // the line of each key
    // Mutable so that checks given a const Section can mark the key they refused, which KeyLine
    // then reports.
    mutable std::string badKey;                 // the key a check refused, for its line
};

// The keys each kind of section takes (lower case).
const std::map<std::string, std::vector<std::string>>& KnownKeys() {
    // Every kind the parser assigns has an entry here, which LoadScenario's at() lookup relies on.
    static const std::map<std::string, std::vector<std::string>> keys = {
        {"machine", {"controllers", "rootports"}},
        {"hub", {"parent", "port", "ports"}},
        {"gadget",
         {"vendor", "product", "revision", "serial", "vid", "pid", "hub", "port", "marker",
          "behaviour", "drive", "plugat", "unplugat"}},
        {"disk",
         {"drive", "type", "image", "vendor", "product", "label", "vid", "pid", "bcddevice",
          "volumeserial", "partitionstart", "plugat", "unplugat"}},
        {"hid",
         {"vid", "pid", "version", "hub", "port", "interface", "instance", "serial", "inputlength",
          "outputlength", "featurelength", "plugat", "unplugat"}},
    };
    return keys;
}

// Where an error in a section is: the line of the key a check refused, else the section's.
int KeyLine(const Section& s) {
    // When no key was marked, or the marked key is absent (its value came from a fallback), the
    // section's header line is used; a missing Port therefore points at the section's header.
    auto it = s.lines.find(s.badKey);
    return it != s.lines.end() ? it->second : s.line;
}

// One entry per gadget, disk or HID section in load order; the scheduled plug and unplug callbacks
// update these entries later, so every access takes the lock.
struct ScenarioState {
    std::mutex lock;
    std::vector<ScenarioGadget> gadgets;
    std::vector<ScenarioDisk> disks;
    std::vector<ScenarioHid> hids;
};

ScenarioState& State() {
    static ScenarioState* state = new ScenarioState;
    return *state;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A value without its trailing "; comment".
std::string StripComment(const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        // ';' starts a comment only at the start or after whitespace: "E ; stick" gives "E", while
        // "a;b" stays whole.
        if (s[i] == ';' && (i == 0 || std::isspace(static_cast<unsigned char>(s[i - 1]))))
            return Trim(s.substr(0, i));
    }
    return Trim(s);
}

bool Fail(std::string* pError, const std::string& path, int line, const std::string& what) {
    if (pError != nullptr)
        *pError = path + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + what;
    return false;
}

bool Number(const std::string& text, int base, long lo, long hi, long* pOut) {
    // Empty text is refused here, since strtol would read it as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, base);
    // Trailing characters are refused ("12x"); the bounds are inclusive, and *pOut is left as it
    // was on failure.
    if (end == nullptr || *end != '\0' || v < lo || v > hi) return false;
    *pOut = v;
    return true;
}

std::string Get(const Section& s, const char* key, const std::string& fallback) {
    auto it = s.values.find(key);
    return it != s.values.end() ? it->second : fallback;
}

// A key's number (or the fallback's when the key is absent); a refusal is the key's.
bool NumberAt(const Section& s, const char* key, const std::string& fallback, int base, long lo,
              long hi, long* pOut) {
    // The fallback goes through the same check, so an absent key takes its default, and an empty
    // fallback makes the key required (Port, and UnplugAt when it is given).
    if (Number(Get(s, key, fallback), base, lo, hi, pOut)) return true;
    s.badKey = key;
    return false;
}

void Plug(size_t index, const Hub& hub, int port, const StorageSpec& spec, DWORD unitMask,
          bool notify) {
    // The device is added before the lock is taken; the lock covers only the entry's update.
    StorageDevice dev = AddStorageDevice(hub, port, spec);
    {
        ScenarioState& st = State();
        std::lock_guard<std::mutex> guard(st.lock);
        // The index may lie past the end once ResetScenario has cleared the list.
        if (index < st.gadgets.size()) {
            st.gadgets[index].device = dev;
            st.gadgets[index].present = true;
        }
    }
    // Plugs made during loading are silent; scheduled plugs broadcast the arrival with the drive's
    // bit.
    if (notify) BroadcastVolumeChange(DBT_DEVICEARRIVAL, unitMask);
}

void Unplug(size_t index, DWORD unitMask) {
    StorageDevice dev;
    {
        ScenarioState& st = State();
        std::lock_guard<std::mutex> guard(st.lock);
        // An entry never plugged, already unplugged or gone leaves this with nothing done.
        if (index >= st.gadgets.size() || !st.gadgets[index].present) return;
        dev = st.gadgets[index].device;
        st.gadgets[index].present = false;
    }
    // The device is removed and the removal broadcast outside the lock.
    RemoveStorageDevice(dev);
    BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, unitMask);
}

void PlugHid(size_t index, const Hub& hub, int port, const HidSpec& spec, bool notify) {
    HidDevice dev = AddHidDevice(hub, port, spec);
    {
        ScenarioState& st = State();
        std::lock_guard<std::mutex> guard(st.lock);
        if (index < st.hids.size()) {
            st.hids[index].device = dev;
            st.hids[index].present = true;
        }
    }
    // HID arrivals are announced as an interface change carrying the device path.
    if (notify) SendInterfaceChange(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_HID, dev.devicePath);
}

void UnplugHid(size_t index) {
    HidDevice dev;
    {
        ScenarioState& st = State();
        std::lock_guard<std::mutex> guard(st.lock);
        if (index >= st.hids.size() || !st.hids[index].present) return;
        dev = st.hids[index].device;
        st.hids[index].present = false;
    }
    RemoveHidDevice(dev);
    SendInterfaceChange(DBT_DEVICEREMOVECOMPLETE, GUID_DEVINTERFACE_HID, dev.devicePath);
}

// PlugAt and UnplugAt of a [Gadget.x], [Disk.x] or [Hid.x] section: milliseconds after
// start, unplug after plug (-1: stays). False with *pWhat on a bad value.
bool PlugTimes(const Section& s, long* pPlugAt, long* pUnplugAt, std::string* pWhat) {
    *pPlugAt = 0;
    *pUnplugAt = -1;
    // PlugAt defaults to 0; UnplugAt is read only when given and otherwise stays -1. Both are 0 to
    // 0x7FFFFFFF.
    if (!NumberAt(s, "plugat", "0", 10, 0, 0x7FFFFFFF, pPlugAt) ||
        (s.values.count("unplugat") &&
         !NumberAt(s, "unplugat", "", 10, 0, 0x7FFFFFFF, pUnplugAt))) {
        *pWhat = "PlugAt and UnplugAt are milliseconds";
        return false;
    }
    // The unplug must come strictly later: PlugAt 500 with UnplugAt 500 is refused.
    if (*pUnplugAt >= 0 && *pUnplugAt <= *pPlugAt) {
        s.badKey = "unplugat";
        *pWhat = "UnplugAt must come after PlugAt";
        return false;
    }
    return true;
}

void PlugDisk(size_t index, const VolumeSpec& spec) {
    // Volumes are added directly, with no hub and no broadcast.
    Volume volume = AddVolume(spec);
    ScenarioState& st = State();
    std::lock_guard<std::mutex> guard(st.lock);
    if (index < st.disks.size()) {
        st.disks[index].volume = volume;
        st.disks[index].present = true;
    }
}

void UnplugDisk(size_t index) {
    char letter = 0;
    {
        ScenarioState& st = State();
        std::lock_guard<std::mutex> guard(st.lock);
        if (index >= st.disks.size() || !st.disks[index].present) return;
        letter = st.disks[index].letter;
        st.disks[index].present = false;
    }
    // The volume is removed by the letter recorded at load time.
    RemoveVolume(letter);
}

// The [Disk.x] section as a volume: its letter, type and medium (a file, or the gadget image
// its keys describe). False with *pWhat on a bad value.
bool DiskSpec(const Section& s, const std::string& scenarioPath, VolumeSpec* pSpec,
              std::string* pWhat) {
    const std::string drive = Get(s, "drive", "");
    // Any single letter of either case is accepted except C; it is stored upper-cased.
    if (drive.size() != 1 || !std::isalpha(static_cast<unsigned char>(drive[0])) ||
        std::toupper(static_cast<unsigned char>(drive[0])) == 'C') {
        s.badKey = "drive";
        *pWhat = "Drive is one letter, not C";
        return false;
    }
    pSpec->letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
    // Type ignores letter case and defaults to removable.
    const std::string type = Lower(Get(s, "type", "removable"));
    if (type == "removable") {
        pSpec->driveType = DRIVE_REMOVABLE;
    } else if (type == "fixed") {
        pSpec->driveType = DRIVE_FIXED;
    } else if (type == "cdrom") {
        pSpec->driveType = DRIVE_CDROM;
    } else {
        s.badKey = "type";
        *pWhat = "unknown Type " + type;
        return false;
    }
    const std::string image = Get(s, "image", "");
    // When Image is given, all the gadget keys are ignored; a relative path is taken from the
    // scenario file's folder, so "/t/a.ini" with Image "d.img" gives "/t/d.img".
    if (!image.empty()) {
        std::filesystem::path file(image);
        if (file.is_relative()) file = std::filesystem::path(scenarioPath).parent_path() / file;
        pSpec->imageFile = file.string();
        return true;
    }
    StdDiskImageSpec gadget;
    // Absent text keys keep StdDiskImageSpec's defaults; given ones are cut to 8, 16 and 8
    // characters.
    gadget.vendor = Get(s, "vendor", gadget.vendor).substr(0, 8);
    gadget.product = Get(s, "product", gadget.product).substr(0, 16);
    gadget.label = Get(s, "label", gadget.label).substr(0, 8);
    long vid = 0, pid = 0, bcd = 0, serial = 0, start = 0;
    // Hexadecimal without a prefix; the defaults are parsed like given values.
    if (!NumberAt(s, "vid", "1F3A", 16, 0, 0xFFFF, &vid) ||
        !NumberAt(s, "pid", "1000", 16, 0, 0xFFFF, &pid) ||
        !NumberAt(s, "bcddevice", "0100", 16, 0, 0xFFFF, &bcd)) {
        *pWhat = "VID, PID and BcdDevice are hexadecimal 0 to FFFF";
        return false;
    }
    if (!NumberAt(s, "volumeserial", "1A2B3C4D", 16, 0, 0xFFFFFFFFL, &serial)) {
        *pWhat = "VolumeSerial is hexadecimal 0 to FFFFFFFF";
        return false;
    }
    // Up to where a 32-bit signed byte offset still reaches, and a little past it.
    if (!NumberAt(s, "partitionstart", "2048", 10, 0, 4194304 + 2048, &start)) {
        *pWhat = "PartitionStart is a sector number 0 to 4196352";
        return false;
    }
    gadget.idVendor = static_cast<WORD>(vid);
    gadget.idProduct = static_cast<WORD>(pid);
    gadget.bcdDevice = static_cast<WORD>(bcd);
    gadget.volumeSerial = static_cast<DWORD>(serial);
    // The range checks above make these narrowing casts keep every value unchanged.
    gadget.partitionStart = static_cast<DWORD>(start);
    pSpec->image = BuildStdDiskImage(gadget);
    return true;
}

}  // namespace

bool LoadScenario(const std::string& path, std::string* pError) {
    // Only a plain file: a folder reads as an empty machine, and a FIFO would wait for a writer.
    std::error_code ec;
    // The error_code form does not throw; for a missing path the exists check below fails, and the
    // ifstream then reports "cannot be read".
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (std::filesystem::is_directory(status))
        return Fail(pError, path, 0, "is a folder, not a scenario file");
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return Fail(pError, path, 0, "is not a file (a pipe or a device)");
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(pError, path, 0, "cannot be read");

    std::vector<Section> sections;
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        if (++lineNo > static_cast<int>(kMaxLines)) return Fail(pError, path, lineNo, "too long");
        // The limit applies to the untrimmed line, whitespace included.
        if (raw.size() > kMaxLine) return Fail(pError, path, lineNo, "line too long");
        std::string line = Trim(raw);
        // Only whole-line comments may start with '#'; within a value only ';' after whitespace
        // starts a comment.
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            // A comment after the bracket ("[Hub.a] ; x") also fails here, because the line then
            // no longer ends in ']'.
            if (line.back() != ']') return Fail(pError, path, lineNo, "unclosed section name");
            // Spaces inside the brackets are trimmed, so "[ Hub.x ]" names hub "x".
            std::string name = Trim(line.substr(1, line.size() - 2));
            Section s;
            s.line = lineNo;
            std::string lower = Lower(name);
            if (lower == "machine") {
                s.kind = "machine";
            } else if (lower.rfind("hub.", 0) == 0 && name.size() > 4) {
                s.kind = "hub";
                s.name = name.substr(4);
            } else if (lower.rfind("gadget.", 0) == 0 && name.size() > 7) {
                s.kind = "gadget";
                s.name = name.substr(7);
            } else if (lower.rfind("disk.", 0) == 0 && name.size() > 5) {
                s.kind = "disk";
                s.name = name.substr(5);
            } else if (lower.rfind("hid.", 0) == 0 && name.size() > 4) {
                s.kind = "hid";
                s.name = name.substr(4);
            } else {
                return Fail(pError, path, lineNo, "unknown section [" + name + "]");
            }
            // One section of a name: a second gadget, hub, disk or HID collection of the same
            // name (letter case aside), or a second [Machine], would be told apart by nobody.
            for (const Section& other : sections)
                if (other.kind == s.kind && Lower(other.name) == Lower(s.name))
                    return Fail(pError, path, lineNo,
                                "[" + name + "] again (the first is on line " +
                                    std::to_string(other.line) + ")");
            sections.push_back(s);
            continue;
        }
        // The split is at the first '=', so a value may itself contain '='.
        size_t eq = line.find('=');
        if (eq == std::string::npos) return Fail(pError, path, lineNo, "expected key=value");
        if (sections.empty()) return Fail(pError, path, lineNo, "key outside a section");
        Section& section = sections.back();
        const std::string given = Trim(line.substr(0, eq));
        const std::string key = Lower(given);
        // at() always finds the kind, since every section gets one of the five kinds set above.
        const std::vector<std::string>& known = KnownKeys().at(section.kind);
        if (std::find(known.begin(), known.end(), key) == known.end())
            return Fail(pError, path, lineNo,
                        "unknown key " + given + " (see platform/sim/scenario.h)");
        // The lines map doubles as the record of keys already seen in this section.
        if (section.lines.count(key))
            return Fail(
                pError, path, lineNo,
                given + " again (the first is on line " + std::to_string(section.lines[key]) + ")");
        section.values[key] = StripComment(line.substr(eq + 1));
        section.lines[key] = lineNo;
    }

    // Defaults used when there is no [Machine] section; the duplicate check allows at most one.
    long controllers = 1, rootPorts = 4;
    for (const Section& s : sections) {
        if (s.kind != "machine") continue;
        // An empty [Machine] section takes the same defaults through the fallbacks.
        if (!NumberAt(s, "controllers", "1", 10, 1, 8, &controllers))
            return Fail(pError, path, KeyLine(s), "Controllers must be 1 to 8");
        if (!NumberAt(s, "rootports", "4", 10, 1, 15, &rootPorts))
            return Fail(pError, path, KeyLine(s), "RootPorts must be 1 to 15");
    }
    std::map<std::string, Hub> hubs;  // lower-case names
    for (long i = 0; i < controllers; ++i) {
        HostControllerSpec spec;
        spec.rootHubPorts = static_cast<BYTE>(rootPorts);
        HostController hc = AddHostController(spec);
        // The first controller's root hub is "root", the rest are "root2", "root3"...:
        // Controllers=3 gives root, root2, root3.
        hubs[i == 0 ? "root" : "root" + std::to_string(i + 1)] = hc.rootHub;
    }

    // The name defaults to "root" and is matched in lower case against the hubs built so far.
    auto findHub = [&](const Section& s, const char* key, Hub* pHub, std::string* pWhat) {
        std::string name = Lower(Get(s, key, "root"));
        auto it = hubs.find(name);
        if (it == hubs.end()) {
            s.badKey = key;
            *pWhat = std::string(key) + " names no hub defined above: " + name;
            return false;
        }
        *pHub = it->second;
        return true;
    };
    // Port is required (empty fallback) and runs from 1 to the hub's number of ports.
    auto portOf = [](const Section& s, const Hub& hub, long* pPort) {
        return NumberAt(s, "port", "", 10, 1, hub.numberOfPorts, pPort);
    };

    // Nothing added before a failure, whether a thrown error or a refused value, is removed again
    // here.
    try {
        for (const Section& s : sections) {
            if (s.kind != "hub") continue;
            Hub parent;
            std::string what;
            long port = 0, ports = 4;
            if (!findHub(s, "parent", &parent, &what)) return Fail(pError, path, KeyLine(s), what);
            if (!portOf(s, parent, &port)) return Fail(pError, path, KeyLine(s), "bad Port");
            if (!NumberAt(s, "ports", "4", 10, 1, 15, &ports))
                return Fail(pError, path, KeyLine(s), "Ports must be 1 to 15");
            HubSpec spec;
            spec.numberOfPorts = static_cast<BYTE>(ports);
            // Registered under its lower-case name once built, so later sections can name it.
            hubs[Lower(s.name)] = AddHub(parent, static_cast<int>(port), spec);
        }

        for (const Section& s : sections) {
            if (s.kind != "gadget") continue;
            Hub hub;
            std::string what;
            long port = 0, vid = 0, pid = 0, plugAt = 0, unplugAt = -1;
            if (!findHub(s, "hub", &hub, &what)) return Fail(pError, path, KeyLine(s), what);
            if (!portOf(s, hub, &port)) return Fail(pError, path, KeyLine(s), "bad Port");
            StorageSpec spec;
            spec.vendor = Get(s, "vendor", spec.vendor).substr(0, 8);
            spec.product = Get(s, "product", spec.product).substr(0, 16);
            spec.revision = Get(s, "revision", spec.revision).substr(0, 4);
            // Absent text keys keep StorageSpec's defaults; given ones are cut to the lengths
            // shown.
            spec.serial = Get(s, "serial", spec.serial).substr(0, 126);
            spec.marker = Get(s, "marker", spec.marker).substr(0, 8);
            if (!NumberAt(s, "vid", "1F3A", 16, 0, 0xFFFF, &vid) ||
                !NumberAt(s, "pid", "1000", 16, 0, 0xFFFF, &pid))
                return Fail(pError, path, KeyLine(s), "VID and PID are hexadecimal 0 to FFFF");
            spec.wVendorId = static_cast<WORD>(vid);
            spec.wProductId = static_cast<WORD>(pid);
            const std::string behaviour = Lower(Get(s, "behaviour", "normal"));
            if (behaviour == "no-clock") {
                spec.hasClock = false;
            } else if (behaviour == "driver-pending") {
                spec.configFlags = 0x400;  // CONFIGFLAG_FINISH_INSTALL
            } else if (behaviour != "normal") {
                s.badKey = "behaviour";
                return Fail(pError, path, KeyLine(s), "unknown Behaviour " + behaviour);
            }
            // Drive defaults to E and, unlike a disk's, may be C.
            const std::string drive = Get(s, "drive", "E");
            if (drive.size() != 1 || !std::isalpha(static_cast<unsigned char>(drive[0]))) {
                s.badKey = "drive";
                return Fail(pError, path, KeyLine(s), "Drive is one letter");
            }
            // One bit per letter from A: "E" gives 1 << 4 = 0x10.
            const DWORD unitMask = 1u << (std::toupper(static_cast<unsigned char>(drive[0])) - 'A');
            if (!PlugTimes(s, &plugAt, &unplugAt, &what))
                return Fail(pError, path, KeyLine(s), what);

            // The entry is created before the plug so that Plug, now or scheduled, can find it by
            // its index.
            size_t index = 0;
            {
                ScenarioState& st = State();
                std::lock_guard<std::mutex> guard(st.lock);
                ScenarioGadget g;
                g.name = s.name;
                g.serial = spec.serial;
                st.gadgets.push_back(g);
                index = st.gadgets.size() - 1;
            }
            const int portNo = static_cast<int>(port);
            if (plugAt == 0) {
                Plug(index, hub, portNo, spec, unitMask, false);
            } else {
                // The callback captures spec, hub, port and index by value, since this loop's
                // locals are gone when it runs.
                ScheduleEvent(static_cast<DWORD>(plugAt),
                              [=] { Plug(index, hub, portNo, spec, unitMask, true); });
            }
            if (unplugAt >= 0)
                ScheduleEvent(static_cast<DWORD>(unplugAt), [=] { Unplug(index, unitMask); });
        }

        for (const Section& s : sections) {
            if (s.kind != "disk") continue;
            VolumeSpec spec;
            std::string what;
            long plugAt = 0, unplugAt = -1;
            if (!DiskSpec(s, path, &spec, &what)) return Fail(pError, path, KeyLine(s), what);
            if (!PlugTimes(s, &plugAt, &unplugAt, &what))
                return Fail(pError, path, KeyLine(s), what);
            size_t index = 0;
            {
                ScenarioState& st = State();
                std::lock_guard<std::mutex> guard(st.lock);
                // Letters are compared only against other disks, under the same lock that adds the
                // entry.
                for (const ScenarioDisk& other : st.disks)
                    if (other.letter == spec.letter) {
                        s.badKey = "drive";
                        return Fail(pError, path, KeyLine(s),
                                    "Drive is taken by [Disk." + other.name + "]");
                    }
                ScenarioDisk d;
                d.name = s.name;
                d.letter = spec.letter;
                st.disks.push_back(d);
                index = st.disks.size() - 1;
            }
            if (plugAt == 0)
                PlugDisk(index, spec);
            else
                ScheduleEvent(static_cast<DWORD>(plugAt), [=] { PlugDisk(index, spec); });
            if (unplugAt >= 0)
                ScheduleEvent(static_cast<DWORD>(unplugAt), [=] { UnplugDisk(index); });
        }

        for (const Section& s : sections) {
            if (s.kind != "hid") continue;
            Hub hub;
            std::string what;
            // mi stays -1 when Interface is absent and is passed on as such.
            long port = 0, vid = 0, pid = 0, version = 0, mi = -1, plugAt = 0, unplugAt = -1;
            long input = 0, output = 0, feature = 0;
            if (!findHub(s, "hub", &hub, &what)) return Fail(pError, path, KeyLine(s), what);
            if (!portOf(s, hub, &port)) return Fail(pError, path, KeyLine(s), "bad Port");
            HidSpec spec;
            if (!NumberAt(s, "vid", "1234", 16, 0, 0xFFFF, &vid) ||
                !NumberAt(s, "pid", "5678", 16, 0, 0xFFFF, &pid) ||
                !NumberAt(s, "version", "0100", 16, 0, 0xFFFF, &version))
                return Fail(pError, path, KeyLine(s),
                            "VID, PID and Version are hexadecimal 0 to FFFF");
            if (s.values.count("interface") && !NumberAt(s, "interface", "", 10, 0, 255, &mi))
                return Fail(pError, path, KeyLine(s), "Interface must be 0 to 255");
            // Report lengths default to 9, 6 and 9 bytes.
            if (!NumberAt(s, "inputlength", "9", 10, 0, 4096, &input) ||
                !NumberAt(s, "outputlength", "6", 10, 0, 4096, &output) ||
                !NumberAt(s, "featurelength", "9", 10, 0, 4096, &feature))
                return Fail(pError, path, KeyLine(s), "report lengths are 0 to 4096");
            if (!PlugTimes(s, &plugAt, &unplugAt, &what))
                return Fail(pError, path, KeyLine(s), what);
            spec.wVendorId = static_cast<WORD>(vid);
            spec.wProductId = static_cast<WORD>(pid);
            spec.wVersion = static_cast<WORD>(version);
            spec.interfaceNumber = static_cast<int>(mi);
            // Instance is cut to 200 characters and the serial to 126; both default to empty.
            spec.instance = Get(s, "instance", "").substr(0, 200);
            spec.usbSerial = Get(s, "serial", "").substr(0, 126);
            spec.inputReportLength = static_cast<USHORT>(input);
            spec.outputReportLength = static_cast<USHORT>(output);
            spec.featureReportLength = static_cast<USHORT>(feature);

            size_t index = 0;
            {
                ScenarioState& st = State();
                std::lock_guard<std::mutex> guard(st.lock);
                ScenarioHid h;
                h.name = s.name;
                st.hids.push_back(h);
                index = st.hids.size() - 1;
            }
            const int portNo = static_cast<int>(port);
            if (plugAt == 0) {
                PlugHid(index, hub, portNo, spec, false);
            } else {
                ScheduleEvent(static_cast<DWORD>(plugAt),
                              [=] { PlugHid(index, hub, portNo, spec, true); });
            }
            if (unplugAt >= 0)
                ScheduleEvent(static_cast<DWORD>(unplugAt), [=] { UnplugHid(index); });
        }
    } catch (const std::exception& e) {
        // The builder refuses impossible machines (a port taken twice, ...).
        return Fail(pError, path, 0, e.what());
    }
    return true;
}

// The copies returned here can be read without holding the lock.
std::vector<ScenarioGadget> ScenarioGadgets() {
    ScenarioState& st = State();
    std::lock_guard<std::mutex> guard(st.lock);
    return st.gadgets;
}

std::vector<ScenarioDisk> ScenarioDisks() {
    ScenarioState& st = State();
    std::lock_guard<std::mutex> guard(st.lock);
    return st.disks;
}

std::vector<ScenarioHid> ScenarioHidDevices() {
    ScenarioState& st = State();
    std::lock_guard<std::mutex> guard(st.lock);
    return st.hids;
}

namespace scenario {
// Only the entries are cleared; devices already built and events already scheduled remain, and
// unplug callbacks whose index now lies past the end find nothing to do.
void ResetScenario() {
    ScenarioState& st = State();
    std::lock_guard<std::mutex> guard(st.lock);
    st.gadgets.clear();
    st.disks.clear();
    st.hids.clear();
}
}  // namespace scenario

}  // namespace vxsim
