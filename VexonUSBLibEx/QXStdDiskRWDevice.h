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
    // Positions at the sector for a transfer of dwCount bytes (64-bit sums, so no wrap-around
    // reaches a low sector). False, with m_dwIOErr set, when the transfer would reach 2 GiB or
    // beyond, or past the end of the volume, or the positioning fails: nothing is transferred
    // then, not even the part that lies within reach.
    bool SeekTo(ULONGLONG qwSector, DWORD dwCount);
    // Whether the volume open on m_hDev is the one the record names: its volume serial number,
    // read as the enumerator reads it, gives the record's serial number. A drive letter may
    // have been given to another disk since the device was identified.
    bool IsIdentifiedVolume();
    // Learns the length of the volume just opened (0: unknown).
    void LearnVolumeLength();
    bool ReadBytes(BYTE* pBuffer, DWORD dwCount);
    bool WriteBytes(const BYTE* pBuffer, DWORD dwCount);

    DWORD m_dwIOErr;
    DWORD m_dwDataStartSector;
    // Bytes of the volume open on m_hDev; 0 when unknown.
    ULONGLONG m_qwVolumeLength;
};
