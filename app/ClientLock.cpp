#include "ClientLock.h"

#include <new>

C_ClientLock::C_ClientLock() : m_pCriticalSection(new (std::nothrow) CRITICAL_SECTION) {
    if (m_pCriticalSection != nullptr) InitializeCriticalSection(m_pCriticalSection);
}

C_ClientLock::~C_ClientLock() {
    if (m_pCriticalSection != nullptr) {
        DeleteCriticalSection(m_pCriticalSection);
        delete m_pCriticalSection;
        m_pCriticalSection = nullptr;
    }
}

void C_ClientLock::Enter() {
    if (m_pCriticalSection != nullptr) EnterCriticalSection(m_pCriticalSection);
}

void C_ClientLock::Leave() {
    if (m_pCriticalSection != nullptr) LeaveCriticalSection(m_pCriticalSection);
}

C_ClientLock& C_ClientLock::TheLock() {
    // Never destroyed. A global lock object was destroyed before the connection under the
    // MinGW runtime, and the connection's close then waited forever on the deleted critical
    // section, so the program never ended.
    static C_ClientLock* const s_pLock = new C_ClientLock;
    return *s_pLock;
}

C_ClientLockGuard::C_ClientLockGuard() {
    C_ClientLock::TheLock().Enter();
}

C_ClientLockGuard::~C_ClientLockGuard() {
    C_ClientLock::TheLock().Leave();
}
