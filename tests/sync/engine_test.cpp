// The clock engine on the simulated machine, manual clock: gadgets whose commands take a given
// time to arrive, the engine's results held against what each gadget recorded (the time each
// command carried and the moment it arrived).
#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QXUsbDeviceTopology.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim.h"
#include "platform/sim/storage.h"
#include "sync/SyncEngine.h"

namespace {

constexpr LONGLONG kMs = 10000;  // 100-ns units

// 2026-12-13 10:00:00.250: a quarter second past a boundary.
constexpr SYSTEMTIME kStart = {2026, 12, 0, 13, 10, 0, 0, 250};

class SyncEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        vxsim::UseManualClock(kStart);
        vxsim::HostControllerSpec hc;
        hc.rootHubPorts = 8;
        m_hc = vxsim::AddHostController(hc);
        m_filter = MassStorageFilter();
        std::memset(&m_filter, 0, sizeof(m_filter));
        m_filter.bMatchIdentity = 1;
        std::strcpy(m_filter.szVendor, "ZEPHARO");
        std::strcpy(m_filter.szProduct, "USB-MSDC DISK A");
        m_config.nDeviceType = QXUSB_DEVTYPE_MASS_STORAGE;
        m_config.nSearchParam = 0;
        m_config.pFilter = &m_filter;
        GetUsbDeviceTopology()->Invalidate();
    }
    void TearDown() override {
        for (I_QXMassStorageDevice* piDevice : m_devices) piDevice->Release();
        m_devices.clear();
        m_gadgets.clear();
        if (m_piAgent != nullptr) m_piAgent->Release();
        m_piAgent = nullptr;
    }

    // A fresh machine for the next case of a table.
    void Renew() {
        TearDown();
        vxsim::Reset();
        SetUp();
    }

    // n gadgets, eight to a hub, each command taking `to` to arrive (plus up to `jitter`) and
    // `back` to come back; opened through an agent as the program opens them.
    void PlugAndOpen(int n, LONGLONG to, LONGLONG back, LONGLONG jitter = 0) {
        std::vector<vxsim::Hub> hubs;
        for (int i = 0; i < n; ++i) {
            if (i % 8 == 0) {
                vxsim::HubSpec hub;
                hub.numberOfPorts = 8;
                hubs.push_back(vxsim::AddHub(m_hc.rootHub, i / 8 + 1, hub));
            }
            vxsim::StorageSpec spec;
            spec.serial = "VX" + std::to_string(1000000000 + i);
            vxsim::StorageDevice dev = vxsim::AddStorageDevice(hubs.back(), i % 8 + 1, spec);
            dev.target->SetCommandLatency(static_cast<ULONGLONG>(to), static_cast<ULONGLONG>(back),
                                          static_cast<ULONGLONG>(jitter));
            m_gadgets.push_back(dev);
        }
        m_piAgent = CreateMassStorageDeviceAgent();
        ASSERT_NE(nullptr, m_piAgent);
        ASSERT_EQ(USBDEV_OK, m_piAgent->RefreshDevices(&m_config));
        ASSERT_EQ(n, m_piAgent->GetDeviceCount());
        for (int i = 0; i < n; ++i) {
            I_QXUsbDevice* piDevice = nullptr;
            ASSERT_EQ(USBDEV_OK, m_piAgent->OpenDevice(i, 1, &piDevice));
            void* pFace = nullptr;
            ASSERT_EQ(0, piDevice->QueryInterface(QXUSB_IID_MASS_STORAGE, &pFace));
            m_devices.push_back(static_cast<I_QXMassStorageDevice*>(pFace));
        }
    }

    // The simulated gadget behind an engine result.
    const vxsim::StorageDevice& GadgetOf(const tagSyncResult& r) const {
        for (const vxsim::StorageDevice& dev : m_gadgets)
            if (strncasecmp(dev.instance.c_str(), r.szSerial, 12) == 0) return dev;
        ADD_FAILURE() << "no gadget " << r.szSerial;
        return m_gadgets.front();
    }

    static std::vector<BYTE> Carried(const vxsim::ClockCommand& c) {
        return {static_cast<BYTE>(c.carried.wYear >> 8), static_cast<BYTE>(c.carried.wYear),
                static_cast<BYTE>(c.carried.wMonth),     static_cast<BYTE>(c.carried.wDay),
                static_cast<BYTE>(c.carried.wHour),      static_cast<BYTE>(c.carried.wMinute),
                static_cast<BYTE>(c.carried.wSecond)};
    }

    vxsim::HostController m_hc;
    MassStorageFilter m_filter;
    UsbAgentConfig m_config;
    I_QXUsbDeviceAgent* m_piAgent = nullptr;
    std::vector<vxsim::StorageDevice> m_gadgets;
    std::vector<I_QXMassStorageDevice*> m_devices;
};

