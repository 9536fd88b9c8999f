// C_QXStdDiskRWDevice: an opened removable disk on a drive letter. It dismounts the volume's
// file system, holds the volume exclusively and moves whole 512-byte sectors, at absolute
// sector numbers or counted from the data start sector that identification finds.
#pragma once

#include "QXUsbDevice.h"

class C_QXStdDiskRWDevice : public T_QXUsbDevice<I_QXStdDiskRWDevice> {
public:
    static const DWORD kSectorSize = 512;
    // Sector numbers from here on lie at 2 GiB or beyond: out of the device's reach.
    static const DWORD kSectorLimit = 4194304;
    // Attempts at the exclusive open after a dismount, and the wait before each.
    static const int kOpenAttempts = 10;
    static const DWORD kOpenWaitMs = 200;
    // This family's status for a length it refuses (not a whole number of sectors).
    static const int kStatusBadLength = 6;

    explicit C_QXStdDiskRWDevice(const C_QXUsbDeviceInfo& devInfo);

    // ---- I_QXStdDiskRWDevice ----
    int Open() override;
    int Close() override;
    void SetDataStartSector(DWORD dwSector) override;
    int ReadDataSectors(DWORD dwSector, BYTE* pBuffer, DWORD dwLength) override;
    int WriteDataSectors(DWORD dwSector, const BYTE* pBuffer, DWORD dwLength) override;
    int ReadSectors(DWORD dwSector, BYTE* pBuffer, DWORD dwLength) override;
    int WriteSectors(DWORD dwSector, const BYTE* pBuffer, DWORD dwLength) override;
    DWORD GetLastIOErr() override;
    ~C_QXStdDiskRWDevice() override;

    // ---- I_QXUsbDeviceInternal ----
    // Opens the volume shared, read and write, without dismounting it (for identification).
    int OpenInternal() override;

private:
    // Positions at the sector (64-bit sum, so no wrap-around reaches a low sector). False, with
    // m_dwIOErr set, for a sector beyond reach or a failed positioning.
    bool SeekTo(ULONGLONG qwSector);
    bool ReadBytes(BYTE* pBuffer, DWORD dwCount);
    bool WriteBytes(const BYTE* pBuffer, DWORD dwCount);

    DWORD m_dwIOErr;
    DWORD m_dwDataStartSector;
};
