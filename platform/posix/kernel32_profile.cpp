// kernel32 stand-in: the private-profile (.ini) reader, with Windows' parsing, defaults and
// truncation rules.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/kernel32.h"

namespace {

// Larger files are not settings files; refuse them rather than read without bound.
constexpr long kMaxProfileBytes = 16L * 1024 * 1024;

struct Entry {
    std::string key;
    std::string value;
    bool bHasValue = false;  // a line without '=' is a key with no value
};

struct Section {
    std::string name;
    std::vector<Entry> entries;
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& s) {
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && IsBlank(s[begin])) ++begin;
    while (end > begin && IsBlank(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

bool SameName(const std::string& a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Windows paths work too: "C:\dir\file.ini" names /dir/file.ini.
std::string HostPath(const char* pszFileName) {
    std::string path(pszFileName);
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
        path.erase(0, 2);
    return path;
}

bool ReadFile(const char* pszFileName, std::string* pText) {
    if (pszFileName == nullptr || pszFileName[0] == '\0') return false;
    std::FILE* f = std::fopen(HostPath(pszFileName).c_str(), "rb");
    if (f == nullptr) return false;
    std::string text;
    char chunk[4096];
    size_t got;
    bool bOk = true;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (text.size() + got > static_cast<size_t>(kMaxProfileBytes)) {
            bOk = false;
            break;
        }
        text.append(chunk, got);
    }
    std::fclose(f);
    if (!bOk) return false;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    *pText = text;
    return true;
}

std::vector<Section> Parse(const std::string& text) {
    std::vector<Section> sections;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = Trim(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty()) continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            Section section;
            section.name =
                Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            sections.push_back(section);
            continue;
        }
        if (sections.empty()) continue;  // lines before the first section belong to none
        Entry entry;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            entry.key = line;
        } else {
            entry.key = Trim(line.substr(0, eq));
            entry.value = Trim(line.substr(eq + 1));
            entry.bHasValue = true;
        }
        sections.back().entries.push_back(entry);
    }
    return sections;
}

// Matching quotes around a value are not part of it.
std::string Unquote(const std::string& value) {
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
        value[value.size() - 1] == value[0])
        return value.substr(1, value.size() - 2);
    return value;
}

const Section* FindSection(const std::vector<Section>& sections, const char* pszName) {
    for (const Section& s : sections) {
        if (SameName(s.name, pszName)) return &s;
    }
    return nullptr;
}

const Entry* FindEntry(const Section& section, const char* pszKey) {
    for (const Entry& e : section.entries) {
        if (SameName(e.key, pszKey)) return &e;
    }
    return nullptr;
}

// One string, cut to the buffer: Windows returns the characters copied.
DWORD CopyString(const std::string& s, LPSTR lpBuffer, DWORD nSize) {
    size_t n = s.size();
    if (n > nSize - 1) {
        n = nSize - 1;
        SetLastError(ERROR_MORE_DATA);
    }
    std::memcpy(lpBuffer, s.data(), n);
    lpBuffer[n] = '\0';
    return static_cast<DWORD>(n);
}

// Names one after another, each terminated, the list ended by an empty one. When the list does
// not fit, Windows cuts it to the buffer, ends it with two terminators and returns nSize - 2.
DWORD CopyList(const std::vector<std::string>& names, LPSTR lpBuffer, DWORD nSize) {
    if (nSize < 2) {
        lpBuffer[0] = '\0';
        return 0;
    }
    std::string list;
    for (const std::string& name : names) {
        list += name;
        list += '\0';
    }
    if (list.size() + 1 <= nSize) {
        std::memcpy(lpBuffer, list.data(), list.size());
        lpBuffer[list.size()] = '\0';
        if (list.empty()) lpBuffer[1] = '\0';
        return static_cast<DWORD>(list.size());
    }
    std::memcpy(lpBuffer, list.data(), nSize - 2);
    lpBuffer[nSize - 2] = '\0';
    lpBuffer[nSize - 1] = '\0';
    SetLastError(ERROR_MORE_DATA);
    return nSize - 2;
}

std::string TrimmedDefault(const char* pszDefault) {
    if (pszDefault == nullptr) return std::string();
    std::string value(pszDefault);
    while (!value.empty() && value[value.size() - 1] == ' ') value.erase(value.size() - 1);
    return value;
}

// Looks a value up. False when the file, section or key is missing.
bool Lookup(const char* pszSection, const char* pszKey, const char* pszFile, std::string* pValue) {
    std::string text;
    if (!ReadFile(pszFile, &text)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    std::vector<Section> sections = Parse(text);
    const Section* section = FindSection(sections, pszSection);
    if (section == nullptr) return false;
    const Entry* entry = FindEntry(*section, pszKey);
    if (entry == nullptr || !entry->bHasValue) return false;
    *pValue = Unquote(entry->value);
    return true;
}

}  // namespace

DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    if (lpReturnedString == nullptr || nSize == 0) return 0;
    if (lpAppName == nullptr || lpKeyName == nullptr) {
        std::vector<std::string> names;
        std::string text;
        if (ReadFile(lpFileName, &text)) {
            std::vector<Section> sections = Parse(text);
            if (lpAppName == nullptr) {
                for (const Section& s : sections) names.push_back(s.name);
            } else if (const Section* section = FindSection(sections, lpAppName)) {
                for (const Entry& e : section->entries) names.push_back(e.key);
            }
        } else {
            SetLastError(ERROR_FILE_NOT_FOUND);
        }
        return CopyList(names, lpReturnedString, nSize);
    }
    std::string value;
    if (!Lookup(lpAppName, lpKeyName, lpFileName, &value)) value = TrimmedDefault(lpDefault);
    return CopyString(value, lpReturnedString, nSize);
}

UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault,
                                  LPCSTR lpFileName) {
    std::string value;
    if (lpAppName == nullptr || lpKeyName == nullptr ||
        !Lookup(lpAppName, lpKeyName, lpFileName, &value))
        return static_cast<UINT>(nDefault);
    const char* p = value.c_str();
    while (IsBlank(*p)) ++p;
    bool bNegative = false;
    if (*p == '-' || *p == '+') {
        bNegative = *p == '-';
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) return static_cast<UINT>(nDefault);
    UINT result = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        result = result * 10 + static_cast<UINT>(*p - '0');  // wraps like Windows' UINT
        ++p;
    }
    return bNegative ? 0u - result : result;
}
