// C_QXUsbDeviceInfo: everything known about one candidate device before it is opened.
#pragma once

#include "VexonUSBLibEx.h"

class C_QXUsbDeviceInfo : public I_QXUsbDeviceInfo {
public:
    C_QXUsbDeviceInfo();
    // Copies every field, resolved hub, port and revision included, so a device built from a
    // placed record never asks the topology again.
    C_QXUsbDeviceInfo(const C_QXUsbDeviceInfo& other);
    C_QXUsbDeviceInfo& operator=(const C_QXUsbDeviceInfo& other) = delete;

    const char* GetSerialNumber() override;
    WORD GetVid() override;
    WORD GetPid() override;
    const char* GetVendorString() override;
    const char* GetProductString() override;
    int GetDeviceType() override;
    int GetOption2() override;
    int GetSearchParam() override;
    int GetOption1() override;
    int GetMatchIdentity() override;
    // Asked of the process-wide topology while -1; a miss stays -1 and is asked again next time.
    short GetHubNumber() override;
    short GetPortNumber() override;
    short GetDeviceRevision() override;
    virtual ~C_QXUsbDeviceInfo();

    const char* GetDevicePath() const;
    const char* GetHardwareId() const;
    const char* GetDriverKeyName() const;

    // Text setters cut the source to the field's size less one and always terminate; a null
    // source gives the empty text.
    void SetVid(WORD wVid);
    void SetPid(WORD wPid);
    void SetSerialNumber(const char* pszSerialNumber);
    void SetDevicePath(const char* pszDevicePath);
    void SetHardwareId(const char* pszHardwareId);
    void SetVendorString(const char* pszVendor);
    void SetProductString(const char* pszProduct);
    void SetDeviceType(int nDeviceType);
    void SetSearchParam(int nSearchParam);
    void SetOption1(int nOption1);
    void SetOption2(int nOption2);
    void SetMatchIdentity(int bMatchIdentity);
    void SetHubPort(short nHub, short nPort);
    void SetDriverKeyName(const char* pszDriverKeyName);

private:
    WORD m_wVid;
    WORD m_wPid;
    char m_szSerialNumber[256];
    char m_szVendor[32];
    char m_szProduct[32];
    char m_szDevicePath[256];
    char m_szHardwareId[512];
    char m_szDriverKeyName[256];
    int m_nDeviceType;
    int m_nOption2;
    int m_nSearchParam;
    int m_nOption1;
    int m_bMatchIdentity;
    short m_nHubNumber;
    short m_nPortNumber;
    short m_nDeviceRevision;
};
