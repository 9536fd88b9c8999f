// The machine the fault scenarios share: a controller with two of the makers' gadgets behind an
// external hub and someone else's disk on the root hub.
#pragma once

#include <algorithm>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../library/agent_fixture.h"
#include "VexonUSBLibEx.h"
#include "platform/sim/machine.h"
#include "platform/sim/storage.h"

namespace vxfault {

constexpr WORD kGadgetVid = 0x1F3A;
constexpr WORD kGadgetPid = 0x1000;

// A folder name of this process's own: several checkouts may run the suites at once.
inline std::string ScratchName(const char* pszBase) {
    return std::string(pszBase) + "-" + std::to_string(getpid());
}

// The program's configuration: the filter of the agent fixture, no USB-id filter.
inline UsbAgentConfig ProgramConfig(MassStorageFilter* pFilter) {
    *pFilter = vxtest::GadgetFilter();
    UsbAgentConfig config;
    config.nDeviceType = QXUSB_DEVTYPE_MASS_STORAGE;
    config.nSearchParam = 0;
    config.pFilter = pFilter;
    return config;
}

struct TwoGadgetMachine {
    static constexpr int kFirstPort = 1;  // on the external hub
    static constexpr int kSecondPort = 3;

    void Build() {
        hc = vxsim::AddHostController();
        hub = vxsim::AddHub(hc.rootHub, 1);
        first = vxsim::AddStorageDevice(hub, kFirstPort, vxtest::Gadget("AAAA000000000001"));
        foreign = vxsim::AddStorageDevice(hc.rootHub, 2, vxtest::ForeignDisk("FFFF000000000009"));
        second = vxsim::AddStorageDevice(hub, kSecondPort, vxtest::Gadget("BBBB000000000002"));
        everyFirst.push_back(first);
    }
    // The first gadget leaves (once); Replug brings the same gadget back to the same port.
    void UnplugFirst() {
        if (firstGone) return;
        vxsim::RemoveStorageDevice(first);
        firstGone = true;
    }
    void ReplugFirst() {
        if (!firstGone) return;
        first = vxsim::AddStorageDevice(hub, kFirstPort, vxtest::Gadget("AAAA000000000001"));
        everyFirst.push_back(first);
        firstGone = false;
    }

    // What an agent lists: "serial hub:port" of every device, in index order.
    static std::vector<std::string> Listed(I_QXUsbDeviceAgent* agent) {
        std::vector<std::string> out;
        for (int i = 0; i < agent->GetDeviceCount(); ++i) {
            I_QXUsbDeviceInfo* info = agent->GetDeviceInfo(i);
            out.push_back(std::string(info->GetSerialNumber()) + " " +
                          std::to_string(info->GetHubNumber()) + ":" +
                          std::to_string(info->GetPortNumber()));
        }
        return out;
    }

    // A clean refresh as the program makes it.
    static std::vector<std::string> RefreshList() {
        MassStorageFilter filter;
        UsbAgentConfig config = ProgramConfig(&filter);
        I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
        if (agent == nullptr) return {"no agent"};
        const int status = agent->RefreshDevices(&config);
        std::vector<std::string> out = Listed(agent);
        if (status != USBDEV_OK) out.insert(out.begin(), "refresh status " + std::to_string(status));
        agent->Release();
        return out;
    }

    vxsim::HostController hc;
    vxsim::Hub hub;
    vxsim::StorageDevice first, second, foreign;
    std::vector<vxsim::StorageDevice> everyFirst;  // each time the first gadget was plugged
    bool firstGone = false;
};

// Whether `part` is `whole` with some entries left out (a refresh under a fault may miss a
// device; it may not invent one, place one elsewhere, list one twice or change the order).
inline bool IsSubsequence(const std::vector<std::string>& part,
                          const std::vector<std::string>& whole) {
    size_t j = 0;
    for (const std::string& s : part) {
        while (j < whole.size() && whole[j] != s) ++j;
        if (j == whole.size()) return false;
        ++j;
    }
    return true;
}

// Whether every entry of `part` is one of `whole`, none twice. A later refresh keeps the devices
// it knew in their places and appends those it meets anew, so one missed before comes last.
inline bool IsSubsetWithoutRepeats(const std::vector<std::string>& part,
                                   const std::vector<std::string>& whole) {
    for (size_t i = 0; i < part.size(); ++i) {
        if (std::find(whole.begin(), whole.end(), part[i]) == whole.end()) return false;
        if (std::find(part.begin(), part.begin() + i, part[i]) != part.begin() + i) return false;
    }
    return true;
}

// Whether a gadget accepted a date-time command carrying these seven bytes (year high, year
// low, month, day, hour, minute, second).
inline bool AcceptedDateTime(const vxsim::StorageDevice& dev, const BYTE (&payload)[7]) {
    for (const vxsim::ScsiRequest& r : dev.target->Requests()) {
        if (r.error != 0 || r.scsiStatus != vxsim::kScsiStatusGood || r.cdb.size() != 16) continue;
        if (r.cdb[0] == 0xF0 && r.cdb[1] == 0xFF && r.cdb[2] == 0x01 &&
            std::memcmp(&r.cdb[3], payload, 7) == 0)
            return true;
    }
    return false;
}

}  // namespace vxfault
