// Drive letters and volumes of the simulated machine (linux builds), as Windows shows them:
// GetLogicalDrives and GetDriveTypeA list them, and CreateFileA opens a volume as "\\.\E:" (or
// "\\?\E:", any letter case) on a volume endpoint that behaves as Windows' volume stack does
// where a caller can tell:
//   - share modes between every open handle of the volume, the machine's own included: an open
//     that would take data access a holder does not share, or that does not share the data
//     access a holder has, fails with ERROR_SHARING_VIOLATION (opens with neither read nor
//     write access take no part);
//   - raw volume access needs an elevated process: without it an open with data access fails
//     with ERROR_ACCESS_DENIED (SetProcessElevated);
//   - the volume of a partitioned disk is its partition: sector 0 read through "\\.\E:" is the
//     partition's first sector (the volume's boot sector), and the disk's master boot record and
//     everything else outside the partition cannot be reached. The partition manager takes
//     sector 0 of the disk for a partition table when it ends in 55 AA and its first entry has a
//     boot indicator of 0x00 or 0x80, a type other than 0 and a start inside the disk; anything
//     else (a boot sector at sector 0, a "superfloppy") makes the volume the whole disk;
//   - reads and writes are whole 512-byte sectors at sector-aligned positions, anything else
//     fails with ERROR_INVALID_PARAMETER; both are cut at the end of the volume, as the file
//     system's (and RAW's) volume reads and writes are: the sectors before the end move, the call
//     succeeds with fewer bytes, and one that starts at or past the end moves nothing;
//   - FSCTL_DISMOUNT_VOLUME dismounts the file system; the next open of the volume mounts it
//     again. On Windows 6 and later, while a file system is mounted, a write through a handle
//     that shares write access fails with ERROR_ACCESS_DENIED; a handle that does not share
//     write access holds the volume locked and may write (as may any handle while dismounted);
//   - files of the file system (OpenFile: a user's program with a document open): an open of
//     the volume with data access that does not share write access locks the volume, so it
//     fails with ERROR_SHARING_VIOLATION while a file is open for writing (and, when it does not
//     share read access either, while any file is open); while such a handle is open no file
//     opens (ERROR_ACCESS_DENIED). A dismount invalidates every open file: its holder loses it
//     (LostFiles counts them);
//   - a drive with no medium in it opens, and its reads and writes fail with ERROR_NOT_READY;
//   - a removed volume no longer opens, and handles still open fail with
//     ERROR_DEVICE_NOT_CONNECTED.
// Every open, close, control request, read and write is recorded with the machine's tick count
// (the latest requests are kept),
// and faults are injected on request. Adding and removing a volume sends the volume arrival and
// removal notices (WM_DEVICECHANGE) to the top-level windows.
//
// A fresh machine has its system drive C:, a fixed volume that the system holds open (read and
// write, sharing both).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/disk_image.h"
#include "platform/sim/endpoint.h"

