// The linux vellumark-sync as a process: its main (the machine chosen by --machine or
// VELLUMARK_MACHINE), what reaches stdout, the exit code, and watch ended by Ctrl-C (SIGINT)
// and SIGTERM with exit code 0.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SyncToolProcess : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / "vx-cli-process";
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        fs::copy_file(VX_SYNC_TOOL_BIN, m_dir / "vellumark-sync");
        std::ofstream(m_dir / "machine.ini") << "[Machine]\nControllers=1\nRootPorts=4\n\n"
                                                "[Gadget.one]\nSerial=VX00000000000001\n"
                                                "Hub=root\nPort=2\nMarker=QX-PROD.\n";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Runs the tool in its folder with `env` (variables) and under `wrapper` (e.g. `timeout -s
    // SIG N`); a run that has not ended within 30 s is killed and fails the test.
    int Run(const std::string& env, const std::string& args, const std::string& wrapper = "") {
        const std::string command = "cd '" + m_dir.string() + "' && " + env + " timeout -k 5 30 " +
                                    wrapper + " ./vellumark-sync " + args +
                                    " </dev/null >out.txt 2>err.txt";
        const int status = std::system(command.c_str());
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        EXPECT_NE(code, 137) << "killed: did not end";
        return code;
    }
    std::string Out() const { return ReadFile(m_dir / "out.txt"); }
    std::string Err() const { return ReadFile(m_dir / "err.txt"); }

    fs::path m_dir;
};

TEST_F(SyncToolProcess, SyncOnTheMachineNamedByOptionOrEnvironment) {
    ASSERT_EQ(Run("", "--machine machine.ini sync --json"), 0) << Err();
    nlohmann::json doc = nlohmann::json::parse(Out());
    ASSERT_EQ(doc["gadgets"].size(), 1u);
    // Real time on a busy machine: on time or late, but set.
    EXPECT_NE(doc["gadgets"][0]["result"], "failed");

    ASSERT_EQ(Run("VELLUMARK_MACHINE=machine.ini", "list --json"), 0) << Err();
    doc = nlohmann::json::parse(Out());
    ASSERT_EQ(doc["devices"].size(), 1u);
    // Without either the machine is empty.
    EXPECT_EQ(Run("", "sync"), 3);
    EXPECT_EQ(Run("", "--machine no-such.ini list"), 2);
    EXPECT_EQ(Run("VELLUMARK_MACHINE=no-such.ini", "list"), 2);
    EXPECT_NE(Err().find("vellumark-sync: scenario no-such.ini"), std::string::npos) << Err();
}

TEST_F(SyncToolProcess, WatchEndsCleanlyOnInterruptAndTerminate) {
    for (const char* signal : {"INT", "TERM"}) {
        SCOPED_TRACE(signal);
        // Two and a half seconds of watching: two or three sends, then the signal.
        EXPECT_EQ(Run(std::string("timeout --preserve-status -s ") + signal + " 2.5",
                      "--machine machine.ini watch"),
                  0)
            << Err();
        EXPECT_NE(Out().find("vx00000000000001   hub 1 port 2  "), std::string::npos) << Out();
    }
}

}  // namespace
