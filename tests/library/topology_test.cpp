// The USB topology on the simulated machine: what the walk reports, where lookups place a
// device, and when the tree is rebuilt.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QXUsbDeviceTopology.h"
#include "QXUsbDeviceTopologyUtil.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"

namespace {

const WORD kVid = 0x1234;
const WORD kPid = 0x5678;

// Lines of the debugger output that start with prefix.
std::vector<std::string> DebugLines(const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : vxsim::DebugOutput())
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    return lines;
}

vxsim::UsbDeviceSpec Device(WORD vid = kVid, WORD pid = kPid, WORD bcd = 0x0100) {
    vxsim::UsbDeviceSpec spec;
    spec.wVendorId = vid;
    spec.wProductId = pid;
    spec.bcdDevice = bcd;
    return spec;
}

// A topology of the test's own, started stale like the process-wide one.
class TopologyTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pTopology = CreateUsbDeviceTopology();
        ASSERT_NE(m_pTopology, nullptr);
    }
    void TearDown() override { m_pTopology->Release(); }

    // FindHubPort with outputs that start at a recognisable "untouched" value.
    struct Place {
        BOOL bFound;
        WORD wHub;
        WORD wPort;
    };
    Place Find(WORD vid, WORD pid, const char* pszDriverKey) {
        Place place{FALSE, 0xBEEF, 0xBEEF};
        place.bFound = m_pTopology->FindHubPort(vid, pid, pszDriverKey, &place.wHub, &place.wPort);
        return place;
    }

    C_QXUsbDeviceTopology* m_pTopology = nullptr;
};

TEST_F(TopologyTest, FourPortRootHubWithOneDeviceReportsEveryPortInOrder) {
    vxsim::HostControllerSpec hcSpec;
    hcSpec.rootHubPorts = 4;
    const vxsim::HostController hc = vxsim::AddHostController(hcSpec);
    vxsim::UsbDeviceSpec devSpec = Device();
    devSpec.description = "Vellumark Gadget";
    const vxsim::UsbDevice dev = vxsim::AddUsbDevice(hc.rootHub, 2, devSpec);
    vxsim::ClearDebugOutput();

    ASSERT_EQ(m_pTopology->Refresh(), 0);

    const std::string hub = "[QXUSBTP]Hub Name: " + hc.rootHub.name +
                            " Hub: " + std::to_string(hc.rootHub.hubNumber) + " Port: ";
    const std::vector<std::string> expected = {
        hub + "1 ,No Device",
        hub + "2 Driver: " + dev.driverKey + " VID: 0x1234 PID: 0x5678",
        hub + "3 ,No Device",
        hub + "4 ,No Device",
    };
    EXPECT_EQ(DebugLines("[QXUSBTP]"), expected);

    ASSERT_EQ(m_pTopology->GetHostControllerCount(), 1);
    I_QXUsbDeviceTopologyHub* piRoot = m_pTopology->GetRootHub(0);
    ASSERT_NE(piRoot, nullptr);
    EXPECT_STREQ(piRoot->GetName(), hc.rootHub.name.c_str());
    EXPECT_STREQ(piRoot->GetDescription(), "RootHub");
    EXPECT_EQ(piRoot->GetVid(), 0xFFFF);
    EXPECT_EQ(piRoot->GetPid(), 0xFFFF);
    EXPECT_EQ(piRoot->GetHubNumber(), hc.rootHub.hubNumber);
    ASSERT_EQ(piRoot->GetNumberOfPorts(), 4);
    EXPECT_EQ(piRoot->GetPort(piRoot->GetNumberOfPorts()), nullptr);
    EXPECT_EQ(piRoot->GetPort(-1), nullptr);
    EXPECT_EQ(m_pTopology->GetRootHub(m_pTopology->GetHostControllerCount()), nullptr);
    EXPECT_EQ(m_pTopology->GetRootHub(-1), nullptr);

    I_QXUsbDeviceTopologyPort* piEmpty = piRoot->GetPort(0);
    ASSERT_NE(piEmpty, nullptr);
    EXPECT_FALSE(piEmpty->IsConnected());
    EXPECT_FALSE(piEmpty->IsHub());
    EXPECT_EQ(piEmpty->GetDescription(), nullptr);
    EXPECT_EQ(piEmpty->GetVid(), 0xFFFF);
    EXPECT_EQ(piEmpty->GetPid(), 0xFFFF);
    EXPECT_EQ(piEmpty->GetHub(), nullptr);

    I_QXUsbDeviceTopologyPort* piDevice = piRoot->GetPort(1);
    ASSERT_NE(piDevice, nullptr);
    EXPECT_TRUE(piDevice->IsConnected());
    EXPECT_FALSE(piDevice->IsHub());
    EXPECT_STREQ(piDevice->GetDescription(), "Vellumark Gadget");
    EXPECT_EQ(piDevice->GetVid(), kVid);
    EXPECT_EQ(piDevice->GetPid(), kPid);
    EXPECT_EQ(piDevice->GetHub(), nullptr);
}