namespace vxsim {

// What a volume keeps its bytes in. Ranges passed in lie inside Size().
class Medium {
public:
    virtual ~Medium() = default;
    virtual ULONGLONG Size() const = 0;
    virtual bool Read(ULONGLONG offset, void* out, DWORD size) = 0;
    virtual bool Write(ULONGLONG offset, const void* in, DWORD size) = 0;
};

// An image held in memory.
std::shared_ptr<Medium> MemoryMedium(SectorImage image);
// A file on the host, read and written in place; its size when opened is the medium's.
// Null when the file cannot be opened for reading and writing.
std::shared_ptr<Medium> FileMedium(const std::string& path);

// Where the volume lies on its disk, in bytes.
struct VolumeExtent {
    ULONGLONG first = 0;
    ULONGLONG size = 0;
};

struct VolumeSpec {
    char letter = 'E';
    UINT driveType = DRIVE_REMOVABLE;  // DRIVE_FIXED, DRIVE_CDROM, ...
    // The medium: imageFile when given (a file the test names), else image when it has
    // sectors, else none (an empty drive).
    SectorImage image;
    std::string imageFile;
    // A file system mounts on the volume (the start state, and again at every open after a
    // dismount); false: raw sectors only, as a plain file.
    bool fileSystem = true;
    // Where the volume lies on the medium; unset: as Windows finds it (see above).
    std::optional<VolumeExtent> extent;
};

// The volume Windows makes of a disk (see above): its first partition, or the whole disk.
VolumeExtent FindVolumeExtent(Medium& disk);

// One request as it reached a volume, whether or not it was carried out.
struct VolumeRequest {
    enum Kind { kOpen, kClose, kIoControl, kRead, kWrite };
    Kind kind = kOpen;
    ULONGLONG handle = 0;  // the handle's serial (HandleContext)
    DWORD access = 0;      // kOpen: what was asked
    DWORD share = 0;
    DWORD code = 0;          // kIoControl
    ULONGLONG offset = 0;    // kRead, kWrite: from the start of the volume
    DWORD length = 0;        // asked
    DWORD done = 0;          // moved
    std::vector<BYTE> data;  // kWrite: the bytes that reached the medium
    DWORD error = 0;         // ERROR_SUCCESS, or what the call failed with
    DWORD tick = 0;          // GetTickCount when it arrived
};

class VolumeEndpoint : public Endpoint {
public:
    // The volume reaches `extent` of the medium (unset: all of it, as a plain file).
    VolumeEndpoint(std::shared_ptr<Medium> medium, bool fileSystem,
                   std::optional<VolumeExtent> extent = std::nullopt);

    DWORD HandleOpen(const HandleContext& handle) override;
    void HandleClose(const HandleContext& handle) override;
    DWORD HandleIoControl(const HandleContext& handle, DWORD code, const void* in, DWORD inSize,
                          void* out, DWORD outSize, DWORD* bytesReturned) override;
    DWORD HandleRead(const HandleContext& handle, ULONGLONG offset, void* buffer, DWORD size,
                     DWORD* bytesRead) override;
    DWORD HandleWrite(const HandleContext& handle, ULONGLONG offset, const void* buffer, DWORD size,
                      DWORD* bytesWritten) override;

    // ---- another process ----
    // Opens the volume as another process would (same share rules); the open's error, or
    // ERROR_SUCCESS with *id set for ReleaseElsewhere.
    DWORD HoldElsewhere(DWORD access, DWORD share, ULONGLONG* id);
    void ReleaseElsewhere(ULONGLONG id);
    // Opens a file of the volume's file system as another process would (`write`: for
    // writing); mounts a dismounted file system. The open's error (ERROR_ACCESS_DENIED while the
    // volume is locked, ERROR_UNRECOGNIZED_VOLUME without a file system or medium), or
    // ERROR_SUCCESS with *id set for CloseFile.
    DWORD OpenFile(bool write, ULONGLONG* id);
    // Closes it (nothing for a file a dismount took already).
    void CloseFile(ULONGLONG id);

    // ---- faults ----
    // The next `count` opens fail with `error` (a volume that stays busy: count < 0).
    void BusyOpens(int count, DWORD error = ERROR_SHARING_VIOLATION);
    // After each dismount, the next `count` opens fail with `error`: whoever the dismount woke
    // (the file system mounting again, a shell or a scanner looking) has the volume a while.
    void BusyAfterDismount(int count, DWORD error = ERROR_SHARING_VIOLATION);
    // The next `count` dismount requests fail with `error` (all of them: count < 0).
    void RefuseDismount(int count = -1, DWORD error = ERROR_ACCESS_DENIED);
    // The next `count` reads / writes fail with `error`, nothing moved (count < 0: all).
    void FailReads(int count, DWORD error = ERROR_CRC);
    void FailWrites(int count, DWORD error = ERROR_CRC);
    // Reads / writes move at most `bytes` from now on (std::nullopt: no limit).
    void CutReads(std::optional<DWORD> bytes);
    void CutWrites(std::optional<DWORD> bytes);

