#include "UsbDeviceConnection.h"

#include <cstring>
#include <new>

C_UsbDeviceConnection::C_UsbDeviceConnection()
    : m_pClient(nullptr), m_pszCurrentSerial(nullptr), m_bAccessDenied(false) {}

C_UsbDeviceConnection::~C_UsbDeviceConnection() {
    Close();
}

void C_UsbDeviceConnection::SetCurrentSerial(const char* pszSerial) {
    char* pszCopy = nullptr;
    if (pszSerial != nullptr) {
        const size_t nLength = std::strlen(pszSerial);
        pszCopy = new (std::nothrow) char[nLength + 1];
        if (pszCopy != nullptr) std::memcpy(pszCopy, pszSerial, nLength + 1);
    }
    delete[] m_pszCurrentSerial;
    m_pszCurrentSerial = pszCopy;
}

int C_UsbDeviceConnection::Open(const char* pszVendor, const char* pszProduct) {
    m_bAccessDenied = false;
    if (m_pClient == nullptr) {
        m_pClient = new (std::nothrow) C_MassStorageDeviceClient;
        if (m_pClient == nullptr) return 1;
    }
    m_pClient->SetFilters(pszVendor, pszProduct);
    const int nStatus = m_pClient->RefreshDevices(0, 1, 1);
    if (!C_UsbDeviceClient::RefreshSucceeded(nStatus)) return 1;
    const int nCount = m_pClient->GetDeviceCount();
    for (int i = 0; i < nCount; ++i) {
        SetCurrentSerial(m_pClient->GetDeviceSerial(i));
        if (m_pClient->OpenDeviceAt(i)) return 0;
    }
    m_bAccessDenied = nStatus == USBDEV_WARN_ACCESS_DENIED;
    return 1;
}

void C_UsbDeviceConnection::Close() {
    if (m_pClient != nullptr) {
        m_pClient->CloseCurrentDevice();
        delete m_pClient;
        m_pClient = nullptr;
    }
    SetCurrentSerial(nullptr);
    m_bAccessDenied = false;
}

int C_UsbDeviceConnection::Connect(const char* pszVendor, const char* pszProduct) {
    if (IsOpen()) Close();
    return Open(pszVendor, pszProduct) == 0 ? 1 : 0;
}

int C_UsbDeviceConnection::IsOpen() {
    return m_pClient != nullptr && m_pClient->VerifyDeviceBySerial(m_pszCurrentSerial) == USBDEV_OK;
}

int C_UsbDeviceConnection::SendVendorCommand(const BYTE* pbPayload, int nLength, BYTE bSubCommand) {
    if (pbPayload == nullptr || nLength < 0 || nLength > kMaxPayload) return 1;
    if (m_pClient == nullptr) return 1;
    BYTE abCdb[16] = {};
    abCdb[0] = 0xF0;  // vendor-specific operation code
    abCdb[1] = 0xFF;
    abCdb[2] = bSubCommand;
    std::memcpy(abCdb + 3, pbPayload, static_cast<size_t>(nLength));
    abCdb[14] = 'Q';
    abCdb[15] = 'X';
    const int nStatus = m_pClient->SendCommand(abCdb, 1, nullptr, 0, 10, 3);
    return nStatus == USBDEV_OK ? 0 : 1;
}
