// The device connection and the mass-storage client on the simulated machine: opening, the
// first-that-opens rule, reconnecting, slots following their devices across refreshes, the
// vendor command block and the status codes for unknown serials and empty slots.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "UsbDeviceConnection.h"
#include "platform/sim/endpoint.h"
#include "platform/sim/machine.h"
#include "platform/sim/storage.h"

namespace {

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { m_hc = vxsim::AddHostController(); }

    vxsim::StorageDevice AddGadget(int port, const std::string& serial) {
        vxsim::StorageSpec spec;
        spec.serial = serial;
        return vxsim::AddStorageDevice(m_hc.rootHub, port, spec);
    }

    static std::vector<std::vector<BYTE>> VendorCdbs(const vxsim::StorageDevice& dev) {
        std::vector<std::vector<BYTE>> cdbs;
        for (const vxsim::ScsiRequest& r : dev.target->Requests())
            if (!r.cdb.empty() && r.cdb[0] == 0xF0) cdbs.push_back(r.cdb);
        return cdbs;
    }

    vxsim::HostController m_hc;
    C_UsbDeviceConnection m_conn;
};

// Passes everything to the gadget's target but refuses to be opened once `allowed` opens have
// been made: a device that identifies itself and then cannot be opened for use.
class RefusingEndpoint : public vxsim::Endpoint {
public:
    RefusingEndpoint(std::shared_ptr<vxsim::ScsiTarget> target, int allowed)
        : m_target(std::move(target)), m_allowed(allowed) {}
    DWORD Open(DWORD access, DWORD share, DWORD flags) override {
        if (m_allowed-- <= 0) return ERROR_ACCESS_DENIED;
        return m_target->Open(access, share, flags);
    }
    void Close() override { m_target->Close(); }
    DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* bytesReturned) override {
        return m_target->IoControl(code, in, inSize, out, outSize, bytesReturned);
    }

private:
    std::shared_ptr<vxsim::ScsiTarget> m_target;
    int m_allowed;
};

