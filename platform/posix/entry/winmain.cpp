// The linux program's main: what the C runtime's start-up does on Windows (call WinMain with the
// process's show state), plus the simulated machine's set-up: VELLUMARK_MACHINE=FILE names a
// scenario (platform/sim/scenario.h; without it the machine is empty), the window's status line
// goes to the terminal each time it changes, with the gadgets' clocks beside it, and message
// boxes are asked on the terminal (y/n) when stdin is one.
//
// With --live the machine is this Linux system instead (platform/live/live.h): its USB
// controllers, hubs and storage devices, commands sent over SG_IO, plug and unplug followed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/live/live.h"
#include "platform/sim/desktop.h"
#include "platform/sim/scenario.h"
#include "platform/sim/sim.h"
#include "platform/sim/ui.h"
#include "platform/win32.h"

namespace {

std::string GadgetClocks() {
    std::string out;
    for (const vxsim::ScenarioGadget& g : vxsim::ScenarioGadgets()) {
        char part[160];
        if (!g.present || !g.device.target) {
            std::snprintf(part, sizeof(part), "  | gadget %s: unplugged", g.name.c_str());
        } else if (auto clock = g.device.target->Clock()) {
            std::snprintf(part, sizeof(part), "  | gadget %s: %04u-%02u-%02u %02u:%02u:%02u",
                          g.name.c_str(), clock->wYear, clock->wMonth, clock->wDay, clock->wHour,
                          clock->wMinute, clock->wSecond);
        } else {
            std::snprintf(part, sizeof(part), "  | gadget %s: clock not set", g.name.c_str());
        }
        out += part;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool live = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--live") == 0)
            live = true;
        else
            args.push_back(argv[i]);
    }
    const char* machine = std::getenv("VELLUMARK_MACHINE");
    if (live) {
        vxlive::LiveOptions options;
        std::string error;
        if (!vxlive::StartLive(options, &error)) {
            std::fprintf(stderr, "vellumark: %s\n", error.c_str());
            return 2;
        }
        for (const vxlive::LiveStorage& s : vxlive::LiveStorageUnits())
            std::fprintf(stderr, "vellumark: USB storage %s %s, %s on USB %s (%s)\n",
                         s.vendor.c_str(), s.product.c_str(), s.block.c_str(), s.usbDevice.c_str(),
                         s.node.empty() ? "no SCSI generic node" : s.node.c_str());
    } else if (machine != nullptr && *machine != '\0') {
        std::string error;
        if (!vxsim::LoadScenario(machine, &error)) {
            std::fprintf(stderr, "vellumark: scenario %s\n", error.c_str());
            return 2;
        }
    }
    vxsim::AnswerMessageBoxesOnTerminal(true);
    vxsim::MirrorProgramNotices(true);
    vxsim::SetDrawnTextListener([live](HWND, const std::string& text) {
        std::printf("%s%s\n", text.c_str(), live ? "" : GadgetClocks().c_str());
        std::fflush(stdout);
    });

    // The command line after the program's name, as Windows hands it to WinMain (without the
    // switch that chose the machine).
    std::string commandLine;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) commandLine += ' ';
        commandLine += args[i];
    }
    // Started from a shell: nothing asks for a particular show state.
    return WinMain(reinterpret_cast<HINSTANCE>(0x400000), nullptr, &commandLine[0], SW_SHOWDEFAULT);
}
