/*
 * Keeps the process-wide bookkeeping of the simulated HID library loader behind one mutex: where
 * copies of the library lie, which export it lacks, the names asked of LoadLibraryA and
 * GetProcAddress, the files loaded, a reference count, and a gate that can hold loads. The
 * functions in vxsim set the layout and return copies of the records for tests, while those in
 * vxsim::modules are what the loader calls to read the layout, record requests, count references
 * and pass the gate. ResetModules restores the layout and clears the records and the hold but
 * keeps the reference count. Every read or write of the state takes the lock.
 */
#include "platform/sim/modules.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vxsim {
namespace {

struct ModuleState {
    std::mutex lock;
    HidDll where = HidDll::Present;
    std::string missing;
    std::vector<std::string> loadRequests;
    std::vector<std::string> procRequests;
    std::vector<std::string> loadedFiles;
    // Raised by AddHidReference and lowered by DropHidReference, which refuses at zero, so the
    // count never goes negative; ResetModules leaves it as it is.
    int references = 0;
    bool holdLoads = false;
    // Threads now waiting inside PassHidLoadGate: raised before each wait and lowered after it.
    size_t heldLoads = 0;
    // HoldHidLoads and ResetModules notify this so that waiting loads check holdLoads again.
    std::condition_variable loadGate;
};

ModuleState& State() {
    // Never destroyed: the library's process-wide HID binding loads during static
    // initialisation and frees during exit, on either side of this file's own statics.
    static ModuleState* state = new ModuleState;
    return *state;
}

// Its address is the HID library's module handle.
char g_hidModuleTag;

}  // namespace

void SetHidDll(HidDll where, const std::string& missingEntryPoint) {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.where = where;
    s.missing = missingEntryPoint;
}

std::vector<std::string> LoadLibraryRequests() {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.loadRequests;
}

std::vector<std::string> ProcAddressRequests() {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.procRequests;
}

std::vector<std::string> LoadedHidFiles() {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.loadedFiles;
}

int HidDllReferences() {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.references;
}

void HoldHidLoads(bool hold) {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.holdLoads = hold;
    // Waking every waiter on each change lets a release free them all; when the hold is set
    // instead, their predicate stays false and they go back to waiting.
    s.loadGate.notify_all();
}

size_t HeldHidLoads() {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.heldLoads;
}

namespace modules {

void PassHidLoadGate() {
    ModuleState& s = State();
    std::unique_lock<std::mutex> guard(s.lock);
    // Without a hold a load passes at once and is never counted.
    if (!s.holdLoads) return;
    ++s.heldLoads;
    // wait_for releases the lock while it waits so that HoldHidLoads can take it; it returns on
    // release or after ten seconds, and in either case the count drops again.
    s.loadGate.wait_for(guard, std::chrono::seconds(10), [&] { return !s.holdLoads; });
    --s.heldLoads;
}

HMODULE HidModuleHandle() {
    // One fixed address, so every load gets an equal handle.
    return &g_hidModuleTag;
}

HidDll HidDllWhere(std::string* pMissingEntryPoint) {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // The pointer may be null; the stored name is copied whatever the placement is, and it is
    // empty unless SetHidDll gave one.
    if (pMissingEntryPoint != nullptr) *pMissingEntryPoint = s.missing;
    return s.where;
}

void RecordLoadRequest(const std::string& name) {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.loadRequests.push_back(name);
}

void RecordProcRequest(const std::string& name) {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.procRequests.push_back(name);
}

void RecordLoadedFile(const std::string& path) {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.loadedFiles.push_back(path);
}

void AddHidReference() {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.references;
}

bool DropHidReference() {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // A free with no matching load reports false and leaves the count at zero.
    if (s.references <= 0) return false;
    --s.references;
    return true;
}

// heldLoads is not touched: the waiters woken below lower it themselves as they leave.
void ResetModules() {
    ModuleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.where = HidDll::Present;
    s.missing.clear();
    s.holdLoads = false;
    s.loadGate.notify_all();
    s.loadRequests.clear();
    s.procRequests.clear();
    s.loadedFiles.clear();
}

}  // namespace modules
}  // namespace vxsim
