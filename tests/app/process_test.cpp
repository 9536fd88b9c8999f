// The linux program as a process, start to exit: what only a whole run shows (the process-wide
// objects torn down at exit with a gadget still open, the exit code main hands back, what the
// terminal gets). Run with stdin off the terminal, so its message boxes take their default.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "vellumark_build.h"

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

    // Runs the program in its folder with `env` before it; returns its exit code. A program
    // that has not ended within kLimitSeconds is stopped and the test fails (-1).
    int Run(const std::string& ini, const std::string& env = std::string(),
            const std::string& args = std::string()) {
        std::ofstream(m_dir / "vellumark.ini") << ini;
        const std::string command = "cd '" + m_dir.string() + "' && " + env +
                                    " VELLUMARK_MACHINE=machine.ini timeout -k 5 " +
                                    std::to_string(kLimitSeconds) + " ./vellumark.bin " + args +
                                    " </dev/null >out.txt 2>err.txt";
        const int status = std::system(command.c_str());
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == 124 || code == 137) {
            ADD_FAILURE() << "the program did not end within " << kLimitSeconds << " s";
            return -1;
        }
        return code;
    }

    // Runs `program` (a copy of the program in its folder) for `seconds` with stdin off the
    // terminal, then stops it (SIGTERM, as timeout sends): a program that runs on is ended by
    // the stop (124), and its output tells whether it got as far as its ticks.
    int RunFor(int seconds, const std::string& program = "vellumark.bin") {
        if (program != "vellumark.bin") fs::copy_file(VX_PROGRAM_BIN, m_dir / program);
        const std::string command =
            "cd '" + m_dir.string() + "' && VELLUMARK_MACHINE=machine.ini timeout -k 5 " +
            std::to_string(seconds) + " ./" + program + " </dev/null >out.txt 2>err.txt";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static constexpr int kLimitSeconds = 30;
    fs::path m_dir;
};

// Nobody at a terminal: each box takes its first button, and says so on stderr in the language
// of the program's strings, so a log of the run shows the question and "Update finished!".
// The program ends on its own with 18, its gadget closed by the process-wide objects at exit.
TEST_F(ProgramProcess, UpdateFinishedEndsWithEighteenAndTellsEachBox) {
    struct Case {
        const char* env;
        const char* notConnected;
        const char* succeed;
        const char* err;
    };
    const Case cases[] = {
        {"LC_ALL= LC_MESSAGES= LANG=C", "Device not connected", ", Succeed",
         "\n[Prompt...] Do you want this products updating Date&Time with PC?\n"
         "-> Yes (stdin is not a terminal: the box's first button)\n"
         "\n[Prompt...] Update finished!\n"
         "-> OK (stdin is not a terminal: the box's first button)\n"},
        {"LC_ALL= LC_MESSAGES= LANG=zh_CN.UTF-8", "设备未连接", ", 成功",
         "\n[提示...] 您要将本产品的时间更新为电脑的时间吗？\n"
         "-> 是 (标准输入不是终端：取第一个按钮)\n"
         "\n[提示...] 更新完成！\n"
         "-> 确定 (标准输入不是终端：取第一个按钮)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        EXPECT_EQ(18, Run("[AppConfig]\nPromptUpdate=1\n", c.env));
        const std::string out = ReadFile(m_dir / "out.txt");
        EXPECT_EQ(0u, out.find(c.notConnected)) << out;
        EXPECT_NE(std::string::npos, out.find(c.succeed)) << out;
        EXPECT_EQ(c.err, ReadFile(m_dir / "err.txt"));
    }
}

}  // namespace

namespace {

// The configuration not read: the built-in settings apply (the program runs, sending every
// second), and stderr says once which file was looked for and why. A FIFO in its place is not
// opened (the program waited there for ever, before its window or its first tick).
TEST_F(ProgramProcess, ConfigurationNotReadIsToldOnStderrAndNeverWaitedFor) {
    struct Case {
        const char* name;
        const char* program;
        bool fifo;
        const char* file;  // looked for, beside the program
        const char* why;
    };
    const Case cases[] = {
        {"a FIFO", "vellumark.bin", true, "vellumark.ini", "it is not a file (a pipe or a device)"},
        {"the program renamed", "vellumark", false, "vellumini", "there is no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.fifo) ASSERT_EQ(0, mkfifo((m_dir / "vellumark.ini").c_str(), 0600));
        EXPECT_EQ(124, RunFor(3, c.program));  // ran until stopped
        const std::string out = ReadFile(m_dir / "out.txt");
        EXPECT_NE(std::string::npos, out.find(", Succeed")) << out;
        const std::string err = ReadFile(m_dir / "err.txt");
        const std::string told = "vellumark: the configuration " + (m_dir / c.file).string() +
                                 " is not read: " + c.why + "; the defaults apply";
        EXPECT_EQ(0u, err.find(told)) << err;
        EXPECT_EQ(err.find(told), err.rfind("vellumark: the configuration")) << "told once";
        TearDown();
    }
}

// --version and --help (what help2man reads for the man page) answer and end at once, before
// anything of the program starts: no status line, no question, whatever the configuration.
TEST_F(ProgramProcess, VersionAndHelpAnswerWithoutStarting) {
    struct Case {
        const char* args;
        std::string out;
    };
    const Case cases[] = {
        {"--version", std::string("vellumark ") + VX_VERSION + "\n" + VX_COPYRIGHT + "\n"},
        {"--help", "Usage: vellumark [--live]\n"},
        {"--live --version", std::string("vellumark ") + VX_VERSION + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(0, Run("[AppConfig]\nPromptUpdate=1\n", "", c.args));
        const std::string out = ReadFile(m_dir / "out.txt");
        EXPECT_EQ(c.out, out.substr(0, c.out.size()));
        EXPECT_EQ(std::string::npos, out.find("Device not connected"));
        EXPECT_EQ(std::string::npos, out.find("Send Data"));
        EXPECT_EQ("", ReadFile(m_dir / "err.txt"));
    }
}

}  // namespace
