// [Disk.x] sections of scenario files: volumes on drive letters, with the gadget image the keys
// describe or a file beside the scenario, plugged and unplugged on the machine's clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sim/desktop.h"
#include "platform/sim/scenario.h"
#include "platform/sim/sim.h"

namespace {

namespace fs = std::filesystem;

// Each test writes its scenario files and images into its own folder, which is deleted afterwards,
// so an Image key can name a file beside the scenario.
class ScenarioDisks : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's folders.
        m_dir = fs::temp_directory_path() / ("vx-scenario-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Replaces any earlier file of that name and returns its full path for LoadScenario.
    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(m_dir / name, std::ios::binary) << text;
        return (m_dir / name).string();
    }

    // Runs the machine's scheduled events up to `ms` on the manual clock.
    static void RunUntil(DWORD ms) {
        // Queues a quit at `ms`, then pumps messages so every event due before it is dispatched;
        // GetMessageA returns 0 on the quit and ends the loop. The second call in the test, 400
        // after 600, reaches UnplugAt=900, so `ms` counts from the clock's current time.
        vxsim::ScheduleEvent(ms, [] { PostQuitMessage(0); });
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
    }

    fs::path m_dir;
};

TEST_F(ScenarioDisks, BuildVolumesFromTheGadgetImageOrAFile) {
    // A 32-sector image whose sector 7 (byte 3584) holds a value. Read back from G, it comes out
    // in little-endian order: 0D F0 ED FE.
    vxsim::SectorImage image(32);
    image.Put32(7 * 512, 0xFEEDF00D);
    ASSERT_TRUE(image.SaveTo((m_dir / "stick.img").string()));
    // On the manual clock, PlugAt and UnplugAt fire only while RunUntil pumps messages.
    SYSTEMTIME start = {2026, 1, 4, 1, 0, 0, 0, 0};
    vxsim::UseManualClock(start);
    const std::string path = Write("machine.ini",
                                   "[Disk.tool]\n"
                                   "Drive=f\n"
                                   "Vendor=ACME\n"
                                   "Label=QX-TOOLS\n"
                                   "VolumeSerial=0000ABCD\n"
                                   "PartitionStart=0\n"
                                   "[Disk.stick]\n"
                                   "Drive=G\n"
                                   "Type=fixed\n"
                                   "Image=stick.img\n"
                                   "[Disk.late]\n"
                                   "Drive=H\n"
                                   "Type=cdrom\n"
                                   "PlugAt=500\n"
                                   "UnplugAt=900\n");
    std::string error;
    ASSERT_TRUE(vxsim::LoadScenario(path, &error)) << error;
    // Bits 2, 5 and 6 are C, F and G. H is absent until its PlugAt of 500.
    EXPECT_EQ((1u << 2) | (1u << 5) | (1u << 6), GetLogicalDrives());
    // F names no Type and is reported as removable, while G asks for fixed.
    EXPECT_EQ(static_cast<UINT>(DRIVE_REMOVABLE), GetDriveTypeA("F:\\"));
    EXPECT_EQ(static_cast<UINT>(DRIVE_FIXED), GetDriveTypeA("G:\\"));

    const auto f = vxsim::FindVolume('F');
    ASSERT_TRUE(f);
    // VolumeSerial 0000ABCD is read back at offset 39 in little-endian order.
    EXPECT_EQ((std::vector<BYTE>{0xCD, 0xAB, 0, 0}), f->endpoint->ReadMedium(39, 4));
    const std::vector<BYTE> block = f->endpoint->ReadMedium(179 * 512, 44);
    // The vendor is padded with spaces to eight bytes.
    EXPECT_EQ("ACME    ", std::string(block.begin() + 8, block.begin() + 16));
    EXPECT_EQ("QX-TOOLS", std::string(block.begin() + 36, block.end()));
    const std::vector<BYTE> tag = vxsim::FindVolume('G')->endpoint->ReadMedium(7 * 512, 4);
    EXPECT_EQ((std::vector<BYTE>{0x0D, 0xF0, 0xED, 0xFE}), tag);

    // At 600 ms, H has been plugged in (500) but not yet unplugged (900).
    RunUntil(600);
    EXPECT_EQ(static_cast<UINT>(DRIVE_CDROM), GetDriveTypeA("H:\\"));
    RunUntil(400);
    EXPECT_EQ(static_cast<UINT>(DRIVE_NO_ROOT_DIR), GetDriveTypeA("H:\\"));
    // Disks are listed in file order, and an unplugged one stays in the list with present false.
    const std::vector<vxsim::ScenarioDisk> disks = vxsim::ScenarioDisks();
    ASSERT_EQ(3u, disks.size());
    EXPECT_EQ("late", disks[2].name);
    EXPECT_FALSE(disks[2].present);
    EXPECT_TRUE(disks[0].present);
}