TEST_F(TopologyTest, ControllerCarriesItsPciIdentity) {
    vxsim::HostControllerSpec hcSpec;
    hcSpec.wVendorId = 0x1033;
    hcSpec.wDeviceId = 0x0194;
    hcSpec.dwSubSysId = 0x8C5117AA;
    hcSpec.dwRevision = 0x04;
    hcSpec.description = "Renesas USB 3.0 eXtensible Host Controller";
    const vxsim::HostController hc = vxsim::AddHostController(hcSpec);

    m_pTopology->Refresh();
    C_QXUsbDeviceTopologyHostController* pHc = m_pTopology->GetHostController(0);
    ASSERT_NE(pHc, nullptr);
    EXPECT_STREQ(pHc->GetDriverKeyName(), hc.driverKey.c_str());
    EXPECT_EQ(pHc->GetVendorId(), 0x1033);
    EXPECT_EQ(pHc->GetDeviceId(), 0x0194);
    EXPECT_EQ(pHc->GetSubSysId(), 0x8C5117AAu);
    EXPECT_EQ(pHc->GetRevision(), 0x04u);
    EXPECT_STREQ(pHc->GetDeviceDesc(), "Renesas USB 3.0 eXtensible Host Controller");
    EXPECT_EQ(m_pTopology->GetHostController(1), nullptr);
}

TEST_F(TopologyTest, DeviceBehindExternalHubIsPlacedOnThatHub) {
    const vxsim::HostController hc = vxsim::AddHostController();
    vxsim::HubSpec hubSpec;
    hubSpec.numberOfPorts = 4;
    const vxsim::Hub ext = vxsim::AddHub(hc.rootHub, 3, hubSpec);
    const vxsim::UsbDevice dev = vxsim::AddUsbDevice(ext, 2, Device(kVid, kPid, 0x0217));
    ASSERT_NE(ext.hubNumber, hc.rootHub.hubNumber);

    const Place place = Find(kVid, kPid, dev.driverKey.c_str());
    EXPECT_TRUE(place.bFound);
    EXPECT_EQ(place.wHub, ext.hubNumber);
    EXPECT_EQ(place.wPort, 2);

    WORD wRevision = 0;
    EXPECT_TRUE(m_pTopology->FindDeviceRevision(kVid, kPid, dev.driverKey.c_str(), &wRevision));
    EXPECT_EQ(wRevision, 0x0217);

    // The tree below the root hub mirrors the machine.
    I_QXUsbDeviceTopologyPort* piHubPort = m_pTopology->GetRootHub(0)->GetPort(2);
    ASSERT_TRUE(piHubPort->IsHub());
    I_QXUsbDeviceTopologyHub* piExt = piHubPort->GetHub();
    ASSERT_NE(piExt, nullptr);
    EXPECT_STREQ(piExt->GetName(), ext.name.c_str());
    EXPECT_STREQ(piExt->GetDescription(), "Generic USB Hub");
    EXPECT_EQ(piExt->GetVid(), 0x05E3);
    EXPECT_EQ(piExt->GetPid(), 0x0608);
    EXPECT_EQ(piExt->GetHubNumber(), ext.hubNumber);
    EXPECT_EQ(piExt->GetNumberOfPorts(), 4);
    EXPECT_EQ(piExt->GetPort(1)->GetVid(), kVid);
}

// Two devices with the same ids: one on root port 4, one on port 3 of a hub on root port 1.
class SameIdsTest : public TopologyTest {
protected:
    void SetUp() override {
        TopologyTest::SetUp();
        m_hc = vxsim::AddHostController();
        m_ext = vxsim::AddHub(m_hc.rootHub, 1);
        m_deep = vxsim::AddUsbDevice(m_ext, 3, Device());
        m_direct = vxsim::AddUsbDevice(m_hc.rootHub, 4, Device());
        // A third on a later controller is never reached while the first has a match.
        m_hc2 = vxsim::AddHostController();
        m_other = vxsim::AddUsbDevice(m_hc2.rootHub, 1, Device());
    }
    vxsim::HostController m_hc, m_hc2;
    vxsim::Hub m_ext;
    vxsim::UsbDevice m_deep, m_direct, m_other;
};

TEST_F(SameIdsTest, WithoutDriverKeyTheFirstDeviceDepthFirstWins) {
    const Place place = Find(kVid, kPid, nullptr);
    EXPECT_TRUE(place.bFound);
    EXPECT_EQ(place.wHub, m_ext.hubNumber);
    EXPECT_EQ(place.wPort, 3);
}

TEST_F(SameIdsTest, DriverKeySelectsTheDeviceAndEveryFailedHubSaysSo) {
    Place place = Find(kVid, kPid, m_direct.driverKey.c_str());
    EXPECT_TRUE(place.bFound);
    EXPECT_EQ(place.wHub, m_hc.rootHub.hubNumber);
    EXPECT_EQ(place.wPort, 4);
    // The external hub was searched in vain before the root hub matched.
    EXPECT_EQ(DebugLines("[QXUSB]"),
              std::vector<std::string>{"[QXUSB]Try to find Hub/Port failed ,Driver: " +
                                       m_direct.driverKey + " VID: 4660 PID: 22136"});

    vxsim::ClearDebugOutput();
    place = Find(kVid, kPid, m_other.driverKey.c_str());
    EXPECT_TRUE(place.bFound);
    EXPECT_EQ(place.wHub, m_hc2.rootHub.hubNumber);
    EXPECT_EQ(place.wPort, 1);
    EXPECT_EQ(DebugLines("[QXUSB]").size(), 2u);  // the external hub, then the first root hub
}

