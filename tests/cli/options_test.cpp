// The tool's command line: --version, --help, and a clear message with exit code 2 for every
// bad option, value or configuration.
#include "tool_fixture.h"

namespace vxtest {
namespace {

class OptionsTest : public ToolTest {};

TEST_F(OptionsTest, VersionAndHelp) {
    const ToolRun version = Run({"--version"});
    EXPECT_EQ(version.nExit, 0);
    // The first line is checked literally, and the whole output must equal the version string plus
    // a newline.
    EXPECT_EQ(version.strOut.substr(0, version.strOut.find('\n')), "vellumark-sync 1.0.0");
    EXPECT_EQ(version.strOut, SyncToolVersion() + "\n");

    const ToolRun help = Run({"--help"});
    EXPECT_EQ(help.nExit, 0);
    // The help must mention each command and global option, and must quote the exit-code sentence
    // word for word.
    for (const char* word :
         {"list", "sync", "watch", "service", "--vid", "--pid", "--machine", "--live",
          "Exit codes: 0 every gadget set, 1 some failed, 2 usage "
          "or configuration error, 3 no gadget."})
        EXPECT_NE(help.strOut.find(word), std::string::npos) << word;
    // A command's own --help lists that command's options, each followed by its value name.
    const ToolRun watchHelp = Run({"watch", "--help"});
    EXPECT_EQ(watchHelp.nExit, 0);
    EXPECT_NE(watchHelp.strOut.find("--log FILE"), std::string::npos) << watchHelp.strOut;
    EXPECT_NE(watchHelp.strOut.find("--period MS"), std::string::npos) << watchHelp.strOut;
}

// Each bad command line: exit code 2, nothing on stdout, a message naming what is wrong.
TEST_F(OptionsTest, EveryBadOptionOrValueExitsWithTwo) {
    // Controllers is given a non-numeric value, so loading this scenario must fail.
    std::ofstream(m_dir / "broken.ini") << "[Machine]\nControllers=nine\n";
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // With no arguments, or "service" with no action, a subcommand is missing. The period limits
    // are 1 and 86400000, so 86400001 is one past the top. The VID and PID values are 33 and 32
    // characters long against a limit of 31. A slash-prefixed option is treated as unknown.
    const Case cases[] = {
        {{}, "A subcommand is required"},
        {{"--bogus"}, "unknown option or command: --bogus"},
        {{"list", "--bogus"}, "unknown option or command: --bogus"},
        {{"frobnicate"}, "unknown option or command: frobnicate"},
        {{"list", "extra"}, "unknown option or command: extra"},
        {{"watch", "--period", "0"}, "--period: Value 0 not in range 1 to 86400000"},
        {{"watch", "--period", "-1000"}, "--period"},
        {{"watch", "--period", "86400001"}, "--period: Value 86400001 not in range"},
        {{"watch", "--period", "1s"}, "--period"},
        {{"watch", "--period"}, "--period"},
        {{"watch", "--log"}, "--log"},
        {{"sync", "--serial"}, "--serial"},
        {{"sync", "--serial", ""}, "a serial number is not empty"},
        {{"list", "--vid", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"}, "at most 31 characters"},
        {{"list", "--pid", std::string(32, 'P')}, "at most 31 characters"},
        {{"list", "--json=maybe"}, "--json"},
        {{"--machine", "no-such-file.ini", "list"}, "no-such-file.ini"},
        {{"--machine", (m_dir / "broken.ini").string(), "--live", "list"}, "--live"},
        {{"--machine", (m_dir / "broken.ini").string(), "list"}, "broken.ini:"},
        {{"service"}, "A subcommand is required"},
        {{"service", "restart"}, "unknown option or command: restart"},
        {{"/json", "list"}, "unknown option or command: /json"},
    };
    for (const Case& c : cases) {
        std::string line;
        // The arguments are joined with spaces only for the trace label of the case.
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const ToolRun run = Run(c.args);
        EXPECT_EQ(run.nExit, 2);
        EXPECT_EQ(run.strOut, "");
        EXPECT_NE(run.strErr.find(c.says), std::string::npos) << run.strErr;
        // rfind with position 0 matches only at the start, so stderr must begin with the tool's
        // name prefix.
        EXPECT_EQ(run.strErr.rfind("vellumark-sync: ", 0), 0u) << run.strErr;
    }
}

// A value in vellumark.ini that cannot be used: exit code 2, the file, key and value named;
// an option that overrides the key makes the file's value irrelevant.
TEST_F(OptionsTest, BadConfigurationExitsWithTwo) {
    struct Case {
        const char* ini;
        std::vector<std::string> args;
        int exit;
        const char* says;
    };
    // Thirty-two characters is one over the 31-character limit. The cases that use it have a null
    // ini, and for those the loop builds the file from this line.
    const std::string longVid = "VID=" + std::string(32, 'V') + "\r\n";
    // Values with a unit suffix, a value of zero or below, and values too large are rejected,
    // while 500 and " 2000 " with padding are accepted. The last case shows that --vid makes the
    // file's overlong VID harmless.
    const Case cases[] = {
        {"[AppConfig]\r\nSendDateTimeCycle=abc\r\n",
         {"watch"},
         2,
         "AppConfig SendDateTimeCycle=abc: milliseconds from 1 to 86400000"},
        {"[AppConfig]\r\nSendDateTimeCycle=0\r\n", {"list"}, 2, "AppConfig SendDateTimeCycle=0:"},
        {"[AppConfig]\r\nSendDateTimeCycle=-5\r\n", {"list"}, 2, "AppConfig SendDateTimeCycle=-5:"},
        {"[AppConfig]\r\nSendDateTimeCycle=500\r\n", {"list"}, 0, ""},
        {"[AppConfig]\r\nSendDateTimeCycle=1000ms\r\n",
         {"list"},
         2,
         "AppConfig SendDateTimeCycle=1000ms:"},
        {"[AppConfig]\r\nSendDateTimeCycle=99999999999\r\n",
         {"list"},
         2,
         "AppConfig SendDateTimeCycle=99999999999:"},
        // --period stands in for the file's value: what stops this watch is its log.
        {"[AppConfig]\r\nSendDateTimeCycle=0\r\n",
         {"watch", "--period", "2000", "--log", (m_dir / "none" / "x.log").string()},
         2,
         "cannot open the log"},
        {"[AppConfig]\r\nSendDateTimeCycle= 2000 \r\n", {"list"}, 0, ""},
        {nullptr, {"list"}, 2, "AppConfig VID=VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVV: at most 31"},
        {nullptr, {"list", "--vid", "ZEPHARO"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini != nullptr ? c.ini : longVid);
        WriteIni(c.ini != nullptr ? std::string(c.ini) : "[AppConfig]\r\n" + longVid);
        const ToolRun run = Run(c.args);
        EXPECT_EQ(run.nExit, c.exit) << run.strErr;
        // An empty expected text is found at position 0, so for the cases that succeed only the
        // exit code is really checked.
        EXPECT_NE(run.strErr.find(c.says), std::string::npos) << run.strErr;
        // Only the errors that name an AppConfig key must also give the full path of
        // vellumark.ini.
        if (c.exit == 2 && std::string(c.says).find("AppConfig") != std::string::npos) {
            EXPECT_NE(run.strErr.find((m_dir / "vellumark.ini").string()), std::string::npos)
                << run.strErr;
        }
    }
}

TEST_F(OptionsTest, ServiceIsAWindowsCommand) {
    // Every service action is refused with exit code 2 on this platform, not only an unknown one.
    for (const char* action : {"run", "install", "uninstall"}) {
        const ToolRun run = Run({"service", action});
        EXPECT_EQ(run.nExit, 2) << action;
        EXPECT_NE(run.strErr.find("services are a Windows command"), std::string::npos)
            << run.strErr;
    }
}

}  // namespace
}  // namespace vxtest
