// The mass-storage enumerator on the simulated machine: which storage interfaces become
// records, and what the records carry (serial number, USB ids, hub and port, driver key).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "QXMassStorageDeviceEnumerator.h"
#include "QXUsbDeviceInfo.h"
#include "agent_fixture.h"
#include "platform/sim/faults.h"
#include "platform/sim/sim.h"

namespace {

using vxtest::AgentMachine;
using vxtest::Gadget;

// Each record owns an info object the enumerator handed out. The cast relies on every
// I_QXUsbDeviceInfo from this enumerator being a C_QXUsbDeviceInfo.
typedef std::unique_ptr<C_QXUsbDeviceInfo> Record;

class MassStorageEnumeratorTest : public AgentMachine {
protected:
    // Every record one walk makes, and the walk's status.
    std::vector<Record> Walk(int* pnStatus = nullptr) {
        // Reset must succeed (return 1) before Next is called. Next is then called until it
        // returns null, and each record it returns passes to the caller.
        C_QXMassStorageDeviceEnumerator enumerator(&m_config);
        std::vector<Record> out;
        EXPECT_EQ(1, enumerator.Reset());
        while (I_QXUsbDeviceInfo* piInfo = enumerator.Next())
            out.emplace_back(static_cast<C_QXUsbDeviceInfo*>(piInfo));
        // The status is read only after the walk has ended, so it covers the whole walk.
        if (pnStatus != nullptr) *pnStatus = enumerator.GetStatus();
        return out;
    }

    // Serial numbers in the order the walk produced them.
    static std::vector<std::string> SerialsOf(const std::vector<Record>& records) {
        std::vector<std::string> out;
        for (const Record& r : records) out.emplace_back(r->GetSerialNumber());
        return out;
    }

