// The enumeration base on the simulated machine: the order in which interface classes and their
// members are walked, what the family is handed, and how a finished search behaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QXUsbDeviceEnumerator.h"
#include "QXUsbDeviceInfo.h"
#include "platform/sim/faults.h"
#include "platform/sim/machine.h"
#include "platform/sim/storage.h"

namespace {

// A family like the mass-storage one: disks, then CD-ROM units. It keeps every interface it is
// handed and makes a record of the path unless told to pass it over.
class DiskThenCdRomEnumerator : public C_QXUsbDeviceEnumerator {
public:
    explicit DiskThenCdRomEnumerator(std::vector<GUID> classes = {GUID_DEVINTERFACE_DISK,
                                                                  GUID_DEVINTERFACE_CDROM})
        : C_QXUsbDeviceEnumerator(&m_config), m_classes(std::move(classes)) {}

    I_QXUsbDeviceInfo* CreateDeviceInfo(PSP_DEVICE_INTERFACE_DETAIL_DATA_A pDetail,
                                        const char* pszHardwareId) override {
        handed.push_back(pDetail->DevicePath);
        hardwareIds.push_back(pszHardwareId != nullptr ? pszHardwareId : "(null)");
        if (passOver.count(pDetail->DevicePath)) return nullptr;
        C_QXUsbDeviceInfo* info = new C_QXUsbDeviceInfo;
        info->SetDevicePath(pDetail->DevicePath);
        info->SetHardwareId(pszHardwareId);
        return info;
    }
    int GetInterfaceClass(int nIndex, GUID* pGuid) override {
        if (nIndex < 0 || nIndex >= static_cast<int>(m_classes.size())) return 0;
        *pGuid = m_classes[nIndex];
        return 1;
    }

    // Paths of the records Next hands out until it returns null.
    std::vector<std::string> Drain() {
        std::vector<std::string> paths;
        while (I_QXUsbDeviceInfo* info = Next()) {
            C_QXUsbDeviceInfo* record = static_cast<C_QXUsbDeviceInfo*>(info);
            paths.push_back(record->GetDevicePath());
            delete record;
        }
        return paths;
    }

    std::vector<std::string> handed;
    std::vector<std::string> hardwareIds;
    std::set<std::string> passOver;

private:
    UsbAgentConfig m_config{QXUSB_DEVTYPE_MASS_STORAGE, 1, nullptr};
    std::vector<GUID> m_classes;
};

class EnumeratorTest : public ::testing::Test {
protected:
    void SetUp() override { m_hc = vxsim::AddHostController(); }

    vxsim::StorageDevice Add(int port, bool cdrom, const std::string& serial) {
        vxsim::StorageSpec spec;
        spec.cdrom = cdrom;
        spec.serial = serial;
        return vxsim::AddStorageDevice(m_hc.rootHub, port, spec);
    }

    vxsim::HostController m_hc;
};

TEST_F(EnumeratorTest, WalksDisksThenCdRomUnits) {
    const auto disk1 = Add(1, false, "DISK000000000001");
    const auto cdrom = Add(2, true, "CDROM00000000001");
    const auto disk2 = Add(3, false, "DISK000000000002");

    DiskThenCdRomEnumerator e;
    ASSERT_EQ(1, e.Reset());
    const std::vector<std::string> expected = {disk1.devicePath, disk2.devicePath,
                                               cdrom.devicePath};
    EXPECT_EQ(expected, e.Drain());
    EXPECT_EQ((std::vector<std::string>{disk1.hardwareId, disk2.hardwareId, cdrom.hardwareId}),
              e.hardwareIds);
    // Finished stays finished.
    EXPECT_EQ(nullptr, e.Next());
    EXPECT_EQ(nullptr, e.Next());

    // Reset starts again at the disks.
    ASSERT_EQ(1, e.Reset());
    EXPECT_EQ(expected, e.Drain());
}

TEST_F(EnumeratorTest, ClassWithoutInterfacesIsPassedOver) {
    const auto cdrom = Add(2, true, "CDROM00000000001");
    DiskThenCdRomEnumerator e;
    ASSERT_EQ(1, e.Reset());
    EXPECT_EQ(std::vector<std::string>{cdrom.devicePath}, e.Drain());

    // Disks but no CD-ROM unit: the CD-ROM class is opened, found empty, and the walk ends.
    vxsim::ResetMachine();
    vxsim::ResetStorage();
    m_hc = vxsim::AddHostController();
    const auto disk = Add(1, false, "DISK000000000001");
    ASSERT_EQ(1, e.Reset());
    EXPECT_EQ(std::vector<std::string>{disk.devicePath}, e.Drain());
}

TEST_F(EnumeratorTest, EmptyMachineAndNoClasses) {
    DiskThenCdRomEnumerator e;
    EXPECT_EQ(1, e.Reset()) << "an empty set still opens";
    EXPECT_EQ(nullptr, e.Next());

    DiskThenCdRomEnumerator none(std::vector<GUID>{});
    EXPECT_EQ(0, none.Reset());
    EXPECT_EQ(nullptr, none.Next());
    EXPECT_EQ(nullptr, none.Next());
}

TEST_F(EnumeratorTest, FamilyDecidesWhichInterfacesBecomeRecords) {
    const auto disk1 = Add(1, false, "DISK000000000001");
    const auto disk2 = Add(2, false, "DISK000000000002");
    // An interface whose device has no hardware ID at all.
    const vxsim::DevNode bare =
        vxsim::AddDevNode(vxsim::RootDevNode(), "SCSI\\Disk&Ven_X\\1&0", "", "Bare Disk");
    const std::string barePath =
        "\\\\?\\scsi#disk&ven_x#1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    vxsim::AddDeviceInterface(GUID_DEVINTERFACE_DISK, barePath, bare);

    DiskThenCdRomEnumerator e;
    e.passOver.insert(disk1.devicePath);
    ASSERT_EQ(1, e.Reset());
    EXPECT_EQ((std::vector<std::string>{disk2.devicePath, barePath}), e.Drain());
    EXPECT_EQ((std::vector<std::string>{disk1.devicePath, disk2.devicePath, barePath}), e.handed);
    EXPECT_EQ("(null)", e.hardwareIds.back());
}

// A hardware-ID property beyond any real list (a broken driver's size) is not read: the family
// gets null, as for a device without one, and the walk goes on.
TEST_F(EnumeratorTest, OversizedHardwareIdIsHandedAsNull) {
    const auto odd = Add(1, false, "DISK000000000001");
    const auto next = Add(2, false, "DISK000000000002");
    vxsim::SetRegBinary("SYSTEM\\CurrentControlSet\\Enum\\" + odd.usbstorInstanceId, "HardwareID",
                        std::vector<BYTE>(1024 * 1024, 'A'), REG_MULTI_SZ);

    DiskThenCdRomEnumerator e;
    ASSERT_EQ(1, e.Reset());
    EXPECT_EQ((std::vector<std::string>{odd.devicePath, next.devicePath}), e.Drain());
    EXPECT_EQ((std::vector<std::string>{"(null)", next.hardwareId}), e.hardwareIds);
}

// Position (1-based) of the k-th call named `call` among the fallible calls a run made.
int NthCallNamed(const std::vector<std::string>& names, const std::string& call, int k) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == call && --k == 0) return static_cast<int>(i) + 1;
    return 0;
}

