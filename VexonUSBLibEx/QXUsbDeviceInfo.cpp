/*
 * Holds one candidate device's identity in fixed-size fields: the enumerating family fills it
 * through the setters, and callers read it through the I_QXUsbDeviceInfo getters. Every text
 * setter goes through CopyText, so each text field stays terminated and within its array. Hub,
 * port and revision start at -1 and are fetched on demand from the process-wide topology, keyed by
 * VID, PID and driver key name, so those three should be set before the first such getter runs.
 * SetHubPort can place the device directly, and then no lookup happens.
 */
#include "QXUsbDeviceInfo.h"

#include <cstring>

namespace {

// Bounded copy that always terminates; null gives the empty text.
template <std::size_t N>
void CopyText(char (&szDest)[N], const char* pszSource) {
    // Null leaves the empty text rather than the old contents.
    if (pszSource == nullptr) {
        szDest[0] = '\0';
        return;
    }
    // n counts at most N - 1 characters: with N = 32 and a 40-character source, 31 are kept and
    // szDest[31] gets the terminator.
    std::size_t n = 0;
    while (n < N - 1 && pszSource[n] != '\0') ++n;
    // memmove rather than memcpy, so a source lying inside szDest itself, such as text read back
    // through a getter, is still copied correctly.
    std::memmove(szDest, pszSource, n);
    szDest[n] = '\0';
}

}  // namespace

// VID and PID start at 0xFFFF and the type at mass storage. Hub, port and revision start at -1,
// the value that makes their getters ask the topology.
C_QXUsbDeviceInfo::C_QXUsbDeviceInfo()
    : m_wVid(0xFFFF),
      m_wPid(0xFFFF),
      m_szSerialNumber(),
      m_szVendor(),
      m_szProduct(),
      m_szDevicePath(),
      m_szHardwareId(),
      m_szDriverKeyName(),
      m_nDeviceType(QXUSB_DEVTYPE_MASS_STORAGE),
      m_nOption2(0),
      m_nSearchParam(0),
      m_nOption1(0),
      m_bMatchIdentity(0),
      m_nHubNumber(-1),
      m_nPortNumber(-1),
      m_nDeviceRevision(-1) {}

C_QXUsbDeviceInfo::C_QXUsbDeviceInfo(const C_QXUsbDeviceInfo& other)
    : I_QXUsbDeviceInfo(),
      m_wVid(other.m_wVid),
      m_wPid(other.m_wPid),
      m_nDeviceType(other.m_nDeviceType),
      m_nOption2(other.m_nOption2),
      m_nSearchParam(other.m_nSearchParam),
      m_nOption1(other.m_nOption1),
      m_bMatchIdentity(other.m_bMatchIdentity),
      m_nHubNumber(other.m_nHubNumber),
      m_nPortNumber(other.m_nPortNumber),
      m_nDeviceRevision(other.m_nDeviceRevision) {
    // Whole arrays are copied, bytes after the terminator included, so the copy matches the source
    // byte for byte.
    std::memcpy(m_szSerialNumber, other.m_szSerialNumber, sizeof(m_szSerialNumber));
    std::memcpy(m_szVendor, other.m_szVendor, sizeof(m_szVendor));
    std::memcpy(m_szProduct, other.m_szProduct, sizeof(m_szProduct));
    std::memcpy(m_szDevicePath, other.m_szDevicePath, sizeof(m_szDevicePath));
    std::memcpy(m_szHardwareId, other.m_szHardwareId, sizeof(m_szHardwareId));
    std::memcpy(m_szDriverKeyName, other.m_szDriverKeyName, sizeof(m_szDriverKeyName));
}

C_QXUsbDeviceInfo::~C_QXUsbDeviceInfo() = default;

const char* C_QXUsbDeviceInfo::GetSerialNumber() {
    return m_szSerialNumber;
}
WORD C_QXUsbDeviceInfo::GetVid() {
    return m_wVid;
}
WORD C_QXUsbDeviceInfo::GetPid() {
    return m_wPid;
}
const char* C_QXUsbDeviceInfo::GetVendorString() {
    return m_szVendor;
}
const char* C_QXUsbDeviceInfo::GetProductString() {
    return m_szProduct;
}
int C_QXUsbDeviceInfo::GetDeviceType() {
    return m_nDeviceType;
}
int C_QXUsbDeviceInfo::GetOption2() {
    return m_nOption2;
}
int C_QXUsbDeviceInfo::GetSearchParam() {
    return m_nSearchParam;
}
int C_QXUsbDeviceInfo::GetOption1() {
    return m_nOption1;
}
int C_QXUsbDeviceInfo::GetMatchIdentity() {
    return m_bMatchIdentity;
}

