// Shared by the agent suites on the simulated machine: a controller whose root hub has room for
// many gadgets, the configuration the program uses, and helpers to read what an agent holds.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QXMassStorageDeviceAgent.h"
#include "QXUsbDeviceTopology.h"
#include "platform/sim/machine.h"
#include "platform/sim/storage.h"

namespace vxtest {

// The program's filter: vendor and product identification must match the default gadget's.
inline MassStorageFilter GadgetFilter() {
    MassStorageFilter filter;
    std::memset(&filter, 0, sizeof(filter));
    filter.bMatchIdentity = 1;
    std::strcpy(filter.szVendor, "ZEPHARO");
    std::strcpy(filter.szProduct, "USB-MSDC DISK A");
    return filter;
}

inline vxsim::StorageSpec Gadget(const std::string& serial) {
    vxsim::StorageSpec spec;
    spec.serial = serial;
    return spec;
}

// Someone else's disk: other identification, no production marker.
inline vxsim::StorageSpec ForeignDisk(const std::string& serial) {
    vxsim::StorageSpec spec;
    spec.vendor = "SANDISK";
    spec.product = "CRUZER BLADE";
    spec.revision = "1.26";
    spec.wVendorId = 0x0781;
    spec.wProductId = 0x5567;
    spec.marker = "";
    spec.serial = serial;
    return spec;
}

class AgentMachine : public ::testing::Test {
protected:
    void SetUp() override {
        vxsim::HostControllerSpec hc;
        hc.rootHubPorts = 16;
        m_hc = vxsim::AddHostController(hc);
        m_filter = GadgetFilter();
        m_config.nDeviceType = QXUSB_DEVTYPE_MASS_STORAGE;
        m_config.nSearchParam = 0;
        m_config.pFilter = &m_filter;
        GetUsbDeviceTopology()->Invalidate();  // may hold an earlier test's machine
    }

    vxsim::StorageDevice Plug(int port, const vxsim::StorageSpec& spec) {
        return vxsim::AddStorageDevice(m_hc.rootHub, port, spec);
    }

    // Serial numbers of the devices the agent holds, in index order.
    static std::vector<std::string> Serials(I_QXUsbDeviceAgent* piAgent) {
        std::vector<std::string> out;
        for (int i = 0; i < piAgent->GetDeviceCount(); ++i)
            out.emplace_back(piAgent->GetDeviceInfo(i)->GetSerialNumber());
        return out;
    }

    // The device at an index, without keeping a reference.
    static I_QXUsbDevice* DeviceAt(I_QXUsbDeviceAgent* piAgent, int nIndex) {
        I_QXUsbDevice* piDevice = nullptr;
        if (piAgent->OpenDevice(nIndex, 0, &piDevice) != USBDEV_OK) return nullptr;
        piDevice->Release();
        return piDevice;
    }

    // How many INQUIRY commands reached a gadget.
    static int Inquiries(const vxsim::StorageDevice& dev) {
        int n = 0;
        for (const vxsim::ScsiRequest& r : dev.target->Requests())
            if (!r.cdb.empty() && r.cdb[0] == 0x12) ++n;
        return n;
    }

    vxsim::HostController m_hc;
    MassStorageFilter m_filter;
    UsbAgentConfig m_config;
};

}  // namespace vxtest
