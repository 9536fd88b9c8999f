// Drive letters of the POSIX stand-in, answered by the simulated machine's volumes.
#include "platform/sim/faults.h"
#include "platform/sim/volume.h"
#include "platform/win32.h"

DWORD WINAPI GetLogicalDrives(void) {
    if (DWORD e = vxsim::faults::Point("GetLogicalDrives", ERROR_NOT_ENOUGH_MEMORY)) {
        SetLastError(e);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return vxsim::volumes::LogicalDrives();
}

UINT WINAPI GetDriveTypeA(LPCSTR lpRootPathName) {
    // It has no error to report: a drive it cannot ask about is of unknown type.
    if (vxsim::faults::Point("GetDriveTypeA", ERROR_NOT_READY)) return DRIVE_UNKNOWN;
    // The current directory of a program is on the system drive.
    if (lpRootPathName == nullptr) return vxsim::volumes::DriveType('C');
    const char letter = lpRootPathName[0];
    const bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    // "E:\" as documented; "E:" is answered as well (tests/platform holds both against Wine).
    if (!isLetter || lpRootPathName[1] != ':' ||
        (lpRootPathName[2] != '\0' && (lpRootPathName[2] != '\\' || lpRootPathName[3] != '\0')))
        return DRIVE_NO_ROOT_DIR;
    return vxsim::volumes::DriveType(letter);
}
