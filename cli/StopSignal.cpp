#include "StopSignal.h"

#include <csignal>

namespace {

std::atomic<C_StopSignal*> g_pInterruptStop{nullptr};

extern "C" void OnInterrupt(int nSignal) {
    C_StopSignal* pStop = g_pInterruptStop.load();
    if (pStop != nullptr) pStop->Request();
    // Some systems reset the handler once it ran.
    std::signal(nSignal, OnInterrupt);
}

}  // namespace

bool C_StopSignal::Wait(DWORD dwMilliseconds) {
    // Measured from the start, not summed from the steps: each Sleep may run over, and a sum
    // of twenty would come back late.
    const DWORD dwStart = GetTickCount();
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (IsRequested()) return true;
        const DWORD dwElapsed = GetTickCount() - dwStart;
        if (dwElapsed >= dwMilliseconds) return false;
        const DWORD dwLeft = dwMilliseconds - dwElapsed;
        Sleep(dwLeft < kStepMs ? dwLeft : kStepMs);
    }
}

void StopOnInterrupt(C_StopSignal* pStop) {
    g_pInterruptStop.store(pStop);
    if (pStop != nullptr) {
        std::signal(SIGINT, OnInterrupt);
        std::signal(SIGTERM, OnInterrupt);
    } else {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
}
