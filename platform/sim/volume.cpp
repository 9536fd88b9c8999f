#include "platform/sim/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/sim/desktop.h"
#include "platform/sim/version.h"

namespace vxsim {

namespace {

class ImageMedium : public Medium {
public:
    explicit ImageMedium(SectorImage image) : m_image(std::move(image)) {}
    ULONGLONG Size() const override { return m_image.ByteSize(); }
    bool Read(ULONGLONG offset, void* out, DWORD size) override {
        return m_image.Read(offset, out, size);
    }
    bool Write(ULONGLONG offset, const void* in, DWORD size) override {
        return m_image.Write(offset, in, size);
    }

private:
    SectorImage m_image;
};

class HostFileMedium : public Medium {
public:
    HostFileMedium(int fd, ULONGLONG size) : m_fd(fd), m_size(size) {}
    ~HostFileMedium() override { ::close(m_fd); }
    ULONGLONG Size() const override { return m_size; }
    bool Read(ULONGLONG offset, void* out, DWORD size) override {
        BYTE* p = static_cast<BYTE*>(out);
        while (size > 0) {
            const ssize_t n = ::pread(m_fd, p, size, static_cast<off_t>(offset));
            if (n <= 0) return false;
            p += n;
            offset += static_cast<ULONGLONG>(n);
            size -= static_cast<DWORD>(n);
        }
        return true;
    }
    bool Write(ULONGLONG offset, const void* in, DWORD size) override {
        const BYTE* p = static_cast<const BYTE*>(in);
        while (size > 0) {
            const ssize_t n = ::pwrite(m_fd, p, size, static_cast<off_t>(offset));
            if (n <= 0) return false;
            p += n;
            offset += static_cast<ULONGLONG>(n);
            size -= static_cast<DWORD>(n);
        }
        return true;
    }

private:
    int m_fd;
    ULONGLONG m_size;
};

struct Drive {
    Volume volume;
};

struct VolumeTable {
    std::mutex mutex;
    std::map<char, Drive> drives;  // by upper-case letter
    bool elevated = true;
};

VolumeTable& Table() {
    static VolumeTable* table = new VolumeTable;  // never destroyed: usable from static destructors
    return *table;
}

void StartState();

// The machine starts in its start state (the system drive) before anything asks for drives,
// whether or not vxsim::Reset has run.
std::once_flag& StartFlag() {
    static std::once_flag* flag = new std::once_flag;
    return *flag;
}

void EnsureStarted() {
    std::call_once(StartFlag(), StartState);
}

bool Elevated() {
    VolumeTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.elevated;
}

char Upper(char letter) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
}

DWORD UnitMask(char letter) {
    return 1u << (letter - 'A');
}

bool SharesWrite(const HandleContext& handle) {
    return (handle.share & FILE_SHARE_WRITE) != 0;
}

// Adds the volume to the table and binds its endpoint; no notice.
Volume Insert(const VolumeSpec& spec) {
    const char letter = Upper(spec.letter);
    if (letter < 'A' || letter > 'Z')
        throw std::invalid_argument(std::string("vxsim: no drive letter ") + spec.letter);
    std::shared_ptr<Medium> medium;
    if (!spec.imageFile.empty()) {
        medium = FileMedium(spec.imageFile);
        if (!medium) throw std::invalid_argument("vxsim: cannot open image " + spec.imageFile);
    } else if (spec.image.SectorCount() != 0) {
        medium = MemoryMedium(spec.image);
    }
    Volume volume;
    volume.letter = letter;
    volume.path = std::string("\\\\.\\") + letter + ":";
    volume.driveType = spec.driveType;
    volume.endpoint = std::make_shared<VolumeEndpoint>(std::move(medium), spec.fileSystem);
    VolumeTable& t = Table();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (t.drives.count(letter))
            throw std::invalid_argument(std::string("vxsim: drive ") + letter + ": is in use");
        t.drives[letter] = Drive{volume};
    }
    BindEndpoint(volume.path, volume.endpoint);
    return volume;
}

}  // namespace

std::shared_ptr<Medium> MemoryMedium(SectorImage image) {
    return std::make_shared<ImageMedium>(std::move(image));
}

std::shared_ptr<Medium> FileMedium(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<HostFileMedium>(fd, static_cast<ULONGLONG>(st.st_size));
}

// ---- the endpoint ---------------------------------------------------------------------------

DWORD VolumeEndpoint::Fault::Take() {
    if (count == 0) return ERROR_SUCCESS;
    if (count > 0) --count;
    return error;
}

VolumeEndpoint::VolumeEndpoint(std::shared_ptr<Medium> medium, bool fileSystem)
    : m_medium(std::move(medium)), m_fileSystem(fileSystem), m_mounted(fileSystem) {}

void VolumeEndpoint::Record(VolumeRequest request) {
    request.tick = GetTickCount();
    RecordBounded(&m_requests, &m_recordedBytes, std::move(request),
                  [](const VolumeRequest& r) { return r.data.size(); });
}