TEST_F(ConnectionTest, OpenWithoutDeviceKeepsTheClientForTheNextOpen) {
    EXPECT_EQ(1, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    C_UsbDeviceClient* client = m_conn.GetClient();
    ASSERT_NE(nullptr, client);
    EXPECT_EQ(nullptr, m_conn.GetCurrentSerial());
    EXPECT_FALSE(m_conn.IsOpen());

    AddGadget(2, "VX0000000001");
    EXPECT_EQ(0, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    EXPECT_EQ(client, m_conn.GetClient());
    EXPECT_TRUE(m_conn.IsOpen());
    m_conn.Close();
    EXPECT_EQ(nullptr, m_conn.GetClient());
    EXPECT_EQ(nullptr, m_conn.GetCurrentSerial());
}

TEST_F(ConnectionTest, OpensTheSecondWhenTheFirstCannotBeOpened) {
    vxsim::StorageDevice first = AddGadget(1, "VX0000000001");
    vxsim::StorageDevice second = AddGadget(2, "VX0000000002");
    // The first identifies during the refresh, then refuses to open.
    vxsim::BindEndpoint(first.devicePath, std::make_shared<RefusingEndpoint>(first.target, 1));

    EXPECT_EQ(0, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    C_UsbDeviceClient* client = m_conn.GetClient();
    ASSERT_EQ(2, client->GetDeviceCount());
    EXPECT_EQ(1, client->GetCurrentIndex());
    EXPECT_EQ(nullptr, client->GetHeldDevice(0));
    ASSERT_NE(nullptr, m_conn.GetCurrentSerial());
    EXPECT_STREQ(client->GetDeviceSerial(1), m_conn.GetCurrentSerial());

    const BYTE payload[7] = {0x07, 0xDB, 5, 6, 14, 3, 9};
    EXPECT_EQ(0, m_conn.SendVendorCommand(payload, 7, 1));
    EXPECT_TRUE(VendorCdbs(first).empty());
    EXPECT_EQ(1u, VendorCdbs(second).size());
}

TEST_F(ConnectionTest, CurrentSerialIsOurOwnCopy) {
    AddGadget(2, "VX0000000001");
    ASSERT_EQ(0, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    const std::string serial = m_conn.GetCurrentSerial();
    EXPECT_NE(m_conn.GetClient()->GetDeviceSerial(0), m_conn.GetCurrentSerial());
    EXPECT_EQ(serial, m_conn.GetClient()->GetDeviceSerial(0));
}

TEST_F(ConnectionTest, ConnectWhileOpenReopensFromAFreshClient) {
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    ASSERT_EQ(0, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    // Keep the old device object alive so that a new one cannot reuse its address.
    I_QXUsbDevice* old = m_conn.GetClient()->GetHeldDevice(0);
    ASSERT_NE(nullptr, old);
    old->AddRef();

    EXPECT_EQ(1, m_conn.Connect("ZEPHARO", "USB-MSDC_DISK_A"));
    I_QXUsbDevice* now = m_conn.GetClient()->GetHeldDevice(0);
    ASSERT_NE(nullptr, now);
    EXPECT_NE(old, now);
    EXPECT_EQ(1, dev.target->OpenHandles());  // the old handle was closed
    old->Release();
}

TEST_F(ConnectionTest, ConnectWithoutDeviceReportsNotConnected) {
    EXPECT_EQ(0, m_conn.Connect("ZEPHARO", "USB-MSDC_DISK_A"));
    AddGadget(2, "VX0000000001");
    EXPECT_EQ(0, m_conn.Connect("OTHER", "USB-MSDC_DISK_A"));
    EXPECT_EQ(1, m_conn.Connect("ZEPHARO", "USB-MSDC_DISK_A"));
}

TEST_F(ConnectionTest, VendorCommandBlockForPayloadLengths) {
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    ASSERT_EQ(0, m_conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    const BYTE payload[12] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                              0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};

    // 11 bytes fill bytes 3 to 13; the gadget knows no such command and refuses it.
    EXPECT_EQ(1, m_conn.SendVendorCommand(payload, 11, 0x02));
    // 12 bytes, a null payload, a negative length: refused before anything is sent.
    EXPECT_EQ(1, m_conn.SendVendorCommand(payload, 12, 0x02));
    EXPECT_EQ(1, m_conn.SendVendorCommand(nullptr, 0, 0x02));
    EXPECT_EQ(1, m_conn.SendVendorCommand(payload, -1, 0x02));
    // No payload at all is a valid command.
    m_conn.SendVendorCommand(payload, 0, 0x03);

    const auto cdbs = VendorCdbs(dev);
    ASSERT_EQ(2u, cdbs.size());
    const std::vector<BYTE> eleven = {0xF0, 0xFF, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55,
                                      0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 'Q',  'X'};
    EXPECT_EQ(eleven, cdbs[0]);
    const std::vector<BYTE> empty = {0xF0, 0xFF, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'Q', 'X'};
    EXPECT_EQ(empty, cdbs[1]);
}

TEST_F(ConnectionTest, SendWithoutClientFails) {
    const BYTE payload[7] = {};
    EXPECT_EQ(1, m_conn.SendVendorCommand(payload, 7, 1));
    EXPECT_FALSE(m_conn.IsOpen());
}

class ClientTest : public ConnectionTest {
protected:
    C_MassStorageDeviceClient m_client;
};

TEST_F(ClientTest, RefreshMovesTheHeldDeviceToItsNewSlotOrReleasesIt) {
    vxsim::StorageDevice first = AddGadget(1, "VX0000000001");
    vxsim::StorageDevice second = AddGadget(2, "VX0000000002");
    m_client.SetFilters("ZEPHARO", "USB-MSDC_DISK_A");
    ASSERT_TRUE(m_client.RefreshDevicesOk(0, 1, 1));
    ASSERT_EQ(2, m_client.GetDeviceCount());
    ASSERT_TRUE(m_client.OpenDeviceAt(1));
    I_QXUsbDevice* held = m_client.GetHeldDevice(1);
    ASSERT_NE(nullptr, held);
    const std::string serial = m_client.GetDeviceSerial(1);

    vxsim::RemoveStorageDevice(first);
    ASSERT_TRUE(m_client.RefreshDevicesOk(0, 1, 1));
    ASSERT_EQ(1, m_client.GetDeviceCount());
    EXPECT_EQ(held, m_client.GetHeldDevice(0));
    EXPECT_EQ(nullptr, m_client.GetHeldDevice(1));
    EXPECT_EQ(0, m_client.GetCurrentIndex());
    EXPECT_EQ(USBDEV_OK, m_client.VerifyDeviceBySerial(serial.c_str()));

    vxsim::RemoveStorageDevice(second);
    ASSERT_TRUE(m_client.RefreshDevicesOk(0, 1, 1));
    EXPECT_EQ(0, m_client.GetDeviceCount());
    EXPECT_EQ(nullptr, m_client.GetHeldDevice(0));
    EXPECT_EQ(-1, m_client.GetCurrentIndex());
}

TEST_F(ClientTest, StatusCodesForUnknownSerialsEmptySlotsAndNoAgent) {
    // Before any refresh there is no agent: nothing is listed.
    EXPECT_EQ(0, m_client.GetDeviceCount());
    EXPECT_EQ(nullptr, m_client.GetDeviceSerial(0));
    EXPECT_FALSE(m_client.OpenDeviceAt(0));

    AddGadget(2, "VX0000000001");
    m_client.SetFilters("ZEPHARO", "USB-MSDC_DISK_A");
    ASSERT_TRUE(m_client.RefreshDevicesOk(0, 1, 1));
    ASSERT_EQ(1, m_client.GetDeviceCount());

    EXPECT_EQ(USBDEV_ERR_NO_DEVICE, m_client.VerifyDeviceBySerial("NO-SUCH-SERIAL"));
    EXPECT_EQ(USBDEV_ERR_NO_DEVICE, m_client.VerifyDeviceBySerial(nullptr));
    DWORD value = 0xDEADBEEF;
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.GetLastErrorCodeBySerial("NO-SUCH-SERIAL", &value));
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.GetLastSenseBySerial("NO-SUCH-SERIAL", &value));
    const BYTE cdb[16] = {0x00};
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX,
              m_client.SendCommandBySerial("NO-SUCH-SERIAL", cdb, 1, nullptr, 0, 10, 3));
    EXPECT_EQ(0xDEADBEEFu, value);

    // Slot 0 is listed but not opened; -1 and 32 are out of range.
    for (int index : {0, -1, 1, 32}) {
        EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.VerifyDeviceAt(index)) << index;
        EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.GetLastErrorCodeAt(index, &value)) << index;
        EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.SendCommandAt(index, cdb, 1, nullptr, 0, 10, 3))
            << index;
    }
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.SendCommand(cdb, 1, nullptr, 0, 10, 3));

    ASSERT_TRUE(m_client.OpenDeviceAt(0));
    EXPECT_EQ(USBDEV_OK, m_client.VerifyDeviceAt(0));
    EXPECT_EQ(USBDEV_OK, m_client.GetLastErrorCode(&value));
    EXPECT_TRUE(m_client.CloseCurrentDevice());
    EXPECT_EQ(USBDEV_ERR_BAD_INDEX, m_client.VerifyDeviceAt(0));
}

