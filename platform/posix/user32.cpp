// user32 stand-in: message boxes and device-notification registration, kept by the simulated
// machine (platform/sim/ui.h).
#include "platform/posix/user32.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/posix/kernel32.h"
#include "platform/sim/desktop.h"
#include "platform/sim/endpoint.h"
#include "platform/sim/faults.h"
#include "platform/sim/ui.h"

namespace {

// Hands the thread's due timers, paints and posted messages to their windows while a box waits,
// as a box's modal loop does. A quit message ends the wait; it is posted again for the caller's
// own loop. Returns false then.
bool PumpWhileWaiting() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return false;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return true;
}

enum class LineResult { kLine, kEnd, kQuit };

// One line from stdin (without its end), dispatching messages while none has come. At most
// 255 bytes of a line are kept; the rest is read and dropped.
LineResult ReadAnswerLine(std::string* pLine) {
    pLine->clear();
    for (;;) {
        pollfd fd = {STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&fd, 1, 50);
        if (ready < 0) return LineResult::kEnd;
        if (ready == 0) {
            if (!PumpWhileWaiting()) return LineResult::kQuit;
            continue;
        }
        char ch = 0;
        const ssize_t got = read(STDIN_FILENO, &ch, 1);
        if (got <= 0) return LineResult::kEnd;
        if (ch == '\n') return LineResult::kLine;
        if (pLine->size() < 255) pLine->push_back(ch);
    }
}

