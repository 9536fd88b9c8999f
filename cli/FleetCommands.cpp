#include "FleetCommands.h"

#include <algorithm>

#include "GadgetFleet.h"
#include "SendRecord.h"
#include "SyncTool.h"
#include "sync/SyncEngine.h"
#include "vellumark_build.h"

namespace {

constexpr char kProgram[] = "vellumark-sync";
// Watch looks for gadgets this long before the boundary it aims at, so that a refresh (and
// opening a new gadget) is done before the engine's wait for it begins.
constexpr LONGLONG kWatchLeadIn = 250 * kSyncTicksPerMillisecond;
// The longest the engine waits for a moment itself (a stop waits with it).
constexpr DWORD kEngineWaitMs = 100;

bool SameSerial(const std::string& strA, const std::string& strB) {
    return _mbsicmp(reinterpret_cast<const unsigned char*>(strA.c_str()),
                    reinterpret_cast<const unsigned char*>(strB.c_str())) == 0;
}

// One pass of the engine over the gadgets, its waits cut into steps so that a stop is
// answered within kEngineWaitMs. False when stopped before every gadget had its result.
bool RunPass(C_SyncEngine& engine, const std::vector<I_QXMassStorageDevice*>& devices,
             C_StopSignal* pStop) {
    if (!engine.Begin(devices.data(), static_cast<int>(devices.size()))) return true;
    for (;;) {
        DWORD dwWaitMs = 0;
        if (engine.Step(kEngineWaitMs, &dwWaitMs) == SYNC_DONE) return true;
        // Back to the engine well before its moment (a coarse wait may run over by a clock
        // tick, 16 ms on Windows): its own wait is the precise one.
        const DWORD dwSleep = dwWaitMs > kEngineWaitMs ? dwWaitMs - kEngineWaitMs : 0;
        if (pStop != nullptr ? pStop->Wait(dwSleep) : (Sleep(dwSleep), false)) {
            engine.End();
            return false;
        }
    }
}

void NoAccessNote(int nStatus, std::ostream& err) {
    if (nStatus == USBDEV_WARN_ACCESS_DENIED)
        err << kProgram
            << ": a USB disk could not be opened to tell whether it is a gadget: no "
               "access (run as administrator, or see the README for the udev rule)\n";
}

}  // namespace

int RunSyncCommand(const tagToolConfig& config, const tagSyncOptions& options, std::ostream& out,
                   std::ostream& err) {
    C_GadgetFleet fleet(config);
    const int nStatus = fleet.Refresh();
    std::vector<I_QXMassStorageDevice*> chosen;
    std::vector<std::string> missing;
    if (options.serials.empty()) {
        chosen = fleet.Devices();
    } else {
        for (const std::string& strSerial : options.serials) {
            auto found = std::find_if(fleet.Devices().begin(), fleet.Devices().end(),
                                      [&](I_QXMassStorageDevice* piDevice) {
                                          return SameSerial(GadgetSerial(piDevice), strSerial);
                                      });
            if (found == fleet.Devices().end())
                missing.push_back(strSerial);
            else if (std::find(chosen.begin(), chosen.end(), *found) == chosen.end())
                chosen.push_back(*found);
        }
    }

    C_SyncEngine engine;
    if (!chosen.empty()) RunPass(engine, chosen, nullptr);

    int nFailed = 0;
    Json gadgets = Json::array();
    for (int i = 0; i < engine.GetResultCount(); ++i) {
        const tagSyncResult* psResult = engine.GetResult(i);
        if (psResult == nullptr) continue;
        if (psResult->nStatus != USBDEV_OK) ++nFailed;
        if (options.bJson)
            gadgets.push_back(SendToJson(*psResult));
        else
            out << SendToText(*psResult) << "\n";
    }
    if (options.bJson) {
        Json missingJson = Json::array();
        for (const std::string& strSerial : missing) missingJson.push_back(strSerial);
        out << JsonLine(Json{{"gadgets", gadgets}, {"not_found", missingJson}}) << "\n";
    } else {
        for (const std::string& strSerial : missing) out << strSerial << ": no such gadget\n";
        if (chosen.empty() && missing.empty()) out << "No gadget of ours is connected.\n";
    }
    NoAccessNote(nStatus, err);
    if (chosen.empty()) return kExitNoGadget;
    return nFailed > 0 || !missing.empty() ? kExitSomeFailed : kExitAllSet;
}

