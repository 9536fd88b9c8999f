// The HID family's framework pieces on the simulated machine: serial numbers cut from device
// paths, the one interface class, identification by search parameter with the notices the
// device sees, VerifyDevice, a refresh's notice order, and the whole way from
// CreateHidDeviceAgent to reports polled from another thread while the reader runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QXHidDeviceAgent.h"
#include "QXHidDeviceAuthorize.h"
#include "QXHidDeviceEnumerator.h"
#include "hid_fixture.h"
#include "platform/sim/faults.h"

namespace {

using vxtest::HidRecord;
using vxtest::Notices;
using vxtest::ProbedHidDevice;

const char kGuidSuffix[] = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";

UsbAgentConfig HidConfig(int nSearchParam = 0) {
    UsbAgentConfig config;
    config.nDeviceType = QXUSB_DEVTYPE_HID;
    config.nSearchParam = nSearchParam;
    config.pFilter = nullptr;
    return config;
}

class HidAgentTest : public vxtest::HidMachineFixture {
protected:
    // A HID interface at exactly this path, served by a collection with these ids.
    void ListPath(const std::string& path, WORD wVid = 0x1234, WORD wPid = 0x5678) {
        vxsim::HidSpec spec;
        spec.wVendorId = wVid;
        spec.wProductId = wPid;
        vxsim::AddDeviceInterface(GUID_DEVINTERFACE_HID, path, vxsim::RootDevNode());
        vxsim::BindEndpoint(path, std::make_shared<vxsim::HidEndpoint>(spec));
    }

