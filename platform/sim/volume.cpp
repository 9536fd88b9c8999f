/*
 * Simulates drive letters and their volumes. A table maps each letter to a VolumeEndpoint bound at
 * its \\.\X: path, whose medium is either an in-memory sector image or a host file. The endpoint
 * decides each open against elevation, armed faults, the sharing of handles already held and the
 * files open on its file system. It then serves sector-aligned reads and writes clipped to the
 * volume's extent, and records every request. Holders outside the program are modelled with
 * serials counted down from the top. The drive-table functions first run EnsureStarted, so drive
 * C: exists before any use.
 */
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

// A medium over a SectorImage held by value; sizes and transfers are whatever the image reports.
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
    // Owns fd and closes it on destruction. The size is fixed at open, so growth of the host file
    // afterwards is not seen.
    HostFileMedium(int fd, ULONGLONG size) : m_fd(fd), m_size(size) {}
    ~HostFileMedium() override { ::close(m_fd); }
    ULONGLONG Size() const override { return m_size; }
    bool Read(ULONGLONG offset, void* out, DWORD size) override {
        BYTE* p = static_cast<BYTE*>(out);
        while (size > 0) {
            // pread may move fewer bytes than asked, so the loop continues from where it stopped.
            // A zero return (end of file) or an error fails the whole read, with part of the
            // buffer possibly already filled.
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

// A partition table entry's boot indicator is 0x00 or 0x80; anything else is no table.
bool IsBootIndicator(BYTE b) {
    return b == 0x00 || b == 0x80;
}

struct Drive {
    Volume volume;
};

struct VolumeTable {
    std::mutex mutex;
    std::map<char, Drive> drives;  // by upper-case letter
    // Starts true. While it is false, Admit refuses the program's own data-access opens.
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

// Runs StartState once per process. ResetVolumes marks the flag itself, so this never runs after a
// reset.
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
    // Bit 0 is A, so for 'C' the mask is 1 << 2 = 4. The letter must already be upper-case A–Z.
    return 1u << (letter - 'A');
}

bool SharesWrite(const HandleContext& handle) {
    return (handle.share & FILE_SHARE_WRITE) != 0;
}

// Adds the volume to the table and binds its endpoint; no notice.
Volume Insert(const VolumeSpec& spec) {
    const char letter = Upper(spec.letter);
    // Lower-case letters are accepted through Upper. Anything outside A–Z throws before a medium
    // is opened.
    if (letter < 'A' || letter > 'Z')
        throw std::invalid_argument(std::string("vxsim: no drive letter ") + spec.letter);
    std::shared_ptr<Medium> medium;
    // An image file takes precedence over an in-memory image. With neither, the volume has no
    // medium, and its transfers fail with ERROR_NOT_READY.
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
    std::optional<VolumeExtent> extent = spec.extent;
    // Without an explicit extent, the medium's partition table decides it.
    if (medium && !extent) extent = FindVolumeExtent(*medium);
    if (medium && extent) {
        // Inside the medium, whatever was asked.
        extent->first = std::min(extent->first, medium->Size());
        // Example: on a 1,000-byte medium, a request for first 800 and size 500 gets size 200. A
        // first of 1,200 is pulled back to 1,000, leaving size 0.
        extent->size = std::min(extent->size, medium->Size() - extent->first);
    }
    volume.endpoint = std::make_shared<VolumeEndpoint>(std::move(medium), spec.fileSystem, extent);
    VolumeTable& t = Table();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // A letter already in use throws here, after the endpoint and any image file were already
        // opened; the new endpoint is then dropped.
        if (t.drives.count(letter))
            throw std::invalid_argument(std::string("vxsim: drive ") + letter + ": is in use");
        t.drives[letter] = Drive{volume};
    }
    // Bound after the table lock is released.
    BindEndpoint(volume.path, volume.endpoint);
    return volume;
}

}  // namespace

std::shared_ptr<Medium> MemoryMedium(SectorImage image) {
    return std::make_shared<ImageMedium>(std::move(image));
}

std::shared_ptr<Medium> FileMedium(const std::string& path) {
    // Opened read-write; a file that cannot be opened this way gives null, not a read-only medium.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<HostFileMedium>(fd, static_cast<ULONGLONG>(st.st_size));
}

