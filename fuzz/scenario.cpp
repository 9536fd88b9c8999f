// The scenario-file loader: a machine description of any bytes builds (part of) a simulated
// machine or is refused with a message; scheduled plugs and unplugs then run on the manual
// clock.
#include "platform/sim/scenario.h"

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxsim::Reset();
    SYSTEMTIME start = {};
    start.wYear = 2026;
    start.wMonth = 1;
    start.wDay = 1;
    vxsim::UseManualClock(start);
    const std::string& path = vxfuzz::WriteScratch(".scenario", data, size);
    std::string error;
    const bool bLoaded = vxsim::LoadScenario(path, &error);
    if (!bLoaded) {
        VX_FUZZ_CHECK(!error.empty());
        return 0;
    }
    // Every plug and unplug, in order.
    vxsim::AdvanceClock(0x7FFFFFFF);
    for (const vxsim::ScenarioGadget& g : vxsim::ScenarioGadgets()) VX_FUZZ_CHECK(!g.name.empty());
    for (const vxsim::ScenarioHid& h : vxsim::ScenarioHidDevices()) {
        VX_FUZZ_CHECK(!h.name.empty());
        VX_FUZZ_CHECK(!h.present || h.device.endpoint != nullptr);
    }
    return 0;
}
