#include "ClientLock.h"

#include <new>

C_ClientLock g_ClientLock;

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

C_ClientLockGuard::C_ClientLockGuard() {
    g_ClientLock.Enter();
}

C_ClientLockGuard::~C_ClientLockGuard() {
    g_ClientLock.Leave();
}
