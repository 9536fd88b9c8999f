// The command log against the build's own C runtime and file system: file names, line format,
// line ends (CR LF, as Windows' text mode stores them, in every build), switching on and off.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "VexonUSBLibEx/QXUSBDeviceLog.h"
#include "VexonUSBLibEx/QXUsbDeviceInfo.h"

namespace fs = std::filesystem;

namespace {

// The file is read in binary so that the CR LF pairs the log wrote reach the assertions unchanged.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only file names are returned, in directory order, which is unspecified; callers check only the
// count or a single name.
std::vector<std::string> ListFolder(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// A fresh empty folder per test, and a mass-storage record placed at hub 3, port 2.
class DeviceLogTest : public ::testing::Test {
protected:
    // Each test gets its own folder named after its suite and test, so no test sees another's
    // files. Any leftover from an earlier run is removed first. The device record is a
    // mass-storage device at hub 3, port 2, which is what LogFile() expects.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_root = fs::temp_directory_path() /
                 (std::string("vx-devicelog-") + info->test_suite_name() + "-" + info->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "logs");
        // The folder ends in a separator because SetOptions appends the file name directly to the
        // folder string, as FolderWithoutSeparatorIsGluedToTheName shows.
        m_folder = (m_root / "logs").string() + static_cast<char>(fs::path::preferred_separator);
        m_info.SetSerialNumber("0123456789ABCDEF");
        m_info.SetDeviceType(QXUSB_DEVTYPE_MASS_STORAGE);
        m_info.SetHubPort(3, 2);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing if a file is still held open.
        fs::remove_all(m_root, ec);
    }

    fs::path LogFile() const { return m_root / "logs" / "QXUSBLog-H3P2.txt"; }

    fs::path m_root;
    std::string m_folder;
    C_QXUsbDeviceInfo m_info;
};

TEST_F(DeviceLogTest, FileIsNamedAfterHubAndPort) {
    struct Case {
        short hub, port;
        const char* name;
    };
    const Case cases[] = {
        {3, 2, "QXUSBLog-H3P2.txt"},
        {1, 16, "QXUSBLog-H1P16.txt"},
        // A number beyond 32767 is kept as its unsigned 16-bit value, not printed negative.
        {static_cast<short>(0x8001), 4, "QXUSBLog-H32769P4.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on a copy, so the serial and mass-storage type are kept and only hub and
        // port change.
        C_QXUsbDeviceInfo info(m_info);
        info.SetHubPort(c.hub, c.port);
        C_QXUSBDeviceLog log(&info);
        // Switching on with level 1 creates the file at once, before any line is logged, so the
        // check that follows needs no write.
        ASSERT_EQ(1, log.SetOptions(1, m_folder.c_str()));
        EXPECT_TRUE(fs::exists(m_root / "logs" / c.name));
    }
    // Three distinct names were created and each file remains after its log object is destroyed.
    EXPECT_EQ(3u, ListFolder(m_root / "logs").size());
}

TEST_F(DeviceLogTest, UnplacedDeviceWritesToTheUnresolvedName) {
    // No such device anywhere in this machine's topology: hub and port stay -1.
    C_QXUsbDeviceInfo info;
    info.SetVid(0xFEDC);
    info.SetPid(0xBA98);
    info.SetDriverKeyName("{36fc9e60-c465-11cf-8056-444553540000}\\9999");
    C_QXUSBDeviceLog log(&info);
    ASSERT_EQ(1, log.SetOptions(1, m_folder.c_str()));
    // Hub and port of -1, kept as unsigned 16-bit values, print as 65535 each, which gives this
    // single file.
    EXPECT_EQ(std::vector<std::string>{"QXUSBLog-H65535P65535.txt"}, ListFolder(m_root / "logs"));
}

TEST_F(DeviceLogTest, FolderWithoutSeparatorIsGluedToTheName) {
    const std::string folder = (m_root / "logs").string();  // no trailing separator
    C_QXUSBDeviceLog log(&m_info);
    ASSERT_EQ(1, log.SetOptions(1, folder.c_str()));
    // "logs" plus "QXUSBLog-H3P2.txt" becomes a sibling of the folder in m_root, and the folder
    // itself stays empty.
    EXPECT_TRUE(fs::exists(m_root / "logsQXUSBLog-H3P2.txt"));
    EXPECT_TRUE(ListFolder(m_root / "logs").empty());
}

TEST_F(DeviceLogTest, TextLineHasStampThreadSerialAndEndsInCrLf) {
    C_QXUSBDeviceLog log(&m_info);
    ASSERT_EQ(1, log.SetOptions(1, m_folder.c_str()));
    ASSERT_EQ(1, log.LogText("opened"));

    const std::string bytes = ReadBytes(LogFile());
    // The stamp is date, AM or PM, then time with 2 or 3 digits of milliseconds. The thread id is
    // lowercase hex without leading zeros. The serial follows, then the text in brackets.
    const std::regex line(
        R"(\[\d{4}/\d\d/\d\d [AP]M \d\d:\d\d:\d\d:\d{2,3}\]\[TID:0x([0-9a-f]+),SN:0123456789ABCDEF\]\[opened\]\r\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(bytes, m, line)) << bytes;
    // The logged thread id must be the caller's, so the line is formatted on the calling thread.
    EXPECT_EQ(GetCurrentThreadId(), std::stoul(m[1].str(), nullptr, 16));
}

TEST_F(DeviceLogTest, ScsiCommandLinesDumpTheCdb) {
    const BYTE inquiry[6] = {0x12, 0, 0, 0, 0x32, 0};
    const BYTE dateTime[16] = {0xF0, 0xFF, 0x01, 0x07, 0xE8, 0x03, 0x05, 0x0E,
                               0x07, 0x09, 0x00, 0x00, 0x00, 0x00, 'Q',  'X'};
    struct Case {
        tagQXScsiCmdLogRecord record;
        const char* body;
    };
    // In each record, a fourth field of 0 prints (R) and 1 prints (W). Result, IOErr and SenseKey
    // print in hex; Timeout and Retry print in decimal. The data is dumped as uppercase hex bytes,
    // each followed by a space, up to the given length. The third case has length 0 and so dumps
    // nothing after "(W) ".
    const Case cases[] = {
        {{"DoScsiCmdPassThrough", inquiry, 6, 0, 0, 10, 0, 0, 0},
         "[DoScsiCmdPassThrough][Result:0x0,Timeout:10,Retry:0,IOErr:0x0,SenseKey:0x0] Data: "
         "(R) 12 00 00 00 32 00 "},
        {{"DoScsiCmdPassThrough", dateTime, 16, 1, 4, 10, 2, 0x1f, 0x52000},
         "[DoScsiCmdPassThrough][Result:0x4,Timeout:10,Retry:2,IOErr:0x1f,SenseKey:0x52000] "
         "Data: (W) F0 FF 01 07 E8 03 05 0E 07 09 00 00 00 00 51 58 "},
        {{"DoScsiCmdPassThroughDirect", inquiry, 0, 1, 1, 30, 3, 0x79, 0},
         "[DoScsiCmdPassThroughDirect][Result:0x1,Timeout:30,Retry:3,IOErr:0x79,SenseKey:0x0] "
         "Data: (W) "},
    };
    C_QXUSBDeviceLog log(&m_info);
    ASSERT_EQ(1, log.SetOptions(1, m_folder.c_str()));
    for (const Case& c : cases) ASSERT_EQ(1, log.LogScsiCmd(c.record));

    const std::string bytes = ReadBytes(LogFile());
    std::vector<std::string> bodies;
    std::size_t start = 0;
    // Lines are split on CR LF. start moves past each pair, so after the loop it points just
    // beyond the last complete line.
    for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = bytes.substr(start, end - start);
        EXPECT_EQ(std::string::npos, line.find('\n')) << "bare LF inside: " << line;
        const std::size_t body = line.find("SN:0123456789ABCDEF]");
        ASSERT_NE(std::string::npos, body) << line;
        // "SN:0123456789ABCDEF]" is 3 + 16 + 1 = 20 characters, so the body starts right after the
        // serial's closing bracket.
        bodies.push_back(line.substr(body + 20));
    }
    // If text followed the last CR LF, start would stop short of the file size.
    EXPECT_EQ(bytes.size(), start) << "the file ends with a whole line";
    ASSERT_EQ(3u, bodies.size());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(cases[i].body, bodies[i]);
}

TEST_F(DeviceLogTest, LineBreaksInsideTextAreStoredAsCrLfToo) {
    C_QXUSBDeviceLog log(&m_info);
    ASSERT_EQ(1, log.SetOptions(1, m_folder.c_str()));
    // The embedded LF is written as CR LF, and the closing bracket and line end follow the second
    // part.
    ASSERT_EQ(1, log.LogText("first\nsecond"));
    const std::string bytes = ReadBytes(LogFile());
    EXPECT_NE(std::string::npos, bytes.find("[first\r\nsecond]\r\n")) << bytes;
}

TEST_F(DeviceLogTest, OffTouchesNoFile) {
    // A file from an earlier run is left exactly as it is.
    { std::ofstream(LogFile(), std::ios::binary) << "earlier run\r\n"; }
    const auto stamp = fs::last_write_time(LogFile());
    const BYTE cdb[6] = {0x12, 0, 0, 0, 0x32, 0};

    C_QXUSBDeviceLog log(&m_info);
    // A new log object is off by default, so both calls return 0 before any SetOptions.
    EXPECT_EQ(0, log.LogText("nothing"));
    EXPECT_EQ(0, log.LogScsiCmd({"DoScsiCmdPassThrough", cdb, 6, 0, 0, 10, 0, 0, 0}));
    // Level 0 is accepted and returns 1, but it leaves logging off.
    ASSERT_EQ(1, log.SetOptions(0, m_folder.c_str()));
    EXPECT_EQ(0, log.LogText("still nothing"));

    EXPECT_EQ("earlier run\r\n", ReadBytes(LogFile()));
    // An unchanged write time shows the file was not even opened for writing.
    EXPECT_EQ(stamp, fs::last_write_time(LogFile()));
    EXPECT_EQ(1u, ListFolder(m_root / "logs").size());
}

TEST_F(DeviceLogTest, OtherFamiliesAcceptTheSwitchButNeverWrite) {
    // Only the mass-storage type writes. These types accept the switch, yet LogText returns 0 and
    // no file appears.
    for (int type : {QXUSB_DEVTYPE_STD_DISK, QXUSB_DEVTYPE_HID}) {
        SCOPED_TRACE(type);
        C_QXUsbDeviceInfo info(m_info);
        info.SetDeviceType(type);
        C_QXUSBDeviceLog log(&info);
        EXPECT_EQ(1, log.SetOptions(1, m_folder.c_str()));
        EXPECT_EQ(0, log.LogText("never"));
    }
    EXPECT_TRUE(ListFolder(m_root / "logs").empty());
}

TEST_F(DeviceLogTest, SwitchingOffAndOnEmptiesTheFileAnotherLevelDoesNot) {
    C_QXUSBDeviceLog log(&m_info);
    ASSERT_EQ(1, log.SetOptions(1, m_folder.c_str()));
    ASSERT_EQ(1, log.LogText("one"));
    // Changing to another nonzero level while already on keeps the open file and its contents.
    ASSERT_EQ(1, log.SetOptions(2, m_folder.c_str()));  // still on: kept
    ASSERT_EQ(1, log.LogText("two"));
    std::string bytes = ReadBytes(LogFile());
    EXPECT_NE(std::string::npos, bytes.find("[one]\r\n"));
    EXPECT_NE(std::string::npos, bytes.find("[two]\r\n"));

    ASSERT_EQ(1, log.SetOptions(0, m_folder.c_str()));
    EXPECT_EQ(bytes, ReadBytes(LogFile())) << "switching off leaves the file";
    // Going from off to on starts the file over, empty.
    ASSERT_EQ(1, log.SetOptions(1, m_folder.c_str()));
    EXPECT_EQ("", ReadBytes(LogFile()));
    ASSERT_EQ(1, log.LogText("three"));
    bytes = ReadBytes(LogFile());
    EXPECT_EQ(std::string::npos, bytes.find("[one]"));
    EXPECT_NE(std::string::npos, bytes.find("[three]\r\n"));
}

TEST_F(DeviceLogTest, RefusedOptionsChangeNothing) {
    C_QXUSBDeviceLog log(&m_info);
    // A null folder is refused outright.
    EXPECT_EQ(0, log.SetOptions(1, nullptr));
    EXPECT_EQ(0, log.LogText("off"));

    // A folder that does not exist: the file cannot be created, logging stays off.
    const std::string missing = (m_root / "missing").string() + "/";
    // The folder is not created on demand, so opening the file fails and SetOptions returns 0.
    EXPECT_EQ(0, log.SetOptions(1, missing.c_str()));
    EXPECT_EQ(0, log.LogText("off"));
    EXPECT_FALSE(fs::exists(m_root / "missing"));

    // Once on, a null folder does not switch it off.
    ASSERT_EQ(1, log.SetOptions(1, m_folder.c_str()));
    // This call returns 0 and leaves the earlier state on, so the next line is still written.
    EXPECT_EQ(0, log.SetOptions(0, nullptr));
    EXPECT_EQ(1, log.LogText("on"));
}

TEST_F(DeviceLogTest, OverlongFolderIsCutNotOverrun) {
    // Only the first 259 characters are kept; the resulting name is too long for any file
    // system here, so switching on fails cleanly instead of writing past the field.
    const std::string folder(1000, 'x');
    C_QXUSBDeviceLog log(&m_info);
    EXPECT_EQ(0, log.SetOptions(1, folder.c_str()));
    EXPECT_EQ(0, log.LogText("off"));
}

}  // namespace