TEST_F(TopologyTest, DriverKeysMatchWithoutRegardToCase) {
    const vxsim::HostController hc = vxsim::AddHostController();
    vxsim::UsbDeviceSpec spec = Device();
    spec.driverKey = "{36FC9E60-C465-11CF-8056-444553540000}\\0042";
    vxsim::AddUsbDevice(hc.rootHub, 2, spec);

    struct Case {
        const char* pszKey;
        bool bFound;
    } cases[] = {
        {"{36FC9E60-C465-11CF-8056-444553540000}\\0042", true},
        {"{36fc9e60-c465-11cf-8056-444553540000}\\0042", true},
        {"{36Fc9E60-C465-11cF-8056-444553540000}\\0042", true},
        {"{36fc9e60-c465-11cf-8056-444553540000}\\0043", false},
        {"{36fc9e60-c465-11cf-8056-444553540000}\\004", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszKey);
        const Place place = Find(kVid, kPid, c.pszKey);
        EXPECT_EQ(place.bFound, c.bFound ? TRUE : FALSE);
        if (c.bFound) {
            EXPECT_EQ(place.wPort, 2);
        } else {
            // A failed lookup leaves the outputs alone.
            EXPECT_EQ(place.wHub, 0xBEEF);
            EXPECT_EQ(place.wPort, 0xBEEF);
        }
    }
    // Ids must match as well.
    EXPECT_FALSE(Find(kVid, kPid + 1, nullptr).bFound);
    EXPECT_FALSE(Find(kVid + 1, kPid, nullptr).bFound);
}

TEST_F(TopologyTest, PortWithFailureStatusStillCountsAsConnected) {
    // The last is no status Windows names (a newer driver's, or garbage): it is read as a
    // number, not as one of the known values.
    const ULONG statuses[] = {DeviceFailedEnumeration, DeviceGeneralFailure,
                              DeviceCausedOvercurrent, DeviceNotEnoughPower, 0x002D0030};
    vxsim::HostControllerSpec hcSpec;
    hcSpec.rootHubPorts = 5;
    const vxsim::HostController hc = vxsim::AddHostController(hcSpec);
    for (int i = 0; i < 5; ++i) {
        vxsim::UsbDeviceSpec spec = Device(kVid, static_cast<WORD>(0x100 + i));
        spec.connectionStatus = statuses[i];
        vxsim::AddUsbDevice(hc.rootHub, i + 1, spec);
    }
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(statuses[i]);
        const Place place = Find(kVid, static_cast<WORD>(0x100 + i), nullptr);
        EXPECT_TRUE(place.bFound);
        EXPECT_EQ(place.wPort, i + 1);
        I_QXUsbDeviceTopologyPort* piPort = m_pTopology->GetRootHub(0)->GetPort(i);
        EXPECT_TRUE(piPort->IsConnected());
        EXPECT_EQ(piPort->GetPid(), 0x100 + i);
        // Nothing could be read about a device without a driver, but it reads as text.
        ASSERT_NE(piPort->GetDescription(), nullptr);
        EXPECT_STREQ(piPort->GetDescription(), "");
    }
}

TEST_F(TopologyTest, HubNumbersComeFromAListLongerThanTen) {
    // Ten hubs that are not present, then the hubs of this machine: numbers 11 and 12. Entry
    // "...&0&1" comes before the hub "...&0&10" and must not claim it.
    for (int i = 0; i < 9; ++i)
        vxsim::AddUsbHubEnumEntry("USB\\VID_0424&PID_2514\\5&absent&0&" + std::to_string(i + 2));
    vxsim::AddUsbHubEnumEntry("USB\\VID_05E3&PID_0608\\5&2ab1&0&1");
    const vxsim::HostController hc = vxsim::AddHostController();
    vxsim::HubSpec hubSpec;
    hubSpec.instanceId = "USB\\VID_05E3&PID_0608\\5&2ab1&0&10";
    const vxsim::Hub ext = vxsim::AddHub(hc.rootHub, 1, hubSpec);
    const vxsim::UsbDevice dev = vxsim::AddUsbDevice(ext, 4, Device());
    vxsim::AddUsbDevice(hc.rootHub, 2, Device(kVid, 0x0002));
    ASSERT_EQ(hc.rootHub.hubNumber, 11);
    ASSERT_EQ(ext.hubNumber, 12);

    Place place = Find(kVid, kPid, dev.driverKey.c_str());
    EXPECT_TRUE(place.bFound);
    EXPECT_EQ(place.wHub, 12);
    EXPECT_EQ(place.wPort, 4);
    place = Find(kVid, 0x0002, nullptr);
    EXPECT_TRUE(place.bFound);
    EXPECT_EQ(place.wHub, 11);
    EXPECT_EQ(place.wPort, 2);

    EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber(ext.name.c_str()), 12);
    EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber(
                  "USB#VID_05E3&PID_0608#5&2ab1&0&1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}"),
              10);
}

