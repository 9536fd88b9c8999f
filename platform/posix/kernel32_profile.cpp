// kernel32 stand-in: the private-profile (.ini) reader, with Windows' parsing, defaults and
// truncation rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/kernel32.h"
#include "platform/sim/faults.h"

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

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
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
    // Without waiting: opening a FIFO for reading waits for a writer, and a program waiting
    // there never starts. Whatever it is, only a plain file is read (below).
    const int fd = ::open(HostPath(pszFileName).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        ::close(fd);
        return false;
    }
    struct stat info;
    if (fstat(fileno(f), &info) != 0 || !S_ISREG(info.st_mode) ||  // e.g. a folder
        info.st_size > kMaxProfileBytes) {
        std::fclose(f);
        return false;
    }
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

// Lines before the first header belong to a nameless section, which lookups with "" find but
// listings leave out. A header is '[' up to the last ']'; a line with '[' and no ']' is no
// header. Blank lines are skipped; there are no comments as such (";x=1" is a key ";x").
std::vector<Section> Parse(const std::string& text) {
    std::vector<Section> sections(1);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = Trim(text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty()) continue;
        size_t close = line.rfind(']');
        if (line[0] == '[' && close != std::string::npos) {
            Section section;
            section.name = Trim(line.substr(1, close - 1));
            sections.push_back(section);
            continue;
        }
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

// The first section of that name; later ones of the same name are not seen.
const Section* FindSection(const std::vector<Section>& sections, const char* pszName) {
    std::string name = Trim(pszName);
    for (const Section& s : sections) {
        if (SameName(s.name, name)) return &s;
    }
    return nullptr;
}

const Entry* FindEntry(const Section& section, const char* pszKey) {
    std::string key = Trim(pszKey);
    for (const Entry& e : section.entries) {
        if (SameName(e.key, key)) return &e;
    }
    return nullptr;
}

// One string, cut to the buffer (nSize >= 1): Windows returns the characters copied.
DWORD CopyString(const std::string& s, LPSTR lpBuffer, DWORD nSize) {
    size_t n = s.size() < nSize - 1 ? s.size() : nSize - 1;
    std::memcpy(lpBuffer, s.data(), n);
    lpBuffer[n] = '\0';
    return static_cast<DWORD>(n);
}

// Names one after another, each terminated, the list ended by an empty one. When the list does
// not fit, it is cut to nSize - 2 characters and ends in two terminators; nSize - 2 is returned.
DWORD CopyList(const std::vector<std::string>& names, LPSTR lpBuffer, DWORD nSize) {
    std::string list;
    for (const std::string& name : names) {
        list += name;
        list += '\0';
    }
    if (nSize < 2) {
        lpBuffer[0] = '\0';
        return 0;
    }
    if (list.size() + 1 <= nSize) {
        std::memcpy(lpBuffer, list.data(), list.size());
        lpBuffer[list.size()] = '\0';
        if (list.empty()) lpBuffer[1] = '\0';  // an empty list is still double-terminated
        return static_cast<DWORD>(list.size());
    }
    std::memcpy(lpBuffer, list.data(), nSize - 2);
    lpBuffer[nSize - 2] = '\0';
    lpBuffer[nSize - 1] = '\0';
    return nSize - 2;
}

// Trailing blanks of a default are dropped, leading ones kept (Windows does the same).
std::string TrimmedDefault(const char* pszDefault) {
    if (pszDefault == nullptr) return std::string();
    std::string value(pszDefault);
    while (!value.empty() && value[value.size() - 1] == ' ') value.erase(value.size() - 1);
    return value;
}

bool Load(const char* pszFile, std::vector<Section>* pSections) {
    // A file held locked by another program reads as missing: the defaults apply.
    if (DWORD e = vxsim::faults::Point("GetPrivateProfileStringA", ERROR_SHARING_VIOLATION)) {
        SetLastError(e);
        return false;
    }
    std::string text;
    if (!ReadFile(pszFile, &text)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    *pSections = Parse(text);
    return true;
}

// Looks a value up, quotes removed. False when the file, section, key or value is missing.
bool Lookup(const char* pszSection, const char* pszKey, const char* pszFile, std::string* pValue) {
    std::vector<Section> sections;
    if (!Load(pszFile, &sections)) return false;
    const Section* section = FindSection(sections, pszSection);
    if (section == nullptr) return false;
    const Entry* entry = FindEntry(*section, pszKey);
    if (entry == nullptr || !entry->bHasValue) return false;
    *pValue = Unquote(entry->value);
    return true;
}

// Section names (nameless ones left out, repeated ones repeated), as Windows lists them.
DWORD ListSections(const char* pszFile, LPSTR lpBuffer, DWORD nSize) {
    std::vector<std::string> names;
    std::vector<Section> sections;
    if (Load(pszFile, &sections)) {
        for (const Section& s : sections) {
            if (!s.name.empty()) names.push_back(s.name);
        }
    }
    return CopyList(names, lpBuffer, nSize);
}

// Keys with a value, except those starting with ';'. When nothing at all can be listed
// (no file, no section, no keys, no room) Windows hands back the default, untrimmed.
DWORD ListKeys(const char* pszSection, const char* pszDefault, const char* pszFile, LPSTR lpBuffer,
               DWORD nSize) {
    std::vector<std::string> names;
    std::vector<Section> sections;
    if (Load(pszFile, &sections)) {
        if (const Section* section = FindSection(sections, pszSection)) {
            for (const Entry& e : section->entries) {
                if (e.bHasValue && (e.key.empty() || e.key[0] != ';')) names.push_back(e.key);
            }
        }
    }
    DWORD count = CopyList(names, lpBuffer, nSize);
    if (count > 0) return count;
    count = CopyString(pszDefault != nullptr ? pszDefault : "", lpBuffer, nSize);
    if (count + 1 < nSize) lpBuffer[count + 1] = '\0';  // keep it a list for list readers
    return count;
}

// Windows' number rule: optional sign, then "0x" and hex digits or else decimal digits, up to
// the first other character; no digits at all gives 0. Overflow wraps.
UINT ParseProfileInt(const std::string& value) {
    const char* p = value.c_str();
    while (IsBlank(*p)) ++p;
    bool bNegative = false;
    if (*p == '-' || *p == '+') {
        bNegative = *p == '-';
        ++p;
    }
    UINT result = 0;
    if (p[0] == '0' && p[1] == 'x') {  // lower-case x only: "0X1f" reads as 0
        p += 2;
        for (;; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            UINT digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                break;
            result = result * 16 + digit;
        }
    } else {
        for (; *p >= '0' && *p <= '9'; ++p) result = result * 10 + static_cast<UINT>(*p - '0');
    }
    return bNegative ? 0u - result : result;
}

}  // namespace

DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    if (lpReturnedString == nullptr || nSize == 0) return 0;
    if (lpAppName == nullptr) return ListSections(lpFileName, lpReturnedString, nSize);
    if (lpKeyName == nullptr)
        return ListKeys(lpAppName, lpDefault, lpFileName, lpReturnedString, nSize);
    std::string value;
    if (!Lookup(lpAppName, lpKeyName, lpFileName, &value)) value = TrimmedDefault(lpDefault);
    return CopyString(value, lpReturnedString, nSize);
}

