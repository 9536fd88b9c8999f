// SurveyMassStorageDevices: every USB storage device present, each opened, identified as a
// refresh would, closed again, and handed over with its verdict: accepted, or why not (ids,
// marker, no access, no open).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QXMassStorageDeviceAuthorize.h"
#include "VexonUSBLibEx.h"
#include "platform/sim/faults.h"
#include "platform/sim/machine.h"
#include "platform/sim/storage.h"
#include "platform/sim/volume.h"

namespace {

// One survey entry copied into owned values. A verdict of -1 means the callback never filled it
// in.
struct Surveyed {
    std::string serial;
    std::string vendor;
    std::string product;
    int hub = 0;
    int port = 0;
    int verdict = -1;
};

// The survey callback. pContext is the std::vector<Surveyed> passed to SurveyMassStorageDevices,
// and each call appends one entry.
void Collect(void* pContext, const tagQXUsbStorageSurvey* psSurvey) {
    Surveyed s;
    s.serial = psSurvey->piInfo->GetSerialNumber();
    s.vendor = psSurvey->szVendor;
    s.product = psSurvey->szProduct;
    s.hub = psSurvey->piInfo->GetHubNumber();
    s.port = psSurvey->piInfo->GetPortNumber();
    s.verdict = psSurvey->nVerdict;
    static_cast<std::vector<Surveyed>*>(pContext)->push_back(s);
}

// The window program's search: identification ZEPHARO / USB-MSDC_DISK_A, search parameter 1.
struct Search {
    // The config points at this object's own filter, so a Search must not be copied: a copy's
    // config would still point at the original's filter.
    MassStorageFilter filter = {};
    UsbAgentConfig config = {QXUSB_DEVTYPE_MASS_STORAGE, 1, &filter};
    Search() {
        filter.nOption1 = 1;
        filter.bMatchIdentity = 1;
        // snprintf always terminates the text, unlike a plain copy into a fixed array.
        std::snprintf(filter.szVendor, sizeof(filter.szVendor), "%s", "ZEPHARO");
        std::snprintf(filter.szProduct, sizeof(filter.szProduct), "%s", "USB-MSDC_DISK_A");
    }
};

// A disk that answers every open with a sharing violation (held exclusively elsewhere).
class HeldElsewhere : public vxsim::ScsiTarget {
public:
    // Gives 36 zero bytes of INQUIRY data, but every Open fails with a sharing violation, so the
    // data is never reached.
    HeldElsewhere() : vxsim::ScsiTarget(std::vector<BYTE>(36, 0)) {}
    DWORD Open(DWORD, DWORD, DWORD) override { return ERROR_SHARING_VIOLATION; }
};

class SurveyTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_hc = vxsim::AddHostController();
        // Called after the controller is added, before any test walks the devices.
        GetUsbDeviceTopology()->Invalidate();
    }
    // Only serial, vendor and marker are set; the product stays at the spec's default, which the
    // survey reports as "USB-MSDC_DISK_A".
    vxsim::StorageDevice Add(int nPort, const std::string& strSerial, const std::string& strVendor,
                             const std::string& strMarker) {
        vxsim::StorageSpec spec;
        spec.serial = strSerial;
        spec.vendor = strVendor;
        spec.marker = strMarker;
        return vxsim::AddStorageDevice(m_hc.rootHub, nPort, spec);
    }
    vxsim::HostController m_hc;
};

TEST_F(SurveyTest, EveryDeviceWithItsVerdictAndOwnIdentity) {
    Add(1, "VX00000000000001", "ZEPHARO", "QX-PROD.");
    Add(2, "VX00000000000002", "OTHERCO", "QX-PROD.");
    // An empty marker gives the ZEPHARO disk on port 3 the MARKER verdict, although its ids match.
    Add(3, "VX00000000000003", "ZEPHARO", "");
    vxsim::StorageSpec held;
    held.serial = "VX00000000000004";
    held.vendor = "BUSYCO";
    held.endpoint = std::make_shared<HeldElsewhere>();
    // The held disk is still reported, with vendor BUSYCO and verdict NO_OPEN, even though it
    // cannot be opened.
    vxsim::AddStorageDevice(m_hc.rootHub, 4, held);

    Search search;
    std::vector<Surveyed> found;
    const vxsim::OpenHandleCount before = vxsim::OpenHandles();
    ASSERT_EQ(USBDEV_OK, SurveyMassStorageDevices(&search.config, Collect, &found));
    // The handle count before and after must be equal, so every device the survey opened is closed
    // again.
    EXPECT_EQ(vxsim::OpenHandles(), before) << vxsim::OpenHandles().Describe();
    ASSERT_EQ(found.size(), 4u);
    struct Expected {
        const char* serial;
        const char* vendor;
        int port;
        int verdict;
    };
    const Expected expected[] = {
        {"vx00000000000001", "ZEPHARO", 1, QXUSB_SURVEY_ACCEPTED},
        {"vx00000000000002", "OTHERCO", 2, QXUSB_SURVEY_IDS},
        {"vx00000000000003", "ZEPHARO", 3, QXUSB_SURVEY_MARKER},
        {"vx00000000000004", "BUSYCO", 4, QXUSB_SURVEY_NO_OPEN},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.serial);
        const Surveyed* s = nullptr;
        // Entries are found by serial number, because the survey's order is not checked.
        for (const Surveyed& f : found)
            if (f.serial == e.serial) s = &f;
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->vendor, e.vendor);
        EXPECT_EQ(s->product, "USB-MSDC_DISK_A");
        EXPECT_EQ(s->hub, 1);
        EXPECT_EQ(s->port, e.port);
        EXPECT_EQ(s->verdict, e.verdict);
    }
}

