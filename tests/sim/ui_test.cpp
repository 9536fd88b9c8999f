// The simulated machine's message boxes and device-notification registrations.
#include "platform/sim/ui.h"

#include <gtest/gtest.h>

#include "platform/win32.h"

namespace {

TEST(SimMessageBox, UnscriptedBoxesAnswerWithTheirFirstButton) {
    const struct {
        UINT type;
        int answer;
    } cases[] = {
        {MB_OK, IDOK},
        {MB_OKCANCEL | MB_ICONQUESTION, IDOK},
        {MB_ABORTRETRYIGNORE, IDABORT},
        {MB_YESNOCANCEL | MB_DEFBUTTON2, IDYES},
        {MB_YESNO | MB_ICONWARNING, IDYES},
        {MB_RETRYCANCEL, IDRETRY},
        {MB_CANCELTRYCONTINUE, IDCANCEL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.answer, MessageBoxA(nullptr, "text", "caption", c.type)) << c.type;
    }
    EXPECT_EQ(sizeof(cases) / sizeof(cases[0]), vxsim::MessageBoxes().size());
}

TEST(SimMessageBox, ScriptedAnswersAreUsedInOrderAndEveryBoxIsRecorded) {
    vxsim::QueueMessageBoxAnswer(IDNO);
    vxsim::QueueMessageBoxAnswer(IDCANCEL);
    HWND owner = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(IDNO, MessageBoxA(owner, "Update the device?", "Vellumark", MB_YESNO));
    EXPECT_EQ(IDCANCEL, MessageBoxA(nullptr, nullptr, nullptr, MB_OKCANCEL));
    EXPECT_EQ(IDOK, MessageBoxA(nullptr, "done", "Vellumark", MB_OK));  // script used up

    auto boxes = vxsim::MessageBoxes();
    ASSERT_EQ(3u, boxes.size());
    EXPECT_EQ(owner, boxes[0].owner);
    EXPECT_EQ("Update the device?", boxes[0].text);
    EXPECT_EQ("Vellumark", boxes[0].caption);
    EXPECT_EQ(static_cast<UINT>(MB_YESNO), boxes[0].type);
    EXPECT_EQ(IDNO, boxes[0].answer);
    EXPECT_EQ("", boxes[1].text);          // null text: an empty box
    EXPECT_EQ("Error", boxes[1].caption);  // null caption: Windows' default
}

DEV_BROADCAST_DEVICEINTERFACE_A InterfaceFilter(const GUID& guid) {
    DEV_BROADCAST_DEVICEINTERFACE_A filter = {};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = guid;
    return filter;
}

TEST(SimDeviceNotification, RegistrationsAreRecordedAndUnregisteredOnce) {
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5678));
    DEV_BROADCAST_DEVICEINTERFACE_A filter = InterfaceFilter(GUID_DEVINTERFACE_HID);
    HDEVNOTIFY first = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    HDEVNOTIFY second = RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);

    EXPECT_TRUE(UnregisterDeviceNotification(first));
    SetLastError(0);
    EXPECT_FALSE(UnregisterDeviceNotification(first));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

    auto active = vxsim::ActiveDeviceNotifications();
    ASSERT_EQ(1u, active.size());
    EXPECT_EQ(second, active[0].handle);
    EXPECT_EQ(static_cast<HANDLE>(window), active[0].recipient);
    EXPECT_EQ(32u, active[0].filterSize);
    EXPECT_EQ(static_cast<DWORD>(DBT_DEVTYP_DEVICEINTERFACE), active[0].deviceType);
    EXPECT_TRUE(IsEqualGUID(GUID_DEVINTERFACE_HID, active[0].classGuid));
    EXPECT_EQ(2u, vxsim::DeviceNotifications().size());
}

TEST(SimDeviceNotification, BadRequestsAndArmedFaultsFail) {
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5678));
    DEV_BROADCAST_DEVICEINTERFACE_A filter = InterfaceFilter(GUID_DEVINTERFACE_HID);
    SetLastError(0);
    EXPECT_EQ(nullptr, RegisterDeviceNotificationA(window, nullptr, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    DEV_BROADCAST_DEVICEINTERFACE_A shortFilter = filter;
    shortFilter.dbcc_size = 8;
    EXPECT_EQ(nullptr, RegisterDeviceNotificationA(window, &shortFilter, 0));
    EXPECT_EQ(nullptr, RegisterDeviceNotificationA(nullptr, &filter, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());

    vxsim::FailDeviceNotificationRegistration(ERROR_NOT_ENOUGH_MEMORY, 1);
    EXPECT_EQ(nullptr, RegisterDeviceNotificationA(window, &filter, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
    EXPECT_NE(nullptr, RegisterDeviceNotificationA(window, &filter, 0));  // one only
    EXPECT_EQ(1u, vxsim::DeviceNotifications().size());
}

}  // namespace
