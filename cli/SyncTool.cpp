/*
 * Builds the command line with CLI11 (top-level --vid, --pid and, where the build passes a machine
 * starter, --machine or --live), with exactly one subcommand: list, sync, watch or service. After
 * parsing, it reads vellumark.ini for every value not given as an option, then lays the given
 * options over it. Service actions run before any machine starts. Otherwise the chosen machine is
 * started and control goes to list or sync, or, when neither was parsed, to watch, which runs
 * under a stop signal that Ctrl-C sets.
 */
#include "SyncTool.h"

#include <vector>

#include "CLI/CLI.hpp"
#include "DeviceList.h"
#include "FleetCommands.h"
#include "JsonText.h"
#include "ServiceCommand.h"
#include "StopSignal.h"
#include "ToolConfig.h"
#include "vellumark_build.h"

namespace {

// Prefix of every error line and the start of the version text.
constexpr char kProgram[] = "vellumark-sync";

// CLI11's check of an identification given as an option: the same limits as in the file.
CLI::Validator IdentityCheck() {
    // CLI11 treats an empty returned text as a pass and any other text as the error message; e.g.
    // a 32-character VID gets "at most 31 characters" and exit code 2.
    return CLI::Validator([](std::string& strValue) { return CheckIdentity(strValue); }, "",
                          "identity");
}

// A failure to list the devices counts as "some failed" (1), not as a usage error. Otherwise every
// device is written, as one JSON line or as text.
int RunList(const tagToolConfig& config, bool bJson, std::ostream& out, std::ostream& err) {
    std::vector<tagListedDevice> devices;
    std::string strError;
    if (!ListDevices(config, &devices, &strError)) {
        err << kProgram << ": " << strError << "\n";
        return kExitSomeFailed;
    }
    if (bJson)
        out << JsonLine(DevicesToJson(devices)) << "\n";
    else
        PrintDevices(devices, out);
    return kExitAllSet;
}

}  // namespace

std::string SyncToolVersion() {
    return std::string(kProgram) + " " + VX_VERSION + "\n" + VX_COPYRIGHT;
}