std::string Trimmed(const std::string& line) {
    size_t begin = 0, end = line.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(line[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
    std::string out = line.substr(begin, end - begin);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// Why a box took the answer it did without the user choosing it (the order of the reasons in
// BoxWords).
enum class Unasked { kNoTerminal, kEndOfInput, kQuitting, kTypeNotAsked, kEndOfInputNo };

// A box's words for the terminal, in the language of the program's strings (the user's
// language, which LoadStringA follows): the buttons as Windows labels them, and the reasons.
struct BoxWords {
    const char* yes;
    const char* no;
    const char* ok;
    const char* cancel;
    const char* abort;
    const char* retry;
    const char* ignore;
    const char* tryAgain;
    const char* continueLabel;
    const char* reasons[5];  // by Unasked
    const char* wanted;      // said after an answer a Yes/No box does not take
};

const BoxWords kEnglishWords = {
    "Yes",
    "No",
    "OK",
    "Cancel",
    "Abort",
    "Retry",
    "Ignore",
    "Try Again",
    "Continue",
    {"stdin is not a terminal: the box's first button", "end of input: the box's first button",
     "the program is quitting: the box's first button",
     "not asked on a terminal: the box's first button",
     "end of input: a question nobody answered is answered No"},
    "Answer y (yes) or n (no)."};
const BoxWords kChineseWords = {
    "是",
    "否",
    "确定",
    "取消",
    "中止",
    "重试",
    "忽略",
    "重试",
    "继续",
    {"标准输入不是终端：取第一个按钮", "输入已结束：取第一个按钮", "程序正在退出：取第一个按钮",
     "此类消息框不在终端上询问：取第一个按钮", "输入已结束：无人回答的问题按“否”处理"},
    "请回答 y（是）或 n（否）。"};

const BoxWords& Words() {
    return PRIMARYLANGID(vxsim::UserLanguage()) == LANG_CHINESE ? kChineseWords : kEnglishWords;
}

const char* ButtonName(int answer) {
    const BoxWords& w = Words();
    switch (answer) {
        case IDYES:
            return w.yes;
        case IDNO:
            return w.no;
        case IDOK:
            return w.ok;
        case IDCANCEL:
            return w.cancel;
        case IDABORT:
            return w.abort;
        case IDRETRY:
            return w.retry;
        case IDIGNORE:
            return w.ignore;
        case IDTRYAGAIN:
            return w.tryAgain;
        case IDCONTINUE:
            return w.continueLabel;
        default:
            return "?";
    }
}

// The answer a box took by itself, and why, on stderr under the box.
int TellUnasked(int answer, Unasked why) {
    std::fprintf(stderr, "-> %s (%s)\n", ButtonName(answer),
                 Words().reasons[static_cast<int>(why)]);
    std::fflush(stderr);
    return answer;
}

void ShowBox(const char* text, const char* caption) {
    std::fprintf(stderr, "\n[%s] %s\n", caption, text);
}

// The box on the terminal: caption and text on stderr, the answer from stdin. Yes/No boxes
// take y or n (any other answer is told what is wanted and asked again), OK boxes Enter. The end
// of input answers a Yes/No box No (a question nobody answered is not a Yes); every other type,
// the end of input at any other box and a quit message (the program ending while the box waits)
// give the first button. An answer the user did not type is told.
int AskOnTerminal(const char* text, const char* caption, UINT type) {
    const UINT buttons = type & MB_TYPEMASK;
    const int fallback = vxsim::ui::FirstButton(type);
    ShowBox(text, caption);
    if (buttons != MB_YESNO && buttons != MB_OK)
        return TellUnasked(fallback, Unasked::kTypeNotAsked);
    for (;;) {
        std::fputs(buttons == MB_YESNO ? "[y/n] " : "[Enter: OK] ", stderr);
        std::fflush(stderr);
        std::string line;
        const LineResult got = ReadAnswerLine(&line);
        if (got != LineResult::kLine) {
            std::fputc('\n', stderr);
            if (got == LineResult::kQuit) return TellUnasked(fallback, Unasked::kQuitting);
            if (buttons == MB_YESNO) return TellUnasked(IDNO, Unasked::kEndOfInputNo);
            return TellUnasked(fallback, Unasked::kEndOfInput);
        }
        if (buttons == MB_OK) return IDOK;
        const std::string answer = Trimmed(line);
        if (answer == "y" || answer == "yes") return IDYES;
        if (answer == "n" || answer == "no") return IDNO;
        std::fprintf(stderr, "%s\n", Words().wanted);
    }
}

// With nobody at a terminal to ask, the box takes its first button; it is still told on
// stderr, so that the log of a scripted run shows every box and the answer it took.
int TellWithoutAsking(const char* text, const char* caption, UINT type) {
    ShowBox(text, caption);
    return TellUnasked(vxsim::ui::FirstButton(type), Unasked::kNoTerminal);
}

// A box kept open by the script while `ticks` timer messages of the thread are delivered; the
// box's modal loop dispatches them, and everything else that arrives meanwhile, to their
// windows. A quit message ends the wait; it is posted again for the caller's own loop.
void KeepOpenForTicks(int ticks) {
    for (int seen = 0; seen < ticks;) {
        MSG msg;
        const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
        if (got <= 0) {
            if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        if (msg.message == WM_TIMER) ++seen;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

}  // namespace

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    // Asked on the terminal only when a person can answer there.
    return vxsim::ui::ShowMessageBox(hWnd, lpText, lpCaption, uType,
                                     isatty(STDIN_FILENO) != 0 ? AskOnTerminal : TellWithoutAsking,
                                     KeepOpenForTicks);
}

HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE hRecipient, LPVOID NotificationFilter,
                                              DWORD Flags) {
    if (NotificationFilter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DEV_BROADCAST_HDR header;
    std::memcpy(&header, NotificationFilter, sizeof(header));
    if (header.dbch_size < sizeof(DEV_BROADCAST_HDR)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (DWORD e = vxsim::faults::Point("RegisterDeviceNotificationA", ERROR_NOT_ENOUGH_MEMORY)) {
        SetLastError(e);
        return nullptr;
    }
    GUID classGuid = {};
    HANDLE deviceHandle = nullptr;
    std::shared_ptr<vxsim::Endpoint> device;
    if (header.dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        if (header.dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::memcpy(&classGuid,
                    static_cast<const BYTE*>(NotificationFilter) +
                        offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_classguid),
                    sizeof(classGuid));
    } else if (header.dbch_devicetype == DBT_DEVTYP_HANDLE) {
        // Notices about the device an open handle refers to.
        if (header.dbch_size < offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::memcpy(&deviceHandle,
                    static_cast<const BYTE*>(NotificationFilter) +
                        offsetof(DEV_BROADCAST_HANDLE, dbch_handle),
                    sizeof(deviceHandle));
        device = vxsim::EndpointOfHandle(deviceHandle);
        if (device == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    if (hRecipient == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    DWORD error = 0;
    HDEVNOTIFY handle = vxsim::ui::Register(hRecipient, Flags, header, classGuid, &error,
                                            deviceHandle, std::move(device));
    if (handle == nullptr) SetLastError(error);
    return handle;
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
    if (!vxsim::ui::Unregister(Handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
