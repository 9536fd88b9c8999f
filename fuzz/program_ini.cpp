// The program's configuration: a vellumark.ini of any bytes beside the program, read as the
// program reads it at start (Show, SendDateTimeCycle, PromptUpdate, PID, VID), then three and a
// half seconds of the program's life on the manual clock with one gadget plugged in. Message
// boxes get their first button (the start-up question: Yes).
//
// Input: the file's bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "Vellumark.h"
#include "fuzz_support.h"
#include "platform/sim/desktop.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxsim::Reset();
    const SYSTEMTIME start = {2011, 5, 5, 6, 14, 3, 8, 0};
    vxsim::UseManualClock(start);
    // The program's path ends in ".bin": its configuration is the scratch ".ini".
    const std::string& ini = vxfuzz::WriteScratch(".ini", data, size);
    vxsim::SetProgramPath(ini.substr(0, ini.size() - 3) + "bin");
    const vxsim::HostController hc = vxsim::AddHostController();
    const vxsim::StorageDevice dev = vxsim::AddStorageDevice(hc.rootHub, 2);
    vxsim::ScheduleEvent(3500, [] {
        PostMessageA(FindWindowA("VELLUMARK", "Vellumark"), WM_COMMAND, 105, 0);
    });

    const int exitCode = WinMain(reinterpret_cast<HINSTANCE>(0x400000), nullptr,
                                 const_cast<char*>(""), SW_SHOWNORMAL);
    // Closed by command 105, or quit after the update message.
    VX_FUZZ_CHECK(exitCode == 0 || exitCode == kExitUpdated);
    for (const vxsim::DrawnText& d : vxsim::DrawnTexts()) {
        VX_FUZZ_CHECK(d.text.size() < 120);
        // "Succeed" only for a time the gadget accepted.
        int year, month, day, hour, minute, second;
        char word[16] = {};
        if (std::sscanf(d.text.c_str(), "Send Data: %d %d %d %d %d %d, %15s", &year, &month, &day,
                        &hour, &minute, &second, word) == 7 &&
            std::strcmp(word, "Succeed") == 0) {
            bool accepted = false;
            for (const vxsim::ScsiRequest& r : dev.target->Requests())
                accepted = accepted || (r.error == 0 && r.cdb.size() == 16 && r.cdb[0] == 0xF0 &&
                                        r.cdb[9] == second && r.cdb[8] == minute);
            VX_FUZZ_CHECK(accepted);
        }
    }
    g_UsbDeviceConnection.Close();
    return 0;
}
