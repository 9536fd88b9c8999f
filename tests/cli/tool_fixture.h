// The command-line tool in-process on the simulated machine: a folder of its own with a
// vellumark.ini beside the "installed" program, gadgets built on the machine, and each command
// line run through the tool's one entry with its output and exit code kept.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SyncTool.h"
#include "VexonUSBLibEx/VexonUSBLibEx.h"
#include "platform/sim/desktop.h"
#include "platform/sim/machine.h"
#include "platform/sim/scenario.h"
#include "platform/sim/storage.h"

namespace vxtest {

struct ToolRun {
    int nExit = -1;
    std::string strOut;
    std::string strErr;
};

// --machine loads a scenario file, as the linux program's main does; --live is refused.
inline bool StartTestMachine(const tagMachineChoice& choice, std::string* pError) {
    if (choice.bLive) {
        *pError = "no live machine in the tests";
        return false;
    }
    return choice.strScenario.empty() || vxsim::LoadScenario(choice.strScenario, pError);
}

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = std::filesystem::temp_directory_path() /
                (std::string("vx-cli-") + test->test_suite_name() + "-" + test->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        vxsim::SetProgramPath((m_dir / "vellumark-sync").string());
        // The process-wide topology may hold an earlier test's machine.
        GetUsbDeviceTopology()->Invalidate();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    void WriteIni(const std::string& strText) {
        std::ofstream(m_dir / "vellumark.ini", std::ios::binary) << strText;
    }

    ToolRun Run(const std::vector<std::string>& args) {
        std::vector<const char*> argv = {"vellumark-sync"};
        for (const std::string& arg : args) argv.push_back(arg.c_str());
        std::ostringstream out;
        std::ostringstream err;
        ToolRun run;
        run.nExit =
            RunSyncTool(static_cast<int>(argv.size()), argv.data(), out, err, StartTestMachine);
        run.strOut = out.str();
        run.strErr = err.str();
        return run;
    }

    // A USB storage device on root-hub port nPort of the one controller.
    vxsim::StorageDevice AddGadget(int nPort, const std::string& strSerial,
                                   const std::string& strVendor = "ZEPHARO",
                                   const std::string& strMarker = "QX-PROD.") {
        if (m_hc.id < 0) m_hc = vxsim::AddHostController();
        vxsim::StorageSpec spec;
        spec.serial = strSerial;
        spec.vendor = strVendor;
        spec.marker = strMarker;
        return vxsim::AddStorageDevice(m_hc.rootHub, nPort, spec);
    }

    std::filesystem::path m_dir;
    vxsim::HostController m_hc;
};

}  // namespace vxtest
