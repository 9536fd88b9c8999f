// Topology helpers against the operating system itself: the hub list in the registry and the
// ANSI code page. The same checks run on the simulated machine and on Windows (Wine), so the
// stand-in's answers are held against the real ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QXUsbDeviceTopologyHub.h"
#include "QXUsbDeviceTopologyUtil.h"

namespace {

const char kServices[] = "SYSTEM\\CurrentControlSet\\services";
const char kGuid[] = "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// The hub's device name as the hub requests report it for an instance ID.
std::string HubName(std::string instanceId) {
    for (char& ch : instanceId)
        if (ch == '\\') ch = '#';
    return instanceId + kGuid;
}

// One hub service's Enum list written for a test, and put back afterwards: the values it held,
// or no key at all when the test created it.
class ScopedHubList {
public:
    explicit ScopedHubList(const char* pszService) : m_service(pszService) {}
    ~ScopedHubList() { Restore(); }
    ScopedHubList(const ScopedHubList&) = delete;
    ScopedHubList& operator=(const ScopedHubList&) = delete;

    // Creates the key as needed (key by key, remembering which ones did not exist) and saves
    // what it holds. False when it cannot be opened.
    bool Open() {
        std::string path = kServices;
        for (const char* pszPart : {m_service, "Enum"}) {
            path += "\\";
            path += pszPart;
            HKEY hKey = NULL;
            DWORD dwDisposition = 0;
            if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, NULL, &hKey, &dwDisposition) != ERROR_SUCCESS)
                return false;
            if (dwDisposition == REG_CREATED_NEW_KEY) m_createdKeys.push_back(path);
            if (pszPart == m_service) {
                RegCloseKey(hKey);
            } else {
                m_hKey = hKey;
            }
        }
        SaveValues();
        return true;
    }

    void Restore() {
        if (m_hKey != NULL) {
            for (const std::string& name : m_written) RegDeleteValueA(m_hKey, name.c_str());
            for (const Saved& saved : m_saved)
                RegSetValueExA(m_hKey, saved.name.c_str(), 0, saved.type, saved.data.data(),
                               static_cast<DWORD>(saved.data.size()));
            RegCloseKey(m_hKey);
            m_hKey = NULL;
        }
        for (auto it = m_createdKeys.rbegin(); it != m_createdKeys.rend(); ++it)
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, it->c_str());
        m_createdKeys.clear();
    }

    // The list: Count and one value per entry, named 0, 1, 2, ...
    void WriteList(const std::vector<std::string>& entries) {
        WriteCount(static_cast<DWORD>(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) WriteEntry(static_cast<int>(i), entries[i]);
    }
    void WriteCount(DWORD dwCount) { Write("Count", REG_DWORD, &dwCount, sizeof(dwCount)); }
    void WriteEntry(int nIndex, const std::string& text) {
        Write(std::to_string(nIndex), REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
    }
    void Write(const std::string& name, DWORD dwType, const void* pData, DWORD cbData) {
        EXPECT_EQ(RegSetValueExA(m_hKey, name.c_str(), 0, dwType, static_cast<const BYTE*>(pData),
                                 cbData),
                  ERROR_SUCCESS);
        m_written.push_back(name);
    }
    void Delete(const std::string& name) { RegDeleteValueA(m_hKey, name.c_str()); }

private:
    struct Saved {
        std::string name;
        DWORD type;
        std::vector<BYTE> data;
    };

    void SaveValues() {
        for (DWORD i = 0;; ++i) {
            char szName[256];
            DWORD cchName = sizeof(szName);
            BYTE abData[1024];
            DWORD cbData = sizeof(abData);
            DWORD dwType = 0;
            if (RegEnumValueA(m_hKey, i, szName, &cchName, NULL, &dwType, abData, &cbData) !=
                ERROR_SUCCESS)
                break;
            m_saved.push_back({szName, dwType, std::vector<BYTE>(abData, abData + cbData)});
        }
    }

    const char* m_service;
    HKEY m_hKey = NULL;
    std::vector<std::string> m_createdKeys;
    std::vector<std::string> m_written;
    std::vector<Saved> m_saved;
};

// The usbhub list (and the USB 3 hub driver's) written for one test and put back after it.
class HubListFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_usbhub.Open());
        ASSERT_TRUE(m_usbhub3.Open());
    }
    void TearDown() override {
        m_usbhub3.Restore();
        m_usbhub.Restore();
    }

    void WriteList(const std::vector<std::string>& entries) { m_usbhub.WriteList(entries); }
    void WriteCount(DWORD dwCount) { m_usbhub.WriteCount(dwCount); }
    void WriteEntry(int nIndex, const std::string& text) { m_usbhub.WriteEntry(nIndex, text); }
    void Delete(const std::string& name) { m_usbhub.Delete(name); }

    ScopedHubList m_usbhub{"usbhub"};
    ScopedHubList m_usbhub3{"USBHUB3"};
};

