/*
 * Keeps the kernel handle table: one mutex-guarded map from handle value to a shared object.
 * Insert hands out increasing values. Lookup returns a shared pointer, so the object outlives a
 * concurrent close. Close removes the entry and calls OnClose outside the lock. Reset empties the
 * map without calling OnClose.
 */
#include "platform/sim/handles.h"

#include <map>
#include <mutex>

namespace vxsim {
namespace handles {
namespace {

struct Table {
    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<Object>> objects;
    // Values start at 0x100 and step by four. Reset does not rewind this counter, so values keep
    // growing across resets.
    uintptr_t next = 0x100;
};

Table& TheTable() {
    static Table* table = new Table;  // never destroyed: usable from static destructors
    return *table;
}

}  // namespace

HANDLE Insert(std::shared_ptr<Object> object) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    uintptr_t value = t.next;
    t.next += 4;
    t.objects[value] = std::move(object);
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> Lookup(HANDLE handle) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

bool Close(HANDLE handle) {
    std::shared_ptr<Object> object;
    {
        Table& t = TheTable();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == t.objects.end()) return false;
        // The object is moved out so that OnClose, and a destructor run by the last reference,
        // happen without the table's lock held.
        object = std::move(it->second);
        t.objects.erase(it);
    }
    object->OnClose();
    return true;
}

int Count() {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    return static_cast<int>(t.objects.size());
}

// `old` is destroyed when the function returns, after the lock is released, so any destructors run
// unlocked. OnClose is not called.
void Reset() {
    std::map<uintptr_t, std::shared_ptr<Object>> old;
    Table& t = TheTable();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        old.swap(t.objects);
    }
}

}  // namespace handles
}  // namespace vxsim
