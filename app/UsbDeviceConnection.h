// The program's single handle on the target device: finds the matching mass-storage devices,
// opens the first one that opens, tells whether it still answers, sends the vendor command.
#pragma once

#include "UsbDeviceClient.h"

class C_UsbDeviceConnection {
public:
    C_UsbDeviceConnection();
    ~C_UsbDeviceConnection();
    C_UsbDeviceConnection(const C_UsbDeviceConnection&) = delete;
    C_UsbDeviceConnection& operator=(const C_UsbDeviceConnection&) = delete;

    // 0 when a device was opened, 1 otherwise.
    int Open(const char* pszVendor, const char* pszProduct);
    // Gives back the device and the client (and the device's notices, below).
    void Close();
    // 1 when connected: closes an open device first, then Open.
    int Connect(const char* pszVendor, const char* pszProduct);
    // Non-zero while the device opened last is listed and still identifies itself.
    int IsOpen();
    // Sends F0 FF <sub-command> <payload...> 00.. 'Q' 'X' (16 bytes, data-out, no data): 0 when
    // the device accepted it, 1 otherwise (also for a null payload or one over 11 bytes).
    int SendVendorCommand(const BYTE* pbPayload, int nLength, BYTE bSubCommand);

    // The gadgets for one setting of their clocks: the open one first, then every other one the
    // last refresh listed (up to the client's 32), opened for it. Their mass-storage faces (no
    // reference added) go into ppiDevices: the count, 0 when none is open.
    int OpenGadgets(I_QXMassStorageDevice** ppiDevices, int nMax);
    // Closes the gadgets OpenGadgets opened besides the open one: between settings they hold no
    // handle, so that the user can remove them safely.
    void CloseOtherGadgets();

    // Whether the last Open opened none and was refused a disk that could be the gadget (its
    // hardware ID names the filters; the process is not elevated, or a policy forbids it);
    // cleared by Close.
    bool IsAccessDenied() const { return m_bAccessDenied; }

    // The open device's own notices (DBT_DEVTYP_HANDLE), so that the user can remove it safely:
    // after an Open that opens a device, the connection opens a handle of its own on it (no data
    // access) and registers this window for its notices; Close gives both back. Null: none.
    void SetNotifyWindow(HWND hWnd);
    // Whether a WM_DEVICECHANGE record is a notice about the device watched now.
    bool IsWatchedDevice(const DEV_BROADCAST_HDR* pHeader) const;
    // DBT_DEVICEQUERYREMOVE for the watched device: everything held on it is given back, as
    // Close does, so that it can be removed; the registration stays to hear how the removal
    // ends (Close then ends it).
    void ReleaseForRemoval();

    // For tests and diagnostics.
    C_UsbDeviceClient* GetClient() const { return m_pClient; }
    const char* GetCurrentSerial() const { return m_pszCurrentSerial; }

    static constexpr int kMaxPayload = 11;  // kSyncMaxVendorPayload

private:
    void SetCurrentSerial(const char* pszSerial);
    void CloseClient();
    // Watches the current device (nothing when it is watched already, or there is no window).
    void WatchCurrentDevice();
    void StopWatching();

    C_UsbDeviceClient* m_pClient;
    // Our own copy of the serial number: the agent's record may go with its next refresh.
    char* m_pszCurrentSerial;
    bool m_bAccessDenied;
    HWND m_hNotifyWindow;
    HANDLE m_hWatchFile;      // our own handle on the watched device, INVALID_HANDLE_VALUE: none
    HDEVNOTIFY m_hDevNotify;  // its registration, null: none
    char m_szWatchPath[256];  // the watched device's path, empty: none
};
