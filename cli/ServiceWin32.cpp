// The Windows service: registered by `service install` to start `vellumark-sync service run`
// at boot as LocalSystem (no logon, no UAC prompt), it keeps every gadget set exactly as watch
// does and logs each send under ProgramData. Stop and shutdown are answered at once (stop
// pending) and the run ends within a second.
#include <cstdio>
#include <cstring>
#include <string>

#include "FleetCommands.h"
#include "ServiceCommand.h"
#include "StopSignal.h"
#include "SyncTool.h"
#include "platform/win32.h"

namespace {

// Shown by the service manager as the service's description; Install sets it through
// ChangeServiceConfig2A.
constexpr char kDescription[] =
    "Keeps the clock of every Vellumark gadget on this PC set from the PC's clock. Log: "
    "%ProgramData%\\Vellumark\\vellumark-sync.log";
// 10 MiB, 10,485,760 bytes: the log is rotated to vellumark-sync.log.1 once it reaches this.
constexpr long long kLogRotateBytes = 10LL * 1024 * 1024;
// How long uninstall waits for a running service to stop before removing it anyway.
constexpr DWORD kStopWaitMs = 5000;

// The run's state, for the service's main and control handler (one service per process).
struct tagServiceRun {
    // Points to the config Run received; valid while StartServiceCtrlDispatcherA blocks.
    const tagToolConfig* pConfig = nullptr;
    SERVICE_STATUS_HANDLE hStatus = nullptr;
    // Kept between reports so each pending report can raise the checkpoint of the one before.
    SERVICE_STATUS status = {};
    C_StopSignal stop;
    // Stays kExitAllSet until RunWatchCommand returns its own code.
    int nExit = kExitAllSet;
};
// Set by Run before dispatching and cleared after; ServiceMain and OnControl reach Run's local
// state through it, since the handler is registered with a null context.
tagServiceRun* g_pRun = nullptr;

// dwExitCode ERROR_SERVICE_SPECIFIC_ERROR carries the tool's exit code (run.nExit).
void Report(DWORD dwState, DWORD dwExitCode, DWORD dwWaitHint) {
    tagServiceRun& run = *g_pRun;
    run.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    run.status.dwCurrentState = dwState;
    // Stop and shutdown are accepted only while running; pending and stopped states accept no
    // control.
    run.status.dwControlsAccepted =
        dwState == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    run.status.dwWin32ExitCode = dwExitCode;
    run.status.dwServiceSpecificExitCode =
        dwExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? static_cast<DWORD>(run.nExit) : 0;
    run.status.dwWaitHint = dwWaitHint;
    // Each pending report advances the checkpoint and running or stopped resets it: start pending
    // gives 1, running 0, stop pending 1, stopped 0.
    run.status.dwCheckPoint =
        dwState == SERVICE_RUNNING || dwState == SERVICE_STOPPED ? 0 : run.status.dwCheckPoint + 1;
    SetServiceStatus(run.hStatus, &run.status);
}

DWORD WINAPI OnControl(DWORD dwControl, DWORD, LPVOID, LPVOID) {
    switch (dwControl) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // Stop pending is reported before the request because the run ends only after watch
            // notices it; ServiceMain then reports stopped.
            Report(SERVICE_STOP_PENDING, NO_ERROR, 2000);
            g_pRun->stop.Request();
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            // Interrogate needs no action: the manager already has the last status reported.
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The machine's ProgramData folder, as the system records it (the profile list's ProgramData,
// "%SystemDrive%\ProgramData"): a service's environment need not name it. Then the variable,
// then C:\ProgramData.
std::string ProgramDataFolder() {
    char szValue[MAX_PATH] = "";
    HKEY hKey = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                      "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", 0,
                      KEY_QUERY_VALUE, &hKey) == ERROR_SUCCESS) {
        DWORD dwType = 0;
        // One byte is held back so a terminator always fits; registry strings need not end in one.
        DWORD cbValue = sizeof(szValue) - 1;
        if (RegQueryValueExA(hKey, "ProgramData", nullptr, &dwType,
                             reinterpret_cast<BYTE*>(szValue), &cbValue) != ERROR_SUCCESS ||
            (dwType != REG_SZ && dwType != REG_EXPAND_SZ))
            cbValue = 0;
        // Terminates at the length read, or at 0 when the value is missing or not a string.
        szValue[cbValue < sizeof(szValue) ? cbValue : sizeof(szValue) - 1] = '\0';
        RegCloseKey(hKey);
    }
    char szFolder[MAX_PATH] = "";
    DWORD dwLength = 0;
    if (szValue[0] != '\0')
        dwLength = ExpandEnvironmentStringsA(szValue, szFolder, sizeof(szFolder));
    // A result larger than the buffer means it did not fit, and a remaining % means a variable
    // left unexpanded; either way the environment variable is tried.
    if (dwLength == 0 || dwLength > sizeof(szFolder) || std::strchr(szFolder, '%') != nullptr)
        dwLength = GetEnvironmentVariableA("ProgramData", szFolder, sizeof(szFolder));
    // GetEnvironmentVariableA returns the size it needs when the buffer is too small, so a length
    // reaching the buffer size is refused too.
    if (dwLength == 0 || dwLength >= sizeof(szFolder)) return "C:\\ProgramData";
    return szFolder;
}