// Windows 10 lists the hubs of a USB 3 controller under USBHUB3, not usbhub: they are numbered
// after the usbhub list, so the USB 2 controller's hubs keep the numbers they had. On Windows 7
// the controller maker's driver lists them where the library does not look.
TEST_F(TopologyTest, HubsOfUsb3ControllersAreNumberedAfterTheUsbhubList) {
    struct Case {
        DWORD major;
        WORD wRoot3;
        WORD wHub3;
    };
    for (const Case& c : {Case{10, 3, 4}, Case{6, 0xFFFF, 0xFFFF}}) {
        SCOPED_TRACE(c.major);
        vxsim::Reset();
        TearDown();
        SetUp();
        vxsim::SetVersionMajor(c.major);
        const vxsim::HostController ehci = vxsim::AddHostController();
        const vxsim::Hub hub2 = vxsim::AddHub(ehci.rootHub, 1);
        vxsim::HostControllerSpec xhciSpec;
        xhciSpec.xhci = true;
        const vxsim::HostController xhci = vxsim::AddHostController(xhciSpec);
        const vxsim::Hub hub3 = vxsim::AddHub(xhci.rootHub, 4);
        vxsim::AddUsbDevice(hub2, 1, Device(kVid, 0x0001));
        vxsim::AddUsbDevice(xhci.rootHub, 2, Device(kVid, 0x0002));
        vxsim::AddUsbDevice(hub3, 3, Device(kVid, 0x0003));
        ASSERT_EQ(1, ehci.rootHub.hubNumber);
        ASSERT_EQ(2, hub2.hubNumber);

        const WORD wExpectedHub[] = {2, c.wRoot3, c.wHub3};
        const WORD wExpectedPort[] = {1, 2, 3};
        for (int i = 0; i < 3; ++i) {
            const Place place = Find(kVid, static_cast<WORD>(i + 1), nullptr);
            EXPECT_TRUE(place.bFound) << i;
            EXPECT_EQ(wExpectedHub[i], place.wHub) << i;
            EXPECT_EQ(wExpectedPort[i], place.wPort) << i;
        }
        const std::vector<std::string> lines = DebugLines("[QXUSBTP]Hub Name: " + hub3.name);
        ASSERT_EQ(4u, lines.size());
        EXPECT_EQ(0u, lines[0].find("[QXUSBTP]Hub Name: " + hub3.name +
                                    " Hub: " + std::to_string(c.wHub3) + " Port: 1 ,No Device"));
    }
}

TEST_F(TopologyTest, HubMissingFromTheListHasNoNumber) {
    const vxsim::HostController hc = vxsim::AddHostController();
    vxsim::HubSpec hubSpec;
    hubSpec.listed = false;
    const vxsim::Hub ext = vxsim::AddHub(hc.rootHub, 2, hubSpec);
    const vxsim::UsbDevice dev = vxsim::AddUsbDevice(ext, 3, Device());
    vxsim::ClearDebugOutput();

    const Place place = Find(kVid, kPid, nullptr);
    EXPECT_TRUE(place.bFound);
    EXPECT_EQ(place.wHub, 0xFFFF);
    EXPECT_EQ(place.wPort, 3);
    EXPECT_EQ(m_pTopology->GetRootHub(0)->GetPort(1)->GetHub()->GetHubNumber(), 0xFFFF);

    const std::vector<std::string> lines = DebugLines("[QXUSBTP]Hub Name: " + ext.name);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "[QXUSBTP]Hub Name: " + ext.name + " Hub: 65535 Port: 3 Driver: " +
                            dev.driverKey + " VID: 0x1234 PID: 0x5678");
}

TEST_F(TopologyTest, ControllerReachedByBothNamesIsListedOnceInOrderFirstMet) {
    vxsim::HostControllerSpec interfaceOnly;
    interfaceOnly.legacyNumber = vxsim::HostControllerSpec::kNoLegacyName;
    const vxsim::HostController a = vxsim::AddHostController(interfaceOnly);
    const vxsim::HostController b = vxsim::AddHostController();  // legacy name and interface
    vxsim::HostControllerSpec legacyOnly;
    legacyOnly.hasInterface = false;
    const vxsim::HostController c = vxsim::AddHostController(legacyOnly);
    ASSERT_FALSE(b.legacyPath.empty());
    ASSERT_FALSE(b.interfacePath.empty());

    EXPECT_EQ(m_pTopology->Refresh(), 0);
    // Legacy names by number first, then interfaces by member index.
    ASSERT_EQ(m_pTopology->GetHostControllerCount(), 3);
    EXPECT_STREQ(m_pTopology->GetHostController(0)->GetDriverKeyName(), b.driverKey.c_str());
    EXPECT_STREQ(m_pTopology->GetHostController(1)->GetDriverKeyName(), c.driverKey.c_str());
    EXPECT_STREQ(m_pTopology->GetHostController(2)->GetDriverKeyName(), a.driverKey.c_str());
    // A second refresh starts over rather than adding to the list.
    EXPECT_EQ(m_pTopology->Refresh(), 0);
    EXPECT_EQ(m_pTopology->GetHostControllerCount(), 3);
}

