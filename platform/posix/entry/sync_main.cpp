// The linux vellumark-sync's main: the tool on the simulated machine (VELLUMARK_MACHINE=FILE or
// --machine FILE names a scenario, platform/sim/scenario.h; without either the machine is
// empty), or with --live on this system's USB devices (platform/live/live.h). A build made with
// VX_LIVE_BY_DEFAULT (the installed package) takes this system when no scenario is named.
#include <cstdlib>
#include <iostream>
#include <string>

#include "cli/SyncTool.h"
#include "platform/live/live.h"
#include "platform/sim/scenario.h"
#include "vellumark_build.h"

namespace {

bool StartMachine(const tagMachineChoice& choice, std::string* pError) {
    if (choice.bLive) {
        vxlive::LiveOptions options;
        return vxlive::StartLive(options, pError);
    }
    std::string strScenario = choice.strScenario;
    if (strScenario.empty()) {
        const char* pszMachine = std::getenv("VELLUMARK_MACHINE");
        if (pszMachine != nullptr) strScenario = pszMachine;
    }
    if (strScenario.empty() && VX_LIVE_BY_DEFAULT) {
        vxlive::LiveOptions options;
        return vxlive::StartLive(options, pError);
    }
    if (strScenario.empty()) return true;
    if (vxsim::LoadScenario(strScenario, pError)) return true;
    *pError = "scenario " + *pError;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    return RunSyncTool(argc, argv, std::cout, std::cerr, StartMachine);
}
