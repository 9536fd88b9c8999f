// Run-time library loading for the POSIX stand-in (kernel32's LoadLibraryA, GetProcAddress,
// FreeLibrary) and the system folder it loads from. The only library the simulated machine offers
// is "Hid.dll"; where copies of it lie (the system folder, beside the program, nowhere) is set by
// the machine (platform/sim/modules.h).
#pragma once

#include "kernel32.h"
#include "types.h"

#ifndef ERROR_PROC_NOT_FOUND
#define ERROR_PROC_NOT_FOUND 127L
#endif

// The generic entry-point type GetProcAddress hands out; callers cast it to the real signature.
typedef INT_PTR(WINAPI* FARPROC)(void);

// The system folder, "C:\windows\system32" (no separator at the end): its length, or, when
// uSize cannot hold it with its terminator, the size needed (terminator included) and nothing
// written.
UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);

// "kernel32.dll" (or "kernel32", any letter case): the system's own module, which a program
// asks for the entry points newer Windows added (GetSystemTimePreciseAsFileTime). Any other
// name: NULL with ERROR_MOD_NOT_FOUND (the stand-in loads nothing but Hid.dll).
HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);

// A name with a folder ('\' or '/') is looked for in that folder only. A bare name follows
// Windows' search order for a desktop program: the program's own folder first, then the system
// folder. Without an extension ".dll" is assumed. NULL with ERROR_MOD_NOT_FOUND when not found.
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
// NULL with ERROR_PROC_NOT_FOUND for a name the library does not export.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Drops one reference taken by LoadLibraryA; FALSE with ERROR_INVALID_HANDLE for a module that
// is not loaded.
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
