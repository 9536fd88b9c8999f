// A file in the system's temporary folder, removed again when the test ends. Works in every
// build: the folder comes from GetTempPathA.
#pragma once

#include <cstdio>
#include <string>

#include "platform/win32.h"

class TempFile {
public:
    // Creates the file with these bytes (written as they are, no newline translation).
    TempFile(const std::string& name, const std::string& content) {
        char dir[MAX_PATH + 1] = {};
        DWORD len = GetTempPathA(sizeof dir, dir);
        if (len == 0 || len >= sizeof dir) dir[0] = '\0';
        m_strPath = std::string(dir) + std::to_string(GetCurrentProcessId()) + "-" + name;
        if (std::FILE* f = std::fopen(m_strPath.c_str(), "wb")) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
    }
    ~TempFile() { std::remove(m_strPath.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const char* Path() const { return m_strPath.c_str(); }

private:
    std::string m_strPath;
};