// Twelve hubs: the numbers past 10 are read like the first ones, and an entry that is a prefix
// of a later hub's instance ID does not claim that hub.
const std::vector<std::string> kTwelveHubs = {
    "USB\\ROOT_HUB20\\4&1a2b3c&0",        // 1
    "USB\\ROOT_HUB30\\4&2b3c4d&0",        // 2
    "USB\\VID_05E3&PID_0608\\5&3c&0&1",   // 3
    "USB\\VID_05E3&PID_0608\\5&3c&0&2",   // 4
    "USB\\VID_0424&PID_2514\\6&4d&0&1",   // 5
    "USB\\VID_0424&PID_2514\\6&4d&0&2",   // 6
    "USB\\VID_0424&PID_2514\\6&4d&0&3",   // 7
    "USB\\VID_0424&PID_2514\\6&4d&0&4",   // 8
    "USB\\VID_2109&PID_2813\\7&5e&0&1",   // 9
    "USB\\VID_2109&PID_2813\\7&5e&0&2",   // 10
    "USB\\VID_05E3&PID_0608\\5&3c&0&10",  // 11
    "USB\\VID_05E3&PID_0608\\5&3c&0&11",  // 12
};

TEST_F(HubListFixture, HubNumberIsThePositionInTheList) {
    WriteList(kTwelveHubs);
    struct Case {
        std::string name;
        WORD wExpected;
    } cases[] = {
        {HubName(kTwelveHubs[0]), 1},
        {HubName(kTwelveHubs[2]), 3},
        {HubName(kTwelveHubs[9]), 10},
        {HubName(kTwelveHubs[10]), 11},
        {HubName(kTwelveHubs[11]), 12},
        // A name without the interface suffix is the instance ID alone.
        {"USB#ROOT_HUB30#4&2b3c4d&0", 2},
        // Case-sensitive, exact to the end of the instance ID.
        {"usb#root_hub20#4&1a2b3c&0" + std::string(kGuid), 0xFFFF},
        {HubName("USB\\VID_05E3&PID_0608\\5&3c&0&12"), 0xFFFF},
        {HubName("USB\\VID_05E3&PID_0608\\5&3c&0"), 0xFFFF},
        {"USB\\ROOT_HUB20\\4&1a2b3c&0", 0xFFFF},  // backslashes must meet '#'
        {"", 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber(c.name.c_str()), c.wExpected);
    }
}

TEST_F(HubListFixture, IncompleteListsEndTheSearch) {
    WriteList(kTwelveHubs);
    const std::string last = HubName(kTwelveHubs[11]);

    // Count is the bound: entries beyond it are not read.
    WriteCount(11);
    EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber(last.c_str()), 0xFFFF);
    EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber(HubName(kTwelveHubs[10]).c_str()), 11);

    // A missing entry ends the search there.
    WriteCount(12);
    Delete("5");
    EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber(last.c_str()), 0xFFFF);
    EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber(HubName(kTwelveHubs[4]).c_str()), 5);

    // An empty entry matches nothing (it is no hub's instance ID).
    WriteEntry(5, "");
    EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber(last.c_str()), 12);
    EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber("USB#whatever"), 0xFFFF);

    // Without Count there is no list.
    Delete("Count");
    EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber(HubName(kTwelveHubs[0]).c_str()), 0xFFFF);
}

