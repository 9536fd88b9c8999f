// GetModuleFileNameA: the program's own path, and Windows' rule when it does not fit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32.h"

namespace {

// Asks with one byte more than MAX_PATH. A result equal to the buffer size means the name was cut
// short, so an empty string is returned instead of a partial path; the EXPECTs record that failure
// without stopping the caller.
std::string OwnPath() {
    char buf[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, sizeof buf);
    return std::string(buf, n < sizeof buf ? n : 0);
}

TEST(GetModuleFileNameA, NamesThisProgram) {
    std::string path = OwnPath();
    std::string name = path;
    const std::string exe = ".exe";
    // Drops a trailing ".exe" so that the same name check holds whether or not the executable has
    // an extension.
    if (name.size() > exe.size() && name.compare(name.size() - exe.size(), exe.size(), exe) == 0)
        name.erase(name.size() - exe.size());
    const std::string program = "platform_tests";
    ASSERT_GE(name.size(), program.size() + 1);
    EXPECT_EQ(program, name.substr(name.size() - program.size()));
    // The program name must be a whole path component: the character just before it has to be a
    // separator, so a name such as "myplatform_tests" does not pass.
    char sep = name[name.size() - program.size() - 1];
    EXPECT_TRUE(sep == '/' || sep == '\\') << path;

    std::FILE* f = std::fopen(path.c_str(), "rb");  // a real file, readable
    EXPECT_NE(nullptr, f) << path;
    if (f) std::fclose(f);
}

TEST(GetModuleFileNameA, ReportsATooSmallBuffer) {
    std::string path = OwnPath();
    const DWORD len = static_cast<DWORD>(path.size());
    // For each size the name is cut: one byte keeps only the terminator, and len keeps len - 1
    // characters plus the terminator.
    const DWORD sizes[] = {1, 5, len};  // len: the name fits, its terminator does not
    for (DWORD nSize : sizes) {
        SCOPED_TRACE(nSize);
        char buf[MAX_PATH + 2];
        std::memset(buf, '#', sizeof buf);
        SetLastError(0);
        // When the name is cut, the return equals nSize, not the full length, and the last byte in
        // the buffer is the terminator.
        EXPECT_EQ(nSize, GetModuleFileNameA(nullptr, buf, nSize));
        EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
        EXPECT_EQ(path.substr(0, nSize - 1), std::string(buf, nSize - 1));
        EXPECT_EQ('#', buf[nSize]);  // nothing past the buffer
    }

    char buf[MAX_PATH + 2];
    SetLastError(0);
    // Once the terminator fits, the return is the length without it.
    EXPECT_EQ(len, GetModuleFileNameA(nullptr, buf, len + 1));
    EXPECT_EQ(path, buf);

    SetLastError(0);
    EXPECT_EQ(0u, GetModuleFileNameA(nullptr, buf, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
}

TEST(GetModuleFileNameA, FailsForAnUnknownModule) {
    char buf[MAX_PATH];
    SetLastError(0);
    // A handle that names no loaded module.
    EXPECT_EQ(0u, GetModuleFileNameA(reinterpret_cast<HMODULE>(0x12340000), buf, sizeof buf));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
}

}  // namespace
