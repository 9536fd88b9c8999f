// The search the window program makes for its gadget (mass storage, search parameter 1, the
// vendor and product identification to match, or any identification when one is empty), as the
// library's configuration block.
#pragma once

#include "ToolConfig.h"
#include "VexonUSBLibEx/VexonUSBLibEx.h"

class C_GadgetFilter {
public:
    explicit C_GadgetFilter(const tagToolConfig& config);
    C_GadgetFilter(const C_GadgetFilter&) = delete;
    C_GadgetFilter& operator=(const C_GadgetFilter&) = delete;

    // Valid while this object lives.
    const UsbAgentConfig* Config() const { return &m_config; }

private:
    MassStorageFilter m_filter;
    UsbAgentConfig m_config;
};
