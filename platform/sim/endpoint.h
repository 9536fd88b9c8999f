// Endpoints of the simulated machine: whatever a device path opens. CreateFileA finds the
// endpoint bound to the path (case-insensitive; "\\.\" and "\\?\" name the same namespace) and
// the handle's ReadFile, WriteFile, SetFilePointer and DeviceIoControl calls reach it here.
//
// Contract for implementations (host controllers and hubs now; SCSI targets, HID devices and
// volumes later; a live source may bind real devices the same way):
//   - Every method returns a Win32 error code: ERROR_SUCCESS, or what GetLastError should then
//     report (the kernel32 layer turns it into FALSE + SetLastError).
//   - Open is called for each successful CreateFileA (access, share mode and flags as given);
//     refuse with e.g. ERROR_SHARING_VIOLATION or ERROR_ACCESS_DENIED. Optional: default allows.
//     Close is called once for each handle closed. Optional.
//   - IoControl answers a control request. For METHOD_BUFFERED codes the kernel32 layer does
//     what Windows' I/O manager does: `in` is a private copy of the caller's input, `out` is a
//     system buffer of outSize bytes that starts as a copy of the input (requests whose input
//     and output are one record see their input there). Set *bytesReturned (at most outSize);
//     only that many bytes are copied back to the caller. Other methods get the caller's
//     buffers directly. Optional: default ERROR_INVALID_FUNCTION.
//   - Read and Write move bytes at the handle's file position (the layer keeps the position and
//     advances it by the bytes transferred). Optional: default ERROR_INVALID_FUNCTION.
//   - Cancel is CancelIo on a handle of this endpoint. Optional.
//   - Endpoints that keep state per handle (share modes, which handle holds a lock) override
//     the Handle* forms instead: the kernel32 layer calls those, with the handle's HandleContext
//     (its CreateFileA arguments and a serial number of its own); their defaults call the plain
//     forms above. The layer has already refused a ReadFile on a handle without read access and
//     a WriteFile without write access (ERROR_ACCESS_DENIED), as Windows does.
//   - HandleReadOverlapped is ReadFile with an OVERLAPPED record on a handle opened with
//     FILE_FLAG_OVERLAPPED (after the same access check). Either answer now, as HandleRead does
//     (ERROR_SUCCESS with the bytes in the buffer and *bytesRead set, or an error: then nothing
//     was written and the caller's event stays reset, as when a driver fails a request at once),
//     or keep the request and return ERROR_IO_PENDING: then call its Complete exactly once
//     later, from any thread, after the bytes are in its buffer and never touching the buffer
//     afterwards. Optional: the default answers with HandleRead.
//   - HandleCancelRead is CancelIo (or CloseHandle) reaching a read the endpoint keeps: complete
//     it with ERROR_OPERATION_ABORTED, now or later, unless it has completed already. Optional:
//     the default keeps no reads.
// Methods may be called from any thread; an endpoint guards its own state.
//
// The layer also gives every binding, whatever its endpoint, a request record and fault rules
// (FailRequests), so tests can assert on the wire and inject failures without endpoint code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace vxsim {

// One open handle as an endpoint sees it: what CreateFileA was asked for, and a number that is
// the handle's alone (never reused) while it is open.
struct HandleContext {
    DWORD access = 0;
    DWORD share = 0;
    DWORD flags = 0;
    ULONGLONG serial = 0;
};

// Whether an access mask reaches a file's data, as Windows' share checks count it: read data
// (GENERIC_READ, GENERIC_ALL, FILE_READ_DATA) and write data (GENERIC_WRITE, GENERIC_ALL,
// FILE_WRITE_DATA, FILE_APPEND_DATA). An open with neither takes no part in share checks.
bool ReadsData(DWORD access);
bool WritesData(DWORD access);

// Whether an open asking for `access` with `share` may stand beside the open handle `held`, as
// Windows' share check decides it.
bool SharesWith(DWORD access, DWORD share, const HandleContext& held);

// One overlapped ReadFile as the endpoint sees it (see HandleReadOverlapped above).
class OverlappedRead {
public:
    OverlappedRead(const HandleContext& handle, void* buffer, DWORD size, ULONGLONG offset,
                   DWORD thread)
        : handle(handle), buffer(buffer), size(size), offset(offset), thread(thread) {}
    virtual ~OverlappedRead() = default;
    // Completes the request for its caller: the OVERLAPPED record gets the status and the byte
    // count, its event is signalled. error is ERROR_SUCCESS or the Win32 error of the read.
    virtual void Complete(DWORD error, DWORD bytes) = 0;

