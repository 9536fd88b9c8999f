// A long run of the program: 100,000 timer ticks (one a second on the manual clock) with one of
// the makers' gadgets unplugged and plugged in again in every 100 ticks (volume notices sent as
// Windows sends them) and a date-time command the gadget rejects every 1,000 ticks. At 10,000
// and at 100,000 ticks it takes peak and current memory, heap in use, the machine's open
// handles, the command-log bytes and the debugger output the run produced; the two points must
// agree (the run reports an error when they do not). Every status line drawn is held against
// the gadget's clock as it is drawn: "Succeed" only when the gadget now has that time, "Failed"
// only when it has not.
//
// Figures are counters of the one iteration: *_10k and *_100k. VX_SOAK_TRACE=1 prints heap and
// resident memory every 10,000 ticks on stderr.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Vellumark.h"
#include "platform/sim/desktop.h"
#include "platform/sim/faults.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/storage.h"

namespace {

namespace fs = std::filesystem;

constexpr SYSTEMTIME kStart = {2011, 5, 5, 6, 14, 3, 8, 0};  // one second before the first tick
constexpr DWORD kDriveE = 1u << 4;
constexpr long kTicks = 100000;
// What the run may grow by from 10,000 to 100,000 ticks and still count as flat.
constexpr long kFlatHeapKb = 1024;
constexpr long kFlatRssKb = 4096;

struct Figures {
    long peakRssKb = 0;
    long rssKb = 0;
    long heapKb = 0;
    int handles = 0;
    uintmax_t logBytes = 0;
    long debugLines = 0;  // debugger output lines so far
};

long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
    return -1;
}

class Soak {
public:
    explicit Soak(const fs::path& dir) : m_dir(dir) {}

    void Build() {
        vxsim::UseManualClock(kStart);
        vxsim::SetProgramPath((m_dir / "vellumark.bin").string());
        std::ofstream(m_dir / "vellumark.ini", std::ios::binary) << "[AppConfig]\nPromptUpdate=0\n";
        m_hc = vxsim::AddHostController();
        Plug(false);
        vxsim::SetDrawnTextListener([this](HWND, const std::string& text) { Check(text); });
        // Each event schedules the next one, so the machine's list of pending events stays
        // short and the figures show the program, not the schedule.
        // In every 100 ticks the gadget is away from tick 40.5 to tick 60.5.
        vxsim::ScheduleEvent(40 * 1000 + 500, [this] { Unplug(); });
        // The command of every 1,000th tick is rejected.
        vxsim::ScheduleEvent(1000 * 1000 - 500, [this] { RejectNext(); });
        // Housekeeping of the machine's own records every 1,000 ticks (what is drawn is checked
        // as it is drawn), and the two measuring points.
        vxsim::ScheduleEvent(1000 * 1000 + 700, [this] { Housekeeping(1000); });
        vxsim::ScheduleEvent(static_cast<DWORD>(kTicks * 1000 + 800), [] {
            PostMessageA(FindWindowA("VELLUMARK", "Vellumark"), WM_COMMAND, 105, 0);
        });
    }

    int Run() {
        return WinMain(reinterpret_cast<HINSTANCE>(0x400000), nullptr, const_cast<char*>(""),
                       SW_SHOWNORMAL);
    }

