// The application's wrapper around one device agent of the library: up to 32 opened devices in
// slots parallel to the agent's list, the identification filters, the current device.
// Status results are the library's codes (USBDEV_*).
#pragma once

#include "VexonUSBLibEx/VexonUSBLibEx.h"

class I_UsbDeviceClient {
public:
    // Acts on the current device.
    virtual int SendCommand(const BYTE* pbCdb, BOOL bDataOut, BYTE* pbData, DWORD dwLength,
                            DWORD dwTimeOut, WORD wAttempts) = 0;
    virtual int GetLastErrorCodeBySerial(const char* pszSerial, DWORD* pdwError) = 0;
    virtual int GetLastErrorCodeAt(int nIndex, DWORD* pdwError) = 0;
    virtual int GetLastErrorCode(DWORD* pdwError) = 0;
    virtual int GetLastSenseBySerial(const char* pszSerial, DWORD* pdwSense) = 0;
    virtual int GetLastSenseAt(int nIndex, DWORD* pdwSense) = 0;
    virtual int GetLastSense(DWORD* pdwSense) = 0;
    virtual int VerifyDeviceBySerial(const char* pszSerial) = 0;
    virtual int VerifyDeviceAt(int nIndex) = 0;

protected:
    ~I_UsbDeviceClient() = default;
};

class C_UsbDeviceClient : public I_UsbDeviceClient {
public:
    static constexpr int kMaxDevices = 32;

    C_UsbDeviceClient();

    int GetLastErrorCodeBySerial(const char* pszSerial, DWORD* pdwError) override;
    int GetLastErrorCode(DWORD* pdwError) override;
    int GetLastSenseBySerial(const char* pszSerial, DWORD* pdwSense) override;
    int GetLastSense(DWORD* pdwSense) override;
    int VerifyDeviceBySerial(const char* pszSerial) override;
    int VerifyDeviceAt(int nIndex) override;

    virtual ~C_UsbDeviceClient();
    // RefreshDevices(0, 0, 0) as a yes/no.
    virtual BOOL Refresh();
    // Makes sure m_pAgent exists; false when it cannot be created.
    virtual BOOL CreateAgent() = 0;
    // Fills the configuration (its nSearchParam already set) for a refresh.
    virtual void BuildConfig(UsbAgentConfig* pConfig, int nArg1, int nArg3) = 0;

    // Copies both filters (at most 31 bytes each, whole characters); always 1.
    int SetFilters(const char* pszVendor, const char* pszProduct);
    void SetUsbIdFilter(WORD wVendorId, WORD wProductId, WORD wBcdDevice);
    // Refreshes the agent's list and moves held devices to their new slots: the agent's status.
    int RefreshDevices(int nArg1, int nSearchParam, int nArg3);
    // The same, true for a status of 0, 768 or 769 (a device whose driver set-up is pending, or
    // one this process may not open, does not fail the refresh).
    BOOL RefreshDevicesOk(int nArg1, int nSearchParam, int nArg3);
    // Whether a refresh status is one of those.
    static bool RefreshSucceeded(int nStatus);
    int GetDeviceCount();
    const char* GetDeviceSerial(int nIndex);
    int FindDeviceSerial(const char* pszSerial);
    BOOL OpenDeviceAt(int nIndex);
    BOOL OpenDeviceBySerial(const char* pszSerial);
    BOOL CloseDeviceAt(int nIndex);
    BOOL CloseDeviceBySerial(const char* pszSerial);
    BOOL CloseCurrentDevice();
    void CloseAllDevices();
    I_QXUsbDeviceInfo* GetDeviceInfoAt(int nIndex);
    I_QXUsbDeviceInfo* GetDeviceInfoBySerial(const char* pszSerial);
    int SetLogOptions(int nLogLevel, const char* pszFolder);

    // For tests and diagnostics: what a slot holds, which slot is current.
    I_QXUsbDevice* GetHeldDevice(int nIndex) const;
    int GetCurrentIndex() const { return m_nCurrent; }

protected:
    bool InSlotRange(int nIndex);
    // Whether the agent lists this very object (not only a device of the same serial) at nIndex.
    bool IsListedAt(I_QXUsbDevice* pDevice, int nIndex);

    I_QXUsbDeviceAgent* m_pAgent;
    I_QXUsbDevice* m_apDevices[kMaxDevices];
    char m_szVendor[32];
    char m_szProduct[32];
    int m_nCurrent;
    int m_bUsbIdFilter;
    WORD m_wVendorId;
    WORD m_wProductId;
    WORD m_wBcdDevice;
};

class C_MassStorageDeviceClient : public C_UsbDeviceClient {
public:
    int SendCommand(const BYTE* pbCdb, BOOL bDataOut, BYTE* pbData, DWORD dwLength, DWORD dwTimeOut,
                    WORD wAttempts) override;
    int GetLastErrorCodeAt(int nIndex, DWORD* pdwError) override;
    int GetLastSenseAt(int nIndex, DWORD* pdwSense) override;
    BOOL CreateAgent() override;
    void BuildConfig(UsbAgentConfig* pConfig, int nArg1, int nArg3) override;

    virtual int SendCommandBySerial(const char* pszSerial, const BYTE* pbCdb, BOOL bDataOut,
                                    BYTE* pbData, DWORD dwLength, DWORD dwTimeOut, WORD wAttempts);
    virtual int SendCommandAt(int nIndex, const BYTE* pbCdb, BOOL bDataOut, BYTE* pbData,
                              DWORD dwLength, DWORD dwTimeOut, WORD wAttempts);

    // The one filter block every build of a configuration rewrites.
    static MassStorageFilter* GetFilterBlock();

private:
    // The device's mass-storage face, or null (USBDEV_ERR_BAD_INDEX / USBDEV_ERR_FAILED in
    // *pnStatus).
    I_QXMassStorageDevice* HeldMassStorage(int nIndex, int* pnStatus);
};