TEST_F(ClientTest, FilterBlockFollowsTheClient) {
    MassStorageFilter* block = C_MassStorageDeviceClient::GetFilterBlock();
    UsbAgentConfig config = {};
    config.nSearchParam = 7;

    // Over-long filters are cut to 31 bytes, whole characters only.
    const std::string longVendor(40, 'V');
    m_client.SetFilters(longVendor.c_str(), "USB-MSDC_DISK_A");
    m_client.BuildConfig(&config, 11, 22);
    EXPECT_EQ(QXUSB_DEVTYPE_MASS_STORAGE, config.nDeviceType);
    EXPECT_EQ(7, config.nSearchParam);
    EXPECT_EQ(block, config.pFilter);
    EXPECT_EQ(22, block->nOption1);
    EXPECT_EQ(11, block->nOption2);
    EXPECT_EQ(1, block->bMatchIdentity);
    EXPECT_EQ(std::string(31, 'V'), block->szVendor);
    EXPECT_STREQ("USB-MSDC_DISK_A", block->szProduct);

    m_client.SetFilters("", "X");
    m_client.SetUsbIdFilter(0x1F3A, 0x1000, 0x0100);
    m_client.BuildConfig(&config, 0, 0);
    EXPECT_EQ(0, block->bMatchIdentity);
    EXPECT_EQ(std::string(31, 'V'), block->szVendor);  // left as it was
    EXPECT_EQ(1, block->bMatchUsbId);
    EXPECT_EQ(0x1F3A, block->wVendorId);
    EXPECT_EQ(0x1000, block->wProductId);
    EXPECT_EQ(0x0100, block->wBcdDevice);
    for (BYTE b : block->abReserved) EXPECT_EQ(0, b);
}

TEST_F(ClientTest, SetLogOptionsWritesTheCommandLogOfHeldDevices) {
    namespace fs = std::filesystem;
    vxsim::StorageDevice dev = AddGadget(2, "VX0000000001");
    const fs::path folder = fs::temp_directory_path() / "vx-app-command-log";
    fs::remove_all(folder);
    fs::create_directories(folder);
    C_UsbDeviceConnection conn;
    ASSERT_EQ(0, conn.Open("ZEPHARO", "USB-MSDC_DISK_A"));
    EXPECT_EQ(USBDEV_OK, conn.GetClient()->SetLogOptions(1, (folder.string() + "/").c_str()));
    const BYTE payload[7] = {0x07, 0xDB, 5, 6, 14, 3, 9};
    EXPECT_EQ(0, conn.SendVendorCommand(payload, 7, 1));
    conn.Close();

    // One file, named after the gadget's hub and port, holding the command's bytes.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(1u, files.size());
    EXPECT_NE(std::string::npos, files[0].filename().string().find("P2.txt"));
    std::ifstream in(files[0], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("F0 FF 01 07 DB 05 06 0E 03 09 00 00 00 00 51 58"))
        << text;
    fs::remove_all(folder);
}

}  // namespace
