// C_QXStdDiskRWDeviceEnumerator: lists the removable drives C: to Z: and makes a record for each
// volume whose boot sector it can read, named by its volume serial number. A volume that the
// agent's own device holds exclusively cannot be read: its serial number then comes from the
// agent through the callback.
#pragma once

#include "QXUsbDeviceAgent.h"
#include "QXUsbDeviceEnumerator.h"
#include "foundation/CLStringArray.h"

class C_QXStdDiskRWDeviceEnumerator : public C_QXUsbDeviceEnumerator {
public:
    // Starting sectors from here on lie at 2 GiB or beyond: out of reach.
    static const DWORD kSectorLimit = 4194304;

    // The configuration is the agent's and must outlive the enumerator.
    explicit C_QXStdDiskRWDeviceEnumerator(const UsbAgentConfig* pConfig);

    ~C_QXStdDiskRWDeviceEnumerator() override;
    // 1 when at least one removable drive was found.
    int Reset() override;
    // A record for the next drive whose volume serial number is known, or null.
    I_QXUsbDeviceInfo* Next() override;
    // Nothing to close: 1.
    int CloseDeviceSet() override;
    // Not used by this family: no device-interface classes.
    I_QXUsbDeviceInfo* CreateDeviceInfo(PSP_DEVICE_INTERFACE_DETAIL_DATA_A pDetail,
                                        const char* pszHardwareId) override;
    int GetInterfaceClass(int nIndex, GUID* pGuid) override;
    // The agent that made the enumerator; set before Reset.
    virtual void SetCallBack(I_QXUsbDeviceAgentCallBack* pCallBack);

    // Fills the list with the letters of the removable drives C: to Z:.
    void ListRemovableDrives();
    // 1 and "<volume path><serial in 8 upper-case hex digits>" in pszOut (terminated, cut to
    // nSize), or 0 when the volume's boot sector cannot be read and no held device has it. A
    // volume this process may not open (not elevated) leaves the status 769.
    int ReadVolumeSerial(const char* pszVolumePath, char* pszOut, DWORD nSize);

    // The volume serial number of the FAT boot sector of the volume open on hVolume (read
    // access), found from its sector 0 as the identification finds it; 1 when read. The
    // handle's position is left anywhere.
    static int ReadSerialOf(HANDLE hVolume, DWORD* pdwSerial);
    // A device's serial number text: the volume path and the serial in 8 upper-case hex digits.
    static void FormatSerialNumber(const char* pszVolumePath, DWORD dwSerial, char* pszOut,
                                   DWORD nSize);

private:
    C_CLStringArray m_aDriveLetters;
    int m_nNextDrive;
    I_QXUsbDeviceAgentCallBack* m_pCallBack;
};
