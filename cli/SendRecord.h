// How the tool tells of one send of the engine: a line for people, a JSON object for programs
// (sync --json) and the log's line (watch --log, the service), written once, used by all.
#pragma once

#include <cstdio>
#include <string>

#include "JsonText.h"
#include "sync/SyncEngine.h"

// "ok" (accepted, on time), "late" (accepted, expected to arrive past the engine's bound) or
// "failed".
const char* SendResultWord(const tagSyncResult& result);
// The local time carried, "2026-12-13T09:30:01".
std::string PayloadTime(const tagSyncResult& result);
// When the command left, local time with milliseconds and the UTC offset:
// "2026-12-13T09:30:00.998+01:00".
std::string SentTime(const tagSyncResult& result);
// A moment (UTC, 100 ns since 1601) in that form, given the UTC offset then.
std::string LocalTimeText(LONGLONG llUtc, LONGLONG llUtcOffset);

// {"serial", "hub", "port", "time_set", "payload", "result", "status", "attempts",
//  "latency_ms", "phase_error_ms"}; hub and port null when unknown.
Json SendToJson(const tagSyncResult& result);
// The log's line: {"time"} (SentTime) followed by SendToJson's members.
Json SendToLogJson(const tagSyncResult& result);
// "vx0001  hub 1 port 2  2026-12-13 09:30:01  ok  1 attempt  latency 0.9 ms  phase error
// +0.1 ms".
std::string SendToText(const tagSyncResult& result);

// A file that takes one JSON line per send, each written whole and flushed at once (a
// reader sees every send as it happens; a power cut loses at most the line being written).
class C_SendLog {
public:
    C_SendLog() = default;
    ~C_SendLog();
    C_SendLog(const C_SendLog&) = delete;
    C_SendLog& operator=(const C_SendLog&) = delete;

    // Opens strPath for appending (created if missing). nRotateBytes > 0: a log that has grown
    // past it is moved to strPath + ".1" (the one before is replaced) and begun anew. False
    // with a message when the file cannot be opened.
    bool Open(const std::string& strPath, long long nRotateBytes, std::string* pError);
    bool IsOpen() const { return m_pFile != nullptr; }
    // False when the line could not be written whole.
    bool Write(const tagSyncResult& result);
    // Any other line (a run's start or end), as one JSON line.
    bool WriteLine(const Json& line);

private:
    bool Reopen();

    std::string m_strPath;
    long long m_nRotateBytes = 0;
    long long m_nBytes = 0;
    std::FILE* m_pFile = nullptr;
};