int RunWatchCommand(const tagToolConfig& config, const tagWatchOptions& options, C_StopSignal& stop,
                    std::ostream& out, std::ostream& err) {
    C_SendLog log;
    std::string strError;
    if (!options.strLogPath.empty() &&
        !log.Open(options.strLogPath, options.nLogRotateBytes, &strError)) {
        err << kProgram << ": " << strError << "\n";
        return kExitUsage;
    }
    // Whole seconds: a gadget takes whole seconds, and every send aims at a boundary.
    const LONGLONG llPeriod = (config.nPeriodMs + 999) / 1000 * kSyncTicksPerSecond;
    C_GadgetFleet fleet(config);
    C_SyncEngine engine;
    // A line of the run itself (the service's log): when, what, and what else to say.
    auto logEvent = [&](const char* pszEvent, Json extra) {
        if (!options.bLogRunEvents || !log.IsOpen()) return;
        const LONGLONG llNow = engine.GetClock().Now();
        Json line = {{"time", LocalTimeText(llNow, engine.GetClock().ToLocal(llNow) - llNow)},
                     {"event", pszEvent}};
        for (const auto& member : extra.items()) line[member.key()] = member.value();
        log.WriteLine(line);
    };
    logEvent("started", Json{{"version", VX_VERSION}, {"period_ms", config.nPeriodMs}});
    bool bAnnouncedNone = false;
    bool bAnnouncedNoAccess = false;
    while (!stop.IsRequested()) {
        const int nStatus = fleet.Refresh();
        if (nStatus == USBDEV_WARN_ACCESS_DENIED && !bAnnouncedNoAccess) NoAccessNote(nStatus, err);
        bAnnouncedNoAccess = nStatus == USBDEV_WARN_ACCESS_DENIED;
        const std::vector<I_QXMassStorageDevice*> devices = fleet.Devices();
        if (devices.empty()) {
            if (!bAnnouncedNone) out << "No gadget of ours is connected; waiting for one.\n";
            bAnnouncedNone = true;
        } else {
            bAnnouncedNone = false;
            const bool bDone = RunPass(engine, devices, &stop);
            for (int i = 0; i < engine.GetResultCount(); ++i) {
                const tagSyncResult* psResult = engine.GetResult(i);
                if (psResult == nullptr || psResult->nAttempts == 0) continue;
                out << SendToText(*psResult) << "\n";
                if (log.IsOpen() && !log.Write(*psResult))
                    err << kProgram << ": the log " << options.strLogPath
                        << " could not take a line\n";
                // Not answering: let it go, so that the next look opens and identifies it
                // afresh (it may have been unplugged and plugged in again).
                if (psResult->nStatus != USBDEV_OK) fleet.Drop(devices[i]);
            }
            out.flush();
            if (!bDone) break;
        }
        // The next look: a period after the boundary just used, shortly before the boundary
        // aimed at.
        const LONGLONG llNow = engine.GetClock().Now();
        const LONGLONG llNext = llNow - llNow % kSyncTicksPerSecond + llPeriod - kWatchLeadIn;
        const LONGLONG llWait = llNext > llNow ? (llNext - llNow) / kSyncTicksPerMillisecond : 0;
        if (stop.Wait(static_cast<DWORD>(llWait))) break;
    }
    logEvent("stopped", Json::object());
    return kExitAllSet;
}