    // The enumerator's answer for one interface path.
    Record ForPath(const std::string& path, const std::string& hardwareId) {
        // DevicePath is the variable-length tail of the SetupAPI detail struct. The buffer
        // therefore holds the fixed part, the path and its terminating zero. cbSize, as the API
        // expects, is the struct's own size, not the buffer's.
        std::vector<char> buffer(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                                 path.size() + 1);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
        C_QXMassStorageDeviceEnumerator enumerator(&m_config);
        // CreateDeviceInfo returns null for a path it will not turn into a record.
        return Record(static_cast<C_QXUsbDeviceInfo*>(
            enumerator.CreateDeviceInfo(detail, hardwareId.c_str())));
    }
};

// The search parameter and both filter options are copied into the record. The serial number comes
// from the device path, in lower case. Hub 1 / port 2 come from plugging into port 2 of the root
// hub.
TEST_F(MassStorageEnumeratorTest, RecordCarriesWhatTheRegistryAndTheFilterSay) {
    m_filter.nOption1 = 11;
    m_filter.nOption2 = 22;
    m_config.nSearchParam = 2;
    vxsim::StorageDevice dev = Plug(2, Gadget("0123456789ABCDEF"));
    std::vector<Record> records = Walk();
    ASSERT_EQ(1u, records.size());
    C_QXUsbDeviceInfo& r = *records[0];
    EXPECT_STREQ("0123456789abcdef", r.GetSerialNumber());
    EXPECT_EQ(0x1F3A, r.GetVid());
    EXPECT_EQ(0x1000, r.GetPid());
    EXPECT_EQ(dev.devicePath, r.GetDevicePath());
    EXPECT_EQ(dev.hardwareId, r.GetHardwareId());
    EXPECT_EQ(dev.usb.driverKey, r.GetDriverKeyName());
    EXPECT_STREQ("ZEPHARO", r.GetVendorString());
    EXPECT_STREQ("USB-MSDC DISK A", r.GetProductString());
    EXPECT_EQ(QXUSB_DEVTYPE_MASS_STORAGE, r.GetDeviceType());
    EXPECT_EQ(2, r.GetSearchParam());
    EXPECT_EQ(11, r.GetOption1());
    EXPECT_EQ(22, r.GetOption2());
    EXPECT_EQ(1, r.GetMatchIdentity());
    EXPECT_EQ(1, r.GetHubNumber());
    EXPECT_EQ(2, r.GetPortNumber());
}

TEST_F(MassStorageEnumeratorTest, PathsWithoutRevisionOrSecondHashGiveNoRecord) {
    vxsim::StorageDevice dev = Plug(1, Gadget("0123456789ABCDEF"));
    const std::string guid = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    // The real path does give a record, so every null below is caused by the path alone.
    EXPECT_NE(nullptr, ForPath(dev.devicePath, dev.hardwareId));
    const struct {
        const char* why;
        std::string path;
    } cases[] = {
        {"no rev",
         "\\\\?\\usbstor#disk&ven_zepharo&prod_usb-msdc_disk_a#0123456789abcdef&0#" + guid},
        {"upper-case REV",
         "\\\\?\\USBSTOR#DISK&VEN_ZEPHARO&PROD_X&REV_1.00#0123456789ABCDEF&0#" + guid},
        {"one # after rev", "\\\\?\\usbstor#disk&ven_zepharo&prod_x&rev_1.00#0123456789abcdef&0"},
        {"no # after rev", "\\\\?\\usbstor#disk&ven_zepharo&prod_x&rev_1.00"},
        {"empty", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(nullptr, ForPath(c.path, dev.hardwareId)) << c.why;
}

// The serial number is the 16 characters after the '#' that follows the revision. With a short
// instance ID it runs on into the path: "ab12" (4) + "&0#" (3) + "{53f56307" (9) = 16.
TEST_F(MassStorageEnumeratorTest, ShortInstanceIdStillGivesSixteenCharactersOfThePath) {
    Plug(1, Gadget("AB12"));
    std::vector<Record> records = Walk();
    ASSERT_EQ(1u, records.size());
    EXPECT_STREQ("ab12&0#{53f56307", records[0]->GetSerialNumber());

    // Where the path itself ends sooner, the serial number ends with it.
    vxsim::StorageDevice dev = Plug(2, Gadget("CD34"));
    // This path ends 7 characters after the '#', so the serial number is just "cd34&0#".
    Record r = ForPath("\\\\?\\usbstor#disk&rev_1#cd34&0#", dev.hardwareId);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("cd34&0#", r->GetSerialNumber());
}

TEST_F(MassStorageEnumeratorTest, UsbIdFilterOnAndOff) {
    // Port 1 has every id wanted, port 2 differs in product ID, port 3 differs only in bcdDevice,
    // and port 4 is a foreign disk.
    vxsim::StorageSpec ours = Gadget("AAAA000000000001");
    ours.wVendorId = 0x1F3A;
    ours.wProductId = 0x1000;
    ours.bcdDevice = 0x0200;
    Plug(1, ours);
    vxsim::StorageSpec otherProduct = Gadget("BBBB000000000002");
    otherProduct.wProductId = 0x1001;
    Plug(2, otherProduct);
    vxsim::StorageSpec otherRelease = Gadget("CCCC000000000003");
    otherRelease.bcdDevice = 0x0201;
    Plug(3, otherRelease);
    Plug(4, vxtest::ForeignDisk("DDDD000000000004"));

    // With the USB-id filter off, all four units are records, in port order.
    EXPECT_EQ((std::vector<std::string>{"aaaa000000000001", "bbbb000000000002", "cccc000000000003",
                                        "dddd000000000004"}),
              SerialsOf(Walk()));

    // With the filter on, vendor ID, product ID and bcdDevice must all be equal. Changing only
    // wBcdDevice moves the single match from port 1 to port 3.
    m_filter.bMatchUsbId = 1;
    m_filter.wVendorId = 0x1F3A;
    m_filter.wProductId = 0x1000;
    m_filter.wBcdDevice = 0x0200;
    EXPECT_EQ(std::vector<std::string>{"aaaa000000000001"}, SerialsOf(Walk()));
    m_filter.wBcdDevice = 0x0201;
    EXPECT_EQ(std::vector<std::string>{"cccc000000000003"}, SerialsOf(Walk()));
}

TEST_F(MassStorageEnumeratorTest, LocationInformationGivesHubAndPortInDecimal) {
    vxsim::StorageDevice a = Plug(1, Gadget("AAAA000000000001"));
    vxsim::StorageDevice b = Plug(2, Gadget("BBBB000000000002"));
    vxsim::StorageDevice c = Plug(3, Gadget("CCCC000000000003"));
    const std::string enumKey = "SYSTEM\\CurrentControlSet\\Enum\\";
    // LocationInformation lives under the USB device's Enum key. Port comes before Hub, so
    // "Port_#0002.Hub_#0003" gives hub 3 and port 2.
    vxsim::SetRegString(enumKey + a.usb.instanceId, "LocationInformation", "Port_#0002.Hub_#0003");
    vxsim::SetRegString(enumKey + b.usb.instanceId, "LocationInformation", "Port_#0010.Hub_#0001");
    vxsim::DeleteRegValue(enumKey + c.usb.instanceId, "LocationInformation");

    std::vector<Record> records = Walk();
    ASSERT_EQ(2u, records.size());  // the one without a location is passed over
    EXPECT_EQ(3, records[0]->GetHubNumber());
    EXPECT_EQ(2, records[0]->GetPortNumber());
    EXPECT_EQ(1, records[1]->GetHubNumber());
    EXPECT_EQ(10, records[1]->GetPortNumber());  // decimal, as Windows writes it, not 0x10
}

TEST_F(MassStorageEnumeratorTest, EveryEntryOfALongUsbstorListIsExamined) {
    std::vector<std::string> expected;
    // "%016d" pads to the 16 characters a serial number needs; 12 becomes "0000000000000012".
    for (int i = 1; i <= 12; ++i) {
        char serial[17];
        std::snprintf(serial, sizeof(serial), "%016d", i);
        Plug(i, Gadget(serial));
        expected.emplace_back(serial);
    }
    std::vector<Record> records = Walk();
    EXPECT_EQ(expected, SerialsOf(records));
    ASSERT_EQ(12u, records.size());
    // Windows writes "Port_#0012" for the twelfth port: read in decimal, it agrees with the hub.
    EXPECT_EQ(12, records[11]->GetPortNumber());
}

// A walk reads the registry a number of times that grows in step with the gadgets: each new
// gadget adds the same few reads (the USB storage list is read once per walk, not once per
// storage unit, which made 1,000 gadgets a matter of seconds and 10,000 one of minutes).
TEST_F(MassStorageEnumeratorTest, RegistryReadsGrowLinearlyWithTheGadgets) {
    // Each count starts from a reset machine. SetUp is run again because vxsim::Reset clears what
    // the fixture had built.
    auto readsFor = [this](int n) {
        vxsim::Reset();
        SetUp();
        for (int i = 1; i <= n; ++i) {
            char serial[17];
            std::snprintf(serial, sizeof(serial), "%016d", i);
            Plug(i, Gadget(serial));
        }
        // Counting starts only after the plugging, so only the walk's own RegOpenKeyExA and
        // RegQueryValueExA calls are counted.
        vxsim::CountFallibleCalls();
        EXPECT_EQ(static_cast<size_t>(n), Walk().size());
        const std::vector<std::string> names = vxsim::FallibleCallNames();
        vxsim::StopFallibleCalls();
        return std::count(names.begin(), names.end(), std::string("RegQueryValueExA")) +
               std::count(names.begin(), names.end(), std::string("RegOpenKeyExA"));
    };
    const long n4 = readsFor(4), n8 = readsFor(8), n16 = readsFor(16);
    // Linear: the step from 8 to 16 is twice the step from 4 to 8 (quadratic: four times).
    EXPECT_LE(n16 - n8, 2 * (n8 - n4) + 2) << n4 << " " << n8 << " " << n16;
}

// An entry of the USBSTOR list whose Enum key cannot be opened (its device left while the list
// was read) is passed over; the devices listed after it are still found.
TEST_F(MassStorageEnumeratorTest, StaleUsbstorEntryHidesNoLaterDevice) {
    vxsim::StorageDevice gone = Plug(1, Gadget("AAAA000000000001"));
    Plug(2, Gadget("BBBB000000000002"));
    Plug(3, Gadget("CCCC000000000003"));
    // Deleting the first gadget's Enum tree makes its USBSTOR entry fail to open while it stays in
    // the list.
    vxsim::DeleteRegTree("SYSTEM\\CurrentControlSet\\Enum\\" + gone.usb.instanceId);

    EXPECT_EQ((std::vector<std::string>{"bbbb000000000002", "cccc000000000003"}),
              SerialsOf(Walk()));
}

TEST_F(MassStorageEnumeratorTest, PendingDriverOnAPreVistaSystemGivesNoRecordAndStatus768) {
    // With major version 5 and this ConfigFlags value, the first unit gives no record. The walk
    // still reaches port 2 and ends with USBDEV_WARN_DRIVER_PENDING.
    vxsim::SetVersionMajor(5);
    vxsim::StorageSpec pending = Gadget("AAAA000000000001");
    pending.configFlags = 0x20;
    Plug(1, pending);
    Plug(2, Gadget("BBBB000000000002"));
    int nStatus = 0;
    std::vector<Record> records = Walk(&nStatus);
    EXPECT_EQ(std::vector<std::string>{"bbbb000000000002"}, SerialsOf(records));
    EXPECT_EQ(USBDEV_WARN_DRIVER_PENDING, nStatus);
    // The older instance IDs still give the USB ids; hub and port come from the topology.
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(0x1F3A, records[0]->GetVid());
    EXPECT_EQ(0x1000, records[0]->GetPid());
    EXPECT_EQ(1, records[0]->GetHubNumber());
    EXPECT_EQ(2, records[0]->GetPortNumber());
}

TEST_F(MassStorageEnumeratorTest, ConfigFlagsAreNotLookedAtOnLaterSystems) {
    vxsim::StorageSpec pending = Gadget("AAAA000000000001");
    pending.configFlags = 0x20;
    Plug(1, pending);
    int nStatus = -1;
    EXPECT_EQ(1u, Walk(&nStatus).size());
    // At the default version the same flags are ignored: the unit is a record and the status stays
    // 0.
    EXPECT_EQ(0, nStatus);
}

TEST_F(MassStorageEnumeratorTest, CheckConfigFlagsMatchesTheHardwareIdOnly) {
    vxsim::SetVersionMajor(5);
    vxsim::StorageDevice dev = Plug(1, Gadget("AAAA000000000001"));
    C_QXMassStorageDeviceEnumerator enumerator(&m_config);
    // Returns 1 only when the given hardware ID matches the instance's. Another ID, a null ID or
    // an unknown instance gives 0, and none of them changes the status.
    EXPECT_EQ(1, enumerator.CheckConfigFlags(dev.instance.c_str(), dev.hardwareId.c_str()));
    EXPECT_EQ(0, enumerator.CheckConfigFlags(dev.instance.c_str(), "USBSTOR\\DiskOTHER"));
    EXPECT_EQ(0, enumerator.CheckConfigFlags(dev.instance.c_str(), nullptr));
    EXPECT_EQ(0, enumerator.CheckConfigFlags("NOSUCH&0", dev.hardwareId.c_str()));
    EXPECT_EQ(0, enumerator.GetStatus());
}

TEST_F(MassStorageEnumeratorTest, FoundHubPortDebugLine) {
    vxsim::StorageDevice dev = Plug(2, Gadget("0123456789ABCDEF"));
    vxsim::ClearDebugOutput();
    ASSERT_EQ(1u, Walk().size());
    // Exactly one line per found unit, with VID and PID in lower-case hex and hub and port in
    // decimal.
    const std::string expected =
        "[QXUSB]Found Hub/Port ! ParentID: 0123456789abcdef&0 Driver: " + dev.usb.driverKey +
        " VID: 0x1f3a PID: 0x1000 Hub: 1 Port: 2";
    EXPECT_EQ(std::vector<std::string>{expected}, vxsim::DebugOutput());
}

TEST_F(MassStorageEnumeratorTest, FoundHubPortDebugLineOnAPreVistaSystemShowsNoHubOrPort) {
    vxsim::SetVersionMajor(5);
    vxsim::StorageDevice dev = Plug(2, Gadget("0123456789ABCDEF"));
    vxsim::ClearDebugOutput();
    ASSERT_EQ(1u, Walk().size());
    // On major version 5 the line shows 65535 for hub and port. On the same system the record
    // still ends up with hub 1 / port 2 from the topology, as the pending-driver test shows.
    const std::string expected =
        "[QXUSB]Found Hub/Port ! ParentID: 0123456789abcdef&0 Driver: " + dev.usb.driverKey +
        " VID: 0x1f3a PID: 0x1000 Hub: 65535 Port: 65535";
    EXPECT_EQ(std::vector<std::string>{expected}, vxsim::DebugOutput());
}

TEST_F(MassStorageEnumeratorTest, DeviceWithoutSerialIsFoundThroughItsParentIdPrefix) {
    // The unit has no serial number, yet it is still tied to its USB parent on port 1 and gets its
    // VID.
    Plug(1, Gadget(""));
    std::vector<Record> records = Walk();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(1, records[0]->GetPortNumber());
    EXPECT_EQ(0x1F3A, records[0]->GetVid());
}

// A USBSTOR entry belongs to a storage unit only when the unit's instance ID continues right
// after the entry's instance (or parent ID prefix) with '&' or ends there: "AB12" is not the
// parent of "AB123&0", whichever of the two is listed first.
TEST_F(MassStorageEnumeratorTest, ParentIsMatchedOnWholeInstanceIds) {
    struct Gadgets {
        const char* why;
        std::string serialA, prefixA;  // prefix used only when the serial is empty
        std::string serialB, prefixB;
    };
    const Gadgets cases[] = {
        {"serial AB12 and AB123", "AB12", "", "AB123", ""},
        {"no serial, prefixes 7&1a2b3c&1 and 7&1a2b3c&10", "", "7&1a2b3c&1", "", "7&1a2b3c&10"},
    };
    for (const Gadgets& c : cases) {
        for (bool shorterFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.why) + (shorterFirst ? ", shorter listed first" : ""));
            // Each order of each pair starts from a fresh machine, so the plug order alone decides
            // the list order.
            vxsim::Reset();
            SetUp();
            vxsim::StorageSpec a = Gadget(c.serialA);
            a.parentIdPrefix = c.prefixA;
            // Distinct product IDs and ports show which USB parent each storage unit was matched
            // with.
            a.wProductId = 0x1001;
            vxsim::StorageSpec b = Gadget(c.serialB);
            b.parentIdPrefix = c.prefixB;
            b.wProductId = 0x1002;
            vxsim::StorageDevice devA, devB;
            // Both plug orders are tried, so a prefix match cannot pass just because the right
            // entry happens to come first.
            if (shorterFirst) {
                devA = Plug(3, a);
                devB = Plug(5, b);
            } else {
                devB = Plug(5, b);
                devA = Plug(3, a);
            }
            std::vector<Record> records = Walk();
            ASSERT_EQ(2u, records.size());
            for (const Record& r : records) {
                const bool isA = r->GetDevicePath() == devA.devicePath;
                const vxsim::StorageDevice& dev = isA ? devA : devB;
                EXPECT_EQ(dev.devicePath, r->GetDevicePath());
                EXPECT_EQ(isA ? 0x1001 : 0x1002, r->GetPid()) << dev.instance;
                EXPECT_EQ(isA ? 3 : 5, r->GetPortNumber()) << dev.instance;
                EXPECT_EQ(dev.usb.driverKey, r->GetDriverKeyName()) << dev.instance;
            }
        }
    }
}

TEST_F(MassStorageEnumeratorTest, CdRomUnitsAreWalkedAfterDisks) {
    vxsim::StorageSpec cd = Gadget("CCCC000000000001");
    cd.cdrom = true;
    Plug(1, cd);
    Plug(2, Gadget("DDDD000000000002"));
    // The CD-ROM on port 1 comes after the disk on port 2, so type decides the order before port
    // does.
    EXPECT_EQ((std::vector<std::string>{"dddd000000000002", "cccc000000000001"}),
              SerialsOf(Walk()));
}

}  // namespace
