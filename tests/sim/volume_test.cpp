// Drive letters and volumes of the simulated machine, seen through the Win32 calls: the drive
// list and types, share modes between handles, elevation, sector-aligned reads and writes at
// the handle's position, dismounting and the write protection of a mounted file system, the
// faults, removal and the notices.
#include "platform/sim/volume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "platform/sim/version.h"

namespace {

// Read and write together, the access that the lock and write-protection rules below turn on.
constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Builds an image whose sectors can be told apart: the first four bytes of sector s hold
// 0x5EC00000 + s, so sector 3 reads back as 0x5EC00003 and an offset can be checked from the data
// alone.
vxsim::SectorImage Numbered(ULONGLONG sectors) {
    vxsim::SectorImage image(sectors);
    for (ULONGLONG s = 0; s < sectors; ++s)
        image.Put32(s * 512, static_cast<DWORD>(0x5EC00000 + s));
    return image;
}

// Adds a drive whose medium is a numbered image: removable and 64 sectors unless the caller says
// otherwise.
vxsim::Volume AddDrive(char letter, UINT type = DRIVE_REMOVABLE, ULONGLONG sectors = 64) {
    vxsim::VolumeSpec spec;
    spec.letter = letter;
    spec.driveType = type;
    spec.image = Numbered(sectors);
    return vxsim::AddVolume(spec);
}

// Opens an existing volume with no flags and no security attributes, returning
// INVALID_HANDLE_VALUE on failure.
HANDLE Open(const std::string& path, DWORD access, DWORD share) {
    return CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The error a CreateFileA ends with (ERROR_SUCCESS when it opened; the handle is kept in *out
// or closed).
DWORD OpenError(const std::string& path, DWORD access, DWORD share, HANDLE* out = nullptr) {
    HANDLE h = Open(path, access, share);
    // GetLastError is read straight after the failed open, before any other call can replace it.
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    if (out != nullptr)
        *out = h;
    else
        CloseHandle(h);
    return ERROR_SUCCESS;
}

// Reads four bytes at byte offset at as a little-endian DWORD, matching how the numbered image
// stores its tags.
DWORD SectorTag(const std::vector<BYTE>& bytes, size_t at = 0) {
    return DWORD(bytes[at]) | (DWORD(bytes[at + 1]) << 8) | (DWORD(bytes[at + 2]) << 16) |
           (DWORD(bytes[at + 3]) << 24);
}

// GetLogicalDrives sets bit n for drive letter 'A' + n, so 1u << 2 is C: alone. A null root means
// the current directory's drive, and the test expects that to be the fixed C: drive.
TEST(SimDrives, ListTheLettersWithTheirTypes) {
    // A fresh machine has its system drive only.
    EXPECT_EQ(1u << 2, GetLogicalDrives());
    EXPECT_EQ(static_cast<UINT>(DRIVE_FIXED), GetDriveTypeA("C:\\"));
    EXPECT_EQ(static_cast<UINT>(DRIVE_FIXED), GetDriveTypeA(nullptr));

    AddDrive('A');
    AddDrive('E');
    AddDrive('F', DRIVE_FIXED);
    AddDrive('G', DRIVE_CDROM);
    // Bits 0, 2, 4, 5 and 6 are A:, C:, E:, F: and G:.
    EXPECT_EQ((1u << 0) | (1u << 2) | (1u << 4) | (1u << 5) | (1u << 6), GetLogicalDrives());
    // Lower-case letters and a bare "E:" still name the drive. A path below the root, an empty
    // string, a letter with no drive and a non-letter all give DRIVE_NO_ROOT_DIR.
    const struct {
        const char* root;
        UINT type;
    } cases[] = {
        {"A:\\", DRIVE_REMOVABLE},   {"E:\\", DRIVE_REMOVABLE},    {"e:\\", DRIVE_REMOVABLE},
        {"F:\\", DRIVE_FIXED},       {"G:\\", DRIVE_CDROM},        {"Q:\\", DRIVE_NO_ROOT_DIR},
        {"E:", DRIVE_REMOVABLE},     {"E:\\x", DRIVE_NO_ROOT_DIR}, {"", DRIVE_NO_ROOT_DIR},
        {"1:\\", DRIVE_NO_ROOT_DIR},
    };
    for (const auto& c : cases) EXPECT_EQ(c.type, GetDriveTypeA(c.root)) << c.root;

    // A letter already in use and a character that is not a letter are both rejected by AddVolume
    // with an exception.
    EXPECT_THROW(AddDrive('E'), std::invalid_argument);
    EXPECT_THROW(AddDrive('?'), std::invalid_argument);
}

TEST(SimVolume, ShareModesBetweenHandlesAreWindows) {
    const vxsim::Volume e = AddDrive('E');
    // Each row holds one handle and then asks for a second open. It is refused when the new access
    // is not in the holder's share mode, or the holder's access is not in the new share mode. For
    // example, read shared for reading against read/write gives a violation, because write was
    // never shared.
    const struct {
        DWORD heldAccess, heldShare, access, share, error;
    } cases[] = {
        // An exclusive holder keeps every other open out, and the reverse.
        {kRW, 0, GENERIC_READ, kShareRW, ERROR_SHARING_VIOLATION},
        {GENERIC_READ, kShareRW, kRW, 0, ERROR_SHARING_VIOLATION},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, ERROR_SUCCESS},
        // New write access the holder does not share; the holder's write access not shared.
        {GENERIC_READ, FILE_SHARE_READ, kRW, kShareRW, ERROR_SHARING_VIOLATION},
        {kRW, kShareRW, GENERIC_READ, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
        {kRW, kShareRW, kRW, kShareRW, ERROR_SUCCESS},
        {GENERIC_WRITE, FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_WRITE, ERROR_SUCCESS},
        // Opens without data access take no part.
        {kRW, 0, 0, 0, ERROR_SUCCESS},
        {0, 0, kRW, 0, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        HANDLE held = INVALID_HANDLE_VALUE;
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  OpenError(e.path, c.heldAccess, c.heldShare, &held));
        EXPECT_EQ(c.error, OpenError(e.path, c.access, c.share))
            << std::hex << "held " << c.heldAccess << "/" << c.heldShare << ", asked " << c.access
            << "/" << c.share;
        // Once the holder is closed the same open succeeds, so any refusal above came from the
        // holder alone.
        CloseHandle(held);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OpenError(e.path, c.access, c.share));
    }
    // Every handle opened by the loop has been closed again, so none is left counted on the
    // endpoint.
    EXPECT_EQ(0, e.endpoint->OpenHandles());
    // Both prefixes and any letter case name the volume.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OpenError("\\\\?\\e:", GENERIC_READ, kShareRW));
}

TEST(SimVolume, AnotherProcessTakesPartInShareModesAndTheSystemHoldsC) {
    const vxsim::Volume e = AddDrive('E');
    ULONGLONG other = 0;
    // HoldElsewhere takes an exclusive read/write hold as if from another process, and its id goes
    // to other so ReleaseElsewhere can drop exactly that hold.
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), e.endpoint->HoldElsewhere(kRW, 0, &other));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION),
              OpenError(e.path, GENERIC_READ, FILE_SHARE_READ));
    e.endpoint->ReleaseElsewhere(other);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OpenError(e.path, GENERIC_READ, FILE_SHARE_READ));

    // The system writes to C: all the time: only an open that shares writing gets in.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION),
              OpenError("\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ));
    // Sharing write access lets this open coexist with the system's own writes to C:.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OpenError("\\\\.\\C:", GENERIC_READ, kShareRW));
}

