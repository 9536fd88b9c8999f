// The enumeration base on the simulated machine: the order in which interface classes and their
// members are walked, what the family is handed, and how a finished search behaves.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QXUsbDeviceEnumerator.h"
#include "QXUsbDeviceInfo.h"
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

TEST_F(EnumeratorTest, StatusIsTheFamilysToSet) {
    DiskThenCdRomEnumerator e;
    EXPECT_EQ(0, e.GetStatus());
    EXPECT_EQ(1, e.SetStatus(USBDEV_WARN_DRIVER_PENDING));
    EXPECT_EQ(768, e.GetStatus());
    EXPECT_EQ(1, e.CloseDeviceSet());
    EXPECT_EQ(1, e.CloseDeviceSet());
}

}  // namespace