    Figures m_at10k, m_at100k;
    long m_succeeded = 0, m_failed = 0, m_notConnected = 0, m_mismatches = 0;
    std::string m_firstMismatch;

private:
    void Unplug() {
        vxsim::RemoveStorageDevice(m_dev);
        m_plugged = false;
        vxsim::BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, kDriveE);
        vxsim::ScheduleEvent(20 * 1000, [this] {
            Plug(true);
            vxsim::ScheduleEvent(80 * 1000, [this] { Unplug(); });
        });
    }
    // The gadget's clock refuses the next tick's command only (every 1,000 ticks the gadget is
    // plugged in: it is away from tick 40.5 to 60.5 of each hundred).
    void RejectNext() {
        m_dev.target->SetHasClock(false);
        vxsim::ScheduleEvent(1000, [this] {
            m_dev.target->SetHasClock(true);
            vxsim::ScheduleEvent(999 * 1000, [this] { RejectNext(); });
        });
    }
    void Housekeeping(long tick) {
        m_debugLines += static_cast<long>(vxsim::DebugOutput().size());
        vxsim::ClearDebugOutput();
        vxsim::ClearDrawnTexts();
        if (tick % 10000 == 0 && std::getenv("VX_SOAK_TRACE"))
            std::fprintf(stderr, "tick %ld: heap %zu bytes, rss %ld kB\n", tick,
                         static_cast<size_t>(mallinfo2().uordblks), StatusKb("VmRSS:"));
        if (tick == 10000) m_at10k = Measure();
        if (tick == kTicks) m_at100k = Measure();
        if (tick < kTicks)
            vxsim::ScheduleEvent(1000 * 1000, [this, tick] { Housekeeping(tick + 1000); });
    }

    void Plug(bool notify) {
        vxsim::StorageSpec spec;
        spec.serial = "VX00000000000001";
        m_dev = vxsim::AddStorageDevice(m_hc.rootHub, 2, spec);
        m_plugged = true;
        if (notify) vxsim::BroadcastVolumeChange(DBT_DEVICEARRIVAL, kDriveE);
    }

    // The line just drawn against what the gadget believes now.
    void Check(const std::string& text) {
        int year, month, day, hour, minute, second;
        char word[16] = {};
        if (std::sscanf(text.c_str(), "Send Data: %d %d %d %d %d %d, %15s", &year, &month, &day,
                        &hour, &minute, &second, word) != 7) {
            ++m_notConnected;
            return;
        }
        const auto clock = m_plugged ? m_dev.target->Clock() : std::nullopt;
        const bool has = clock && clock->wYear == year && clock->wMonth == month &&
                         clock->wDay == day && clock->wHour == hour && clock->wMinute == minute &&
                         clock->wSecond == second;
        const bool succeed = std::strcmp(word, "Succeed") == 0;
        (succeed ? m_succeeded : m_failed)++;
        if (succeed != has) {
            if (m_mismatches++ == 0) m_firstMismatch = text;
        }
    }

    Figures Measure() {
        Figures f;
        f.peakRssKb = StatusKb("VmHWM:");
        f.rssKb = StatusKb("VmRSS:");
        f.heapKb = static_cast<long>(mallinfo2().uordblks / 1024);
        f.handles = vxsim::OpenHandles().Total();
        for (const auto& entry : fs::directory_iterator(m_dir))
            if (entry.path().filename().string().rfind("QXUSBLog-", 0) == 0)
                f.logBytes += entry.file_size();
        f.debugLines = m_debugLines;
        return f;
    }

    fs::path m_dir;
    vxsim::HostController m_hc;
    vxsim::StorageDevice m_dev;
    bool m_plugged = false;
    long m_debugLines = 0;
};

void BM_ProgramSoak(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / ("vx-bench-soak-" + std::to_string(getpid()));
    for (auto _ : state) {
        vxsim::Reset();
        fs::remove_all(dir);
        fs::create_directories(dir);
        const int handlesBefore = vxsim::OpenHandles().Total();
        Soak soak(dir);
        soak.Build();
        const int exitCode = soak.Run();
        vxsim::SetDrawnTextListener(nullptr);
        if (exitCode != 0) state.SkipWithError("the program did not end with 0");
        if (soak.m_mismatches != 0)
            state.SkipWithError(("status line against the gadget's clock: " +
                                 soak.m_firstMismatch).c_str());
        const Figures& a = soak.m_at10k;
        const Figures& b = soak.m_at100k;
        // Flat: the 90,000 ticks after the first 10,000 may add allocator slack and the
        // machine's own record of each handle registration (a few dozen bytes a plug), never
        // memory, handles or log bytes that grow with the ticks.
        if (b.heapKb - a.heapKb > kFlatHeapKb || b.peakRssKb - a.peakRssKb > kFlatRssKb ||
            b.handles != a.handles || b.logBytes != a.logBytes)
            state.SkipWithError("not flat: memory, handles or log bytes grew from 10,000 to "
                                "100,000 ticks");
        state.counters["peak_rss_kb_10k"] = a.peakRssKb;
        state.counters["peak_rss_kb_100k"] = b.peakRssKb;
        state.counters["rss_kb_10k"] = a.rssKb;
        state.counters["rss_kb_100k"] = b.rssKb;
        state.counters["heap_kb_10k"] = a.heapKb;
        state.counters["heap_kb_100k"] = b.heapKb;
        state.counters["handles_10k"] = a.handles;
        state.counters["handles_100k"] = b.handles;
        state.counters["handles_after_exit"] = vxsim::OpenHandles().Total() - handlesBefore;
        state.counters["log_bytes_10k"] = static_cast<double>(a.logBytes);
        state.counters["log_bytes_100k"] = static_cast<double>(b.logBytes);
        state.counters["debug_lines_per_1k_ticks"] = b.debugLines / (kTicks / 1000.0);
        state.counters["succeed"] = soak.m_succeeded;
        state.counters["failed"] = soak.m_failed;
        state.counters["not_connected"] = soak.m_notConnected;
        state.counters["mismatches"] = soak.m_mismatches;
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}
BENCHMARK(BM_ProgramSoak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
