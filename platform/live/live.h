// The live source: the simulated machine's model filled from the running Linux system instead of
// a builder or a scenario (linux builds). It reads sysfs once at start, binds each USB storage
// unit's interface to its SCSI generic node, and then follows the device events (netlink):
// udev's where udev runs (they come once its rules have given new nodes their permissions),
// the kernel's otherwise. After each burst of USB, block or SCSI generic events it reads sysfs
// again and brings the model in line, sending the volume arrival and removal notices Windows would
// send to the program's windows. Library and program code see Windows as always.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/live/model.h"

namespace vxlive {

struct LiveOptions {
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
    std::string udevRoot = "/run/udev";  // udev's run-time folder (its control socket, queue)
    std::shared_ptr<SgDriver> driver;    // null: the real system calls
    bool watch = true;  // follow uevents (off: the model changes only through Rescan)
    // Messages for the user (a node without access, ...); null: stderr. Each text is given once.
    std::function<void(const std::string&)> notice;
};

// Reads the system and fills the (fresh) simulated machine; starts following uevents. False
// with a message when sysfs cannot be read at all.
bool StartLive(const LiveOptions& options, std::string* error);
// Reads the system again now and applies what changed (the uevent thread does the same).
void RescanLive();
// Stops following uevents; the model stays as it is.
void StopLive();

// The storage units the model shows now.
std::vector<LiveStorage> LiveStorageUnits();

// One device event as netlink delivers it: the kernel's ("ACTION@DEVPATH" then KEY=VALUE
// strings, each terminated) or udev's (its "libudev" header, then the same strings where the
// header says). False for anything else.
struct Uevent {
    std::string action;
    std::string devpath;
    std::string subsystem;
};
bool ParseUevent(const char* data, size_t size, Uevent* out);
// Whether a uevent can change what the model shows.
bool UeventMatters(const Uevent& event);

}  // namespace vxlive