    // The records the enumerator makes, as "serial vid pid".
    static std::vector<std::string> Records(const UsbAgentConfig& config) {
        std::vector<std::string> out;
        C_QXHidDeviceEnumerator enumerator(&config);
        if (!enumerator.Reset()) return out;
        for (I_QXUsbDeviceInfo* piInfo = enumerator.Next(); piInfo != nullptr;
             piInfo = enumerator.Next()) {
            char szIds[32];
            std::snprintf(szIds, sizeof(szIds), " %04X %04X %d %d", piInfo->GetVid(),
                          piInfo->GetPid(), piInfo->GetDeviceType(), piInfo->GetSearchParam());
            out.push_back(piInfo->GetSerialNumber() + std::string(szIds));
            delete static_cast<C_QXUsbDeviceInfo*>(piInfo);
        }
        return out;
    }
};

TEST_F(HidAgentTest, SerialNumbersAreCutFromTheDevicePath) {
    const std::string guid = kGuidSuffix;
    struct Case {
        std::string path;
        const char* serial;  // null: no record
    } cases[] = {
        {"\\\\?\\hid#vid_1234&pid_5678#7&1a2b3c4d&0&0000" + guid, "7&1a2b3c4d&0&000"},
        // The function's serial runs into the class GUID.
        {"\\\\?\\hid#vid_1234&pid_5678&mi_01#8&abc&0&0000" + guid, "8&abc&0&0000#{4d"},
        // Fewer than 16 characters left after the '#': the whole rest.
        {"\\\\?\\hid#vid_1234&pid_5678#abc", "abc"},
        // "vid" is looked for as it is written.
        {"\\\\?\\hid#VID_1234&PID_5678#7&1a2b3c4d&0&0001" + guid, nullptr},
        // No '#' after the "vid".
        {"\\\\?\\hid#pid_5678&vid_1234", nullptr},
    };
    for (const Case& c : cases) {
        vxsim::Reset();
        ListPath(c.path);
        const std::vector<std::string> records = Records(HidConfig(2));
        if (c.serial == nullptr) {
            EXPECT_TRUE(records.empty()) << c.path;
        } else {
            EXPECT_EQ(std::vector<std::string>{std::string(c.serial) + " 1234 5678 3 2"}, records)
                << c.path;
        }
    }

    char szSerial[17];
    EXPECT_EQ(0, C_QXHidDeviceEnumerator::SerialFromPath(nullptr, szSerial));
    EXPECT_EQ('\0', szSerial[0]);
}

TEST_F(HidAgentTest, CollectionsThatDoNotOpenOrAnswerAreHandledAsTheyCome) {
    // Listed, but nothing answers at the path: no record.
    vxsim::AddDeviceInterface(GUID_DEVINTERFACE_HID,
                              std::string("\\\\?\\hid#vid_1111&pid_2222#gone") + kGuidSuffix,
                              vxsim::RootDevNode());
    // Opens but refuses the attributes request: a record without ids.
    const std::string mute = std::string("\\\\?\\hid#vid_3333&pid_4444#mute") + kGuidSuffix;
    vxsim::AddDeviceInterface(GUID_DEVINTERFACE_HID, mute, vxsim::RootDevNode());
    vxsim::BindEndpoint(mute, std::make_shared<vxsim::Endpoint>());
    vxsim::HidDevice plain = Plug(1);
    EXPECT_EQ((std::vector<std::string>{"mute#{4d1e55b2-f FFFF FFFF 3 0",
                                        "7&1a2b3c4d&0&000 1234 5678 3 0"}),
              Records(HidConfig()));
    // Every handle the enumerator opened is closed again.
    EXPECT_EQ(0u, plain.endpoint->OpenHandles());
    EXPECT_TRUE(plain.endpoint->Requests().empty());  // no report was exchanged
}

TEST_F(HidAgentTest, OneInterfaceClassOnly) {
    UsbAgentConfig config = HidConfig();
    C_QXHidDeviceEnumerator enumerator(&config);
    GUID guid = {};
    EXPECT_EQ(1, enumerator.GetInterfaceClass(0, &guid));
    EXPECT_TRUE(IsEqualGUID(GUID_DEVINTERFACE_HID, guid));
    EXPECT_EQ(0, enumerator.GetInterfaceClass(1, &guid));
    EXPECT_EQ(0, enumerator.GetInterfaceClass(-1, &guid));
}

TEST_F(HidAgentTest, AuthorizeAcceptsParametersZeroToTwoAndLeavesTheOpenStateAsFound) {
    struct Case {
        int nSearchParam;
        bool bOpen;
        int bAccepted;
        std::vector<BYTE> notices;  // after the test's own open, if any
    } cases[] = {
        {-1, false, 0, {0xD0, 0xD1}}, {0, false, 1, {0xD0, 0xD1}}, {2, false, 1, {0xD0, 0xD1}},
        {3, false, 0, {0xD0, 0xD1}},  {-1, true, 0, {0xD1, 0xD0}}, {0, true, 1, {0xD1, 0xD0}},
        {2, true, 1, {0xD1, 0xD0}},   {3, true, 0, {0xD1, 0xD0}},
    };
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nSearchParam) + (c.bOpen ? " open" : " closed"));
        vxsim::HidSpec spec;
        spec.featureReportLength = 6;
        vxsim::HidDevice dev = Plug(port++, spec);
        ProbedHidDevice* pDevice = new ProbedHidDevice(HidRecord(dev));
        pDevice->SetUseFeatureReport(1);
        if (c.bOpen) {
            ASSERT_EQ(USBDEV_OK, pDevice->Open());
        }
        const size_t nBefore = Notices(dev).size();

        UsbAgentConfig config = HidConfig(c.nSearchParam);
        C_QXHidDeviceAuthorize authorize(&config);
        EXPECT_EQ(c.bAccepted, authorize.Authorize(pDevice->GetDevice(), 1));

        const std::vector<BYTE> all = Notices(dev);
        EXPECT_EQ(c.notices, std::vector<BYTE>(all.begin() + nBefore, all.end()));
        EXPECT_EQ(c.bOpen ? 1 : 0, pDevice->IsOpen());
        // Accepted devices are switched to output/input reports.
        EXPECT_EQ(c.bAccepted ? 0 : 1, pDevice->UseFeature());
        pDevice->Release();
    }
}

// Identifying an open device re-opens it; a caller's reader must go on reading on the new
// handle, whatever the answer, and a device that was not reading is not made to read.
TEST_F(HidAgentTest, AuthorizeKeepsAReadingDeviceReading) {
    struct Case {
        int nSearchParam;
        bool bReading;
    } cases[] = {{0, true}, {3, true}, {0, false}};
    int port = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nSearchParam) + (c.bReading ? " reading" : " not reading"));
        vxsim::HidDevice dev = Plug(port++);
        ProbedHidDevice* pDevice = new ProbedHidDevice(HidRecord(dev));
        ASSERT_EQ(USBDEV_OK, pDevice->Open());
        if (c.bReading) {
            ASSERT_EQ(USBDEV_OK, pDevice->StartRead());
        }

        UsbAgentConfig config = HidConfig(c.nSearchParam);
        C_QXHidDeviceAuthorize authorize(&config);
        vxtest::MustReturn("Authorize", [&] { authorize.Authorize(pDevice->GetDevice(), 1); });
        EXPECT_EQ(1, pDevice->IsOpen());
        EXPECT_EQ(c.bReading, pDevice->ReaderThread() != nullptr);
        if (c.bReading) {
            dev.endpoint->PushInputReport({0x01, 0x5A});
            DWORD dwCount = 0;
            int nLength = 0;
            BYTE abReport[32] = {};
            EXPECT_TRUE(vxtest::WaitFor(
                [&] {
                    pDevice->CopyReadReport(abReport, sizeof(abReport), &nLength, &dwCount,
                                            nullptr);
                    return dwCount == 1;
                },
                "a report read on the new handle"));
            EXPECT_EQ(0x5A, abReport[1]);
        }
        vxtest::MustReturn("Release", [&] { pDevice->Release(); });
        EXPECT_EQ(0u, vxsim::RunningThreads());
        EXPECT_EQ(0u, dev.endpoint->OpenHandles());
    }
}

