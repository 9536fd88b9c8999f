// The common device template on its mass-storage instance: interface query, reference counts,
// open state and the record each device keeps for itself.
#include <gtest/gtest.h>

#include <cstring>

#include "QXMassStorageDevice.h"
#include "storage_fixture.h"

namespace {

using vxtest::StorageMachine;

// Each test gets its devices from NewDevice and must drop them with Release, since the tests free
// them only through the reference count.
class DeviceTemplateTest : public StorageMachine {
protected:
    // Builds a new device from the fixture's Record(), so its path and serial are those of the
    // simulated storage gadget. The caller holds the single starting reference.
    C_QXMassStorageDevice* NewDevice() { return new C_QXMassStorageDevice(Record()); }
};

TEST_F(DeviceTemplateTest, QueryInterfaceAnswersOwnFacesOnly) {
    C_QXMassStorageDevice* device = NewDevice();
    I_QXUsbDevice* usb = device;
    // A non-null value that QueryInterface never hands out, so a failing query can be seen to
    // leave the output untouched.
    void* const untouched = reinterpret_cast<void*>(0x1234);

    struct Case {
        int type;
        HRESULT result;
        void* face;
    };
    // Types 0, 1 and 0xFFFF return 0 and the matching face. The types next to them (2, 3, 4, -1,
    // 0x10000) must fail with E_FAIL.
    const Case cases[] = {
        {0, 0, static_cast<I_QXUsbDevice*>(device)},
        {1, 0, static_cast<I_QXMassStorageDevice*>(device)},
        {2, E_FAIL, untouched},
        {3, E_FAIL, untouched},
        {0xFFFF, 0, static_cast<I_QXUsbDeviceInternal*>(device)},
        {4, E_FAIL, untouched},
        {-1, E_FAIL, untouched},
        {0x10000, E_FAIL, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Reset on every pass, so a failing case is checked against the value it was given.
        void* out = untouched;
        EXPECT_EQ(c.result, usb->QueryInterface(c.type, &out));
        EXPECT_EQ(c.face, out);
    }
    // With no place to write, even a known type fails.
    EXPECT_EQ(E_FAIL, usb->QueryInterface(0, nullptr));

    // From the internal face back to the first one; neither query added a reference.
    void* internal = nullptr;
    ASSERT_EQ(0, usb->QueryInterface(0xFFFF, &internal));
    EXPECT_EQ(usb, static_cast<I_QXUsbDeviceInternal*>(internal)->GetDevice());
    // A count of 0 here proves both queries left the count at its starting 1, and the device is
    // destroyed.
    EXPECT_EQ(0, usb->Release());
}

TEST_F(DeviceTemplateTest, ReferenceCountsShareOneCounter) {
    C_QXMassStorageDevice* device = NewDevice();
    ASSERT_EQ(USBDEV_OK, device->Open());
    // AddRef returns the new count: 1 from construction plus 1 here.
    EXPECT_EQ(2, device->AddRef());
    void* internal = nullptr;
    ASSERT_EQ(0, device->QueryInterface(0xFFFF, &internal));
    I_QXUsbDevice* again = static_cast<I_QXUsbDeviceInternal*>(internal)->GetDevice();
    // Released through the pointer from GetDevice, yet the count drops from 2 to 1. Both faces
    // share one counter.
    EXPECT_EQ(1, again->Release());
    EXPECT_EQ(1, m_dev.target->OpenHandles()) << "still alive at 1";
    // The last reference destroys the object, which closes its handle.
    EXPECT_EQ(0, device->Release());
    EXPECT_EQ(0, m_dev.target->OpenHandles());
}

TEST_F(DeviceTemplateTest, OpenStateThroughBothFaces) {
    C_QXMassStorageDevice* device = NewDevice();
    void* internal = nullptr;
    ASSERT_EQ(0, device->QueryInterface(0xFFFF, &internal));
    I_QXUsbDeviceInternal* face = static_cast<I_QXUsbDeviceInternal*>(internal);
    EXPECT_EQ(0, face->IsOpen());
    // Opening through the internal face is seen by Close on the public face, so both act on one
    // open state.
    EXPECT_EQ(USBDEV_OK, face->OpenInternal());
    EXPECT_EQ(1, face->IsOpen());
    EXPECT_EQ(1, m_dev.target->OpenHandles());
    EXPECT_EQ(USBDEV_OK, device->Close());
    EXPECT_EQ(0, face->IsOpen());
    // Close returns USBDEV_OK even when nothing is open.
    EXPECT_EQ(USBDEV_OK, device->Close()) << "closing twice is harmless";
    EXPECT_EQ(0, m_dev.target->OpenHandles());
    device->Release();
}

TEST_F(DeviceTemplateTest, DeviceKeepsItsOwnRecord) {
    C_QXUsbDeviceInfo* record = new C_QXUsbDeviceInfo(Record());
    record->SetVendorString("ZEPHARO");
    // The device copies the record when it is built. The change and the delete below must not
    // reach it.
    C_QXMassStorageDevice* device = new C_QXMassStorageDevice(*record);
    record->SetVendorString("changed");
    delete record;  // the agent may drop its record once the device exists

    I_QXUsbDeviceInfo* info = device->GetDeviceInfo();
    ASSERT_NE(nullptr, info);
    EXPECT_STREQ("ZEPHARO", info->GetVendorString());
    // The serial is the first 16 characters of the fixture's instance string.
    EXPECT_STREQ(m_dev.instance.substr(0, 16).c_str(), info->GetSerialNumber());
    EXPECT_EQ(USBDEV_OK, device->Open()) << "opens the path of its own copy";
    device->Release();
}

TEST_F(DeviceTemplateTest, LogOptionsReachTheDevicesLog) {
    C_QXMassStorageDevice* device = NewDevice();
    // Without a folder, SetLogOptions returns 0. With the fixture's folder it returns 1 and
    // creates the named log file there.
    EXPECT_EQ(0, device->SetLogOptions(1, nullptr));
    EXPECT_EQ(1, device->SetLogOptions(1, m_logFolder.c_str()));
    EXPECT_TRUE(std::filesystem::exists(m_logDir / "QXUSBLog-H1P2.txt"));
    device->Release();
}

}  // namespace
