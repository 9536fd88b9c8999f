// The gadgets the tool holds: the mass-storage agent's accepted devices (the window program's
// search), each opened and kept open across refreshes while it answers.
#pragma once

#include <string>
#include <vector>

#include "GadgetFilter.h"
#include "VexonUSBLibEx/VexonUSBLibEx.h"

class C_GadgetFleet {
public:
    explicit C_GadgetFleet(const tagToolConfig& config);
    ~C_GadgetFleet();
    C_GadgetFleet(const C_GadgetFleet&) = delete;
    C_GadgetFleet& operator=(const C_GadgetFleet&) = delete;

    // Looks for the gadgets again: those gone are let go, new ones opened (at most 32, the
    // agent's order). The agent's status (USBDEV_WARN_ACCESS_DENIED: a USB disk this process
    // may not open was met).
    int Refresh();
    // The gadgets open now, in the agent's order; valid until the next Refresh or Drop.
    const std::vector<I_QXMassStorageDevice*>& Devices() const { return m_devices; }
    // Lets a gadget go (closed: the next Refresh opens and identifies it again), e.g. after a
    // command it did not answer.
    void Drop(I_QXMassStorageDevice* piDevice);

    static constexpr int kMaxGadgets = 32;

private:
    void Release(I_QXMassStorageDevice* piDevice);

    C_GadgetFilter m_filter;
    I_QXUsbDeviceAgent* m_pAgent;
    std::vector<I_QXMassStorageDevice*> m_devices;  // a reference of ours on each
};

// The serial number of a gadget's record ("" when it has none).
std::string GadgetSerial(I_QXMassStorageDevice* piDevice);
