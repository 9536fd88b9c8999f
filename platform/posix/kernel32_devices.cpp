// Device files, code pages and the version query of the POSIX stand-in. Device paths are served
// by the simulated machine's endpoints; buffered control requests pass through a system buffer
// as Windows' I/O manager does, so an endpoint can never write past what the caller offered.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/kernel32_objects.h"
#include "platform/sim/endpoint_table.h"
#include "platform/sim/faults.h"
#include "platform/sim/handles.h"
#include "platform/sim/version.h"
#include "platform/sim/waits.h"
#include "platform/win32.h"

namespace {

// ---- what OVERLAPPED.Internal holds: NTSTATUS values and their Win32 errors ---------------
constexpr DWORD kStatusSuccess = 0x00000000;
// StatusOf puts the low 16 bits of an unlisted error into this form, and ErrorOf knows a status as
// this form by its top 16 bits and takes those bits back.
constexpr DWORD kFacilityWin32 = 0xC0070000;  // an NTSTATUS that carries a Win32 error as is

// One NTSTATUS and the Win32 error it maps to. The table is searched in both directions and the
// first match wins, so a status or an error listed twice would only ever map to its first entry.
struct StatusPair {
    DWORD status;
    DWORD error;
};
const StatusPair kStatusErrors[] = {
    {0xC0000120, ERROR_OPERATION_ABORTED},     // STATUS_CANCELLED
    {0xC000009D, ERROR_DEVICE_NOT_CONNECTED},  // STATUS_DEVICE_NOT_CONNECTED
    {0xC0000206, ERROR_INVALID_USER_BUFFER},   // STATUS_INVALID_BUFFER_SIZE
    {0xC000000D, ERROR_INVALID_PARAMETER},     // STATUS_INVALID_PARAMETER
    {0xC0000010, ERROR_INVALID_FUNCTION},      // STATUS_INVALID_DEVICE_REQUEST
    {0xC0000001, ERROR_GEN_FAILURE},           // STATUS_UNSUCCESSFUL
    {0xC0000008, ERROR_INVALID_HANDLE},        // STATUS_INVALID_HANDLE
};

// Gives the status that goes into OVERLAPPED.Internal. Success gives zero, a listed error gives
// its status, and any other error gives the facility form: ERROR_ACCESS_DENIED (5) becomes
// 0xC0070005. Only the low 16 bits of the error survive.
DWORD StatusOf(DWORD error) {
    if (error == ERROR_SUCCESS) return kStatusSuccess;
    for (const StatusPair& p : kStatusErrors)
        if (p.error == error) return p.status;
    return kFacilityWin32 | (error & 0xFFFF);
}

// Reverses StatusOf. A listed status gives its error, and a facility-form status gives its low
// bits back, so 0xC0070005 gives 5. Anything else gives ERROR_GEN_FAILURE. GetOverlappedResult
// calls this only for statuses that IsFailure accepts.
DWORD ErrorOf(DWORD status) {
    for (const StatusPair& p : kStatusErrors)
        if (p.status == status) return p.error;
    if ((status & 0xFFFF0000) == kFacilityWin32) return status & 0xFFFF;
    return ERROR_GEN_FAILURE;
}

// Only the two severity bits are tested. Success and any status without both bits set therefore
// count as a result without error.
bool IsFailure(DWORD status) {
    return (status & 0xC0000000) == 0xC0000000;
}

// One overlapped read in flight. Its record and event change under the wait lock.
class PendingRead : public vxsim::OverlappedRead {
public:
    // The calling thread's id is stored with the read, so CancelIo can pick out only the reads
    // that this thread started.
    PendingRead(const vxsim::HandleContext& handle, void* buffer, DWORD size, ULONGLONG offset,
                LPOVERLAPPED overlapped, std::shared_ptr<vxsim::kernel::Event> event)
        : OverlappedRead(handle, buffer, size, offset, GetCurrentThreadId()),
          overlapped(overlapped),
          event(std::move(event)) {}
    void Complete(DWORD error, DWORD bytes) override;

