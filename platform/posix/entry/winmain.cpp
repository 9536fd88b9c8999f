// The linux program's main: what the C runtime's start-up does on Windows (call WinMain with the
// process's show state), plus the simulated machine's set-up: VELLUMARK_MACHINE=FILE names a
// scenario (platform/sim/scenario.h; without it the machine is empty), the window's status line
// goes to the terminal each time it changes, with the gadgets' clocks beside it, and message
// boxes are asked on the terminal (y/n) when stdin is one.
//
// With --live the machine is this Linux system instead (platform/live/live.h): its USB
// controllers, hubs and storage devices, commands sent over SG_IO, plug and unplug followed.
// A build made with VX_LIVE_BY_DEFAULT (the installed packages) takes this system when no
// scenario is named. --version and --help answer and end before anything starts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/live/live.h"
#include "platform/sim/desktop.h"
#include "platform/sim/scenario.h"
#include "platform/sim/sim.h"
#include "platform/sim/ui.h"
#include "platform/win32.h"
#include "vellumark_build.h"

namespace {

void PrintHelp() {
    std::printf(
        "Usage: vellumark [--live]\n"
        "Keeps the clock of a USB clock gadget right: at every tick of its timer it looks for the\n"
        "gadget named in its configuration and sends it this PC's local date and time. It prints\n"
        "its window's status line whenever it changes.\n"
        "\n"
        "Options:\n"
        "  --live     use this PC's USB devices (the default of the installed program)\n"
        "  --help     show this text and end\n"
        "  --version  show the version and end\n"
        "\n"
        "Environment:\n"
        "  VELLUMARK_MACHINE=FILE  run on the simulated machine the scenario FILE describes\n"
        "\n"
        "Configuration: vellumark.ini beside the program (section AppConfig: SendDateTimeCycle,\n"
        "PromptUpdate, VID, PID); the installed program's is /etc/vellumark/vellumark.ini.\n"
        "The gadget's SCSI generic node must be open to the user: the udev rule\n"
        "70-vellumark.rules hands it to the user at the seat.\n"
        "\n"
        "Exit status: 0 the window was closed; 1 the start-up question was answered No (or not\n"
        "at all: the end of input); 2 a usage, scenario or live-source error; 18 after\n"
        "\"Update finished!\"; ended by a signal, 128 + its number as the shell reports it (130\n"
        "for Ctrl-C, 143 for SIGTERM).\n");
}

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
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("vellumark %s\n%s\n", VX_VERSION, VX_COPYRIGHT);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            PrintHelp();
            return 0;
        }
        if (std::strcmp(argv[i], "--live") == 0) {
            live = true;
        } else {
            // The program takes no arguments: one it does not know is a mistake to say, not to
            // pass over.
            std::fprintf(stderr, "vellumark: %s '%s' (--help tells what it takes)\n",
                         argv[i][0] == '-' ? "unknown option" : "unexpected argument", argv[i]);
            return 2;
        }
    }
    const char* machine = std::getenv("VELLUMARK_MACHINE");
    if (VX_LIVE_BY_DEFAULT && (machine == nullptr || *machine == '\0')) live = true;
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
    } else {
        std::fputs("vellumark: the simulated machine is empty (no VELLUMARK_MACHINE, no --live): "
                   "no gadget will be found; choose one with VELLUMARK_MACHINE=FILE (e.g. "
                   "scenarios/demo.ini) or run on this PC's devices with --live\n",
                   stderr);
    }
    vxsim::AnswerMessageBoxesOnTerminal(true);
    vxsim::MirrorProgramNotices(true);
    // The terminal shows the status line of a hidden window too (Show=0 hides the window, not
    // the terminal).
    vxsim::SetDrawnTextListener(
        [live](HWND, const std::string& text) {
            std::printf("%s%s\n", text.c_str(), live ? "" : GadgetClocks().c_str());
            std::fflush(stdout);
        },
        true);

    // Started from a shell: nothing asks for a particular show state, and the program takes no
    // arguments (the switches above are the machine's).
    char commandLine[] = "";
    return WinMain(reinterpret_cast<HINSTANCE>(0x400000), nullptr, commandLine, SW_SHOWDEFAULT);
}
