// The fault loops: a scenario is run clean once to count its fallible calls K, then once for
// every N from 1 to K with the N-th call failing (RunFailLoop), or with the device it works on
// vanishing just before the N-th call (RunVanishLoop). After every run the loop checks
//   - the stand-in's open handles are back to what they were before the run;
//   - the scenario's own outcome checks (no success reported for work that did not happen);
//   - after the machine is made whole again, a clean refresh finds what the clean run found,
//     in the same order.
// Crashes and sanitizer reports end the suite by themselves (the loops run under linux-asan).
//
// Adding a scenario (e.g. a new device family): derive from Scenario in a file of its own under
// tests/faults/, and add two tests that call RunFailLoop and RunVanishLoop with a factory for it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vxfault {

class Scenario {
public:
    virtual ~Scenario() = default;
    // Builds the machine; the loop has reset it just before.
    virtual void Build() = 0;
    // The work. Whatever it opens it must close again (the loop counts handles right after).
    virtual void Run() = 0;
    // What must hold however the run went (gtest EXPECTs). `clean` is true for the counting run,
    // which must also have done all its work.
    virtual void CheckOutcome(bool clean) = 0;
    // Makes the device being worked on vanish; called inside a fallible call of the stand-in.
    virtual void Vanish() = 0;
    // After the run: brings back what Vanish took (the same gadget on the same port).
    virtual void Restore() = 0;
    // A clean refresh (or lookup) on the machine as it is now, one text per device found.
    virtual std::vector<std::string> Recovered() = 0;
    // Drops whatever the scenario keeps between runs in process-wide objects (after the checks).
    virtual void Cleanup() {}
};

using ScenarioFactory = std::function<std::unique_ptr<Scenario>()>;

// Both return the number of runs with a fault (K).
int RunFailLoop(const char* name, const ScenarioFactory& factory);
int RunVanishLoop(const char* name, const ScenarioFactory& factory);

}  // namespace vxfault
