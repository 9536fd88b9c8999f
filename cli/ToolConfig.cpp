#include "ToolConfig.h"

#include <cerrno>
#include <cstdlib>

#include "platform/win32.h"

namespace {

constexpr char kSection[] = "AppConfig";
constexpr char kFileName[] = "vellumark.ini";

// A whole decimal number (leading and trailing blanks allowed) within the limits.
bool ParsePeriod(const std::string& strText, int* pnValue) {
    const char* pszStart = strText.c_str();
    char* pszEnd = nullptr;
    errno = 0;
    const long nValue = std::strtol(pszStart, &pszEnd, 10);
    if (pszEnd == pszStart || errno != 0) return false;
    while (*pszEnd == ' ' || *pszEnd == '\t') ++pszEnd;
    if (*pszEnd != '\0' || nValue < kMinPeriodMs || nValue > kMaxPeriodMs) return false;
    *pnValue = static_cast<int>(nValue);
    return true;
}

// The key's value, or empty with *pbPresent false when the file or the key is missing. A value
// longer than the buffer is read cut, and then too long for every check.
std::string ReadValue(const std::string& strPath, const char* pszKey, bool* pbPresent) {
    char szValue[256];
    // A default no value can equal tells a missing key from an empty one.
    const char kMissing[] = "\x01";
    GetPrivateProfileStringA(kSection, pszKey, kMissing, szValue, sizeof(szValue), strPath.c_str());
    szValue[sizeof(szValue) - 1] = '\0';
    *pbPresent = std::string(szValue) != kMissing;
    return *pbPresent ? std::string(szValue) : std::string();
}

std::string Bad(const std::string& strPath, const char* pszKey, const std::string& strValue,
                const std::string& strWhy) {
    return strPath + ": " + kSection + " " + pszKey + "=" + strValue + ": " + strWhy;
}

}  // namespace

std::string CheckIdentity(const std::string& strValue) {
    if (strValue.size() > kMaxIdentityLength)
        return "at most " + std::to_string(kMaxIdentityLength) + " characters";
    return std::string();
}

std::string ToolConfigPath() {
    char szPath[MAX_PATH];
    const DWORD dwLength = GetModuleFileNameA(nullptr, szPath, sizeof(szPath));
    // A truncated path (as long as the buffer) names some other file.
    if (dwLength == 0 || dwLength >= sizeof(szPath)) return std::string();
    std::string strPath(szPath, dwLength);
    const size_t nSlash = strPath.find_last_of("\\/");
    strPath.erase(nSlash == std::string::npos ? 0 : nSlash + 1);
    return strPath + kFileName;
}

bool ReadToolConfig(const std::string& strPath, bool bVendor, bool bProduct, bool bPeriod,
                    tagToolConfig* pConfig, std::string* pError) {
    if (strPath.empty()) return true;
    bool bPresent = false;
    // VID and PID: an identification within its limits.
    const struct {
        bool bGiven;
        const char* pszKey;
        std::string* pstrValue;
    } identities[] = {{bVendor, "VID", &pConfig->strVendor},
                      {bProduct, "PID", &pConfig->strProduct}};
    for (const auto& identity : identities) {
        if (identity.bGiven) continue;
        const std::string strValue = ReadValue(strPath, identity.pszKey, &bPresent);
        if (!bPresent) continue;
        const std::string strWhy = CheckIdentity(strValue);
        if (!strWhy.empty()) {
            *pError = Bad(strPath, identity.pszKey, strValue, strWhy);
            return false;
        }
        *identity.pstrValue = strValue;
    }
    if (!bPeriod) {
        const std::string strValue = ReadValue(strPath, "SendDateTimeCycle", &bPresent);
        if (bPresent && !ParsePeriod(strValue, &pConfig->nPeriodMs)) {
            *pError = Bad(strPath, "SendDateTimeCycle", strValue,
                          "milliseconds from " + std::to_string(kMinPeriodMs) + " to " +
                              std::to_string(kMaxPeriodMs));
            return false;
        }
    }
    return true;
}
