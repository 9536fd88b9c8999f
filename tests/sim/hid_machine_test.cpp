// HID collections on the simulated machine: where Windows shows them, what the stand-in
// "Hid.dll" and the driver answer, how input reports reach overlapped reads (per handle, in
// order, queued, cancelled, cut off by an unplug), the faults on request, timed waits on the
// manual clock, and [Hid.x] scenario sections.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "interface_paths.h"
#include "platform/sim/desktop.h"
#include "platform/sim/faults.h"
#include "platform/sim/hid_device.h"
#include "platform/sim/machine.h"
#include "platform/sim/scenario.h"
#include "platform/sim/sim.h"
#include "platform/sim/waits.h"
#include "platform/win32.h"

namespace {

// Upper bound in milliseconds for waits expected to complete, so a delivery that never comes fails
// the test instead of hanging it.
const DWORD kBounded = 10000;  // ms

std::vector<std::string> HidPaths() {
    return vxtest::InterfacePaths(GUID_DEVINTERFACE_HID);
}

std::string InstanceOf(DEVINST node) {
    char id[512] = {};
    if (CM_Get_Device_IDA(node, id, sizeof(id), 0) != CR_SUCCESS) return "<none>";
    return id;
}

// Reads a REG_MULTI_SZ value into its strings, or returns none when the key or value is missing.
// The size passed is two bytes short of the zeroed buffer, so the last two bytes stay zero and the
// scan always meets an empty string, even if the stored value lacks its terminators.
std::vector<std::string> MultiString(const std::string& key, const char* name) {
    std::vector<std::string> out;
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return out;
    char buf[2048] = {};
    DWORD size = sizeof(buf) - 2, type = 0;
    if (RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
        ERROR_SUCCESS) {
        // Each step skips a string and its NUL, and an empty string ends the list: "A\0BC\0\0"
        // yields "A" then "BC".
        for (const char* p = buf; *p != '\0'; p += std::strlen(p) + 1) out.emplace_back(p);
    }
    RegCloseKey(h);
    return out;
}

// FILE_FLAG_OVERLAPPED is needed because Read issues overlapped reads with a null byte count; the
// default share mode lets several handles to one collection coexist.
HANDLE OpenHid(const std::string& path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// One overlapped read with its own event and buffer.
struct Read {
    // The buffer is filled with 0xEE so bytes the driver did not write stand out; the event is
    // manual-reset and starts unsignalled.
    explicit Read(DWORD size = 9) : buffer(size, 0xEE) {
        std::memset(&ov, 0, sizeof(ov));
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~Read() { CloseHandle(ov.hEvent); }
    // TRUE, or FALSE with the error (ERROR_IO_PENDING while in flight).
    DWORD Start(HANDLE h) {
        // A TRUE return means the report was delivered at once; otherwise the last error tells a
        // pending read (ERROR_IO_PENDING) from a failed one.
        if (ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &ov))
            return ERROR_SUCCESS;
        return GetLastError();
    }
    // Returns false on timeout, so Done(0) polls without blocking.
    bool Done(DWORD ms = kBounded) { return WaitForSingleObject(ov.hEvent, ms) == WAIT_OBJECT_0; }
    // The read's error (ERROR_SUCCESS when it delivered) and bytes.
    DWORD Result(DWORD* pBytes = nullptr) {
        DWORD bytes = 0;
        // With bWait FALSE, a read still in flight reports ERROR_IO_INCOMPLETE instead of
        // blocking; the handle argument is null, so the answer comes from the OVERLAPPED record.
        DWORD err =
            GetOverlappedResult(nullptr, &ov, &bytes, FALSE) ? ERROR_SUCCESS : GetLastError();
        if (pBytes) *pBytes = bytes;
        return err;
    }
    std::vector<BYTE> buffer;
    // The driver completes into this record, so a Read must outlive any read it started; the
    // destructor closes only the event.
    OVERLAPPED ov;
};

class HidMachine : public ::testing::Test {
protected:
    void SetUp() override { m_hc = vxsim::AddHostController(); }
    // Plugs a HID collection into the given root hub port; fields not set in the spec keep
    // HidSpec's defaults.
    vxsim::HidDevice Add(int port, const vxsim::HidSpec& spec = vxsim::HidSpec()) {
        return vxsim::AddHidDevice(m_hc.rootHub, port, spec);
    }
    vxsim::HostController m_hc;
};

TEST_F(HidMachine, CollectionShowsEverywhereWindowsShowsIt) {
    vxsim::HidDevice dev = Add(2);
    const std::string path =
        "\\\\?\\hid#vid_1234&pid_5678#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    EXPECT_EQ(path, dev.devicePath);
    EXPECT_EQ(std::vector<std::string>{path}, HidPaths());
    EXPECT_EQ("HID\\VID_1234&PID_5678\\7&1a2b3c4d&0&0000", dev.instanceId);

    // The collection hangs under the USB device on the hub port.
    DEVINST node = 0, parent = 0;
    // CM_Locate_DevNodeA takes a non-const char pointer, hence the const_cast.
    ASSERT_EQ(CR_SUCCESS, CM_Locate_DevNodeA(&node, const_cast<char*>(dev.instanceId.c_str()),
                                             CM_LOCATE_DEVNODE_NORMAL));
    ASSERT_EQ(CR_SUCCESS, CM_Get_Parent(&parent, node, 0));
    EXPECT_EQ(dev.usb.instanceId, InstanceOf(parent));
    EXPECT_EQ(2, dev.usb.port);

    const std::string key = "SYSTEM\\CurrentControlSet\\Enum\\" + dev.instanceId;
    // The hardware IDs are compared in order, from the ID with the revision down to the generic
    // HID_DEVICE.
    EXPECT_EQ((std::vector<std::string>{"HID\\VID_1234&PID_5678&REV_0100", "HID\\VID_1234&PID_5678",
                                        "HID\\VID_1234&UP:FF00_U:0001", "HID_DEVICE_UP:FF00_U:0001",
                                        "HID_DEVICE_UP:FF00", "HID_DEVICE"}),
              MultiString(key, "HardwareID"));

    HANDLE h = OpenHid(path);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    HIDD_ATTRIBUTES attributes = {};
    // Size must be filled in before HidD_GetAttributes is called.
    attributes.Size = sizeof(attributes);
    ASSERT_TRUE(HidD_GetAttributes(h, &attributes));
    EXPECT_EQ(0x1234, attributes.VendorID);
    EXPECT_EQ(0x5678, attributes.ProductID);
    EXPECT_EQ(0x0100, attributes.VersionNumber);
    CloseHandle(h);
}

TEST_F(HidMachine, FunctionOfACompositeDeviceCarriesItsInterfaceNumber) {
    vxsim::HidSpec spec;
    spec.interfaceNumber = 1;
    vxsim::HidDevice dev = Add(1, spec);
    EXPECT_EQ(
        "\\\\?\\hid#vid_1234&pid_5678&mi_01#8&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-"
        "001111000030}",
        dev.devicePath);
    // Collection -> the function's node -> the composite device.
    DEVINST node = 0, function = 0, usb = 0;
    ASSERT_EQ(CR_SUCCESS, CM_Locate_DevNodeA(&node, const_cast<char*>(dev.instanceId.c_str()),
                                             CM_LOCATE_DEVNODE_NORMAL));
    ASSERT_EQ(CR_SUCCESS, CM_Get_Parent(&function, node, 0));
    // find returning 0 means the function node's ID begins with this prefix; the rest of that ID
    // is not checked.
    EXPECT_EQ(0u, InstanceOf(function).find("USB\\VID_1234&PID_5678&MI_01\\"));
    ASSERT_EQ(CR_SUCCESS, CM_Get_Parent(&usb, function, 0));
    EXPECT_EQ(dev.usb.instanceId, InstanceOf(usb));

    vxsim::HidSpec named;
    named.interfaceNumber = 1;
    // A given instance replaces the generated one in the path, while the mi_01 part stays.
    named.instance = "8&abc&0&0000";
    EXPECT_EQ(
        "\\\\?\\hid#vid_1234&pid_5678&mi_01#8&abc&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
        Add(2, named).devicePath);
}

TEST_F(HidMachine, CapabilitiesComeFromThePreparsedDataUntilItIsFreed) {
    vxsim::HidSpec spec;
    spec.inputReportLength = 64;
    spec.outputReportLength = 6;
    spec.featureReportLength = 5;
    vxsim::HidDevice dev = Add(1, spec);
    HANDLE h = OpenHid(dev.devicePath);
    PHIDP_PREPARSED_DATA data = nullptr;
    ASSERT_TRUE(HidD_GetPreparsedData(h, &data));
    // Counts preparsed blocks handed out and not yet freed.
    EXPECT_EQ(1u, vxsim::LivePreparsedData());
    HIDP_CAPS caps = {};
    ASSERT_EQ(HIDP_STATUS_SUCCESS, HidP_GetCaps(data, &caps));
    EXPECT_EQ(64, caps.InputReportByteLength);
    EXPECT_EQ(6, caps.OutputReportByteLength);
    EXPECT_EQ(5, caps.FeatureReportByteLength);
    EXPECT_EQ(0xFF00, caps.UsagePage);
    EXPECT_TRUE(HidD_FreePreparsedData(data));
    EXPECT_EQ(0u, vxsim::LivePreparsedData());
    // After the free, the same pointer is refused by HidP_GetCaps and by a second free.
    EXPECT_EQ(HIDP_STATUS_INVALID_PREPARSED_DATA, HidP_GetCaps(data, &caps));
    EXPECT_FALSE(HidD_FreePreparsedData(data));

    // Faults on request: no preparsed data at all, or data the parser refuses.
    dev.endpoint->SetPreparsed(vxsim::HidEndpoint::Preparsed::kMissing);
    data = nullptr;
    EXPECT_FALSE(HidD_GetPreparsedData(h, &data));
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
    dev.endpoint->SetPreparsed(vxsim::HidEndpoint::Preparsed::kInvalid);
    ASSERT_TRUE(HidD_GetPreparsedData(h, &data));
    EXPECT_EQ(HIDP_STATUS_INVALID_PREPARSED_DATA, HidP_GetCaps(data, &caps));
    EXPECT_TRUE(HidD_FreePreparsedData(data));
    CloseHandle(h);
}

TEST_F(HidMachine, ReportsAreRecordedKeptByIdAndCheckedAgainstTheirLengths) {
    vxsim::HidSpec spec;
    spec.inputReportLength = 3;
    spec.outputReportLength = 6;
    spec.featureReportLength = 5;
    vxsim::HidDevice dev = Add(1, spec);
    HANDLE h = OpenHid(dev.devicePath);

    BYTE out1[6] = {0xF1, 0x34, 0x12, 0x78, 0x56, 0xD0};
    BYTE out2[6] = {0xF1, 0x34, 0x12, 0x78, 0x56, 0xD1};
    EXPECT_TRUE(HidD_SetOutputReport(h, out1, 6));
    EXPECT_TRUE(HidD_SetOutputReport(h, out2, 6));
    // Both sends are kept in order with all their bytes, so reports differing only in the last
    // byte stay distinguishable.
    EXPECT_EQ((std::vector<std::vector<BYTE>>{{out1, out1 + 6}, {out2, out2 + 6}}),
              dev.endpoint->OutputReports());

    BYTE feature[5] = {0x10, 1, 2, 3, 4};
    EXPECT_TRUE(HidD_SetFeature(h, feature, 5));
    // Only the report ID byte is set; the call fills the rest with what SetFeature stored for ID
    // 0x10, while ID 0x22, never set, fails with ERROR_GEN_FAILURE.
    BYTE back[5] = {0x10};
    EXPECT_TRUE(HidD_GetFeature(h, back, 5));
    EXPECT_EQ(0, std::memcmp(feature, back, 5));
    BYTE unknown[5] = {0x22};
    EXPECT_FALSE(HidD_GetFeature(h, unknown, 5));
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());

    // Shorter than the report: refused; the caller's length is what reaches the driver.
    EXPECT_FALSE(HidD_SetFeature(h, feature, 4));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(HidD_SetOutputReport(h, out1, 5));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    // Input reports answer with the latest one of that ID.
    dev.endpoint->PushInputReport({0x01, 0xAA, 0xBB});
    BYTE input[3] = {0x01};
    EXPECT_TRUE(HidD_GetInputReport(h, input, 3));
    EXPECT_EQ(0xBB, input[2]);
    dev.endpoint->SetInputReportState({0x02, 0x55});
    BYTE input2[3] = {0x02, 9, 9};
    EXPECT_TRUE(HidD_GetInputReport(h, input2, 3));
    EXPECT_EQ((std::vector<BYTE>{0x02, 0x55, 0x00}), std::vector<BYTE>(input2, input2 + 3));

    // The last request is the GetInputReport just made and carries the caller's full three-byte
    // buffer.
    const std::vector<vxsim::HidRequest> requests = dev.endpoint->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(vxsim::HidRequest::kGetInputReport, requests.back().kind);
    EXPECT_EQ(3u, requests.back().buffer.size());

    // A report call failing on request.
    vxsim::FailRequests(dev.devicePath, IOCTL_HID_SET_OUTPUT_REPORT, ERROR_GEN_FAILURE, 1);
    EXPECT_FALSE(HidD_SetOutputReport(h, out1, 6));
    EXPECT_TRUE(HidD_SetOutputReport(h, out1, 6));
    CloseHandle(h);

    // Not a HID collection, or no handle at all.
    EXPECT_FALSE(HidD_SetFeature(INVALID_HANDLE_VALUE, feature, 5));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

// The class driver takes report buffers of the collection's length of their kind: a shorter one,
// or a longer one to send, is refused, and the device sees nothing of it; a longer one to fetch
// into gets the report. (Wine's class driver answers the same where it can show it: see the HID
// agent's checks against the system.)
TEST_F(HidMachine, ReportBuffersAreTheCollectionsReportLength) {
    vxsim::HidSpec spec;
    spec.inputReportLength = 3;
    spec.outputReportLength = 65;
    spec.featureReportLength = 5;
    vxsim::HidDevice dev = Add(1, spec);
    dev.endpoint->SetFeatureReport({0x10, 1, 2, 3, 4});
    dev.endpoint->SetInputReportState({0x10, 7, 8});
    HANDLE h = OpenHid(dev.devicePath);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    // Each case pairs a report call with the collection's length for that kind and whether a
    // longer buffer is taken; only the two fetch calls take longer ones.
    struct Case {
        const char* call;
        BOOLEAN(WINAPI* fn)(HANDLE, PVOID, ULONG);
        ULONG length;  // the collection's
        bool bLongerTaken;
    } cases[] = {
        {"HidD_SetFeature", HidD_SetFeature, 5, false},
        {"HidD_GetFeature", HidD_GetFeature, 5, true},
        {"HidD_SetOutputReport", HidD_SetOutputReport, 65, false},
        {"HidD_GetInputReport", HidD_GetInputReport, 3, true},
    };
    for (const Case& c : cases) {
        // Sizes around the length; for the feature get, with length 5: 4 and 1 are refused, while
        // 5, 6 and 200 are taken; for the feature set only 5 is taken. Byte 0 is 0x10, the ID both
        // preset reports use.
        for (ULONG size : std::vector<ULONG>{c.length - 1, 1, c.length, c.length + 1, 200}) {
            std::vector<BYTE> buffer(size, 0);
            buffer[0] = 0x10;
            const size_t before = dev.endpoint->Requests().size();
            const bool bTaken = size == c.length || (size > c.length && c.bLongerTaken);
            EXPECT_EQ(bTaken, c.fn(h, buffer.data(), size) != FALSE) << c.call << " " << size;
            if (!bTaken) {
                EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError())
                    << c.call << " " << size;
            }
            // A refused call must add no request and a taken one exactly one, which shows refusals
            // never reach the device.
            EXPECT_EQ(before + (bTaken ? 1 : 0), dev.endpoint->Requests().size())
                << c.call << " " << size;
            // The input case is picked out by its function pointer; only the three report bytes
            // are checked, not the tail of longer buffers.
            if (bTaken && c.fn == HidD_GetInputReport) {
                EXPECT_EQ((std::vector<BYTE>{0x10, 7, 8}),
                          std::vector<BYTE>(buffer.begin(), buffer.begin() + 3));
            }
        }
    }
    // A kind of report the collection has none of.
    vxsim::HidSpec bare;
    // An output length of 0 means the collection has no output report, so even a six-byte buffer
    // is refused with ERROR_INVALID_PARAMETER.
    bare.outputReportLength = 0;
    vxsim::HidDevice none = Add(2, bare);
    HANDLE hNone = OpenHid(none.devicePath);
    BYTE six[6] = {0x10};
    EXPECT_FALSE(HidD_SetOutputReport(hNone, six, 6));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    CloseHandle(hNone);
    CloseHandle(h);
}

// A device whose report descriptor declares two top-level collections: one USB device, a node,
// an interface and an endpoint per collection, whose instances differ in their last digit only.
TEST_F(HidMachine, CollectionsOfOneDeviceShowAsNodesOfTheirOwn) {
    vxsim::HidSpec spec;
    spec.wVendorId = 0x046D;
    spec.wProductId = 0xC52B;
    vxsim::HidCollectionSpec keyboard;
    keyboard.usagePage = 0x0001;
    keyboard.usage = 0x0006;
    keyboard.outputReportLength = 2;
    vxsim::HidCollectionSpec vendor;
    vendor.inputReportLength = 65;
    vendor.outputReportLength = 65;
    vendor.featureReportLength = 0;
    // Collections come back in the order given; their paths carry col01 and col02 and their
    // instances end 0000 and 0001.
    const std::vector<vxsim::HidDevice> cols =
        vxsim::AddHidCollections(m_hc.rootHub, 2, spec, {keyboard, vendor});
    ASSERT_EQ(2u, cols.size());
    const std::string guid = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    EXPECT_EQ("\\\\?\\hid#vid_046d&pid_c52b&col01#7&1a2b3c4d&0&0000" + guid, cols[0].devicePath);
    EXPECT_EQ("\\\\?\\hid#vid_046d&pid_c52b&col02#7&1a2b3c4d&0&0001" + guid, cols[1].devicePath);
    EXPECT_EQ((std::vector<std::string>{cols[0].devicePath, cols[1].devicePath}), HidPaths());
    EXPECT_EQ("HID\\VID_046D&PID_C52B&COL02\\7&1a2b3c4d&0&0001", cols[1].instanceId);
    // Only the first two hardware IDs carry Col02; the usage IDs show FF00 and 0001, because the
    // vendor collection sets no usage page of its own.
    EXPECT_EQ(
        (std::vector<std::string>{"HID\\VID_046D&PID_C52B&REV_0100&Col02",
                                  "HID\\VID_046D&PID_C52B&Col02", "HID\\VID_046D&UP:FF00_U:0001",
                                  "HID_DEVICE_UP:FF00_U:0001", "HID_DEVICE_UP:FF00", "HID_DEVICE"}),
        MultiString("SYSTEM\\CurrentControlSet\\Enum\\" + cols[1].instanceId, "HardwareID"));

    // Both hang under the one USB device on the port.
    for (const vxsim::HidDevice& col : cols) {
        DEVINST node = 0, parent = 0;
        ASSERT_EQ(CR_SUCCESS, CM_Locate_DevNodeA(&node, const_cast<char*>(col.instanceId.c_str()),
                                                 CM_LOCATE_DEVNODE_NORMAL));
        ASSERT_EQ(CR_SUCCESS, CM_Get_Parent(&parent, node, 0));
        EXPECT_EQ(cols[0].usb.instanceId, InstanceOf(parent));
    }

    // Each collection answers with its own capabilities.
    HANDLE h = OpenHid(cols[1].devicePath);
    PHIDP_PREPARSED_DATA data = nullptr;
    ASSERT_TRUE(HidD_GetPreparsedData(h, &data));
    HIDP_CAPS caps = {};
    ASSERT_EQ(HIDP_STATUS_SUCCESS, HidP_GetCaps(data, &caps));
    EXPECT_EQ(65, caps.InputReportByteLength);
    EXPECT_EQ(0, caps.FeatureReportByteLength);
    EXPECT_EQ(0xFF00, caps.UsagePage);
    HidD_FreePreparsedData(data);
    CloseHandle(h);

    // A composite device's function carries its interface number before the collection's.
    vxsim::HidSpec function = spec;
    function.interfaceNumber = 2;
    // The instance is given as a prefix ending in '&'; the collection's index is appended to it,
    // giving 0001 for the second collection.
    function.instance = "8&2f8b4d4c&0&";
    const std::vector<vxsim::HidDevice> fcols =
        vxsim::AddHidCollections(m_hc.rootHub, 3, function, {keyboard, vendor});
    EXPECT_EQ("\\\\?\\hid#vid_046d&pid_c52b&mi_02&col02#8&2f8b4d4c&0&0001" + guid,
              fcols[1].devicePath);

    // Removing the first device's collections leaves only the composite's two paths, and opening a
    // removed path fails.
    vxsim::RemoveHidCollections(cols);
    EXPECT_EQ((std::vector<std::string>{fcols[0].devicePath, fcols[1].devicePath}), HidPaths());
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenHid(cols[0].devicePath));
}

