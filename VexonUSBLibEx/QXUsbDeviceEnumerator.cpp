#include "QXUsbDeviceEnumerator.h"

#include <cstring>
#include <new>

namespace {

// A run of enumeration failures this long (other than the end of the set) means the set is
// unusable; the class is then treated as exhausted rather than retried forever.
const int kMaxSkippedInterfaces = 4096;

// Sizes SetupAPI reports for a path or a property are taken up to this; a larger one (a
// broken driver's answer) would wrap the allocation plus its terminator in a 32-bit build.
const std::size_t kMaxQuerySize = 1024 * 1024;

}  // namespace

C_QXUsbDeviceEnumerator::C_QXUsbDeviceEnumerator(const UsbAgentConfig* pConfig)
    : m_pConfig(pConfig),
      m_guidInterfaceClass(),
      m_hDevInfo(INVALID_HANDLE_VALUE),
      m_nClassIndex(0),
      m_nMemberIndex(0),
      m_nStatus(0) {}

C_QXUsbDeviceEnumerator::~C_QXUsbDeviceEnumerator() {
    CloseDeviceSet();
}

int C_QXUsbDeviceEnumerator::Reset() {
    CloseDeviceSet();
    m_nClassIndex = 0;
    return OpenClass(0);
}

int C_QXUsbDeviceEnumerator::OpenClass(int nIndex) {
    if (!GetInterfaceClass(nIndex, &m_guidInterfaceClass)) return 0;
    CloseDeviceSet();
    m_hDevInfo = SetupDiGetClassDevsA(&m_guidInterfaceClass, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (m_hDevInfo == INVALID_HANDLE_VALUE) return 0;
    m_nMemberIndex = 0;
    return 1;
}

I_QXUsbDeviceInfo* C_QXUsbDeviceEnumerator::Next() {
    int nSkipped = 0;
    for (;;) {
        // Without an open set there is nothing to walk: asking SetupAPI would fail with an
        // error other than "no more items" on every index.
        if (m_hDevInfo == INVALID_HANDLE_VALUE) return nullptr;

        SP_DEVICE_INTERFACE_DATA ifData;
        std::memset(&ifData, 0, sizeof(ifData));
        ifData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        if (!SetupDiEnumDeviceInterfaces(m_hDevInfo, nullptr, &m_guidInterfaceClass,
                                         static_cast<DWORD>(m_nMemberIndex), &ifData)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS || ++nSkipped > kMaxSkippedInterfaces) {
                nSkipped = 0;
                ++m_nClassIndex;
                if (!OpenClass(m_nClassIndex)) return nullptr;
            } else {
                ++m_nMemberIndex;
            }
            continue;
        }
        nSkipped = 0;

        DWORD dwRequired = 0;
        SetupDiGetDeviceInterfaceDetailA(m_hDevInfo, &ifData, nullptr, 0, &dwRequired, nullptr);
        // At least the fixed part, plus one zero byte so the path is terminated whatever the
        // system wrote.
        std::size_t cbDetail = dwRequired;
        if (cbDetail < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
            cbDetail = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        // A size that would wrap the allocation (32-bit builds) is no real path.
        char* pDetailBuffer =
            cbDetail < kMaxQuerySize ? new (std::nothrow) char[cbDetail + 1]() : nullptr;
        if (pDetailBuffer == nullptr) {
            ++m_nMemberIndex;
            continue;
        }
        PSP_DEVICE_INTERFACE_DETAIL_DATA_A pDetail =
            reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(pDetailBuffer);
        pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA devInfoData;
        std::memset(&devInfoData, 0, sizeof(devInfoData));
        devInfoData.cbSize = sizeof(SP_DEVINFO_DATA);
        if (dwRequired == 0 ||
            !SetupDiGetDeviceInterfaceDetailA(m_hDevInfo, &ifData, pDetail, dwRequired, nullptr,
                                              &devInfoData)) {
            delete[] pDetailBuffer;
            ++m_nMemberIndex;
            continue;
        }

        // The property is a list of strings; two extra zero bytes end it even when the stored
        // value was not terminated.
        char* pszHardwareId = nullptr;
        DWORD dwPropSize = 0;
        SetupDiGetDeviceRegistryPropertyA(m_hDevInfo, &devInfoData, SPDRP_HARDWAREID, nullptr,
                                          nullptr, 0, &dwPropSize);
        if (dwPropSize != 0 && dwPropSize < kMaxQuerySize) {
            pszHardwareId = new (std::nothrow) char[dwPropSize + 2]();
            if (pszHardwareId != nullptr &&
                !SetupDiGetDeviceRegistryPropertyA(m_hDevInfo, &devInfoData, SPDRP_HARDWAREID,
                                                   nullptr, reinterpret_cast<PBYTE>(pszHardwareId),
                                                   dwPropSize, nullptr)) {
                delete[] pszHardwareId;
                pszHardwareId = nullptr;
            }
        }

        I_QXUsbDeviceInfo* piInfo = CreateDeviceInfo(pDetail, pszHardwareId);
        delete[] pszHardwareId;
        delete[] pDetailBuffer;
        ++m_nMemberIndex;
        if (piInfo != nullptr) return piInfo;
    }
}

int C_QXUsbDeviceEnumerator::CloseDeviceSet() {
    if (m_hDevInfo != INVALID_HANDLE_VALUE) {
        SetupDiDestroyDeviceInfoList(m_hDevInfo);
        m_hDevInfo = INVALID_HANDLE_VALUE;
    }
    return 1;
}

int C_QXUsbDeviceEnumerator::GetStatus() {
    return m_nStatus;
}

int C_QXUsbDeviceEnumerator::SetStatus(int nStatus) {
    m_nStatus = nStatus;
    return 1;
}
