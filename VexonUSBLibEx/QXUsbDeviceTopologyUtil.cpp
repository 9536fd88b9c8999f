#include "QXUsbDeviceTopologyUtil.h"

#include <cstdlib>
#include <cstring>

namespace {

// A UTF-16 unit that opens a surrogate pair: it and the next unit make one character.
bool IsHighSurrogate(WCHAR ch) {
    return ch >= 0xD800 && ch <= 0xDBFF;
}

// Bytes of the converted text that fit in nLimit bytes without splitting a character. The code
// page's conversion is stateless, so converting character by character gives the same bytes as
// converting the whole text.
int FittingPrefixBytes(const WCHAR* pszSrc, int nLimit) {
    int nBytes = 0;
    for (const WCHAR* p = pszSrc; *p != 0;) {
        const int nUnits = (IsHighSurrogate(p[0]) && p[1] != 0) ? 2 : 1;
        const int nCharBytes = WideCharToMultiByte(CP_ACP, 0, p, nUnits, NULL, 0, NULL, NULL);
        if (nCharBytes <= 0 || nBytes + nCharBytes > nLimit) break;
        nBytes += nCharBytes;
        p += nUnits;
    }
    return nBytes;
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

}  // namespace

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

    DEVINST dnNode = 0;
    if (CM_Locate_DevNodeA(&dnNode, NULL, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) return FALSE;

    // Pre-order: the node, then its children, then its later siblings.
    for (;;) {
        char szDriver[256];
        ULONG ulLength = sizeof(szDriver);
        if (CM_Get_DevNode_Registry_PropertyA(dnNode, CM_DRP_DRIVER, NULL, szDriver, &ulLength,
                                              0) == CR_SUCCESS) {
            if (ulLength < sizeof(szDriver)) szDriver[ulLength] = '\0';
            szDriver[sizeof(szDriver) - 1] = '\0';
            if (_mbsicmp(reinterpret_cast<const unsigned char*>(szDriver),
                         reinterpret_cast<const unsigned char*>(pszDriverKeyName)) == 0)
                return ReadNodeText(dnNode, bDeviceId, pszOut, nOutLen);
        }

        DEVINST dnNext = 0;
        if (CM_Get_Child(&dnNext, dnNode, 0) == CR_SUCCESS) {
            dnNode = dnNext;
            continue;
        }
        while (CM_Get_Sibling(&dnNext, dnNode, 0) != CR_SUCCESS) {
            if (CM_Get_Parent(&dnNext, dnNode, 0) != CR_SUCCESS) return FALSE;
            dnNode = dnNext;
        }
        dnNode = dnNext;
    }
}
