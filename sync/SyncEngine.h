// The clock engine: sets the clock of opened mass-storage gadgets so that each date-time command
// arrives at the start of a second.
//
// A gadget starts the second it is given when the command arrives (its sub-second count at 0),
// so the engine
//   - reads the time as the very last step before a command goes out (never before a refresh
//     or an open: those are the caller's, done before a pass begins);
//   - aims at the arrival: it learns each gadget's command latency from the commands it has
//     sent it (half the median round trip of the latest few) and starts that much before the
//     second boundary, waiting for it with the finest wait the system has (C_SyncClock);
//   - gives every attempt a freshly read, aligned time: a retry never carries stale bytes;
//   - reports a command expected to arrive more than kSyncLateBound after its boundary as late.
//
// A pass sets every gadget given (up to kSyncMaxGadgets) in turn: right after one command
// completes the next goes out, still in phase when it is expected to arrive within
// kSyncBatchWindow of the boundary; otherwise it waits for the next boundary. A command that
// fails at the I/O control (the gadget did not answer) is tried again, up to kSyncAttempts
// attempts, after the others of its round; each attempt waits up to kSyncTimeOutSeconds.
//
// The date-time command: F0 FF 01 <year hi> <year lo> <month> <day> <hour> <minute> <second>
// 00 00 00 00 'Q' 'X', data-out without data, the local time.
#pragma once

#include "VexonUSBLibEx/VexonUSBLibEx.h"
#include "sync/SyncClock.h"

constexpr int kSyncMaxGadgets = 32;
constexpr int kSyncAttempts = 3;
constexpr DWORD kSyncTimeOutSeconds = 10;
// A command expected to arrive later than this after its second boundary is late (100 ns).
constexpr LONGLONG kSyncLateBound = 10 * kSyncTicksPerMillisecond;
// The first command for a boundary goes out at once when it is expected to arrive within this
// time after the boundary just passed (a caller that comes back on the boundary); otherwise it
// waits for the next one (100 ns).
constexpr LONGLONG kSyncOnTime = 1 * kSyncTicksPerMillisecond;
// The next gadget of a pass goes out on the boundary of the command before it when it is
// expected to arrive within this time after it; otherwise on the next boundary (100 ns).
constexpr LONGLONG kSyncBatchWindow = 5 * kSyncTicksPerMillisecond;
// The most vendor payload bytes a 16-byte vendor command carries (bytes 3 to 13).
constexpr int kSyncMaxVendorPayload = 11;

// Step results.
constexpr int SYNC_DONE = 0;  // every gadget of the pass has its result (or no pass runs)
constexpr int SYNC_WAIT = 1;  // the next command waits for a boundary farther than allowed

// One gadget's outcome. Times in 100-ns units (FILETIME's).
struct tagSyncResult {
    char szSerial[64];  // the gadget's serial number (empty when it has no record)
    short nHub;         // where it sits (-1: unknown)
    short nPort;
    BYTE abPayload[7];   // the time the last attempt set: year hi, year lo, month, day, hour,
                         // minute, second (local time)
    int nStatus;         // USBDEV_OK when the gadget accepted it, else the last attempt's status
    int nAttempts;       // attempts made, 1 to kSyncAttempts (0: none yet)
    LONGLONG llLatency;  // the last attempt's round trip
    // Time carried minus the expected arrival (half the round trip after the command left):
    // how far the gadget's clock runs ahead of the PC's right after it (behind when negative).
    LONGLONG llPhaseError;
    BOOL bLate;            // expected to arrive more than kSyncLateBound after its boundary
    LONGLONG llSentUtc;    // when the last attempt left, UTC since 1601-01-01
    LONGLONG llUtcOffset;  // local time minus UTC then
    BOOL bFinal;           // no more attempts will be made
};

// Writes the 16-byte vendor command F0 FF <sub-command> <payload...> 00.. 'Q' 'X'. False (and
// nothing written) for a null pointer or a payload over kSyncMaxVendorPayload bytes.
bool SyncBuildVendorCdb(const BYTE* pbPayload, int nLength, BYTE bSubCommand, BYTE abCdb[16]);

class C_SyncEngine {
public:
    C_SyncEngine();
    ~C_SyncEngine();
    C_SyncEngine(const C_SyncEngine&) = delete;
    C_SyncEngine& operator=(const C_SyncEngine&) = delete;

    // Starts a pass over these opened gadgets, in this order (the first kSyncMaxGadgets; each
    // held with a reference of the pass's own until it ends). A pass still running is ended
    // first. False, and no pass, for no gadgets or a null pointer among them.
    bool Begin(I_QXMassStorageDevice* const* ppiDevices, int nCount);
    // Goes on with the pass: sends every command whose moment is at most dwMaxWaitMs away,
    // waiting for it, and returns SYNC_DONE once every gadget has its final result; SYNC_WAIT,
    // with the milliseconds until the next moment in *pdwWaitMs (when given), when the next
    // command would wait longer. INFINITE waits as long as it takes.
    int Step(DWORD dwMaxWaitMs, DWORD* pdwWaitMs);
    // The whole pass: Step(INFINITE).
    int Run();
    // Ends the pass (results so far stay readable) and lets the gadgets go.
    void End();
    bool IsRunning() const { return m_nPending > 0; }

    // The results of the latest pass, in the order the gadgets were given.
    int GetResultCount() const { return m_nGadgets; }
    const tagSyncResult* GetResult(int nIndex) const;

    // One gadget, start to end: its result in *psResult. USBDEV_OK when it accepted the time.
    int SyncOne(I_QXMassStorageDevice* piDevice, tagSyncResult* psResult);

    // The one-way latency the engine now assumes for a gadget (half its learned round trip),
    // 0 before it has completed a command.
    LONGLONG GetLead(const char* pszSerial) const;

    C_SyncClock& GetClock() { return m_Clock; }

private:
    struct tagLatency {
        char szSerial[64];
        LONGLONG allRoundTrip[8];
        int nCount;    // how many of allRoundTrip hold a value
        int nNext;     // where the next one goes
        DWORD dwUsed;  // the engine's use count when it last learned: the oldest is replaced
    };
    static constexpr int kLatencies = 64;

    void SendAttempt(int nGadget, LONGLONG llLead);
    void Learn(const char* pszSerial, LONGLONG llRoundTrip);
    const tagLatency* FindLatency(const char* pszSerial) const;

    C_SyncClock m_Clock;
    I_QXMassStorageDevice* m_apiDevices[kSyncMaxGadgets];
    tagSyncResult m_asResults[kSyncMaxGadgets];
    int m_nGadgets;
    // The gadgets still to send to, in order (indexes into the two arrays above).
    int m_anQueue[kSyncMaxGadgets];
    int m_nPending;
    LONGLONG m_llLastBoundary;  // the boundary the pass's latest command was sent for; 0: none
    tagLatency m_asLatencies[kLatencies];
    DWORD m_dwUse;
};
