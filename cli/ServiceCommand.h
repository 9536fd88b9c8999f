// `vellumark-sync service run|install|uninstall`: the tool as a Windows service that keeps
// every gadget set in the background (as watch does), logging each send to
// %ProgramData%\Vellumark\vellumark-sync.log. Only the Windows build has services; elsewhere
// each command says so and ends with kExitUsage.
#pragma once

#include <ostream>
#include <string>

#include "ToolConfig.h"

// The service's name and what the service manager shows.
constexpr char kServiceName[] = "VellumarkSync";
constexpr char kServiceDisplayName[] = "Vellumark gadget clock sync";

// strAction: "run" (what the service control manager starts), "install" (registers the
// service: this program with "service run", automatic start, LocalSystem), "uninstall" (stops
// and removes it). The exit code.
int RunServiceCommand(const std::string& strAction, const tagToolConfig& config, std::ostream& out,
                      std::ostream& err);
