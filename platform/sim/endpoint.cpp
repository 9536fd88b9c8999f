/*
 * Supplies the base Endpoint behaviour, the sharing check for opens, and a process-wide table that
 * binds normalized device paths to endpoints. The base class accepts opens and fails data
 * requests, and each Handle method drops the handle context and forwards to the plain virtual, so
 * a subclass may override at either level. Each binding has its own mutex, request log and fault
 * rules, which Binding::Admit consults; table changes take the table mutex before any binding
 * mutex.
 */
#include "platform/sim/endpoint.h"

#include <map>

#include "platform/sim/endpoint_table.h"
#include "platform/sim/text.h"

namespace vxsim {

DWORD Endpoint::Open(DWORD, DWORD, DWORD) {
    return ERROR_SUCCESS;
}
void Endpoint::Close() {}
// Unsupported by default: the count is zeroed and ERROR_INVALID_FUNCTION returned; Read and Write
// below do the same.
DWORD Endpoint::IoControl(DWORD, const void*, DWORD, void*, DWORD, DWORD* bytesReturned) {
    *bytesReturned = 0;
    return ERROR_INVALID_FUNCTION;
}
DWORD Endpoint::Read(ULONGLONG, void*, DWORD, DWORD* bytesRead) {
    *bytesRead = 0;
    return ERROR_INVALID_FUNCTION;
}
DWORD Endpoint::Write(ULONGLONG, const void*, DWORD, DWORD* bytesWritten) {
    *bytesWritten = 0;
    return ERROR_INVALID_FUNCTION;
}
void Endpoint::Cancel() {}
bool Endpoint::KeepsRecord() const {
    return true;
}

DWORD Endpoint::HandleOpen(const HandleContext& handle) {
    return Open(handle.access, handle.share, handle.flags);
}
void Endpoint::HandleClose(const HandleContext&) {
    Close();
}
DWORD Endpoint::HandleIoControl(const HandleContext&, DWORD code, const void* in, DWORD inSize,
                                void* out, DWORD outSize, DWORD* bytesReturned) {
    return IoControl(code, in, inSize, out, outSize, bytesReturned);
}
DWORD Endpoint::HandleRead(const HandleContext&, ULONGLONG offset, void* buffer, DWORD size,
                           DWORD* bytesRead) {
    return Read(offset, buffer, size, bytesRead);
}
DWORD Endpoint::HandleWrite(const HandleContext&, ULONGLONG offset, const void* buffer, DWORD size,
                            DWORD* bytesWritten) {
    return Write(offset, buffer, size, bytesWritten);
}

DWORD Endpoint::HandleReadOverlapped(const std::shared_ptr<OverlappedRead>& read,
                                     DWORD* bytesRead) {
    // Served at once by the synchronous HandleRead with the request's own fields, so the base
    // class never leaves a read pending, and HandleCancelRead has nothing to do.
    return HandleRead(read->handle, read->offset, read->buffer, read->size, bytesRead);
}
void Endpoint::HandleCancelRead(const std::shared_ptr<OverlappedRead>&) {}

bool SharesWith(DWORD access, DWORD share, const HandleContext& held) {
    const bool reads = ReadsData(access), writes = WritesData(access);
    const bool heldReads = ReadsData(held.access), heldWrites = WritesData(held.access);
    // Opens that reach no data take no part.
    if ((!reads && !writes) || (!heldReads && !heldWrites)) return true;
    // For example, a handle held for GENERIC_READ with only FILE_SHARE_READ blocks a GENERIC_WRITE
    // open, while an open asking for access 0 shares with anything.
    return !((reads && !(held.share & FILE_SHARE_READ)) ||
             (writes && !(held.share & FILE_SHARE_WRITE)) ||
             (heldReads && !(share & FILE_SHARE_READ)) ||
             (heldWrites && !(share & FILE_SHARE_WRITE)));
}

bool ReadsData(DWORD access) {
    return (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
}

bool WritesData(DWORD access) {
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

namespace endpoints {
namespace {

struct Table {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Binding>> bindings;  // by normalized path
};

Table& TheTable() {
    static Table* table = new Table;  // never destroyed: usable from static destructors
    return *table;
}

// "\\.\X" and "\\?\X" name the same object; case does not matter.
std::string Normalize(const std::string& path) {
    std::string p = path;
    // Only the 4-character prefix is stripped: \\.\Disk0 and \\?\disk0 both become DISK0, while a
    // path without the prefix is only upper-cased.
    if (p.size() >= 4 && p[0] == '\\' && p[1] == '\\' && (p[2] == '.' || p[2] == '?') &&
        p[3] == '\\')
        p = p.substr(4);
    return text::Upper(p);
}

}  // namespace

DWORD Binding::Admit(const EndpointRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    // The request is recorded before any fault rule is checked, so a request failed by a rule
    // still shows up in RequestsTo.
    if (endpoint->KeepsRecord())
        RecordBounded(&requests, &recordedBytes, request,
                      [](const EndpointRequest& r) { return r.input.size(); });
    // Rules are tried in the order added, and the first match decides. A rule with remaining 0 is
    // spent; a negative count never decrements, so it fails every match. FailRequests(path, 0,
    // err, 2) fails the next two requests of any kind, and a nonzero code matches only IoControl
    // requests with that code.
    for (FaultRule& rule : faults) {
        if (rule.remaining == 0) continue;
        if (rule.code != 0 &&
            (request.kind != EndpointRequest::kIoControl || rule.code != request.code))
            continue;
        if (rule.remaining > 0) --rule.remaining;
        return rule.error;
    }
    return ERROR_SUCCESS;
}

std::shared_ptr<Binding> Find(const std::string& path) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.bindings.find(Normalize(path));
    return it == t.bindings.end() ? nullptr : it->second;
}

}  // namespace endpoints

void BindEndpoint(const std::string& path, std::shared_ptr<Endpoint> endpoint) {
    auto& t = endpoints::TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto& slot = t.bindings[endpoints::Normalize(path)];
    // The replaced binding is flagged unbound under its own lock, and a fresh Binding takes its
    // slot rather than being reused, so holders of the old one see it retired and the new one
    // starts with no requests or faults.
    if (slot) {
        std::lock_guard<std::mutex> bindingLock(slot->mutex);
        slot->bound = false;
    }
    slot = std::make_shared<endpoints::Binding>();
    slot->path = path;
    slot->endpoint = std::move(endpoint);
}

void UnbindEndpoint(const std::string& path) {
    auto& t = endpoints::TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.bindings.find(endpoints::Normalize(path));
    if (it == t.bindings.end()) return;
    {
        std::lock_guard<std::mutex> bindingLock(it->second->mutex);
        it->second->bound = false;
    }
    t.bindings.erase(it);
}

std::shared_ptr<Endpoint> FindEndpoint(const std::string& path) {
    auto binding = endpoints::Find(path);
    return binding ? binding->endpoint : nullptr;
}

// Does nothing when no endpoint is bound at path, so rules cannot be set up before binding.
void FailRequests(const std::string& path, DWORD code, DWORD error, int count) {
    auto binding = endpoints::Find(path);
    if (!binding) return;
    std::lock_guard<std::mutex> lock(binding->mutex);
    binding->faults.push_back(endpoints::FaultRule{code, error, count});
}

std::vector<EndpointRequest> RequestsTo(const std::string& path) {
    auto binding = endpoints::Find(path);
    if (!binding) return {};
    std::lock_guard<std::mutex> lock(binding->mutex);
    return binding->requests;
}

void ResetEndpoints() {
    auto& t = endpoints::TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto& entry : t.bindings) {
        std::lock_guard<std::mutex> bindingLock(entry.second->mutex);
        entry.second->bound = false;
    }
    t.bindings.clear();
}

}  // namespace vxsim
