// The simulated machine's control face for tests, the demo and scenario files (linux builds).
// One process-wide machine; Reset() returns it to a fresh state.
#pragma once

#include <string>
#include <vector>

#include "platform/win32.h"

namespace vxsim {

// Returns the whole machine to its start state: real clock, empty debug capture, no devices.
void Reset();

// ---- clock --------------------------------------------------------------------------------
// Real time is the default. A manual clock stands still until advanced; Sleep advances it.
void UseManualClock(const SYSTEMTIME& start);
void AdvanceClock(DWORD milliseconds);
void UseRealClock();
bool IsManualClock();

// ---- debugger output ----------------------------------------------------------------------
// Every OutputDebugStringA call is kept as one entry (the latest 100000 at most, oldest
// dropped first); with VELLUMARK_DEBUG_STDERR=1 in the environment each is also written to
// stderr.
std::vector<std::string> DebugOutput();
void ClearDebugOutput();
// The program's own notices to its user (debugger-output lines that begin "vellumark: ") also
// go to stderr: the linux program turns this on, so that its terminal shows them. Off in the
// start state.
void MirrorProgramNotices(bool enable);

}  // namespace vxsim
