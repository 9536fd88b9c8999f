/*
 * Keeps an in-memory registry: four root trees of keys that are created on first use and guarded
 * by one recursive mutex, so that functions that call one another under the lock (ResolveHandle
 * calling Root, Root calling Reset) can take it again. Keys own their subkeys through shared_ptr
 * in a map keyed by upper-cased name and point back to their parent with a raw pointer. Open
 * handles also hold shared_ptrs, so a deleted key stays in memory for whoever holds it, and its
 * deleted flag tells them it is gone. The path helpers walk from a root, and SetValue creates keys
 * as it goes.
 */
#include "platform/sim/registry.h"

#include <cstring>

#include "platform/sim/text.h"

namespace vxsim {
namespace registry {
namespace {

struct Roots {
    std::shared_ptr<Key> classesRoot, currentUser, localMachine, users;
    // Only handles made by AddHandle are stored here; predefined handles are resolved through Root
    // instead.
    std::map<uintptr_t, OpenKey> handles;
    // Handles go up in steps of 4 and this counter is never reset, so a handle from before a Reset
    // never matches a later one.
    uintptr_t nextHandle = 0x1000;
};

Roots& TheRoots() {
    static Roots* roots = new Roots;  // never destroyed: usable from static destructors
    return *roots;
}

std::shared_ptr<Key> NewRoot(const char* name) {
    auto key = std::make_shared<Key>();
    key->name = name;
    return key;
}

void MarkDeleted(Key* key) {
    key->deleted = true;
    // The whole subtree is marked, so handles open on any descendant also see the deletion.
    for (auto& sub : key->subkeys) MarkDeleted(sub.second.get());
}

}  // namespace

Key* Key::FindSubkey(const std::string& n) const {
    // Subkeys are stored under upper-cased names (see Walk), so the lookup ignores letter case.
    auto it = subkeys.find(text::Upper(n));
    return it == subkeys.end() ? nullptr : it->second.get();
}

Value* Key::FindValue(const std::string& n) {
    // A linear search that ignores case; the first match wins.
    for (Value& v : values)
        if (text::EqualNoCase(v.name, n)) return &v;
    return nullptr;
}

std::recursive_mutex& Mutex() {
    static std::recursive_mutex* mutex = new std::recursive_mutex;  // never destroyed, as Roots
    return *mutex;
}

std::shared_ptr<Key> Root(HKEY predefined) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    Roots& r = TheRoots();
    // On first use the roots are built; checking one root is enough because Reset always sets all
    // four together.
    if (!r.localMachine) Reset();
    if (predefined == HKEY_CLASSES_ROOT) return r.classesRoot;
    if (predefined == HKEY_CURRENT_USER) return r.currentUser;
    if (predefined == HKEY_LOCAL_MACHINE) return r.localMachine;
    if (predefined == HKEY_USERS) return r.users;
    // Any other handle gives null, which lets ResolveHandle go on to the open-handle map.
    return nullptr;
}

HKEY AddHandle(const std::shared_ptr<Key>& key, REGSAM access) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    Roots& r = TheRoots();
    uintptr_t value = r.nextHandle;
    r.nextHandle += 4;
    r.handles[value] = OpenKey{key, access};
    return reinterpret_cast<HKEY>(value);
}

bool ResolveHandle(HKEY handle, OpenKey* out) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // Predefined handles resolve every time, with full access, and never appear in HandleCount.
    if (auto root = Root(handle)) {
        *out = OpenKey{root, KEY_ALL_ACCESS};
        return true;
    }
    Roots& r = TheRoots();
    auto it = r.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == r.handles.end()) return false;
    *out = it->second;
    return true;
}

bool RemoveHandle(HKEY handle) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    // Gives false for an unknown handle, for one already closed, and for a predefined handle.
    return TheRoots().handles.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
}