// A collection that runs for days keeps the latest requests, not every one.
TEST_F(HidMachine, LongRunKeepsTheLatestRequestsOnly) {
    vxsim::HidSpec spec;
    spec.outputReportLength = 3;
    vxsim::HidDevice dev = Add(1, spec);
    HANDLE h = OpenHid(dev.devicePath);
    // 20000 sends, more than the 8192 requests the log may keep; the last one kept must be report
    // 19999, whose bytes are 0x1F and 0x4E.
    for (int i = 0; i < 20000; ++i) {
        BYTE report[3] = {0x01, static_cast<BYTE>(i), static_cast<BYTE>(i >> 8)};
        ASSERT_TRUE(HidD_SetOutputReport(h, report, 3));
    }
    CloseHandle(h);
    const std::vector<vxsim::HidRequest> requests = dev.endpoint->Requests();
    EXPECT_LE(requests.size(), 8192u);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ((std::vector<BYTE>{0x01, 19999 & 0xFF, 19999 >> 8}), requests.back().buffer);
}

TEST_F(HidMachine, InputReportsReachEveryHandleInOrderAndQueueUntilRead) {
    vxsim::HidSpec spec;
    spec.inputReportLength = 4;
    // Each handle queues at most three unread reports, dropping the oldest when a fourth arrives.
    spec.inputBuffers = 3;
    vxsim::HidDevice dev = Add(1, spec);
    HANDLE a = OpenHid(dev.devicePath);
    HANDLE b = OpenHid(dev.devicePath);
    ASSERT_NE(INVALID_HANDLE_VALUE, b);

    Read pending(4);
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), pending.Start(a));
    // The five pushes arrive while a's read is pending: report 1 completes that read, the rest
    // queue.
    for (BYTE i = 1; i <= 5; ++i) dev.endpoint->PushInputReport({0x01, i});
    ASSERT_TRUE(pending.Done());
    EXPECT_EQ(1, pending.buffer[1]);

    // Handle a took report 1 in flight and keeps the last three of the four that followed; b,
    // which never read, keeps the same three: 2 reports dropped there, 1 here.
    Read wide(12);
    DWORD bytes = 0;
    // Twelve bytes fit three four-byte reports and they are already queued, so the read completes
    // at once, with the report numbers at offsets 1, 5 and 9.
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), wide.Start(a));
    EXPECT_EQ(ERROR_SUCCESS, wide.Result(&bytes));
    EXPECT_EQ(12u, bytes);
    EXPECT_EQ((std::vector<BYTE>{3, 4, 5}),
              (std::vector<BYTE>{wide.buffer[1], wide.buffer[5], wide.buffer[9]}));
    Read fromB(4);
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), fromB.Start(b));
    EXPECT_EQ(3, fromB.buffer[1]);
    // One report dropped on a and two on b.
    EXPECT_EQ(3u, dev.endpoint->DroppedReports());

    // A buffer shorter than the report is refused at once.
    Read tooShort(3);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_USER_BUFFER), tooShort.Start(a));
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(HidMachine, HandlesHonourShareModes) {
    vxsim::HidDevice dev = Add(1);
    // Share mode 0 makes the handle exclusive, so the next open fails with
    // ERROR_SHARING_VIOLATION.
    HANDLE exclusive = OpenHid(dev.devicePath, 0);
    ASSERT_NE(INVALID_HANDLE_VALUE, exclusive);
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenHid(dev.devicePath));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), GetLastError());
    CloseHandle(exclusive);
    HANDLE shared = OpenHid(dev.devicePath);
    ASSERT_NE(INVALID_HANDLE_VALUE, shared);
    // Refused because the existing handle has write access that a FILE_SHARE_READ opener does not
    // share; the refused open is not counted as a handle.
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenHid(dev.devicePath, FILE_SHARE_READ));
    EXPECT_EQ(1u, dev.endpoint->OpenHandles());
    CloseHandle(shared);
    EXPECT_EQ(0u, dev.endpoint->OpenHandles());
}