    // The caller's record, written when the read completes. It must stay valid until the read
    // completes or is cancelled.
    LPOVERLAPPED const overlapped;
    // Null when the caller gave no hEvent. GetOverlappedResult then waits on the record's status
    // instead.
    const std::shared_ptr<vxsim::kernel::Event> event;
    // Set under the wait lock by the first completion, or by an immediate failure in
    // ReadOverlapped. Any later Complete call returns at once, so a read completes at most once.
    bool done = false;
};

// Every read in flight, and how often a read was started on a record still in flight.
struct InFlight {
    // The list holds each read through a shared_ptr, so the read stays alive while it is in flight
    // even if the endpoint drops its own reference.
    std::vector<std::shared_ptr<PendingRead>> reads;
    // Counted when a read is started with an OVERLAPPED pointer that another read in flight
    // already uses. The read is still started. OverlappedReuses reads this count and
    // ResetOverlappedReads sets it back to zero.
    size_t reuses = 0;
};

InFlight& TheInFlight() {
    static InFlight* inFlight = new InFlight;  // never destroyed: usable from static destructors
    return *inFlight;
}

// Fills the record, signals the event and leaves the in-flight list in one critical section. A
// waiter that wakes on the event therefore sees the final Internal and InternalHigh. The byte
// count is clamped to the read's size: an endpoint that reports 100 bytes for a 64-byte read
// records 64.
void PendingRead::Complete(DWORD error, DWORD bytes) {
    {
        std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
        if (done) return;
        done = true;
        overlapped->InternalHigh = std::min(bytes, size);
        overlapped->Internal = StatusOf(error);
        if (event) event->signaled = true;
        // Removal is by pointer identity. If the read was already removed, nothing matches and the
        // list stays as it is.
        auto& reads = TheInFlight().reads;
        reads.erase(
            std::remove_if(reads.begin(), reads.end(),
                           [&](const std::shared_ptr<PendingRead>& r) { return r.get() == this; }),
            reads.end());
    }
    // Called after the lock is released. It wakes every waiter in GetOverlappedResult so that each
    // one checks its condition again.
    vxsim::waits::NotifyAll();
}

// An open device handle. It holds the endpoint binding, the context the endpoint saw at open time,
// and a position for transfers on handles that are not overlapped.
class DeviceFile : public vxsim::handles::Object {
public:
    DeviceFile(std::shared_ptr<vxsim::endpoints::Binding> binding,
               const vxsim::HandleContext& context)
        : binding(std::move(binding)), context(context) {}
    void OnClose() override {
        // The handle's reads in flight end before the handle does.
        for (auto& read : ReadsInFlight(0)) binding->endpoint->HandleCancelRead(read);
        // The endpoint is told of the close only after every read on the handle has been
        // cancelled. It therefore never gets a cancel for a serial it already closed.
        binding->endpoint->HandleClose(context);
    }
    // This handle's reads in flight (issued by `thread`, or by any thread for 0).
    std::vector<std::shared_ptr<vxsim::OverlappedRead>> ReadsInFlight(DWORD thread) {
        // Copies are taken under the wait lock and handed back, so callers call into the endpoint
        // without holding that lock. PendingRead::Complete takes the same lock.
        std::vector<std::shared_ptr<vxsim::OverlappedRead>> out;
        std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
        // Reads are matched by handle serial. Serials come from a counter that only increases, so
        // two handles never share one.
        for (auto& read : TheInFlight().reads)
            if (read->handle.serial == context.serial && (thread == 0 || read->thread == thread))
                out.push_back(read);
        return out;
    }

