// Device records: initial values, bounded text fields, and hub, port and revision looked up
// lazily in the process-wide topology.
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/sim.h"
#include "storage_fixture.h"

namespace {

using vxtest::StorageMachine;

// Before anything is set, VID and PID read 0xFFFF, the text fields are empty and the numeric
// options are 0.
TEST(DeviceInfoTest, StartsUnresolvedAndEmpty) {
    C_QXUsbDeviceInfo info;
    EXPECT_EQ(0xFFFF, info.GetVid());
    EXPECT_EQ(0xFFFF, info.GetPid());
    EXPECT_STREQ("", info.GetSerialNumber());
    EXPECT_STREQ("", info.GetVendorString());
    EXPECT_STREQ("", info.GetProductString());
    EXPECT_STREQ("", info.GetDevicePath());
    EXPECT_STREQ("", info.GetHardwareId());
    EXPECT_STREQ("", info.GetDriverKeyName());
    EXPECT_EQ(QXUSB_DEVTYPE_MASS_STORAGE, info.GetDeviceType());
    EXPECT_EQ(0, info.GetOption1());
    EXPECT_EQ(0, info.GetOption2());
    EXPECT_EQ(0, info.GetSearchParam());
    EXPECT_EQ(0, info.GetMatchIdentity());
}

// Each setter cuts its text to the field's buffer less one for the terminator. A 1000-character
// input keeps 255 characters in the serial, path and driver key, 31 in vendor and product, and 511
// in the hardware ID.
TEST(DeviceInfoTest, TextFieldsAreCutToTheirSize) {
    const std::string longText(1000, 'A');
    C_QXUsbDeviceInfo info;
    info.SetSerialNumber(longText.c_str());
    info.SetVendorString(longText.c_str());
    info.SetProductString(longText.c_str());
    info.SetDevicePath(longText.c_str());
    info.SetHardwareId(longText.c_str());
    info.SetDriverKeyName(longText.c_str());
    EXPECT_EQ(255u, std::string(info.GetSerialNumber()).size());
    EXPECT_EQ(31u, std::string(info.GetVendorString()).size());
    EXPECT_EQ(31u, std::string(info.GetProductString()).size());
    EXPECT_EQ(255u, std::string(info.GetDevicePath()).size());
    EXPECT_EQ(511u, std::string(info.GetHardwareId()).size());
    EXPECT_EQ(255u, std::string(info.GetDriverKeyName()).size());

    // Null clears the field to empty.
    info.SetVendorString(nullptr);
    EXPECT_STREQ("", info.GetVendorString());
    // Exactly fitting text is kept whole.
    const std::string fits(31, 'v');
    // Thirty-one characters, the vendor field's limit, come back whole.
    info.SetVendorString(fits.c_str());
    EXPECT_EQ(fits, info.GetVendorString());
}

// The fixture's simulated machine holds one storage gadget, so topology lookups have something to
// find.
class DeviceInfoTopologyTest : public StorageMachine {};

TEST_F(DeviceInfoTopologyTest, HubPortAndRevisionComeFromTheTopology) {
    C_QXUsbDeviceInfo info = Record();
    // The fixture plugs its gadget into the root hub at port 2. The revision is its bcdDevice,
    // narrowed to short.
    EXPECT_EQ(static_cast<short>(m_hc.rootHub.hubNumber), info.GetHubNumber());
    EXPECT_EQ(2, info.GetPortNumber());
    EXPECT_EQ(static_cast<short>(m_dev.bcdDevice), info.GetDeviceRevision());
}

TEST_F(DeviceInfoTopologyTest, UnplacedDeviceIsAskedAgainUntilFound) {
    vxsim::StorageSpec spec;
    spec.wVendorId = 0x0AAA;
    spec.wProductId = 0x0BBB;
    spec.bcdDevice = 0x0321;
    spec.serial = "LATECOMER0000001";
    spec.usbDriverKey = "{36fc9e60-c465-11cf-8056-444553540000}\\0042";
    // A record for a gadget that is not plugged in yet.
    C_QXUsbDeviceInfo info;
    info.SetVid(spec.wVendorId);
    info.SetPid(spec.wProductId);
    info.SetDriverKeyName(spec.usbDriverKey->c_str());
    // The record is looked up by VID, PID and driver key. None match yet, so each getter returns
    // -1.
    EXPECT_EQ(-1, info.GetHubNumber());
    EXPECT_EQ(-1, info.GetPortNumber());
    EXPECT_EQ(-1, info.GetDeviceRevision());
    // A second query is still -1, and the failed lookup is not kept: the later queries below
    // succeed.
    EXPECT_EQ(-1, info.GetHubNumber());

    vxsim::AddStorageDevice(m_hc.rootHub, 3, spec);
    // The topology is shared by the whole process. Invalidating it makes the next lookup see the
    // device just added on port 3.
    GetUsbDeviceTopology()->Invalidate();
    EXPECT_EQ(3, info.GetPortNumber());
    EXPECT_EQ(static_cast<short>(m_hc.rootHub.hubNumber), info.GetHubNumber());
    EXPECT_EQ(0x0321, info.GetDeviceRevision());
}

TEST_F(DeviceInfoTopologyTest, CopyKeepsResolvedValuesWithoutAskingAgain) {
    C_QXUsbDeviceInfo info = Record();
    // These reads resolve hub, port and revision and store them in the record.
    ASSERT_EQ(2, info.GetPortNumber());
    ASSERT_EQ(0x0100, info.GetDeviceRevision());

    // The gadget is gone: a fresh record finds nothing, the copy still knows.
    vxsim::Reset();
    GetUsbDeviceTopology()->Invalidate();
    ASSERT_EQ(-1, Record().GetPortNumber());
    // The copy takes over the stored values. Its getters return them with no new lookup, though
    // the gadget is gone.
    C_QXUsbDeviceInfo copy(info);
    EXPECT_EQ(static_cast<short>(m_hc.rootHub.hubNumber), copy.GetHubNumber());
    EXPECT_EQ(2, copy.GetPortNumber());
    EXPECT_EQ(0x0100, copy.GetDeviceRevision());
    EXPECT_STREQ(info.GetDevicePath(), copy.GetDevicePath());
    EXPECT_STREQ(info.GetHardwareId(), copy.GetHardwareId());
    EXPECT_STREQ(info.GetDriverKeyName(), copy.GetDriverKeyName());
}

}  // namespace
