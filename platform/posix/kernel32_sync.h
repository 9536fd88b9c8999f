// kernel32 subset of the POSIX stand-in for threads and waiting: threads, events, mutexes and
// WaitForSingleObject, with the semantics Windows documents (and tests/platform pins against
// Wine). Time-outs run on the simulated machine's clock (platform/sim/waits.h).
#pragma once

#include "kernel32.h"
#include "kernel32_devices.h"
#include "types.h"

#define WAIT_OBJECT_0 0x00000000UL
#define WAIT_ABANDONED 0x00000080UL
#define WAIT_TIMEOUT 0x00000102UL
#define WAIT_FAILED 0xFFFFFFFFUL
#define STILL_ACTIVE 259UL
#define CREATE_SUSPENDED 0x00000004UL
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000UL

#ifndef ERROR_NOT_OWNER
#define ERROR_NOT_OWNER 288L
#endif

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// The thread runs at once (CREATE_SUSPENDED is not offered: NULL with ERROR_NOT_SUPPORTED). Its
// handle is signalled when the routine returns; the routine's result is its exit code.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId);
// STILL_ACTIVE while the thread runs.
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);

// Unnamed events only (a name gives NULL with ERROR_NOT_SUPPORTED).
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);

// Unnamed mutexes only. A mutex whose owner thread ends without releasing it is abandoned: the
// next wait that takes it returns WAIT_ABANDONED (and owns it).
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                           LPCSTR lpName);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
BOOL WINAPI ReleaseMutex(HANDLE hMutex);

// Waitable timers, unnamed only. A due time above zero is a moment in UTC (FILETIME units), one
// below zero a time from now (100-ns units); no period, no completion routine (both refused
// with ERROR_NOT_SUPPORTED). A wait on a timer follows the machine's clock to the due time:
// on real time the waiting thread sleeps until that moment of CLOCK_REALTIME (clock_nanosleep,
// TIMER_ABSTIME); on the manual clock it moves the clock on to it, as Sleep does. (A change of
// the timer by another thread during such a wait is not seen.)
#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x00000001UL
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002UL
#define SYNCHRONIZE 0x00100000UL
#define TIMER_MODIFY_STATE 0x0002UL
#define TIMER_ALL_ACCESS 0x001F0003UL

typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef void(CALLBACK* PTIMERAPCROUTINE)(LPVOID lpArgToCompletionRoutine, DWORD dwTimerLowValue,
                                         DWORD dwTimerHighValue);

HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES lpTimerAttributes, LPCWSTR lpTimerName,
                                     DWORD dwFlags, DWORD dwDesiredAccess);
BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER* lpDueTime, LONG lPeriod,
                             PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine,
                             BOOL fResume);
BOOL WINAPI CancelWaitableTimer(HANDLE hTimer);

// Events, mutexes, timers and threads: WAIT_OBJECT_0, WAIT_ABANDONED (mutexes), WAIT_TIMEOUT, or
// WAIT_FAILED with ERROR_INVALID_HANDLE for a handle that is none of these.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
