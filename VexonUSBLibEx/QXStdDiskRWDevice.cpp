#include "QXStdDiskRWDevice.h"

#include <cstring>

#include "QXDebug.h"

C_QXStdDiskRWDevice::C_QXStdDiskRWDevice(const C_QXUsbDeviceInfo& devInfo)
    : T_QXUsbDevice<I_QXStdDiskRWDevice>(devInfo), m_dwIOErr(0), m_dwDataStartSector(0) {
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
    return USBDEV_OK;
}

int C_QXStdDiskRWDevice::Open() {
    Close();
    // Dismount the file system through a shared handle first, so that it lets go of the volume.
    const int nStatus = OpenInternal();
    if (nStatus != USBDEV_OK) return nStatus;
    QX_ASSERT(NULL != m_hDev);
    DWORD dwReturned = 0;
    if (!DeviceIoControl(m_hDev, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &dwReturned,
                         nullptr)) {
        m_dwIOErr = GetLastError();
        // The device is not open when Open fails: the shared handle goes too.
        Close();
        return USBDEV_ERR_IO;
    }
    Close();

    // Whoever the dismount woke (the system remounting, a scanner) may hold the volume a while.
    for (int nAttempt = 0; nAttempt < kOpenAttempts; ++nAttempt) {
        Sleep(kOpenWaitMs);
        m_hDev = CreateFileA(m_DevInfo.GetDevicePath(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        if (m_hDev != INVALID_HANDLE_VALUE) return USBDEV_OK;
    }
    Close();
    return USBDEV_ERR_OPEN;
}

int C_QXStdDiskRWDevice::Close() {
    if (m_hDev != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hDev);
        m_hDev = INVALID_HANDLE_VALUE;
    }
    return USBDEV_OK;
}

void C_QXStdDiskRWDevice::SetDataStartSector(DWORD dwSector) {
    m_dwDataStartSector = dwSector;
}

DWORD C_QXStdDiskRWDevice::GetLastIOErr() {
    return m_dwIOErr;
}

bool C_QXStdDiskRWDevice::SeekTo(ULONGLONG qwSector) {
    if (m_hDev == INVALID_HANDLE_VALUE) {
        m_dwIOErr = ERROR_INVALID_HANDLE;
        return false;
    }
    // The position is a 32-bit signed distance: 2 GiB and beyond cannot be named. (A 32-bit
    // product of a larger sector would wrap around to a low sector instead.)
    if (qwSector >= kSectorLimit) {
        m_dwIOErr = ERROR_NEGATIVE_SEEK;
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
    if (!SeekTo(static_cast<ULONGLONG>(dwSector) + m_dwDataStartSector)) return USBDEV_ERR_IO;
    if (dwLength >= kSectorSize) return ReadBytes(pBuffer, dwLength) ? USBDEV_OK : USBDEV_ERR_IO;
    // Less than a sector costs a whole one.
    BYTE abSector[kSectorSize];
    std::memset(abSector, 0, sizeof(abSector));
    if (!ReadBytes(abSector, kSectorSize)) return USBDEV_ERR_IO;
    if (dwLength != 0) std::memcpy(pBuffer, abSector, dwLength);
    return USBDEV_OK;
}

int C_QXStdDiskRWDevice::WriteDataSectors(DWORD dwSector, const BYTE* pBuffer, DWORD dwLength) {
    if (dwLength > kSectorSize && dwLength % kSectorSize != 0) return kStatusBadLength;
    if (pBuffer == nullptr && dwLength != 0) return USBDEV_ERR_FAILED;
    if (!SeekTo(static_cast<ULONGLONG>(dwSector) + m_dwDataStartSector)) return USBDEV_ERR_IO;
    if (dwLength >= kSectorSize) return WriteBytes(pBuffer, dwLength) ? USBDEV_OK : USBDEV_ERR_IO;
    // Less than a sector is written as a whole one, zero after the caller's bytes.
    BYTE abSector[kSectorSize];
    std::memset(abSector, 0, sizeof(abSector));
    if (dwLength != 0) std::memcpy(abSector, pBuffer, dwLength);
    return WriteBytes(abSector, kSectorSize) ? USBDEV_OK : USBDEV_ERR_IO;
}

int C_QXStdDiskRWDevice::ReadSectors(DWORD dwSector, BYTE* pBuffer, DWORD dwLength) {
    if (dwLength % kSectorSize != 0) return kStatusBadLength;
    if (pBuffer == nullptr && dwLength != 0) return USBDEV_ERR_FAILED;
    if (!SeekTo(dwSector)) return USBDEV_ERR_IO;
    return ReadBytes(pBuffer, dwLength) ? USBDEV_OK : USBDEV_ERR_IO;
}

int C_QXStdDiskRWDevice::WriteSectors(DWORD dwSector, const BYTE* pBuffer, DWORD dwLength) {
    if (dwLength % kSectorSize != 0) return kStatusBadLength;
    if (pBuffer == nullptr && dwLength != 0) return USBDEV_ERR_FAILED;
    if (!SeekTo(dwSector)) return USBDEV_ERR_IO;
    return WriteBytes(pBuffer, dwLength) ? USBDEV_OK : USBDEV_ERR_IO;
}