TEST_F(HidMachine, UnplugEndsTheReadInFlightAndLaterReadsFailAtOnce) {
    vxsim::HidDevice dev = Add(1);
    HANDLE h = OpenHid(dev.devicePath);
    Read read;
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), read.Start(h));
    // The unplug completes the pending read with ERROR_DEVICE_NOT_CONNECTED. Later reads fail in
    // ReadFile itself, so their event is never signalled.
    vxsim::RemoveHidDevice(dev);
    ASSERT_TRUE(read.Done());
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), read.Result());

    Read later;
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), later.Start(h));
    EXPECT_FALSE(later.Done(0));
    BYTE report[6] = {0xF1};
    EXPECT_FALSE(HidD_SetOutputReport(h, report, 6));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED), GetLastError());
    EXPECT_TRUE(HidPaths().empty());
    EXPECT_EQ(INVALID_HANDLE_VALUE, OpenHid(dev.devicePath));
    CloseHandle(h);
}

TEST_F(HidMachine, HeldCancellationKeepsTheReadInFlightAndReuseOfItsRecordIsCounted) {
    vxsim::HidDevice dev = Add(1);
    HANDLE h = OpenHid(dev.devicePath);
    // With cancellations held, CancelIo is recorded but the read stays pending, so the non-waiting
    // result is ERROR_IO_INCOMPLETE.
    dev.endpoint->HoldCancellations(true);
    Read read;
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), read.Start(h));
    EXPECT_TRUE(CancelIo(h));
    EXPECT_EQ(1u, dev.endpoint->Cancellations());
    EXPECT_FALSE(read.Done(0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_INCOMPLETE), read.Result());

    // Starting again on the same record now is what a reader must never do.
    const size_t before = vxsim::OverlappedReuses();
    // Measured against the count before, so only this start on a record still in flight is
    // counted.
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), read.Start(h));
    EXPECT_EQ(before + 1, vxsim::OverlappedReuses());

    // Releasing the hold lets the held cancellation complete and signal the event; the later
    // CancelIo and the close end whatever is still pending, leaving no read in flight.
    dev.endpoint->HoldCancellations(false);
    ASSERT_TRUE(read.Done());
    CancelIo(h);
    CloseHandle(h);
    EXPECT_EQ(0u, dev.endpoint->ReadsInFlight());
}

