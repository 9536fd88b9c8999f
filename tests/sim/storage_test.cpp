// USB storage gadgets of the simulated machine, seen through the Win32 calls the library makes:
// registry lists and keys, the storage interface with its path and hardware ID, and the SCSI
// target's checks of the request blocks.
#include "platform/sim/storage.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/volume.h"

namespace {

// Reads a string value under HKEY_LOCAL_MACHINE. It returns "<no key>" when the key does not open
// and "<no value>" when the query fails, so a failed expectation shows which of the two was
// missing.
std::string RegString(const std::string& key, const char* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return "<no key>";
    char buf[512] = {};
    // One byte short of the zeroed buffer, so even a value that fills it leaves a terminating zero
    // for the std::string built below.
    DWORD size = sizeof(buf) - 1;
    DWORD type = 0;
    LONG rc = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS ? std::string(buf) : "<no value>";
}

// Reads a DWORD value. 0xDEADBEEF comes back when the key does not open, and also when the value
// is missing, because the query's result is not checked and the preset value is left as it was.
DWORD RegDword(const std::string& key, const char* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return 0xDEADBEEF;
    DWORD value = 0xDEADBEEF, size = sizeof(value), type = 0;
    RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    return value;
}

// Path and first hardware ID of each interface of a class, in order.
std::vector<std::pair<std::string, std::string>> Interfaces(const GUID& cls) {
    std::vector<std::pair<std::string, std::string>> out;
    // Only interfaces of present devices in the given class are listed. If the call fails, the
    // result is an empty list rather than an error.
    HDEVINFO set =
        SetupDiGetClassDevsA(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVICE_INTERFACE_DATA ifd{};
    ifd.cbSize = sizeof(ifd);
    // Enumeration runs by index until SetupDiEnumDeviceInterfaces reports no more, so the list
    // keeps the order the set gives.
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &ifd); ++i) {
        std::vector<char> buf(1024);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buf.data());
        // cbSize holds the size of the detail structure itself, not of the 1024-byte buffer behind
        // it, as SetupDiGetDeviceInterfaceDetailA requires; the buffer size is passed separately.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof(dev);
        // An interface whose detail cannot be read is skipped; the index still advances, so the
        // loop moves on to the next one.
        if (!SetupDiGetDeviceInterfaceDetailA(set, &ifd, detail, 1024, nullptr, &dev)) continue;
        char hwid[512] = {};
        // The hardware ID property is a list of zero-terminated strings. Reading the buffer as one
        // C string keeps only the first, and the size one short of the buffer leaves a final zero.
        SetupDiGetDeviceRegistryPropertyA(set, &dev, SPDRP_HARDWAREID, nullptr,
                                          reinterpret_cast<BYTE*>(hwid), sizeof(hwid) - 1, nullptr);
        out.emplace_back(detail->DevicePath, hwid);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// Ends in a backslash so that an instance ID can be appended to make the device's key.
const char kEnum[] = "SYSTEM\\CurrentControlSet\\Enum\\";
// Holds a Count and entries named "0", "1" and so on, each naming the USB parent instance of a
// storage device.
const char kUsbstorEnum[] = "SYSTEM\\CurrentControlSet\\services\\USBSTOR\\Enum";

TEST(StorageGadgetTest, DiskShowsEverywhereWindowsShowsIt) {
    const vxsim::HostController hc = vxsim::AddHostController();
    vxsim::StorageSpec spec;
    spec.vendor = "ZEPHARO";
    spec.product = "USB-MSDC DISK A";
    spec.revision = "1.00";
    spec.wVendorId = 0x1F3A;
    spec.wProductId = 0x1000;
    spec.serial = "0123456789ABCDEF";
    const vxsim::StorageDevice dev = vxsim::AddStorageDevice(hc.rootHub, 2, spec);

    // Vendor, product and revision are padded to 8, 16 and 4 characters, with spaces turned into
    // '_'. "ZEPHARO" becomes "ZEPHARO_", and the 15-character product gains one '_'.
    EXPECT_EQ("USBSTOR\\DiskZEPHARO_USB-MSDC_DISK_A_1.00", dev.hardwareId);
    // The interface path is the USBSTOR instance ID lowercased, with '#' for each '\', then the
    // disk interface class GUID; the serial carries the "&0" suffix.
    EXPECT_EQ(
        "\\\\?\\usbstor#disk&ven_zepharo&prod_usb-msdc_disk_a&rev_1.00#0123456789abcdef&0#"
        "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
        dev.devicePath);
    const auto disks = Interfaces(GUID_DEVINTERFACE_DISK);
    ASSERT_EQ(1u, disks.size());
    EXPECT_EQ(dev.devicePath, disks[0].first);
    EXPECT_EQ(dev.hardwareId, disks[0].second);
    // A disk adds no CD-ROM interface.
    EXPECT_TRUE(Interfaces(GUID_DEVINTERFACE_CDROM).empty());

    // The one entry is the USB parent's instance ID, built from VID, PID and serial.
    EXPECT_EQ(1u, RegDword(kUsbstorEnum, "Count"));
    EXPECT_EQ("USB\\VID_1F3A&PID_1000\\0123456789ABCDEF", RegString(kUsbstorEnum, "0"));
    const std::string usbKey = std::string(kEnum) + "USB\\VID_1F3A&PID_1000\\0123456789ABCDEF";
    // Port 2 on hub number 1, because the root hub is the first hub listed.
    EXPECT_EQ("Port_#0002.Hub_#0001", RegString(usbKey, "LocationInformation"));
    EXPECT_EQ(dev.usb.driverKey, RegString(usbKey, "Driver"));
    EXPECT_EQ("<no value>", RegString(usbKey, "ParentIdPrefix")) << "a serial names the child";

    const std::string storKey =
        std::string(kEnum) +
        "USBSTOR\\Disk&Ven_ZEPHARO&Prod_USB-MSDC_DISK_A&Rev_1.00\\0123456789ABCDEF&0";
    // The USBSTOR key keeps the mixed-case Ven_/Prod_/Rev_ form, which the interface path
    // lowercases.
    EXPECT_EQ(storKey, std::string(kEnum) + dev.usbstorInstanceId);
    EXPECT_EQ(dev.hardwareId, RegString(storKey, "HardwareID"));
    // The spec leaves configFlags unset here, so ConfigFlags reads 0; the CD-ROM test sets it.
    EXPECT_EQ(0u, RegDword(storKey, "ConfigFlags"));

    // The gadget can be opened at its path, in any letter case.
    std::string upper = dev.devicePath;
    // Uppercasing the whole path, GUID and prefix included, checks that the lookup ignores case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    HANDLE h = CreateFileA(upper.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // OpenHandles counts the handles currently open on the target, so it drops back to 0 once the
    // handle closes.
    EXPECT_EQ(1, dev.target->OpenHandles());
    CloseHandle(h);
    EXPECT_EQ(0, dev.target->OpenHandles());
}

TEST(StorageGadgetTest, CdRomWithoutSerialUsesTheParentPrefix) {
    const vxsim::HostController hc = vxsim::AddHostController();
    vxsim::StorageSpec first;
    first.serial = "FIRST00000000001";
    // Adding a disk on port 1 first makes the CD-ROM the second USBSTOR entry, "1", and brings
    // Count to 2.
    vxsim::AddStorageDevice(hc.rootHub, 1, first);
    vxsim::StorageSpec spec;
    spec.cdrom = true;
    spec.vendor = "ACME CO";
    spec.product = "CD";
    spec.revision = "2";
    // With no serial, the USBSTOR instance is named from the USB parent's ParentIdPrefix, read
    // back below, plus "&0".
    spec.serial.clear();
    spec.configFlags = 0x20;
    const vxsim::StorageDevice dev = vxsim::AddStorageDevice(hc.rootHub, 3, spec);

    // Padding makes "ACME CO" eight characters, "CD" sixteen and "2" four, with every space
    // becoming '_'.
    EXPECT_EQ("USBSTOR\\CdRomACME_CO_CD______________2___", dev.hardwareId);
    const std::string usbKey = std::string(kEnum) + dev.usb.instanceId;
    const std::string prefix = RegString(usbKey, "ParentIdPrefix");
    EXPECT_EQ(prefix + "&0", dev.instance);
    // find returning 0 means the path starts with this lowercased prefix. The rest depends on the
    // generated parent prefix, so only the class GUID at the end is checked.
    EXPECT_EQ(0u, dev.devicePath.find("\\\\?\\usbstor#cdrom&ven_acme_co&prod_cd&rev_2#"));
    EXPECT_NE(std::string::npos, dev.devicePath.find("#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}"));
    EXPECT_EQ(2u, RegDword(kUsbstorEnum, "Count"));
    EXPECT_EQ(dev.usb.instanceId, RegString(kUsbstorEnum, "1"));
    // The spec's configFlags is written to the USBSTOR instance key as given.
    EXPECT_EQ(0x20u, RegDword(std::string(kEnum) + dev.usbstorInstanceId, "ConfigFlags"));
    // Only the CD-ROM appears in the CD-ROM class list, even though the disk on port 1 is present.
    const auto cdroms = Interfaces(GUID_DEVINTERFACE_CDROM);
    ASSERT_EQ(1u, cdroms.size());
    EXPECT_EQ(dev.hardwareId, cdroms[0].second);
}

// A storage device opens for its data (as SCSI pass-through needs) only in an elevated process;
// an open without data access is anyone's.
TEST(StorageGadgetTest, DataAccessNeedsAnElevatedProcess) {
    const vxsim::HostController hc = vxsim::AddHostController();
    const vxsim::StorageDevice dev = vxsim::AddStorageDevice(hc.rootHub, 2);
    struct Case {
        bool elevated;
        DWORD access;
        DWORD error;  // 0: opens
    };
    // Without elevation, only an open that asks for no access (0) succeeds; GENERIC_READ alone is
    // refused just as read-write is.
    const Case cases[] = {
        {false, GENERIC_READ | GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {false, GENERIC_READ, ERROR_ACCESS_DENIED},
        {false, 0, 0},
        {true, GENERIC_READ | GENERIC_WRITE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.elevated) + " " + std::to_string(c.access));
        // Elevation is set for each case, so no case depends on the setting left by the one
        // before.
        vxsim::SetProcessElevated(c.elevated);
        // Clearing the last error first ensures the code compared below comes from this
        // CreateFileA.
        SetLastError(0);
        HANDLE h = CreateFileA(dev.devicePath.c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (c.error != 0) {
            EXPECT_EQ(INVALID_HANDLE_VALUE, h);
            EXPECT_EQ(c.error, GetLastError());
            // A refused open must not leave a handle counted on the target.
            EXPECT_EQ(0, dev.target->OpenHandles());
        } else {
            ASSERT_NE(INVALID_HANDLE_VALUE, h);
            EXPECT_EQ(1, dev.target->OpenHandles());
            // Closing the handle here lets the next case start with no handle open.
            CloseHandle(h);
        }
    }
}

// A control code names the access it needs, and a handle without it is refused before the
// request reaches the device: SCSI pass-through needs read and write access.
TEST(StorageGadgetTest, PassThroughNeedsAHandleOpenedForReadingAndWriting) {
    const vxsim::HostController hc = vxsim::AddHostController();
    const vxsim::StorageDevice dev = vxsim::AddStorageDevice(hc.rootHub, 2);
    const struct {
        DWORD access;
        DWORD error;
    } cases[] = {
        {0, ERROR_ACCESS_DENIED},
        {GENERIC_READ, ERROR_ACCESS_DENIED},
        {GENERIC_WRITE, ERROR_ACCESS_DENIED},
        {GENERIC_READ | GENERIC_WRITE, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.access);
        HANDLE h = CreateFileA(dev.devicePath.c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        // Each of the four opens is expected to succeed; the refusal comes at DeviceIoControl, not
        // at CreateFileA.
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        // Requests lists what reached the target, so comparing its size before and after shows
        // whether a refused call got through.
        const size_t before = dev.target->Requests().size();
        SCSI_PASS_THROUGH spt = {};
        spt.Length = sizeof(spt);
        spt.CdbLength = 6;  // TEST UNIT READY
        DWORD returned = 0;
        SetLastError(0);
        const BOOL ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &spt, sizeof(spt), &spt,
                                        sizeof(spt), &returned, nullptr);
        // A success is compared as ERROR_SUCCESS, so one expectation covers both outcomes.
        EXPECT_EQ(c.error, ok ? static_cast<DWORD>(ERROR_SUCCESS) : GetLastError());
        // Only the read-write case reaches the device and adds one request; the three refused
        // calls leave the count unchanged.
        EXPECT_EQ(before + (ok ? 1 : 0), dev.target->Requests().size());
        CloseHandle(h);
    }
}

// Each test gets a fresh target. Its inquiry data carries the vendor at byte 8 and the last string
// at byte 36, as the buffered-request test checks.
class ScsiTargetTest : public ::testing::Test {
protected:
    vxsim::ScsiTarget m_target{
        vxsim::MakeInquiryData(false, "ZEPHARO", "DISK", "1.00", "QX-PROD.")};
};

TEST_F(ScsiTargetTest, RefusesMalformedBufferedRequests) {
    // The buffered pass-through layout: the header comes first, then sense and data areas at
    // offsets the header names, all inside one block that serves as the output buffer.
    struct Block {
        SCSI_PASS_THROUGH spt;
        ULONG filler;
        UCHAR sense[32];
        UCHAR data[64];
    };
    // dataAt serves both as the data offset given to the target and as the base of the expected
    // returned byte count.
    const DWORD dataAt = offsetof(Block, data);
    // Builds a 6-byte INQUIRY (opcode 0x12) that asks for 50 bytes in CDB byte 4, with 24 sense
    // bytes. Every case starts from this and spoils one thing.
    auto good = [&] {
        Block b{};
        b.spt.Length = sizeof(SCSI_PASS_THROUGH);
        b.spt.CdbLength = 6;
        b.spt.SenseInfoLength = 24;
        b.spt.DataIn = SCSI_IOCTL_DATA_IN;
        b.spt.DataTransferLength = 50;
        b.spt.DataBufferOffset = dataAt;
        b.spt.SenseInfoOffset = offsetof(Block, sense);
        b.spt.Cdb[0] = 0x12;
        b.spt.Cdb[4] = 50;
        return b;
    };
    struct Case {
        const char* what;
        void (*spoil)(Block&, DWORD&);
        DWORD error;
    };
    // A sense offset of sizeof(Block) - 8 with 24 sense bytes would end 16 bytes past the block.
    // Twenty bytes of output is less than the header alone. CDB lengths 0 and 17 fall outside 1 to
    // 16.
    const Case cases[] = {
        {"good", [](Block&, DWORD&) {}, ERROR_SUCCESS},
        {"header length", [](Block& b, DWORD&) { b.spt.Length = 40; }, ERROR_INVALID_PARAMETER},
        {"no CDB", [](Block& b, DWORD&) { b.spt.CdbLength = 0; }, ERROR_INVALID_PARAMETER},
        {"CDB over 16", [](Block& b, DWORD&) { b.spt.CdbLength = 17; }, ERROR_INVALID_PARAMETER},
        {"data past the output",
         [](Block& b, DWORD&) {
             // One byte more than fits between the data offset and the end of the block, so the
             // data would run past the output buffer.
             b.spt.DataTransferLength = sizeof(Block) - offsetof(Block, data) + 1;
         },
         ERROR_INVALID_PARAMETER},
        {"sense past the output",
         [](Block& b, DWORD&) { b.spt.SenseInfoOffset = sizeof(Block) - 8; },
         ERROR_INVALID_PARAMETER},
        {"output too small", [](Block&, DWORD& out) { out = 20; }, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Block in = good();
        // out starts as a copy of the unspoiled block, so a spoiled field lives only in the input,
        // while outSize carries any shrunken output.
        Block out = in;
        DWORD outSize = sizeof(Block);
        c.spoil(in, outSize);
        DWORD returned = 0;
        // Only the header is passed as input. The target reads offsets and lengths from it and
        // places sense and data in the output buffer.
        EXPECT_EQ(c.error, m_target.IoControl(IOCTL_SCSI_PASS_THROUGH, &in,
                                              sizeof(SCSI_PASS_THROUGH), &out, outSize, &returned));
        if (c.error == ERROR_SUCCESS) {
            EXPECT_EQ(0, out.spt.ScsiStatus);
            EXPECT_EQ(50u, out.spt.DataTransferLength);
            // The vendor is space-padded to eight bytes, starting at byte 8 of the inquiry data.
            EXPECT_EQ(0, std::memcmp(out.data + 8, "ZEPHARO ", 8));
            EXPECT_EQ(0, std::memcmp(out.data + 36, "QX-PROD.", 8));
            // returned counts the output up to the end of the data: dataAt + 50.
            EXPECT_EQ(dataAt + 50, returned);
        }
    }
    // An unknown control code with no buffers is refused as an invalid function.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION),
              m_target.IoControl(0x2D1400, nullptr, 0, nullptr, 0, nullptr));
    // Seven table cases plus the unknown-code call make eight records.
    EXPECT_EQ(8u, m_target.Requests().size()) << "every request is recorded, refused ones too";
}

// A target that runs for days (the demo) keeps the latest requests, not every one.
TEST_F(ScsiTargetTest, LongRunKeepsTheLatestRequestsOnly) {
    // Twenty thousand refused requests are more than the cap checked below, so older records must
    // have been dropped.
    for (int i = 0; i < 20000; ++i) m_target.IoControl(0x2D1400, nullptr, 0, nullptr, 0, nullptr);
    SCSI_PASS_THROUGH spt = {};
    spt.Length = sizeof(spt);
    spt.CdbLength = 6;  // TEST UNIT READY
    EXPECT_EQ(
        static_cast<DWORD>(ERROR_SUCCESS),
        m_target.IoControl(IOCTL_SCSI_PASS_THROUGH, &spt, sizeof(spt), &spt, sizeof(spt), nullptr));
    // back() is the pass-through sent last, so the newest record is among those kept.
    const std::vector<vxsim::ScsiRequest> requests = m_target.Requests();
    // At most 8192 records remain after 20001 requests.
    EXPECT_LE(requests.size(), 8192u);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(static_cast<DWORD>(IOCTL_SCSI_PASS_THROUGH), requests.back().ioControlCode);
    EXPECT_EQ(0u, requests.back().error);
}

TEST_F(ScsiTargetTest, ClockTakesOnlyValidDateTimeCommands) {
    struct Case {
        std::vector<BYTE> cdb;
        BYTE status;
    };
    // Builds a 16-byte CDB. Bytes 0 to 2 are fixed, and the year is big-endian in bytes 3 and 4
    // (2024 = 0x07E8 gives 0x07, 0xE8). Month, day, hour, minute and second follow, then four
    // zeros and the two trailing bytes q and x.
    auto cmd = [](int y, int mo, int d, int h, int mi, int s, BYTE q = 'Q', BYTE x = 'X') {
        return std::vector<BYTE>{0xF0,     0xFF,     0x01,    BYTE(y >> 8),
                                 BYTE(y),  BYTE(mo), BYTE(d), BYTE(h),
                                 BYTE(mi), BYTE(s),  0,       0,
                                 0,        0,        q,       x};
    };
    // Only the first case is valid: 2024 is a leap year and 2023 is not, month 13 and hour 24 are
    // out of range, and a last byte of 'Y' instead of 'X' is refused.
    const Case cases[] = {
        {cmd(2024, 2, 29, 23, 59, 59), vxsim::kScsiStatusGood},
        {cmd(2023, 2, 29, 0, 0, 0), vxsim::kScsiStatusCheckCondition},
        {cmd(2024, 13, 1, 0, 0, 0), vxsim::kScsiStatusCheckCondition},
        {cmd(2024, 1, 1, 24, 0, 0), vxsim::kScsiStatusCheckCondition},
        {cmd(2024, 1, 1, 0, 0, 0, 'Q', 'Y'), vxsim::kScsiStatusCheckCondition},
    };
    for (const Case& c : cases) {
        SCSI_PASS_THROUGH spt{};
        spt.Length = sizeof(spt);
        // DATA_OUT with no data buffer: the whole command is in the CDB.
        spt.CdbLength = 16;
        spt.DataIn = SCSI_IOCTL_DATA_OUT;
        std::memcpy(spt.Cdb, c.cdb.data(), 16);
        SCSI_PASS_THROUGH out = spt;
        // The ioctl succeeds in every case; a refused command shows only as CHECK CONDITION in
        // ScsiStatus.
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  m_target.IoControl(IOCTL_SCSI_PASS_THROUGH, &spt, sizeof(spt), &out, sizeof(out),
                                     nullptr));
        EXPECT_EQ(c.status, out.ScsiStatus);
    }
    // Only the valid command set the clock, so it holds the first case's time.
    ASSERT_EQ(1, m_target.ClockSetCount());
    const SYSTEMTIME clock = *m_target.Clock();
    EXPECT_EQ(2024, clock.wYear);
    EXPECT_EQ(2, clock.wMonth);
    EXPECT_EQ(29, clock.wDay);
    EXPECT_EQ(23, clock.wHour);
}

}  // namespace
