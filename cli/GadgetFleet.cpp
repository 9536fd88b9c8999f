/*
 * Keeps the set of open mass-storage devices the agent reports under the filter's search. Refresh
 * asks the agent to list again, reuses devices already held, opens new ones and releases held ones
 * no longer listed. Drop releases one at once, so the next Refresh opens it again. The destructor
 * releases every held device, then the agent.
 */
#include "GadgetFleet.h"

#include <algorithm>

std::string GadgetSerial(I_QXMassStorageDevice* piDevice) {
    I_QXUsbDeviceInfo* piInfo = piDevice != nullptr ? piDevice->GetDeviceInfo() : nullptr;
    const char* pszSerial = piInfo != nullptr ? piInfo->GetSerialNumber() : nullptr;
    return pszSerial != nullptr ? pszSerial : "";
}

C_GadgetFleet::C_GadgetFleet(const tagToolConfig& config)
    : m_filter(config), m_pAgent(CreateMassStorageDeviceAgent()) {}

C_GadgetFleet::~C_GadgetFleet() {
    for (I_QXMassStorageDevice* piDevice : m_devices) Release(piDevice);
    m_devices.clear();
    if (m_pAgent != nullptr) m_pAgent->Release();
}

void C_GadgetFleet::Release(I_QXMassStorageDevice* piDevice) {
    piDevice->Close();
    piDevice->Release();
}

int C_GadgetFleet::Refresh() {
    if (m_pAgent == nullptr) return USBDEV_ERR_NO_AGENT;
    const int nStatus = m_pAgent->RefreshDevices(m_filter.Config());
    std::vector<I_QXMassStorageDevice*> kept;
    // The count is capped at kMaxGadgets: with 40 listed, only indices 0 to 31 are taken.
    const int nCount = std::min(m_pAgent->GetDeviceCount(), kMaxGadgets);
    for (int i = 0; i < nCount; ++i) {
        // The agent's own object: one held already stays open as it is (the agent takes an
        // open device as present without I/O), a new one is opened.
        I_QXUsbDevice* piListed = nullptr;
        if (m_pAgent->OpenDevice(i, 0, &piListed) != USBDEV_OK || piListed == nullptr) continue;
        void* pvFace = nullptr;
        if (piListed->QueryInterface(QXUSB_IID_MASS_STORAGE, &pvFace) != 0 || pvFace == nullptr) {
            piListed->Release();
            continue;
        }
        I_QXMassStorageDevice* piDevice = static_cast<I_QXMassStorageDevice*>(pvFace);
        auto held = std::find(m_devices.begin(), m_devices.end(), piDevice);
        // A held device keeps its place in kept; its slot in m_devices is cleared so the release
        // loop below skips it.
        if (held != m_devices.end()) {
            piListed->Release();  // ours is held already
            *held = nullptr;
        } else if (piListed->Open() != USBDEV_OK) {
            piListed->Release();
            continue;
        }
        kept.push_back(piDevice);
    }
    // What the agent no longer lists is gone (or failed its identification).
    for (I_QXMassStorageDevice* piDevice : m_devices)
        if (piDevice != nullptr) Release(piDevice);
    // kept becomes the held list, in the agent's order; the agent's status is returned even when
    // some devices were skipped.
    m_devices.swap(kept);
    return nStatus;
}

void C_GadgetFleet::Drop(I_QXMassStorageDevice* piDevice) {
    auto held = std::find(m_devices.begin(), m_devices.end(), piDevice);
    if (held == m_devices.end()) return;
    Release(*held);
    m_devices.erase(held);
}
