// The machine's USB tree: host controllers, their root hubs and everything below them, and the
// lookups that place a device at its hub and port.
#pragma once

// The public header ends by including the topology classes; declaring them, it must not.
#ifndef QX_DECLARING_TOPOLOGY
#define QX_DECLARING_TOPOLOGY
#endif

#include "QXUsbDeviceTopologyHub.h"
#include "VexonUSBLibEx.h"
#include "foundation/CLArray.h"

// One PCI host controller and its root hub.
class C_QXUsbDeviceTopologyHostController {
public:
    C_QXUsbDeviceTopologyHostController();
    C_QXUsbDeviceTopologyHostController(const C_QXUsbDeviceTopologyHostController&) = delete;
    C_QXUsbDeviceTopologyHostController& operator=(const C_QXUsbDeviceTopologyHostController&) =
        delete;
    virtual ~C_QXUsbDeviceTopologyHostController() {}

    // Reads the controller behind the open handle hHcd, known by pszDriverKeyName, and enumerates
    // its root hub. Only PCI controllers are taken.
    BOOL Init(HANDLE hHcd, const char* pszDriverKeyName);

    const char* GetDriverKeyName() { return m_szDriverKeyName; }
    C_QXUsbDeviceTopologyHub* GetRootHub() { return &m_RootHub; }
    WORD GetVendorId() const { return m_wVendorId; }
    WORD GetDeviceId() const { return m_wDeviceId; }
    DWORD GetSubSysId() const { return m_dwSubSysId; }
    DWORD GetRevision() const { return m_dwRevision; }
    const char* GetDeviceDesc() const { return m_szDeviceDesc; }

private:
    char m_szDriverKeyName[256];
    WORD m_wVendorId;
    WORD m_wDeviceId;
    DWORD m_dwSubSysId;
    DWORD m_dwRevision;
    char m_szDeviceDesc[256];
    C_QXUsbDeviceTopologyHub m_RootHub;
};

class C_QXUsbDeviceTopologyHostControllerArray
    : public C_CLArray<C_QXUsbDeviceTopologyHostController*, C_QXUsbDeviceTopologyHostController*,
                       1> {
public:
    ~C_QXUsbDeviceTopologyHostControllerArray() override {}
};

class C_QXUsbDeviceTopology : public I_QXUsbDeviceTopology {
public:
    C_QXUsbDeviceTopology();
    C_QXUsbDeviceTopology(const C_QXUsbDeviceTopology&) = delete;
    C_QXUsbDeviceTopology& operator=(const C_QXUsbDeviceTopology&) = delete;

    void Release() override;
    int Refresh() override;
    int GetHostControllerCount() override;
    I_QXUsbDeviceTopologyHub* GetRootHub(int index) override;
    virtual ~C_QXUsbDeviceTopology();

    // Where the first device (depth first, controllers in list order) with these ids and, when
    // given, this driver key name (any letter case) sits. A stale tree is rebuilt first.
    BOOL FindHubPort(WORD wVid, WORD wPid, const char* pszDriverKeyName, WORD* pwHub, WORD* pwPort);
    // The bcdDevice of that device.
    BOOL FindDeviceRevision(WORD wVid, WORD wPid, const char* pszDriverKeyName, WORD* pwRevision);
    // The next lookup rebuilds the tree.
    void Invalidate() { m_bNeedRefresh = 1; }
    // Adds the controller behind the open handle hHcd unless it is listed already.
    BOOL AddHostController(HANDLE hHcd);

    // The controller at nIndex, null when there is none.
    C_QXUsbDeviceTopologyHostController* GetHostController(int nIndex);

private:
    // Rebuilds a stale tree, then asks each controller's root hub in list order until one
    // answers 1.
    template <typename Ask>
    BOOL AskRootHubs(Ask ask);

    C_QXUsbDeviceTopologyHostControllerArray m_aHostControllers;
    int m_bNeedRefresh;
};
