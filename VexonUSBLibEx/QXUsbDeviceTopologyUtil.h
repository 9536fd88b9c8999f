// Helpers of the USB topology: UTF-16 names to narrow text, and lookups in the device-node tree
// by driver key name.
#pragma once

#include "platform/win32.h"

class C_QXUsbDeviceTopologyUtil {
public:
    virtual ~C_QXUsbDeviceTopologyUtil() {}

    // pszSrc (NUL-terminated UTF-16) in the ANSI code page into pszOut, cut to nOutLen bytes
    // (terminator included) at a character boundary. pszOut is empty when nothing converts.
    static void WideToAnsi(const WCHAR* pszSrc, char* pszOut, int nOutLen);

    // The first device node in pre-order whose driver key name equals pszDriverKeyName without
    // regard to case: its device instance ID (bDeviceId nonzero) or its device description into
    // pszOut. 1 when found and read; pszOut untouched when no node carries the name.
    static BOOL GetDevNodeInfoByDriverKey(const char* pszDriverKeyName, int bDeviceId, char* pszOut,
                                          int nOutLen);

    // A rebuild looks up every controller, hub and device in the tree; walking all of it each
    // time costs more than everything else the rebuild does. While a scope lives, lookups on
    // its thread walk the tree once, on the first lookup, and answer from that reading, with the
    // same answer as the walk: the first node in pre-order. The tree is taken as unchanged
    // while the scope lives (the topology is a snapshot anyway). Scopes nest: an inner one
    // uses the outer one's reading.
    class C_DevNodeSnapshotScope {
    public:
        C_DevNodeSnapshotScope();
        ~C_DevNodeSnapshotScope();
        C_DevNodeSnapshotScope(const C_DevNodeSnapshotScope&) = delete;
        C_DevNodeSnapshotScope& operator=(const C_DevNodeSnapshotScope&) = delete;

        struct tagSnapshot;

    private:
        tagSnapshot* m_pSnapshot;  // null for an inner scope
    };
};
