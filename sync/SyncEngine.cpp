/*
 * Drives a pass that writes the current local date-time into each gadget's clock so that each
 * command lands on a second boundary. Begin takes a reference on each device and queues their
 * indexes in order. Step takes the front of the queue, estimates the arrival from the learned lead
 * and waits for the next boundary when the arrival falls outside the allowed window; it then hands
 * the gadget to SendAttempt, which reads the clock, builds the vendor command and records the
 * outcome. Unanswered commands go back to the end of the queue, and when the queue empties the
 * references are released. Round trips of accepted commands feed a table kept per serial, from
 * which GetLead takes half the median.
 */
#include "sync/SyncEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Round trips longer than this say nothing about the next command (a gadget that was busy,
// a system that stalled): not learned.
constexpr LONGLONG kMaxLearnedRoundTrip = kSyncTicksPerSecond / 2;

// Drops the sub-second part: 12,345,678 ticks becomes 10,000,000. The tick counts used here are
// positive, so the remainder is never negative.
LONGLONG FloorToSecond(LONGLONG llTime) {
    return llTime - llTime % kSyncTicksPerSecond;
}

// Splits a local tick count into the seven payload bytes through SYSTEMTIME, with the year
// big-endian (2024 gives 0x07, 0xE8). Milliseconds are dropped, which does no harm because callers
// pass a whole second; st starts zeroed.
void PayloadFromLocal(LONGLONG llLocal, BYTE abPayload[7]) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(llLocal);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(llLocal) >> 32);
    SYSTEMTIME st = {};
    FileTimeToSystemTime(&ft, &st);
    abPayload[0] = static_cast<BYTE>(st.wYear >> 8);
    abPayload[1] = static_cast<BYTE>(st.wYear);
    abPayload[2] = static_cast<BYTE>(st.wMonth);
    abPayload[3] = static_cast<BYTE>(st.wDay);
    abPayload[4] = static_cast<BYTE>(st.wHour);
    abPayload[5] = static_cast<BYTE>(st.wMinute);
    abPayload[6] = static_cast<BYTE>(st.wSecond);
}

}  // namespace

// Everything is checked before abCdb is touched, so a rejected call leaves it as it was. Bytes 3
// to 3+nLength-1 take the payload and the rest up to 13 stay zero; 11 bytes exactly fill 3 to 13,
// which is where the limit comes from.
bool SyncBuildVendorCdb(const BYTE* pbPayload, int nLength, BYTE bSubCommand, BYTE abCdb[16]) {
    if (pbPayload == nullptr || abCdb == nullptr || nLength < 0 || nLength > kSyncMaxVendorPayload)
        return false;
    std::memset(abCdb, 0, 16);
    abCdb[0] = 0xF0;  // vendor-specific operation code
    abCdb[1] = 0xFF;
    abCdb[2] = bSubCommand;
    std::memcpy(abCdb + 3, pbPayload, static_cast<size_t>(nLength));
    abCdb[14] = 'Q';
    abCdb[15] = 'X';
    return true;
}

C_SyncEngine::C_SyncEngine()
    : m_apiDevices(),
      m_asResults(),
      m_nGadgets(0),
      m_anQueue(),
      m_nPending(0),
      m_llLastBoundary(0),
      m_asLatencies(),
      m_dwUse(0) {}

// Releases any references a pass still holds; the results stay in place.
C_SyncEngine::~C_SyncEngine() {
    End();
}

// A pass still in progress is ended first, so its references are dropped before new ones are
// taken. Every pointer is checked before any AddRef, so a null among them leaves no reference held
// and m_nGadgets at 0.
bool C_SyncEngine::Begin(I_QXMassStorageDevice* const* ppiDevices, int nCount) {
    End();
    m_nGadgets = 0;
    if (ppiDevices == nullptr || nCount <= 0) return false;
    // Gadgets past kSyncMaxGadgets are ignored, not rejected, and the call still succeeds.
    nCount = std::min(nCount, kSyncMaxGadgets);
    for (int i = 0; i < nCount; ++i)
        if (ppiDevices[i] == nullptr) return false;
    for (int i = 0; i < nCount; ++i) {
        m_apiDevices[i] = ppiDevices[i];
        m_apiDevices[i]->AddRef();
        tagSyncResult& r = m_asResults[i];
        std::memset(&r, 0, sizeof(r));
        r.nHub = -1;
        r.nPort = -1;
        I_QXUsbDeviceInfo* piInfo = m_apiDevices[i]->GetDeviceInfo();
        if (piInfo != nullptr) {
            const char* pszSerial = piInfo->GetSerialNumber();
            // snprintf cuts a long serial to 63 characters and always terminates it. A null serial
            // becomes empty, and FindLatency and Learn give an empty serial no latency entry, so
            // its lead stays 0.
            std::snprintf(r.szSerial, sizeof(r.szSerial), "%s", pszSerial ? pszSerial : "");
            r.nHub = piInfo->GetHubNumber();
            r.nPort = piInfo->GetPortNumber();
        }
        m_anQueue[i] = i;
    }
    m_nGadgets = nCount;
    m_nPending = nCount;
    // 0 means no boundary yet, so the pass's first command is held to the narrow kSyncOnTime
    // window.
    m_llLastBoundary = 0;
    return true;
}

