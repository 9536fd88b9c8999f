// The application-wide lock of the device client: one re-entrant critical section, taken before
// the library's own agent lock, so that a client can be shared by several threads.
#pragma once

#include "platform/win32.h"

class C_ClientLock {
public:
    C_ClientLock();
    ~C_ClientLock();
    C_ClientLock(const C_ClientLock&) = delete;
    C_ClientLock& operator=(const C_ClientLock&) = delete;

    void Enter();
    void Leave();

    // The one lock of the process, made on first use and kept until the process ends: the
    // program's static device connection closes its devices through it while static objects
    // are destroyed at exit, in whatever order the toolchain destroys them.
    static C_ClientLock& TheLock();

private:
    // Null when it could not be allocated; the lock then does nothing.
    CRITICAL_SECTION* m_pCriticalSection;
};

// Holds the process's client lock for its scope.
class C_ClientLockGuard {
public:
    C_ClientLockGuard();
    ~C_ClientLockGuard();
    C_ClientLockGuard(const C_ClientLockGuard&) = delete;
    C_ClientLockGuard& operator=(const C_ClientLockGuard&) = delete;
};