// Windows 8 and later list the hubs of USB 3 controllers under USBHUB3: such a hub is numbered
// after the usbhub list's count, so no number of a usbhub hub changes.
TEST_F(HubListFixture, HubOfTheUsb3ListIsNumberedAfterTheUsbhubList) {
    const std::vector<std::string> usb3 = {
        "USB\\ROOT_HUB30\\4&5e6f&0", "USB\\VID_2109&PID_2817\\6&7a&0&4",
        "USB\\VID_05E3&PID_0626\\7&8b&0&2",
        kTwelveHubs[5]};  // listed in both: its usbhub number stands
    m_usbhub3.WriteList(usb3);
    struct Case {
        const char* name;
        int nUsbhub;  // entries of kTwelveHubs in the usbhub list; -1: no Count there
        std::string hub;
        WORD wExpected;
    } cases[] = {
        {"after twelve", 12, HubName(usb3[0]), 13},
        {"second of the USB 3 list", 12, HubName(usb3[1]), 14},
        {"a usbhub hub keeps its number", 12, HubName(kTwelveHubs[2]), 3},
        {"listed in both", 12, HubName(kTwelveHubs[5]), 6},
        {"after three", 3, HubName(usb3[2]), 6},
        {"usbhub list without Count", -1, HubName(usb3[1]), 2},
        {"in neither list", 12, HubName("USB\\VID_0BDA&PID_0411\\6&1&0&2"), 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.nUsbhub < 0) {
            WriteList(kTwelveHubs);
            Delete("Count");
        } else {
            WriteList(
                std::vector<std::string>(kTwelveHubs.begin(), kTwelveHubs.begin() + c.nUsbhub));
        }
        EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber(c.hub.c_str()), c.wExpected);
    }

    // The USB 3 list's own rules: Count bounds it, a missing entry ends it.
    WriteList(kTwelveHubs);
    m_usbhub3.WriteCount(1);
    EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber(HubName(usb3[1]).c_str()), 0xFFFF);
    m_usbhub3.WriteCount(3);
    m_usbhub3.Delete("0");
    EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber(HubName(usb3[1]).c_str()), 0xFFFF);
}

TEST_F(HubListFixture, EntryTooLongForItsBufferIsNotCutIntoAMatch) {
    // 300 characters: a prefix of it would look like a hub's instance ID.
    const std::string longId = "USB\\VID_05E3&PID_0608\\" + std::string(278, 'A');
    WriteList({longId, kTwelveHubs[0]});
    EXPECT_EQ(C_QXUsbDeviceTopologyHub::LookupHubNumber(HubName(longId.substr(0, 255)).c_str()),
              0xFFFF);
}

// ---- narrow text -------------------------------------------------------------------------

std::string Narrow(const WCHAR* pszSrc, int nOutLen) {
    char szOut[300];
    std::memset(szOut, 'x', sizeof(szOut));
    C_QXUsbDeviceTopologyUtil::WideToAnsi(pszSrc, szOut, nOutLen);
    EXPECT_EQ(szOut[nOutLen], 'x') << "written past the buffer";
    return szOut;
}

TEST(WideToAnsiOsTest, AsciiIsCutToTheBuffer) {
    const WCHAR src[] = {'U', 'S', 'B', '#', 'R', 'O', 'O', 'T', 0};
    EXPECT_EQ(Narrow(src, 64), "USB#ROOT");
    EXPECT_EQ(Narrow(src, 9), "USB#ROOT");
    EXPECT_EQ(Narrow(src, 8), "USB#ROO");
    EXPECT_EQ(Narrow(src, 2), "U");
    EXPECT_EQ(Narrow(src, 1), "");
    const WCHAR empty[] = {0};
    EXPECT_EQ(Narrow(empty, 16), "");
}

