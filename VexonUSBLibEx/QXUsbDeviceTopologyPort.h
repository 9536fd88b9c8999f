// One downstream port of a hub: what is attached, and the child hub when that is a hub.
#pragma once

// The public header ends by including the topology classes; declaring them, it must not.
#ifndef QX_DECLARING_TOPOLOGY
#define QX_DECLARING_TOPOLOGY
#endif

#include "VexonUSBLibEx.h"

class C_QXUsbDeviceTopologyHub;

class C_QXUsbDeviceTopologyPort : public I_QXUsbDeviceTopologyPort {
public:
    // The connection record: its fixed part and room for 30 pipe entries.
    static constexpr int kConnInfoFixedSize = 35;
    static constexpr int kConnInfoSize = 365;

    C_QXUsbDeviceTopologyPort();
    C_QXUsbDeviceTopologyPort(const C_QXUsbDeviceTopologyPort&) = delete;
    C_QXUsbDeviceTopologyPort& operator=(const C_QXUsbDeviceTopologyPort&) = delete;

    BOOL IsHub() override;
    BOOL IsConnected() override;
    const char* GetDescription() override;
    WORD GetVid() override;
    WORD GetPid() override;
    I_QXUsbDeviceTopologyHub* GetHub() override;
    virtual ~C_QXUsbDeviceTopologyPort();
    virtual WORD GetDeviceRevision();

    // Reads port nPort (1-based) of the open hub hHub, and enumerates the child hub if a hub is
    // attached.
    BOOL Query(HANDLE hHub, int nPort);
    // The attached device's driver key name; empty when it could not be read.
    const char* GetDriverKeyName() { return m_szDriverKeyName; }
    // The child hub object, whatever the connection state (null when none was created).
    C_QXUsbDeviceTopologyHub* GetChildHub() { return m_pHub; }

    static BOOL QueryDriverKeyName(HANDLE hHub, int nPort, char* pszOut, int nOutLen);
    static BOOL QueryConnectionName(HANDLE hHub, int nPort, char* pszOut, int nOutLen);

private:
    USB_NODE_CONNECTION_INFORMATION_EX* m_pConnInfo;
    char m_szDescription[256];
    char m_szDriverKeyName[256];
    C_QXUsbDeviceTopologyHub* m_pHub;
};
