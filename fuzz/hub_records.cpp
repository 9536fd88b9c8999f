// The topology's reading of what a hub driver answers: the node information with its hub
// descriptor, the connection records (both forms) with their device descriptors and pipe
// lists, and the connection and driver-key names. The root hub of the one controller answers
// every request from the input; an external hub with a gadget sits on the machine for names that
// lead there.
//
// Input: one record per request, in the order the requests come:
//   [status byte][length byte][bytes]. Status bit 0..1: 0 success, 1 ERROR_MORE_DATA,
//   2 ERROR_INVALID_FUNCTION, 3 ERROR_GEN_FAILURE. Length times 2 is the count reported as
//   returned (capped at what the caller offered); the bytes overwrite the start of the answer,
//   the rest keeps the request's own bytes. Once the input is used up every request fails.
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "QXUsbDeviceTopology.h"
#include "fuzz_support.h"
#include "platform/sim/endpoint.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/storage.h"

namespace {

class InputHub : public vxsim::Endpoint {
public:
    InputHub(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    DWORD IoControl(DWORD, const void*, DWORD, void* out, DWORD outSize,
                    DWORD* bytesReturned) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        *bytesReturned = 0;
        if (m_size - m_pos < 2) return ERROR_GEN_FAILURE;
        const uint8_t status = m_data[m_pos] & 3;
        const size_t reported = m_data[m_pos + 1] * 2u;
        m_pos += 2;
        const size_t given = std::min(reported, m_size - m_pos);
        const size_t copied = std::min<size_t>(given, outSize);
        if (copied) std::memcpy(out, m_data + m_pos, copied);
        m_pos += given;
        static const DWORD kErrors[] = {ERROR_SUCCESS, ERROR_MORE_DATA, ERROR_INVALID_FUNCTION,
                                        ERROR_GEN_FAILURE};
        if (status >= 2) return kErrors[status];
        *bytesReturned = static_cast<DWORD>(std::min<size_t>(reported, outSize));
        return kErrors[status];
    }

private:
    std::mutex m_mutex;
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Every string the tree holds is terminated; ports past the last are null.
void Walk(I_QXUsbDeviceTopologyHub* hub, int depth) {
    VX_FUZZ_CHECK(depth < 16);
    VX_FUZZ_CHECK(std::strlen(hub->GetName()) < 4096);
    VX_FUZZ_CHECK(std::strlen(hub->GetDescription()) < 4096);
    hub->GetHubNumber();
    const int ports = hub->GetNumberOfPorts();
    for (int i = 0; i < ports; ++i) {
        I_QXUsbDeviceTopologyPort* port = hub->GetPort(i);
        if (port == nullptr) continue;
        // A port with nothing connected has no description (null).
        if (const char* description = port->GetDescription())
            VX_FUZZ_CHECK(std::strlen(description) < 4096);
        else
            VX_FUZZ_CHECK(!port->IsConnected());
        port->GetVid();
        port->GetPid();
        if (port->IsHub() && port->GetHub() != nullptr) Walk(port->GetHub(), depth + 1);
    }
    VX_FUZZ_CHECK(hub->GetPort(ports) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxsim::Reset();
    const vxsim::HostController hc = vxsim::AddHostController();
    const vxsim::Hub external = vxsim::AddHub(hc.rootHub, 1);
    const vxsim::StorageDevice gadget = vxsim::AddStorageDevice(external, 2);
    auto hub = std::make_shared<InputHub>(data, size);
    vxsim::BindEndpoint("\\\\.\\" + hc.rootHub.name, hub);
    vxsim::BindEndpoint(hc.rootHub.interfacePath, hub);

    C_QXUsbDeviceTopology* topology = GetUsbDeviceTopology();
    topology->Invalidate();
    WORD wHub = 0, wPort = 0, wRevision = 0;
    if (topology->FindHubPort(gadget.wVendorId, gadget.wProductId,
                              gadget.usb.driverKey.c_str(), &wHub, &wPort))
        VX_FUZZ_CHECK(wPort >= 1);
    topology->FindDeviceRevision(gadget.wVendorId, gadget.wProductId, gadget.usb.driverKey.c_str(),
                                 &wRevision);
    for (int i = 0; i < topology->GetHostControllerCount(); ++i)
        if (I_QXUsbDeviceTopologyHub* root = topology->GetRootHub(i)) Walk(root, 0);
    topology->Invalidate();
    return 0;
}
