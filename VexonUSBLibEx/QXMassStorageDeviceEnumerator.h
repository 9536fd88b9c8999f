// C_QXMassStorageDeviceEnumerator: walks the disk and CD-ROM interfaces and makes a record for
// each storage unit behind a USB device that passes the configuration's USB-id filter, placed
// at its hub and port from the registry.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "QXUsbDeviceEnumerator.h"

class C_QXMassStorageDeviceEnumerator : public C_QXUsbDeviceEnumerator {
public:
    // The configuration is the agent's and must outlive the enumerator.
    explicit C_QXMassStorageDeviceEnumerator(const UsbAgentConfig* pConfig);
    ~C_QXMassStorageDeviceEnumerator() override;

    I_QXUsbDeviceInfo* CreateDeviceInfo(PSP_DEVICE_INTERFACE_DETAIL_DATA_A pDetail,
                                        const char* pszHardwareId) override;
    // 0: the disk class, 1: the CD-ROM class.
    int GetInterfaceClass(int nIndex, GUID* pGuid) override;

    // 1 when the storage unit's driver is installed (always on systems after version 5); 0 when
    // it is not (status 768 recorded) or cannot be told.
    int CheckConfigFlags(const char* pszInstanceId, const char* pszHardwareId);
    // 1 when the USB device behind the storage unit was found (and passes the USB-id filter):
    // its vendor and product ids, on systems after version 5 its hub and port (fields that do
    // not parse keep their value), and its driver key name (terminated, cut to nDriverSize).
    int FindUsbStorParent(const char* pszInstanceId, WORD* pwHub, WORD* pwPort, WORD* pwVendorId,
                          WORD* pwProductId, char* pszDriver, DWORD nDriverSize);

private:
    // The configuration's block, or an all-zero one when it has none.
    const MassStorageFilter& Filter() const;

    // The USB storage service's list of USB devices, read once per enumeration (one lookup per
    // storage unit would read it whole each time: quadratic in the number of devices): each
    // entry's instance path and its ParentIdPrefix, and where each entry's instance ID and
    // prefix (letters folded) stand in it. False when the list cannot be read.
    bool ReadUsbStorList();
    struct tagUsbStorEntry {
        std::string sUsbPath;
        std::string sPrefix;  // empty: none
    };
    bool m_bUsbStorRead = false;
    bool m_bUsbStorReadable = false;
    std::vector<tagUsbStorEntry> m_aUsbStor;
    std::unordered_multimap<std::string, size_t> m_mapUsbStor;
};
