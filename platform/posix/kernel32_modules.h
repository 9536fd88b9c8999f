// Run-time library loading for the POSIX stand-in (kernel32's LoadLibraryA, GetProcAddress,
// FreeLibrary). The only library the simulated machine offers is "Hid.dll"; where it can be found
// (system search path, beside the program, nowhere) is set by the machine (platform/sim/modules.h).
#pragma once

#include "kernel32.h"
#include "types.h"

#ifndef ERROR_PROC_NOT_FOUND
#define ERROR_PROC_NOT_FOUND 127L
#endif

// The generic entry-point type GetProcAddress hands out; callers cast it to the real signature.
typedef INT_PTR(WINAPI* FARPROC)(void);

// A bare name is looked up on the system search path; a name with a folder ('\' or '/') only
// there. Without an extension ".dll" is assumed. NULL with ERROR_MOD_NOT_FOUND when not found.
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
// NULL with ERROR_PROC_NOT_FOUND for a name the library does not export.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Drops one reference taken by LoadLibraryA; FALSE with ERROR_INVALID_HANDLE for a module that
// is not loaded.
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
