/*
 * Keeps a process-wide simulated device tree and a flat list of device interfaces behind one
 * mutex. A DEVINST is a 1-based index into the node vector. Nodes are only appended or flagged not
 * present until Reset clears everything, so an id keeps pointing at its node for the session.
 * Properties are not stored here: ReadProperty maps a CM_DRP_ code to a value name and reads it
 * from the node's Enum key in the simulated registry.
 */
#include "platform/sim/devices.h"

#include <map>
#include <mutex>

#include "platform/sim/registry.h"
#include "platform/sim/text.h"

namespace vxsim {
namespace devices {
namespace {

struct State {
    std::mutex mutex;
    std::vector<Node> nodes;  // DEVINST n is nodes[n - 1]
    std::vector<Interface> interfaces;
};

State& TheState() {
    static State* state = new State;  // never destroyed: usable from static destructors
    return *state;
}

// Runs under the caller's lock in every node function and in Reset, so DEVINST 1 exists before any
// range check; an empty vector would otherwise make even the root id out of range.
void EnsureRoot(State& s) {
    if (!s.nodes.empty()) return;
    Node root;
    root.id = 1;
    root.instanceId = "HTREE\\ROOT\\0";
    s.nodes.push_back(root);
}

}  // namespace

DEVINST Root() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    EnsureRoot(s);
    return 1;
}

DEVINST AddNode(DEVINST parent, const std::string& instanceId) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    EnsureRoot(s);
    if (parent == 0 || parent > s.nodes.size()) return 0;
    // One device instance ID keeps its DEVINST for the whole session, as Windows' configuration
    // manager hands out one per instance ID: a device plugged in again gets its old one back.
    for (Node& old : s.nodes) {
        // Only a node that is not present can be revived; a second AddNode for an ID that is still
        // present skips it and appends a fresh node.
        if (old.present || !text::EqualNoCase(old.instanceId, instanceId)) continue;
        old.present = true;
        old.parent = parent;
        // The old children were flagged not present by RemoveNode, so they are dropped here
        // instead of coming back with the parent.
        old.children.clear();
        s.nodes[parent - 1].children.push_back(old.id);
        return old.id;
    }
    Node node;
    // The id is the new 1-based position: with the root and two nodes already stored, size 3 gives
    // id 4.
    node.id = static_cast<DEVINST>(s.nodes.size() + 1);
    node.instanceId = instanceId;
    node.parent = parent;
    s.nodes.push_back(node);
    s.nodes[parent - 1].children.push_back(node.id);
    return node.id;
}

bool GetNode(DEVINST id, Node* out) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    EnsureRoot(s);
    if (id == 0 || id > s.nodes.size() || !s.nodes[id - 1].present) return false;
    *out = s.nodes[id - 1];
    return true;
}

DEVINST FindNode(const std::string& instanceId) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    EnsureRoot(s);
    for (const Node& n : s.nodes)
        if (n.present && text::EqualNoCase(n.instanceId, instanceId)) return n.id;
    return 0;
}

bool RemoveNode(DEVINST id) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    EnsureRoot(s);
    // Rejecting id 1 keeps the root from ever being unplugged, and the present check makes a
    // second removal of the same node return false.
    if (id <= 1 || id > s.nodes.size() || !s.nodes[id - 1].present) return false;
    std::vector<DEVINST>& siblings = s.nodes[s.nodes[id - 1].parent - 1].children;
    for (size_t i = 0; i < siblings.size(); ++i) {
        if (siblings[i] == id) {
            siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    // Walks the subtree with an explicit stack, flagging each node absent and clearing its child
    // list; the nodes stay in the vector, so their ids are not handed out again.
    std::vector<DEVINST> pending{id};
    while (!pending.empty()) {
        Node& n = s.nodes[pending.back() - 1];
        pending.pop_back();
        n.present = false;
        pending.insert(pending.end(), n.children.begin(), n.children.end());
        n.children.clear();
    }
    return true;
}

void AddInterface(const GUID& interfaceClass, const std::string& path, DEVINST node) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.interfaces.push_back(Interface{interfaceClass, path, node});
}

bool RemoveInterface(const std::string& path) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    size_t before = s.interfaces.size();
    // Counts down so an erase never shifts an unvisited entry; every entry whose path matches is
    // removed, not only the first.
    for (size_t i = s.interfaces.size(); i-- > 0;) {
        if (text::EqualNoCase(s.interfaces[i].path, path))
            s.interfaces.erase(s.interfaces.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return s.interfaces.size() != before;
}

std::vector<Interface> Interfaces(const GUID* cls) {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<Interface> out;
    for (const Interface& i : s.interfaces)
        if (!cls || i.interfaceClass == *cls) out.push_back(i);
    return out;
}

const char* PropertyValueName(ULONG cmProperty) {
    switch (cmProperty) {
        case CM_DRP_DEVICEDESC:
            return "DeviceDesc";
        case CM_DRP_HARDWAREID:
            return "HardwareID";
        case CM_DRP_COMPATIBLEIDS:
            return "CompatibleIDs";
        case CM_DRP_SERVICE:
            return "Service";
        case CM_DRP_CLASS:
            return "Class";
        case CM_DRP_CLASSGUID:
            return "ClassGUID";
        case CM_DRP_DRIVER:
            return "Driver";
        case CM_DRP_CONFIGFLAGS:
            return "ConfigFlags";
        case CM_DRP_MFG:
            return "Mfg";
        case CM_DRP_FRIENDLYNAME:
            return "FriendlyName";
        case CM_DRP_LOCATION_INFORMATION:
            return "LocationInformation";
        default:
            return nullptr;
    }
}

bool ReadProperty(DEVINST id, ULONG cmProperty, DWORD* type, std::vector<BYTE>* data) {
    const char* valueName = PropertyValueName(cmProperty);
    Node node;
    // GetNode takes and releases the lock, so the registry read runs without it; an unplugged node
    // or an unmapped code fails before any registry access.
    if (!valueName || !GetNode(id, &node)) return false;
    return registry::GetValue(HKEY_LOCAL_MACHINE, EnumKeyPath(node.instanceId), valueName, type,
                              data);
}

std::string EnumKeyPath(const std::string& instanceId) {
    return "SYSTEM\\CurrentControlSet\\Enum\\" + instanceId;
}

void Reset() {
    State& s = TheState();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.nodes.clear();
    s.interfaces.clear();
    // Recreating the root at once means the next AddNode hands out id 2 again.
    EnsureRoot(s);
}

}  // namespace devices
}  // namespace vxsim
