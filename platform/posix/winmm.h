// winmm subset of the POSIX stand-in: the system timer's resolution. A program asks for a finer
// one while it waits for a moment to the millisecond and gives it back afterwards; the stand-in's
// waits are as fine as the host's already, so both only check their argument.
#pragma once

#include "types.h"

typedef UINT MMRESULT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

// TIMERR_NOCANDO for a period of 0, TIMERR_NOERROR otherwise.
MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
MMRESULT WINAPI timeEndPeriod(UINT uPeriod);