int RunSyncTool(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                PFN_STARTMACHINE pfnStartMachine) {
    CLI::App app{
        "Sets the clocks of Vellumark gadgets from this PC's clock, each on a second "
        "boundary.\nVID, PID and SendDateTimeCycle (the period, in milliseconds) are "
        "read from vellumark.ini beside the program (section AppConfig); the options "
        "override them.\nExit codes: 0 every gadget set, 1 some failed, 2 usage or "
        "configuration error, 3 no gadget.",
        kProgram};
    // "/x" is no option on any build: a path stays a value, the same line means the same.
    app.allow_windows_style_options(false);
    // Lets a top-level option such as --vid follow the subcommand word, as in "sync --vid X".
    app.fallthrough();
    // Exactly one subcommand; none, or two, is a parse error with exit code 2.
    app.require_subcommand(1);
    // Throws CallForVersion during parse, which is caught below.
    app.set_version_flag("--version", SyncToolVersion(), "Print the version and exit");

    // Kept apart from config and copied in only when the option was given, so the file's values
    // and the defaults are not overwritten by empty text.
    std::string strVendor;
    std::string strProduct;
    app.add_option("--vid", strVendor,
                   "The gadgets' storage vendor identification (vellumark.ini: VID)")
        ->type_name("TEXT")
        ->check(IdentityCheck());
    app.add_option("--pid", strProduct,
                   "The gadgets' storage product identification (vellumark.ini: PID)")
        ->type_name("TEXT")
        ->check(IdentityCheck());
    tagMachineChoice machine;
    // Without a starter these options are never declared, so --machine or --live on that build is
    // an unknown option.
    if (pfnStartMachine != nullptr) {
        CLI::Option* pMachine =
            app.add_option("--machine", machine.strScenario,
                           "Run on the simulated machine this scenario file describes")
                ->type_name("FILE")
                ->check(CLI::ExistingFile.description(""));
        // Giving both --live and --machine is a parse error.
        app.add_flag("--live", machine.bLive, "Run on this system's USB devices")
            ->excludes(pMachine);
    }

    CLI::App* pList = app.add_subcommand(
        "list",
        "List every USB storage device: serial, identification, USB ids, hub, port, "
        "and whether it is one of our gadgets (if not, why)");
    bool bListJson = false;
    pList->add_flag("--json", bListJson, "Write one JSON document");

    CLI::App* pSync = app.add_subcommand(
        "sync", "Set every gadget (or those named) once, on the next second boundary");
    tagSyncOptions sync;
    pSync
        ->add_option("--serial", sync.serials,
                     "Only the gadget with this serial number "
                     "(repeat for more)")
        ->type_name("S")
        ->allow_extra_args(false)
        ->check(CLI::Validator(
            [](std::string& strValue) {
                // Rejects "--serial" with an empty value; any non-empty text passes.
                return strValue.empty() ? std::string("a serial number is not empty")
                                        : std::string();
            },
            "", "serial"));
    pSync->add_flag("--json", sync.bJson, "Write one JSON document");

    CLI::App* pWatch = app.add_subcommand(
        "watch", "Keep every gadget set as gadgets come and go, once per period, until Ctrl-C");
    tagWatchOptions watch;
    // Used only when --period was given; the check keeps it in 1 to 86400000.
    int nPeriodMs = 0;
    CLI::Option* pPeriod =
        pWatch
            ->add_option("--period", nPeriodMs,
                         "Milliseconds between two settings (vellumark.ini: SendDateTimeCycle)")
            ->type_name("MS")
            ->check(CLI::Range(kMinPeriodMs, kMaxPeriodMs).description(""));
    pWatch->add_option("--log", watch.strLogPath, "Append one JSON line per send to this file")
        ->type_name("FILE");

    CLI::App* pService = app.add_subcommand(
        "service", "Windows: the tool as a service that keeps every gadget set in the background");
    // "service" alone is a parse error: it needs exactly one of run, install or uninstall.
    pService->require_subcommand(1);
    pService->add_subcommand("run", "What the service control manager starts");
    pService->add_subcommand("install",
                             "Register the service (automatic start, LocalSystem) and start it");
    pService->add_subcommand("uninstall", "Stop and remove the service");

    // CLI11's help and version requests derive from ParseError, so they must be caught before the
    // generic handler. app.exit prints them to out and returns success.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e, out, err);
    } catch (const CLI::ParseError& e) {
        // An unknown word is the first thing to say, whatever else is missing.
        const std::vector<std::string> unknown = app.remaining();
        // E.g. "vellumark-sync frob" reports "frob" rather than a missing subcommand.
        if (!unknown.empty())
            err << kProgram << ": unknown option or command: " << unknown.front();
        else
            err << kProgram << ": " << e.what();
        err << "\nRun '" << kProgram << " --help' for the commands and options.\n";
        // Every parse failure, including failed checks, exits with 2.
        return kExitUsage;
    }

    tagToolConfig config;
    std::string strError;
    // The flags make the file's keys for options given on the command line be skipped unread. A
    // too-long VID in the file therefore does no harm when --vid is given. An empty path (the
    // program's own path unknown) keeps the defaults.
    if (!ReadToolConfig(ToolConfigPath(), app.count("--vid") > 0, app.count("--pid") > 0,
                        pPeriod->count() > 0, &config, &strError)) {
        err << kProgram << ": " << strError << "\n";
        return kExitUsage;
    }
    // Options win over the file: they are applied after it is read.
    if (app.count("--vid") > 0) config.strVendor = strVendor;
    if (app.count("--pid") > 0) config.strProduct = strProduct;
    if (pPeriod->count() > 0) config.nPeriodMs = nPeriodMs;

    if (pService->parsed()) {
        // require_subcommand(1) leaves one action, whose name decides what RunServiceCommand does;
        // the loop returns on its first pass.
        for (CLI::App* pAction : pService->get_subcommands())
            return RunServiceCommand(pAction->get_name(), config, out, err);
        return kExitUsage;
    }

    // The machine starts only after parsing and configuration succeed, and never for service
    // actions.
    if (pfnStartMachine != nullptr && !pfnStartMachine(machine, &strError)) {
        err << kProgram << ": " << strError << "\n";
        return kExitUsage;
    }
    if (pList->parsed()) return RunList(config, bListJson, out, err);
    if (pSync->parsed()) return RunSyncCommand(config, sync, out, err);

    // Reached only when watch is the parsed subcommand. The interrupt hook is cleared before stop
    // leaves scope, and watch's exit code is passed through.
    C_StopSignal stop;
    StopOnInterrupt(&stop);
    const int nExit = RunWatchCommand(config, watch, stop, out, err);
    StopOnInterrupt(nullptr);
    return nExit;
}