// Each bad scenario must fail, and its error must contain the expected text, mostly the line
// number of the offending key or section.
TEST_F(ScenarioDisks, RefuseWhatNoMachineHasWithTheLine) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        // An error names the line of the key it is about.
        {"[Disk.a]\nDrive=C\n", ":2: Drive is one letter, not C"},
        {"[Disk.a]\nDrive=EF\n", ":2: Drive is one letter, not C"},
        {"[Disk.a]\nDrive=E\nType=floppy\n", ":3: unknown Type floppy"},
        {"[Disk.a]\nDrive=E\n[Disk.b]\nDrive=e\n", ":4: Drive is taken by [Disk.a]"},
        {"[Disk.a]\nDrive=E\nVID=12345\n", ":3: VID, PID and BcdDevice"},
        {"[Disk.a]\nDrive=E\nPlugAt=5\nUnplugAt=5\n", ":4: UnplugAt must come after PlugAt"},
        {"[Disk.a]\nDrive=E\nImage=missing.img\n", "cannot open image"},
        {"[Disk.a]\n\nDrive=E\n; a note\nPlugAt=soon\n", ":5: PlugAt and UnplugAt"},
        {"[Gadget.g]\nPort=2\nBehaviour=sleepy\n", ":3: unknown Behaviour sleepy"},
        {"[Gadget.g]\nVendor=ACME\nPort=9\n", ":3: bad Port"},
        {"[Gadget.g]\nPort=1\nHub=nowhere\n", ":3: hub names no hub defined above: nowhere"},
        {"[Machine]\nControllers=1\nRootPorts=16\n", ":3: RootPorts must be 1 to 15"},
        // A key no section takes (a misspelling) is an error, not ignored.
        {"[Gadget.g]\nPort=2\nBehavior=no-clock\n",
         ":3: unknown key Behavior (see platform/sim/scenario.h)"},
        {"[Machine]\nPorts=4\n", ":2: unknown key Ports"},
        {"[Gadget.g]\nPort=2\nport=3\n", ":3: port again (the first is on line 2)"},
        // Two of one name could not be told apart.
        {"[Gadget.g]\nPort=1\n[Gadget.G]\nPort=2\n",
         ":3: [Gadget.G] again (the first is on line 1)"},
        {"[Hub.h]\nPort=1\n[Hub.h]\nPort=2\n", ":3: [Hub.h] again"},
        {"[Machine]\n[Machine]\n", ":2: [Machine] again"},
    };
    for (const auto& c : cases) {
        // Reset clears what earlier cases built, so a duplicate Drive or section is caught only
        // within one file.
        vxsim::Reset();
        std::string error;
        EXPECT_FALSE(vxsim::LoadScenario(Write("bad.ini", c.text), &error)) << c.text;
        EXPECT_NE(std::string::npos, error.find(c.message)) << c.text << " gave " << error;
    }
    // A folder given as the file is no machine (it read as an empty one).
    vxsim::Reset();
    // The empty file is written only to learn the fixture folder's path. Its parent is m_dir.
    const std::string folder = Write("bad.ini", "");
    std::string error;
    const std::string dir = folder.substr(0, folder.rfind('/'));
    // A folder must be refused with its own message rather than loaded as an empty machine.
    EXPECT_FALSE(vxsim::LoadScenario(dir, &error));
    EXPECT_EQ(dir + ": is a folder, not a scenario file", error);
}

}  // namespace