    // ---- state and record ----
    int OpenHandles() const;  // this process's and other processes'
    bool IsMounted() const;
    // Files open on the volume now; files whose holders a dismount left with a dead handle.
    int OpenFiles() const;
    int LostFiles() const;
    // Where the volume starts on its disk, in bytes (0 for a whole disk).
    ULONGLONG VolumeStart() const;
    std::vector<VolumeRequest> Requests() const;
    void ClearRequests();
    // The volume's bytes, from its first sector (zeros past its end or without a medium), and
    // the whole disk's.
    std::vector<BYTE> ReadMedium(ULONGLONG offset, size_t size) const;
    std::vector<BYTE> ReadDisk(ULONGLONG offset, size_t size) const;

private:
    struct Fault {
        int count = 0;
        DWORD error = 0;
        // Takes one occurrence: the error, or ERROR_SUCCESS when the fault is spent.
        DWORD Take();
    };

    void SetFault(Fault* fault, int count, DWORD error);
    // A read or write as it arrives, with the error of a drive without a medium or of a range
    // that is not whole sectors.
    VolumeRequest BeginTransfer(VolumeRequest::Kind kind, const HandleContext& handle,
                                ULONGLONG offset, DWORD size) const;
    DWORD CheckShare(DWORD access, DWORD share) const;
    // Elevation is asked only of this process's opens.
    DWORD Admit(const HandleContext& handle, bool bThisProcess);
    void Record(VolumeRequest request);

    // A transfer's range cut at the end of the volume: the bytes that move.
    DWORD WithinVolume(ULONGLONG offset, DWORD size) const;
    DWORD CheckFiles(DWORD share) const;
    // Bytes [offset, offset + size) of the medium's range [first, first + limit), zeros past it.
    std::vector<BYTE> ReadWithin(ULONGLONG first, ULONGLONG limit, ULONGLONG offset,
                                 size_t size) const;

    struct OpenFileEntry {
        ULONGLONG id;
        bool write;
    };

    mutable std::mutex m_mutex;
    std::shared_ptr<Medium> m_medium;
    VolumeExtent m_extent;
    bool m_fileSystem;
    bool m_mounted;
    std::vector<HandleContext> m_handles;
    std::vector<OpenFileEntry> m_files;
    int m_lostFiles = 0;
    ULONGLONG m_nextForeign = 1;
    Fault m_busy, m_dismount, m_reads, m_writes;
    Fault m_busyAfterDismount;  // its count is what each dismount sets m_busy to
    std::optional<DWORD> m_readLimit, m_writeLimit;
    std::vector<VolumeRequest> m_requests;  // the latest (RecordBounded)
    size_t m_recordedBytes = 0;
};

struct Volume {
    char letter = 0;   // upper case
    std::string path;  // "\\.\E:"
    UINT driveType = DRIVE_UNKNOWN;
    std::shared_ptr<VolumeEndpoint> endpoint;
};

// Adds the volume and sends the arrival notice. Throws std::invalid_argument for a letter
// outside A to Z, a letter in use, or an image file that cannot be opened.
Volume AddVolume(const VolumeSpec& spec);
// Removes the volume on that letter (if any) and sends the removal notice.
void RemoveVolume(char letter);
std::optional<Volume> FindVolume(char letter);

// Whether the process runs elevated (the start state: raw volume access needs it, and so does
// opening a storage device for its data, as SCSI pass-through must).
void SetProcessElevated(bool elevated);
bool ProcessElevated();

namespace volumes {
// For the kernel32 stand-in.
DWORD LogicalDrives();
UINT DriveType(char letter);
// Back to the start state: only the system drive C:, elevated. Called by vxsim::Reset().
void ResetVolumes();
}  // namespace volumes

}  // namespace vxsim