// Only the references and the queue are cleared; m_nGadgets and the results stay, so GetResult
// still works after the pass. Released slots are set to null, so a second call releases nothing
// more.
void C_SyncEngine::End() {
    for (int i = 0; i < kSyncMaxGadgets; ++i) {
        if (m_apiDevices[i] != nullptr) {
            m_apiDevices[i]->Release();
            m_apiDevices[i] = nullptr;
        }
    }
    m_nPending = 0;
}

// Only indexes of the latest pass count, even if an earlier, larger pass left results in higher
// slots.
const tagSyncResult* C_SyncEngine::GetResult(int nIndex) const {
    if (nIndex < 0 || nIndex >= m_nGadgets) return nullptr;
    return &m_asResults[nIndex];
}

// Each turn takes the gadget at the front of the queue. Example: lead 2 ms, now at second X plus
// 0.9965 s. The arrival is X+0.9985 and the boundary X; 0.9985 s is past the window, so the send
// time is X+1 s-2 ms = X+0.998, a wait of 1.5 ms rounded up to 2 ms.
int C_SyncEngine::Step(DWORD dwMaxWaitMs, DWORD* pdwWaitMs) {
    if (pdwWaitMs != nullptr) *pdwWaitMs = 0;
    while (m_nPending > 0) {
        const int nGadget = m_anQueue[0];
        const LONGLONG llLead = GetLead(m_asResults[nGadget].szSerial);
        const LONGLONG llNow = m_Clock.Now();
        const LONGLONG llArrival = llNow + llLead;
        const LONGLONG llBoundary = FloorToSecond(llArrival);
        // The 5 ms window applies only when the previous command was aimed at this same boundary,
        // so gadgets sent back to back share one second; otherwise 1 ms.
        const LONGLONG llWindow = llBoundary == m_llLastBoundary ? kSyncBatchWindow : kSyncOnTime;
        if (llArrival - llBoundary > llWindow) {
            // Too late for the boundary just passed: aim at the next one.
            const LONGLONG llSendAt = llBoundary + kSyncTicksPerSecond - llLead;
            const LONGLONG llWait = llSendAt - llNow;
            const DWORD dwWaitMs = static_cast<DWORD>((llWait + kSyncTicksPerMillisecond - 1) /
                                                      kSyncTicksPerMillisecond);
            // Nothing is sent and the queue is unchanged, so the next Step recomputes everything
            // from a fresh clock reading.
            if (dwMaxWaitMs != INFINITE && dwWaitMs > dwMaxWaitMs) {
                if (pdwWaitMs != nullptr) *pdwWaitMs = dwWaitMs;
                return SYNC_WAIT;
            }
            // After the wait the command goes out without the window being checked again.
            m_Clock.WaitUntil(llSendAt);
        }
        // Out of the queue before the attempt: a failed one goes to its end.
        std::memmove(m_anQueue, m_anQueue + 1, sizeof(m_anQueue[0]) * (m_nPending - 1));
        --m_nPending;
        SendAttempt(nGadget, llLead);
        // A retried gadget rejoins behind the others. The loop ends only when every gadget is
        // final, which takes at most kSyncAttempts attempts each.
        if (!m_asResults[nGadget].bFinal) m_anQueue[m_nPending++] = nGadget;
    }
    // End drops the references; the results remain readable.
    End();
    return SYNC_DONE;
}

int C_SyncEngine::Run() {
    return Step(INFINITE, nullptr);
}