// Every gadget of 1, 8 and 32, each command 2 to 2.5 ms on the way there and 1 ms back: after
// the first pass (which learns the latency) each command arrives within 10 ms of its second
// boundary, as the gadget itself measures it, and the engine's expectation agrees with the
// gadget to the millisecond.
TEST_F(SyncEngineTest, EveryGadgetOfAFleetIsSetWithinTheBoundOfItsOwnBoundary) {
    for (int n : {1, 8, 32}) {
        SCOPED_TRACE(n);
        Renew();
        PlugAndOpen(n, 2 * kMs, 1 * kMs, kMs / 2);
        C_SyncEngine engine;
        for (int pass = 0; pass < 3; ++pass) {
            ASSERT_TRUE(engine.Begin(m_devices.data(), n));
            EXPECT_EQ(SYNC_DONE, engine.Run());
            ASSERT_EQ(n, engine.GetResultCount());
            for (int i = 0; i < n; ++i) {
                const tagSyncResult& r = *engine.GetResult(i);
                const std::vector<vxsim::ClockCommand> commands =
                    GadgetOf(r).target->ClockCommands();
                ASSERT_EQ(static_cast<size_t>(pass + 1), commands.size());
                const vxsim::ClockCommand& c = commands.back();
                EXPECT_EQ(USBDEV_OK, r.nStatus);
                EXPECT_EQ(1, r.nAttempts);
                EXPECT_TRUE(r.bFinal);
                EXPECT_EQ(Carried(c), std::vector<BYTE>(r.abPayload, r.abPayload + 7));
                EXPECT_EQ(0, c.carried.wMilliseconds);
                EXPECT_LE(c.PhaseError(), 10 * kMs) << "gadget " << i << " pass " << pass;
                EXPECT_GE(c.PhaseError(), -10 * kMs) << "gadget " << i << " pass " << pass;
                EXPECT_FALSE(r.bLate);
                EXPECT_NEAR(static_cast<double>(c.PhaseError()),
                            static_cast<double>(r.llPhaseError), static_cast<double>(1 * kMs));
                EXPECT_GE(r.llLatency, 3 * kMs);
                EXPECT_LT(r.llLatency, 4 * kMs);
                if (pass > 0) {
                    // Aimed at the arrival: the learned latency is taken off. The first command
                    // of a boundary arrives on it; those after it on the same boundary up to
                    // 5 ms later.
                    EXPECT_GE(c.PhaseError(), (i == 0 ? -1 : -6) * kMs) << "gadget " << i;
                    EXPECT_LE(c.PhaseError(), 1 * kMs) << "gadget " << i;
                    EXPECT_GE(engine.GetLead(r.szSerial), kMs + kMs / 2);
                }
            }
        }
        // Where the gadgets sit, as the engine reports them.
        EXPECT_EQ("vx1000000000", std::string(engine.GetResult(0)->szSerial, 12));
        EXPECT_EQ(1, engine.GetResult(0)->nPort);
    }
}

