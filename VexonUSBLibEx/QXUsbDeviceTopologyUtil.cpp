#include "QXUsbDeviceTopologyUtil.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

struct C_QXUsbDeviceTopologyUtil::C_DevNodeSnapshotScope::tagSnapshot {
    struct tagNode {
        std::string strDriverKey;
        DEVINST dnNode;
    };
    bool bRead = false;
    bool bHasRoot = false;
    // Nodes with a readable driver key, in pre-order.
    std::vector<tagNode> aNodes;
    // With only ASCII keys, case-insensitive equality is equality of the lower-case forms: the
    // first node (in pre-order) of each lower-case key.
    bool bAllAscii = true;
    std::unordered_map<std::string, size_t> mapFirstByKey;
};

namespace {

typedef C_QXUsbDeviceTopologyUtil::C_DevNodeSnapshotScope::tagSnapshot tagSnapshot;

thread_local tagSnapshot* t_pSnapshot = NULL;

// A UTF-16 unit that opens a surrogate pair: it and the next unit make one character.
bool IsHighSurrogate(WCHAR ch) {
    return ch >= 0xD800 && ch <= 0xDBFF;
}

bool IsLowSurrogate(WCHAR ch) {
    return ch >= 0xDC00 && ch <= 0xDFFF;
}

// Bytes of the converted text that fit in nLimit bytes without splitting a character. The code
// page's conversion is stateless, so converting character by character gives the same bytes as
// converting the whole text.
int FittingPrefixBytes(const WCHAR* pszSrc, int nLimit) {
    int nBytes = 0;
    for (const WCHAR* p = pszSrc; *p != 0;) {
        // Only a whole pair is one character; a lone high surrogate converts by itself.
        const int nUnits = (IsHighSurrogate(p[0]) && IsLowSurrogate(p[1])) ? 2 : 1;
        const int nCharBytes = WideCharToMultiByte(CP_ACP, 0, p, nUnits, NULL, 0, NULL, NULL);
        if (nCharBytes <= 0 || nBytes + nCharBytes > nLimit) break;
        nBytes += nCharBytes;
        p += nUnits;
    }
    return nBytes;
}

bool IsAscii(const char* psz) {
    for (; *psz != '\0'; ++psz)
        if (static_cast<unsigned char>(*psz) >= 0x80) return false;
    return true;
}

std::string AsciiLower(const char* psz) {
    std::string str(psz);
    for (char& ch : str)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return str;
}

bool SameDriverKey(const char* pszA, const char* pszB) {
    return _mbsicmp(reinterpret_cast<const unsigned char*>(pszA),
                    reinterpret_cast<const unsigned char*>(pszB)) == 0;
}

// Walks the device tree in pre-order (a node, then its children, then its later siblings) and
// hands each node with a readable driver key to visit, until visit returns true. False when the
// tree has no root.
template <typename F>
bool WalkDriverKeys(F visit) {
    DEVINST dnNode = 0;
    if (CM_Locate_DevNodeA(&dnNode, NULL, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) return false;
    for (;;) {
        char szDriver[256];
        ULONG ulLength = sizeof(szDriver);
        // Nodes without a driver have no such property; their children are visited all the same.
        if (CM_Get_DevNode_Registry_PropertyA(dnNode, CM_DRP_DRIVER, NULL, szDriver, &ulLength,
                                              0) == CR_SUCCESS) {
            if (ulLength < sizeof(szDriver)) szDriver[ulLength] = '\0';
            szDriver[sizeof(szDriver) - 1] = '\0';
            if (visit(dnNode, szDriver)) return true;
        }

        DEVINST dnNext = 0;
        if (CM_Get_Child(&dnNext, dnNode, 0) == CR_SUCCESS) {
            dnNode = dnNext;
            continue;
        }
        while (CM_Get_Sibling(&dnNext, dnNode, 0) != CR_SUCCESS) {
            if (CM_Get_Parent(&dnNext, dnNode, 0) != CR_SUCCESS) return true;
            dnNode = dnNext;
        }
        dnNode = dnNext;
    }
}

// Reads one text property of a device node into pszOut (nOutLen bytes), always terminated.
BOOL ReadNodeText(DEVINST dnNode, int bDeviceId, char* pszOut, int nOutLen) {
    if (bDeviceId) {
        if (CM_Get_Device_IDA(dnNode, pszOut, static_cast<ULONG>(nOutLen), 0) != CR_SUCCESS)
            return FALSE;
    } else {
        ULONG ulLength = static_cast<ULONG>(nOutLen);
        if (CM_Get_DevNode_Registry_PropertyA(dnNode, CM_DRP_DEVICEDESC, NULL, pszOut, &ulLength,
                                              0) != CR_SUCCESS)
            return FALSE;
        if (ulLength < static_cast<ULONG>(nOutLen)) pszOut[ulLength] = '\0';
    }
    // What the tree stores need not be terminated.
    pszOut[nOutLen - 1] = '\0';
    return TRUE;
}

void ReadSnapshot(tagSnapshot& snapshot) {
    snapshot.bRead = true;
    snapshot.bHasRoot = WalkDriverKeys([&snapshot](DEVINST dnNode, const char* pszDriver) {
        snapshot.aNodes.push_back({pszDriver, dnNode});
        if (!IsAscii(pszDriver)) snapshot.bAllAscii = false;
        return false;
    });
    if (snapshot.bAllAscii) {
        for (size_t i = 0; i < snapshot.aNodes.size(); ++i)
            snapshot.mapFirstByKey.emplace(AsciiLower(snapshot.aNodes[i].strDriverKey.c_str()), i);
    }
}

// The node the walk would stop at, from the snapshot. False when there is none.
bool FindInSnapshot(tagSnapshot& snapshot, const char* pszDriverKeyName, DEVINST* pdnNode) {
    if (!snapshot.bRead) ReadSnapshot(snapshot);
    if (!snapshot.bHasRoot) return false;
    if (snapshot.bAllAscii && IsAscii(pszDriverKeyName)) {
        const auto it = snapshot.mapFirstByKey.find(AsciiLower(pszDriverKeyName));
        if (it == snapshot.mapFirstByKey.end()) return false;
        *pdnNode = snapshot.aNodes[it->second].dnNode;
        return true;
    }
    for (const tagSnapshot::tagNode& node : snapshot.aNodes) {
        if (SameDriverKey(node.strDriverKey.c_str(), pszDriverKeyName)) {
            *pdnNode = node.dnNode;
            return true;
        }
    }
    return false;
}

}  // namespace

C_QXUsbDeviceTopologyUtil::C_DevNodeSnapshotScope::C_DevNodeSnapshotScope() : m_pSnapshot(NULL) {
    if (t_pSnapshot != NULL) return;
    // Without memory for the snapshot, lookups simply walk the tree.
    m_pSnapshot = new (std::nothrow) tagSnapshot;
    t_pSnapshot = m_pSnapshot;
}

C_QXUsbDeviceTopologyUtil::C_DevNodeSnapshotScope::~C_DevNodeSnapshotScope() {
    if (m_pSnapshot == NULL) return;
    t_pSnapshot = NULL;
    delete m_pSnapshot;
}

void C_QXUsbDeviceTopologyUtil::WideToAnsi(const WCHAR* pszSrc, char* pszOut, int nOutLen) {
    if (pszOut == NULL || nOutLen <= 0) return;
    pszOut[0] = '\0';
    if (pszSrc == NULL) return;

    const int nNeeded = WideCharToMultiByte(CP_ACP, 0, pszSrc, -1, NULL, 0, NULL, NULL);
    if (nNeeded <= 0) return;
    char* pszTemp = static_cast<char*>(std::malloc(static_cast<size_t>(nNeeded)));
    if (pszTemp == NULL) return;
    if (WideCharToMultiByte(CP_ACP, 0, pszSrc, -1, pszTemp, nNeeded, NULL, NULL) > 0) {
        pszTemp[nNeeded - 1] = '\0';
        if (nNeeded <= nOutLen) {
            std::memcpy(pszOut, pszTemp, static_cast<size_t>(nNeeded));
        } else {
            const int nKeep = FittingPrefixBytes(pszSrc, nOutLen - 1);
            std::memcpy(pszOut, pszTemp, static_cast<size_t>(nKeep));
            pszOut[nKeep] = '\0';
        }
    }
    std::free(pszTemp);
}

BOOL C_QXUsbDeviceTopologyUtil::GetDevNodeInfoByDriverKey(const char* pszDriverKeyName,
                                                          int bDeviceId, char* pszOut,
                                                          int nOutLen) {
    if (pszDriverKeyName == NULL || pszOut == NULL || nOutLen <= 0) return FALSE;

    DEVINST dnFound = 0;
    bool bFound = false;
    if (t_pSnapshot != NULL) {
        bFound = FindInSnapshot(*t_pSnapshot, pszDriverKeyName, &dnFound);
    } else {
        WalkDriverKeys([&](DEVINST dnNode, const char* pszDriver) {
            if (!SameDriverKey(pszDriver, pszDriverKeyName)) return false;
            dnFound = dnNode;
            bFound = true;
            return true;
        });
    }
    // The search ends at the first node with the name, whether or not its text can be read.
    return bFound ? ReadNodeText(dnFound, bDeviceId, pszOut, nOutLen) : FALSE;
}
