// One USB hub: its ports, and the searches that place a device at a hub number and port.
#pragma once

// The public header ends by including the topology classes; declaring them, it must not.
#ifndef QX_DECLARING_TOPOLOGY
#define QX_DECLARING_TOPOLOGY
#endif

#include "QXUsbDeviceTopologyPort.h"
#include "VexonUSBLibEx.h"
#include "foundation/CLArray.h"

class C_QXUsbDeviceTopologyPortArray
    : public C_CLArray<C_QXUsbDeviceTopologyPort*, I_QXUsbDeviceTopologyPort*, 1> {
public:
    ~C_QXUsbDeviceTopologyPortArray() override {}
};

class C_QXUsbDeviceTopologyHub : public I_QXUsbDeviceTopologyHub {
public:
    // The hub number of a hub that is not in the system's list of hub instances.
    static constexpr WORD kNoHubNumber = 0xFFFF;
    // The part of the parent port's connection record a hub keeps: all before the pipe list.
    static constexpr int kParentConnInfoSize = C_QXUsbDeviceTopologyPort::kConnInfoFixedSize;

    C_QXUsbDeviceTopologyHub();
    C_QXUsbDeviceTopologyHub(const C_QXUsbDeviceTopologyHub&) = delete;
    C_QXUsbDeviceTopologyHub& operator=(const C_QXUsbDeviceTopologyHub&) = delete;

    const char* GetName() override;
    const char* GetDescription() override;
    WORD GetHubNumber() override;
    BYTE GetNumberOfPorts() override;
    WORD GetVid() override;
    WORD GetPid() override;
    I_QXUsbDeviceTopologyPort* GetPort(int index) override;
    virtual ~C_QXUsbDeviceTopologyHub();

    // Opens the hub named pszHubName (without the "\\.\" prefix) and reads all its ports.
    // pParentConnInfo is the parent port's connection record (null for a root hub).
    BOOL Enumerate(const char* pszHubName, const void* pParentConnInfo, const char* pszDescription);
    // Depth first over this hub and the hubs below it; the first device with these ids and (when
    // given) this driver key name, compared without regard to case.
    BOOL FindHubPort(WORD wVid, WORD wPid, const char* pszDriverKeyName, WORD* pwHub, WORD* pwPort);
    BOOL FindDeviceRevision(WORD wVid, WORD wPid, const char* pszDriverKeyName, WORD* pwRevision);
    // The 1-based position of this hub in the system's list of hub instances (usbhub's), or
    // 0xFFFF. A hub that list does not name is looked up in the list of the USB 3 hub driver
    // (USBHUB3, which lists the hubs of USB 3 controllers from Windows 8 on), whose entries are
    // numbered on after the usbhub list's count.
    static WORD LookupHubNumber(const char* pszHubName);

private:
    // The position of the hub in one service's list, numbered from wBase + 1, or 0xFFFF; the
    // list's count in *pdwCount (0 when it cannot be read).
    static WORD LookupInHubList(const char* pszListKey, const char* pszHubName, DWORD dwBase,
                                DWORD* pdwCount);

    // The shared walk of both searches: the matching port, the hub it sits on and its index.
    // bReport writes a line for every hub searched without success.
    C_QXUsbDeviceTopologyPort* Search(WORD wVid, WORD wPid, const char* pszDriverKeyName,
                                      bool bReport, C_QXUsbDeviceTopologyHub** ppHub, int* pnIndex);

    char m_szHubName[260];
    BYTE* m_pParentConnInfo;
    char m_szDescription[256];
    USB_NODE_INFORMATION m_NodeInfo;
    WORD m_wHubNumber;
    C_QXUsbDeviceTopologyPortArray m_aPorts;
};