// A first attempt that times out (10 s without an answer) is followed by one that carries the
// time read for it, on its own boundary: never the stale bytes of the first.
TEST_F(SyncEngineTest, ARetryAfterATimeOutCarriesAFreshAlignedTime) {
    PlugAndOpen(1, 1 * kMs, 1 * kMs);
    m_gadgets[0].target->TimeOutNextRequests(1);
    C_SyncEngine engine;
    tagSyncResult r;
    EXPECT_EQ(USBDEV_OK, engine.SyncOne(m_devices[0], &r));
    EXPECT_EQ(2, r.nAttempts);
    std::vector<std::vector<BYTE>> cdbs;
    for (const vxsim::ScsiRequest& req : m_gadgets[0].target->Requests())
        if (!req.cdb.empty() && req.cdb[0] == 0xF0) cdbs.push_back(req.cdb);
    ASSERT_EQ(2u, cdbs.size());
    // 10:00:01 (the first boundary), then 10 s of waiting for an answer, then, on the boundary
    // that brings, 10:00:11.
    EXPECT_EQ(1, cdbs[0][9]);
    EXPECT_EQ(11, cdbs[1][9]);
    EXPECT_EQ(10, cdbs[1][7]);
    const std::vector<vxsim::ClockCommand> commands = m_gadgets[0].target->ClockCommands();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(11, commands[0].carried.wSecond);
    EXPECT_LE(commands[0].PhaseError(), 10 * kMs);
    EXPECT_GE(commands[0].PhaseError(), -10 * kMs);
    EXPECT_EQ(11, r.abPayload[6]);
    EXPECT_FALSE(r.bLate);
}

