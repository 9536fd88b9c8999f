// vellumark-sync list: every USB storage device, ours or not and why, as text and as JSON read
// back; the identification it looks for from vellumark.ini or the options.
#include <nlohmann/json.hpp>

#include "platform/sim/faults.h"
#include "platform/sim/volume.h"
#include "tool_fixture.h"

namespace vxtest {
namespace {

using nlohmann::json;

class ListTest : public ToolTest {};

// The gadget number given to AddGadget is its port, so each expected entry below is matched to its
// port number, and every one of the four is on hub 1.
TEST_F(ListTest, JsonNamesEveryStorageDeviceAndWhyItIsNotOurs) {
    AddGadget(1, "VX00000000000001");
    AddGadget(2, "VX00000000000002", "OTHERCO");              // marker, other vendor
    AddGadget(3, "VX00000000000003", "ZEPHARO", "");          // no marker
    AddGadget(4, "VX00000000000004", "ZEPHARO", "QX-TOOLS");  // the tools' marker
    // Taken before the run so the check after it counts only handles the list command left open.
    const vxsim::OpenHandleCount before = vxsim::OpenHandles();
    const ToolRun run = Run({"list", "--json"});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    // Each device was opened to be identified, and closed again.
    EXPECT_EQ(vxsim::OpenHandles(), before) << vxsim::OpenHandles().Describe();
    const json doc = json::parse(run.strOut);
    // Exactly four entries means devices that are not ours are listed too, not filtered out.
    ASSERT_EQ(doc["devices"].size(), 4u) << run.strOut;
    struct Expected {
        const char* serial;
        const char* vendor;
        int port;
        bool ours;
        const char* reason;
    };
    // Serials are given in upper case to AddGadget but reported in lower case, so the table holds
    // the lower-case form; a null reason marks the one device that is ours.
    const Expected expected[] = {
        {"vx00000000000001", "ZEPHARO", 1, true, nullptr},
        {"vx00000000000002", "OTHERCO", 2, false, "ids"},
        {"vx00000000000003", "ZEPHARO", 3, false, "marker"},
        {"vx00000000000004", "ZEPHARO", 4, false, "marker"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.serial);
        // Each device is found by serial rather than by index, so the order of the JSON array does
        // not matter.
        const json* found = nullptr;
        for (const json& d : doc["devices"])
            if (d["serial"] == e.serial) found = &d;
        ASSERT_NE(found, nullptr) << run.strOut;
        const json& d = *found;
        EXPECT_EQ(d["vendor"], e.vendor);
        // These fields are the same for every simulated gadget whatever its vendor or marker.
        EXPECT_EQ(d["product"], "USB-MSDC_DISK_A");
        EXPECT_EQ(d["vendor_id"], "1F3A");
        EXPECT_EQ(d["product_id"], "1000");
        EXPECT_EQ(d["hub"], 1);
        EXPECT_EQ(d["port"], e.port);
        EXPECT_EQ(d["ours"], e.ours);
        // A device that is ours carries a JSON null reason, while one that is not carries a short
        // word.
        if (e.reason == nullptr)
            EXPECT_TRUE(d["reason"].is_null());
        else
            EXPECT_EQ(d["reason"], e.reason);
    }
}

TEST_F(ListTest, TextTableAndExitCodes) {
    {
        // Listed, nothing there: 0, as a listing that worked.
        const ToolRun run = Run({"list"});
        EXPECT_EQ(run.nExit, 0);
        // An empty machine still exits 0, with a one-line sentence instead of a table.
        EXPECT_EQ(run.strOut, "No USB storage device.\n");
        const ToolRun json = Run({"list", "--json"});
        EXPECT_EQ(json.nExit, 0);
        // The empty JSON listing is compact, with no spaces, and ends with a newline.
        EXPECT_EQ(json.strOut, "{\"devices\":[]}\n");
    }
    AddGadget(3, "VX00000000000003", "ZEPHARO", "");
    {
        // Devices, none of ours.
        const ToolRun run = Run({"list"});
        EXPECT_EQ(run.nExit, 0);
        // The row's column widths are fixed, and a device that is not ours shows "no" with its
        // reason in parentheses.
        EXPECT_NE(run.strOut.find("vx00000000000003   ZEPHARO  USB-MSDC_DISK_A  1F3A:1000    1    "
                                  "3  no (marker)\n"),
                  std::string::npos)
            << run.strOut;
    }
    AddGadget(1, "VX00000000000001");
    const ToolRun run = Run({"list"});
    EXPECT_EQ(run.nExit, 0);
    // The header is the first line of the output, and its column widths match those of the rows
    // below.
    EXPECT_EQ(run.strOut.substr(0, run.strOut.find('\n')),
              "SERIAL             VENDOR   PRODUCT          USB ID     HUB PORT  OURS");
    // A device that is ours shows only "yes", with no reason after it.
    EXPECT_NE(run.strOut.find("vx00000000000001   ZEPHARO  USB-MSDC_DISK_A  1F3A:1000    1    1  "
                              "yes\n"),
              std::string::npos)
        << run.strOut;
}

TEST_F(ListTest, WithoutAccessEveryDeviceSaysSo) {
    AddGadget(1, "VX00000000000001");
    // Without elevation the device cannot be identified, yet the listing still succeeds and
    // reports it as not ours with the reason "no access".
    vxsim::SetProcessElevated(false);
    const ToolRun run = Run({"list", "--json"});
    EXPECT_EQ(run.nExit, 0);
    const json doc = json::parse(run.strOut);
    ASSERT_EQ(doc["devices"].size(), 1u);
    EXPECT_EQ(doc["devices"][0]["ours"], false);
    EXPECT_EQ(doc["devices"][0]["reason"], "no access");
}

// VID and PID come from vellumark.ini beside the program; --vid and --pid override them.
TEST_F(ListTest, IdentificationFromTheFileOrTheOptions) {
    // The gadget's vendor is OTHERCO, so only a configuration that names OTHERCO, or leaves the
    // identification empty, can make it ours.
    AddGadget(1, "VX00000000000001", "OTHERCO");
    struct Case {
        const char* ini;
        std::vector<std::string> args;
        bool ours;
    };
    // The --pid value here is written with spaces where the reported product has underscores, and
    // it is still expected to match.
    const Case cases[] = {
        {"", {}, false},
        {"[AppConfig]\r\nVID=OTHERCO\r\n", {}, true},
        {"[AppConfig]\r\nVID=OTHERCO\r\nPID=SOMETHING_ELSE\r\n", {}, false},
        {"[AppConfig]\r\nVID=OTHERCO\r\nPID=SOMETHING_ELSE\r\n",
         {"--pid", "USB-MSDC DISK A"},
         true},
        {"[AppConfig]\r\nVID=ZEPHARO\r\n", {"--vid", "OTHERCO"}, true},
        // Options after the command are the same options.
        {"", {"--vid=OTHERCO"}, true},
        // An empty identification matches any (with the marker), as in the window program.
        {"[AppConfig]\r\nVID=\r\n", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        // Each case overwrites vellumark.ini, so no case inherits the previous one's settings.
        WriteIni(c.ini);
        std::vector<std::string> args = {"list", "--json"};
        // The case's options come after the command, which also checks that options are accepted
        // there.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = Run(args);
        ASSERT_EQ(run.nExit, 0) << run.strErr;
        const json doc = json::parse(run.strOut);
        ASSERT_EQ(doc["devices"].size(), 1u);
        EXPECT_EQ(doc["devices"][0]["ours"], c.ours);
        if (!c.ours) {
            // A device with the marker that fails only the identification is reported with the
            // reason "ids".
            EXPECT_EQ(doc["devices"][0]["reason"], "ids");
        }
    }
}

// A device whose identification holds bytes that are not UTF-8 still gives valid JSON.
TEST_F(ListTest, JsonStaysValidForAnyBytesADeviceReports) {
    AddGadget(1, "VX0000000000000\xff",
              "ZEPH\xc3"
              "RO");
    const ToolRun run = Run({"list", "--json"});
    // nlohmann::json::parse throws on malformed input, so reaching the next line already shows the
    // output is valid JSON.
    const json doc = json::parse(run.strOut);
    ASSERT_EQ(doc["devices"].size(), 1u);
    // The invalid byte is replaced rather than dropped, and the letters on either side of it are
    // kept.
    EXPECT_EQ(doc["devices"][0]["vendor"], "ZEPH\xef\xbf\xbdRO");
}

TEST_F(ListTest, MachineFromAScenarioFile) {
    // The scenario file puts one gadget on root port 4 with its own marker, and no gadget is added
    // through the fixture.
    std::ofstream(m_dir / "machine.ini") << "[Machine]\nControllers=1\nRootPorts=4\n\n"
                                            "[Gadget.one]\nSerial=VX00000000000009\nHub=root\n"
                                            "Port=4\nMarker=QX-PROD.\n";
    // --machine comes before the command, in contrast to the per-command options used elsewhere.
    const ToolRun run = Run({"--machine", (m_dir / "machine.ini").string(), "list", "--json"});
    ASSERT_EQ(run.nExit, 0) << run.strErr;
    const json doc = json::parse(run.strOut);
    ASSERT_EQ(doc["devices"].size(), 1u);
    EXPECT_EQ(doc["devices"][0]["serial"], "vx00000000000009");
    EXPECT_EQ(doc["devices"][0]["port"], 4);
}

}  // namespace
}  // namespace vxtest