TEST_F(HidAgentTest, RefreshOpensIdentifiesAndClosesEachNewCollection) {
    vxsim::HidDevice first = Plug(1);
    vxsim::HidSpec other;
    other.wVendorId = 0xABCD;
    other.wProductId = 0x0001;
    other.interfaceNumber = 1;
    vxsim::HidDevice second = Plug(2, other);
    I_QXUsbDeviceAgent* piAgent = CreateHidDeviceAgent();
    ASSERT_NE(nullptr, piAgent);
    UsbAgentConfig config = HidConfig();
    ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&config));
    ASSERT_EQ(2, piAgent->GetDeviceCount());
    // Opened by the agent, re-opened by the identification, closed by the agent.
    EXPECT_EQ((std::vector<BYTE>{0xD0, 0xD1, 0xD0, 0xD1}), Notices(first));
    EXPECT_EQ((std::vector<BYTE>{0xD0, 0xD1, 0xD0, 0xD1}), Notices(second));
    EXPECT_EQ(0u, first.endpoint->OpenHandles());
    EXPECT_STREQ("7&1a2b3c4d&0&000", piAgent->GetDeviceInfo(0)->GetSerialNumber());
    EXPECT_STREQ("8&1a2b3c4e&0&000", piAgent->GetDeviceInfo(1)->GetSerialNumber());
    EXPECT_EQ(0xABCD, piAgent->GetDeviceInfo(1)->GetVid());
    EXPECT_EQ(1, piAgent->FindDevice("8&1A2B3C4E&0&000"));

    // A second refresh with the same configuration keeps both, identifying them again.
    ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&config));
    EXPECT_EQ(2, piAgent->GetDeviceCount());
    EXPECT_EQ(8u, Notices(first).size());

    // A search parameter outside 0 to 2 takes nothing.
    UsbAgentConfig refusing = HidConfig(3);
    ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&refusing));
    EXPECT_EQ(0, piAgent->GetDeviceCount());
    piAgent->Release();
}

TEST_F(HidAgentTest, VerifyDeviceReidentifiesTheHeldDevice) {
    Plug(1);
    I_QXUsbDeviceAgent* piAgent = CreateHidDeviceAgent();
    UsbAgentConfig config = HidConfig(1);
    ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&config));
    ASSERT_EQ(1, piAgent->GetDeviceCount());

    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, piAgent->VerifyDevice(-1));
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, piAgent->VerifyDevice(1));
    EXPECT_EQ(USBDEV_OK, piAgent->VerifyDevice(0));

    // The device's own record decides: another search parameter refuses, another type fails.
    C_QXUsbDeviceInfo* pInfo = static_cast<C_QXUsbDeviceInfo*>(piAgent->GetDeviceInfo(0));
    pInfo->SetSearchParam(3);
    EXPECT_EQ(USBDEV_ERR_UNAUTHORIZED, piAgent->VerifyDevice(0));
    pInfo->SetSearchParam(-1);
    EXPECT_EQ(USBDEV_ERR_UNAUTHORIZED, piAgent->VerifyDevice(0));
    pInfo->SetSearchParam(1);
    pInfo->SetDeviceType(QXUSB_DEVTYPE_MASS_STORAGE);
    EXPECT_EQ(USBDEV_ERR_FAILED, piAgent->VerifyDevice(0));
    EXPECT_EQ(1, piAgent->GetDeviceCount());  // verifying changes no context
    piAgent->Release();
}