// ProgramData\Vellumark, made if missing.
std::string LogFolder() {
    std::string strFolder = ProgramDataFolder();
    // Results are not checked: an existing folder is the usual case, and a folder that cannot be
    // made shows when watch fails to open the log.
    CreateDirectoryA(strFolder.c_str(), nullptr);
    strFolder += "\\Vellumark";
    CreateDirectoryA(strFolder.c_str(), nullptr);
    return strFolder;
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
    tagServiceRun& run = *g_pRun;
    run.hStatus = RegisterServiceCtrlHandlerExA(kServiceName, OnControl, nullptr);
    // Without a status handle nothing can be reported, so the service returns at once.
    if (run.hStatus == nullptr) return;
    Report(SERVICE_START_PENDING, NO_ERROR, 3000);

    tagWatchOptions options;
    options.strLogPath = LogFolder() + "\\vellumark-sync.log";
    options.nLogRotateBytes = kLogRotateBytes;
    options.bLogRunEvents = true;
    // Running is reported before watch starts, since RunWatchCommand blocks until a stop is
    // requested.
    Report(SERVICE_RUNNING, NO_ERROR, 0);
    // A service has no console: what watch would print goes nowhere.
    std::ostream none(nullptr);
    run.nExit = RunWatchCommand(*run.pConfig, options, run.stop, none, none);
    // A tool code other than kExitAllSet reaches the manager as a service-specific error carrying
    // run.nExit.
    Report(SERVICE_STOPPED, run.nExit == kExitAllSet ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR, 0);
}

std::string SystemMessage(DWORD dwError) {
    char szText[256] = "";
    const DWORD dwLength =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError,
                       0, szText, sizeof(szText), nullptr);
    // FormatMessageA returns 0 on failure, leaving the text empty and only the number printed.
    std::string strText(szText, dwLength < sizeof(szText) ? dwLength : 0);
    // Trailing line breaks, spaces and the final period are cut so the text reads well after
    // "error N: ".
    while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r' ||
                                strText.back() == ' ' || strText.back() == '.'))
        strText.pop_back();
    return "error " + std::to_string(dwError) + (strText.empty() ? "" : ": " + strText);
}

int Failed(std::ostream& err, const std::string& strWhat, DWORD dwError) {
    err << "vellumark-sync: " << strWhat << ": " << SystemMessage(dwError);
    if (dwError == ERROR_ACCESS_DENIED) err << " (run it as administrator)";
    err << "\n";
    return kExitSomeFailed;
}

int Run(const tagToolConfig& config, std::ostream& err) {
    tagServiceRun run;
    run.pConfig = &config;
    g_pRun = &run;
    // A writable copy of the name, since the table entry takes a non-const string.
    char szName[sizeof(kServiceName)];
    std::snprintf(szName, sizeof(szName), "%s", kServiceName);
    const SERVICE_TABLE_ENTRYA table[] = {{szName, ServiceMain}, {nullptr, nullptr}};
    // Blocks until the service in the table has stopped.
    const BOOL bDispatched = StartServiceCtrlDispatcherA(table);
    const DWORD dwError = GetLastError();
    g_pRun = nullptr;
    if (bDispatched) return run.nExit;
    // This error means the program was started from a console, not by the service manager.
    if (dwError == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        err << "vellumark-sync: service run is started by the service control manager; install "
               "the service with 'vellumark-sync service install', or run 'vellumark-sync "
               "watch' here\n";
        return kExitUsage;
    }
    return Failed(err, "service run", dwError);
}

