// Identification of the makers' storage devices: the hardware ID's vendor and product fields
// against the wanted strings, the INQUIRY marker, and what the search parameter allows.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "QXMassStorageDevice.h"
#include "QXMassStorageDeviceAuthorize.h"
#include "storage_fixture.h"

namespace {

using vxtest::StorageMachine;

// Starts from an all-zero filter, so every field the caller does not set stays 0 or empty. Each
// text field then keeps a terminating zero: at most size-1 characters are copied, and the last
// byte is still the zero from memset.
MassStorageFilter Filter(int bMatchIdentity, const char* vendor, const char* product) {
    MassStorageFilter f;
    std::memset(&f, 0, sizeof(f));
    f.bMatchIdentity = bMatchIdentity;
    std::strncpy(f.szVendor, vendor, sizeof(f.szVendor) - 1);
    std::strncpy(f.szProduct, product, sizeof(f.szProduct) - 1);
    return f;
}

// Full mode (1) needs the whole strings to be equal, with ' ' and '_' treated alike. Prefix mode
// (0) also accepts either string being a prefix of the other: "USB" against "USB-MSDC_DISK_A"
// passes both ways. An empty wanted string matches anything in prefix mode but only "" in full
// mode. Letter case always counts.
TEST(MatchNameTest, FullAndPrefixMatching) {
    // MatchName needs no filter in these cases, so the config carries a null filter pointer.
    UsbAgentConfig config{QXUSB_DEVTYPE_MASS_STORAGE, 1, nullptr};
    C_QXMassStorageDeviceAuthorize a(&config);
    struct Case {
        const char* wanted;
        const char* actual;
        int full;
        int match;
    };
    const Case cases[] = {
        {"USB-MSDC_DISK_A", "USB-MSDC_DISK_A", 1, 1},
        {"USB-MSDC DISK A", "USB-MSDC_DISK_A", 1, 1},  // space counts as '_'
        {"USB-MSDC_DISK_A", "USB-MSDC DISK A", 1, 1},
        {"USB", "USB-MSDC_DISK_A", 1, 0},
        {"USB", "USB-MSDC_DISK_A", 0, 1},
        {"USB-MSDC_DISK_A", "USB", 0, 1},  // the reverse prefix too
        {"USB-MSDC_DISK_A", "USB", 1, 0},
        {"usb", "USB", 0, 0},  // case matters
        {"", "", 1, 1},
        {"", "ANY", 0, 1},
        {"", "ANY", 1, 0},
        {"USB-X", "USB-Y", 0, 0},
    };
    for (const Case& c : cases) {
        // Labels any failing expectation with the row's wanted, actual and mode.
        SCOPED_TRACE(std::string(c.wanted) + " / " + c.actual + " / " + std::to_string(c.full));
        EXPECT_EQ(c.match, a.MatchName(c.wanted, c.actual, c.full));
    }
}

// The device side stays fixed at "ZEPHARO" / "USB-MSDC_DISK_A"; only the wanted strings in the
// filter change. Trailing blanks and '_' are cut from the wanted strings before comparing. So
// "USB-MSDC_DISK_A__" matches in full mode, while "ZEPHAR" passes only in prefix mode, and only
// with a product that is a prefix too.
TEST(MatchVendorProductTest, WantedStringsAreTrimmed) {
    struct Case {
        int matchIdentity;
        const char* vendor;
        const char* product;
        int full;
        int match;
    };
    const Case cases[] = {
        {1, "ZEPHARO", "USB-MSDC_DISK_A", 1, 1},
        {1, "ZEPHARO  ", "USB-MSDC_DISK_A__", 1, 1},  // trailing blanks and '_' dropped
        {1, "ZEPHARO_", "USB-MSDC DISK A ", 1, 1},
        {1, "ZEPHAR", "USB-MSDC_DISK_A", 1, 0},
        {1, "ZEPHAR", "USB", 0, 1},
        {1, "OTHER", "USB-MSDC_DISK_A", 0, 0},
        {0, "OTHER", "ANYTHING", 1, 1},  // identity matching off: any vendor and product
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + " / " + c.product);
        MassStorageFilter filter = Filter(c.matchIdentity, c.vendor, c.product);
        UsbAgentConfig config{QXUSB_DEVTYPE_MASS_STORAGE, 1, &filter};
        C_QXMassStorageDeviceAuthorize a(&config);
        EXPECT_EQ(c.match, a.MatchVendorProduct("ZEPHARO", "USB-MSDC_DISK_A", c.full));
    }
    // Only the mass-storage family is matched.
    MassStorageFilter filter = Filter(0, "", "");
    // A HID-type config is refused even with identity matching off and empty wanted strings.
    UsbAgentConfig hid{QXUSB_DEVTYPE_HID, 1, &filter};
    EXPECT_EQ(0, C_QXMassStorageDeviceAuthorize(&hid).MatchVendorProduct("A", "B", 1));
}

