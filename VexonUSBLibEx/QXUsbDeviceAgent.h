// C_QXUsbDeviceAgent: what every family agent shares. It drives the family's enumerator, device
// and identification objects through a refresh, keeps the accepted devices as contexts across
// refreshes (a device's serial number is its identity), hands devices out by index with
// reference counting, and registers for device notices. The families supply the four
// operations that know their kind of device.
#pragma once

#include "QXUsbDeviceAuthorize.h"
#include "QXUsbDeviceEnumerator.h"
#include "VexonUSBLibEx.h"
#include "foundation/CLArray.h"

// One kept device. The context owns one reference to the device.
struct tagQXUsbDeviceContext {
    I_QXUsbDevice* piDevice;
    int bPresent;  // found (and accepted) by the refresh in progress or the last one
};

// Implemented by an agent whose enumerator needs to know the devices the agent already holds.
class I_QXUsbDeviceAgentCallBack {
public:
    // The serial number of a held device that begins with the prefix (byte-wise, case
    // matters), or null. The text belongs to the device's record.
    virtual const char* FindSerialNumber(const char* pszPrefix) = 0;

protected:
    ~I_QXUsbDeviceAgentCallBack() = default;
};

// Scoped guard of the one lock every agent of the process shares. Re-entrant: a locked
// operation may call another.
class C_QXUsbDeviceAgentThreadLock {
public:
    class C_CriticalSectionLock {
    public:
        C_CriticalSectionLock();
        virtual ~C_CriticalSectionLock();
        C_CriticalSectionLock(const C_CriticalSectionLock&) = delete;
        C_CriticalSectionLock& operator=(const C_CriticalSectionLock&) = delete;
        void Enter();
        void Leave();

    private:
        CRITICAL_SECTION m_cs;
        int m_bAlive;  // cleared by the first teardown, so a second one does nothing
    };

    C_QXUsbDeviceAgentThreadLock();
    virtual ~C_QXUsbDeviceAgentThreadLock();
    C_QXUsbDeviceAgentThreadLock(const C_QXUsbDeviceAgentThreadLock&) = delete;
    C_QXUsbDeviceAgentThreadLock& operator=(const C_QXUsbDeviceAgentThreadLock&) = delete;

    // The process-wide lock, made on first use (before the program's entry point when a static
    // object needs it) and kept until the process ends, so every static object may still use it
    // while it is destroyed.
    static C_CriticalSectionLock& TheLock();
};

class C_QXUsbDeviceAgent : public I_QXUsbDeviceAgent {
public:
    C_QXUsbDeviceAgent();
    C_QXUsbDeviceAgent(const C_QXUsbDeviceAgent&) = delete;
    C_QXUsbDeviceAgent& operator=(const C_QXUsbDeviceAgent&) = delete;

    // ---- I_QXUsbDeviceAgent ----
    void Release() override;
    int RefreshDevices(const UsbAgentConfig* pConfig) override;
    int GetDeviceCount() override;
    I_QXUsbDeviceInfo* GetDeviceInfo(int nIndex) override;
    int FindDevice(const char* pszSerialNumber) override;
    int OpenDevice(int nIndex, int bOpen, I_QXUsbDevice** ppiDevice) override;
    int VerifyDevice(int nIndex) override = 0;
    int RegisterDeviceNotify(HWND hRecipient) override;
    int UnregisterDeviceNotify() override;
    int SetLogOptions(int nLogLevel, const char* pszFolder) override;

    virtual ~C_QXUsbDeviceAgent();
    // ---- the family's part ----
    // Each returns a new object bound to pConfig (which outlives it), or null.
    virtual C_QXUsbDeviceEnumerator* CreateEnumerator(const UsbAgentConfig* pConfig) = 0;
    virtual C_QXUsbDeviceAuthorize* CreateAuthorize(const UsbAgentConfig* pConfig) = 0;
    // A new device built from a copy of the record, as its internal face; null on failure.
    virtual I_QXUsbDeviceInternal* CreateDevice(I_QXUsbDeviceInfo* piDevInfo) = 0;
    // ---- shared ----
    virtual void DestroyEnumerator(C_QXUsbDeviceEnumerator* pEnumerator);
    virtual void ReleaseAllDevices();
    virtual void RemoveAbsentDevices();
    // Whether a device the enumeration found is the held one whose serial number it carries.
    // The serial number says so for most families (1); a family whose devices can share one
    // (the collections of one HID device) tells them apart here.
    virtual int IsSameDevice(I_QXUsbDevice* piHeld, I_QXUsbDevice* piFound);

    int ConfigEquals(const UsbAgentConfig* pConfig) const;
    void StoreConfig(const UsbAgentConfig* pConfig);
    // The last context whose device has the serial number (and, when piFound is given, that
    // IsSameDevice takes for it), or null.
    tagQXUsbDeviceContext* FindContext(const char* pszSerialNumber,
                                       I_QXUsbDevice* piFound = nullptr);
    int AddContext(I_QXUsbDevice* piDevice);
    void ClearPresentFlags();
    // The device at the index (no reference added), or null.
    I_QXUsbDevice* GetDeviceAt(int nIndex);

    // Length of the filter block kept and compared for a device type (0: none).
    static int FilterLength(int nDeviceType);

protected:
    C_CLArray<tagQXUsbDeviceContext*, tagQXUsbDeviceContext*, 0> m_aDeviceContexts;
    int m_nLastDeviceType;
    int m_nLastSearchParam;
    BYTE* m_pLastFilter;
    HDEVNOTIFY m_hDevNotify;
    int m_nLogLevel;
    char m_szLogFolder[MAX_PATH];
};