VolumeExtent FindVolumeExtent(Medium& disk) {
    VolumeExtent whole{0, disk.Size()};
    BYTE sector[kSectorSize];
    // A disk smaller than one sector, or one that cannot be read, is treated as one volume
    // spanning all of it.
    if (disk.Size() < kSectorSize || !disk.Read(0, sector, kSectorSize)) return whole;
    // The first entry of the partition table that starts at byte 446. Its bytes 8–11 give the
    // start sector and bytes 12–15 the sector count, both little-endian.
    const BYTE* entry = sector + 446;
    const ULONGLONG start = (DWORD(entry[8]) | (DWORD(entry[9]) << 8) | (DWORD(entry[10]) << 16) |
                             (DWORD(entry[11]) << 24));
    const ULONGLONG count = (DWORD(entry[12]) | (DWORD(entry[13]) << 8) | (DWORD(entry[14]) << 16) |
                             (DWORD(entry[15]) << 24));
    const ULONGLONG sectors = disk.Size() / kSectorSize;
    // A table is assumed only when the sector ends in 0x55, 0xAA, the entry's first byte is a boot
    // indicator, its byte 4 is non-zero, and it starts after sector 0 and inside the disk.
    if (sector[510] != 0x55 || sector[511] != 0xAA || !IsBootIndicator(entry[0]) || entry[4] == 0 ||
        start == 0 || start >= sectors)
        return whole;
    // A partition said to reach past the disk ends with it.
    const ULONGLONG reach = std::min<ULONGLONG>(count, sectors - start);
    // Example: a 50,000-sector disk whose entry starts at 2,048 with 100,000 sectors gets 47,952
    // sectors from sector 2,048.
    return VolumeExtent{start * kSectorSize, reach * kSectorSize};
}

// ---- the endpoint ---------------------------------------------------------------------------

DWORD VolumeEndpoint::Fault::Take() {
    // A count of 0 means no fault. A positive count fails that many calls and then clears; a
    // negative one fails every call.
    if (count == 0) return ERROR_SUCCESS;
    if (count > 0) --count;
    return error;
}

VolumeEndpoint::VolumeEndpoint(std::shared_ptr<Medium> medium, bool fileSystem,
                               std::optional<VolumeExtent> extent)
    : m_medium(std::move(medium)), m_fileSystem(fileSystem), m_mounted(fileSystem) {
    // An explicit extent is taken as given. Without one the whole medium is the volume; without a
    // medium the extent keeps its default.
    if (extent)
        m_extent = *extent;
    else if (m_medium)
        m_extent = VolumeExtent{0, m_medium->Size()};
}

void VolumeEndpoint::Record(VolumeRequest request) {
    // Each request is stamped with the tick count, and RecordBounded is given the size of its
    // written data.
    request.tick = GetTickCount();
    RecordBounded(&m_requests, &m_recordedBytes, std::move(request),
                  [](const VolumeRequest& r) { return r.data.size(); });
}

DWORD VolumeEndpoint::CheckShare(DWORD access, DWORD share) const {
    // Every held handle must accept the new access and share. The first one that does not refuses
    // the open.
    for (const HandleContext& held : m_handles)
        if (!SharesWith(access, share, held)) return ERROR_SHARING_VIOLATION;
    return ERROR_SUCCESS;
}

