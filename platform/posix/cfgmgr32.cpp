// Configuration-manager functions of the POSIX stand-in, on the simulated device-node tree.
#include <cstring>

#include "platform/sim/devices.h"
#include "platform/sim/faults.h"
#include "platform/win32.h"

using vxsim::devices::Node;

// The output is zeroed first, so every failure leaves 0 in *pdnDevInst.
CONFIGRET WINAPI CM_Locate_DevNodeA(PDEVINST pdnDevInst, DEVINSTID_A pDeviceID, ULONG ulFlags) {
    if (!pdnDevInst) return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    // Only the low three flag bits are accepted; any other bit is CR_INVALID_FLAG.
    if (ulFlags & ~static_cast<ULONG>(0x7)) return CR_INVALID_FLAG;
    if (DWORD e = vxsim::faults::Point("CM_Locate_DevNodeA", CR_NO_SUCH_DEVNODE)) return e;
    // A null or empty ID locates the root node.
    if (!pDeviceID || !pDeviceID[0]) {
        *pdnDevInst = vxsim::devices::Root();
        return CR_SUCCESS;
    }
    // IDs longer than MAX_DEVICE_ID_LEN (200) are refused; one of exactly 200 characters is looked
    // up.
    if (std::strlen(pDeviceID) > MAX_DEVICE_ID_LEN) return CR_INVALID_DEVICE_ID;
    DEVINST found = vxsim::devices::FindNode(pDeviceID);
    // FindNode's 0 means no node has that ID.
    if (!found) return CR_NO_SUCH_DEVNODE;
    *pdnDevInst = found;
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    if (!pdnDevInst) return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    if (ulFlags) return CR_INVALID_FLAG;
    if (DWORD e = vxsim::faults::Point("CM_Get_Child", CR_NO_SUCH_DEVNODE)) return e;
    Node node;
    if (!vxsim::devices::GetNode(dnDevInst, &node)) return CR_INVALID_DEVNODE;
    // A node without children gives CR_NO_SUCH_DEVNODE; otherwise the first child in the parent's
    // list is returned.
    if (node.children.empty()) return CR_NO_SUCH_DEVNODE;
    *pdnDevInst = node.children.front();
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    if (!pdnDevInst) return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    if (ulFlags) return CR_INVALID_FLAG;
    if (DWORD e = vxsim::faults::Point("CM_Get_Sibling", CR_NO_SUCH_DEVNODE)) return e;
    Node node, parent;
    if (!vxsim::devices::GetNode(dnDevInst, &node)) return CR_INVALID_DEVNODE;
    // The root has no parent and so no siblings.
    if (!node.parent || !vxsim::devices::GetNode(node.parent, &parent)) return CR_NO_SUCH_DEVNODE;
    // The bound i + 1 < size means the last child never matches. With children {5, 7, 9}, the
    // sibling of 7 is 9, and 9 falls through to CR_NO_SUCH_DEVNODE.
    for (size_t i = 0; i + 1 < parent.children.size(); ++i) {
        if (parent.children[i] == dnDevInst) {
            *pdnDevInst = parent.children[i + 1];
            return CR_SUCCESS;
        }
    }
    return CR_NO_SUCH_DEVNODE;
}

CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags) {
    if (!pdnDevInst) return CR_INVALID_POINTER;
    *pdnDevInst = 0;
    if (ulFlags) return CR_INVALID_FLAG;
    if (DWORD e = vxsim::faults::Point("CM_Get_Parent", CR_NO_SUCH_DEVNODE)) return e;
    Node node;
    if (!vxsim::devices::GetNode(dnDevInst, &node)) return CR_INVALID_DEVNODE;
    // Only the root has parent 0, so its parent is CR_NO_SUCH_DEVNODE.
    if (!node.parent) return CR_NO_SUCH_DEVNODE;
    *pdnDevInst = node.parent;
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_DevNode_Registry_PropertyA(DEVINST dnDevInst, ULONG ulProperty,
                                                   PULONG pulRegDataType, PVOID Buffer,
                                                   PULONG pulLength, ULONG ulFlags) {
    if (!pulLength) return CR_INVALID_POINTER;
    // A null buffer is allowed only with *pulLength 0, as a size query. Any nonempty property then
    // returns CR_BUFFER_SMALL with its size.
    if (!Buffer && *pulLength) return CR_INVALID_POINTER;
    if (ulFlags) return CR_INVALID_FLAG;
    // Property codes outside 1..0x25 are refused before the node is looked up.
    if (ulProperty < CM_DRP_MIN || ulProperty > CM_DRP_MAX) return CR_INVALID_PROPERTY;
    if (DWORD e = vxsim::faults::Point("CM_Get_DevNode_Registry_PropertyA", CR_REGISTRY_ERROR))
        return e;
    Node node;
    if (!vxsim::devices::GetNode(dnDevInst, &node)) return CR_INVALID_DEVNODE;
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!vxsim::devices::ReadProperty(dnDevInst, ulProperty, &type, &data)) {
        *pulLength = 0;
        return CR_NO_SUCH_VALUE;
    }
    // The type is set before the size check, so a CR_BUFFER_SMALL result also reports it.
    if (pulRegDataType) *pulRegDataType = type;
    const ULONG size = static_cast<ULONG>(data.size());
    if (*pulLength < size) {
        *pulLength = size;
        return CR_BUFFER_SMALL;
    }
    if (size) std::memcpy(Buffer, data.data(), size);
    *pulLength = size;
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen, ULONG ulFlags) {
    if (!Buffer) return CR_INVALID_POINTER;
    if (ulFlags) return CR_INVALID_FLAG;
    if (DWORD e = vxsim::faults::Point("CM_Get_Device_IDA", CR_NO_SUCH_DEVNODE)) return e;
    Node node;
    if (!vxsim::devices::GetNode(dnDevInst, &node)) return CR_INVALID_DEVNODE;
    const size_t length = node.instanceId.size();
    // For a 7-character ID, BufferLen 8 gets it with a terminator, 7 gets all of it without one
    // and CR_SUCCESS, and 4 gets 4 characters and CR_BUFFER_SMALL.
    const size_t copied = length < BufferLen ? length : BufferLen;
    std::memcpy(Buffer, node.instanceId.data(), copied);
    if (length < BufferLen) Buffer[length] = 0;
    return length > BufferLen ? CR_BUFFER_SMALL : CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_ID_Size(PULONG pulLen, DEVINST dnDevInst, ULONG ulFlags) {
    if (!pulLen) return CR_INVALID_POINTER;
    *pulLen = 0;
    if (ulFlags) return CR_INVALID_FLAG;
    Node node;
    if (!vxsim::devices::GetNode(dnDevInst, &node)) return CR_INVALID_DEVNODE;
    *pulLen = static_cast<ULONG>(node.instanceId.size());
    return CR_SUCCESS;
}
