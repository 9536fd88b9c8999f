// vellumark-sync, the command-line tool: list the USB storage devices, set every gadget's clock
// once (sync), keep them set (watch), and run as a Windows service. One entry for every build;
// the program's main hands it the command line and, where the build has a choice of machine
// (the linux build: a simulated machine or this system's devices), how to start one.
#pragma once

#include <ostream>
#include <string>

// Exit codes, the same for every command.
enum : int {
    kExitAllSet = 0,      // every gadget set (list: listed, gadgets or not; watch, service: ended
                          // on request)
    kExitSomeFailed = 1,  // at least one gadget was not set
    kExitUsage = 2,       // a bad option or value, or a configuration that cannot be used
    kExitNoGadget = 3,    // sync: no gadget of ours (or none of the serial numbers asked for)
};

// The machine chosen on the command line: a scenario file (--machine), this system's devices
// (--live), or neither (the build's default).
struct tagMachineChoice {
    std::string strScenario;
    bool bLive = false;
};
// Starts the chosen machine; false with a message when it cannot.
typedef bool (*PFN_STARTMACHINE)(const tagMachineChoice& choice, std::string* pError);

// Runs one command line (argv[0] is the program). pfnStartMachine null: the build has one
// machine, and --machine and --live are not options. Returns the exit code.
int RunSyncTool(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                PFN_STARTMACHINE pfnStartMachine);

// "vellumark-sync <version>" (the project's, set once for the build) and the copyright line.
std::string SyncToolVersion();