TEST(SimVolume, RawAccessNeedsAnElevatedProcess) {
    const vxsim::Volume e = AddDrive('E');
    // Unelevated, any open asking for data access is denied before share modes count, while an
    // open with no access still succeeds. Elevation is set back to true below so the last open in
    // this test sees an elevated process.
    vxsim::SetProcessElevated(false);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), OpenError(e.path, GENERIC_READ, kShareRW));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), OpenError(e.path, kRW, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OpenError(e.path, 0, kShareRW));
    vxsim::SetProcessElevated(true);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OpenError(e.path, GENERIC_READ, kShareRW));
}

TEST(SimVolume, ReadsAndWritesWholeSectorsAtTheHandlesPositionAndRecordsThem) {
    const vxsim::Volume e = AddDrive('E', DRIVE_REMOVABLE, 16);
    HANDLE h = Open(e.path, kRW, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    std::vector<BYTE> buf(1024);
    DWORD done = 0;
    // SetFilePointer returns the new low 32 bits of the position, here 3 * 512 = 1536.
    EXPECT_EQ(3u * 512, SetFilePointer(h, 3 * 512, nullptr, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(h, buf.data(), 1024, &done, nullptr));
    EXPECT_EQ(1024u, done);
    EXPECT_EQ(0x5EC00003u, SectorTag(buf));
    EXPECT_EQ(0x5EC00004u, SectorTag(buf, 512));
    // The position moved on by what was read.
    std::vector<BYTE> data(512, 0xA5);
    // The read of 1024 bytes moved the position from sector 3 to sector 5, so this write lands on
    // sector 5.
    ASSERT_TRUE(WriteFile(h, data.data(), 512, &done, nullptr));
    EXPECT_EQ(512u, done);
    EXPECT_EQ(data, e.endpoint->ReadMedium(5 * 512, 512));

    // Not whole sectors: refused, nothing moved.
    SetFilePointer(h, 100, nullptr, FILE_BEGIN);
    EXPECT_FALSE(ReadFile(h, buf.data(), 512, &done, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    EXPECT_FALSE(WriteFile(h, data.data(), 100, &done, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // Sector 0 still holds its original tag, so the refused 100-byte write changed nothing.
    EXPECT_EQ(0x5EC00000u, SectorTag(e.endpoint->ReadMedium(0, 512)));

    // At the end both are cut there, as a volume's reads and writes are: the sector before the
    // end moves, the call succeeds with fewer bytes, and past the end nothing moves.
    SetFilePointer(h, 15 * 512, nullptr, FILE_BEGIN);
    ASSERT_TRUE(ReadFile(h, buf.data(), 1024, &done, nullptr));
    EXPECT_EQ(512u, done);
    ASSERT_TRUE(ReadFile(h, buf.data(), 512, &done, nullptr));
    EXPECT_EQ(0u, done);
    SetFilePointer(h, 15 * 512, nullptr, FILE_BEGIN);
    std::vector<BYTE> two(1024, 0x3C);
    ASSERT_TRUE(WriteFile(h, two.data(), 1024, &done, nullptr));
    EXPECT_EQ(512u, done);
    EXPECT_EQ(std::vector<BYTE>(512, 0x3C), e.endpoint->ReadMedium(15 * 512, 512));
    ASSERT_TRUE(WriteFile(h, two.data(), 512, &done, nullptr));
    EXPECT_EQ(0u, done);
    CloseHandle(h);

    const std::vector<vxsim::VolumeRequest> r = e.endpoint->Requests();
    // Ten records: open, read, write, the refused read, the refused write, the two reads at the
    // end, the two writes at the end and the close. Seeks are not among them, so r[7] is the write
    // at sector 15 that moved 512 bytes.
    ASSERT_EQ(10u, r.size());
    EXPECT_EQ(vxsim::VolumeRequest::kOpen, r[0].kind);
    EXPECT_EQ(kRW, r[0].access);
    EXPECT_EQ(0u, r[0].share);
    EXPECT_EQ(vxsim::VolumeRequest::kRead, r[1].kind);
    EXPECT_EQ(3u * 512, r[1].offset);
    EXPECT_EQ(1024u, r[1].done);
    EXPECT_EQ(vxsim::VolumeRequest::kWrite, r[2].kind);
    EXPECT_EQ(5u * 512, r[2].offset);
    EXPECT_EQ(data, r[2].data);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), r[3].error);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), r[4].error);
    // A refused write records no data.
    EXPECT_TRUE(r[4].data.empty());
    EXPECT_EQ(512u, r[7].done);
    EXPECT_EQ(vxsim::VolumeRequest::kClose, r[9].kind);
    EXPECT_EQ(r[0].handle, r[9].handle);
}

// The volume of a partitioned disk is its partition: sector 0 through the drive letter is the
// partition's first sector, nothing outside the partition is reached, and the volume's length
// is the partition's. A disk whose sector 0 holds no partition table is a volume as a whole.
TEST(SimVolume, AVolumeReachesItsPartitionOnly) {
    // Writes the first MBR partition entry at byte 446 (status byte, type at +4, start sector at
    // +8, sector count at +12) and the boot signature at byte 510.
    const auto Table = [](vxsim::SectorImage* image, BYTE indicator, BYTE type, DWORD start,
                          DWORD count, WORD signature) {
        image->Write(446, &indicator, 1);
        image->Write(446 + 4, &type, 1);
        image->Put32(446 + 8, start);
        image->Put32(446 + 12, count);
        image->Put16(510, signature);
    };
    // Rows where the table is taken start the volume at sector 8. A count past the disk is cut to
    // the 64 - 8 = 56 sectors left. A missing signature, a status byte other than 0x00 or 0x80,
    // type 0, start 0 or a start at or past the disk end make the whole 64-sector disk the volume.
    const struct {
        const char* what;
        BYTE indicator, type;
        DWORD start, count;
        WORD signature;
        DWORD firstTag;     // the tag of the volume's sector 0
        ULONGLONG sectors;  // of the volume
    } cases[] = {
        {"first partition", 0x00, 0x04, 8, 40, 0xAA55, 0x5EC00008, 40},
        {"active partition", 0x80, 0x06, 8, 40, 0xAA55, 0x5EC00008, 40},
        {"partition said to reach past the disk", 0x00, 0x04, 8, 1000, 0xAA55, 0x5EC00008, 56},
        {"no signature", 0x00, 0x04, 8, 40, 0x0000, 0x5EC00000, 64},
        {"boot indicator 0x29", 0x29, 0x04, 8, 40, 0xAA55, 0x5EC00000, 64},
        {"type 0", 0x00, 0x00, 8, 40, 0xAA55, 0x5EC00000, 64},
        {"start 0", 0x00, 0x04, 0, 40, 0xAA55, 0x5EC00000, 64},
        {"start past the disk", 0x00, 0x04, 64, 40, 0xAA55, 0x5EC00000, 64},
    };
    for (const auto& c : cases) {
        vxsim::VolumeSpec spec;
        spec.letter = 'E';
        spec.image = Numbered(64);
        Table(&spec.image, c.indicator, c.type, c.start, c.count, c.signature);
        const vxsim::Volume e = vxsim::AddVolume(spec);
        HANDLE h = Open(e.path, kRW, 0);
        ASSERT_NE(INVALID_HANDLE_VALUE, h) << c.what;
        std::vector<BYTE> buf(512);
        DWORD done = 0;
        ASSERT_TRUE(ReadFile(h, buf.data(), 512, &done, nullptr)) << c.what;
        EXPECT_EQ(c.firstTag, SectorTag(buf)) << c.what;
        // The tag minus the base gives the disk sector where the volume starts; 0x5EC00008 gives 8
        // * 512 = 4096 bytes.
        const ULONGLONG first = (c.firstTag - 0x5EC00000ULL) * 512;
        LONGLONG length = 0;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                                    sizeof length, &done, nullptr))
            << c.what;
        // The length comes back as one 8-byte signed value in bytes.
        EXPECT_EQ(8u, done) << c.what;
        EXPECT_EQ(static_cast<LONGLONG>(c.sectors * 512), length) << c.what;
        // The last sector of the volume, then nothing.
        SetFilePointer(h, static_cast<LONG>((c.sectors - 1) * 512), nullptr, FILE_BEGIN);
        ASSERT_TRUE(ReadFile(h, buf.data(), 512, &done, nullptr)) << c.what;
        EXPECT_EQ(512u, done) << c.what;
        // The last sector's tag is the first tag plus sectors - 1; for the first row that is
        // 0x5EC00008 + 39.
        EXPECT_EQ(c.firstTag + c.sectors - 1, SectorTag(buf)) << c.what;
        ASSERT_TRUE(ReadFile(h, buf.data(), 512, &done, nullptr)) << c.what;
        EXPECT_EQ(0u, done) << c.what;
        // A write to the volume's sector 0 lands at the partition's first sector.
        std::vector<BYTE> data(512, 0x6B);
        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
        ASSERT_TRUE(WriteFile(h, data.data(), 512, &done, nullptr)) << c.what;
        // ReadMedium counts from the volume's start and ReadDisk from the disk's, so both must see
        // the write, at 0 and at first.
        EXPECT_EQ(data, e.endpoint->ReadMedium(0, 512)) << c.what;
        EXPECT_EQ(data, e.endpoint->ReadDisk(first, 512)) << c.what;
        EXPECT_EQ(first, e.endpoint->VolumeStart()) << c.what;
        CloseHandle(h);
        // Freeing E: lets the next row add it again; a second AddVolume for a taken letter throws.
        vxsim::RemoveVolume('E');
    }
}

