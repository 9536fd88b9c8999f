/*
 * Turns one engine send result into the tool's three forms: a text line, a JSON object and a
 * timestamped log line, the last two sharing their members through AddSendMembers. C_SendLog
 * appends log lines to a file and counts its size. When a limit is set, it rotates the file to a
 * .1 copy before the next line.
 */
#include "SendRecord.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "VexonUSBLibEx/VexonUSBLibEx.h"

namespace {

constexpr LONGLONG kTicksPerMinute = 60 * kSyncTicksPerSecond;

double Milliseconds(LONGLONG llTicks) {
    return static_cast<double>(llTicks) / static_cast<double>(kSyncTicksPerMillisecond);
}

// Milliseconds with a tenth of a microsecond's resolution (what the engine measures in), as a
// JSON number without float noise.
double JsonMilliseconds(LONGLONG llTicks) {
    return static_cast<double>(llTicks) / 10000.0;
}

Json Place(short nValue) {
    // A negative hub or port means unknown and is written as JSON null.
    return nValue >= 0 ? Json(nValue) : Json(nullptr);
}

std::string HexBytes(const BYTE* pb, size_t nLength) {
    std::string strHex;
    char szByte[4];
    for (size_t i = 0; i < nLength; ++i) {
        std::snprintf(szByte, sizeof(szByte), "%02X", pb[i]);
        strHex += szByte;
    }
    return strHex;
}

}  // namespace

const char* SendResultWord(const tagSyncResult& result) {
    if (result.nStatus != USBDEV_OK) return "failed";
    return result.bLate ? "late" : "ok";
}

std::string PayloadTime(const tagSyncResult& result) {
    const BYTE* pb = result.abPayload;
    char szText[32];
    // The payload holds the year high byte first, then month, day, hour, minute and second: bytes
    // 0x07 0xEA give 7 * 256 + 234 = 2026.
    std::snprintf(szText, sizeof(szText), "%04u-%02u-%02uT%02u:%02u:%02u",
                  static_cast<unsigned>(pb[0] * 256 + pb[1]), pb[2], pb[3], pb[4], pb[5], pb[6]);
    return szText;
}

std::string SentTime(const tagSyncResult& result) {
    return LocalTimeText(result.llSentUtc, result.llUtcOffset);
}

std::string LocalTimeText(LONGLONG llUtc, LONGLONG llUtcOffset) {
    const LONGLONG llLocal = llUtc + llUtcOffset;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(llLocal);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(llLocal) >> 32);
    SYSTEMTIME st = {};
    FileTimeToSystemTime(&ft, &st);
    // The offset in whole minutes, rounded (the engine measures it to the tick).
    LONGLONG llMinutes =
        (llUtcOffset >= 0 ? llUtcOffset + kTicksPerMinute / 2 : llUtcOffset - kTicksPerMinute / 2) /
        kTicksPerMinute;
    const char cSign = llMinutes < 0 ? '-' : '+';
    // Sign and magnitude are printed apart, so -330 minutes gives -05:30.
    if (llMinutes < 0) llMinutes = -llMinutes;
    char szText[64];
    std::snprintf(szText, sizeof(szText), "%04u-%02u-%02uT%02u:%02u:%02u.%03u%c%02d:%02d", st.wYear,
                  st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, cSign,
                  static_cast<int>(llMinutes / 60), static_cast<int>(llMinutes % 60));
    return szText;
}

namespace {

void AddSendMembers(const tagSyncResult& result, Json* pObject) {
    // %.*s reads at most the field's size, so a serial filling the whole field still gets a
    // terminator in the extra byte.
    char szSerial[sizeof(result.szSerial) + 1];
    std::snprintf(szSerial, sizeof(szSerial), "%.*s", static_cast<int>(sizeof(result.szSerial)),
                  result.szSerial);
    Json& object = *pObject;
    object["serial"] = szSerial;
    object["hub"] = Place(result.nHub);
    object["port"] = Place(result.nPort);
    object["time_set"] = PayloadTime(result);
    object["payload"] = HexBytes(result.abPayload, sizeof(result.abPayload));
    object["result"] = SendResultWord(result);
    object["status"] = result.nStatus;
    object["attempts"] = result.nAttempts;
    object["latency_ms"] = JsonMilliseconds(result.llLatency);
    object["phase_error_ms"] = JsonMilliseconds(result.llPhaseError);
}

}  // namespace