TEST_F(HidMachine, ClosingTheHandleEndsItsReadsAsAborted) {
    vxsim::HidDevice dev = Add(1);
    HANDLE h = OpenHid(dev.devicePath);
    Read read;
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), read.Start(h));
    // Closing completes the pending read at once, so Done(0) succeeds without waiting and the
    // result is ERROR_OPERATION_ABORTED.
    CloseHandle(h);
    ASSERT_TRUE(read.Done(0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), read.Result());
    EXPECT_EQ(0u, dev.endpoint->ReadsInFlight());
}

TEST_F(HidMachine, ReadPickedToFailHasResetTheEventAndLeavesNothingInFlight) {
    vxsim::HidDevice dev = Add(1);
    HANDLE h = OpenHid(dev.devicePath);
    Read read;
    // The event is set beforehand so the check below shows the failed ReadFile reset it; the
    // record stays at STATUS_PENDING, with no read in flight and no request sent to the path.
    SetEvent(read.ov.hEvent);
    vxsim::FailNthFallibleCall(1);
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_DEVICE), read.Start(h));
    EXPECT_EQ("ReadFile", vxsim::PickedCall());
    vxsim::StopFallibleCalls();
    EXPECT_FALSE(read.Done(0));
    EXPECT_EQ(static_cast<ULONG_PTR>(STATUS_PENDING), read.ov.Internal);
    EXPECT_EQ(0u, dev.endpoint->ReadsInFlight());
    EXPECT_TRUE(vxsim::RequestsTo(dev.devicePath).empty());
    CloseHandle(h);
}

