// Vellumark: keeps a USB gadget's clock set from the PC. One small window shows what was sent
// last; a timer sends the local time to the first matching gadget every period.
#include "Vellumark.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app_text_sizes.h"
#include "resource.h"

C_UsbDeviceConnection g_UsbDeviceConnection;

namespace {

constexpr int kWindowWidth = 350;
constexpr int kWindowHeight = 120;
// The timer's period in milliseconds: the default, and the longest one taken from the .ini.
constexpr int kDefaultCycle = 1000;
constexpr long kLongestCycle = 24L * 60 * 60 * 1000;  // a day

// A text's buffer: its stated size in characters, or more where one of its texts in app.rc takes
// more bytes in UTF-8. The stated sizes hold every text in the Windows code pages of its
// languages (1252, 936: two bytes a Chinese character); UTF-8, the linux build's ANSI code page
// and an option on Windows, takes three, which would cut "发送数据: " after "发送数".
constexpr int TextBuffer(int nStated, unsigned uId) {
    return Utf8TextBytes(uId) > nStated ? Utf8TextBytes(uId) : nStated;
}

HINSTANCE g_hInst = nullptr;
HWND g_hWnd = nullptr;
HFONT g_hFont = nullptr;  // the status line's, for the window's DPI
char g_szTitle[TextBuffer(100, IDS_APP_TITLE)];
char g_szWindowClass[TextBuffer(100, IDC_VELLUMARK)];
char g_szSucceed[TextBuffer(10, IDS_SUCCEED)];
char g_szFailed[TextBuffer(10, IDS_FAILED)];
char g_szNotConnected[TextBuffer(24, IDS_NOT_CONNECTED)];
char g_szSendData[TextBuffer(12, IDS_SEND_DATA)];
char g_szNoRights[TextBuffer(64, IDS_NO_RIGHTS)];
char g_szReleased[TextBuffer(64, IDS_RELEASED)];
char g_szStatus[120];
static_assert(sizeof(g_szNoRights) <= sizeof(g_szStatus) &&
                  sizeof(g_szReleased) <= sizeof(g_szStatus),
              "every status text fits the line");
static_assert(sizeof(g_szSendData) - 1 + sizeof("65535 255 255 255 255 255, ") - 1 +
                      (sizeof(g_szSucceed) > sizeof(g_szFailed) ? sizeof(g_szSucceed)
                                                                : sizeof(g_szFailed)) <=
                  sizeof(g_szStatus),
              "the longest status line fits its buffer");

int g_nSendDateTimeCycle = kDefaultCycle;
int g_nPromptUpdate = 1;
char g_szPid[64] = "USB-MSDC_DISK_A";
char g_szVid[64] = "ZEPHARO";
int g_bConnected = 0;
// Ticks do nothing while the start-up question is open (nothing may reach the device before the
// user said Yes) and once the after-update message has been shown (the program is ending; a box
// stays open across ticks, so each would send again and stack another box).
bool g_bAsking = false;
bool g_bUpdated = false;
// The gadget was let go for the user's safe removal: ticks leave it alone until Windows says how
// the removal ended.
bool g_bReleased = false;

void ShowNow() {
    InvalidateRect(g_hWnd, nullptr, TRUE);
    UpdateWindow(g_hWnd);
}

void ShowStatus(const char* pszText) {
    std::snprintf(g_szStatus, sizeof(g_szStatus), "%s", pszText);
    ShowNow();
}

// No device open: "Device not connected", or, when a USB disk that could be the gadget (its
// hardware ID names the configured vendor and product) was refused to this process (not elevated,
// or a policy forbids it), that.
void SetNotConnected() {
    ShowStatus(g_UsbDeviceConnection.IsAccessDenied() ? g_szNoRights : g_szNotConnected);
}

// Connect, and what a connection ends: a gadget let go for removal is no longer waited for.
void ConnectNow() {
    g_bConnected = g_UsbDeviceConnection.Connect(g_szVid, g_szPid);
    if (g_bConnected) g_bReleased = false;
}

// The clock engine while the entry point runs (its clock holds a timer of the system's).
C_SyncEngine* g_pEngine = nullptr;

// Forget the connection. Its notices end with it, so a gadget let go for removal is no longer
// waited for either: the next tick connects again.
void Disconnect() {
    g_UsbDeviceConnection.Close();
    g_bConnected = 0;
    g_bReleased = false;
}

// Ends a setting still waiting for its boundary: the device notices change what is held.
void CancelSetting() {
    if (g_pEngine != nullptr) g_pEngine->End();
    if (g_hWnd != nullptr) KillTimer(g_hWnd, kSendTimerId);
    g_UsbDeviceConnection.CloseOtherGadgets();
}

// Shows what the first gadget was set to, and after the first setting, with PromptUpdate 1,
// says the update is finished and ends the program.
void OnSettingDone() {
    KillTimer(g_hWnd, kSendTimerId);
    g_UsbDeviceConnection.CloseOtherGadgets();
    const tagSyncResult* psFirst = g_pEngine->GetResult(0);
    if (psFirst == nullptr) return;
    const BYTE* abPayload = psFirst->abPayload;
    const int nResult = psFirst->nStatus == USBDEV_OK ? 0 : 1;
    std::snprintf(g_szStatus, sizeof(g_szStatus), "%s%d %02d %02d %02d %02d %02d, %s", g_szSendData,
                  abPayload[0] * 256 + abPayload[1], abPayload[2], abPayload[3], abPayload[4],
                  abPayload[5], abPayload[6], nResult == 0 ? g_szSucceed : g_szFailed);
    ShowNow();
    if (g_nPromptUpdate == 1) {
        g_bUpdated = true;
        Sleep(100);
        char szCaption[TextBuffer(20, IDS_PROMPT_CAPTION)];
        char szMessage[TextBuffer(80, IDS_UPDATE_FINISHED)];
        LoadStringA(g_hInst, IDS_PROMPT_CAPTION, szCaption, sizeof(szCaption));
        LoadStringA(g_hInst, IDS_UPDATE_FINISHED, szMessage, sizeof(szMessage));
        MessageBoxA(g_hWnd, szMessage, szCaption, MB_OK | MB_ICONQUESTION);
        PostQuitMessage(kExitUpdated);
    }
}

// Goes on with the setting: the commands whose boundary is near go out now (the window waits at
// most kFineWaitMs for one); for a farther one the send timer brings the window back shortly
// before it, and messages flow meanwhile.
void ContinueSetting() {
    DWORD dwWaitMs = 0;
    if (g_pEngine->Step(kFineWaitMs, &dwWaitMs) == SYNC_WAIT) {
        // Window timers come late by up to a clock tick (15.6 ms), never early: due a little
        // before the fine wait's reach, the rest is waited finely.
        const DWORD dwDue = dwWaitMs > kFineWaitMs / 2 + USER_TIMER_MINIMUM
                                ? dwWaitMs - kFineWaitMs / 2
                                : USER_TIMER_MINIMUM;
        SetTimer(g_hWnd, kSendTimerId, dwDue, nullptr);
        return;
    }
    OnSettingDone();
}

void OnUpdateTimer() {
    if (g_bAsking || g_bUpdated || g_bReleased) return;
    // A setting waiting for its boundary is this period's.
    if (g_pEngine == nullptr || g_pEngine->IsRunning()) return;
    if (!g_bConnected) ConnectNow();
    if (!g_UsbDeviceConnection.IsOpen()) {
        // The device held no longer answers (gone without a notice: a volume without a drive
        // letter, or no notices of its own; or it stopped answering): let it go, so that the
        // next tick connects afresh.
        if (g_bConnected) Disconnect();
        SetNotConnected();
        return;
    }
    // Every gadget, the open one first (its result is the status line); the engine reads the
    // time for each command right before it goes out.
    I_QXMassStorageDevice* apiGadgets[kSyncMaxGadgets];
    const int nGadgets = g_UsbDeviceConnection.OpenGadgets(apiGadgets, kSyncMaxGadgets);
    if (!g_pEngine->Begin(apiGadgets, nGadgets)) {
        g_UsbDeviceConnection.CloseOtherGadgets();
        SetNotConnected();
        return;
    }
    ContinueSetting();
}

// The open gadget's own notices. Asked to let it go for a safe removal, the program gives back
// everything it holds on it and says so; the removal done, or pending without a query (the
// gadget pulled out: Windows completes the removal once the handles on it are closed), it
// forgets the gadget, and a later tick (or the volume's arrival) connects again; the removal
// refused elsewhere, it takes the gadget up again at once.
void OnDeviceNotice(WPARAM wParam, const DEV_BROADCAST_HDR* pHeader) {
    if (!g_UsbDeviceConnection.IsWatchedDevice(pHeader)) return;
    switch (wParam) {
        case DBT_DEVICEQUERYREMOVE:
            g_UsbDeviceConnection.ReleaseForRemoval();
            g_bConnected = 0;
            g_bReleased = true;
            ShowStatus(g_szReleased);
            break;
        case DBT_DEVICEQUERYREMOVEFAILED:
            g_bReleased = false;
            g_UsbDeviceConnection.Close();
            ConnectNow();
            if (!g_bConnected) SetNotConnected();
            break;
        case DBT_DEVICEREMOVEPENDING:  // pulled out without a query: Windows waits for our handles
        case DBT_DEVICEREMOVECOMPLETE:
            Disconnect();
            SetNotConnected();
            break;
        default:
            break;
    }
}

// Volume arrival and removal, and the open gadget's own notices. The event is looked at first:
// only the events that carry a record have one behind lParam.
void OnDeviceChange(WPARAM wParam, LPARAM lParam) {
    if (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE &&
        wParam != DBT_DEVICEQUERYREMOVE && wParam != DBT_DEVICEQUERYREMOVEFAILED &&
        wParam != DBT_DEVICEREMOVEPENDING)
        return;
    const DEV_BROADCAST_HDR* pHeader = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (pHeader == nullptr) return;
    if (pHeader->dbch_devicetype == DBT_DEVTYP_HANDLE ||
        pHeader->dbch_devicetype == DBT_DEVTYP_VOLUME)
        CancelSetting();
    if (pHeader->dbch_devicetype == DBT_DEVTYP_HANDLE) {
        OnDeviceNotice(wParam, pHeader);
        return;
    }
    if (pHeader->dbch_devicetype != DBT_DEVTYP_VOLUME) return;
    // While the start-up question is open a volume waits like the ticks do: nothing may reach a
    // device before the user said Yes. The first tick after Yes connects.
    if (g_bAsking) return;
    if (wParam == DBT_DEVICEARRIVAL) {
        ConnectNow();
    } else if (wParam == DBT_DEVICEREMOVECOMPLETE) {
        if (g_UsbDeviceConnection.IsOpen()) g_UsbDeviceConnection.Close();
        if (g_UsbDeviceConnection.Open(g_szVid, g_szPid) != 0) {
            Disconnect();
        } else {
            g_bReleased = false;
        }
    }
}

// ---- the monitor's DPI ----
// The program is per-monitor DPI aware (its manifest): Windows does not stretch its window, so
// the window's size and the status line's font follow the DPI of the monitor it is on, 350 x 120
// at 96 DPI.
int Scaled(int nAt96, UINT nDpi) {
    return static_cast<int>((static_cast<long long>(nAt96) * nDpi + 48) / 96);
}

// The system DPI (what GetDeviceCaps tells a DPI-aware program): the primary monitor's at logon.
UINT SystemDpi() {
    HDC hdc = GetDC(nullptr);
    const int nDpi = hdc != nullptr ? GetDeviceCaps(hdc, LOGPIXELSY) : 0;
    if (hdc != nullptr) ReleaseDC(nullptr, hdc);
    return nDpi > 0 ? static_cast<UINT>(nDpi) : 96;
}

// The status line's font for a DPI: the system's message font (the one message boxes use, which
// has the user's language's characters), scaled from the system DPI it is given at.
void SetStatusFont(UINT nDpi) {
    NONCLIENTMETRICSA metrics = {};
    metrics.cbSize = sizeof(metrics);
    HFONT hFont = nullptr;
    if (SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
        LOGFONTA font = metrics.lfMessageFont;
        font.lfHeight =
            static_cast<LONG>(static_cast<long long>(font.lfHeight) * nDpi / SystemDpi());
        hFont = CreateFontIndirectA(&font);
    }
    if (g_hFont != nullptr) DeleteObject(g_hFont);
    g_hFont = hFont;  // null: the context's own font
}

// WM_DPICHANGED: the window takes the size and place Windows suggests for the new DPI, and the
// font follows.
void OnDpiChanged(HWND hWnd, WPARAM wParam, LPARAM lParam) {
    const UINT nDpi = HIWORD(wParam);
    if (nDpi == 0) return;
    SetStatusFont(nDpi);
    const RECT* pSuggested = reinterpret_cast<const RECT*>(lParam);
    if (pSuggested != nullptr)
        SetWindowPos(hWnd, nullptr, pSuggested->left, pSuggested->top,
                     pSuggested->right - pSuggested->left, pSuggested->bottom - pSuggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(hWnd, nullptr, TRUE);
}

void OnPaint(HWND hWnd) {
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(hWnd, &ps);
    RECT rect;
    GetClientRect(hWnd, &rect);
    HGDIOBJ hOld = g_hFont != nullptr ? SelectObject(hdc, g_hFont) : nullptr;
    DrawTextA(hdc, g_szStatus, static_cast<int>(std::strlen(g_szStatus)), &rect,
              DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    if (hOld != nullptr) SelectObject(hdc, hOld);
    EndPaint(hWnd, &ps);
}

ATOM RegisterWindowClass(HINSTANCE hInstance) {
    WNDCLASSEXA wcex = {};
    wcex.cbSize = sizeof(wcex);
    wcex.style = CS_HREDRAW | CS_VREDRAW;
    wcex.lpfnWndProc = WndProc;
    wcex.hInstance = hInstance;
    wcex.hIcon = LoadIconA(hInstance, MAKEINTRESOURCEA(IDI_VELLUMARK));
    wcex.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wcex.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wcex.lpszClassName = g_szWindowClass;
    wcex.hIconSm = LoadIconA(hInstance, MAKEINTRESOURCEA(IDI_VELLUMARK));
    return RegisterClassExA(&wcex);
}

// The program's own notices to its user: a line of debugger output on Windows (DebugView shows
// it), which the linux program also writes to stderr.
void Notice(const char* pszFormat, ...) {
    char szLine[512] = "vellumark: ";
    const size_t nPrefix = std::strlen(szLine);
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szLine + nPrefix, sizeof(szLine) - nPrefix - 1, pszFormat, args);
    va_end(args);
    std::strcat(szLine, "\n");
    OutputDebugStringA(szLine);
}

// SendDateTimeCycle: milliseconds from 1 to a day. A value no one can mean (0 or less, not a
// number, more than a day) would send about a hundred commands a second or, wrapped by the
// timer, nothing for weeks: the default applies instead, and the user is told.
int ReadCycle(const char* pszPath) {
    char szValue[32] = "";
    GetPrivateProfileStringA("AppConfig", "SendDateTimeCycle", "", szValue, sizeof(szValue),
                             pszPath);
    if (szValue[0] == '\0') return kDefaultCycle;  // not given
    const char* p = szValue;
    if (*p == '+' || *p == '-') ++p;
    bool bNumber = *p != '\0';
    long nValue = 0;
    for (; *p != '\0' && bNumber; ++p) {
        if (*p < '0' || *p > '9') {
            bNumber = false;
        } else if (nValue <= kLongestCycle) {
            nValue = nValue * 10 + (*p - '0');
        }
    }
    if (szValue[0] == '-') nValue = -nValue;
    if (bNumber && nValue >= 1 && nValue <= kLongestCycle) return static_cast<int>(nValue);
    Notice(
        "SendDateTimeCycle=%s in %s is not a period in milliseconds from 1 to %ld (a day); "
        "%d is used",
        szValue, pszPath, kLongestCycle, kDefaultCycle);
    return kDefaultCycle;
}

// Why the .ini at this path cannot be read, or null when it can. Looked at before it is read, so
// that the user can be told which file was looked for and why its settings do not apply; a pipe
// or a device is never opened (reading one can wait for ever).
const char* WhyUnreadable(const char* pszPath, char* pszWhy, size_t nWhy) {
    const DWORD dwAttributes = GetFileAttributesA(pszPath);
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD dwError = GetLastError();
        if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND)
            return "there is no such file";
        std::snprintf(pszWhy, nWhy, "it cannot be looked at (error %lu)",
                      static_cast<unsigned long>(dwError));
        return pszWhy;
    }
    if ((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "it is a folder";
    if ((dwAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return "it is not a file (a pipe or a device)";
    std::FILE* pFile = std::fopen(pszPath, "rb");
    if (pFile == nullptr) {
        std::snprintf(pszWhy, nWhy, "it cannot be read (%s)", std::strerror(errno));
        return pszWhy;
    }
    std::fclose(pFile);
    return nullptr;
}

// The .ini beside the program: its own path with the last three characters replaced by "ini".
// Returns the nShow to use: hidden when the path cannot be had (no file is read then). Whatever
// keeps the file from being read is told once, with the file looked for.
int ReadConfiguration() {
    char szPath[MAX_PATH];
    const DWORD dwLength = GetModuleFileNameA(nullptr, szPath, sizeof(szPath));
    // A truncated path (dwLength == buffer size) names some other file: treat as unavailable.
    if (dwLength < 3 || dwLength >= sizeof(szPath)) {
        if (dwLength >= sizeof(szPath))
            Notice(
                "the program's path is %u characters or longer, so its configuration file "
                "(the path with \"ini\" for its last three letters) cannot be named; the "
                "built-in settings apply: window hidden, the start-up question asked, "
                "period %d ms",
                static_cast<unsigned>(sizeof(szPath)), kDefaultCycle);
        else
            Notice(
                "the program's own path cannot be had (error %lu), so no configuration file "
                "is read; the built-in settings apply: window hidden, the start-up question "
                "asked, period %d ms",
                static_cast<unsigned long>(GetLastError()), kDefaultCycle);
        return 0;
    }
    std::memcpy(szPath + dwLength - 3, "ini", 4);
    char szWhy[160];
    const char* pszWhy = WhyUnreadable(szPath, szWhy, sizeof(szWhy));
    if (pszWhy != nullptr) {
        Notice(
            "the configuration %s is not read: %s; the defaults apply (Show=1, "
            "SendDateTimeCycle=%d, PromptUpdate=0, VID=%s, PID=%s)",
            szPath, pszWhy, kDefaultCycle, g_szVid, g_szPid);
        g_nPromptUpdate = 0;
        return 1;
    }
    const int nShow = static_cast<int>(GetPrivateProfileIntA("AppConfig", "Show", 1, szPath));
    g_nSendDateTimeCycle = ReadCycle(szPath);
    g_nPromptUpdate =
        static_cast<int>(GetPrivateProfileIntA("AppConfig", "PromptUpdate", 0, szPath));
    GetPrivateProfileStringA("AppConfig", "PID", "USB-MSDC_DISK_A", g_szPid, sizeof(g_szPid),
                             szPath);
    GetPrivateProfileStringA("AppConfig", "VID", "ZEPHARO", g_szVid, sizeof(g_szVid), szPath);
    g_szPid[sizeof(g_szPid) - 1] = '\0';
    g_szVid[sizeof(g_szVid) - 1] = '\0';
    return nShow;
}

// The program state as it is when the process starts, so that the entry point can also be run
// more than once in one process (the tests do).
void ResetState(HINSTANCE hInstance) {
    g_hInst = hInstance;
    g_hWnd = nullptr;
    g_nSendDateTimeCycle = kDefaultCycle;
    g_nPromptUpdate = 1;
    std::snprintf(g_szPid, sizeof(g_szPid), "%s", "USB-MSDC_DISK_A");
    std::snprintf(g_szVid, sizeof(g_szVid), "%s", "ZEPHARO");
    g_bConnected = 0;
    g_bAsking = false;
    g_bUpdated = false;
    g_bReleased = false;
}

}  // namespace

int GetConnectedFlag() {
    return g_bConnected;
}

LRESULT CALLBACK WndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TIMER:
            if (wParam == kUpdateTimerId) OnUpdateTimer();
            if (wParam == kSendTimerId) {
                KillTimer(hWnd, kSendTimerId);
                if (g_pEngine != nullptr && g_pEngine->IsRunning()) ContinueSetting();
            }
            return 0;
        case WM_DEVICECHANGE:
            // TRUE, as Windows documents for every event: for DBT_DEVICEQUERYREMOVE it grants
            // the removal (the gadget has been let go by then).
            OnDeviceChange(wParam, lParam);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDM_EXIT) {
                DestroyWindow(hWnd);
                return 0;
            }
            return DefWindowProcA(hWnd, message, wParam, lParam);
        case WM_DESTROY:
            CancelSetting();
            g_UsbDeviceConnection.Close();
            g_UsbDeviceConnection.SetNotifyWindow(nullptr);
            KillTimer(hWnd, kUpdateTimerId);
            PostQuitMessage(0);
            return 0;
        case WM_PAINT:
            OnPaint(hWnd);
            return 0;
        case WM_DPICHANGED:
            OnDpiChanged(hWnd, wParam, lParam);
            return 0;
        default:
            return DefWindowProcA(hWnd, message, wParam, lParam);
    }
}

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int nCmdShow) {
    ResetState(hInstance);
    C_SyncEngine engine;
    // Gone with the entry point, whichever way it returns.
    struct EngineScope {
        explicit EngineScope(C_SyncEngine* pEngine) { g_pEngine = pEngine; }
        ~EngineScope() {
            g_pEngine->End();
            g_pEngine = nullptr;
        }
    } engineScope(&engine);
    LoadStringA(hInstance, IDS_APP_TITLE, g_szTitle, sizeof(g_szTitle));
    LoadStringA(hInstance, IDC_VELLUMARK, g_szWindowClass, sizeof(g_szWindowClass));
    LoadStringA(hInstance, IDS_SUCCEED, g_szSucceed, sizeof(g_szSucceed));
    LoadStringA(hInstance, IDS_FAILED, g_szFailed, sizeof(g_szFailed));
    LoadStringA(hInstance, IDS_NOT_CONNECTED, g_szNotConnected, sizeof(g_szNotConnected));
    LoadStringA(hInstance, IDS_SEND_DATA, g_szSendData, sizeof(g_szSendData));
    LoadStringA(hInstance, IDS_NO_RIGHTS, g_szNoRights, sizeof(g_szNoRights));
    LoadStringA(hInstance, IDS_RELEASED, g_szReleased, sizeof(g_szReleased));
    std::snprintf(g_szStatus, sizeof(g_szStatus), "%s", g_szNotConnected);

    RegisterWindowClass(hInstance);
    // Centred on the primary monitor, whose DPI is the system's.
    const UINT nDpi = SystemDpi();
    const int cx = Scaled(kWindowWidth, nDpi);
    const int cy = Scaled(kWindowHeight, nDpi);
    const int x = (GetSystemMetrics(SM_CXFULLSCREEN) - cx) / 2;
    const int y = (GetSystemMetrics(SM_CYFULLSCREEN) - cy) / 2;
    g_hWnd = CreateWindowExA(0, g_szWindowClass, g_szTitle, WS_OVERLAPPEDWINDOW, x, y, cx, cy,
                             nullptr, nullptr, hInstance, nullptr);
    if (g_hWnd == nullptr) return 0;
    SetStatusFont(nDpi);
    // The open gadget's own notices come to the window (safe removal).
    g_UsbDeviceConnection.SetNotifyWindow(g_hWnd);

    const int nShow = ReadConfiguration();
    ShowWindow(g_hWnd, nShow != 0 ? nCmdShow : SW_HIDE);
    UpdateWindow(g_hWnd);
    SetTimer(g_hWnd, kUpdateTimerId, static_cast<UINT>(g_nSendDateTimeCycle), nullptr);
    HACCEL hAccelTable = LoadAcceleratorsA(hInstance, MAKEINTRESOURCEA(IDC_VELLUMARK));

    if (g_nPromptUpdate != 0) {
        char szCaption[TextBuffer(20, IDS_PROMPT_CAPTION)];
        char szQuestion[TextBuffer(80, IDS_PROMPT_UPDATE)];
        LoadStringA(hInstance, IDS_PROMPT_CAPTION, szCaption, sizeof(szCaption));
        LoadStringA(hInstance, IDS_PROMPT_UPDATE, szQuestion, sizeof(szQuestion));
        g_bAsking = true;
        const int nAnswer = MessageBoxA(g_hWnd, szQuestion, szCaption, MB_YESNO | MB_ICONQUESTION);
        g_bAsking = false;
        if (nAnswer == IDNO) return kExitDeclined;
    }

    MSG msg = {};
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (!TranslateAcceleratorA(msg.hwnd, hAccelTable, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    return static_cast<int>(msg.wParam);
}