void C_SyncEngine::SendAttempt(int nGadget, LONGLONG llLead) {
    tagSyncResult& r = m_asResults[nGadget];
    I_QXMassStorageDevice* piDevice = m_apiDevices[nGadget];
    // The time is read last: right before the command goes out, for the boundary it will
    // arrive at.
    const LONGLONG llSent = m_Clock.Now();
    // Rounds the expected arrival to the nearest second: adding half a second before flooring
    // means that arrivals at 0.9995 s and at 1.000 s both carry second 1.
    const LONGLONG llCarried = FloorToSecond(llSent + llLead + kSyncTicksPerSecond / 2);
    // Recorded before sending, so that the next gadget's Step can tell whether it shares this
    // boundary.
    m_llLastBoundary = llCarried;
    const LONGLONG llCarriedLocal = m_Clock.ToLocal(llCarried);
    PayloadFromLocal(llCarriedLocal, r.abPayload);
    BYTE abCdb[16];
    // Seven bytes are within the limit, so this build cannot be refused.
    SyncBuildVendorCdb(r.abPayload, 7, 1, abCdb);
    const int nStatus = piDevice->ScsiCmdWrite(abCdb, 16, nullptr, 0, kSyncTimeOutSeconds, 1);
    const LONGLONG llDone = m_Clock.Now();

    r.nStatus = nStatus;
    ++r.nAttempts;
    r.llSentUtc = llSent;
    // The bias is the one ToLocal applies now, taken at the carried moment.
    r.llUtcOffset = llCarriedLocal - llCarried;
    r.llLatency = llDone - llSent;
    // The arrival is taken as the midpoint of the round trip. Example: sent at 0.998 s with a 4 ms
    // round trip, it is expected at 1.000 s, so the phase error is 0; the command is late only if
    // that estimate passes the carried second by more than 10 ms.
    const LONGLONG llExpectedArrival = llSent + r.llLatency / 2;
    r.llPhaseError = llCarried - llExpectedArrival;
    r.bLate = llExpectedArrival - llCarried > kSyncLateBound;
    // Only accepted commands teach the latency, so a timed-out command's long round trip never
    // shifts the lead.
    if (nStatus == USBDEV_OK) Learn(r.szSerial, r.llLatency);
    // Only a command the gadget never answered is tried again (as the device's own attempts
    // do); one it refused stays refused.
    r.bFinal = nStatus != USBDEV_ERR_IO || r.nAttempts >= kSyncAttempts;
}

// Runs a whole one-gadget pass in one call. For a null device, Begin fails and USBDEV_ERR_FAILED
// is returned with *psResult untouched.
int C_SyncEngine::SyncOne(I_QXMassStorageDevice* piDevice, tagSyncResult* psResult) {
    if (!Begin(&piDevice, 1)) return USBDEV_ERR_FAILED;
    Run();
    if (psResult != nullptr) *psResult = m_asResults[0];
    return m_asResults[0].nStatus;
}

// A linear search of the 64 entries. Entries with nCount 0 are free and never match, and a null or
// empty serial never has an entry.
const C_SyncEngine::tagLatency* C_SyncEngine::FindLatency(const char* pszSerial) const {
    if (pszSerial == nullptr || pszSerial[0] == '\0') return nullptr;
    for (const tagLatency& l : m_asLatencies)
        if (l.nCount > 0 && std::strcmp(l.szSerial, pszSerial) == 0) return &l;
    return nullptr;
}

// Insertion-sorts up to eight samples into a local array and takes index nCount/2. Example: round
// trips 6, 2 and 4 ms sort to 2, 4, 6, giving a median of 4 and a lead of 2 ms. With four samples
// 2, 4, 6, 8, index 2 gives 6, so a lead of 3 ms.
LONGLONG C_SyncEngine::GetLead(const char* pszSerial) const {
    const tagLatency* pLatency = FindLatency(pszSerial);
    if (pLatency == nullptr) return 0;
    // The median: the round trips sorted (eight at most).
    LONGLONG allSorted[8];
    const int nCount = std::min(pLatency->nCount, 8);
    for (int i = 0; i < nCount; ++i) {
        int j = i;
        for (; j > 0 && allSorted[j - 1] > pLatency->allRoundTrip[i]; --j)
            allSorted[j] = allSorted[j - 1];
        allSorted[j] = pLatency->allRoundTrip[i];
    }
    return allSorted[nCount / 2] / 2;
}

void C_SyncEngine::Learn(const char* pszSerial, LONGLONG llRoundTrip) {
    // Negative round trips and any over half a second are rejected, so a stall never enters the
    // median.
    if (pszSerial == nullptr || pszSerial[0] == '\0' || llRoundTrip < 0 ||
        llRoundTrip > kMaxLearnedRoundTrip)
        return;
    tagLatency* pLatency = const_cast<tagLatency*>(FindLatency(pszSerial));
    if (pLatency == nullptr) {
        // A free entry, or the one learned from longest ago.
        pLatency = &m_asLatencies[0];
        for (tagLatency& l : m_asLatencies) {
            if (l.nCount == 0) {
                pLatency = &l;
                break;
            }
            if (l.dwUsed < pLatency->dwUsed) pLatency = &l;
        }
        std::memset(pLatency, 0, sizeof(*pLatency));
        std::snprintf(pLatency->szSerial, sizeof(pLatency->szSerial), "%s", pszSerial);
    }
    // A ring of eight: nNext wraps, so once the ring is full each new sample overwrites the
    // oldest.
    pLatency->allRoundTrip[pLatency->nNext] = llRoundTrip;
    pLatency->nNext = (pLatency->nNext + 1) % 8;
    if (pLatency->nCount < 8) ++pLatency->nCount;
    // m_dwUse rises on every learn and gives the recency order that replacement uses.
    pLatency->dwUsed = ++m_dwUse;
}