DWORD VolumeEndpoint::CheckShare(DWORD access, DWORD share) const {
    for (const HandleContext& held : m_handles)
        if (!SharesWith(access, share, held)) return ERROR_SHARING_VIOLATION;
    return ERROR_SUCCESS;
}

DWORD VolumeEndpoint::Admit(const HandleContext& handle, bool bThisProcess) {
    const bool dataAccess = ReadsData(handle.access) || WritesData(handle.access);
    if (bThisProcess && dataAccess && !Elevated()) return ERROR_ACCESS_DENIED;
    DWORD rc = m_busy.Take();
    if (rc != ERROR_SUCCESS) return rc;
    rc = CheckShare(handle.access, handle.share);
    if (rc != ERROR_SUCCESS) return rc;
    m_handles.push_back(handle);
    // Any open mounts a dismounted file system again.
    m_mounted = m_fileSystem;
    return ERROR_SUCCESS;
}

DWORD VolumeEndpoint::HandleOpen(const HandleContext& handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const DWORD rc = Admit(handle, true);
    VolumeRequest r;
    r.kind = VolumeRequest::kOpen;
    r.handle = handle.serial;
    r.access = handle.access;
    r.share = handle.share;
    r.error = rc;
    Record(std::move(r));
    return rc;
}

void VolumeEndpoint::HandleClose(const HandleContext& handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_handles.begin(), m_handles.end(),
                           [&](const HandleContext& h) { return h.serial == handle.serial; });
    if (it != m_handles.end()) m_handles.erase(it);
    VolumeRequest r;
    r.kind = VolumeRequest::kClose;
    r.handle = handle.serial;
    Record(std::move(r));
}

DWORD VolumeEndpoint::HandleIoControl(const HandleContext& handle, DWORD code, const void*, DWORD,
                                      void*, DWORD, DWORD* bytesReturned) {
    *bytesReturned = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    DWORD rc = ERROR_INVALID_FUNCTION;
    if (code == FSCTL_DISMOUNT_VOLUME) {
        if (!ReadsData(handle.access) && !WritesData(handle.access)) {
            rc = ERROR_ACCESS_DENIED;
        } else {
            rc = m_dismount.Take();
            if (rc == ERROR_SUCCESS) {
                m_mounted = false;
                if (m_busyAfterDismount.count != 0) m_busy = m_busyAfterDismount;
            }
        }
    }
    VolumeRequest r;
    r.kind = VolumeRequest::kIoControl;
    r.handle = handle.serial;
    r.code = code;
    r.error = rc;
    Record(std::move(r));
    return rc;
}

VolumeRequest VolumeEndpoint::BeginTransfer(VolumeRequest::Kind kind, const HandleContext& handle,
                                            ULONGLONG offset, DWORD size) const {
    VolumeRequest r;
    r.kind = kind;
    r.handle = handle.serial;
    r.offset = offset;
    r.length = size;
    if (!m_medium)
        r.error = ERROR_NOT_READY;
    else if (offset % kSectorSize != 0 || size % kSectorSize != 0)
        r.error = ERROR_INVALID_PARAMETER;
    return r;
}

DWORD VolumeEndpoint::HandleRead(const HandleContext& handle, ULONGLONG offset, void* buffer,
                                 DWORD size, DWORD* bytesRead) {
    *bytesRead = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    VolumeRequest r = BeginTransfer(VolumeRequest::kRead, handle, offset, size);
    if (r.error == ERROR_SUCCESS) r.error = m_reads.Take();
    if (r.error == ERROR_SUCCESS) {
        const ULONGLONG end = m_medium->Size();
        DWORD n = offset >= end ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(size, end - offset));
        if (m_readLimit) n = std::min(n, *m_readLimit);
        if (n != 0 && !m_medium->Read(offset, buffer, n)) {
            r.error = ERROR_IO_DEVICE;
            n = 0;
        }
        r.done = n;
        *bytesRead = n;
    }
    const DWORD rc = r.error;
    Record(std::move(r));
    return rc;
}

DWORD VolumeEndpoint::HandleWrite(const HandleContext& handle, ULONGLONG offset, const void* buffer,
                                  DWORD size, DWORD* bytesWritten) {
    *bytesWritten = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    VolumeRequest r = BeginTransfer(VolumeRequest::kWrite, handle, offset, size);
    // The file system owns its sectors while mounted; only a handle that holds the volume
    // (shares no write access) writes past it.
    if (r.error == ERROR_SUCCESS && m_mounted && SharesWrite(handle) &&
        version::Current().major >= 6)
        r.error = ERROR_ACCESS_DENIED;
    if (r.error == ERROR_SUCCESS && (offset > m_medium->Size() || size > m_medium->Size() - offset))
        r.error = ERROR_INVALID_PARAMETER;
    if (r.error == ERROR_SUCCESS) r.error = m_writes.Take();
    if (r.error == ERROR_SUCCESS) {
        DWORD n = size;
        if (m_writeLimit) n = std::min(n, *m_writeLimit);
        if (n != 0 && !m_medium->Write(offset, buffer, n)) {
            r.error = ERROR_IO_DEVICE;
            n = 0;
        }
        r.done = n;
        const BYTE* p = static_cast<const BYTE*>(buffer);
        if (n != 0) r.data.assign(p, p + n);
        *bytesWritten = n;
    }
    const DWORD rc = r.error;
    Record(std::move(r));
    return rc;
}