// Both wanted fields are filled to the end with no terminating zero. The expectations show the
// comparison reads 31 'V's and 31 'P's: 31 characters match in full mode, 32 do not. So the read
// stays within each field.
TEST(MatchVendorProductTest, UnterminatedWantedStringsStayInsideTheBlock) {
    MassStorageFilter filter = Filter(1, "", "");
    std::memset(filter.szVendor, 'V', sizeof(filter.szVendor));
    std::memset(filter.szProduct, 'P', sizeof(filter.szProduct));
    UsbAgentConfig config{QXUSB_DEVTYPE_MASS_STORAGE, 1, &filter};
    C_QXMassStorageDeviceAuthorize a(&config);
    const std::string v31(31, 'V'), p31(31, 'P');
    EXPECT_EQ(1, a.MatchVendorProduct(v31.c_str(), p31.c_str(), 1));
    EXPECT_EQ(0, a.MatchVendorProduct((v31 + "V").c_str(), p31.c_str(), 1));
}

// A gadget on the simulated machine, opened as the agent opens it before identification.
class AuthorizeTest : public StorageMachine {
protected:
    // The spec is filled in before the base SetUp, so the gadget it builds has these strings. The
    // first Authorize test checks that the resulting hardware ID is
    // "USBSTOR\DiskZEPHARO_USB-MSDC_DISK_A_1.00".
    void SetUp() override {
        m_spec.vendor = "ZEPHARO";
        m_spec.product = "USB-MSDC DISK A";
        StorageMachine::SetUp();
    }
    void TearDown() override {
        // The device is released before the base TearDown takes the simulated machine down.
        if (m_device != nullptr) m_device->Release();
        StorageMachine::TearDown();
    }

    // Opens a device for `hardwareId` (the gadget's own when empty).
    I_QXUsbDevice* Device(const std::string& hardwareId = std::string()) {
        // Starts from the gadget's own info record; a non-empty argument replaces only its
        // hardware ID.
        C_QXUsbDeviceInfo info = Record();
        if (!hardwareId.empty()) info.SetHardwareId(hardwareId.c_str());
        // Only one device is held at a time, so a loop calling Device() repeatedly leaves no
        // earlier device behind.
        if (m_device != nullptr) m_device->Release();
        m_device = new C_QXMassStorageDevice(info);
        // A failed Open is reported but the device is still returned, and the caller goes on with
        // it.
        EXPECT_EQ(USBDEV_OK, m_device->Open());
        return m_device;
    }

    // Builds a fresh authorizer on each call from the current m_searchParam and m_filter, so a
    // test can change either between calls.
    int Authorize(int bProduction = 1) {
        UsbAgentConfig config{QXUSB_DEVTYPE_MASS_STORAGE, m_searchParam, &m_filter};
        C_QXMassStorageDeviceAuthorize a(&config);
        return a.Authorize(m_device, bProduction);
    }

    // Identity matching is on, with the gadget's strings written with '_' for the spaces.
    MassStorageFilter m_filter = Filter(1, "ZEPHARO", "USB-MSDC_DISK_A");
    int m_searchParam = 1;
    C_QXMassStorageDevice* m_device = nullptr;
};

TEST_F(AuthorizeTest, MakersDiskIsAcceptedAfterOneInquiry) {
    // Vendor and product are padded with '_' to 8 and 16 characters, and spaces become '_'.
    // "ZEPHARO" (7) becomes "ZEPHARO_", and "USB-MSDC DISK A" (15) becomes "USB-MSDC_DISK_A_". The
    // revision follows.
    ASSERT_EQ("USBSTOR\\DiskZEPHARO_USB-MSDC_DISK_A_1.00", m_dev.hardwareId);
    Device();
    EXPECT_EQ(1, Authorize());
    const auto reqs = m_dev.target->Requests();
    ASSERT_EQ(1u, reqs.size());
    // A single INQUIRY (opcode 0x12) asking for 50 bytes in byte 4; the other bytes are zero.
    EXPECT_EQ((std::vector<BYTE>{0x12, 0, 0, 0, 50, 0}), reqs[0].cdb);
    EXPECT_EQ(SCSI_IOCTL_DATA_IN, reqs[0].dataIn);
    EXPECT_EQ(50u, reqs[0].dataTransferLength);
    EXPECT_EQ(10u, reqs[0].timeOutValue);
    // Identity matching on: the record keeps the wanted strings it had (none here).
    EXPECT_STREQ("", m_device->GetDeviceInfo()->GetVendorString());
}