// An open with data access that shares no write access locks the file system's volume: refused
// while a file is open for writing (for any open file when it shares no read access either).
DWORD VolumeEndpoint::CheckFiles(DWORD share) const {
    // Example: share FILE_SHARE_READ succeeds with a read-only file open and fails with a file
    // open for writing. Share 0 fails while any file is open.
    if ((share & (FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0) return ERROR_SUCCESS;
    for (const OpenFileEntry& file : m_files)
        if (file.write || (share & FILE_SHARE_READ) == 0) return ERROR_SHARING_VIOLATION;
    return ERROR_SUCCESS;
}

DWORD VolumeEndpoint::Admit(const HandleContext& handle, bool bThisProcess) {
    const bool dataAccess = ReadsData(handle.access) || WritesData(handle.access);
    // Only the program's own opens are subject to elevation, and only when they touch data;
    // HoldElsewhere passes false.
    if (bThisProcess && dataAccess && !Elevated()) return ERROR_ACCESS_DENIED;
    // An armed busy fault refuses the open before sharing is looked at. Each such refusal uses up
    // one of its count.
    DWORD rc = m_busy.Take();
    if (rc != ERROR_SUCCESS) return rc;
    rc = CheckShare(handle.access, handle.share);
    if (rc == ERROR_SUCCESS && dataAccess) rc = CheckFiles(handle.share);
    if (rc != ERROR_SUCCESS) return rc;
    m_handles.push_back(handle);
    // Any open mounts a dismounted file system again.
    m_mounted = m_fileSystem;
    return ERROR_SUCCESS;
}

DWORD VolumeEndpoint::HandleOpen(const HandleContext& handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The result is recorded whether or not the open was admitted.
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
    // A serial that is not held, such as one from a refused open, is ignored, but the close is
    // still recorded.
    if (it != m_handles.end()) m_handles.erase(it);
    VolumeRequest r;
    r.kind = VolumeRequest::kClose;
    r.handle = handle.serial;
    Record(std::move(r));
}

DWORD VolumeEndpoint::HandleIoControl(const HandleContext& handle, DWORD code, const void*, DWORD,
                                      void* out, DWORD outSize, DWORD* bytesReturned) {
    *bytesReturned = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    DWORD rc = ERROR_INVALID_FUNCTION;
    if (code == IOCTL_DISK_GET_LENGTH_INFO) {
        // The partition's (or whole disk's) length, for any handle with read access.
        if (!m_medium) {
            rc = ERROR_NOT_READY;
        } else if (outSize < sizeof(LONGLONG)) {
            rc = ERROR_INSUFFICIENT_BUFFER;
        } else {
            // The extent's size, not the medium's: for a partitioned disk this is the partition
            // alone.
            const LONGLONG length = static_cast<LONGLONG>(m_extent.size);
            std::memcpy(out, &length, sizeof(length));
            *bytesReturned = sizeof(length);
            rc = ERROR_SUCCESS;
        }
    } else if (code == FSCTL_DISMOUNT_VOLUME) {
        // Dismounting needs a handle with data access. An attributes-only handle gets
        // ERROR_ACCESS_DENIED without touching the dismount fault.
        if (!ReadsData(handle.access) && !WritesData(handle.access)) {
            rc = ERROR_ACCESS_DENIED;
        } else {
            rc = m_dismount.Take();
            if (rc == ERROR_SUCCESS) {
                m_mounted = false;
                // Every open file goes with the file system: its holder's handle is dead.
                m_lostFiles += static_cast<int>(m_files.size());
                m_files.clear();
                // A BusyAfterDismount fault armed with a non-zero count becomes the open fault
                // from here on, so opens after the dismount fail.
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
    // No medium gives ERROR_NOT_READY. Otherwise the offset and size are bytes that must be whole
    // sectors; a zero size passes.
    if (!m_medium)
        r.error = ERROR_NOT_READY;
    else if (offset % kSectorSize != 0 || size % kSectorSize != 0)
        r.error = ERROR_INVALID_PARAMETER;
    return r;
}

DWORD VolumeEndpoint::WithinVolume(ULONGLONG offset, DWORD size) const {
    // Example: with a 4,096-byte extent, offset 3,072 and size 2,048 move 1,024 bytes. An offset
    // of 4,096 or beyond moves 0 and still succeeds.
    if (offset >= m_extent.size) return 0;
    return static_cast<DWORD>(std::min<ULONGLONG>(size, m_extent.size - offset));
}

DWORD VolumeEndpoint::HandleRead(const HandleContext& handle, ULONGLONG offset, void* buffer,
                                 DWORD size, DWORD* bytesRead) {
    *bytesRead = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    VolumeRequest r = BeginTransfer(VolumeRequest::kRead, handle, offset, size);
    // The read fault is consumed only by requests that passed the medium and alignment checks.
    if (r.error == ERROR_SUCCESS) r.error = m_reads.Take();
    if (r.error == ERROR_SUCCESS) {
        DWORD n = WithinVolume(offset, size);
        // CutReads caps each transfer, giving a short read that still succeeds.
        if (m_readLimit) n = std::min(n, *m_readLimit);
        // The extent's start is added, so offsets here are relative to the volume.
        if (n != 0 && !m_medium->Read(m_extent.first + offset, buffer, n)) {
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
    // The write fault is consumed only after the mounted-volume check, so a write refused by a
    // mounted file system leaves its count unchanged. That check applies only when the reported
    // major version is 6 or later.
    if (r.error == ERROR_SUCCESS) r.error = m_writes.Take();
    if (r.error == ERROR_SUCCESS) {
        DWORD n = WithinVolume(offset, size);
        if (m_writeLimit) n = std::min(n, *m_writeLimit);
        if (n != 0 && !m_medium->Write(m_extent.first + offset, buffer, n)) {
            r.error = ERROR_IO_DEVICE;
            n = 0;
        }
        r.done = n;
        const BYTE* p = static_cast<const BYTE*>(buffer);
        // Only the bytes actually written are kept in the record.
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

DWORD VolumeEndpoint::OpenFile(bool write, ULONGLONG* id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_fileSystem || !m_medium) return ERROR_UNRECOGNIZED_VOLUME;
    // A held data handle that shares neither write nor delete access keeps the volume locked, so
    // no file may open.
    for (const HandleContext& held : m_handles)
        if ((ReadsData(held.access) || WritesData(held.access)) &&
            (held.share & (FILE_SHARE_WRITE | FILE_SHARE_DELETE)) == 0)
            return ERROR_ACCESS_DENIED;
    // Opening a file mounts the file system again after a dismount.
    m_mounted = true;
    const ULONGLONG serial = ~0ULL - m_nextForeign++;
    m_files.push_back(OpenFileEntry{serial, write});
    if (id != nullptr) *id = serial;
    return ERROR_SUCCESS;
}

void VolumeEndpoint::CloseFile(ULONGLONG id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_files.begin(), m_files.end(),
                           [&](const OpenFileEntry& f) { return f.id == id; });
    if (it != m_files.end()) m_files.erase(it);
}

int VolumeEndpoint::OpenFiles() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_files.size());
}

int VolumeEndpoint::LostFiles() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lostFiles;
}

ULONGLONG VolumeEndpoint::VolumeStart() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_extent.first;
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
    // Offsets here are relative to the volume's start; ReadDisk below reads from the medium's byte
    // 0.
    return ReadWithin(m_extent.first, m_extent.size, offset, size);
}

std::vector<BYTE> VolumeEndpoint::ReadDisk(ULONGLONG offset, size_t size) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ReadWithin(0, m_medium ? m_medium->Size() : 0, offset, size);
}

std::vector<BYTE> VolumeEndpoint::ReadWithin(ULONGLONG first, ULONGLONG limit, ULONGLONG offset,
                                             size_t size) const {
    // The result has exactly size bytes. Those past the limit, or all of them without a medium,
    // stay zero.
    std::vector<BYTE> out(size, 0);
    if (!m_medium || offset >= limit) return out;
    const size_t n = static_cast<size_t>(std::min<ULONGLONG>(size, limit - offset));
    m_medium->Read(first + offset, out.data(), static_cast<DWORD>(n));
    return out;
}

// ---- drives ---------------------------------------------------------------------------------

Volume AddVolume(const VolumeSpec& spec) {
    EnsureStarted();
    Volume volume = Insert(spec);
    // Broadcast after Insert has returned, so listeners find the drive already in the table and
    // bound.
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
        // An unknown letter does nothing and sends no notice.
        if (it == t.drives.end()) return;
        volume = it->second.volume;
        t.drives.erase(it);
    }
    // Unbinding and the removal notice happen after the table lock is released. The endpoint
    // itself lives on in any Volume copy still holding it.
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
    // Each letter sets its bit; with only C: the mask is 4.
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
    // Marks the start flag done without running anything, so a later EnsureStarted cannot redo
    // StartState on top of this reset.
    std::call_once(StartFlag(), [] {});
    StartState();
}

}  // namespace volumes

namespace {

void StartState() {
    {
        VolumeTable& t = Table();
        std::lock_guard<std::mutex> lock(t.mutex);
        // Each old drive's path is unbound, under the table lock, before the table is emptied.
        for (const auto& entry : t.drives) UnbindEndpoint(entry.second.volume.path);
        t.drives.clear();
        t.elevated = true;
    }
    // The system drive: a fixed volume the system keeps open.
    VolumeSpec system;
    system.letter = 'C';
    system.driveType = DRIVE_FIXED;
    system.image = SectorImage(64ULL * 1024 * 1024 * 2);  // 64 GiB, sparse
    // C: goes straight through Insert, so no arrival notice is sent.
    Volume c = Insert(system);
    // The system's own read/write hold, sharing read and write. It leaves one open handle that is
    // weighed against every later open of C:. Because it shares write access, it does not stop
    // files from opening.
    c.endpoint->HoldElsewhere(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr);
}

}  // namespace

}  // namespace vxsim
