// The simulated machine's registry: four root keys holding trees of keys with case-insensitive
// names (kept in the case they were created with) and typed values. advapi32's Reg* functions
// work on it through open-key handles; the builder writes device data into it directly.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace vxsim {
namespace registry {

struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    std::string name;
    Key* parent = nullptr;
    bool deleted = false;
    std::map<std::string, std::shared_ptr<Key>> subkeys;  // by upper-cased name: Windows' order
    std::vector<Value> values;                            // in the order first set

    Key* FindSubkey(const std::string& name) const;
    Value* FindValue(const std::string& name);
};

// Guards the whole registry; advapi32 holds it for each call.
std::recursive_mutex& Mutex();

// The root key of a predefined handle (HKEY_LOCAL_MACHINE, ...), or null.
std::shared_ptr<Key> Root(HKEY predefined);

// Splits "a\b\c" into its names; empty names (doubled or trailing backslashes) are dropped.
std::vector<std::string> SplitPath(const std::string& path);

// Walks `path` below `from`; null when a key is missing. With create, missing keys are made.
std::shared_ptr<Key> Walk(const std::shared_ptr<Key>& from, const std::string& path, bool create,
                          bool* created = nullptr);

// Marks the key and everything below it deleted and unlinks it from its parent.
void Unlink(const std::shared_ptr<Key>& key);

// Open-key handles (HKEY values). A predefined handle resolves to its root with full access.
struct OpenKey {
    std::shared_ptr<Key> key;
    REGSAM access = 0;
};
HKEY AddHandle(const std::shared_ptr<Key>& key, REGSAM access);
bool ResolveHandle(HKEY handle, OpenKey* out);
bool RemoveHandle(HKEY handle);
// Open-key handles not yet closed.
int HandleCount();

// Builder shortcuts, by path below a root.
void SetValue(HKEY root, const std::string& path, const std::string& name, DWORD type,
              const std::vector<BYTE>& data);
bool GetValue(HKEY root, const std::string& path, const std::string& name, DWORD* type,
              std::vector<BYTE>* data);
void DeleteValue(HKEY root, const std::string& path, const std::string& name);
void DeleteTree(HKEY root, const std::string& path);

std::vector<BYTE> StringData(const std::string& s);  // with its terminator
std::vector<BYTE> MultiStringData(const std::vector<std::string>& strings);
std::vector<BYTE> DwordData(DWORD value);

// Empty roots; open handles become invalid.
void Reset();

}  // namespace registry
}  // namespace vxsim
