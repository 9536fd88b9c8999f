// The library as the program uses it, end to end on the simulated machine: two of the makers'
// gadgets and someone else's disk; refresh, open the first, verify it, set its clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "storage_fixture.h"

namespace {

using vxtest::AgentMachine;
using vxtest::Gadget;

// Gives each run an empty log folder under the temp directory and deletes it afterwards; Log reads
// one gadget's file from it.
class EndToEndTest : public AgentMachine {
protected:
    void SetUp() override {
        AgentMachine::SetUp();
        m_logDir = std::filesystem::temp_directory_path() / "vx-agent-end-to-end";
        // Cleared first, so files left by an earlier run cannot satisfy the searches.
        std::filesystem::remove_all(m_logDir);
        std::filesystem::create_directories(m_logDir);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(m_logDir, ec);
    }
    std::string Log(const char* name) { return vxtest::ReadBytes(m_logDir / name); }
    std::filesystem::path m_logDir;
};

TEST_F(EndToEndTest, RefreshOpenVerifyAndSetTheClockOfTheFirstGadget) {
    vxsim::StorageDevice first = Plug(1, Gadget("AAAA000000000001"));
    // The foreign disk on port 2 must be skipped by the filter; the second gadget keeps port 3
    // while taking index 1.
    vxsim::StorageDevice foreign = Plug(2, vxtest::ForeignDisk("FFFF000000000009"));
    vxsim::StorageDevice second = Plug(3, Gadget("BBBB000000000002"));

    I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
    ASSERT_NE(nullptr, agent);
    const std::string folder = m_logDir.string() + "/";
    // Level 1 makes each held gadget write a log into this folder, named by hub and port as read
    // below.
    ASSERT_EQ(USBDEV_OK, agent->SetLogOptions(1, folder.c_str()));
    ASSERT_EQ(USBDEV_OK, agent->RefreshDevices(&m_config));
    ASSERT_EQ(2, agent->GetDeviceCount());
    // The serial numbers plugged in uppercase come back in lowercase.
    EXPECT_STREQ("aaaa000000000001", agent->GetDeviceInfo(0)->GetSerialNumber());
    EXPECT_STREQ("bbbb000000000002", agent->GetDeviceInfo(1)->GetSerialNumber());
    EXPECT_EQ(1, agent->GetDeviceInfo(0)->GetHubNumber());
    EXPECT_EQ(1, agent->GetDeviceInfo(0)->GetPortNumber());
    EXPECT_EQ(3, agent->GetDeviceInfo(1)->GetPortNumber());

    I_QXUsbDevice* device = nullptr;
    // The second argument 1 leaves the device open, which VerifyDevice needs: a closed device
    // cannot answer its INQUIRY.
    ASSERT_EQ(USBDEV_OK, agent->OpenDevice(0, 1, &device));
    ASSERT_EQ(USBDEV_OK, agent->VerifyDevice(0));
    void* face = nullptr;
    ASSERT_EQ(0, device->QueryInterface(QXUSB_IID_MASS_STORAGE, &face));
    auto* storage = static_cast<I_QXMassStorageDevice*>(face);
    // The date in this command is the one that the first gadget's clock reports afterwards.
    const BYTE cdb[16] = {0xF0, 0xFF, 0x01, 0x07, 0xE8, 12, 31, 23, 59, 58, 0, 0, 0, 0, 'Q', 'X'};
    ASSERT_EQ(USBDEV_OK, storage->ScsiCmdWrite(cdb, 16, nullptr, 0, 10, 3));

    const auto clock = first.target->Clock();
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(2024, clock->wYear);
    EXPECT_EQ(12, clock->wMonth);
    EXPECT_EQ(31, clock->wDay);
    EXPECT_EQ(23, clock->wHour);
    EXPECT_EQ(59, clock->wMinute);
    EXPECT_EQ(58, clock->wSecond);
    // Only the gadget that received the command has a clock value; the other two report none.
    EXPECT_FALSE(second.target->Clock().has_value());
    EXPECT_FALSE(foreign.target->Clock().has_value());

    // Each gadget's commands in its own log: the identification INQUIRYs everywhere, the
    // date-time command only in the first one's.
    const std::string firstLog = Log("QXUSBLog-H1P1.txt");
    const std::string secondLog = Log("QXUSBLog-H1P3.txt");
    // Commands are logged as hex bytes after (R) or (W). For example, 12, 31, 23, 59 and 58 appear
    // as 0C 1F 17 3B 3A, and 'Q' 'X' as 51 58.
    EXPECT_NE(std::string::npos, firstLog.find("(R) 12 00 00 00 32 00"));
    EXPECT_NE(std::string::npos,
              firstLog.find("(W) F0 FF 01 07 E8 0C 1F 17 3B 3A 00 00 00 00 51 58"))
        << firstLog;
    EXPECT_NE(std::string::npos, firstLog.find("SN:aaaa000000000001"));
    EXPECT_NE(std::string::npos, secondLog.find("(R) 12 00 00 00 32 00"));
    // The date-time command must not appear in the second gadget's log.
    EXPECT_EQ(std::string::npos, secondLog.find("F0 FF 01"));
    EXPECT_NE(std::string::npos, secondLog.find("SN:bbbb000000000002"));

    // Close ends the open asked for in OpenDevice; each Release then returns a reference this test
    // holds, the agent's last.
    device->Close();
    device->Release();
    agent->Release();
}

}  // namespace
