// kernel32 subset of the POSIX stand-in: time, threads, critical sections, debug output,
// module name, private-profile files, errors; plus the C runtime's multibyte string functions
// (mbstring) for the ANSI code page, which is UTF-8 on POSIX hosts.
#pragma once

#include "types.h"

// ---- errors -------------------------------------------------------------------------------
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_GEN_FAILURE 31L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_IO_PENDING 997L

DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

// ---- time ---------------------------------------------------------------------------------
typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// 100-nanosecond intervals since 1601-01-01.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
DWORD WINAPI GetTickCount(void);
void WINAPI Sleep(DWORD dwMilliseconds);
// UTC now. The precise form has the clock's full resolution (Windows 8 and later only: a
// program for Windows 7 looks it up at run time, GetModuleHandleA / GetProcAddress); the plain
// form is as fine as the system's clock tick.
void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
void WINAPI GetSystemTimePreciseAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
// UTC to local time with the bias in force now (the manual clock's machine: the same time).
BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime);

// ---- processes, threads and critical sections ---------------------------------------------
#define INFINITE 0xFFFFFFFF

DWORD WINAPI GetCurrentProcessId(void);
DWORD WINAPI GetCurrentThreadId(void);

// Re-entrant: the owning thread may enter again and must leave as often as it entered.
// The stand-in keeps its own state behind one pointer; the fields are not for callers.
typedef struct _RTL_CRITICAL_SECTION {
    void* Impl;
    LONG RecursionCount;
    DWORD OwningThread;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- debug output, module name ------------------------------------------------------------
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// The folder for temporary files, ending in a separator.
DWORD WINAPI GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);

// ---- file attributes ------------------------------------------------------------------------
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040  // here: a FIFO, socket or device node

// The attributes of a file or folder of the host (a Windows path names the host path as the
// profile reader does); INVALID_FILE_ATTRIBUTES and the error when it cannot be had.
DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName);

// ---- private-profile (.ini) files ---------------------------------------------------------
UINT WINAPI GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault,
                                  LPCSTR lpFileName);
DWORD WINAPI GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                                      LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName);

// ---- C runtime multibyte strings (mbstring), ANSI code page -------------------------------
#define _NLSCMPERROR 2147483647  // comparison of an invalid argument

int _mbscmp(const unsigned char* s1, const unsigned char* s2);
int _mbsicmp(const unsigned char* s1, const unsigned char* s2);
int _mbsncmp(const unsigned char* s1, const unsigned char* s2, size_t count);
int _mbsnbcmp(const unsigned char* s1, const unsigned char* s2, size_t count);
int _mbsnbicmp(const unsigned char* s1, const unsigned char* s2, size_t count);
unsigned char* _mbsncpy(unsigned char* dest, const unsigned char* src, size_t count);
unsigned char* _mbsnbcpy(unsigned char* dest, const unsigned char* src, size_t count);
unsigned char* _mbsstr(const unsigned char* str, const unsigned char* sub);
size_t _mbslen(const unsigned char* str);