TEST(WideToAnsiOsTest, CutNeverSplitsACharacterOfTheCodePage) {
    // Letters of more than one byte in UTF-8 and in the double-byte code pages.
    const WCHAR src[] = {'a', 0x00E9, 'b', 0x65E5, 0x672C, 'c', 0x00FC, 0};
    char szFull[64];
    C_QXUsbDeviceTopologyUtil::WideToAnsi(src, szFull, sizeof(szFull));
    const std::string full = szFull;
    ASSERT_GE(full.size(), 7u);

    // What this code page makes of U+00E9 tells which one it is.
    const WCHAR eAcute[] = {0x00E9, 0};
    char szE[8];
    C_QXUsbDeviceTopologyUtil::WideToAnsi(eAcute, szE, sizeof(szE));
    if (std::strlen(szE) == 2) {
        // UTF-8: a (1) é (2) b (1) 日 (3) 本 (3) c (1) ü (2)
        EXPECT_EQ(full,
                  "a\xC3\xA9"
                  "b\xE6\x97\xA5\xE6\x9C\xAC"
                  "c\xC3\xBC");
        EXPECT_EQ(Narrow(src, 3), "a");
        EXPECT_EQ(Narrow(src, 4), "a\xC3\xA9");
        EXPECT_EQ(Narrow(src, 7),
                  "a\xC3\xA9"
                  "b");
        EXPECT_EQ(Narrow(src, 8),
                  "a\xC3\xA9"
                  "b\xE6\x97\xA5");
    } else if (full.size() == 7) {
        // A single-byte code page (Windows-1252 and its kin): one byte per character, those it
        // lacks replaced by its default character.
        EXPECT_EQ(full.substr(0, 3),
                  "a\xE9"
                  "b");
        EXPECT_EQ(Narrow(src, 3), "a\xE9");
        EXPECT_EQ(Narrow(src, 6), full.substr(0, 5));
    }

    // Whatever the code page: every cut is a prefix of the whole text that converts back to a
    // prefix of the source, so no character was split.
    for (int nOutLen = 1; nOutLen <= static_cast<int>(full.size()) + 1; ++nOutLen) {
        SCOPED_TRACE(nOutLen);
        const std::string cut = Narrow(src, nOutLen);
        EXPECT_LE(static_cast<int>(cut.size()), nOutLen - 1);
        EXPECT_EQ(full.compare(0, cut.size(), cut), 0);
        if (cut.empty()) continue;
        WCHAR back[64];
        const int nBack = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, cut.data(),
                                              static_cast<int>(cut.size()), back, 64);
        ASSERT_GT(nBack, 0) << "a character was split";
        // Each character that fits is kept: one more would not have fitted.
        const int nNext = nBack < 7 ? 1 : 0;
        if (nNext) {
            char szOne[8];
            const int nOneBytes =
                WideCharToMultiByte(CP_ACP, 0, &src[nBack], 1, szOne, sizeof(szOne), NULL, NULL);
            EXPECT_GT(static_cast<int>(cut.size()) + nOneBytes, nOutLen - 1);
        }
    }
}

TEST(WideToAnsiOsTest, NoBufferOrNoTextLeavesNothing) {
    const WCHAR src[] = {'a', 0};
    C_QXUsbDeviceTopologyUtil::WideToAnsi(src, NULL, 16);  // must not write anywhere
    char szOut[4] = "zz";
    C_QXUsbDeviceTopologyUtil::WideToAnsi(src, szOut, 0);
    EXPECT_STREQ(szOut, "zz");
    C_QXUsbDeviceTopologyUtil::WideToAnsi(NULL, szOut, sizeof(szOut));
    EXPECT_STREQ(szOut, "");
}

}  // namespace