DWORD VolumeEndpoint::HoldElsewhere(DWORD access, DWORD share, ULONGLONG* id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    HandleContext handle;
    handle.access = access;
    handle.share = share;
    // Serials of the machine's own handles count up from 1; these from the top.
    handle.serial = ~0ULL - m_nextForeign++;
    const DWORD rc = Admit(handle, false);
    if (rc == ERROR_SUCCESS && id != nullptr) *id = handle.serial;
    return rc;
}

void VolumeEndpoint::ReleaseElsewhere(ULONGLONG id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_handles.begin(), m_handles.end(),
                           [&](const HandleContext& h) { return h.serial == id; });
    if (it != m_handles.end()) m_handles.erase(it);
}

void VolumeEndpoint::SetFault(Fault* fault, int count, DWORD error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *fault = Fault{count, error};
}

void VolumeEndpoint::BusyOpens(int count, DWORD error) {
    SetFault(&m_busy, count, error);
}

void VolumeEndpoint::BusyAfterDismount(int count, DWORD error) {
    SetFault(&m_busyAfterDismount, count, error);
}

void VolumeEndpoint::RefuseDismount(int count, DWORD error) {
    SetFault(&m_dismount, count, error);
}

void VolumeEndpoint::FailReads(int count, DWORD error) {
    SetFault(&m_reads, count, error);
}

void VolumeEndpoint::FailWrites(int count, DWORD error) {
    SetFault(&m_writes, count, error);
}

void VolumeEndpoint::CutReads(std::optional<DWORD> bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readLimit = bytes;
}

void VolumeEndpoint::CutWrites(std::optional<DWORD> bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeLimit = bytes;
}

int VolumeEndpoint::OpenHandles() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_handles.size());
}

bool VolumeEndpoint::IsMounted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mounted;
}

std::vector<VolumeRequest> VolumeEndpoint::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void VolumeEndpoint::ClearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
    m_recordedBytes = 0;
}

std::vector<BYTE> VolumeEndpoint::ReadMedium(ULONGLONG offset, size_t size) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<BYTE> out(size, 0);
    if (!m_medium || offset >= m_medium->Size()) return out;
    const size_t n = static_cast<size_t>(std::min<ULONGLONG>(size, m_medium->Size() - offset));
    m_medium->Read(offset, out.data(), static_cast<DWORD>(n));
    return out;
}

// ---- drives ---------------------------------------------------------------------------------

Volume AddVolume(const VolumeSpec& spec) {
    EnsureStarted();
    Volume volume = Insert(spec);
    BroadcastVolumeChange(DBT_DEVICEARRIVAL, UnitMask(volume.letter));
    return volume;
}

void RemoveVolume(char letter) {
    EnsureStarted();
    letter = Upper(letter);
    Volume volume;
    {
        VolumeTable& t = Table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.drives.find(letter);
        if (it == t.drives.end()) return;
        volume = it->second.volume;
        t.drives.erase(it);
    }
    UnbindEndpoint(volume.path);
    BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, UnitMask(letter));
}

std::optional<Volume> FindVolume(char letter) {
    EnsureStarted();
    VolumeTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.drives.find(Upper(letter));
    if (it == t.drives.end()) return std::nullopt;
    return it->second.volume;
}

bool ProcessElevated() {
    EnsureStarted();
    return Elevated();
}

void SetProcessElevated(bool elevated) {
    EnsureStarted();
    VolumeTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.elevated = elevated;
}

namespace volumes {

DWORD LogicalDrives() {
    EnsureStarted();
    VolumeTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    DWORD mask = 0;
    for (const auto& entry : t.drives) mask |= UnitMask(entry.first);
    return mask;
}

UINT DriveType(char letter) {
    EnsureStarted();
    VolumeTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.drives.find(Upper(letter));
    return it == t.drives.end() ? DRIVE_NO_ROOT_DIR : it->second.volume.driveType;
}

void ResetVolumes() {
    std::call_once(StartFlag(), [] {});
    StartState();
}

}  // namespace volumes

namespace {

void StartState() {
    {
        VolumeTable& t = Table();
        std::lock_guard<std::mutex> lock(t.mutex);
        for (const auto& entry : t.drives) UnbindEndpoint(entry.second.volume.path);
        t.drives.clear();
        t.elevated = true;
    }
    // The system drive: a fixed volume the system keeps open.
    VolumeSpec system;
    system.letter = 'C';
    system.driveType = DRIVE_FIXED;
    system.image = SectorImage(64ULL * 1024 * 1024 * 2);  // 64 GiB, sparse
    Volume c = Insert(system);
    c.endpoint->HoldElsewhere(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr);
}

}  // namespace

}  // namespace vxsim
