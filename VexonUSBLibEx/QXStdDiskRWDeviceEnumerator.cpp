/*
 * Finds the candidate removable disks and names each one by its volume. Reset rebuilds the list of
 * removable drive letters. Each Next call takes the next letter, opens it as a raw volume path and
 * reads the volume's serial number, passing over drives that give none. It returns a new record
 * with that name, the path and the configuration's type and strings. SetCallBack must come before
 * Reset, so that volumes the agent already holds exclusively are named through it.
 */
#include "QXStdDiskRWDeviceEnumerator.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "QXByteOrder.h"
#include "QXStdDiskRWDeviceAuthorize.h"
#include "QXUsbDeviceInfo.h"

namespace {

const DWORD kSectorSize = 512;
// Where a FAT12 or FAT16 boot sector keeps the volume serial number.
const DWORD kVolumeSerialOffset = 39;

// The whole sector, or nothing.
bool ReadSector(HANDLE hVolume, BYTE* pSector) {
    DWORD dwDone = 0;
    return ReadFile(hVolume, pSector, kSectorSize, &dwDone, nullptr) && dwDone == kSectorSize;
}

}  // namespace

C_QXStdDiskRWDeviceEnumerator::C_QXStdDiskRWDeviceEnumerator(const UsbAgentConfig* pConfig)
    : C_QXUsbDeviceEnumerator(pConfig), m_nNextDrive(0), m_pCallBack(nullptr) {}

C_QXStdDiskRWDeviceEnumerator::~C_QXStdDiskRWDeviceEnumerator() = default;

int C_QXStdDiskRWDeviceEnumerator::Reset() {
    CloseDeviceSet();
    // Clearing first keeps a second Reset from listing each letter twice.
    m_aDriveLetters.RemoveAll();
    ListRemovableDrives();
    // With no drive found the cursor keeps its old value, but Next then has nothing to walk.
    if (m_aDriveLetters.GetCount() == 0) return 0;
    m_nNextDrive = 0;
    return 1;
}

void C_QXStdDiskRWDeviceEnumerator::ListRemovableDrives() {
    // A: and B: are floppy drives by tradition and never considered.
    DWORD dwMask = GetLogicalDrives() >> 2;
    for (int i = 2; i < 26; ++i, dwMask >>= 1) {
        if ((dwMask & 1) == 0) continue;
        char szRoot[4];
        std::snprintf(szRoot, sizeof(szRoot), "%c:\\", 'A' + i);
        if (GetDriveTypeA(szRoot) != DRIVE_REMOVABLE) continue;
        szRoot[1] = '\0';
        m_aDriveLetters.Add(szRoot);
    }
}

I_QXUsbDeviceInfo* C_QXStdDiskRWDeviceEnumerator::Next() {
    while (m_nNextDrive < m_aDriveLetters.GetCount()) {
        char szPath[MAX_PATH];
        // The letter E gives \\?\E:, the raw volume rather than its root directory.
        std::snprintf(szPath, sizeof(szPath), "\\\\?\\%s:", m_aDriveLetters.GetAt(m_nNextDrive));
        ++m_nNextDrive;
        char szSerial[256];
        // An unreadable volume still advances the cursor and the loop tries the next letter, so
        // one call may pass over several drives.
        if (!ReadVolumeSerial(szPath, szSerial, sizeof(szSerial))) continue;

        C_QXUsbDeviceInfo* pInfo = new (std::nothrow) C_QXUsbDeviceInfo;
        // Running out of memory ends the enumeration as if no drive were left.
        if (pInfo == nullptr) return nullptr;
        pInfo->SetVid(0xFFFF);
        pInfo->SetPid(0xFFFF);
        pInfo->SetSerialNumber(szSerial);
        pInfo->SetDevicePath(szPath);
        if (m_pConfig != nullptr) {
            pInfo->SetDeviceType(m_pConfig->nDeviceType);
            const StdDiskFilter* pFilter =
                m_pConfig->nDeviceType == QXUSB_DEVTYPE_STD_DISK
                    ? static_cast<const StdDiskFilter*>(m_pConfig->pFilter)
                    : nullptr;
            if (pFilter != nullptr) {
                // The block's strings may fill their 32 bytes: never read past them.
                char szText[33];
                std::memcpy(szText, pFilter->szVendor, 32);
                szText[32] = '\0';
                pInfo->SetVendorString(szText);
                std::memcpy(szText, pFilter->szProduct, 32);
                szText[32] = '\0';
                pInfo->SetProductString(szText);
            }
        }
        return pInfo;
    }
    return nullptr;
}