// Verifying re-opens the collection. One that no longer opens (unplugged, or held
// exclusively elsewhere) is refused; a device the caller had open stays open on the handle it
// had, its reader still reading, and the device is told nothing.
TEST_F(HidAgentTest, VerifyDeviceRefusesACollectionThatNoLongerOpens) {
    struct Case {
        const char* what;
        bool bCallerOpen;
        bool bUnplug;  // else the next open is refused
    } cases[] = {{"closed, unplugged", false, true},
                 {"closed, open refused", false, false},
                 {"open and reading, unplugged", true, true},
                 {"open and reading, open refused", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vxsim::Reset();
        SetUp();
        vxsim::HidDevice dev = Plug(1);
        I_QXUsbDeviceAgent* piAgent = CreateHidDeviceAgent();
        UsbAgentConfig config = HidConfig();
        ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&config));
        ASSERT_EQ(USBDEV_OK, piAgent->VerifyDevice(0));
        I_QXUsbDevice* piDevice = nullptr;
        C_QXHidDevice* pDevice = nullptr;
        if (c.bCallerOpen) {
            ASSERT_EQ(USBDEV_OK, piAgent->OpenDevice(0, 1, &piDevice));
            void* pFace = nullptr;
            ASSERT_EQ(0, piDevice->QueryInterface(QXUSB_IID_HID, &pFace));
            pDevice = dynamic_cast<C_QXHidDevice*>(static_cast<I_QXHidDeviceEx*>(pFace));
            ASSERT_NE(nullptr, pDevice);
            ASSERT_EQ(USBDEV_OK, pDevice->StartRead());
            ASSERT_TRUE(vxtest::WaitFor(
                [&] { return vxsim::TimedWaiters() == 1 && dev.endpoint->ReadsInFlight() == 1; },
                "the reader waiting for a report"));
        }
        const size_t nNotices = Notices(dev).size();

        if (c.bUnplug) {
            vxsim::RemoveHidDevice(dev);
        } else {
            vxsim::FailFallibleCallsNamed("CreateFileA", 1);
        }
        vxtest::MustReturn("VerifyDevice",
                           [&] { EXPECT_EQ(USBDEV_ERR_UNAUTHORIZED, piAgent->VerifyDevice(0)); });
        vxsim::StopFallibleCalls();
        EXPECT_EQ(nNotices, Notices(dev).size());
        EXPECT_EQ(1, piAgent->GetDeviceCount());  // verifying changes no context

        if (c.bCallerOpen) {
            EXPECT_EQ(1, pDevice->IsOpen());
            EXPECT_EQ(1, pDevice->IsReading());
            if (!c.bUnplug) {
                EXPECT_EQ(1u, vxsim::RunningThreads());
                // Still reading on its handle.
                dev.endpoint->PushInputReport({0x01, 0x77});
                EXPECT_TRUE(vxtest::WaitFor([&] { return pDevice->GetReadLength() == 9; },
                                            "a report read on the old handle"));
                EXPECT_EQ(USBDEV_OK, piAgent->VerifyDevice(0));  // and identified again
            }
            piDevice->Release();
        }
        vxtest::MustReturn("Release", [&] { piAgent->Release(); });
        EXPECT_EQ(0u, vxsim::RunningThreads());
        EXPECT_EQ(0u, dev.endpoint->OpenHandles());
    }
}

// The top-level collections of one device ("&col01", "&col02") share the 16 characters of
// their paths kept as serial number: both are listed, kept across refreshes, and each opens
// its own collection.
TEST_F(HidAgentTest, CollectionsOfOneDeviceAreListedBothThoughTheyShareTheirSerial) {
    vxsim::HidCollectionSpec first, second;
    second.outputReportLength = 65;
    const std::vector<vxsim::HidDevice> cols =
        vxsim::AddHidCollections(m_hc.rootHub, 1, vxsim::HidSpec(), {first, second});
    I_QXUsbDeviceAgent* piAgent = CreateHidDeviceAgent();
    UsbAgentConfig config = HidConfig();
    ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&config));
    ASSERT_EQ(2, piAgent->GetDeviceCount());
    for (int i = 0; i < 2; ++i) {
        EXPECT_STREQ("7&1a2b3c4d&0&000", piAgent->GetDeviceInfo(i)->GetSerialNumber());
        EXPECT_EQ(cols[i].devicePath,
                  static_cast<C_QXUsbDeviceInfo*>(piAgent->GetDeviceInfo(i))->GetDevicePath());
        EXPECT_EQ((std::vector<BYTE>{0xD0, 0xD1, 0xD0, 0xD1}), Notices(cols[i]));
    }
    EXPECT_EQ(0, piAgent->FindDevice("7&1a2b3c4d&0&000"));  // the first of them answers

    // Held open or closed, each is found again as itself.
    I_QXUsbDevice* piSecond = nullptr;
    ASSERT_EQ(USBDEV_OK, piAgent->OpenDevice(1, 1, &piSecond));
    EXPECT_EQ(5u, Notices(cols[1]).size());
    ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&config));
    EXPECT_EQ(2, piAgent->GetDeviceCount());
    EXPECT_EQ(8u, Notices(cols[0]).size());  // re-identified (it was closed)
    EXPECT_EQ(5u, Notices(cols[1]).size());  // held open: taken as present without I/O
    piSecond->Release();

    // One of them gone: the other stays.
    vxsim::RemoveDeviceInterface(cols[0].devicePath);
    vxsim::UnbindEndpoint(cols[0].devicePath);
    ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&config));
    ASSERT_EQ(1, piAgent->GetDeviceCount());
    EXPECT_EQ(cols[1].devicePath,
              static_cast<C_QXUsbDeviceInfo*>(piAgent->GetDeviceInfo(0))->GetDevicePath());
    piAgent->Release();
}