// Without the rights to open a disk for pass-through, every device says so.
TEST_F(SurveyTest, NoAccessWhenNotElevated) {
    Add(1, "VX00000000000001", "ZEPHARO", "QX-PROD.");
    // Not elevated: the device gets NO_ACCESS, yet its vendor is still filled in.
    vxsim::SetProcessElevated(false);
    Search search;
    std::vector<Surveyed> found;
    ASSERT_EQ(USBDEV_OK, SurveyMassStorageDevices(&search.config, Collect, &found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].verdict, QXUSB_SURVEY_NO_ACCESS);
    EXPECT_EQ(found[0].vendor, "ZEPHARO");
}

// The USB-id filter of the search applies (devices with other ids are not candidates at all);
// a search with no identity filter accepts any identification with the marker.
TEST_F(SurveyTest, TheSearchsFiltersApply) {
    Add(1, "VX00000000000001", "OTHERCO", "QX-PROD.");
    Search search;
    search.filter.bMatchUsbId = 1;
    search.filter.wVendorId = 0x1234;
    search.filter.wProductId = 0x5678;
    std::vector<Surveyed> found;
    ASSERT_EQ(USBDEV_OK, SurveyMassStorageDevices(&search.config, Collect, &found));
    // A unit with other USB ids is not handed over at all, so found stays empty and is reused
    // below.
    EXPECT_TRUE(found.empty());

    search.filter.bMatchUsbId = 0;
    search.filter.bMatchIdentity = 0;
    // With both filters off, a device with the production marker is accepted whatever its vendor.
    ASSERT_EQ(USBDEV_OK, SurveyMassStorageDevices(&search.config, Collect, &found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].verdict, QXUSB_SURVEY_ACCEPTED);
}

TEST_F(SurveyTest, RefusesASearchOfAnotherKind) {
    Search search;
    UsbAgentConfig hid = {QXUSB_DEVTYPE_HID, 1, nullptr};
    UsbAgentConfig noFilter = {QXUSB_DEVTYPE_MASS_STORAGE, 1, nullptr};
    // A null config, a non-mass-storage type or a null filter fails before any device is looked
    // at.
    EXPECT_EQ(USBDEV_ERR_FAILED, SurveyMassStorageDevices(nullptr, Collect, nullptr));
    EXPECT_EQ(USBDEV_ERR_FAILED, SurveyMassStorageDevices(&hid, Collect, nullptr));
    EXPECT_EQ(USBDEV_ERR_FAILED, SurveyMassStorageDevices(&noFilter, Collect, nullptr));
    // No callback: the devices are still walked, nothing is handed over.
    Add(1, "VX00000000000001", "ZEPHARO", "QX-PROD.");
    // With no callback the walk still runs and reports USBDEV_OK.
    EXPECT_EQ(USBDEV_OK, SurveyMassStorageDevices(&search.config, nullptr, nullptr));
}

// The hardware ID's fields, as identification reads them.
TEST(HardwareIdentityTest, FieldsWithoutPadding) {
    struct Case {
        const char* hardwareId;
        int ok;
        const char* vendor;
        const char* product;
    };
    const Case cases[] = {
        {"USBSTOR\\DiskZEPHARO_USB-MSDC_DISK_A_1.00", 1, "ZEPHARO", "USB-MSDC_DISK_A"},
        {"USBSTOR\\CdRomVENDOR__PRODUCT_________1.00", 1, "VENDOR", "PRODUCT"},
        {"USBSTOR\\DiskZEPH", 0, "ZEPH", ""},
        {"USBSTOR\\Disk________PRODUCT", 0, "", ""},
        {"USBSTOR\\DiskVENDOR__", 0, "VENDOR", ""},
        {"HID\\VID_1234", 0, "", ""},
        {nullptr, 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardwareId != nullptr ? c.hardwareId : "(null)");
        // The buffers hold 8 vendor and 16 product characters plus a zero. They start as "x" to
        // show that every call overwrites them, even on failure.
        char szVendor[9] = "x";
        char szProduct[17] = "x";
        // '_' padding is cut from both fields. A cut or missing product field fails but keeps
        // whatever vendor was read ("ZEPH", "VENDOR"). An empty vendor field fails with both
        // outputs empty, and so do a non-USBSTOR ID and null.
        EXPECT_EQ(c.ok, C_QXMassStorageDeviceAuthorize::ReadHardwareIdentity(c.hardwareId, szVendor,
                                                                             szProduct));
        EXPECT_STREQ(szVendor, c.vendor);
        EXPECT_STREQ(szProduct, c.product);
    }
}

}  // namespace
