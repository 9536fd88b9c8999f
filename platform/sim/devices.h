// The simulated machine's device-node tree and device-interface lists. A node's properties
// live in its device instance key "SYSTEM\CurrentControlSet\Enum\<instance ID>" (HKLM), as on
// Windows, so the registry and the CM_/SetupDi property reads always agree.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace vxsim {
namespace devices {

struct Node {
    DEVINST id = 0;
    std::string instanceId;
    DEVINST parent = 0;  // 0 for the root
    std::vector<DEVINST> children;
    bool present = true;  // false once unplugged: the tree and the look-ups no longer show it
};

struct Interface {
    GUID interfaceClass;
    std::string path;
    DEVINST node = 0;
};

// The root node ("HTREE\ROOT\0").
DEVINST Root();
// A node under `parent`. An instance ID that had a node before (a device plugged in again) gets
// the same DEVINST back, as Windows gives one per instance ID for the whole session.
DEVINST AddNode(DEVINST parent, const std::string& instanceId);
// False when there is no such node.
bool GetNode(DEVINST id, Node* out);
DEVINST FindNode(const std::string& instanceId);  // case-insensitive; 0 when none
// Unplug: the node and everything under it leave the tree (their ids are not reused). False
// when there is no such present node.
bool RemoveNode(DEVINST id);

void AddInterface(const GUID& interfaceClass, const std::string& path, DEVINST node);
// Interfaces of one class (all classes when cls is null), in the order added.
std::vector<Interface> Interfaces(const GUID* cls);
// Drops every interface listed at `path` (case-insensitive); false when there was none.
bool RemoveInterface(const std::string& path);

// The registry value behind a CM_DRP_ property code, or null for codes without one.
const char* PropertyValueName(ULONG cmProperty);
// Reads a node's property from its instance key. False when the node or value is missing.
bool ReadProperty(DEVINST id, ULONG cmProperty, DWORD* type, std::vector<BYTE>* data);

std::string EnumKeyPath(const std::string& instanceId);

void Reset();

}  // namespace devices
}  // namespace vxsim