// Files of the file system: an open of the volume that shares no write access locks it, so it
// waits for no file open for writing (for no file at all when it shares no read access either),
// and no file opens while it is held; a dismount takes every open file from its holder.
TEST(SimVolume, OpenFilesAndTheVolumeLock) {
    const vxsim::Volume e = AddDrive('E');
    // An open of the volume with data access that shares no write locks it. The lock fails while
    // any file is open for writing, and also while a read-only file is open when it shares no read
    // either. With kRW and FILE_SHARE_READ, a file open only for reading still lets the lock
    // through.
    const struct {
        bool writing;  // the user's file
        DWORD access;  // the volume open
        DWORD share;
        DWORD error;
    } cases[] = {
        {true, GENERIC_READ, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
        {true, kRW, FILE_SHARE_READ, ERROR_SHARING_VIOLATION},
        {true, kRW, 0, ERROR_SHARING_VIOLATION},
        {true, kRW, kShareRW, ERROR_SUCCESS},
        {true, GENERIC_READ, kShareRW, ERROR_SUCCESS},
        {true, 0, 0, ERROR_SUCCESS},  // no data access: no lock
        {false, GENERIC_READ, FILE_SHARE_READ, ERROR_SUCCESS},
        {false, kRW, FILE_SHARE_READ, ERROR_SUCCESS},
        {false, kRW, 0, ERROR_SHARING_VIOLATION},
    };
    for (const auto& c : cases) {
        ULONGLONG file = 0;
        // OpenFile opens a file of the mounted file system, and its id goes to file for CloseFile.
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), e.endpoint->OpenFile(c.writing, &file));
        EXPECT_EQ(c.error, OpenError(e.path, c.access, c.share))
            << std::hex << (c.writing ? "writing, " : "reading, ") << c.access << "/" << c.share;
        e.endpoint->CloseFile(file);
        // With the file closed the same volume open succeeds, so the refusal came from that file
        // alone.
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OpenError(e.path, c.access, c.share));
    }
    EXPECT_EQ(0, e.endpoint->OpenFiles());

    // Held by a handle that shares no write access: no file opens.
    HANDLE h = Open(e.path, kRW, FILE_SHARE_READ);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // While the volume is locked, opening any file fails with ERROR_ACCESS_DENIED.
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), e.endpoint->OpenFile(false, nullptr));
    CloseHandle(h);

    // A dismount takes the open files with the file system; closing one afterwards is nothing.
    ULONGLONG kept = 0;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), e.endpoint->OpenFile(true, &kept));
    // A file opened with no id cannot be closed, so only the dismount below ends it.
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), e.endpoint->OpenFile(false, nullptr));
    h = Open(e.path, kRW, kShareRW);
    DWORD done = 0;
    ASSERT_TRUE(DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &done, nullptr));
    CloseHandle(h);
    EXPECT_EQ(0, e.endpoint->OpenFiles());
    // Both open files, including the one with no id, are counted as lost by the dismount.
    EXPECT_EQ(2, e.endpoint->LostFiles());
    e.endpoint->CloseFile(kept);
    // Closing a lost file is ignored and leaves the lost count where it was.
    EXPECT_EQ(2, e.endpoint->LostFiles());
    // A file opens again (mounting the file system); a raw volume has no files.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), e.endpoint->OpenFile(false, &kept));
    EXPECT_TRUE(e.endpoint->IsMounted());
    e.endpoint->CloseFile(kept);
    vxsim::VolumeSpec raw;
    raw.letter = 'F';
    raw.image = Numbered(8);
    raw.fileSystem = false;
    // A volume added with fileSystem set to false refuses file opens with
    // ERROR_UNRECOGNIZED_VOLUME.
    EXPECT_EQ(static_cast<DWORD>(ERROR_UNRECOGNIZED_VOLUME),
              vxsim::AddVolume(raw).endpoint->OpenFile(false, nullptr));
}

