#include "QXStdDiskRWDevice.h"

#include <cstring>

#include "QXDebug.h"
#include "QXStdDiskRWDeviceEnumerator.h"

C_QXStdDiskRWDevice::C_QXStdDiskRWDevice(const C_QXUsbDeviceInfo& devInfo)
    : T_QXUsbDevice<I_QXStdDiskRWDevice>(devInfo),
      m_dwIOErr(0),
      m_dwDataStartSector(0),
      m_qwVolumeLength(0) {
    m_hDev = INVALID_HANDLE_VALUE;
}

C_QXStdDiskRWDevice::~C_QXStdDiskRWDevice() {
    Close();
}

int C_QXStdDiskRWDevice::OpenInternal() {
    Close();
    m_hDev = CreateFileA(m_DevInfo.GetDevicePath(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (m_hDev == INVALID_HANDLE_VALUE) {
        Close();
        return USBDEV_ERR_OPEN;
    }
    LearnVolumeLength();
    return USBDEV_OK;
}

int C_QXStdDiskRWDevice::Open() {
    Close();
    // The dismount goes through a handle that shares no write access: the file system then
    // locks the volume, so the open fails while a file on it is open for writing (the dismount
    // would take it from its user, unsaved) and no file opens until the volume is let go.
    m_hDev = CreateFileA(m_DevInfo.GetDevicePath(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                         nullptr, OPEN_EXISTING, 0, nullptr);
    if (m_hDev == INVALID_HANDLE_VALUE) {
        Close();
        return USBDEV_ERR_OPEN;
    }
    QX_ASSERT(NULL != m_hDev);
    // The letter may belong to another disk by now: never dismount one that is not the device.
    if (!IsIdentifiedVolume()) {
        Close();
        return USBDEV_ERR_OPEN;
    }
    DWORD dwReturned = 0;
    if (!DeviceIoControl(m_hDev, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &dwReturned,
                         nullptr)) {
        m_dwIOErr = GetLastError();
        // The device is not open when Open fails: the first handle goes too.
        Close();
        return USBDEV_ERR_IO;
    }
    Close();

    // Whoever the dismount woke (the system remounting, a scanner) may hold the volume a while.
    for (int nAttempt = 0; nAttempt < kOpenAttempts; ++nAttempt) {
        Sleep(kOpenWaitMs);
        m_hDev = CreateFileA(m_DevInfo.GetDevicePath(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        if (m_hDev == INVALID_HANDLE_VALUE) continue;
        // The disk may have been swapped while the letter was let go.
        if (!IsIdentifiedVolume()) break;
        LearnVolumeLength();
        return USBDEV_OK;
    }
    Close();
    return USBDEV_ERR_OPEN;
}

int C_QXStdDiskRWDevice::Close() {
    if (m_hDev != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hDev);
        m_hDev = INVALID_HANDLE_VALUE;
    }
    m_qwVolumeLength = 0;
    return USBDEV_OK;
}

bool C_QXStdDiskRWDevice::IsIdentifiedVolume() {
    DWORD dwSerial = 0;
    if (!C_QXStdDiskRWDeviceEnumerator::ReadSerialOf(m_hDev, &dwSerial)) return false;
    char szSerial[MAX_PATH + 16];
    C_QXStdDiskRWDeviceEnumerator::FormatSerialNumber(m_DevInfo.GetDevicePath(), dwSerial, szSerial,
                                                      sizeof(szSerial));
    return _mbsicmp(reinterpret_cast<const unsigned char*>(szSerial),
                    reinterpret_cast<const unsigned char*>(m_DevInfo.GetSerialNumber())) == 0;
}

void C_QXStdDiskRWDevice::LearnVolumeLength() {
    m_qwVolumeLength = 0;
    LONGLONG llLength = 0;
    DWORD dwReturned = 0;
    if (DeviceIoControl(m_hDev, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &llLength, sizeof(llLength),
                        &dwReturned, nullptr) &&
        dwReturned == sizeof(llLength) && llLength > 0) {
        m_qwVolumeLength = static_cast<ULONGLONG>(llLength);
        return;
    }
    // A plain file standing in for the disk (an image) answers no disk request: its end is the
    // end of the volume. (Every transfer positions itself first.)
    LONG lHigh = 0;
    SetLastError(ERROR_SUCCESS);
    const DWORD dwLow = SetFilePointer(m_hDev, 0, &lHigh, FILE_END);
    if (dwLow != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS)
        m_qwVolumeLength = (static_cast<ULONGLONG>(static_cast<DWORD>(lHigh)) << 32) | dwLow;
}

void C_QXStdDiskRWDevice::SetDataStartSector(DWORD dwSector) {
    m_dwDataStartSector = dwSector;
}

DWORD C_QXStdDiskRWDevice::GetLastIOErr() {
    return m_dwIOErr;
}

bool C_QXStdDiskRWDevice::SeekTo(ULONGLONG qwSector, DWORD dwCount) {
    if (m_hDev == INVALID_HANDLE_VALUE) {
        m_dwIOErr = ERROR_INVALID_HANDLE;
        return false;
    }
    // The position is a 32-bit signed distance: 2 GiB and beyond cannot be named. (A 32-bit
    // product of a larger sector would wrap around to a low sector instead.) The whole
    // transfer must lie below it, or the system would move the part below and fail the rest.
    const ULONGLONG qwEnd = qwSector * kSectorSize + dwCount;
    if (qwSector >= kSectorLimit || qwEnd > static_cast<ULONGLONG>(kSectorLimit) * kSectorSize) {
        m_dwIOErr = ERROR_NEGATIVE_SEEK;
        return false;
    }
    // The volume cuts a transfer at its end and moves the part before it.
    if (m_qwVolumeLength != 0 && qwEnd > m_qwVolumeLength) {
        m_dwIOErr = ERROR_SECTOR_NOT_FOUND;
        return false;
    }
    const DWORD dwOffset = static_cast<DWORD>(qwSector) * kSectorSize;
    if (SetFilePointer(m_hDev, static_cast<LONG>(dwOffset), nullptr, FILE_BEGIN) != dwOffset) {
        m_dwIOErr = GetLastError();
        return false;
    }
    return true;
}

bool C_QXStdDiskRWDevice::ReadBytes(BYTE* pBuffer, DWORD dwCount) {
    DWORD dwDone = 0;
    return ReadFile(m_hDev, pBuffer, dwCount, &dwDone, nullptr) && dwDone == dwCount;
}

bool C_QXStdDiskRWDevice::WriteBytes(const BYTE* pBuffer, DWORD dwCount) {
    DWORD dwDone = 0;
    return WriteFile(m_hDev, pBuffer, dwCount, &dwDone, nullptr) && dwDone == dwCount;
}

int C_QXStdDiskRWDevice::ReadDataSectors(DWORD dwSector, BYTE* pBuffer, DWORD dwLength) {
    if (dwLength > kSectorSize && dwLength % kSectorSize != 0) return kStatusBadLength;
    if (pBuffer == nullptr && dwLength != 0) return USBDEV_ERR_FAILED;
    // Less than a sector costs a whole one.
    const DWORD dwMoved = dwLength >= kSectorSize ? dwLength : kSectorSize;
    if (!SeekTo(static_cast<ULONGLONG>(dwSector) + m_dwDataStartSector, dwMoved))
        return USBDEV_ERR_IO;
    if (dwLength >= kSectorSize) return ReadBytes(pBuffer, dwLength) ? USBDEV_OK : USBDEV_ERR_IO;
    BYTE abSector[kSectorSize];
    std::memset(abSector, 0, sizeof(abSector));
    if (!ReadBytes(abSector, kSectorSize)) return USBDEV_ERR_IO;
    if (dwLength != 0) std::memcpy(pBuffer, abSector, dwLength);
    return USBDEV_OK;
}

int C_QXStdDiskRWDevice::WriteDataSectors(DWORD dwSector, const BYTE* pBuffer, DWORD dwLength) {
    if (dwLength > kSectorSize && dwLength % kSectorSize != 0) return kStatusBadLength;
    if (pBuffer == nullptr && dwLength != 0) return USBDEV_ERR_FAILED;
    const ULONGLONG qwSector = static_cast<ULONGLONG>(dwSector) + m_dwDataStartSector;
    // Nothing to write is nothing written (a zero-filled sector would erase the caller's data).
    if (dwLength == 0) return SeekTo(qwSector, 0) ? USBDEV_OK : USBDEV_ERR_IO;
    const DWORD dwMoved = dwLength >= kSectorSize ? dwLength : kSectorSize;
    if (!SeekTo(qwSector, dwMoved)) return USBDEV_ERR_IO;
    if (dwLength >= kSectorSize) return WriteBytes(pBuffer, dwLength) ? USBDEV_OK : USBDEV_ERR_IO;
    // Less than a sector is written as a whole one, zero after the caller's bytes.
    BYTE abSector[kSectorSize];
    std::memset(abSector, 0, sizeof(abSector));
    std::memcpy(abSector, pBuffer, dwLength);
    return WriteBytes(abSector, kSectorSize) ? USBDEV_OK : USBDEV_ERR_IO;
}

int C_QXStdDiskRWDevice::ReadSectors(DWORD dwSector, BYTE* pBuffer, DWORD dwLength) {
    if (dwLength % kSectorSize != 0) return kStatusBadLength;
    if (pBuffer == nullptr && dwLength != 0) return USBDEV_ERR_FAILED;
    if (!SeekTo(dwSector, dwLength)) return USBDEV_ERR_IO;
    return ReadBytes(pBuffer, dwLength) ? USBDEV_OK : USBDEV_ERR_IO;
}

int C_QXStdDiskRWDevice::WriteSectors(DWORD dwSector, const BYTE* pBuffer, DWORD dwLength) {
    if (dwLength % kSectorSize != 0) return kStatusBadLength;
    if (pBuffer == nullptr && dwLength != 0) return USBDEV_ERR_FAILED;
    if (!SeekTo(dwSector, dwLength)) return USBDEV_ERR_IO;
    return WriteBytes(pBuffer, dwLength) ? USBDEV_OK : USBDEV_ERR_IO;
}
