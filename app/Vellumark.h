// The program's entry module: WinMain, the main window's procedure and the program state.
#pragma once

#include "UsbDeviceConnection.h"
#include "platform/win32.h"
#include "sync/SyncEngine.h"

// Timer that drives the periodic update, and the exit codes besides 0.
constexpr UINT_PTR kUpdateTimerId = 4096;
// Brings the window back shortly before the second boundary a setting waits for.
constexpr UINT_PTR kSendTimerId = 4097;
// The longest the window waits for a boundary inside one message.
constexpr DWORD kFineWaitMs = 30;
constexpr int kExitDeclined = 1;
constexpr int kExitUpdated = 18;

LRESULT CALLBACK WndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);

// The device connection, constructed before the entry point runs, destroyed at exit.
extern C_UsbDeviceConnection g_UsbDeviceConnection;

// For tests: the connected flag the timer and the device notices keep.
int GetConnectedFlag();
