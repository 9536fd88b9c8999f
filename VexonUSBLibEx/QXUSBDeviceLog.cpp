/*
 * Writes a device's log to a text file named after its hub and port in the configured folder. The
 * file is opened in append mode for each line and closed right after, so m_pFile is null between
 * calls. SetOptions stores the folder and level. Only a mass-storage device ever gets a nonzero
 * level, and switching on from off empties the file once. LogText and LogScsiCmd format a body and
 * pass it to WriteLine, which adds time, thread and serial number and stores line breaks as CR LF.
 */
#include "QXUSBDeviceLog.h"

#include <cstring>
#include <string>

#include "foundation/CLString.h"
#include "foundation/CLTime.h"

C_QXUSBDeviceLog::C_QXUSBDeviceLog(I_QXUsbDeviceInfo* piDevInfo)
    : m_piDevInfo(piDevInfo), m_pFile(nullptr), m_nLogLevel(0), m_szFolder() {}

C_QXUSBDeviceLog::~C_QXUSBDeviceLog() {
    CloseFile();
}

int C_QXUSBDeviceLog::SetOptions(int nLogLevel, const char* pszFolder) {
    // A null folder or device record fails before anything changes, so the previous folder and
    // level stay.
    if (pszFolder == nullptr || m_piDevInfo == nullptr) return 0;
    // Copies at most 259 characters so the terminator fits in the 260-byte buffer; a longer folder
    // is cut short.
    std::size_t n = 0;
    while (n < sizeof(m_szFolder) - 1 && pszFolder[n] != '\0') ++n;
    std::memmove(m_szFolder, pszFolder, n);
    m_szFolder[n] = '\0';

    // Other device types keep level 0, so LogText and LogScsiCmd return 0 for them, though the
    // folder is still stored.
    if (m_piDevInfo->GetDeviceType() != QXUSB_DEVTYPE_MASS_STORAGE) return 1;

    // Only the off-to-on change opens with "wb", which creates or empties the file; a level change
    // while already on keeps the content, and a failed open leaves the level unchanged.
    if (nLogLevel != 0 && m_nLogLevel == 0) {
        if (!OpenFile("wb")) return 0;
        CloseFile();
    }
    m_nLogLevel = nLogLevel;
    return 1;
}

int C_QXUSBDeviceLog::LogText(const char* pszText) {
    if (m_nLogLevel == 0) return 0;
    C_CLString strBody;
    strBody.Format("[%s]", pszText != nullptr ? pszText : "");
    return WriteLine(strBody.GetText());
}

int C_QXUSBDeviceLog::LogScsiCmd(tagQXScsiCmdLogRecord sRecord) {
    if (m_nLogLevel == 0) return 0;
    C_CLString strDump(sRecord.bWrite ? "(W) " : "(R) ");
    if (sRecord.pCdb != nullptr) {
        C_CLString strPrev;
        // Each byte is appended by formatting the previous text into the string again; a two-byte
        // CDB 28 00 read gives "(R) 28 00 ".
        for (int i = 0; i < sRecord.nCdbLength; ++i) {
            strPrev = strDump;
            strDump.Format("%s%02X ", strPrev.GetText(), static_cast<unsigned>(sRecord.pCdb[i]));
        }
    }
    C_CLString strBody;
    strBody.Format("[%s][Result:0x%x,Timeout:%d,Retry:%d,IOErr:0x%x,SenseKey:0x%x] Data: %s",
                   sRecord.pszLabel != nullptr ? sRecord.pszLabel : "",
                   static_cast<unsigned>(sRecord.nResult), static_cast<int>(sRecord.dwTimeOut),
                   sRecord.nRetry, static_cast<unsigned>(sRecord.dwIOErr),
                   static_cast<unsigned>(sRecord.dwSenseKey), strDump.GetText());
    return WriteLine(strBody.GetText());
}

int C_QXUSBDeviceLog::WriteLine(const char* pszBody) {
    if (m_piDevInfo == nullptr) return 0;
    C_CLTime tNow = GetLocalTimeNow();
    C_CLString strLine;
    strLine.Format("[%s][TID:0x%x,SN:%s]%s\n", tNow.GetTimeStringMs(),
                   static_cast<unsigned>(GetCurrentThreadId()), m_piDevInfo->GetSerialNumber(),
                   pszBody != nullptr ? pszBody : "");

    // The file is kept in binary and every line break stored as CR LF, which is what Windows'
    // text mode stores: the same bytes in every build.
    std::string sBytes;
    // The spare bytes cover the CR put before the trailing newline and any other newlines in the
    // body.
    sBytes.reserve(strLine.GetLength() + 8);
    for (const char* p = strLine.GetText(); *p != '\0'; ++p) {
        if (*p == '\n') sBytes.push_back('\r');
        sBytes.push_back(*p);
    }

    if (!OpenFile("ab")) return 0;
    std::size_t nWritten = std::fwrite(sBytes.data(), 1, sBytes.size(), m_pFile);
    CloseFile();
    // A short write returns 0, though the bytes written stay in the file.
    return nWritten == sBytes.size() ? 1 : 0;
}

int C_QXUSBDeviceLog::OpenFile(const char* pszMode) {
    if (m_pFile != nullptr) return 1;
    if (m_piDevInfo == nullptr || pszMode == nullptr) return 0;
    // Asked each time: a record placed late in the topology writes to the right file then.
    C_CLString strName;
    // With folder "C:\" on hub 2 and port 3 the name is C:\QXUSBLog-H2P3.txt; no separator is
    // added after the folder, and hub and port are cut to 16 bits.
    strName.Format("%sQXUSBLog-H%dP%d.txt", m_szFolder,
                   static_cast<int>(static_cast<WORD>(m_piDevInfo->GetHubNumber())),
                   static_cast<int>(static_cast<WORD>(m_piDevInfo->GetPortNumber())));
    m_pFile = std::fopen(strName.GetText(), pszMode);
    return m_pFile != nullptr ? 1 : 0;
}

void C_QXUSBDeviceLog::CloseFile() {
    if (m_pFile != nullptr) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
}
