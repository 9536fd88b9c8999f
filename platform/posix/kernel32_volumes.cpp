// Drive letters of the POSIX stand-in, answered by the simulated machine's volumes.
#include "platform/sim/volume.h"
#include "platform/win32.h"

DWORD WINAPI GetLogicalDrives(void) {
    SetLastError(ERROR_SUCCESS);
    return vxsim::volumes::LogicalDrives();
}

UINT WINAPI GetDriveTypeA(LPCSTR lpRootPathName) {
    // The current directory of a program is on the system drive.
    if (lpRootPathName == nullptr) return vxsim::volumes::DriveType('C');
    const char letter = lpRootPathName[0];
    const bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    if (!isLetter || lpRootPathName[1] != ':' || lpRootPathName[2] != '\\' ||
        lpRootPathName[3] != '\0')
        return DRIVE_NO_ROOT_DIR;
    return vxsim::volumes::DriveType(letter);
}