// The hardware ID alone decides, before the device is asked (or even opened): Authorize sends
// nothing to a refused one, and MayBeWanted and MassStorageHardwareIdNames (what a caller asks
// of a disk it may not open) agree with it.
TEST_F(AuthorizeTest, HardwareIdDecidesBeforeTheDeviceIsAsked) {
    struct Case {
        std::string hardwareId;
        int accepted;
    };
    // CdRom is accepted as well as Disk, and the revision is ignored. An all-'_' vendor or product
    // field refuses. So does a lower-case "disk", or any prefix other than "USBSTOR\".
    const Case cases[] = {
        {"USBSTOR\\CdRomZEPHARO_USB-MSDC_DISK_A_1.00", 1},
        {"USBSTOR\\DiskZEPHARO_USB-MSDC_DISK_A_", 1},  // revision not looked at
        {"USBSTOR\\DiskZEPHARO_USB-MSDC_DISK_B_1.00", 0},
        {"USBSTOR\\DiskOTHER___USB-MSDC_DISK_A_1.00", 0},
        {"USBSTOR\\Disk________USB-MSDC_DISK_A_1.00", 0},  // empty vendor field
        {"USBSTOR\\DiskZEPHARO_________________1.00", 0},  // empty product field
        {"USBSTOR\\DiskZEPH", 0},                          // cut inside the vendor field
        {"USBSTOR\\DiskZEPHARO_", 0},                      // no product field
        {"USBSTOR\\disk"
         "ZEPHARO_USB-MSDC_DISK_A_1.00",
         0},
        {"USB\\VID_1F3A&PID_1000&REV_0100", 0},
        {"HID\\VID_1F3A&PID_1000", 0},
        {"SCSI\\DiskZEPHARO_USB-MSDC_DISK_A_1.00", 0},
        {"GenDisk", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardwareId);
        // The request log is cleared per row, so each row's INQUIRY count stands on its own.
        m_dev.target->ClearRequests();
        Device(c.hardwareId);
        EXPECT_EQ(c.accepted, Authorize());
        // A refused hardware ID leads to no request at all; an accepted one leads to exactly one
        // INQUIRY.
        EXPECT_EQ(c.accepted ? 1u : 0u, m_dev.target->Requests().size());
        // The device is closed before MayBeWanted, which shows the hardware-ID decision needs no
        // open device.
        m_device->Close();
        UsbAgentConfig config{QXUSB_DEVTYPE_MASS_STORAGE, m_searchParam, &m_filter};
        C_QXMassStorageDeviceAuthorize a(&config);
        EXPECT_EQ(c.accepted, a.MayBeWanted(m_device));
        EXPECT_EQ(c.accepted,
                  MassStorageHardwareIdNames(c.hardwareId.c_str(), "ZEPHARO", "USB-MSDC DISK A"));
    }
    // The wanted texts as the configuration gives them: blanks or '_', trailing blanks.
    const char* gadget = "USBSTOR\\DiskZEPHARO_USB-MSDC_DISK_A_1.00";
    // A trailing blank on the vendor is dropped. A shorter product ("USB-MSDC DISK") is not
    // enough, so matching here is full. An empty vendor, or a null product or hardware ID,
    // refuses.
    EXPECT_EQ(1, MassStorageHardwareIdNames(gadget, "ZEPHARO ", "USB-MSDC_DISK_A"));
    EXPECT_EQ(0, MassStorageHardwareIdNames(gadget, "ZEPHARO", "USB-MSDC DISK"));
    EXPECT_EQ(0, MassStorageHardwareIdNames(gadget, "", "USB-MSDC DISK A"));
    EXPECT_EQ(0, MassStorageHardwareIdNames(gadget, "ZEPHARO", nullptr));
    EXPECT_EQ(0, MassStorageHardwareIdNames(nullptr, "ZEPHARO", "USB-MSDC DISK A"));
}