int HandleCount() {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    return static_cast<int>(TheRoots().handles.size());
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> names;
    std::string current;
    for (char c : path) {
        if (c == '\\') {
            // Empty names are skipped: "\a\\b\" gives {"a", "b"}.
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) names.push_back(current);
    return names;
}

std::shared_ptr<Key> Walk(const std::shared_ptr<Key>& from, const std::string& path, bool create,
                          bool* created) {
    // The callers hold Mutex. *created turns true if any key was made along the way; an empty path
    // returns `from` itself.
    if (created) *created = false;
    std::shared_ptr<Key> key = from;
    for (const std::string& name : SplitPath(path)) {
        auto it = key->subkeys.find(text::Upper(name));
        if (it == key->subkeys.end()) {
            if (!create) return nullptr;
            auto sub = std::make_shared<Key>();
            sub->name = name;
            // The name keeps its given case while the map key is upper-cased, so "Foo" is shown as
            // "Foo" and is found as "FOO".
            sub->parent = key.get();
            key->subkeys[text::Upper(name)] = sub;
            if (created) *created = true;
            key = sub;
        } else {
            key = it->second;
        }
    }
    return key;
}

void Unlink(const std::shared_ptr<Key>& key) {
    MarkDeleted(key.get());
    // Its parent's entry is erased under the same upper-cased name it was stored under; the
    // caller's shared_ptr keeps the key alive past the erase.
    if (key->parent) key->parent->subkeys.erase(text::Upper(key->name));
    key->parent = nullptr;
}

void SetValue(HKEY root, const std::string& path, const std::string& name, DWORD type,
              const std::vector<BYTE>& data) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    auto key = Walk(Root(root), path, true);
    // An existing value keeps its place in the list and a new one is added at the end, which keeps
    // the values in the order first set.
    Value* v = key->FindValue(name);
    if (!v) {
        key->values.push_back(Value());
        v = &key->values.back();
        v->name = name;
    }
    v->type = type;
    v->data = data;
}

bool GetValue(HKEY root, const std::string& path, const std::string& name, DWORD* type,
              std::vector<BYTE>* data) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    auto key = Walk(Root(root), path, false);
    if (!key) return false;
    Value* v = key->FindValue(name);
    if (!v) return false;
    if (type) *type = v->type;
    if (data) *data = v->data;
    return true;
}

void DeleteValue(HKEY root, const std::string& path, const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    auto key = Walk(Root(root), path, false);
    if (!key) return;
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (text::EqualNoCase(it->name, name)) {
            key->values.erase(it);
            return;
        }
    }
}

void DeleteTree(HKEY root, const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    auto rootKey = Root(root);
    auto key = Walk(rootKey, path, false);
    // The root itself is never deleted; an empty path walks to the root and does nothing.
    if (!key || key == rootKey) return;
    Unlink(key);
}

std::vector<BYTE> StringData(const std::string& s) {
    std::vector<BYTE> data(s.begin(), s.end());
    data.push_back(0);
    return data;
}

std::vector<BYTE> MultiStringData(const std::vector<std::string>& strings) {
    std::vector<BYTE> data;
    for (const std::string& s : strings) {
        data.insert(data.end(), s.begin(), s.end());
        data.push_back(0);
    }
    // The extra zero ends the list: {"a", "bc"} gives a\0bc\0\0 (6 bytes), and an empty list gives
    // a single zero byte.
    data.push_back(0);
    return data;
}

std::vector<BYTE> DwordData(DWORD value) {
    std::vector<BYTE> data(4);
    // The four bytes are in host byte order.
    std::memcpy(data.data(), &value, 4);
    return data;
}

void Reset() {
    std::lock_guard<std::recursive_mutex> lock(Mutex());
    Roots& r = TheRoots();
    for (auto* root : {&r.classesRoot, &r.currentUser, &r.localMachine, &r.users})
        if (*root) MarkDeleted(root->get());
    r.classesRoot = NewRoot("HKEY_CLASSES_ROOT");
    r.currentUser = NewRoot("HKEY_CURRENT_USER");
    r.localMachine = NewRoot("HKEY_LOCAL_MACHINE");
    r.users = NewRoot("HKEY_USERS");
    r.handles.clear();
}

}  // namespace registry
}  // namespace vxsim
