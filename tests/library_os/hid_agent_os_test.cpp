// The HID agent against the operating system's own SetupAPI and "Hid.dll" (Wine's in the win32
// build, the stand-in's empty machine in the linux build): whatever collections the system
// lists, a refresh completes and the agent says what it took.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VexonUSBLibEx/HidApiWrapper.h"
#include "VexonUSBLibEx/QXUsbDeviceInfo.h"
#include "VexonUSBLibEx/VexonUSBLibEx.h"

namespace {

// The HID interfaces the system lists whose path opens and names a "vid" with a '#' after it:
// the collections the agent takes (with search parameter 0).
std::vector<std::string> OpenableHidPaths() {
    std::vector<std::string> out;
    GUID guid = {};
    HidApi_GetHidGuid(&guid);
    HDEVINFO hSet =
        SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hSet == INVALID_HANDLE_VALUE) return out;
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(hSet, nullptr, &guid, i, &data); ++i) {
        std::vector<char> buffer(2048, 0);
        auto* pDetail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(hSet, &data, pDetail,
                                              static_cast<DWORD>(buffer.size()), nullptr, nullptr))
            continue;
        const char* pVid = std::strstr(pDetail->DevicePath, "vid");
        if (pVid == nullptr || std::strchr(pVid, '#') == nullptr) continue;
        HANDLE h = CreateFileA(pDetail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        CloseHandle(h);
        out.push_back(pDetail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(hSet);
    return out;
}

// The collection's capabilities (zeros when they cannot be read).
HIDP_CAPS CapsOf(const char* pszPath) {
    HIDP_CAPS caps = {};
    HANDLE h =
        CreateFileA(pszPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return caps;
    PHIDP_PREPARSED_DATA pData = nullptr;
    if (HidApi_GetPreparsedData(h, &pData)) {
        if (HidApi_GetCaps(pData, &caps) != HIDP_STATUS_SUCCESS) caps = HIDP_CAPS();
        HidApi_FreePreparsedData(pData);
    }
    CloseHandle(h);
    return caps;
}

TEST(HidAgentOs, RefreshReportsWhatTheSystemLists) {
    I_QXUsbDeviceAgent* piAgent = CreateHidDeviceAgent();
    ASSERT_NE(nullptr, piAgent);
    UsbAgentConfig config = {QXUSB_DEVTYPE_HID, 0, nullptr};
    const int nStatus = piAgent->RefreshDevices(&config);
    EXPECT_EQ(USBDEV_OK, nStatus);
    const int nCount = piAgent->GetDeviceCount();
    EXPECT_GE(nCount, 0);
    std::printf("HID agent: refresh %d, %d collection(s)\n", nStatus, nCount);
    for (int i = 0; i < nCount; ++i) {
        I_QXUsbDeviceInfo* piInfo = piAgent->GetDeviceInfo(i);
        ASSERT_NE(nullptr, piInfo);
        std::printf("  %d: serial \"%s\" vid %04X pid %04X path %s\n", i, piInfo->GetSerialNumber(),
                    piInfo->GetVid(), piInfo->GetPid(),
                    static_cast<C_QXUsbDeviceInfo*>(piInfo)->GetDevicePath());
        // Collections can share the 16 characters kept: the first of them answers.
        const int nFound = piAgent->FindDevice(piInfo->GetSerialNumber());
        EXPECT_TRUE(nFound >= 0 && nFound <= i);
        EXPECT_EQ(USBDEV_OK, piAgent->VerifyDevice(i));
    }
    RecordProperty("HidCollections", nCount);
    // Every collection is listed, those sharing a serial number too (Wine's keyboard and mouse
    // share theirs).
    EXPECT_EQ(OpenableHidPaths().size(), static_cast<size_t>(nCount));
    // The same configuration again keeps what was taken.
    EXPECT_EQ(USBDEV_OK, piAgent->RefreshDevices(&config));
    EXPECT_EQ(nCount, piAgent->GetDeviceCount());
    piAgent->Release();
}

// The system's class driver takes report buffers of the collection's length: a shorter one is
// refused with ERROR_INVALID_PARAMETER, and so is a report of a kind the collection has none of.
// The device fetches its input reports in buffers of that length, whatever length the caller
// asks for.
TEST(HidAgentOs, ReportBuffersAreTheCollectionsReportLength) {
    I_QXUsbDeviceAgent* piAgent = CreateHidDeviceAgent();
    ASSERT_NE(nullptr, piAgent);
    UsbAgentConfig config = {QXUSB_DEVTYPE_HID, 0, nullptr};
    ASSERT_EQ(USBDEV_OK, piAgent->RefreshDevices(&config));
    for (int i = 0; i < piAgent->GetDeviceCount(); ++i) {
        const char* pszPath =
            static_cast<C_QXUsbDeviceInfo*>(piAgent->GetDeviceInfo(i))->GetDevicePath();
        SCOPED_TRACE(pszPath);
        const HIDP_CAPS caps = CapsOf(pszPath);
        HANDLE h =
            CreateFileA(pszPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        std::vector<BYTE> report(70, 0);
        if (caps.InputReportByteLength > 1) {
            EXPECT_FALSE(HidApi_GetInputReport(h, report.data(), caps.InputReportByteLength - 1u));
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        }
        if (caps.OutputReportByteLength == 0) {
            EXPECT_FALSE(HidApi_SetOutputReport(h, report.data(), 6));
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        } else if (caps.OutputReportByteLength > 1) {
            EXPECT_FALSE(
                HidApi_SetOutputReport(h, report.data(), caps.OutputReportByteLength - 1u));
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
        }
        CloseHandle(h);

        I_QXUsbDevice* piDevice = nullptr;
        ASSERT_EQ(USBDEV_OK, piAgent->OpenDevice(i, 1, &piDevice));
        void* pFace = nullptr;
        ASSERT_EQ(0, piDevice->QueryInterface(QXUSB_IID_HID, &pFace));
        I_QXHidDeviceEx* piHid = static_cast<I_QXHidDeviceEx*>(pFace);
        if (caps.InputReportByteLength > 1) {
            BYTE abFirst[1] = {};
            SetLastError(0);
            const int nStatus = piHid->ReadReport(0, abFirst, 1);
            // A device may refuse the request itself; the length is never why.
            EXPECT_TRUE(nStatus == USBDEV_OK || GetLastError() != ERROR_INVALID_PARAMETER)
                << "status " << nStatus << ", error " << GetLastError();
            std::printf("  %s: input %u, ReadReport of 1 byte: %d\n", pszPath,
                        caps.InputReportByteLength, nStatus);
        }
        piDevice->Release();
    }
    piAgent->Release();
}

}  // namespace