// The production marker "QX-PROD." must appear in the INQUIRY data, matched case-sensitively. A
// length of 44 is accepted and 43 is refused. So the eight marker characters must fit after the
// first 36 bytes. A length of 0 gives data long enough to be accepted.
TEST_F(AuthorizeTest, ProductionMarkerIsRequired) {
    struct Case {
        const char* marker;
        size_t inquiryLength;
        int accepted;
    };
    const Case cases[] = {
        {"QX-PROD.", 0, 1},  {"QX-PROD.", 44, 1},  // just long enough
        {"QX-TOOLS", 0, 0},                        // the tools marker is not a production device
        {"QX-PROD.", 43, 0},                       // INQUIRY data shorter than 44 bytes
        {"QX-PROD.", 36, 0}, {"qx-prod.", 0, 0},  {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.marker) + " / " + std::to_string(c.inquiryLength));
        // New INQUIRY data is set before the device is reopened, so each row's Authorize reads
        // that row's data.
        m_dev.target->SetInquiryData(vxsim::MakeInquiryData(false, "ZEPHARO", "USB-MSDC DISK A",
                                                            "1.00", c.marker, c.inquiryLength));
        Device();
        EXPECT_EQ(c.accepted, Authorize());
    }
}

TEST_F(AuthorizeTest, ToolsMarkerPassesIdentifyForTools) {
    m_dev.target->SetInquiryData(
        vxsim::MakeInquiryData(false, "ZEPHARO", "USB-MSDC DISK A", "1.00", "QX-TOOLS"));
    Device();
    UsbAgentConfig config{QXUSB_DEVTYPE_MASS_STORAGE, 1, &m_filter};
    C_QXMassStorageDeviceAuthorize a(&config);
    // The second argument picks the marker: 0 accepts the tools marker "QX-TOOLS", 1 requires the
    // production marker and refuses this device.
    EXPECT_EQ(1, a.Identify(m_device, 0, 1));
    EXPECT_EQ(0, a.Identify(m_device, 1, 1));
    // Through Authorize, bProduction 0 checks for the tools marker.
    EXPECT_EQ(1, a.Authorize(m_device, 0));
}

// With identity matching off, the wanted strings are ignored. The record then gets the device's
// own vendor and product as read from the hardware ID, in its '_' form.
TEST_F(AuthorizeTest, OwnIdentityIsWrittenBackWhenNotMatching) {
    m_filter = Filter(0, "WANTED", "SOMETHING ELSE");
    Device();
    EXPECT_EQ(1, Authorize());
    EXPECT_STREQ("ZEPHARO", m_device->GetDeviceInfo()->GetVendorString());
    EXPECT_STREQ("USB-MSDC_DISK_A", m_device->GetDeviceInfo()->GetProductString());
}

TEST_F(AuthorizeTest, SearchParameterSelectsTheOutcome) {
    struct Case {
        int searchParam;
        int bProduction;
        int accepted;
        size_t inquiries;
    };
    const Case cases[] = {
        {0, 1, 1, 1},      {1, 1, 1, 1},
        {2, 1, 1, 1},      {3, 1, 0, 1},       // identified, and still refused
        {0xFFFF, 1, 0, 1}, {0xFFFF, 0, 1, 0},  // hardware ID only, no INQUIRY
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.searchParam) + " / " + std::to_string(c.bProduction));
        m_dev.target->ClearRequests();
        Device();
        // Set after Device() and before Authorize(), which reads m_searchParam when it builds its
        // config.
        m_searchParam = c.searchParam;
        EXPECT_EQ(c.accepted, Authorize(c.bProduction));
        EXPECT_EQ(c.inquiries, m_dev.target->Requests().size());
    }
}

TEST_F(AuthorizeTest, InquiryFailuresRefuse) {
    Device();
    // One CHECK CONDITION answer refuses right away.
    m_dev.target->CheckConditionNext(vxsim::kSenseNotReady, 0x3A, 0x00);
    EXPECT_EQ(0, Authorize());
    // Three failed requests in a row refuse; two failures followed by a success accept. So
    // Authorize makes up to three INQUIRY attempts.
    m_dev.target->FailNextRequests(3, ERROR_IO_DEVICE);
    EXPECT_EQ(0, Authorize());
    m_dev.target->FailNextRequests(2, ERROR_IO_DEVICE);
    EXPECT_EQ(1, Authorize()) << "the third attempt goes through";
    m_device->Close();
    // After Close, no request can be sent and the device is refused.
    EXPECT_EQ(0, Authorize()) << "a closed device cannot answer";
}

}  // namespace
