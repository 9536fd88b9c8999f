/*
 * Drives fault injection from one process-wide switch that is created once and never destroyed.
 * Start sets a mode and clears the counters. Each fault point first reads the atomic flag without
 * the lock, then under the mutex counts the call, records its name, and decides whether to fail,
 * run the action or pass. The action runs outside the lock, with a thread-local flag set so that
 * the calls it makes are neither counted nor failed. OpenHandles gathers the open counts that the
 * handle table, registry, SetupAPI sets, CRT files, notifications and HID module references each
 * keep.
 */
#include "platform/sim/faults.h"

#include <atomic>
#include <mutex>
#include <sstream>

#include "platform/sim/handles.h"
#include "platform/sim/modules.h"
#include "platform/sim/registry.h"
#include "platform/sim/ui.h"

namespace vxsim {
namespace {

// kCount only counts. kFail returns the error at the target call. kAct runs the action at the
// target call. kFailNamed fails calls by name while failLeft lasts.
enum class Mode { kOff, kCount, kFail, kAct, kFailNamed };

struct Switch {
    std::mutex mutex;
    std::atomic<bool> on{false};  // read without the lock: the common case is off
    Mode mode = Mode::kOff;
    // The 1-based number of the call to pick. Calls start counting at 1, so a target of 0 (count
    // mode) never matches any call.
    int target = 0;
    int calls = 0;
    std::vector<std::string> names;
    std::string picked;
    std::function<void()> action;
    std::string failName;  // kFailNamed: the call that fails, failLeft more times
    int failLeft = 0;
};

Switch& S() {
    static Switch* s = new Switch;  // never destroyed: stand-in calls may come from static destructors
    return *s;
}

// Calls made by a run's own action are not part of the scenario.
thread_local bool t_inAction = false;

// Clears the counters and names before `on` is set, all under the lock, so a fault point never
// counts into the previous run's numbers. failName and failLeft are left as they are.
void Start(Mode mode, int n, std::function<void()> action) {
    Switch& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.mode = mode;
    s.target = n;
    s.calls = 0;
    s.names.clear();
    s.picked.clear();
    s.action = std::move(action);
    s.on = mode != Mode::kOff;
}

}  // namespace

void CountFallibleCalls() {
    Start(Mode::kCount, 0, nullptr);
}
void FailNthFallibleCall(int n) {
    Start(Mode::kFail, n, nullptr);
}
void AtNthFallibleCall(int n, std::function<void()> action) {
    Start(Mode::kAct, n, std::move(action));
}
// failName and failLeft are set first because Start does not touch them. A point that runs between
// the two lock scopes still sees the previous mode.
void FailFallibleCallsNamed(const std::string& call, int count) {
    {
        Switch& s = S();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.failName = call;
        s.failLeft = count;
    }
    Start(Mode::kFailNamed, 0, nullptr);
}
// Leaves calls, names and picked as they are, so FallibleCalls, FallibleCallNames and PickedCall
// report the finished run.
void StopFallibleCalls() {
    Switch& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.on = false;
    s.mode = Mode::kOff;
    s.action = nullptr;
}

int FallibleCalls() {
    Switch& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}
std::vector<std::string> FallibleCallNames() {
    Switch& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.names;
}
std::string PickedCall() {
    Switch& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.picked;
}

std::string OpenHandleCount::Describe() const {
    std::ostringstream out;
    out << "kernel " << kernel << ", registry " << registry << ", device sets " << deviceSets
        << ", files " << files << ", notifications " << notifications << ", modules " << modules;
    return out.str();
}

OpenHandleCount OpenHandles() {
    OpenHandleCount c;
    c.kernel = handles::Count();
    c.registry = registry::HandleCount();
    c.deviceSets = faults::OpenDeviceInfoSets();
    c.files = faults::OpenCrtFiles();
    c.notifications = static_cast<int>(ActiveDeviceNotifications().size());
    c.modules = HidDllReferences();
    return c;
}

namespace faults {

// The fast path returns 0 with no lock while the switch is off, or when the call comes from this
// thread's own action.
DWORD Point(const char* call, DWORD error) {
    Switch& s = S();
    if (!s.on.load(std::memory_order_relaxed) || t_inAction) return 0;
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // `on` is read without the lock and may still read true just after StopFallibleCalls, so
        // the mode is checked again under the lock.
        if (s.mode == Mode::kOff) return 0;
        ++s.calls;
        s.names.emplace_back(call);
        // In named mode every call is counted, but only calls with a matching name fail, while
        // failLeft is above 0. For example, with count 2 the first two "ReadFile" calls return the
        // error and the third returns 0.
        if (s.mode == Mode::kFailNamed) {
            if (s.failLeft <= 0 || s.failName != call) return 0;
            --s.failLeft;
            s.picked = call;
            return error;
        }
        // With FailNthFallibleCall(3), only the third counted call gets past this line. Calls 1,
        // 2, 4 and later return 0.
        if (s.calls != s.target) return 0;
        s.picked = call;
        if (s.mode == Mode::kFail) return error;
        if (s.mode != Mode::kAct) return 0;
        // The action is copied so it can run after the lock is released. The action may then call
        // this file's control functions, which take the same mutex.
        action = s.action;
    }
    if (action) {
        // The flag is per thread: calls that other threads make while the action runs are still
        // counted.
        t_inAction = true;
        action();
        t_inAction = false;
    }
    return 0;
}

// Stops the run, then forgets what it saw. failName and failLeft stay set but go unused while the
// mode is off.
void ResetFaults() {
    StopFallibleCalls();
    Switch& s = S();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls = 0;
    s.names.clear();
    s.picked.clear();
}

}  // namespace faults
}  // namespace vxsim
