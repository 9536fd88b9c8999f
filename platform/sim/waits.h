// Waiting in the kernel32 stand-in (linux builds): the one lock and condition under which every
// waitable object (events, mutexes, threads, overlapped requests) changes state, and time-outs
// measured on the machine's clock. On real time a time-out is real time; on the manual clock a
// timed wait ends once the clock has been advanced past its deadline (by a test, or by Sleep on
// any thread), so a test can step a waiting thread through its time-outs deterministically.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/win32.h"

namespace vxsim {

// Threads now inside a wait with a finite, non-zero time-out. A test on the manual clock waits
// for a thread to be waiting before it advances the clock past that thread's deadline.
size_t TimedWaiters();
// Threads now inside any wait that can block (time-out not 0), timed or not.
size_t Waiters();
// Threads made by CreateThread whose routine has not returned yet.
size_t RunningThreads();

// How often ReadFile started a read on an OVERLAPPED record whose earlier read was still in
// flight. Windows lets the later completion overwrite whatever the record (and its buffer) then
// serve; a program must never do it, so tests expect 0.
size_t OverlappedReuses();

namespace waits {

// The lock every waitable object's state is read and changed under.
std::mutex& Lock();

// Wakes every waiting thread to look at its object again: after a change of state (call it with
// the lock held or not) and whenever the machine's clock moves.
void NotifyAll();

// With `lock` (on Lock()) held: waits until ready() is true (true) or dwMilliseconds have passed
// on the machine's clock (false). INFINITE never times out; 0 only looks. A switch between the
// real and the manual clock (a machine reset) ends a timed wait as timed out.
bool WaitUntil(std::unique_lock<std::mutex>& lock, DWORD dwMilliseconds,
               const std::function<bool()>& ready);

// Forgets the overlapped reads still in flight (their handles were forgotten with the machine)
// and the reuse count. Called by vxsim::Reset().
void ResetOverlappedReads();

}  // namespace waits
}  // namespace vxsim
