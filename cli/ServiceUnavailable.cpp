// Builds without Windows' service control manager: the service commands are refused.
#include "ServiceCommand.h"
#include "SyncTool.h"

int RunServiceCommand(const std::string& strAction, const tagToolConfig&, std::ostream&,
                      std::ostream& err) {
    err << "vellumark-sync: service " << strAction
        << ": services are a Windows command; on this system run 'vellumark-sync watch' "
           "(under systemd: the vellumark-sync unit)\n";
    return kExitUsage;
}
