// The linux program as a process, start to exit: what only a whole run shows (the process-wide
// objects torn down at exit with a gadget still open, the exit code main hands back, what the
// terminal gets). Run with stdin off the terminal, so its message boxes take their default.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ProgramProcess : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / "vx-app-process";
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        fs::copy_file(VX_PROGRAM_BIN, m_dir / "vellumark.bin");
        std::ofstream(m_dir / "machine.ini") << "[Machine]\nControllers=1\nRootPorts=4\n\n"
                                                "[Gadget.one]\nVendor=ZEPHARO\n"
                                                "Product=USB-MSDC DISK A\nSerial=VX0000000001\n"
                                                "Hub=root\nPort=2\nMarker=QX-PROD.\n";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // Runs the program in its folder; returns its exit code (-1 when it did not exit normally).
    int Run(const std::string& ini) {
        std::ofstream(m_dir / "vellumark.ini") << ini;
        const std::string command = "cd '" + m_dir.string() +
                                    "' && VELLUMARK_MACHINE=machine.ini ./vellumark.bin "
                                    "</dev/null >out.txt 2>err.txt";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path m_dir;
};

TEST_F(ProgramProcess, UpdateFinishedEndsWithEighteenAndClosesTheGadgetAtExit) {
    EXPECT_EQ(18, Run("[AppConfig]\nPromptUpdate=1\n"));
    const std::string out = ReadFile(m_dir / "out.txt");
    EXPECT_EQ(0u, out.find("Device not connected")) << out;
    EXPECT_NE(std::string::npos, out.find(", Succeed")) << out;
    EXPECT_EQ("", ReadFile(m_dir / "err.txt"));
}

}  // namespace
