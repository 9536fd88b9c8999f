// SetupAPI device-interface sets of the POSIX stand-in. A set is a snapshot of the interfaces
// present when it was made; its records carry the sizes and error codes Windows checks.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/sim/devices.h"
#include "platform/sim/faults.h"
#include "platform/sim/registry.h"
#include "platform/sim/text.h"
#include "platform/win32.h"

namespace {

struct DeviceSet {
    std::vector<vxsim::devices::Interface> members;
};

struct Sets {
    std::mutex mutex;
    std::map<uintptr_t, DeviceSet> sets;
    // Handles are spaced 8 apart and never reused, so a destroyed set's value stays invalid.
    uintptr_t next = 0x5e700000;
};

Sets& TheSets() {
    static Sets* sets = new Sets;  // never destroyed: usable from static destructors
    return *sets;
}

// The set is copied out under the lock, so callers work on a snapshot that a concurrent destroy
// cannot change.
bool FindSet(HDEVINFO handle, DeviceSet* out) {
    Sets& s = TheSets();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.sets.find(reinterpret_cast<uintptr_t>(handle));
    if (it == s.sets.end()) return false;
    *out = it->second;
    return true;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The setup class of a node, from its "ClassGUID" value; all zero when it has none.
GUID ClassOf(DEVINST node) {
    GUID guid{};
    DWORD type = 0;
    std::vector<BYTE> data;
    // A node without the property, or whose text does not scan into all 11 fields, keeps the
    // all-zero GUID.
    if (!vxsim::devices::ReadProperty(node, CM_DRP_CLASSGUID, &type, &data)) return guid;
    std::string s(data.begin(), data.end());
    unsigned int d1, d2, d3, b[8];
    if (std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0],
                    &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) == 11) {
        guid.Data1 = d1;
        guid.Data2 = static_cast<uint16_t>(d2);
        guid.Data3 = static_cast<uint16_t>(d3);
        for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(b[i]);
    }
    return guid;
}

}  // namespace

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND, DWORD Flags) {
    // With DIGCF_ALLCLASSES the class filter is dropped (nullptr) even when a ClassGuid is given.
    const bool allClasses = (Flags & DIGCF_ALLCLASSES) != 0;
    if (!ClassGuid && !allClasses) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (DWORD e = vxsim::faults::Point("SetupDiGetClassDevsA", ERROR_NOT_ENOUGH_MEMORY)) {
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    DeviceSet set;
    // Only interface sets are modelled; a set of setup-class devices comes out empty.
    if (Flags & DIGCF_DEVICEINTERFACE) {
        for (const auto& member : vxsim::devices::Interfaces(allClasses ? nullptr : ClassGuid)) {
            // A null or empty Enumerator means no filter; otherwise the instance id must start
            // with the enumerator and a backslash, case ignored, and members whose node cannot be
            // found are skipped.
            if (Enumerator && Enumerator[0]) {
                vxsim::devices::Node node;
                if (!vxsim::devices::GetNode(member.node, &node) ||
                    !vxsim::text::StartsWithNoCase(node.instanceId, std::string(Enumerator) + "\\"))
                    continue;
            }
            set.members.push_back(member);
        }
    }
    Sets& s = TheSets();
    std::lock_guard<std::mutex> lock(s.mutex);
    uintptr_t value = s.next;
    s.next += 8;
    // The set is stored under a fresh handle even when it is empty.
    s.sets[value] = std::move(set);
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HDEVINFO>(value);
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    DeviceSet set;
    if (!FindSet(DeviceInfoSet, &set)) return Fail(ERROR_INVALID_HANDLE);
    if (DWORD e = vxsim::faults::Point("SetupDiEnumDeviceInterfaces", ERROR_NOT_ENOUGH_MEMORY))
        return Fail(e);
    // Fault points run before argument checks, so an injected error wins over a bad argument.
    if (!InterfaceClassGuid || !DeviceInterfaceData) return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    // MemberIndex counts only members that pass the class and DevInst filters. Example: members A
    // (class X), B (Y), C (X); MemberIndex 1 with class X skips B and returns C, storing Reserved
    // 3.
    DWORD seen = 0;
    for (size_t i = 0; i < set.members.size(); ++i) {
        const auto& member = set.members[i];
        if (member.interfaceClass != *InterfaceClassGuid) continue;
        if (DeviceInfoData && DeviceInfoData->DevInst != member.node) continue;
        if (seen++ != MemberIndex) continue;
        DeviceInterfaceData->InterfaceClassGuid = member.interfaceClass;
        DeviceInterfaceData->Flags = SPINT_ACTIVE;
        // Reserved keeps the member's 1-based position so the detail call can find it; 0 means
        // none was filled.
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData) {
    DeviceSet set;
    if (!FindSet(DeviceInfoSet, &set)) return Fail(ERROR_INVALID_HANDLE);
    if (DWORD e = vxsim::faults::Point("SetupDiGetDeviceInterfaceDetailA", ERROR_NO_SUCH_DEVINST))
        return Fail(e);
    if (!DeviceInterfaceData) return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    const ULONG_PTR index = DeviceInterfaceData->Reserved;
    // Interface data not filled by this set's enumeration, or from a set with fewer members, is
    // refused here.
    if (index == 0 || index > set.members.size()) return Fail(ERROR_INVALID_PARAMETER);
    const auto& member = set.members[index - 1];
    if (DeviceInterfaceDetailData) {
        if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
            return Fail(ERROR_INVALID_USER_BUFFER);
    } else if (DeviceInterfaceDetailDataSize != 0) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);

    // The path and its terminator follow the DevicePath offset; if that offset is o, a
    // 20-character path needs o + 21 bytes.
    const DWORD required = static_cast<DWORD>(
        offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + member.path.size() + 1);
    // RequiredSize and DeviceInfoData are filled before the buffer check, so a first call with no
    // buffer still returns both with ERROR_INSUFFICIENT_BUFFER.
    if (RequiredSize) *RequiredSize = required;
    if (DeviceInfoData) {
        DeviceInfoData->ClassGuid = ClassOf(member.node);
        DeviceInfoData->DevInst = member.node;
        DeviceInfoData->Reserved = index;
    }
    if (!DeviceInterfaceDetailData || DeviceInterfaceDetailDataSize < required)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInterfaceDetailData->DevicePath, member.path.c_str(), member.path.size() + 1);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet,
                                              PSP_DEVINFO_DATA DeviceInfoData, DWORD Property,
                                              PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
    DeviceSet set;
    if (!FindSet(DeviceInfoSet, &set)) return Fail(ERROR_INVALID_HANDLE);
    if (DWORD e = vxsim::faults::Point("SetupDiGetDeviceRegistryPropertyA", ERROR_NO_SUCH_DEVINST))
        return Fail(e);
    // DevInst is used as given and need not belong to this set; only the node's existence is
    // checked.
    if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (!PropertyBuffer && PropertyBufferSize) return Fail(ERROR_INVALID_USER_BUFFER);
    vxsim::devices::Node node;
    if (!vxsim::devices::GetNode(DeviceInfoData->DevInst, &node))
        return Fail(ERROR_NO_SUCH_DEVINST);
    DWORD type = 0;
    std::vector<BYTE> data;
    // ReadProperty takes CM_DRP numbers, which run one above the SPDRP numbers callers pass.
    if (!vxsim::devices::ReadProperty(DeviceInfoData->DevInst, Property + 1, &type, &data))
        return Fail(ERROR_INVALID_DATA);
    if (PropertyRegDataType) *PropertyRegDataType = type;
    const DWORD size = static_cast<DWORD>(data.size());
    // A missing or short buffer still returns the type and the required size; an empty property
    // succeeds with nothing copied.
    if (RequiredSize) *RequiredSize = size;
    if (PropertyBufferSize < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
    if (size) std::memcpy(PropertyBuffer, data.data(), size);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    Sets& s = TheSets();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An unknown or already destroyed handle erases nothing and fails.
    if (s.sets.erase(reinterpret_cast<uintptr_t>(DeviceInfoSet)) == 0)
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

// Number of sets made and not yet destroyed.
int vxsim::faults::OpenDeviceInfoSets() {
    Sets& s = TheSets();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.sets.size());
}
