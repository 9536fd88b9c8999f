// Fault loops over the library as the program uses it: (a) refresh, open, a second refresh with
// the gadget held, identify, date-time command and close; (c) the topology rebuild and
// FindHubPort.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "QXUsbDeviceTopology.h"
#include "fault_loop.h"
#include "fault_machine.h"

namespace vxfault {
namespace {

// Seven bytes in the order the program scenario packs a time: year high byte, year low byte,
// month, day, hour, minute and second.
const BYTE kPayload[7] = {0x07, 0xE8, 12, 31, 23, 59, 58};

// Run stores each call's status in a member that starts at -1, so a call that was never reached
// counts as failed. CheckOutcome demands full success only on a clean run; under faults it checks
// only that every success reported matches what the devices saw.
class LibraryScenario : public Scenario {
public:
    void Build() override {
        m.Build();
        m_logDir = std::filesystem::temp_directory_path() / ScratchName("vx-fault-library");
        // Anything left in the scratch folder is removed before it is made, so every run's logs
        // start empty.
        std::filesystem::remove_all(m_logDir);
        std::filesystem::create_directories(m_logDir);
    }
    void Run() override {
        MassStorageFilter filter;
        // config is given the filter's address, so the filter is declared first and stays in scope
        // through both refreshes.
        UsbAgentConfig config = ProgramConfig(&filter);
        I_QXUsbDeviceAgent* agent = CreateMassStorageDeviceAgent();
        if (agent == nullptr) return;
        const std::string folder = m_logDir.string() + "/";
        agent->SetLogOptions(1, folder.c_str());
        m_refresh = agent->RefreshDevices(&config);
        m_listed = agent->GetDeviceCount();
        // The first listing is kept so it can be compared with the one made while the gadget is
        // held open.
        m_list = TwoGadgetMachine::Listed(agent);
        I_QXUsbDevice* device = nullptr;
        if (m_listed > 0 && agent->OpenDevice(0, 1, &device) == USBDEV_OK && device != nullptr) {
            m_serial = agent->GetDeviceInfo(0)->GetSerialNumber();
            // The program's next refresh finds the gadget held open.
            m_heldRefresh = agent->RefreshDevices(&config);
            m_heldList = TwoGadgetMachine::Listed(agent);
            // The index is looked up again by serial, because the held refresh may list the
            // devices in another order or drop one; a miss stores -1, so the verify counts as
            // failed.
            const int index = agent->FindDevice(m_serial.c_str());
            m_verify = index >= 0 ? agent->VerifyDevice(index) : -1;
            void* face = nullptr;
            if (device->QueryInterface(QXUSB_IID_MASS_STORAGE, &face) == 0 && face != nullptr) {
                BYTE cdb[16] = {0xF0, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'Q', 'X'};
                // The payload covers bytes 3 to 9, leaving bytes 10 to 13 zero and the two letters
                // at 14 and 15.
                std::memcpy(cdb + 3, kPayload, sizeof(kPayload));
                m_command = static_cast<I_QXMassStorageDevice*>(face)->ScsiCmdWrite(
                    cdb, 16, nullptr, 0, 10, 3);
            }
            device->Close();
            device->Release();
        }
        agent->Release();
    }
    void CheckOutcome(bool clean) override {
        if (clean) {
            EXPECT_EQ(USBDEV_OK, m_refresh);
            EXPECT_EQ(2, m_listed);
            EXPECT_EQ(USBDEV_OK, m_heldRefresh);
            EXPECT_EQ(m_list, m_heldList);
            EXPECT_EQ(USBDEV_OK, m_verify);
            EXPECT_EQ(USBDEV_OK, m_command);
        }
        // Success only where the work happened: the gadget the command was sent to has the
        // time, and no other device got it.
        if (m_command == USBDEV_OK) {
            bool arrived = false;
            // everyFirst holds the first gadget as it was at each plug-in, so a command sent
            // before or after a replug counts, but only when the serial that was opened is the
            // first gadget's.
            for (const auto& dev : m.everyFirst)
                arrived =
                    arrived || (m_serial == "aaaa000000000001" && AcceptedDateTime(dev, kPayload));
            // For the second gadget's serial the result is replaced, not combined; any other
            // serial leaves arrived false and fails the check.
            if (m_serial == "bbbb000000000002") arrived = AcceptedDateTime(m.second, kPayload);
            EXPECT_TRUE(arrived) << "ScsiCmdWrite reported success but " << m_serial
                                 << " never accepted the command";
        }
        // Checked on every run, clean or not: the foreign device must never hold the time.
        EXPECT_FALSE(AcceptedDateTime(m.foreign, kPayload));
        // Each entry is the serial, then hub:port. The first listing may lose entries under a
        // fault but must keep their order; the held listing may come in any order but must not
        // repeat an entry.
        const std::vector<std::string> all = {"aaaa000000000001 2:1", "bbbb000000000002 2:3"};
        EXPECT_TRUE(IsSubsequence(m_list, all)) << ::testing::PrintToString(m_list);
        EXPECT_TRUE(IsSubsetWithoutRepeats(m_heldList, all))
            << ::testing::PrintToString(m_heldList);
    }
    // Vanish and Restore unplug and replug the first gadget, so the second gadget stays present
    // throughout.
    void Vanish() override { m.UnplugFirst(); }
    void Restore() override { m.ReplugFirst(); }
    std::vector<std::string> Recovered() override { return TwoGadgetMachine::RefreshList(); }
    void Cleanup() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of Cleanup.
        std::filesystem::remove_all(m_logDir, ec);
    }

private:
    TwoGadgetMachine m;
    std::filesystem::path m_logDir;
    int m_refresh = -1, m_listed = 0, m_heldRefresh = -1, m_verify = -1, m_command = -1;
    std::string m_serial;
    std::vector<std::string> m_list, m_heldList;
};

// The topology rebuilt from scratch, then the first gadget's hub and port and its revision.
class TopologyScenario : public Scenario {
public:
    void Build() override { m.Build(); }
    void Run() override {
        C_QXUsbDeviceTopology* topology = GetUsbDeviceTopology();
        // Dropping the cached tree makes the lookups below rebuild it, so the fault loop reaches
        // the calls the rebuild makes.
        topology->Invalidate();
        m_found = topology->FindHubPort(kGadgetVid, kGadgetPid, m.first.usb.driverKey.c_str(),
                                        &m_hub, &m_port);
        m_revisionFound = topology->FindDeviceRevision(kGadgetVid, kGadgetPid,
                                                       m.first.usb.driverKey.c_str(), &m_revision);
    }
    void CheckOutcome(bool clean) override {
        if (clean) {
            EXPECT_TRUE(m_found);
            EXPECT_TRUE(m_revisionFound);
        }
        // A lookup may miss under a fault, and a hub whose number cannot be read is unnumbered
        // (0xFFFF, as an unlisted hub); it may never give another place.
        if (m_found) {
            if (m_hub != 0xFFFF) {
                EXPECT_EQ(m.hub.hubNumber, m_hub);
            }
            EXPECT_EQ(TwoGadgetMachine::kFirstPort, m_port);
        }
        if (m_revisionFound) {
            EXPECT_EQ(0x0100, m_revision);
        }
    }
    void Vanish() override { m.UnplugFirst(); }
    void Restore() override { m.ReplugFirst(); }
    std::vector<std::string> Recovered() override {
        C_QXUsbDeviceTopology* topology = GetUsbDeviceTopology();
        topology->Invalidate();
        std::vector<std::string> out;
        // Each gadget contributes hub:port, or "not found", followed by the agent's listing after
        // a refresh.
        for (const vxsim::StorageDevice* dev : {&m.first, &m.second}) {
            WORD hub = 0, port = 0;
            if (topology->FindHubPort(dev->wVendorId, dev->wProductId, dev->usb.driverKey.c_str(),
                                      &hub, &port))
                out.push_back(std::to_string(hub) + ":" + std::to_string(port));
            else
                out.push_back("not found");
        }
        for (const std::string& s : TwoGadgetMachine::RefreshList()) out.push_back(s);
        return out;
    }

private:
    TwoGadgetMachine m;
    BOOL m_found = FALSE, m_revisionFound = FALSE;
    WORD m_hub = 0, m_port = 0, m_revision = 0;
};

TEST(LibraryFaults, RefreshOpenIdentifyCommandCloseSurviveEveryFailingCall) {
    EXPECT_GT(RunFailLoop("library", [] { return std::make_unique<LibraryScenario>(); }), 0);
}

TEST(LibraryFaults, RefreshOpenIdentifyCommandCloseSurviveTheGadgetVanishingAtEveryCall) {
    EXPECT_GT(RunVanishLoop("library", [] { return std::make_unique<LibraryScenario>(); }), 0);
}

TEST(TopologyFaults, RebuildAndFindHubPortSurviveEveryFailingCall) {
    EXPECT_GT(RunFailLoop("topology", [] { return std::make_unique<TopologyScenario>(); }), 0);
}

TEST(TopologyFaults, RebuildAndFindHubPortSurviveTheGadgetVanishingAtEveryCall) {
    EXPECT_GT(RunVanishLoop("topology", [] { return std::make_unique<TopologyScenario>(); }), 0);
}

}  // namespace
}  // namespace vxfault
