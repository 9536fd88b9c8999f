#include "platform/sim/sim.h"

#include "platform/sim/clock.h"
#include "platform/sim/debug_output.h"
#include "platform/sim/desktop.h"
#include "platform/sim/faults.h"
#include "platform/sim/hid_device.h"
#include "platform/sim/machine.h"
#include "platform/sim/modules.h"
#include "platform/sim/scenario.h"
#include "platform/sim/storage.h"
#include "platform/sim/ui.h"
#include "platform/sim/volume.h"
#include "platform/sim/waits.h"

namespace vxsim {

// One reset per part of the machine; a new part adds its line here.
void Reset() {
    faults::ResetFaults();
    clock::ResetClock();
    debug::ResetDebugOutput();
    ResetMachine();
    ResetStorage();
    volumes::ResetVolumes();
    hid::ResetHidDevices();
    waits::ResetOverlappedReads();
    modules::ResetModules();
    ui::ResetUi();
    desktop::ResetDesktop();
    scenario::ResetScenario();
}

}  // namespace vxsim
