// `vellumark-sync list`: every USB storage device the library sees, and whether it is one of
// our gadgets (if not, why).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "JsonText.h"
#include "ToolConfig.h"

struct tagListedDevice {
    std::string strSerial;
    std::string strVendor;  // its own identification, from its storage hardware ID
    std::string strProduct;
    unsigned nVendorId = 0;  // USB ids
    unsigned nProductId = 0;
    int nHub = -1;  // -1: not placed
    int nPort = -1;
    bool bOurs = false;
    std::string strReason;  // when not ours: "ids", "marker", "no access" or "no open"
};

// The devices present now, in the order the system lists them. False, with the library's status
// in the message, when the devices cannot be listed.
bool ListDevices(const tagToolConfig& config, std::vector<tagListedDevice>* pDevices,
                 std::string* pError);

// {"devices": [{"serial", "vendor", "product", "vendor_id", "product_id", "hub", "port",
// "ours", "reason"}]}; hub and port null when not placed, reason null for ours.
Json DevicesToJson(const std::vector<tagListedDevice>& devices);
// One line per device under a heading, or a line saying there is none.
void PrintDevices(const std::vector<tagListedDevice>& devices, std::ostream& out);