int C_QXStdDiskRWDeviceEnumerator::ReadVolumeSerial(const char* pszVolumePath, char* pszOut,
                                                    DWORD nSize) {
    if (pszVolumePath == nullptr || pszOut == nullptr || nSize == 0) return 0;
    // The open shares read access only, so it fails with a sharing violation while another handle
    // holds the volume without sharing it.
    HANDLE hVolume = CreateFileA(pszVolumePath, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (hVolume == INVALID_HANDLE_VALUE) {
        const DWORD dwError = GetLastError();
        // Raw volume access needs an elevated process: the caller is told that a drive that
        // may be the gadget could not be read, and why.
        if (dwError == ERROR_ACCESS_DENIED) SetStatus(USBDEV_WARN_ACCESS_DENIED);
        // Access denied and every other failure end here with 0; only a sharing violation goes on
        // to ask the agent.
        if (dwError != ERROR_SHARING_VIOLATION) return 0;
        // Held exclusively, normally by a device of the agent, which knows its serial number.
        const char* pszSerial =
            m_pCallBack != nullptr ? m_pCallBack->FindSerialNumber(pszVolumePath) : nullptr;
        if (pszSerial == nullptr) return 0;
        // The agent's text is already the path plus the hex digits, so it is copied as it stands,
        // cut to nSize.
        std::snprintf(pszOut, nSize, "%s", pszSerial);
        return 1;
    }
    DWORD dwSerial = 0;
    const int bRead = ReadSerialOf(hVolume, &dwSerial);
    CloseHandle(hVolume);
    if (!bRead) return 0;
    FormatSerialNumber(pszVolumePath, dwSerial, pszOut, nSize);
    return 1;
}

int C_QXStdDiskRWDeviceEnumerator::ReadSerialOf(HANDLE hVolume, DWORD* pdwSerial) {
    if (hVolume == INVALID_HANDLE_VALUE || pdwSerial == nullptr) return 0;
    BYTE abSector[kSectorSize];
    if (SetFilePointer(hVolume, 0, nullptr, FILE_BEGIN) != 0 || !ReadSector(hVolume, abSector))
        return 0;
    const DWORD dwBootSector = C_QXStdDiskRWDeviceAuthorize::BootSectorOf(abSector);
    // Positions are 32-bit signed byte offsets: 2 GiB and beyond cannot be reached.
    const DWORD dwOffset = dwBootSector * kSectorSize;
    // Sector 63, for one, gives byte 32256. The limit 4194304 times 512 is 2^31, so any sector at
    // or past it is refused before its product is used.
    if (dwBootSector >= kSectorLimit ||
        SetFilePointer(hVolume, static_cast<LONG>(dwOffset), nullptr, FILE_BEGIN) != dwOffset)
        return 0;
    if (!ReadSector(hVolume, abSector)) return 0;
    *pdwSerial = QXReadLe32(abSector + kVolumeSerialOffset);
    return 1;
}

void C_QXStdDiskRWDeviceEnumerator::FormatSerialNumber(const char* pszVolumePath, DWORD dwSerial,
                                                       char* pszOut, DWORD nSize) {
    if (pszOut == nullptr || nSize == 0) return;
    char szSerial[9];
    // 0x1A2B3C4D gives 1A2B3C4D, and with the path \\?\E: the result is \\?\E:1A2B3C4D; the nine
    // bytes hold eight digits and the terminator.
    std::snprintf(szSerial, sizeof(szSerial), "%08X", static_cast<unsigned>(dwSerial));
    std::snprintf(pszOut, nSize, "%s%s", pszVolumePath != nullptr ? pszVolumePath : "", szSerial);
}

int C_QXStdDiskRWDeviceEnumerator::CloseDeviceSet() {
    return 1;
}

I_QXUsbDeviceInfo* C_QXStdDiskRWDeviceEnumerator::CreateDeviceInfo(
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A, const char*) {
    return nullptr;
}

int C_QXStdDiskRWDeviceEnumerator::GetInterfaceClass(int, GUID*) {
    return 0;
}

void C_QXStdDiskRWDeviceEnumerator::SetCallBack(I_QXUsbDeviceAgentCallBack* pCallBack) {
    // The pointer is kept but not owned; while it is null, a volume held exclusively yields no
    // record.
    m_pCallBack = pCallBack;
}
