// The linux program as a process, start to exit: what only a whole run shows (the process-wide
// objects torn down at exit with a gadget still open, the exit code main hands back, what the
// terminal gets). Run with stdin off the terminal, so its message boxes take their default,
// except where a test gives it a terminal of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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
    int RunFor(int seconds, const std::string& program = "vellumark.bin",
               const std::string& env = "VELLUMARK_MACHINE=machine.ini",
               const std::string& args = "") {
        if (program != "vellumark.bin") fs::copy_file(VX_PROGRAM_BIN, m_dir / program);
        const std::string command = "cd '" + m_dir.string() + "' && env -u VELLUMARK_MACHINE " +
                                    env + " timeout -k 5 " + std::to_string(seconds) + " ./" +
                                    program + " " + args + " </dev/null >out.txt 2>err.txt";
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

namespace {

// The switches: --help and --version answer and end with 0; anything else is an error (2) that
// names it, not ignored.
TEST_F(ProgramProcess, HelpVersionAndUnknownOptions) {
    struct Case {
        const char* args;
        int code;
        const char* out;  // the start of stdout
        const char* err;  // stderr
    };
    const Case cases[] = {
        {"--version", 0, "vellumark 1.0.0\n", ""},
        {"--help", 0, "Usage: vellumark [--live]\n", ""},
        {"--bogus", 2, "", "vellumark: unknown option '--bogus' (--help tells what it takes)\n"},
        {"scenarios/demo.ini", 2, "",
         "vellumark: unexpected argument 'scenarios/demo.ini' (--help tells what it takes)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::ofstream(m_dir / "vellumark.ini") << "[AppConfig]\nPromptUpdate=0\n";
        EXPECT_EQ(c.code, RunFor(10, "vellumark.bin", "VELLUMARK_MACHINE=machine.ini", c.args));
        EXPECT_EQ(0u, ReadFile(m_dir / "out.txt").find(c.out));
        EXPECT_EQ(c.err, ReadFile(m_dir / "err.txt"));
    }
    // The help names every exit status.
    RunFor(10, "vellumark.bin", "", "--help");
    const std::string help = ReadFile(m_dir / "out.txt");
    for (const char* code : {"0 the window", "1 the start-up", "2 a usage", "18 after", "128 + "})
        EXPECT_NE(std::string::npos, help.find(code)) << code;
}

// On an empty simulated machine (no VELLUMARK_MACHINE, no --live) the program says once that
// nothing can be found there and how to choose a machine; with Show=0 the terminal still shows
// the status line (the window is hidden, the terminal is not).
TEST_F(ProgramProcess, EmptyMachineIsToldAndAHiddenWindowStillPrintsItsStatus) {
    std::ofstream(m_dir / "vellumark.ini") << "[AppConfig]\nPromptUpdate=0\nShow=0\n";
    EXPECT_EQ(124, RunFor(2, "vellumark.bin", ""));
    EXPECT_EQ(0u, ReadFile(m_dir / "out.txt").find("Device not connected\n"));
    const std::string err = ReadFile(m_dir / "err.txt");
    EXPECT_EQ(
        "vellumark: the simulated machine is empty (no VELLUMARK_MACHINE, no --live): no "
        "gadget will be found; choose one with VELLUMARK_MACHINE=FILE (e.g. "
        "scenarios/demo.ini) or run on this PC's devices with --live\n",
        err);

    EXPECT_EQ(18, Run("[AppConfig]\nPromptUpdate=1\nShow=0\n", "LANG=C"));
    const std::string out = ReadFile(m_dir / "out.txt");
    EXPECT_EQ(0u, out.find("Device not connected")) << out;
    EXPECT_NE(std::string::npos, out.find(", Succeed")) << out;
}

// The start-up question asked on a terminal (a pseudo-terminal here): an answer other than y or
// n is told what is wanted and asked again; the end of input (Ctrl-D) answers No, so the
// program ends with 1 and nothing was sent.
TEST_F(ProgramProcess, TerminalQuestionWantsYOrNAndTheEndOfInputIsNo) {
    struct Case {
        const char* name;
        const char* typed;  // after the question is shown
        int code;
        const char* said;  // on the terminal after the question
    };
    const Case cases[] = {
        {"Ctrl-D", "\x04", 1, "-> No (end of input: a question nobody answered is answered No)"},
        {"maybe, then n", "maybe\nn\n", 1, "Answer y (yes) or n (no)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(m_dir / "vellumark.ini") << "[AppConfig]\nPromptUpdate=1\n";
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(m_dir.c_str()) != 0) _exit(126);
            setenv("VELLUMARK_MACHINE", "machine.ini", 1);
            setenv("LANG", "C", 1);
            unsetenv("LC_ALL");
            execl("./vellumark.bin", "./vellumark.bin", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Reads the terminal until `want` has been shown or the program ended (at most 20 s).
        std::string shown;
        auto readUntil = [&](const std::string& want) {
            for (int waited = 0; waited < 20000 && shown.find(want) == std::string::npos;) {
                pollfd fd = {master, POLLIN, 0};
                if (poll(&fd, 1, 100) <= 0) {
                    waited += 100;
                    continue;
                }
                char buf[512];
                const ssize_t got = read(master, buf, sizeof(buf));
                if (got <= 0) break;
                shown.append(buf, static_cast<size_t>(got));
            }
            return shown.find(want) != std::string::npos;
        };
        EXPECT_TRUE(readUntil("[y/n] ")) << shown;
        ASSERT_EQ(static_cast<ssize_t>(std::strlen(c.typed)),
                  write(master, c.typed, std::strlen(c.typed)));
        EXPECT_TRUE(readUntil(c.said)) << shown;
        int status = 0;
        pid_t ended = 0;
        for (int waited = 0; waited < 20000 && (ended = waitpid(pid, &status, WNOHANG)) == 0;
             waited += 50) {
            readUntil("\x01");  // keeps the terminal drained; never shown
            usleep(50 * 1000);
        }
        if (ended == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not end: " << shown;
        }
        close(master);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(c.code, WEXITSTATUS(status)) << shown;
        EXPECT_EQ(std::string::npos, shown.find("Send Data")) << shown;
    }
}

}  // namespace
