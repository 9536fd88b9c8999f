// `vellumark-sync sync` and `watch`: every gadget set through the clock engine, as the window
// program sets its one.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "StopSignal.h"
#include "ToolConfig.h"

struct tagSyncOptions {
    std::vector<std::string> serials;  // empty: every gadget
    bool bJson = false;
};

struct tagWatchOptions {
    std::string strLogPath;  // empty: no log
    // A log grown past this size is moved to <log>.1 (replacing the one before) and begun
    // again; 0: it grows without end. The service keeps its log so; --log does not.
    long long nLogRotateBytes = 0;
    // The log also tells when the run started ({"time", "event": "started", "version",
    // "period_ms"}) and ended ({"time", "event": "stopped"}): the service's log does.
    bool bLogRunEvents = false;
};

int RunSyncCommand(const tagToolConfig& config, const tagSyncOptions& options, std::ostream& out,
                   std::ostream& err);

// Runs until stop is requested; kExitAllSet then, kExitUsage when the log cannot be opened.
int RunWatchCommand(const tagToolConfig& config, const tagWatchOptions& options, C_StopSignal& stop,
                    std::ostream& out, std::ostream& err);