int Install(std::ostream& out, std::ostream& err) {
    char szProgram[MAX_PATH];
    const DWORD dwLength = GetModuleFileNameA(nullptr, szProgram, sizeof(szProgram));
    // A length equal to the buffer size means the path was cut short.
    if (dwLength == 0 || dwLength >= sizeof(szProgram))
        return Failed(err, "the program's path", GetLastError());
    // The path is quoted so one containing spaces is not split by the manager.
    const std::string strCommand = "\"" + std::string(szProgram) + "\" service run";

    SC_HANDLE hManager =
        OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (hManager == nullptr) return Failed(err, "service install", GetLastError());
    // Change-config is needed for the description and for updating an existing service; query
    // status is asked too.
    const DWORD dwAccess = SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS;
    // LocalSystem: no account name, no password.
    SC_HANDLE hService =
        CreateServiceA(hManager, kServiceName, kServiceDisplayName, dwAccess,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                       strCommand.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    bool bExisted = false;
    if (hService == nullptr && GetLastError() == ERROR_SERVICE_EXISTS) {
        // Installed before (an older copy, another folder): it now starts this program.
        bExisted = true;
        hService = OpenServiceA(hManager, kServiceName, dwAccess);
        if (hService != nullptr &&
            !ChangeServiceConfigA(hService, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, strCommand.c_str(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr, kServiceDisplayName)) {
            const DWORD dwError = GetLastError();
            CloseServiceHandle(hService);
            CloseServiceHandle(hManager);
            return Failed(err, "service install", dwError);
        }
    }
    // Reached when creation failed for another reason or the existing service could not be opened.
    if (hService == nullptr) {
        const DWORD dwError = GetLastError();
        CloseServiceHandle(hManager);
        return Failed(err, "service install", dwError);
    }
    char szDescription[sizeof(kDescription)];
    std::snprintf(szDescription, sizeof(szDescription), "%s", kDescription);
    SERVICE_DESCRIPTIONA description = {szDescription};
    // Its result is not checked; a service without a description still runs.
    ChangeServiceConfig2A(hService, SERVICE_CONFIG_DESCRIPTION, &description);
    CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    out << "vellumark-sync: service " << kServiceName << (bExisted ? " updated" : " installed")
        << " (automatic start, LocalSystem): " << strCommand << "\nIt starts at the next boot, "
        << "or now with: sc start " << kServiceName << "\n";
    return kExitAllSet;
}

int Uninstall(std::ostream& out, std::ostream& err) {
    SC_HANDLE hManager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (hManager == nullptr) return Failed(err, "service uninstall", GetLastError());
    SC_HANDLE hService =
        OpenServiceA(hManager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (hService == nullptr) {
        const DWORD dwError = GetLastError();
        CloseServiceHandle(hManager);
        // Nothing to remove counts as success.
        if (dwError == ERROR_SERVICE_DOES_NOT_EXIST) {
            out << "vellumark-sync: service " << kServiceName << " is not installed\n";
            return kExitAllSet;
        }
        return Failed(err, "service uninstall", dwError);
    }
    SERVICE_STATUS status = {};
    // ControlService fails when the service is not running, and deletion then goes ahead at once;
    // otherwise the status is polled every 100 ms, at most 50 times, until stopped.
    if (ControlService(hService, SERVICE_CONTROL_STOP, &status)) {
        for (DWORD dwWaited = 0; dwWaited < kStopWaitMs && status.dwCurrentState != SERVICE_STOPPED;
             dwWaited += 100) {
            Sleep(100);
            if (!QueryServiceStatus(hService, &status)) break;
        }
    }
    const BOOL bDeleted = DeleteService(hService);
    const DWORD dwError = GetLastError();
    CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    // A service already marked for deletion counts as removed; the manager deletes it once its
    // last handle closes.
    if (!bDeleted && dwError != ERROR_SERVICE_MARKED_FOR_DELETE)
        return Failed(err, "service uninstall", dwError);
    out << "vellumark-sync: service " << kServiceName << " removed\n";
    return kExitAllSet;
}

}  // namespace

int RunServiceCommand(const std::string& strAction, const tagToolConfig& config, std::ostream& out,
                      std::ostream& err) {
    // Actions are matched exactly; anything else is a usage error.
    if (strAction == "run") return Run(config, err);
    if (strAction == "install") return Install(out, err);
    if (strAction == "uninstall") return Uninstall(out, err);
    err << "vellumark-sync: service " << strAction << ": not a service command\n";
    return kExitUsage;
}