TEST(SimVolume, HandlesMoveDataOnlyInTheDirectionTheyWereOpenedFor) {
    const vxsim::Volume e = AddDrive('E');
    BYTE buf[512] = {};
    DWORD done = 0;
    HANDLE reader = Open(e.path, GENERIC_READ, 0);
    EXPECT_FALSE(WriteFile(reader, buf, 512, &done, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    CloseHandle(reader);
    HANDLE writer = Open(e.path, GENERIC_WRITE, 0);
    EXPECT_FALSE(ReadFile(writer, buf, 512, &done, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    // This handle shares no writing, so it holds the volume and may write to the mounted file
    // system.
    EXPECT_TRUE(WriteFile(writer, buf, 512, &done, nullptr));
    CloseHandle(writer);
}

// Windows 6 and later keep raw writes off a mounted file system unless the writer holds the
// volume; a dismount lifts that until the next open mounts it again.
TEST(SimVolume, AMountedFileSystemTakesWritesOnlyFromTheHolder) {
    const vxsim::Volume e = AddDrive('E');
    BYTE sector[512] = {1, 2, 3};
    DWORD done = 0, returned = 0;
    HANDLE shared = Open(e.path, kRW, kShareRW);
    ASSERT_NE(INVALID_HANDLE_VALUE, shared);
    // The handle shares writing, so it does not hold the volume and the mounted file system
    // refuses the write.
    EXPECT_FALSE(WriteFile(shared, sector, 512, &done, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());

    ASSERT_TRUE(
        DeviceIoControl(shared, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_FALSE(e.endpoint->IsMounted());
    // The write is made at sector 0 again, now with the file system dismounted.
    SetFilePointer(shared, 0, nullptr, FILE_BEGIN);
    EXPECT_TRUE(WriteFile(shared, sector, 512, &done, nullptr));
    CloseHandle(shared);

    // Opening mounts it again; the holder that shares no writing may still write.
    HANDLE holder = Open(e.path, kRW, 0);
    EXPECT_TRUE(e.endpoint->IsMounted());
    EXPECT_TRUE(WriteFile(holder, sector, 512, &done, nullptr));
    CloseHandle(holder);

    // Before Windows 6 nothing kept writes off.
    vxsim::version::Set(5);
    shared = Open(e.path, kRW, kShareRW);
    EXPECT_TRUE(WriteFile(shared, sector, 512, &done, nullptr));
    CloseHandle(shared);
}

TEST(SimVolume, DismountNeedsDataAccessAndCanBeRefused) {
    const vxsim::Volume e = AddDrive('E');
    DWORD returned = 0;
    HANDLE query = Open(e.path, 0, kShareRW);
    // A handle opened with no data access may not dismount; it gets ERROR_ACCESS_DENIED.
    EXPECT_FALSE(
        DeviceIoControl(query, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    CloseHandle(query);

    // The next one dismount is refused with ERROR_LOCK_VIOLATION; the one after it goes through,
    // as the two calls below show.
    e.endpoint->RefuseDismount(1, ERROR_LOCK_VIOLATION);
    HANDLE h = Open(e.path, kRW, kShareRW);
    EXPECT_FALSE(
        DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_LOCK_VIOLATION), GetLastError());
    EXPECT_TRUE(e.endpoint->IsMounted());
    EXPECT_TRUE(
        DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_FALSE(e.endpoint->IsMounted());
    CloseHandle(h);
}

TEST(SimVolume, FaultsOnRequest) {
    const vxsim::Volume e = AddDrive('E');
    // The next two opens fail with a sharing violation whatever their modes, and the third opens.
    e.endpoint->BusyOpens(2);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), OpenError(e.path, kRW, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), OpenError(e.path, kRW, 0));
    HANDLE h = INVALID_HANDLE_VALUE;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OpenError(e.path, kRW, 0, &h));

    std::vector<BYTE> buf(2048, 0x77);
    DWORD done = 0;
    // One read fails with ERROR_CRC and reports no bytes done.
    e.endpoint->FailReads(1);
    EXPECT_FALSE(ReadFile(h, buf.data(), 512, &done, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CRC), GetLastError());
    EXPECT_EQ(0u, done);
    // Until it is cleared with nullopt, a read moves at most 512 bytes, so a 2048-byte read
    // reports 512.
    e.endpoint->CutReads(512);
    EXPECT_TRUE(ReadFile(h, buf.data(), 2048, &done, nullptr));
    EXPECT_EQ(512u, done);
    e.endpoint->CutReads(std::nullopt);

    // The cut read moved the position to 512, so it is set back to 0, and the buffer is refilled
    // because the reads overwrote it.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    std::fill(buf.begin(), buf.end(), 0x77);
    e.endpoint->FailWrites(1, ERROR_IO_DEVICE);
    EXPECT_FALSE(WriteFile(h, buf.data(), 512, &done, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_DEVICE), GetLastError());
    // The failed write left sector 0 with its original tag.
    EXPECT_EQ(0x5EC00000u, SectorTag(e.endpoint->ReadMedium(0, 512)));
    e.endpoint->CutWrites(512);
    EXPECT_TRUE(WriteFile(h, buf.data(), 1024, &done, nullptr));
    EXPECT_EQ(512u, done);
    // Only the first of the two sectors was written: sector 0 holds 0x77 bytes and sector 1 keeps
    // tag 0x5EC00001.
    EXPECT_EQ(0x77777777u, SectorTag(e.endpoint->ReadMedium(0, 512)));
    EXPECT_EQ(0x5EC00001u, SectorTag(e.endpoint->ReadMedium(512, 512)));
    // The record keeps only the 512 bytes that were written, not the 1024 that were passed.
    EXPECT_EQ(512u, e.endpoint->Requests().back().data.size());
    CloseHandle(h);
}

TEST(SimVolume, TheRecordKeepsTheLatestRequests) {
    const vxsim::Volume e = AddDrive('E', DRIVE_REMOVABLE, 64);
    HANDLE h = Open(e.path, kRW, 0);
    std::vector<BYTE> buf(32 * 512);
    DWORD done = 0;
    // 600 writes of 16 KiB: more than the record keeps in bytes.
    for (DWORD i = 0; i < 600; ++i) {
        // Each write carries its index in its first byte, so the last write can be found in the
        // record; 599 as a BYTE is 87.
        buf[0] = static_cast<BYTE>(i);
        SetFilePointer(h, 0, nullptr, FILE_BEGIN);
        ASSERT_TRUE(WriteFile(h, buf.data(), static_cast<DWORD>(buf.size()), &done, nullptr));
    }
    CloseHandle(h);
    const std::vector<vxsim::VolumeRequest> r = e.endpoint->Requests();
    // 600 writes of 32 * 512 = 16384 bytes come to about 9.4 MiB, so the oldest records have been
    // dropped.
    EXPECT_LT(r.size(), 600u);
    size_t bytes = 0;
    for (const vxsim::VolumeRequest& request : r) bytes += request.data.size();
    // The data kept may exceed 8 MiB by at most one write.
    EXPECT_LE(bytes, (8u << 20) + buf.size());
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(static_cast<BYTE>(599), r[r.size() - 2].data[0]);  // the last write, then the close
    EXPECT_EQ(vxsim::VolumeRequest::kClose, r.back().kind);
}

TEST(SimVolume, AnEmptyDriveOpensButHasNothingToRead) {
    vxsim::VolumeSpec spec;
    spec.letter = 'H';
    // The spec has no image, so the drive has no medium; it opens, but a read fails with
    // ERROR_NOT_READY.
    const vxsim::Volume h = vxsim::AddVolume(spec);
    HANDLE handle = Open(h.path, GENERIC_READ, kShareRW);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    BYTE buf[512];
    DWORD done = 0;
    EXPECT_FALSE(ReadFile(handle, buf, 512, &done, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), GetLastError());
    CloseHandle(handle);
}

TEST(SimVolume, RemovalEndsEveryViewAndBothWaysAreAnnounced) {
    // Static, because the window procedure is a lambda with no captures, which is what lets it
    // convert to a function pointer.
    static std::vector<std::pair<WPARAM, DWORD>> s_notices;
    s_notices.clear();
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        // Only volume broadcasts are kept: the WPARAM event and the unit mask of the letters
        // involved.
        if (m == WM_DEVICECHANGE && l != 0 &&
            reinterpret_cast<const DEV_BROADCAST_HDR*>(l)->dbch_devicetype == DBT_DEVTYP_VOLUME)
            s_notices.emplace_back(w,
                                   reinterpret_cast<const DEV_BROADCAST_VOLUME*>(l)->dbcv_unitmask);
        return DefWindowProcA(h, m, w, l);
    };
    wc.lpszClassName = "VolumeListener";
    ASSERT_NE(0, RegisterClassExA(&wc));
    ASSERT_NE(nullptr, CreateWindowExA(0, "VolumeListener", "", 0, 0, 0, 1, 1, nullptr, nullptr,
                                       nullptr, nullptr));

    // Adding E: is what raises the arrival notice that is checked at the end.
    const vxsim::Volume e = AddDrive('E');
    HANDLE held = Open(e.path, GENERIC_READ, kShareRW);
    // A lower-case letter names the same drive for removal.
    vxsim::RemoveVolume('e');
    EXPECT_EQ(1u << 2, GetLogicalDrives());
    EXPECT_EQ(static_cast<UINT>(DRIVE_NO_ROOT_DIR), GetDriveTypeA("E:\\"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OpenError(e.path, GENERIC_READ, kShareRW));
    BYTE buf[512];
    DWORD done = 0;
    // A handle that was open across the removal fails reads with ERROR_DEVICE_NOT_CONNECTED, but
    // still closes.
    EXPECT_FALSE(ReadFile(held, buf, 512, &done, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
    EXPECT_TRUE(CloseHandle(held));
    EXPECT_FALSE(vxsim::FindVolume('E'));

    // Bit 4 of the unit mask is E:; arrival comes first, then removal.
    const std::vector<std::pair<WPARAM, DWORD>> expected = {{DBT_DEVICEARRIVAL, 1u << 4},
                                                            {DBT_DEVICEREMOVECOMPLETE, 1u << 4}};
    EXPECT_EQ(expected, s_notices);
}

TEST(SimVolume, AFileTheTestNamesIsTheMedium) {
    // The process id keeps the image name from clashing with other processes running the test.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("vx-volume-" + std::to_string(getpid()) + ".img"))
                                 .string();
    ASSERT_TRUE(Numbered(8).SaveTo(path));
    vxsim::VolumeSpec spec;
    spec.letter = 'F';
    // With imageFile set, the medium is that file, and writes through the volume end up in it.
    spec.imageFile = path;
    const vxsim::Volume f = vxsim::AddVolume(spec);
    HANDLE h = Open(f.path, kRW, 0);
    std::vector<BYTE> buf(512);
    DWORD done = 0;
    SetFilePointer(h, 7 * 512, nullptr, FILE_BEGIN);
    ASSERT_TRUE(ReadFile(h, buf.data(), 512, &done, nullptr));
    EXPECT_EQ(0x5EC00007u, SectorTag(buf));
    std::fill(buf.begin(), buf.end(), 0x42);
    SetFilePointer(h, 2 * 512, nullptr, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(h, buf.data(), 512, &done, nullptr));
    CloseHandle(h);
    // The file is read back only after the volume is removed.
    vxsim::RemoveVolume('F');

    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, file);
    std::vector<BYTE> bytes(8 * 512);
    EXPECT_EQ(bytes.size(), std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    std::remove(path.c_str());
    EXPECT_EQ(0x42424242u, SectorTag(bytes, 2 * 512));
    EXPECT_EQ(0x5EC00003u, SectorTag(bytes, 3 * 512));

    spec.imageFile = path;  // gone now
    // The image file was deleted above, so AddVolume rejects the spec with an exception.
    EXPECT_THROW(vxsim::AddVolume(spec), std::invalid_argument);
}

}  // namespace
