// user32 stand-in: message boxes and device-notification registration, kept by the simulated
// machine (platform/sim/ui.h).
#include "platform/posix/user32.h"

#include <cstring>

#include "platform/posix/kernel32.h"
#include "platform/sim/ui.h"

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    return vxsim::ui::ShowMessageBox(hWnd, lpText, lpCaption, uType);
}

HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter,
                                              DWORD Flags) {
    if (NotificationFilter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DEV_BROADCAST_HDR header;
    std::memcpy(&header, NotificationFilter, sizeof(header));
    if (header.dbch_size < sizeof(DEV_BROADCAST_HDR)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    GUID classGuid = {};
    if (header.dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        if (header.dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::memcpy(&classGuid,
                    static_cast<const BYTE*>(NotificationFilter) +
                        offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_classguid),
                    sizeof(classGuid));
    }
    if (hRecipient == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    DWORD error = 0;
    HDEVNOTIFY handle = vxsim::ui::Register(hRecipient, Flags, header, classGuid, &error);
    if (handle == nullptr) SetLastError(error);
    return handle;
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    if (!vxsim::ui::Unregister(Handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