// A missing key and an empty value both give the default.
UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault,
                                  LPCSTR lpFileName) {
    std::string value;
    if (lpAppName == nullptr || lpKeyName == nullptr ||
        !Lookup(lpAppName, lpKeyName, lpFileName, &value) || value.empty())
        return static_cast<UINT>(nDefault);
    return ParseProfileInt(value);
}

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) {
    if (lpFileName == nullptr || lpFileName[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    const std::string path = HostPath(lpFileName);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        DWORD error = ERROR_GEN_FAILURE;
        if (errno == ENOENT) {
            // Windows tells a missing file in a folder that is there from a missing folder.
            const size_t slash = path.rfind('/');
            struct stat folder;
            const bool bFolder = slash == std::string::npos ||
                                 (::stat(path.substr(0, slash + 1).c_str(), &folder) == 0 &&
                                  S_ISDIR(folder.st_mode));
            error = bFolder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        } else if (errno == EACCES) {
            error = ERROR_ACCESS_DENIED;
        } else if (errno == ENOTDIR || errno == ENAMETOOLONG) {
            error = ERROR_PATH_NOT_FOUND;
        }
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(info.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    // A FIFO, a socket or a device node: not a file in Windows' sense.
    if (!S_ISREG(info.st_mode)) return FILE_ATTRIBUTE_DEVICE;
    return (info.st_mode & 0222) != 0 ? FILE_ATTRIBUTE_ARCHIVE
                                      : FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY;
}