TEST_F(HidAgentTest, VerifyDeviceBeforeAnyIndexTestTakesNoLock) {
    I_QXUsbDeviceAgent* piAgent = CreateHidDeviceAgent();
    std::atomic<bool> bHeld(false), bDone(false);
    std::thread holder([&] {
        C_QXUsbDeviceAgentThreadLock lock;
        bHeld = true;
        while (!bDone) std::this_thread::yield();
    });
    ASSERT_TRUE(vxtest::WaitFor([&] { return bHeld.load(); }, "the lock taken elsewhere"));
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, piAgent->VerifyDevice(-1));
    bDone = true;
    holder.join();
    piAgent->Release();
}

TEST_F(HidAgentTest, ReportsArriveInOrderThroughTheConsistentCopyWhileTheReaderRuns) {
    vxsim::HidSpec spec;
    spec.inputReportLength = 20;
    vxsim::HidDevice dev = Plug(3, spec);
    I_QXUsbDeviceAgent* piAgent = CreateHidDeviceAgent();
    UsbAgentConfig config = HidConfig();
    ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&config));
    I_QXUsbDevice* piDevice = nullptr;
    ASSERT_EQ(USBDEV_OK, piAgent->OpenDevice(0, 1, &piDevice));
    void* pFace = nullptr;
    ASSERT_EQ(0, piDevice->QueryInterface(QXUSB_IID_HID, &pFace));
    I_QXHidDeviceEx* piHid = static_cast<I_QXHidDeviceEx*>(pFace);
    ASSERT_EQ(USBDEV_OK, piHid->StartRead());

    // Another thread polls as fast as it can; every report it sees must be whole: report n is
    // twenty bytes of n, so a copy mixing two reports shows.
    const int kReports = 200;
    std::atomic<int> nSeen(0), nTorn(0), nOutOfOrder(0);
    std::atomic<bool> bStop(false);
    std::thread poller([&] {
        DWORD dwLast = 0;
        int nLastValue = 0;
        while (!bStop) {
            BYTE abReport[32];
            int nLength = 0;
            DWORD dwCount = 0;
            if (piHid->CopyReadReport(abReport, sizeof(abReport), &nLength, &dwCount, nullptr) !=
                USBDEV_OK)
                continue;
            if (dwCount == dwLast) continue;
            dwLast = dwCount;
            if (nLength != 20) ++nTorn;
            for (int i = 1; i < nLength; ++i)
                if (abReport[i] != abReport[1]) ++nTorn;
            if (abReport[1] <= nLastValue) ++nOutOfOrder;
            nLastValue = abReport[1];
            nSeen = abReport[1];
        }
    });
    for (int n = 1; n <= kReports; ++n) {
        dev.endpoint->PushInputReport(std::vector<BYTE>(20, static_cast<BYTE>(n)));
        // The next report once this one reached the caller: none is overtaken in the queue.
        ASSERT_TRUE(
            vxtest::WaitFor([&] { return nSeen.load() == n; }, "report " + std::to_string(n)));
    }
    bStop = true;
    poller.join();
    EXPECT_EQ(0, nTorn.load());
    EXPECT_EQ(0, nOutOfOrder.load());
    vxtest::MustReturn("StopRead", [&] { EXPECT_EQ(USBDEV_OK, piHid->StopRead()); });
    EXPECT_EQ(0u, vxsim::RunningThreads());
    EXPECT_EQ(0u, vxsim::OverlappedReuses());

    piDevice->Release();
    piAgent->Release();
    EXPECT_EQ(0u, dev.endpoint->OpenHandles());
}

}  // namespace
