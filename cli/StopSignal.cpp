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
    DWORD dwLeft = dwMilliseconds;
    for (;;) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (IsRequested()) return true;
        if (dwLeft == 0) return false;
        const DWORD dwStep = dwLeft < kStepMs ? dwLeft : kStepMs;
        Sleep(dwStep);
        dwLeft -= dwStep;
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