TEST_F(TopologyTest, ControllersThatCannotBeReadAreLeftOut) {
    vxsim::HostControllerSpec acpi;
    acpi.instanceId = "ACPI\\PNP0D10\\0";
    const vxsim::HostController nonPci = vxsim::AddHostController(acpi);
    vxsim::AddUsbDevice(nonPci.rootHub, 1, Device());
    const vxsim::HostController noName = vxsim::AddHostController();
    vxsim::FailRequest(noName, IOCTL_GET_HCD_DRIVERKEY_NAME, ERROR_GEN_FAILURE);
    const vxsim::HostController noRoot = vxsim::AddHostController();
    vxsim::FailRequest(noRoot, IOCTL_USB_GET_ROOT_HUB_NAME, ERROR_GEN_FAILURE);
    const vxsim::HostController good = vxsim::AddHostController();

    EXPECT_EQ(m_pTopology->Refresh(), 0);
    ASSERT_EQ(m_pTopology->GetHostControllerCount(), 1);
    EXPECT_STREQ(m_pTopology->GetHostController(0)->GetDriverKeyName(), good.driverKey.c_str());
    EXPECT_FALSE(Find(kVid, kPid, nullptr).bFound);
}

TEST_F(TopologyTest, EmptyMachineHasNoControllersAndFindsNothing) {
    EXPECT_EQ(m_pTopology->Refresh(), 0);
    EXPECT_EQ(m_pTopology->GetHostControllerCount(), 0);
    EXPECT_EQ(m_pTopology->GetRootHub(0), nullptr);
    EXPECT_FALSE(Find(kVid, kPid, nullptr).bFound);
    WORD wRevision = 0xBEEF;
    EXPECT_FALSE(m_pTopology->FindDeviceRevision(kVid, kPid, nullptr, &wRevision));
    EXPECT_EQ(wRevision, 0xBEEF);
}

TEST_F(TopologyTest, RebuildsOnFirstLookupNotOnTheSecondAndAgainAfterInvalidate) {
    const vxsim::HostController hc = vxsim::AddHostController();
    vxsim::AddUsbDevice(hc.rootHub, 1, Device());
    // A fresh topology is stale, and reading it does not rebuild it.
    EXPECT_EQ(m_pTopology->GetHostControllerCount(), 0);
    EXPECT_TRUE(DebugLines("[QXUSBTP]").empty());

    EXPECT_TRUE(Find(kVid, kPid, nullptr).bFound);
    EXPECT_EQ(DebugLines("[QXUSBTP]").size(), 4u);  // one line per port of the walk

    // The tree is a snapshot: a device plugged in now is not seen by the next lookup.
    vxsim::ClearDebugOutput();
    vxsim::AddUsbDevice(hc.rootHub, 3, Device(kVid, 0x0003));
    EXPECT_FALSE(Find(kVid, 0x0003, nullptr).bFound);
    EXPECT_TRUE(DebugLines("[QXUSBTP]").empty());

    m_pTopology->Invalidate();
    const Place place = Find(kVid, 0x0003, nullptr);
    EXPECT_TRUE(place.bFound);
    EXPECT_EQ(place.wPort, 3);
    EXPECT_EQ(DebugLines("[QXUSBTP]").size(), 4u);

    // FindDeviceRevision rebuilds a stale tree the same way.
    vxsim::ClearDebugOutput();
    m_pTopology->Invalidate();
    WORD wRevision = 0;
    EXPECT_TRUE(m_pTopology->FindDeviceRevision(kVid, 0x0003, nullptr, &wRevision));
    EXPECT_EQ(DebugLines("[QXUSBTP]").size(), 4u);
}

TEST(ProcessTopologyTest, IsOneObjectRebuiltAfterInvalidate) {
    C_QXUsbDeviceTopology* pTopology = GetUsbDeviceTopology();
    ASSERT_NE(pTopology, nullptr);
    EXPECT_EQ(GetUsbDeviceTopology(), pTopology);

    const vxsim::HostController hc = vxsim::AddHostController();
    vxsim::AddUsbDevice(hc.rootHub, 2, Device());
    pTopology->Invalidate();  // whatever an earlier test left behind
    WORD wHub = 0, wPort = 0;
    EXPECT_TRUE(pTopology->FindHubPort(kVid, kPid, nullptr, &wHub, &wPort));
    EXPECT_EQ(wPort, 2);
    EXPECT_EQ(DebugLines("[QXUSBTP]").size(), 4u);
    vxsim::ClearDebugOutput();
    EXPECT_TRUE(pTopology->FindHubPort(kVid, kPid, nullptr, &wHub, &wPort));
    EXPECT_TRUE(DebugLines("[QXUSBTP]").empty());
    pTopology->Invalidate();
    EXPECT_TRUE(pTopology->FindHubPort(kVid, kPid, nullptr, &wHub, &wPort));
    EXPECT_EQ(DebugLines("[QXUSBTP]").size(), 4u);
}

