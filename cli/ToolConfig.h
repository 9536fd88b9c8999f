// The tool's settings: the gadgets' vendor and product identification and the period of watch,
// from vellumark.ini beside the program (the window program's file, section AppConfig: VID,
// PID, SendDateTimeCycle), each overridden by its option.
#pragma once

#include <string>

struct tagToolConfig {
    std::string strVendor = "ZEPHARO";           // VID: the storage vendor identification
    std::string strProduct = "USB-MSDC_DISK_A";  // PID: the storage product identification
    int nPeriodMs = 1000;                        // SendDateTimeCycle
};

// The limits every value must keep, from the file or an option.
constexpr size_t kMaxIdentityLength = 31;  // the library's filter holds 31 bytes
// The window program's limits; watch rounds a period up to whole seconds (a gadget takes whole
// seconds, and every send lands on a second boundary).
constexpr int kMinPeriodMs = 1;
constexpr int kMaxPeriodMs = 86400000;  // once a day at least

// The file the settings come from: vellumark.ini in the program's folder; empty when the
// program's own path cannot be had.
std::string ToolConfigPath();

// Reads the values the caller does not set itself (bVendor, bProduct, bPeriod: taken from an
// option) from the file at strPath; a missing file or key leaves the default. False, with a
// message naming the file, the key and the value, for a value out of its limits.
bool ReadToolConfig(const std::string& strPath, bool bVendor, bool bProduct, bool bPeriod,
                    tagToolConfig* pConfig, std::string* pError);

// An empty text when the identification is usable, else what is wrong with it.
std::string CheckIdentity(const std::string& strValue);