// Three attempts at most, and only for commands never answered: a refusal stays one.
TEST_F(SyncEngineTest, AttemptsEndAtThreeAndARefusalIsNotRetried) {
    struct Case {
        const char* name;
        int timeOuts;
        bool hasClock;
        int status;
        int attempts;
    };
    const Case cases[] = {
        {"three time-outs", 3, true, USBDEV_ERR_IO, 3},
        {"two time-outs", 2, true, USBDEV_OK, 3},
        {"no clock: CHECK CONDITION", 0, false, USBDEV_ERR_DEVICE_STATUS, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Renew();
        PlugAndOpen(1, 0, 0);
        m_gadgets[0].target->TimeOutNextRequests(c.timeOuts);
        m_gadgets[0].target->SetHasClock(c.hasClock);
        C_SyncEngine engine;
        tagSyncResult r;
        EXPECT_EQ(c.status, engine.SyncOne(m_devices[0], &r));
        EXPECT_EQ(c.attempts, r.nAttempts);
        EXPECT_TRUE(r.bFinal);
        EXPECT_FALSE(engine.IsRunning());
    }
}

// A command that takes 30 ms to arrive is late on the first send (nothing learned yet) and says
// so; from then on the engine starts it that much earlier and it is on time.
TEST_F(SyncEngineTest, ALateArrivalIsReportedLateAndTheNextIsAimedEarlier) {
    PlugAndOpen(1, 30 * kMs, 30 * kMs);
    C_SyncEngine engine;
    tagSyncResult first;
    EXPECT_EQ(USBDEV_OK, engine.SyncOne(m_devices[0], &first));
    EXPECT_TRUE(first.bLate);
    EXPECT_EQ(-30 * kMs, first.llPhaseError);
    EXPECT_EQ(60 * kMs, first.llLatency);
    EXPECT_EQ(-30 * kMs, m_gadgets[0].target->ClockCommands().back().PhaseError());

    tagSyncResult second;
    EXPECT_EQ(USBDEV_OK, engine.SyncOne(m_devices[0], &second));
    EXPECT_FALSE(second.bLate);
    EXPECT_EQ(0, second.llPhaseError);
    EXPECT_EQ(0, m_gadgets[0].target->ClockCommands().back().PhaseError());
    EXPECT_EQ(30 * kMs, engine.GetLead(second.szSerial));
    // The gadget's clock runs on from the second it was given, from the moment it arrived.
    vxsim::AdvanceClock(500);
    const vxsim::ClockCommand last = m_gadgets[0].target->ClockCommands().back();
    EXPECT_EQ(last.carriedTime + 530 * kMs, m_gadgets[0].target->ClockNow());
}

// A caller that may not block long (the window) is told how long to wait instead; called again
// close enough to the moment, the engine waits the rest finely and sends on the boundary.
TEST_F(SyncEngineTest, AStepThatWouldWaitTooLongSaysHowLongAndSendsNothing) {
    PlugAndOpen(1, 0, 0);
    C_SyncEngine engine;
    ASSERT_TRUE(engine.Begin(m_devices.data(), 1));
    DWORD dwWait = 0;
    EXPECT_EQ(SYNC_WAIT, engine.Step(50, &dwWait));
    EXPECT_EQ(750u, dwWait);
    EXPECT_TRUE(m_gadgets[0].target->ClockCommands().empty());
    EXPECT_TRUE(engine.IsRunning());

    vxsim::AdvanceClock(720);
    EXPECT_EQ(SYNC_DONE, engine.Step(50, &dwWait));
    const std::vector<vxsim::ClockCommand> commands = m_gadgets[0].target->ClockCommands();
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ(1, commands[0].carried.wSecond);
    EXPECT_EQ(0, commands[0].PhaseError());
    EXPECT_FALSE(engine.IsRunning());
}

// On a boundary (or within a millisecond after it) the command goes out at once, carrying that
// second; any later and it waits for the next.
TEST_F(SyncEngineTest, OnABoundaryTheCommandGoesOutAtOnce) {
    struct Case {
        DWORD advanceMs;
        int second;
        LONGLONG phase;
    };
    const Case cases[] = {{750, 1, 0}, {751, 1, -1 * kMs}, {752, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.advanceMs);
        Renew();
        PlugAndOpen(1, 0, 0);
        vxsim::AdvanceClock(c.advanceMs);
        C_SyncEngine engine;
        ASSERT_TRUE(engine.Begin(m_devices.data(), 1));
        DWORD dwWait = 0;
        EXPECT_EQ(c.second == 1 ? SYNC_DONE : SYNC_WAIT, engine.Step(0, &dwWait));
        if (c.second != 1) {
            EXPECT_EQ(SYNC_DONE, engine.Run());
        }
        const std::vector<vxsim::ClockCommand> commands = m_gadgets[0].target->ClockCommands();
        ASSERT_EQ(1u, commands.size());
        EXPECT_EQ(c.second, commands[0].carried.wSecond);
        EXPECT_EQ(c.phase, commands[0].PhaseError());
    }
}

TEST_F(SyncEngineTest, APassTakesNoGadgetsOrNullOnesAndLetsItsGadgetsGo) {
    PlugAndOpen(1, 0, 0);
    C_SyncEngine engine;
    EXPECT_FALSE(engine.Begin(nullptr, 1));
    EXPECT_FALSE(engine.Begin(m_devices.data(), 0));
    I_QXMassStorageDevice* apiSome[2] = {m_devices[0], nullptr};
    EXPECT_FALSE(engine.Begin(apiSome, 2));
    EXPECT_FALSE(engine.IsRunning());
    EXPECT_EQ(SYNC_DONE, engine.Run());
    // The pass's own reference goes with it.
    const int nHeld = m_devices[0]->AddRef() - 1;
    m_devices[0]->Release();
    ASSERT_TRUE(engine.Begin(m_devices.data(), 1));
    EXPECT_EQ(nHeld + 2, m_devices[0]->AddRef());
    m_devices[0]->Release();
    engine.End();
    EXPECT_EQ(nHeld + 1, m_devices[0]->AddRef());
    m_devices[0]->Release();
}

}  // namespace