// A successful lookup fills both hub and port, so a later GetPortNumber needs no second lookup. A
// hub of 0xFFFF becomes -1 through the short cast and is asked for again on the next call.
short C_QXUsbDeviceInfo::GetHubNumber() {
    if (m_nHubNumber == -1) {
        WORD wHub = 0xFFFF;
        WORD wPort = 0xFFFF;
        if (GetUsbDeviceTopology()->FindHubPort(m_wVid, m_wPid, m_szDriverKeyName, &wHub, &wPort)) {
            m_nHubNumber = static_cast<short>(wHub);
            m_nPortNumber = static_cast<short>(wPort);
        }
    }
    return m_nHubNumber;
}

short C_QXUsbDeviceInfo::GetPortNumber() {
    // Same lookup as GetHubNumber, triggered by this field instead; either getter resolves both.
    if (m_nPortNumber == -1) {
        WORD wHub = 0xFFFF;
        WORD wPort = 0xFFFF;
        if (GetUsbDeviceTopology()->FindHubPort(m_wVid, m_wPid, m_szDriverKeyName, &wHub, &wPort)) {
            m_nHubNumber = static_cast<short>(wHub);
            m_nPortNumber = static_cast<short>(wPort);
        }
    }
    return m_nPortNumber;
}

// The revision has its own lookup; a revision of 0xFFFF also reads back as -1 and keeps being
// asked for.
short C_QXUsbDeviceInfo::GetDeviceRevision() {
    if (m_nDeviceRevision == -1) {
        WORD wRevision = 0xFFFF;
        if (GetUsbDeviceTopology()->FindDeviceRevision(m_wVid, m_wPid, m_szDriverKeyName,
                                                       &wRevision)) {
            m_nDeviceRevision = static_cast<short>(wRevision);
        }
    }
    return m_nDeviceRevision;
}

const char* C_QXUsbDeviceInfo::GetDevicePath() const {
    return m_szDevicePath;
}
const char* C_QXUsbDeviceInfo::GetHardwareId() const {
    return m_szHardwareId;
}
const char* C_QXUsbDeviceInfo::GetDriverKeyName() const {
    return m_szDriverKeyName;
}

void C_QXUsbDeviceInfo::SetVid(WORD wVid) {
    m_wVid = wVid;
}
void C_QXUsbDeviceInfo::SetPid(WORD wPid) {
    m_wPid = wPid;
}
void C_QXUsbDeviceInfo::SetSerialNumber(const char* psz) {
    CopyText(m_szSerialNumber, psz);
}
void C_QXUsbDeviceInfo::SetDevicePath(const char* psz) {
    CopyText(m_szDevicePath, psz);
}
void C_QXUsbDeviceInfo::SetHardwareId(const char* psz) {
    CopyText(m_szHardwareId, psz);
}
void C_QXUsbDeviceInfo::SetVendorString(const char* psz) {
    CopyText(m_szVendor, psz);
}
void C_QXUsbDeviceInfo::SetProductString(const char* psz) {
    CopyText(m_szProduct, psz);
}
void C_QXUsbDeviceInfo::SetDeviceType(int nDeviceType) {
    m_nDeviceType = nDeviceType;
}
void C_QXUsbDeviceInfo::SetSearchParam(int nSearchParam) {
    m_nSearchParam = nSearchParam;
}
void C_QXUsbDeviceInfo::SetOption1(int nOption1) {
    m_nOption1 = nOption1;
}
void C_QXUsbDeviceInfo::SetOption2(int nOption2) {
    m_nOption2 = nOption2;
}
void C_QXUsbDeviceInfo::SetMatchIdentity(int bMatchIdentity) {
    m_bMatchIdentity = bMatchIdentity;
}

// Places the device without the topology; passing -1 for either value leaves that one to be looked
// up on its next get.
void C_QXUsbDeviceInfo::SetHubPort(short nHub, short nPort) {
    m_nHubNumber = nHub;
    m_nPortNumber = nPort;
}

void C_QXUsbDeviceInfo::SetDriverKeyName(const char* psz) {
    CopyText(m_szDriverKeyName, psz);
}

// Null in gives null out; otherwise the result is whatever SetDevicePath last stored.
const char* GetUsbDevicePath(I_QXUsbDeviceInfo* piInfo) {
    // Every record the library hands out is one of these.
    return piInfo != nullptr ? static_cast<C_QXUsbDeviceInfo*>(piInfo)->GetDevicePath() : nullptr;
}