TEST_F(TopologyTest, HubsWithoutTheExtendedRequestAnswerTheOlderOne) {
    const vxsim::HostController hc = vxsim::AddHostController();
    const vxsim::Hub ext = vxsim::AddHub(hc.rootHub, 1);
    vxsim::RefuseConnectionInfoEx(hc.rootHub);
    vxsim::RefuseConnectionInfoEx(ext);
    vxsim::UsbDeviceSpec spec = Device(kVid, kPid, 0x0305);
    spec.speed = UsbLowSpeed;
    const vxsim::UsbDevice dev = vxsim::AddUsbDevice(ext, 2, spec);

    const Place place = Find(kVid, kPid, dev.driverKey.c_str());
    EXPECT_TRUE(place.bFound);
    EXPECT_EQ(place.wHub, ext.hubNumber);
    EXPECT_EQ(place.wPort, 2);
    WORD wRevision = 0;
    EXPECT_TRUE(m_pTopology->FindDeviceRevision(kVid, kPid, nullptr, &wRevision));
    EXPECT_EQ(wRevision, 0x0305);
}

TEST_F(TopologyTest, HubRequestsThatFailLeaveTheRestOfTheTreeStanding) {
    const vxsim::HostController hc = vxsim::AddHostController();
    // A hub whose node information cannot be read: attached, but without ports or number.
    const vxsim::Hub deaf = vxsim::AddHub(hc.rootHub, 1);
    vxsim::AddUsbDevice(deaf, 1, Device(kVid, 0x0001));
    vxsim::FailRequest(deaf, IOCTL_USB_GET_NODE_INFORMATION, ERROR_GEN_FAILURE);
    // A hub whose ports cannot be read by either request: listed, but empty.
    const vxsim::Hub mute = vxsim::AddHub(hc.rootHub, 2);
    vxsim::AddUsbDevice(mute, 1, Device(kVid, 0x0002));
    vxsim::FailRequest(mute, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, ERROR_GEN_FAILURE);
    vxsim::FailRequest(mute, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, ERROR_GEN_FAILURE);
    // A device whose driver key name cannot be read is still found by its ids.
    const vxsim::Hub quiet = vxsim::AddHub(hc.rootHub, 3);
    vxsim::AddUsbDevice(quiet, 1, Device(kVid, 0x0003));
    vxsim::FailRequest(quiet, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, ERROR_GEN_FAILURE);
    vxsim::AddUsbDevice(hc.rootHub, 4, Device(kVid, 0x0004));

    EXPECT_FALSE(Find(kVid, 0x0001, nullptr).bFound);
    EXPECT_FALSE(Find(kVid, 0x0002, nullptr).bFound);
    EXPECT_TRUE(Find(kVid, 0x0003, nullptr).bFound);
    const Place place = Find(kVid, 0x0004, nullptr);
    EXPECT_TRUE(place.bFound);
    EXPECT_EQ(place.wPort, 4);

    I_QXUsbDeviceTopologyHub* piRoot = m_pTopology->GetRootHub(0);
    I_QXUsbDeviceTopologyHub* piDeaf = piRoot->GetPort(0)->GetHub();
    ASSERT_NE(piDeaf, nullptr);
    EXPECT_EQ(piDeaf->GetNumberOfPorts(), 0);
    EXPECT_EQ(piDeaf->GetPort(0), nullptr);
    EXPECT_EQ(piDeaf->GetHubNumber(), 0xFFFF);
    I_QXUsbDeviceTopologyHub* piMute = piRoot->GetPort(1)->GetHub();
    ASSERT_NE(piMute, nullptr);
    ASSERT_EQ(piMute->GetNumberOfPorts(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(piMute->GetPort(i)->IsConnected());
    I_QXUsbDeviceTopologyPort* piQuiet = piRoot->GetPort(2)->GetHub()->GetPort(0);
    EXPECT_TRUE(piQuiet->IsConnected());
    EXPECT_STREQ(piQuiet->GetDescription(), "");
}

TEST_F(TopologyTest, HubChainDeeperThanUsbAllowsIsNotFollowed) {
    // USB allows five external hubs in a chain; seven are still walked, an eighth is not
    // enumerated (a driver answering in a loop would otherwise never end the walk).
    const vxsim::HostController hc = vxsim::AddHostController();
    std::vector<vxsim::Hub> chain = {hc.rootHub};
    for (int i = 0; i < 8; ++i) chain.push_back(vxsim::AddHub(chain.back(), 1));
    vxsim::AddUsbDevice(chain[7], 2, Device(kVid, 0x0007));
    vxsim::AddUsbDevice(chain[8], 2, Device(kVid, 0x0008));

    const Place place = Find(kVid, 0x0007, nullptr);
    EXPECT_TRUE(place.bFound);
    EXPECT_EQ(place.wHub, chain[7].hubNumber);
    EXPECT_EQ(place.wPort, 2);
    EXPECT_FALSE(Find(kVid, 0x0008, nullptr).bFound);
}

// ---- device-node tree --------------------------------------------------------------------

class DevNodeLookupTest : public ::testing::Test {
protected:
    // Reads through the helper; "<none>" when it answers 0, "<none> touched" when it also wrote
    // to the buffer.
    static std::string Read(const char* pszKey, int bDeviceId) {
        char szOut[256] = "<none>";
        if (!C_QXUsbDeviceTopologyUtil::GetDevNodeInfoByDriverKey(pszKey, bDeviceId, szOut,
                                                                  sizeof(szOut)))
            return std::string("<none>") + (std::string(szOut) == "<none>" ? "" : " touched");
        return szOut;
    }
};

TEST_F(DevNodeLookupTest, FirstNodeInPreOrderWins) {
    // root
    //   A (no driver)
    //     A1 {k}\0001 "first"      <- pre-order: a node's children before its later siblings
    //   B {K}\0001 "second"
    //     B1 {k}\0002 "child"
    //   C {k}\0002 "later"
    const vxsim::DevNode root = vxsim::RootDevNode();
    const vxsim::DevNode a = vxsim::AddDevNode(root, "X\\A\\0", "", "A");
    vxsim::AddDevNode(a, "X\\A1\\0", "{k}\\0001", "first");
    const vxsim::DevNode b = vxsim::AddDevNode(root, "X\\B\\0", "{K}\\0001", "second");
    vxsim::AddDevNode(b, "X\\B1\\0", "{k}\\0002", "child");
    vxsim::AddDevNode(root, "X\\C\\0", "{k}\\0002", "later");

    EXPECT_EQ(Read("{k}\\0001", 0), "first");
    EXPECT_EQ(Read("{K}\\0001", 1), "X\\A1\\0");
    EXPECT_EQ(Read("{K}\\0002", 0), "child");
    // Not found: 0 and the buffer untouched.
    EXPECT_EQ(Read("{k}\\0003", 0), "<none>");
    EXPECT_EQ(Read("", 0), "<none>");
}

TEST_F(DevNodeLookupTest, ParentComesBeforeItsChildren) {
    const vxsim::DevNode p = vxsim::AddDevNode(vxsim::RootDevNode(), "X\\P\\0", "{d}\\7", "parent");
    vxsim::AddDevNode(p, "X\\Q\\0", "{d}\\7", "child");
    EXPECT_EQ(Read("{D}\\7", 0), "parent");
}

TEST_F(DevNodeLookupTest, EmptyTreeAndUnreadablePropertiesYieldNothing) {
    EXPECT_EQ(Read("{k}\\0001", 0), "<none>");
    EXPECT_EQ(Read("{k}\\0001", 1), "<none>");
    // Found, but without a description to read; the search ends there all the same.
    const vxsim::DevNode n = vxsim::AddDevNode(vxsim::RootDevNode(), "X\\N\\0", "{k}\\0001", "");
    vxsim::AddDevNode(n, "X\\M\\0", "{k}\\0001", "below");
    EXPECT_EQ(Read("{k}\\0001", 0).compare(0, 6, "<none>"), 0);
    EXPECT_EQ(Read("{k}\\0001", 1), "X\\N\\0");
}

TEST_F(DevNodeLookupTest, TextFillingTheWholeBufferIsReadWhole) {
    const std::string desc(255, 'd');
    vxsim::AddDevNode(vxsim::RootDevNode(), "X\\L\\0", "{k}\\0009", desc);
    EXPECT_EQ(Read("{k}\\0009", 0), desc);
}

TEST_F(DevNodeLookupTest, SnapshotGivesTheAnswersOfTheWalk) {
    // root
    //   A (no driver)
    //     A1 {k}\0001       A2 {K}\0002 -> A21 {k}\0001
    //   C {k}\0002          D {m}\0003 (no description)
    // then, in a second round, keys outside ASCII:
    //   B {X}\\xC3\x84B -> B1 {x}\\xC3\xA4b
    const vxsim::DevNode root = vxsim::RootDevNode();
    const vxsim::DevNode a = vxsim::AddDevNode(root, "X\\A\\0", "", "A");
    vxsim::AddDevNode(a, "X\\A1\\0", "{k}\\0001", "a1");
    const vxsim::DevNode a2 = vxsim::AddDevNode(a, "X\\A2\\0", "{K}\\0002", "a2");
    vxsim::AddDevNode(a2, "X\\A21\\0", "{k}\\0001", "a21");
    vxsim::AddDevNode(root, "X\\C\\0", "{k}\\0002", "c");
    vxsim::AddDevNode(root, "X\\D\\0", "{m}\\0003", "");

    const char* queries[] = {"{k}\\0001",
                             "{K}\\0001",
                             "{k}\\0002",
                             "{K}\\0002",
                             "{m}\\0003",
                             "{n}\\0004",
                             "{k}\\000",
                             "",
                             "{X}\\\xC3\x84"
                             "B",
                             "{x}\\\xC3\xA4"
                             "b",
                             "{x}\\\xC3\x84"
                             "b"};
    for (int nRound = 0; nRound < 2; ++nRound) {
        if (nRound == 1) {
            const vxsim::DevNode b = vxsim::AddDevNode(root, "X\\B\\0",
                                                       "{X}\\\xC3\x84"
                                                       "B",
                                                       "b");
            vxsim::AddDevNode(b, "X\\B1\\0",
                              "{x}\\\xC3\xA4"
                              "b",
                              "b1");
        }
        for (const char* pszQuery : queries) {
            for (int bDeviceId = 0; bDeviceId < 2; ++bDeviceId) {
                SCOPED_TRACE(std::string(pszQuery) + (bDeviceId ? " id" : " desc") +
                             (nRound ? " with non-ASCII keys" : ""));
                const std::string walked = Read(pszQuery, bDeviceId);
                C_QXUsbDeviceTopologyUtil::C_DevNodeSnapshotScope scope;
                EXPECT_EQ(Read(pszQuery, bDeviceId), walked);
                {
                    // An inner scope answers from the outer one's reading.
                    C_QXUsbDeviceTopologyUtil::C_DevNodeSnapshotScope inner;
                    EXPECT_EQ(Read(pszQuery, bDeviceId), walked);
                }
                EXPECT_EQ(Read(pszQuery, bDeviceId), walked);
            }
        }
    }
    // Spot checks of what the walk itself answered.
    EXPECT_EQ(Read("{K}\\0001", 0), "a1");
    EXPECT_EQ(Read("{k}\\0002", 1), "X\\A2\\0");
}

TEST_F(DevNodeLookupTest, RebuildTakesTheDescriptionOfTheFirstNodeInPreOrder) {
    // A stale node with the device's driver key sits before the USB controller in the tree.
    const std::string key = "{36fc9e60-c465-11cf-8056-444553540000}\\0077";
    vxsim::AddDevNode(vxsim::RootDevNode(), "X\\STALE\\0", key, "Earlier node");
    const vxsim::HostController hc = vxsim::AddHostController();
    vxsim::UsbDeviceSpec spec = Device();
    spec.driverKey = key;
    spec.description = "The device";
    vxsim::AddUsbDevice(hc.rootHub, 1, spec);

    C_QXUsbDeviceTopology* pTopology = CreateUsbDeviceTopology();
    ASSERT_NE(pTopology, nullptr);
    pTopology->Refresh();
    EXPECT_STREQ(pTopology->GetRootHub(0)->GetPort(0)->GetDescription(), "Earlier node");
    pTopology->Release();
}

// ---- narrow text -------------------------------------------------------------------------

TEST(WideToAnsiTest, CutsAtCharacterBoundariesInTheUtf8CodePage) {
    // "ab" + U+20AC (3 bytes) + U+1F600 (a surrogate pair, 4 bytes) + "c"
    const WCHAR src[] = {u'a', u'b', 0x20AC, 0xD83D, 0xDE00, u'c', 0};
    struct Case {
        int nOutLen;
        const char* pszExpected;
    } cases[] = {
        {1, ""},
        {2, "a"},
        {3, "ab"},
        {4, "ab"},
        {5, "ab"},
        {6, "ab\xE2\x82\xAC"},
        {9, "ab\xE2\x82\xAC"},
        {10, "ab\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {11,
         "ab\xE2\x82\xAC\xF0\x9F\x98\x80"
         "c"},
        {64,
         "ab\xE2\x82\xAC\xF0\x9F\x98\x80"
         "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nOutLen);
        char szOut[64];
        std::memset(szOut, 'x', sizeof(szOut));
        C_QXUsbDeviceTopologyUtil::WideToAnsi(src, szOut, c.nOutLen);
        EXPECT_STREQ(szOut, c.pszExpected);
        // Nothing is written past the buffer.
        if (c.nOutLen < 64) {
            EXPECT_EQ(szOut[c.nOutLen], 'x');
        }
    }
}

TEST(WideToAnsiTest, LoneHighSurrogateIsOneCharacterOfItsOwn) {
    // A high surrogate not followed by a low one converts alone ('?'), so it does not take the
    // next character with it when only one of them fits.
    const WCHAR src[] = {u'a', 0xD83D, 0x00E9, u'b', 0};  // U+00E9 is 2 bytes
    struct Case {
        int nOutLen;
        const char* pszExpected;
    } cases[] = {
        {2, "a"},
        {3, "a?"},
        {4, "a?"},
        {5, "a?\xC3\xA9"},
        {6,
         "a?\xC3\xA9"
         "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nOutLen);
        char szOut[16];
        std::memset(szOut, 'x', sizeof(szOut));
        C_QXUsbDeviceTopologyUtil::WideToAnsi(src, szOut, c.nOutLen);
        EXPECT_STREQ(szOut, c.pszExpected);
    }
}

}  // namespace