Json SendToJson(const tagSyncResult& result) {
    Json object = Json::object();
    AddSendMembers(result, &object);
    return object;
}

Json SendToLogJson(const tagSyncResult& result) {
    Json line = Json::object();
    // Json keeps insertion order, so "time" comes first in the log line.
    line["time"] = SentTime(result);
    AddSendMembers(result, &line);
    return line;
}

std::string SendToText(const tagSyncResult& result) {
    std::string strTime = PayloadTime(result);
    // Index 10 is the T between date and time for a four-digit year; people get a space there.
    strTime[10] = ' ';
    const std::string strHub = result.nHub >= 0 ? std::to_string(result.nHub) : "-";
    const std::string strPort = result.nPort >= 0 ? std::to_string(result.nPort) : "-";
    char szLine[320];
    std::snprintf(szLine, sizeof(szLine),
                  "%-18.*s hub %s port %s  %s  %-6s %d attempt%s  latency %.1f ms  phase error "
                  "%+.1f ms",
                  static_cast<int>(sizeof(result.szSerial)), result.szSerial, strHub.c_str(),
                  strPort.c_str(), strTime.c_str(), SendResultWord(result), result.nAttempts,
                  result.nAttempts == 1 ? "" : "s", Milliseconds(result.llLatency),
                  Milliseconds(result.llPhaseError));
    std::string strLine = szLine;
    if (result.nStatus != USBDEV_OK) strLine += "  (status " + std::to_string(result.nStatus) + ")";
    return strLine;
}

C_SendLog::~C_SendLog() {
    if (m_pFile != nullptr) std::fclose(m_pFile);
}

bool C_SendLog::Open(const std::string& strPath, long long nRotateBytes, std::string* pError) {
    m_strPath = strPath;
    m_nRotateBytes = nRotateBytes;
    // Path and limit are stored first because rotation and later reopens use them; errno comes
    // from the failed fopen.
    if (Reopen()) return true;
    *pError = "cannot open the log " + strPath + ": " + std::strerror(errno);
    return false;
}

bool C_SendLog::Reopen() {
    if (m_pFile != nullptr) std::fclose(m_pFile);
    // Binary: the same bytes (one "\n" a line) on every system.
    m_pFile = std::fopen(m_strPath.c_str(), "ab");
    if (m_pFile == nullptr) return false;
    std::fseek(m_pFile, 0, SEEK_END);
    // The size already in the file is counted, so rotation also applies to a log kept across runs;
    // a failing ftell counts from 0.
    const long nSize = std::ftell(m_pFile);
    m_nBytes = nSize > 0 ? nSize : 0;
    return true;
}

bool C_SendLog::Write(const tagSyncResult& result) {
    // Rotation is checked before writing, so a line is never split and the file may pass the limit
    // by one line.
    if (m_pFile != nullptr && m_nRotateBytes > 0 && m_nBytes >= m_nRotateBytes) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
        const std::string strOld = m_strPath + ".1";
        // The old .1 is removed first because std::rename need not replace an existing file.
        std::remove(strOld.c_str());
        std::rename(m_strPath.c_str(), strOld.c_str());
        Reopen();
    }
    return WriteLine(SendToLogJson(result));
}

bool C_SendLog::WriteLine(const Json& line) {
    // After a failed reopen the file stays null, and each later line tries to open it again.
    if (m_pFile == nullptr && !Reopen()) return false;
    const std::string strLine = JsonLine(line) + "\n";
    const size_t nWritten = std::fwrite(strLine.data(), 1, strLine.size(), m_pFile);
    // Only bytes actually written are counted, so after a short write the size still follows the
    // file.
    m_nBytes += static_cast<long long>(nWritten);
    return std::fflush(m_pFile) == 0 && nWritten == strLine.size();
}