    const HandleContext handle;  // the handle it was issued on
    void* const buffer;
    const DWORD size;
    const ULONGLONG offset;
    const DWORD thread;  // the issuing thread: CancelIo cancels only that thread's reads
};

class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual DWORD Open(DWORD access, DWORD share, DWORD flags);
    virtual void Close();
    virtual DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                            DWORD* bytesReturned);
    virtual DWORD Read(ULONGLONG offset, void* buffer, DWORD size, DWORD* bytesRead);
    virtual DWORD Write(ULONGLONG offset, const void* buffer, DWORD size, DWORD* bytesWritten);
    virtual void Cancel();
    // Whether the layer keeps a record of every request (RequestsTo). Endpoints of a real
    // device (the live source) say no: a program that runs for days would keep them all.
    virtual bool KeepsRecord() const;

    // Handle-aware forms (see above); the defaults call the plain forms.
    virtual DWORD HandleOpen(const HandleContext& handle);
    virtual void HandleClose(const HandleContext& handle);
    virtual DWORD HandleIoControl(const HandleContext& handle, DWORD code, const void* in,
                                  DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned);
    virtual DWORD HandleRead(const HandleContext& handle, ULONGLONG offset, void* buffer,
                             DWORD size, DWORD* bytesRead);
    virtual DWORD HandleWrite(const HandleContext& handle, ULONGLONG offset, const void* buffer,
                              DWORD size, DWORD* bytesWritten);
    virtual DWORD HandleReadOverlapped(const std::shared_ptr<OverlappedRead>& read,
                                       DWORD* bytesRead);
    virtual void HandleCancelRead(const std::shared_ptr<OverlappedRead>& read);
};

// What reached an endpoint, in order (before fault rules are applied); the latest requests are
// kept (RecordBounded).
struct EndpointRequest {
    enum Kind { kIoControl, kRead, kWrite };
    Kind kind = kIoControl;
    DWORD code = 0;     // control code (kIoControl)
    DWORD inSize = 0;   // input bytes (kIoControl), bytes to write (kWrite)
    DWORD outSize = 0;  // output bytes (kIoControl), bytes to read (kRead)
    std::vector<BYTE> input;
};

// Appends an entry to a record of requests that keeps the latest ones only: at most 8192
// entries and 8 MiB of payload (payload(entry) tells an entry's bytes), so a long run (a soak,
// a benchmark) never grows it without end. The oldest half goes when either bound is reached.
template <class T, class Payload>
void RecordBounded(std::vector<T>* record, size_t* bytes, T entry, Payload payload) {
    constexpr size_t kMaxEntries = 8192;
    constexpr size_t kMaxBytes = 8u << 20;
    if (record->size() >= kMaxEntries || *bytes >= kMaxBytes) {
        const size_t drop = record->size() / 2;
        for (size_t i = 0; i < drop; ++i) *bytes -= payload((*record)[i]);
        record->erase(record->begin(), record->begin() + static_cast<std::ptrdiff_t>(drop));
    }
    *bytes += payload(entry);
    record->push_back(std::move(entry));
}

// Binds (or rebinds) a path such as "\\.\HCD0" or "\\?\usb#root_hub20#...". Paths compare
// without regard to case or to which of the two prefixes is used.
void BindEndpoint(const std::string& path, std::shared_ptr<Endpoint> endpoint);
// The path no longer opens; handles already open get ERROR_DEVICE_NOT_CONNECTED from then on.
void UnbindEndpoint(const std::string& path);
std::shared_ptr<Endpoint> FindEndpoint(const std::string& path);
// The endpoint a device handle of the stand-in (CreateFileA) was opened on, also once its path
// is gone; null for any other handle.
std::shared_ptr<Endpoint> EndpointOfHandle(HANDLE handle);

// Fails the next `count` control requests with this code (all of them when count < 0) on the
// endpoint at `path` with `error`, before the endpoint sees them. Code 0 matches any request,
// reads and writes included.
void FailRequests(const std::string& path, DWORD code, DWORD error, int count = -1);
std::vector<EndpointRequest> RequestsTo(const std::string& path);

// Unbinds everything (open handles then fail as above).
void ResetEndpoints();

}  // namespace vxsim
