// Registry functions of the POSIX stand-in, on the simulated machine's registry. The answers
// follow Windows where a caller can see them: error codes, size rules, name order and case.
#include <cstring>
#include <mutex>

#include "platform/sim/faults.h"
#include "platform/sim/registry.h"
#include "platform/sim/text.h"
#include "platform/win32.h"

using vxsim::registry::Key;
using vxsim::registry::OpenKey;
using vxsim::registry::Value;

namespace {

// Every Reg* function below holds this lock while it resolves its handle and reads or changes
// keys, so handle lookups and tree changes from different threads do not interleave.
std::recursive_mutex& RegMutex() {
    return vxsim::registry::Mutex();
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Resolves a handle that must still name a live key.
LONG Resolve(HKEY hKey, OpenKey* out) {
    // The checks run in this order: an unknown handle is ERROR_INVALID_HANDLE, while a known
    // handle whose key has since been deleted still resolves but gives ERROR_KEY_DELETED.
    if (!vxsim::registry::ResolveHandle(hKey, out)) return ERROR_INVALID_HANDLE;
    if (out->key->deleted) return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

// Copies a name into a caller's character buffer the way the enumerators do: *pcch is the
// buffer size on entry (terminator included) and the length on success.
LONG CopyName(const std::string& name, LPSTR buffer, LPDWORD pcch) {
    // The buffer must hold the name plus its terminator. For "Enum" (4 chars), *pcch 4 gives
    // ERROR_MORE_DATA with *pcch unchanged, and *pcch 5 copies 5 bytes and sets *pcch to 4. A size
    // of 0 always fails here.
    if (name.size() >= *pcch) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *pcch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Copies value data as RegQueryValueExA / RegEnumValueA do: a null buffer asks for the size; a
// short buffer gets ERROR_MORE_DATA and the size needed; a string stored without terminator is
// returned as stored, with a terminator added after it (not counted) when there is room.
LONG CopyData(const Value& v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    // A data buffer without a size is rejected before anything is written.
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    // The type is reported on every path below, including size queries and ERROR_MORE_DATA.
    if (lpType) *lpType = v.type;
    if (!lpcbData) return ERROR_SUCCESS;
    const DWORD size = static_cast<DWORD>(v.data.size());
    if (!lpData) {
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, v.data.data(), size);
    // For example, REG_SZ "abc" stored in 3 bytes, read into a 4-byte buffer, gets a 0 at index 3
    // while *lpcbData stays 3. A 3-byte buffer gets no terminator.
    if (IsStringType(v.type) && size && v.data[size - 1] != 0 && size < *lpcbData) lpData[size] = 0;
    *lpcbData = size;
    return ERROR_SUCCESS;
}

}  // namespace

LONG WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    // A nonzero result from the fault point for this function ends the call with that code before
    // the lock is taken or the registry is touched.
    if (LONG e = vxsim::faults::Point("RegOpenKeyExA", ERROR_ACCESS_DENIED)) return e;
    std::lock_guard<std::recursive_mutex> lock(RegMutex());
    *phkResult = nullptr;
    OpenKey from;
    LONG rc = Resolve(hKey, &from);
    if (rc != ERROR_SUCCESS) return rc;
    // A null subkey is walked as an empty path. The new handle gets samDesired; the access of the
    // handle it was opened from is not checked.
    auto key = vxsim::registry::Walk(from.key, lpSubKey ? lpSubKey : "", false);
    if (!key) return ERROR_FILE_NOT_FOUND;
    *phkResult = vxsim::registry::AddHandle(key, samDesired);
    return ERROR_SUCCESS;
}

LONG WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                            const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(RegMutex());
    OpenKey from;
    LONG rc = Resolve(hKey, &from);
    if (rc != ERROR_SUCCESS) return rc;
    // A subkey path that starts with a backslash is refused before any walk.
    if (lpSubKey[0] == '\\') return ERROR_BAD_PATHNAME;
    auto existing = vxsim::registry::Walk(from.key, lpSubKey, false);
    // KEY_CREATE_SUB_KEY on the parent handle is needed only when the key must be made; opening an
    // existing key this way needs no right on hKey.
    if (!existing && !(from.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    bool created = false;
    // The second walk creates what is missing, and `created` tells the disposition whether a key
    // was made.
    auto key = existing ? existing : vxsim::registry::Walk(from.key, lpSubKey, true, &created);
    *phkResult = vxsim::registry::AddHandle(key, samDesired);
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

LONG WINAPI RegCloseKey(HKEY hKey) {
    std::lock_guard<std::recursive_mutex> lock(RegMutex());
    // Predefined root keys close successfully and stay usable. Any other handle is removed once,
    // so closing it again gives ERROR_INVALID_HANDLE.
    if (vxsim::registry::Root(hKey)) return ERROR_SUCCESS;
    return vxsim::registry::RemoveHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                             LPBYTE lpData, LPDWORD lpcbData) {
    // Parameter errors are reported before the fault point and before the handle is resolved.
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    if (LONG e = vxsim::faults::Point("RegQueryValueExA", ERROR_KEY_DELETED)) return e;
    std::lock_guard<std::recursive_mutex> lock(RegMutex());
    OpenKey open;
    LONG rc = Resolve(hKey, &open);
    if (rc != ERROR_SUCCESS) return rc;
    if (!(open.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    // A null value name is looked up as "", the key's default value.
    Value* v = open.key->FindValue(lpValueName ? lpValueName : "");
    if (!v) return ERROR_FILE_NOT_FOUND;
    return CopyData(*v, lpType, lpData, lpcbData);
}

LONG WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                           DWORD cbData) {
    // A nonzero size with no data is ERROR_NOACCESS. Size 0 with null data stores an empty value.
    if (cbData && !lpData) return ERROR_NOACCESS;
    std::lock_guard<std::recursive_mutex> lock(RegMutex());
    OpenKey open;
    LONG rc = Resolve(hKey, &open);
    if (rc != ERROR_SUCCESS) return rc;
    if (!(open.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    std::vector<BYTE> data(lpData, lpData + cbData);
    // Windows counts a string's terminator even when the caller left it out of cbData, as long
    // as it follows the counted bytes.
    if (IsStringType(dwType) && cbData && lpData[cbData - 1] != 0 && lpData[cbData] == 0)
        data.push_back(0);
    const std::string name = lpValueName ? lpValueName : "";
    Value* v = open.key->FindValue(name);
    // A new name is appended to the end of the vector, which is what makes enumeration follow
    // first-set order. Setting an existing value keeps its place and replaces its type and data.
    if (!v) {
        open.key->values.push_back(Value());
        v = &open.key->values.back();
        v->name = name;
    }
    v->type = dwType;
    v->data = std::move(data);
    return ERROR_SUCCESS;
}

LONG WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    std::lock_guard<std::recursive_mutex> lock(RegMutex());
    OpenKey open;
    LONG rc = Resolve(hKey, &open);
    if (rc != ERROR_SUCCESS) return rc;
    if (!(open.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    auto& values = open.key->values;
    // Names are compared without case, and only the first match is erased. Values after it move
    // down one index, so an index-based enumeration that deletes as it goes skips the next value.
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (vxsim::text::EqualNoCase(it->name, lpValueName ? lpValueName : "")) {
            values.erase(it);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

LONG WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                          LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                          PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
    if (LONG e = vxsim::faults::Point("RegEnumKeyExA", ERROR_KEY_DELETED)) return e;
    std::lock_guard<std::recursive_mutex> lock(RegMutex());
    OpenKey open;
    LONG rc = Resolve(hKey, &open);
    if (rc != ERROR_SUCCESS) return rc;
    if (!(open.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    // Indexes run from 0; the first index past the last subkey ends the enumeration.
    if (dwIndex >= open.key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    auto it = open.key->subkeys.begin();
    // The iterator walks dwIndex entries from the start, so each call costs time linear in its
    // index.
    std::advance(it, dwIndex);
    // On ERROR_MORE_DATA the class and write time are left as the caller passed them.
    rc = CopyName(it->second->name, lpName, lpcchName);
    if (rc != ERROR_SUCCESS) return rc;
    // The class is always empty: a nonzero class buffer gets a lone terminator and the length
    // becomes 0. The last-write time is always zero.
    if (lpClass && lpcchClass) {
        if (*lpcchClass) lpClass[0] = 0;
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}

LONG WINAPI RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                          LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    if (LONG e = vxsim::faults::Point("RegEnumValueA", ERROR_KEY_DELETED)) return e;
    std::lock_guard<std::recursive_mutex> lock(RegMutex());
    OpenKey open;
    LONG rc = Resolve(hKey, &open);
    if (rc != ERROR_SUCCESS) return rc;
    if (!(open.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (dwIndex >= open.key->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = open.key->values[dwIndex];
    // The data size is checked before the name is copied, so a short data buffer leaves the name
    // buffer and *lpcchValueName untouched and reports the bytes needed.
    if (lpData && lpcbData && *lpcbData < v.data.size()) {
        *lpcbData = static_cast<DWORD>(v.data.size());
        return ERROR_MORE_DATA;
    }
    // A short name buffer ends the call before any data is copied.
    rc = CopyName(v.name, lpValueName, lpcchValueName);
    if (rc != ERROR_SUCCESS) return rc;
    return CopyData(v, lpType, lpData, lpcbData);
}

LONG WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) {
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(RegMutex());
    OpenKey from;
    LONG rc = Resolve(hKey, &from);
    if (rc != ERROR_SUCCESS) return rc;
    auto key = vxsim::registry::Walk(from.key, lpSubKey, false);
    if (!key) return ERROR_FILE_NOT_FOUND;
    // A key without a parent, a root, is refused, and so is a key that still has subkeys.
    if (!key->parent || !key->subkeys.empty()) return ERROR_ACCESS_DENIED;
    vxsim::registry::Unlink(key);
    return ERROR_SUCCESS;
}

LONG WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) {
    std::lock_guard<std::recursive_mutex> lock(RegMutex());
    OpenKey from;
    LONG rc = Resolve(hKey, &from);
    if (rc != ERROR_SUCCESS) return rc;
    // A null or empty subkey empties hKey itself instead of deleting it.
    if (!lpSubKey || !lpSubKey[0]) {
        // Empties the key itself: its subkeys and values go, the key stays.
        auto subkeys = from.key->subkeys;
        // The loop runs over a copy of the map, so the walk does not depend on what Unlink does to
        // from.key->subkeys.
        for (auto& sub : subkeys) vxsim::registry::Unlink(sub.second);
        from.key->values.clear();
        return ERROR_SUCCESS;
    }
    auto key = vxsim::registry::Walk(from.key, lpSubKey, false);
    if (!key) return ERROR_FILE_NOT_FOUND;
    // Roots cannot be deleted; any other key goes with everything below it.
    if (!key->parent) return ERROR_ACCESS_DENIED;
    vxsim::registry::Unlink(key);
    return ERROR_SUCCESS;
}