    std::shared_ptr<vxsim::endpoints::Binding> binding;
    const vxsim::HandleContext context;
    // Keeps Transfer and SetFilePointer from racing on position for the same handle.
    std::mutex mutex;
    // Transfer starts from this offset unless it is given a record, and afterwards sets it to the
    // start offset plus the bytes moved. A transfer at a record's offset therefore moves it too.
    ULONGLONG position = 0;
};

// Serial numbers of open handles, as endpoints see them.
std::atomic<ULONGLONG> g_nextHandleSerial{1};

// The bound flag is read under the binding's own mutex. When a device is no longer bound, opens
// fail with ERROR_FILE_NOT_FOUND and I/O fails with ERROR_DEVICE_NOT_CONNECTED.
bool StillThere(const vxsim::endpoints::Binding& binding) {
    std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(binding.mutex));
    return binding.bound;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

// Null for any handle that is not a DeviceFile, including handles that are closed or unknown.
std::shared_ptr<vxsim::Endpoint> vxsim::EndpointOfHandle(HANDLE handle) {
    auto file = vxsim::handles::LookupAs<DeviceFile>(handle);
    return file ? file->binding->endpoint : nullptr;
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE) {
    if (!lpFileName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A nonzero result from the fault point fails the open with that error before any endpoint is
    // looked up.
    if (DWORD e = vxsim::faults::Point("CreateFileA", ERROR_ACCESS_DENIED)) {
        SetLastError(e);
        return INVALID_HANDLE_VALUE;
    }
    auto binding = vxsim::endpoints::Find(lpFileName);
    if (!binding || !StillThere(*binding)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A device that is found already exists, so CREATE_NEW can never succeed. Every other
    // disposition opens the existing device.
    if (dwCreationDisposition == CREATE_NEW) {
        SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    vxsim::HandleContext context;
    context.access = dwDesiredAccess;
    context.share = dwShareMode;
    context.flags = dwFlagsAndAttributes;
    // Post-increment of the atomic gives each open its own serial, starting at 1, even when
    // several threads open at once.
    context.serial = g_nextHandleSerial++;
    // The endpoint sees the full context and may refuse the open. Its error is passed through
    // unchanged and no handle is made.
    DWORD rc = binding->endpoint->HandleOpen(context);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return vxsim::handles::Insert(std::make_shared<DeviceFile>(binding, context));
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    // INVALID_HANDLE_VALUE is refused before the table lookup. Closing an unknown handle, or one
    // already closed, fails the same way.
    if (hObject == INVALID_HANDLE_VALUE || !vxsim::handles::Close(hObject))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    auto file = vxsim::handles::LookupAs<DeviceFile>(hDevice);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    // Windows requires the count for synchronous requests (it would fault writing it).
    if (!lpBytesReturned && !lpOverlapped) return Fail(ERROR_INVALID_PARAMETER);
    if ((nInBufferSize && !lpInBuffer) || (nOutBufferSize && !lpOutBuffer))
        return Fail(ERROR_NOACCESS);
    // Zeroed before the fault and access checks, so every failure after this line reports 0 bytes.
    if (lpBytesReturned) *lpBytesReturned = 0;
    if (DWORD e = vxsim::faults::Point("DeviceIoControl", ERROR_GEN_FAILURE)) return Fail(e);
    // The I/O manager's check: a control code names the access it needs, which the handle
    // must have been opened with.
    const DWORD dwNeeds = (dwIoControlCode >> 14) & 3;
    if (((dwNeeds & FILE_READ_ACCESS) && !vxsim::ReadsData(file->context.access)) ||
        ((dwNeeds & FILE_WRITE_ACCESS) && !vxsim::WritesData(file->context.access)))
        return Fail(ERROR_ACCESS_DENIED);
    auto& binding = *file->binding;
    if (!StillThere(binding)) return Fail(ERROR_DEVICE_NOT_CONNECTED);

    // The input is copied into the request, so Admit sees the caller's bytes as they were at call
    // time.
    vxsim::EndpointRequest request;
    request.kind = vxsim::EndpointRequest::kIoControl;
    request.code = dwIoControlCode;
    request.inSize = nInBufferSize;
    request.outSize = nOutBufferSize;
    if (nInBufferSize) {
        const BYTE* in = static_cast<const BYTE*>(lpInBuffer);
        request.input.assign(in, in + nInBufferSize);
    }
    // Admit can refuse the request before the endpoint sees it. Then rc carries the refusal and
    // returned stays 0.
    DWORD rc = binding.Admit(request);
    DWORD returned = 0;
    if (rc == ERROR_SUCCESS) {
        if (METHOD_FROM_CTL_CODE(dwIoControlCode) == METHOD_BUFFERED) {
            // A zero-filled system buffer sized to the larger of the two sizes plus one byte,
            // holding a copy of the input. With 8 bytes in and 4 out it has 9 bytes. The endpoint
            // writes here and not to the caller's buffer.
            std::vector<BYTE> system(std::max(nInBufferSize, nOutBufferSize) + 1, 0);
            if (nInBufferSize) std::memcpy(system.data(), request.input.data(), nInBufferSize);
            rc = binding.endpoint->HandleIoControl(file->context, dwIoControlCode,
                                                   request.input.data(), nInBufferSize,
                                                   system.data(), nOutBufferSize, &returned);
            returned = std::min(returned, nOutBufferSize);
            // ERROR_MORE_DATA still copies the partial output back. Any other error discards what
            // the endpoint wrote and reports 0 bytes.
            if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
                if (returned) std::memcpy(lpOutBuffer, system.data(), returned);
            } else {
                returned = 0;
            }
        } else {
            // Other methods give the endpoint the caller's buffers directly. Only the reported
            // count is clamped here.
            rc = binding.endpoint->HandleIoControl(file->context, dwIoControlCode, lpInBuffer,
                                                   nInBufferSize, lpOutBuffer, nOutBufferSize,
                                                   &returned);
            returned = std::min(returned, nOutBufferSize);
        }
    }
    if (lpBytesReturned) *lpBytesReturned = returned;
    // The call always finishes before returning. A given record still receives the final status
    // and count, so GetOverlappedResult does not wait on it.
    if (lpOverlapped) {
        lpOverlapped->Internal = StatusOf(rc);
        lpOverlapped->InternalHigh = returned;
    }
    // ERROR_MORE_DATA also returns FALSE, with the partial count already stored in lpBytesReturned
    // and the record.
    if (rc != ERROR_SUCCESS) return Fail(rc);
    return TRUE;
}

namespace {

// What ReadFile and WriteFile share: the handle must have been opened for the direction
// (hasAccess), the request is recorded and admitted, the bytes move at the handle's position (or
// at the overlapped offset), and the position advances by what moved. move(context, offset,
// &done) is the endpoint's HandleRead or HandleWrite.
template <typename Move>
BOOL Transfer(const char* call, HANDLE hFile, const vxsim::EndpointRequest& request,
              bool (*hasAccess)(DWORD), DWORD nBytes, const void* pBuffer, LPDWORD lpDone,
              LPOVERLAPPED lpOverlapped, Move move) {
    auto file = vxsim::handles::LookupAs<DeviceFile>(hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    // A synchronous call must get a count pointer. A record alone is enough, because the result is
    // then stored in it.
    if (!lpDone && !lpOverlapped) return Fail(ERROR_INVALID_PARAMETER);
    if (!hasAccess(file->context.access)) return Fail(ERROR_ACCESS_DENIED);
    if (nBytes && !pBuffer) return Fail(ERROR_NOACCESS);
    if (lpDone) *lpDone = 0;
    if (DWORD e = vxsim::faults::Point(call, ERROR_IO_DEVICE)) return Fail(e);
    auto& binding = *file->binding;
    if (!StillThere(binding)) return Fail(ERROR_DEVICE_NOT_CONNECTED);
    // A refusal does not return early. It skips the endpoint, so done stays 0, and it still
    // updates the position and the record below.
    DWORD rc = binding.Admit(request);
    DWORD done = 0;
    // The handle's mutex is held across the endpoint call. Transfers on one handle therefore run
    // one at a time and see a consistent position.
    std::lock_guard<std::mutex> lock(file->mutex);
    ULONGLONG offset = file->position;
    if (lpOverlapped)
        offset = (static_cast<ULONGLONG>(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset;
    if (rc == ERROR_SUCCESS) {
        rc = move(*binding.endpoint, file->context, offset, &done);
        done = std::min(done, nBytes);
    }
    // Set even when the endpoint failed, to the start offset plus whatever did move.
    file->position = offset + done;
    if (lpDone) *lpDone = done;
    if (lpOverlapped) {
        lpOverlapped->Internal = StatusOf(rc);
        lpOverlapped->InternalHigh = done;
    }
    if (rc != ERROR_SUCCESS) return Fail(rc);
    return TRUE;
}

}  // namespace

namespace {

// ReadFile on a handle opened for overlapped I/O, with its record.
BOOL ReadOverlapped(DeviceFile& file, LPVOID lpBuffer, DWORD nBytes, LPDWORD lpRead,
                    LPOVERLAPPED lpOverlapped, const vxsim::EndpointRequest& request) {
    // The access check comes before the record is touched, so a handle without read access leaves
    // the caller's record as it was.
    if (!vxsim::ReadsData(file.context.access)) return Fail(ERROR_ACCESS_DENIED);
    std::shared_ptr<vxsim::kernel::Event> event;
    if (lpOverlapped->hEvent != nullptr) {
        event = vxsim::kernel::EventOf(lpOverlapped->hEvent);
        if (!event) return Fail(ERROR_INVALID_HANDLE);
    }
    {
        std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
        // The record is marked pending and the event reset under the wait lock, so a waiter never
        // sees them half-set. A failure from here until the read is added returns with the record
        // still pending.
        lpOverlapped->Internal = STATUS_PENDING;
        lpOverlapped->InternalHigh = 0;
        if (event) event->signaled = false;
    }
    if (lpRead) *lpRead = 0;
    if (nBytes && !lpBuffer) return Fail(ERROR_NOACCESS);
    // A transfer that fails, fails once the system has reset the event (Windows does that before
    // the driver sees the request).
    if (DWORD e = vxsim::faults::Point("ReadFile", ERROR_IO_DEVICE)) return Fail(e);
    auto& binding = *file.binding;
    if (!StillThere(binding)) return Fail(ERROR_DEVICE_NOT_CONNECTED);
    DWORD rc = binding.Admit(request);
    if (rc != ERROR_SUCCESS) return Fail(rc);

    // An overlapped read always uses the record's offset. The handle's position is not read or
    // changed.
    const ULONGLONG offset =
        (static_cast<ULONGLONG>(lpOverlapped->OffsetHigh) << 32) | lpOverlapped->Offset;
    auto read =
        std::make_shared<PendingRead>(file.context, lpBuffer, nBytes, offset, lpOverlapped, event);
    {
        std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
        InFlight& inFlight = TheInFlight();
        for (auto& other : inFlight.reads)
            if (other->overlapped == lpOverlapped) ++inFlight.reuses;
        // The read is listed before the endpoint sees it. A completion raised by the endpoint,
        // even during the call below, can then find the read and remove it.
        inFlight.reads.push_back(read);
    }
    DWORD done = 0;
    // The endpoint has three outcomes: pending, failure, or success with a byte count.
    rc = binding.endpoint->HandleReadOverlapped(read, &done);
    // The read stays listed. Its result arrives later through Complete, or it ends through a
    // cancel.
    if (rc == ERROR_IO_PENDING) return Fail(ERROR_IO_PENDING);
    if (rc != ERROR_SUCCESS) {
        // Failed at once: nothing completes, the record and the event stay as set above.
        std::lock_guard<std::mutex> guard(vxsim::waits::Lock());
        // Marked done, so a late Complete from the endpoint is ignored.
        read->done = true;
        auto& reads = TheInFlight().reads;
        reads.erase(std::remove(reads.begin(), reads.end(), read), reads.end());
        SetLastError(rc);
        return FALSE;
    }
    done = std::min(done, nBytes);
    // An immediate success goes through Complete as well. The record, the event and the waiters
    // are then updated exactly as for a later completion.
    read->Complete(ERROR_SUCCESS, done);
    if (lpRead) *lpRead = done;
    return TRUE;
}

}  // namespace

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    // The overlapped path is taken only when a record is given and the handle was opened with
    // FILE_FLAG_OVERLAPPED. Otherwise Transfer runs synchronously, using the record's offset if
    // there is one. An unknown handle also goes to Transfer, which fails it.
    if (lpOverlapped != nullptr) {
        auto file = vxsim::handles::LookupAs<DeviceFile>(hFile);
        if (file && (file->context.flags & FILE_FLAG_OVERLAPPED)) {
            vxsim::EndpointRequest request;
            request.kind = vxsim::EndpointRequest::kRead;
            request.outSize = nNumberOfBytesToRead;
            return ReadOverlapped(*file, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                                  lpOverlapped, request);
        }
    }
    vxsim::EndpointRequest request;
    request.kind = vxsim::EndpointRequest::kRead;
    request.outSize = nNumberOfBytesToRead;
    // The lambda captures by reference and is called only inside Transfer, while the captured
    // arguments are still alive.
    return Transfer("ReadFile", hFile, request, &vxsim::ReadsData, nNumberOfBytesToRead, lpBuffer,
                    lpNumberOfBytesRead, lpOverlapped,
                    [&](vxsim::Endpoint& endpoint, const vxsim::HandleContext& context,
                        ULONGLONG offset, DWORD* done) {
                        return endpoint.HandleRead(context, offset, lpBuffer, nNumberOfBytesToRead,
                                                   done);
                    });
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    vxsim::EndpointRequest request;
    request.kind = vxsim::EndpointRequest::kWrite;
    request.inSize = nNumberOfBytesToWrite;
    // Input is copied only when there is a buffer. A null buffer with a nonzero size then fails in
    // Transfer with ERROR_NOACCESS.
    if (nNumberOfBytesToWrite && lpBuffer) {
        const BYTE* in = static_cast<const BYTE*>(lpBuffer);
        request.input.assign(in, in + nNumberOfBytesToWrite);
    }
    return Transfer("WriteFile", hFile, request, &vxsim::WritesData, nNumberOfBytesToWrite,
                    lpBuffer, lpNumberOfBytesWritten, lpOverlapped,
                    [&](vxsim::Endpoint& endpoint, const vxsim::HandleContext& context,
                        ULONGLONG offset, DWORD* done) {
                        return endpoint.HandleWrite(context, offset, lpBuffer,
                                                    nNumberOfBytesToWrite, done);
                    });
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    auto file = vxsim::handles::LookupAs<DeviceFile>(hFile);
    if (!file) return Fail(ERROR_INVALID_HANDLE);
    // Cancels only the reads that the calling thread started on this handle. The endpoint-wide
    // Cancel runs afterwards, and the call returns TRUE whatever the endpoint did.
    for (auto& read : file->ReadsInFlight(GetCurrentThreadId()))
        file->binding->endpoint->HandleCancelRead(read);
    file->binding->endpoint->Cancel();
    return TRUE;
}

// The handle is ignored. The result comes from the record alone, and from its event if it has one.
BOOL WINAPI GetOverlappedResult(HANDLE, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr)
        return Fail(ERROR_NOACCESS);
    std::shared_ptr<vxsim::kernel::Event> event;
    if (lpOverlapped->hEvent != nullptr) {
        event = vxsim::kernel::EventOf(lpOverlapped->hEvent);
        if (!event) return Fail(ERROR_INVALID_HANDLE);
    }
    // The lock is held from the pending check to reading the result, so a completion cannot fill
    // the record halfway between them.
    std::unique_lock<std::mutex> lock(vxsim::waits::Lock());
    if (lpOverlapped->Internal == STATUS_PENDING) {
        // Without waiting, a pending record fails with ERROR_IO_INCOMPLETE and the count is not
        // written.
        if (!bWait) return Fail(ERROR_IO_INCOMPLETE);
        if (event) {
            // Windows waits on the record's event, then looks at the record again.
            vxsim::waits::WaitUntil(lock, INFINITE, [&] { return event->signaled; });
            event->Acquire(0);
            // The event was signaled, but the record was not completed, so the result is still
            // incomplete.
            if (lpOverlapped->Internal == STATUS_PENDING) return Fail(ERROR_IO_INCOMPLETE);
        } else {
            // With no event, this waits on the record's status. The NotifyAll in Complete wakes
            // it.
            vxsim::waits::WaitUntil(lock, INFINITE,
                                    [&] { return lpOverlapped->Internal != STATUS_PENDING; });
        }
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    // The count has already been written at this point, so a failed transfer still reports the
    // bytes it moved.
    const DWORD status = static_cast<DWORD>(lpOverlapped->Internal);
    if (IsFailure(status)) return Fail(ErrorOf(status));
    return TRUE;
}

namespace vxsim {
// Read under the wait lock, because reads are started and the count changes under that same lock.
size_t OverlappedReuses() {
    std::lock_guard<std::mutex> guard(waits::Lock());
    return TheInFlight().reuses;
}

namespace waits {
// Drops every record in flight without completing it. The callers' OVERLAPPED structures and
// events are left as they were.
void ResetOverlappedReads() {
    std::lock_guard<std::mutex> guard(Lock());
    TheInFlight().reads.clear();
    TheInFlight().reuses = 0;
}
}  // namespace waits
}  // namespace vxsim

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod) {
    auto file = vxsim::handles::LookupAs<DeviceFile>(hFile);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    if (DWORD e = vxsim::faults::Point("SetFilePointer", ERROR_NOT_READY)) {
        SetLastError(e);
        return INVALID_SET_FILE_POINTER;
    }
    // With a high part, the two halves form one signed 64-bit distance: high -1 and low 0xFFFFFFF0
    // give -16. Without one, the low part is sign-extended on its own.
    LONGLONG distance =
        lpDistanceToMoveHigh
            ? static_cast<LONGLONG>(
                  (static_cast<ULONGLONG>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                  static_cast<DWORD>(lDistanceToMove))
            : static_cast<LONGLONG>(lDistanceToMove);
    std::lock_guard<std::mutex> lock(file->mutex);
    LONGLONG base = 0;
    // FILE_BEGIN counts from 0 and FILE_CURRENT from the handle's position. FILE_END and any other
    // method are refused.
    if (dwMoveMethod == FILE_CURRENT) {
        base = static_cast<LONGLONG>(file->position);
    } else if (dwMoveMethod != FILE_BEGIN) {
        // Devices have no end to move from.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    LONGLONG target = base + distance;
    // A negative target is refused and the position stays as it was.
    if (target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    file->position = static_cast<ULONGLONG>(target);
    // The high half goes back through the pointer and the low half is returned: 0x100000010
    // returns 0x10 with high 1. The success code in the last error tells a real low part of
    // 0xFFFFFFFF apart from failure.
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(target >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(target & 0xFFFFFFFFu);
}

// ---- code pages ---------------------------------------------------------------------------
namespace {

// Every accepted code page is converted as UTF-8. Any other code page is refused as a parameter
// error.
bool KnownCodePage(UINT cp) {
    return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_UTF8;
}

// Standard UTF-8 encoding: U+00E9 becomes 0xC3 0xA9, and anything from U+10000 up takes four
// bytes.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at s[i..n); 0 bytes consumed means an invalid lead or sequence
// (the caller then takes one byte as invalid).
size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t* cp) {
    // Callers only call with at least one byte left, so s[0] is in range.
    unsigned char c = s[0];
    size_t len;
    char32_t value, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, value = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, value = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, value = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input counts as invalid.
    if (len > n) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (s[k] & 0x3F);
    }
    // Rejects overlong forms (0xC0 0x80 decodes to 0, below the 0x80 minimum), values above
    // U+10FFFF and surrogate values.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return len;
}

}  // namespace

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) {
    // A length of zero is a parameter error. A negative length means the input ends at its
    // terminator.
    if (!KnownCodePage(CodePage) || !lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const bool utf8 = CodePage == CP_UTF8;
    if (utf8 && (lpDefaultChar || lpUsedDefaultChar)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // UTF-8 accepts only WC_ERR_INVALID_CHARS as a flag. Other code pages do not check flags.
    if (utf8 && (dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS))) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t count;
    if (cchWideChar < 0) {
        count = 0;
        while (lpWideCharStr[count]) ++count;
        // The terminator is counted, so the returned size includes the terminating NUL byte.
        ++count;  // the terminator is converted too
    } else {
        count = static_cast<size_t>(cchWideChar);
    }
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
    std::string out;
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        char32_t cp = lpWideCharStr[i];
        bool invalid = false;
        // A high surrogate followed by a low one becomes a single code point: D83D DE00 gives
        // 0x1F600, which is four UTF-8 bytes.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && lpWideCharStr[i + 1] >= 0xDC00 &&
            lpWideCharStr[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lpWideCharStr[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A lone surrogate, or a high surrogate at the end of the input, is invalid.
            invalid = true;
        }
        if (!invalid) {
            AppendUtf8(out, cp);
        } else if (utf8) {
            if (dwFlags & WC_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            AppendUtf8(out, 0xFFFD);
        } else {
            // Other code pages write one byte for an invalid unit: the default character, or '?'
            // when none is given.
            out.push_back(lpDefaultChar ? lpDefaultChar[0] : '?');
            if (lpUsedDefaultChar) *lpUsedDefaultChar = TRUE;
        }
        // Checked after each character. On overflow the call fails, and the whole characters
        // already copied stay in the buffer. With a size of 0 the call only counts bytes.
        if (cbMultiByte > 0 && out.size() > static_cast<size_t>(cbMultiByte)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        if (cbMultiByte > 0 && out.size() > written) {
            // Whole characters go out as they are made, as Windows fills the buffer.
            std::memcpy(lpMultiByteStr + written, out.data() + written, out.size() - written);
            written = out.size();
        }
    }
    return static_cast<int>(out.size());
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    // Same argument rules as the reverse direction, but the output count is in UTF-16 units.
    if (!KnownCodePage(CodePage) || !lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (CodePage == CP_UTF8 && (dwFlags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS))) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const unsigned char* s = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    // A negative length means strlen plus one, so the terminator is converted and counted.
    size_t n = cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::u16string out;
    size_t i = 0;
    while (i < n) {
        char32_t cp = 0;
        size_t len = DecodeUtf8(s + i, n - i, &cp);
        // Each undecodable byte becomes one U+FFFD. A truncated 0xE2 0x82 gives two, because after
        // the lead byte fails, 0x82 fails as a lead byte too.
        if (len == 0) {
            if (dwFlags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            cp = 0xFFFD;
            len = 1;
        }
        // Code points from U+10000 up become a surrogate pair, the inverse of the pairing in
        // WideCharToMultiByte.
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    if (cchWideChar == 0) return static_cast<int>(out.size());
    // When the buffer is too small, the first cchWideChar units are still copied before the call
    // fails.
    if (out.size() > static_cast<size_t>(cchWideChar)) {
        std::memcpy(lpWideCharStr, out.data(), static_cast<size_t>(cchWideChar) * sizeof(WCHAR));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(WCHAR));
    return static_cast<int>(out.size());
}

// ---- version ------------------------------------------------------------------------------
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
    // Only the two exact structure sizes are accepted. Any other size fails with
    // ERROR_INSUFFICIENT_BUFFER.
    if (!lpVersionInformation) return Fail(ERROR_NOACCESS);
    const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOA) && size != sizeof(OSVERSIONINFOEXA))
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    vxsim::version::Version v = vxsim::version::Current();
    lpVersionInformation->dwMajorVersion = v.major;
    lpVersionInformation->dwMinorVersion = v.minor;
    lpVersionInformation->dwBuildNumber = v.build;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    // The field is zero-filled first and at most its size minus one characters are copied, so the
    // text always ends in a NUL.
    std::memset(lpVersionInformation->szCSDVersion, 0, sizeof(lpVersionInformation->szCSDVersion));
    std::strncpy(lpVersionInformation->szCSDVersion, v.servicePack,
                 sizeof(lpVersionInformation->szCSDVersion) - 1);
    if (size == sizeof(OSVERSIONINFOEXA)) {
        auto* ex = reinterpret_cast<LPOSVERSIONINFOEXA>(lpVersionInformation);
        // The service-pack major number is the character at index 13 of the service-pack text read
        // as a digit, or 0 when that text is empty.
        ex->wServicePackMajor = static_cast<WORD>(v.servicePack[0] ? v.servicePack[13] - '0' : 0);
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0x100;  // VER_SUITE_SINGLEUSERTS
        ex->wProductType = 1;    // VER_NT_WORKSTATION
        ex->wReserved = 0;
    }
    return TRUE;
}
