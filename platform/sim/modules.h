// The simulated machine's loadable libraries (linux builds). The only one is the HID class
// library "Hid.dll"; tests say where copies of it lie and see what was asked of the loader and
// which copy it loaded.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace vxsim {

enum class HidDll {
    Present,            // in the system folder (the start state)
    Absent,             // nowhere
    BesideProgram,      // not in the system folder, but in the folder of GetModuleFileNameA(NULL)
    MissingEntryPoint,  // in the system folder, without the export named in SetHidDll
    PlantedBesideProgram,  // in the system folder, and another copy beside the program (one a
                           // user or an intruder dropped there, which a bare name finds first)
};

// Where copies of "Hid.dll" lie from now on. A module already loaded stays loaded (as a loaded
// DLL outlives its file), only later loads see the change.
void SetHidDll(HidDll where, const std::string& missingEntryPoint = std::string());

// The system folder GetSystemDirectoryA reports.
constexpr char kSystemDirectory[] = "C:\\windows\\system32";

// Every name LoadLibraryA was asked for and every name GetProcAddress was asked for on the HID
// library, in order, since the last Reset.
std::vector<std::string> LoadLibraryRequests();
std::vector<std::string> ProcAddressRequests();
// The file each successful LoadLibraryA took "Hid.dll" from (its full path), in order.
std::vector<std::string> LoadedHidFiles();

// While held, every LoadLibraryA of "Hid.dll" waits inside the loader (at most ten seconds)
// until the hold is released, so a test can have two threads load at the same moment.
// HeldHidLoads tells how many loads wait there now.
void HoldHidLoads(bool hold);
size_t HeldHidLoads();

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
void RecordLoadedFile(const std::string& path);
void AddHidReference();
// A load of "Hid.dll" passes here: it waits while loads are held.
void PassHidLoadGate();
bool DropHidReference();

// Back to the start state (library present in the system folder, nothing recorded); references
// are kept.
void ResetModules();

}  // namespace modules
}  // namespace vxsim
