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
    // The 1-based position of this hub in the system's list of hub instances, or 0xFFFF.
    static WORD LookupHubNumber(const char* pszHubName);

private:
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