TEST(ManualClockWaits, TimedWaitEndsOnlyWhenTheClockPassesItsDeadline) {
    // On the manual clock a timed wait ends only when the clock is moved past its deadline.
    vxsim::UseManualClock(SYSTEMTIME{2024, 3, 2, 5, 14, 7, 9, 0});
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD result = 0xFFFF;
    std::thread waiter([&] { result = WaitForSingleObject(event, 300); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Spins for up to ten real seconds until the waiter thread has registered its 300 ms wait.
    while (vxsim::TimedWaiters() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(1u, vxsim::TimedWaiters()) << "the waiter never started waiting";
    // 299 ms leaves the wait one short of its deadline, so it is still registered; the Sleep(1)
    // below moves the clock to 300 and ends it with WAIT_TIMEOUT.
    vxsim::AdvanceClock(299);
    EXPECT_EQ(1u, vxsim::TimedWaiters());
    Sleep(1);  // Sleep on the manual clock moves it too
    waiter.join();
    EXPECT_EQ(WAIT_TIMEOUT, result);
    EXPECT_EQ(0u, vxsim::TimedWaiters());

    // A wait that is satisfied ends without the clock moving.
    std::thread setter([&] { SetEvent(event); });
    // The setter signals the event, so this wait returns WAIT_OBJECT_0 though the clock never
    // moves.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 300));
    setter.join();
    CloseHandle(event);
}

TEST(HidScenario, SectionsBuildCollectionsThatPlugLaterWithInterfaceNotices) {
    // Static because the window procedure is a captureless lambda converted to WNDPROC, so it can
    // reach only statics.
    static std::vector<std::string> s_notices;
    s_notices.clear();
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_DEVICECHANGE) {
            // lParam points to a broadcast header; only interface notices are kept, each as the
            // wParam value, a space and the interface path.
            const auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(l);
            if (hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE)
                s_notices.push_back(
                    std::to_string(w) + " " +
                    reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(l)->dbcc_name);
        }
        return DefWindowProcA(h, m, w, l);
    };
    wc.lpszClassName = "HidListener";
    ASSERT_NE(0, RegisterClassExA(&wc));
    HWND hwnd =
        CreateWindowExA(0, "HidListener", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_HID;
    // Window-handle notifications filtered to the HID interface class.
    ASSERT_NE(nullptr, RegisterDeviceNotificationA(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE));

    vxsim::UseManualClock(SYSTEMTIME{2024, 3, 2, 5, 14, 7, 9, 0});
    const std::string file = ::testing::TempDir() + "hid_scenario.ini";
    // The section plugs the device at 100 and unplugs it at 200 on the manual clock, so right
    // after loading no HID path exists.
    std::ofstream(file) << "[Hid.remote]\nVID=2345\nPID=6789\nPort=3\nInterface=1\n"
                           "Instance=8&abc&0&0000\nInputLength=64\nPlugAt=100\nUnplugAt=200\n";
    std::string error;
    ASSERT_TRUE(vxsim::LoadScenario(file, &error)) << error;
    EXPECT_TRUE(HidPaths().empty());
    // Messages are dispatched until the 300 ms timer's WM_TIMER arrives; by then the arrival and
    // removal notices for the plug at 100 and the unplug at 200 have both been dispatched.
    SetTimer(hwnd, 1, 300, nullptr);
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0 && msg.message != WM_TIMER) DispatchMessageA(&msg);
    const std::string path =
        "\\\\?\\hid#vid_2345&pid_6789&mi_01#8&abc&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    EXPECT_EQ((std::vector<std::string>{std::to_string(DBT_DEVICEARRIVAL) + " " + path,
                                        std::to_string(DBT_DEVICEREMOVECOMPLETE) + " " + path}),
              s_notices);
    // After the run the scenario still lists the device by its section name, with present false
    // and the input length given by InputLength.
    const std::vector<vxsim::ScenarioHid> hids = vxsim::ScenarioHidDevices();
    ASSERT_EQ(1u, hids.size());
    EXPECT_EQ("remote", hids[0].name);
    EXPECT_FALSE(hids[0].present);
    EXPECT_EQ(64, hids[0].device.endpoint->Spec().inputReportLength);

    // Reset clears the machine before the second load; an InputLength of 5000 makes LoadScenario
    // fail with an error that mentions report lengths.
    vxsim::Reset();
    std::ofstream(file, std::ios::trunc) << "[Hid.bad]\nPort=4\nInputLength=5000\n";
    EXPECT_FALSE(vxsim::LoadScenario(file, &error));
    EXPECT_NE(std::string::npos, error.find("report lengths")) << error;
    std::remove(file.c_str());
}

}  // namespace
