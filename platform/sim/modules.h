// The simulated machine's loadable libraries (linux builds). The only one is the HID class
// library "Hid.dll"; tests say where it can be found and see what was asked of the loader.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace vxsim {

enum class HidDll {
    Present,            // on the system search path (the start state)
    Absent,             // nowhere
    BesideProgram,      // not on the search path, but in the folder of GetModuleFileNameA(NULL)
    MissingEntryPoint,  // on the search path, without the export named in SetHidDll
};

// Where LoadLibraryA finds "Hid.dll" from now on. A module already loaded stays loaded (as a
// loaded DLL outlives its file), only later loads see the change.
void SetHidDll(HidDll where, const std::string& missingEntryPoint = std::string());

// Every name LoadLibraryA was asked for and every name GetProcAddress was asked for on the HID
// library, in order, since the last Reset.
std::vector<std::string> LoadLibraryRequests();
std::vector<std::string> ProcAddressRequests();

// References to the loaded HID library: loads minus frees, over the whole process (a Reset
// does not unload what the process holds).
int HidDllReferences();

namespace modules {

// The module handle the HID library is given; the same for every load.
HMODULE HidModuleHandle();

// Where the HID library is now (and which export it lacks, for MissingEntryPoint).
HidDll HidDllWhere(std::string* pMissingEntryPoint);

// The loader's bookkeeping: requests as made, references taken and dropped (false when there
// was none to drop).
void RecordLoadRequest(const std::string& name);
void RecordProcRequest(const std::string& name);
void AddHidReference();
bool DropHidReference();

// Back to the start state (library present, nothing recorded); references are kept.
void ResetModules();

}  // namespace modules
}  // namespace vxsim