// One system call failing for the second of three disks: an interface SetupAPI cannot enumerate
// (an error other than "no more items") or whose detail cannot be read is skipped and the walk
// goes on; a hardware ID that cannot be read reaches the family as none.
TEST_F(EnumeratorTest, AFailingCallSkipsOnlyItsInterface) {
    const auto disk1 = Add(1, false, "DISK000000000001");
    const auto disk2 = Add(2, false, "DISK000000000002");
    const auto disk3 = Add(3, false, "DISK000000000003");
    vxsim::CountFallibleCalls();
    {
        DiskThenCdRomEnumerator e;
        ASSERT_EQ(1, e.Reset());
        ASSERT_EQ(3u, e.Drain().size());
    }
    const std::vector<std::string> names = vxsim::FallibleCallNames();
    vxsim::StopFallibleCalls();

    const std::vector<std::string> skipped = {disk1.devicePath, disk3.devicePath};
    const std::vector<std::string> all = {disk1.devicePath, disk2.devicePath, disk3.devicePath};
    const struct {
        const char* call;
        int occurrence;  // the second disk's
        std::vector<std::string> records;
        const char* secondHardwareId;
    } cases[] = {
        {"SetupDiEnumDeviceInterfaces", 2, skipped, nullptr},
        {"SetupDiGetDeviceInterfaceDetailA", 3, skipped, nullptr},  // the size query
        {"SetupDiGetDeviceInterfaceDetailA", 4, skipped, nullptr},  // the detail itself
        {"SetupDiGetDeviceRegistryPropertyA", 3, all, "(null)"},    // the hardware ID's size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.occurrence));
        const int n = NthCallNamed(names, c.call, c.occurrence);
        ASSERT_NE(0, n);
        DiskThenCdRomEnumerator e;
        vxsim::FailNthFallibleCall(n);
        ASSERT_EQ(1, e.Reset());
        EXPECT_EQ(c.records, e.Drain());
        EXPECT_EQ(c.call, vxsim::PickedCall());
        vxsim::StopFallibleCalls();
        if (c.secondHardwareId != nullptr) {
            ASSERT_EQ(3u, e.hardwareIds.size());
            EXPECT_EQ(c.secondHardwareId, e.hardwareIds[1]);
        }
        e.CloseDeviceSet();
        EXPECT_EQ(0, vxsim::OpenHandles().deviceSets);
    }
}

// A set whose every enumeration fails (never "no more items") would be walked forever: after
// 4096 such errors in a row the class counts as done and the walk moves on.
TEST_F(EnumeratorTest, ClassEndsAfterTooManyErrorsInARow) {
    Add(1, false, "DISK000000000001");
    const auto cdrom = Add(2, true, "CDROM00000000001");
    DiskThenCdRomEnumerator e;
    ASSERT_EQ(1, e.Reset());
    // Far more failures than the limit, so that an enumerator without one would get past them
    // (and to the CD-ROM unit) instead of ending both classes.
    vxsim::FailFallibleCallsNamed("SetupDiEnumDeviceInterfaces", 20000);
    EXPECT_EQ(std::vector<std::string>{}, e.Drain());
    const std::vector<std::string> names = vxsim::FallibleCallNames();
    vxsim::StopFallibleCalls();
    EXPECT_EQ(2 * 4097, std::count(names.begin(), names.end(), "SetupDiEnumDeviceInterfaces"));
    EXPECT_TRUE(e.handed.empty());

    // Once the system answers again, the next walk finds both.
    ASSERT_EQ(1, e.Reset());
    EXPECT_EQ(2u, e.Drain().size());
    EXPECT_EQ(cdrom.devicePath, e.handed.back());
}

TEST_F(EnumeratorTest, StatusIsTheFamilysToSet) {
    DiskThenCdRomEnumerator e;
    EXPECT_EQ(0, e.GetStatus());
    EXPECT_EQ(1, e.SetStatus(USBDEV_WARN_DRIVER_PENDING));
    EXPECT_EQ(768, e.GetStatus());
    EXPECT_EQ(1, e.CloseDeviceSet());
    EXPECT_EQ(1, e.CloseDeviceSet());
}

}  // namespace
