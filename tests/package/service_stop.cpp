// vx_service_stop NAME: asks the running service NAME to stop, as `sc stop` does, and waits for
// it to report itself stopped, polling its status every 10 ms for up to 5 s. Prints the time
// from the request to the stopped state in milliseconds; exit code 0 when it stopped within
// 1000 ms, 1 when it took longer or never stopped, 2 when it could not be asked. (Timed here,
// in one process: every `sc query` under Wine takes longer than the stop it would measure.)
#include <cstdio>

#include "platform/win32.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vx_service_stop NAME\n");
        return 2;
    }
    SC_HANDLE hManager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (hManager == nullptr) {
        std::fprintf(stderr, "vx_service_stop: OpenSCManager: error %lu\n", GetLastError());
        return 2;
    }
    SC_HANDLE hService = OpenServiceA(hManager, argv[1], SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (hService == nullptr) {
        std::fprintf(stderr, "vx_service_stop: OpenService %s: error %lu\n", argv[1],
                     GetLastError());
        CloseServiceHandle(hManager);
        return 2;
    }
    SERVICE_STATUS status = {};
    const ULONGLONG ullStart = GetTickCount64();
    if (!ControlService(hService, SERVICE_CONTROL_STOP, &status)) {
        std::fprintf(stderr, "vx_service_stop: ControlService: error %lu\n", GetLastError());
        CloseServiceHandle(hService);
        CloseServiceHandle(hManager);
        return 2;
    }
    ULONGLONG ullElapsed = 0;
    while (status.dwCurrentState != SERVICE_STOPPED) {
        ullElapsed = GetTickCount64() - ullStart;
        if (ullElapsed > 5000 || !QueryServiceStatus(hService, &status)) break;
        if (status.dwCurrentState != SERVICE_STOPPED) Sleep(10);
    }
    ullElapsed = GetTickCount64() - ullStart;
    CloseServiceHandle(hService);
    CloseServiceHandle(hManager);
    if (status.dwCurrentState != SERVICE_STOPPED) {
        std::printf("not stopped after %llu ms (state %lu)\n", ullElapsed, status.dwCurrentState);
        return 1;
    }
    std::printf("stopped in %llu ms\n", ullElapsed);
    return ullElapsed <= 1000 ? 0 : 1;
}
