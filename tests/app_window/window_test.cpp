// The real win32 program in a real window (under Wine on an X display, as scripts/test runs it):
// started from a folder of its own with its .ini beside it, driven from outside as a user would.
// Skipped when there is no display to draw on. (The Chinese caption is checked by scripts/test:
// Wine takes a process's locale from the Unix environment it starts in.) The timer the program
// starts is read by debugging it, so no test waits on the clock to learn its period.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace {

constexpr DWORD kWaitMs = 30000;  // Wine's first window in a fresh prefix can take a while
// A program told to end (its question answered, its window closed) is gone well within this.
constexpr DWORD kEndMs = 10000;

// The program as built, in Windows form (the build tree is on Wine's Z: drive).
std::string ProgramPath() {
    std::string path = "Z:" VX_PROGRAM_EXE;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

bool HaveDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// Polls for a top-level window until it appears or the wait runs out.
HWND WaitForWindow(const char* cls, const wchar_t* title) {
    for (DWORD waited = 0; waited < kWaitMs; waited += 100) {
        HWND hwnd = title != nullptr ? FindWindowW(nullptr, title) : FindWindowA(cls, nullptr);
        if (hwnd != nullptr && (cls == nullptr || title == nullptr)) return hwnd;
        if (hwnd != nullptr) {
            char name[64] = {};
            GetClassNameA(hwnd, name, sizeof(name));
            if (std::strcmp(name, cls) == 0) return hwnd;
        }
        Sleep(100);
    }
    return nullptr;
}

// The screen's pixels inside `r`, as 24-bit RGB rows; empty when they cannot be read.
std::vector<BYTE> ScreenRgb(const RECT& r) {
    const int w = r.right - r.left, h = r.bottom - r.top;
    std::vector<BYTE> rgb;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bmp != nullptr) {
        HGDIOBJ old = SelectObject(mem, bmp);
        BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
        GdiFlush();
        rgb.resize(static_cast<size_t>(w) * h * 3);
        const BYTE* px = static_cast<const BYTE*>(bits);
        for (int i = 0; i < w * h; ++i) {
            rgb[i * 3] = px[i * 4 + 2];
            rgb[i * 3 + 1] = px[i * 4 + 1];
            rgb[i * 3 + 2] = px[i * 4];
        }
        SelectObject(mem, old);
        DeleteObject(bmp);
    }
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return rgb;
}

// Pixels of the client area's centre strip (where the status line is drawn) that differ from
// the background colour at its left edge.
int TextPixelsAtCentre(HWND hwnd, const RECT& r, const std::vector<BYTE>& rgb) {
    const int w = r.right - r.left;
    RECT client = {};
    GetClientRect(hwnd, &client);
    POINT origin = {0, 0};
    ClientToScreen(hwnd, &origin);
    const int cy = origin.y - r.top + (client.bottom / 2);
    int differing = 0;
    const BYTE* bg = &rgb[(static_cast<size_t>(cy) * w + (origin.x - r.left) + 2) * 3];
    for (int y = cy - 6; y <= cy + 6; ++y)
        for (int x = w / 4; x < 3 * w / 4; ++x) {
            const BYTE* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            if (std::memcmp(p, bg, 3) != 0) ++differing;
        }
    return differing;
}

// Polls for the message box (dialog class "#32770") that `owner` owns, whatever its caption.
HWND WaitForOwnedBox(HWND owner) {
    if (owner == nullptr) return nullptr;
    for (DWORD waited = 0; waited < kWaitMs; waited += 100) {
        HWND box = nullptr;
        while ((box = FindWindowExA(nullptr, box, "#32770", nullptr)) != nullptr) {
            if (GetWindow(box, GW_OWNER) == owner) return box;
        }
        Sleep(100);
    }
    return nullptr;
}

// Clicks "No" in a Yes/No box as a user would.
void ClickNo(HWND box) {
    HWND no = GetDlgItem(box, IDNO);
    ASSERT_NE(nullptr, no);
    PostMessageA(no, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    PostMessageA(no, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
}

// A PNG of 24-bit rows (stored, uncompressed deflate blocks): enough for a screenshot.
class PngWriter {
public:
    static bool Write(const std::string& path, int width, int height,
                      const std::vector<BYTE>& rgb) {
        std::vector<BYTE> raw;
        for (int y = 0; y < height; ++y) {
            raw.push_back(0);  // no filter
            raw.insert(raw.end(), rgb.begin() + y * width * 3, rgb.begin() + (y + 1) * width * 3);
        }
        std::vector<BYTE> z = {0x78, 0x01};
        for (size_t pos = 0; pos < raw.size() || pos == 0;) {
            size_t n = raw.size() - pos < 65535 ? raw.size() - pos : 65535;
            z.push_back(pos + n == raw.size() ? 1 : 0);
            z.push_back(n & 0xFF);
            z.push_back(n >> 8);
            z.push_back(~n & 0xFF);
            z.push_back((~n >> 8) & 0xFF);
            z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
            pos += n;
            if (n == 0) break;
        }
        DWORD a = 1, b = 0;
        for (BYTE v : raw) {
            a = (a + v) % 65521;
            b = (b + a) % 65521;
        }
        Put32(&z, (b << 16) | a);

        std::vector<BYTE> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        std::vector<BYTE> ihdr;
        Put32(&ihdr, width);
        Put32(&ihdr, height);
        ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
        Chunk(&out, "IHDR", ihdr);
        Chunk(&out, "IDAT", z);
        Chunk(&out, "IEND", {});
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
        return std::fclose(f) == 0 && ok;
    }

private:
    static void Put32(std::vector<BYTE>* v, DWORD x) {
        for (int s = 24; s >= 0; s -= 8) v->push_back(static_cast<BYTE>(x >> s));
    }
    static void Chunk(std::vector<BYTE>* out, const char* type, const std::vector<BYTE>& data) {
        Put32(out, static_cast<DWORD>(data.size()));
        std::vector<BYTE> body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        DWORD crc = 0xFFFFFFFF;
        for (BYTE v : body) {
            crc ^= v;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
        out->insert(out->end(), body.begin(), body.end());
        Put32(out, crc ^ 0xFFFFFFFF);
    }
};

// The program in a fresh folder of its own, with the given .ini beside it.
class ProgramWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveDisplay()) GTEST_SKIP() << "no display (scripts/test starts Xvfb)";
        char temp[MAX_PATH];
        ASSERT_NE(0u, GetTempPathA(sizeof(temp), temp));
        m_dir = std::string(temp) + "vx-window-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        CreateDirectoryA(m_dir.c_str(), nullptr);
        m_exe = m_dir + "\\vellumark.exe";
        ASSERT_TRUE(CopyFileA(ProgramPath().c_str(), m_exe.c_str(), FALSE)) << ProgramPath();
    }
    void TearDown() override {
        if (m_process.hProcess != nullptr) {
            if (WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT)
                TerminateProcess(m_process.hProcess, 99);
            WaitForSingleObject(m_process.hProcess, kWaitMs);
            CloseHandle(m_process.hProcess);
            CloseHandle(m_process.hThread);
        }
        DeleteFileA((m_dir + "\\vellumark.ini").c_str());
        DeleteFileA(m_exe.c_str());
        RemoveDirectoryA(m_dir.c_str());
    }

    // Starts the program; `debugged`: under this test as its debugger (see CatchSetTimer).
    void Start(const char* ini, bool debugged = false) {
        FILE* f = std::fopen((m_dir + "\\vellumark.ini").c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fputs(ini, f);
        std::fclose(f);
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        std::string cmd = "\"" + m_exe + "\"";
        BOOL ok = CreateProcessA(m_exe.c_str(), &cmd[0], nullptr, nullptr, FALSE,
                                 debugged ? DEBUG_ONLY_THIS_PROCESS : 0, nullptr, m_dir.c_str(),
                                 &si, &m_process);
        ASSERT_TRUE(ok) << GetLastError();
    }

    // The program's first call of `function` in `dll`, caught without waiting on the clock: a
    // breakpoint on the function's first instruction in the debugged program, its first four
    // arguments taken when it is hit; then the breakpoint is removed and the debugger lets go,
    // so the program runs on undisturbed. Not seen when the program ends first or the wait runs
    // out.
    struct CallArguments {
        bool seen = false;
        ULONG_PTR args[4] = {};
    };
    CallArguments CatchCall(const char* dll, const char* function) {
        CallArguments call;
        // A system library sits at the same address in every process of the prefix.
        HMODULE module = LoadLibraryA(dll);
        BYTE* const target =
            module != nullptr ? reinterpret_cast<BYTE*>(GetProcAddress(module, function)) : nullptr;
        EXPECT_NE(nullptr, target) << dll << "!" << function;
        BYTE original = 0;
        bool armed = false, ended = false;
        SIZE_T n = 0;
        for (DWORD waited = 0; waited < kWaitMs && !call.seen && !ended;) {
            DEBUG_EVENT ev = {};
            if (!WaitForDebugEvent(&ev, 100)) {
                waited += 100;
                continue;
            }
            DWORD status = DBG_CONTINUE;
            switch (ev.dwDebugEventCode) {
                case CREATE_PROCESS_DEBUG_EVENT:
                    if (ev.u.CreateProcessInfo.hFile != nullptr)
                        CloseHandle(ev.u.CreateProcessInfo.hFile);
                    break;
                case LOAD_DLL_DEBUG_EVENT:
                    if (ev.u.LoadDll.hFile != nullptr) CloseHandle(ev.u.LoadDll.hFile);
                    if (!armed && target != nullptr && ev.u.LoadDll.lpBaseOfDll == module) {
                        const BYTE int3 = 0xCC;
                        armed = ReadProcessMemory(m_process.hProcess, target, &original, 1, &n) &&
                                WriteProcessMemory(m_process.hProcess, target, &int3, 1, &n);
                        FlushInstructionCache(m_process.hProcess, target, 1);
                    }
                    break;
                case EXCEPTION_DEBUG_EVENT: {
                    const EXCEPTION_RECORD& rec = ev.u.Exception.ExceptionRecord;
                    if (rec.ExceptionCode != EXCEPTION_BREAKPOINT) {
                        status = DBG_EXCEPTION_NOT_HANDLED;
                    } else if (armed && rec.ExceptionAddress == target) {
                        call = ReadArguments(ev.dwThreadId, target, original);
                    }
                    break;
                }
                case EXIT_PROCESS_DEBUG_EVENT:
                    ended = true;
                    break;
                default:
                    break;
            }
            ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
        }
        EXPECT_TRUE(armed) << dll << " was not seen loading in the program";
        if (!ended) DebugActiveProcessStop(m_process.dwProcessId);
        return call;
    }

    // What the program asked of SetTimer.
    struct TimerRequest {
        bool seen = false;
        ULONG_PTR hwnd = 0;
        ULONG_PTR id = 0;
        ULONG_PTR period = 0;
        ULONG_PTR proc = 0;
    };
    TimerRequest CatchSetTimer() {
        const CallArguments call = CatchCall("user32.dll", "SetTimer");
        return {call.seen, call.args[0], call.args[1], call.args[2], call.args[3]};
    }

    // A timer tick of the program, caught where it looks for its device: with no device
    // connected every tick runs a device refresh, and a refresh begins by asking SetupAPI for
    // the disk interfaces. When this returns the program has its device client and agent.
    bool CatchTick() { return CatchCall("setupapi.dll", "SetupDiGetClassDevsA").seen; }

    // The program's exit code; fails when it has not ended within `waitMs`.
    DWORD WaitForExit(DWORD waitMs = kWaitMs) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_process.hProcess, waitMs))
            << "the program did not end within " << waitMs << " ms";
        DWORD code = 0;
        GetExitCodeProcess(m_process.hProcess, &code);
        return code;
    }

    // At the breakpoint on the function's first instruction: its arguments (stack or registers,
    // by the calling convention), the instruction put back and the thread sent there again.
    CallArguments ReadArguments(DWORD threadId, BYTE* target, BYTE original) {
        CallArguments call;
        HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId);
        if (thread == nullptr) return call;
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_FULL;
        SIZE_T n = 0;
        if (GetThreadContext(thread, &context)) {
#if defined(_WIN64)
            call.seen = true;
            call.args[0] = context.Rcx;
            call.args[1] = context.Rdx;
            call.args[2] = context.R8;
            call.args[3] = context.R9;
            context.Rip = reinterpret_cast<DWORD64>(target);
#else
            DWORD args[4] = {};
            call.seen =
                ReadProcessMemory(m_process.hProcess, reinterpret_cast<LPCVOID>(context.Esp + 4),
                                  args, sizeof(args), &n) != 0;
            for (int i = 0; i < 4; ++i) call.args[i] = args[i];
            context.Eip = reinterpret_cast<DWORD>(target);
#endif
            WriteProcessMemory(m_process.hProcess, target, &original, 1, &n);
            FlushInstructionCache(m_process.hProcess, target, 1);
            SetThreadContext(thread, &context);
        }
        CloseHandle(thread);
        return call;
    }

    std::string m_dir;
    std::string m_exe;
    PROCESS_INFORMATION m_process = {};
};

TEST_F(ProgramWindow, TitledCentredAndDrawsItsStatusLine) {
    Start("[AppConfig]\r\nPromptUpdate=0\r\nSendDateTimeCycle=300\r\n");
    HWND hwnd = WaitForWindow("VELLUMARK", L"Vellumark");
    ASSERT_NE(nullptr, hwnd);
    char title[64] = {};
    GetWindowTextA(hwnd, title, sizeof(title));
    EXPECT_STREQ("Vellumark", title);
    RECT r = {};
    ASSERT_TRUE(GetWindowRect(hwnd, &r));
    EXPECT_EQ(350, r.right - r.left);
    EXPECT_EQ(120, r.bottom - r.top);
    EXPECT_EQ((GetSystemMetrics(SM_CXFULLSCREEN) - 350) / 2, r.left);
    EXPECT_EQ((GetSystemMetrics(SM_CYFULLSCREEN) - 120) / 2, r.top);
    EXPECT_TRUE(IsWindowVisible(hwnd));

    // Take the window off the screen until its centre strip shows the status text (more than
    // the background colour there): the first paint can reach the screen a little later.
    const int w = r.right - r.left, h = r.bottom - r.top;
    std::vector<BYTE> rgb;
    int differing = 0;
    for (DWORD waited = 0; waited < kWaitMs; waited += 100) {
        rgb = ScreenRgb(r);
        ASSERT_FALSE(rgb.empty());
        differing = TextPixelsAtCentre(hwnd, r, rgb);
        if (differing > 20) break;
        Sleep(100);
    }
    EXPECT_GT(differing, 20) << "the centre of the window stayed blank";

    const char* shot = std::getenv("VX_SCREENSHOT");
    if (shot != nullptr && *shot != '\0') {
        EXPECT_TRUE(PngWriter::Write(shot, w, h, rgb)) << shot;
    }

    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, WaitForExit());
}

TEST_F(ProgramWindow, AnsweringNoToTheStartUpQuestionAtOnceEndsWithOne) {
    Start("[AppConfig]\r\nPromptUpdate=1\r\n");
    HWND box = WaitForWindow("#32770", L"Prompt...");
    ASSERT_NE(nullptr, box);
    HWND main = FindWindowA("VELLUMARK", "Vellumark");
    EXPECT_NE(nullptr, main);  // the window exists before the question
    ClickNo(box);
    EXPECT_EQ(1u, WaitForExit(kEndMs));
}

// The timer keeps ticking while the question is open; once a tick has run the program holds a
// device client and agent, which its static device connection gives back at exit. It must still
// end with 1. (The box is found by its owner, not its caption, so that scripts/test can run this
// under the Chinese locale too.)
TEST_F(ProgramWindow, AnsweringNoAfterTheTimerTickedEndsWithOne) {
    Start("[AppConfig]\r\nPromptUpdate=1\r\nSendDateTimeCycle=300\r\n", true);
    ASSERT_TRUE(CatchTick()) << "no timer tick while the question was open";
    HWND box = WaitForOwnedBox(WaitForWindow("VELLUMARK", nullptr));
    ASSERT_NE(nullptr, box);
    ClickNo(box);
    EXPECT_EQ(1u, WaitForExit(kEndMs));
}

TEST_F(ProgramWindow, ClosingTheWindowAfterTheTimerTickedEndsWithZero) {
    Start("[AppConfig]\r\nPromptUpdate=0\r\nSendDateTimeCycle=300\r\n", true);
    ASSERT_TRUE(CatchTick()) << "the timer never ticked";
    HWND hwnd = WaitForWindow("VELLUMARK", nullptr);
    ASSERT_NE(nullptr, hwnd);
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, WaitForExit(kEndMs));
}

TEST_F(ProgramWindow, ReadsTheIniBesideTheProgram) {
    Start("[AppConfig]\r\nShow=0\r\nPromptUpdate=0\r\nSendDateTimeCycle=300\r\n", true);
    const TimerRequest timer = CatchSetTimer();
    ASSERT_TRUE(timer.seen) << "the program never called SetTimer";
    // Shown (or not) before the timer starts, so the window's state is final here.
    HWND hwnd = WaitForWindow("VELLUMARK", L"Vellumark");
    ASSERT_NE(nullptr, hwnd);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(hwnd), timer.hwnd);
    EXPECT_EQ(4096u, timer.id);
    EXPECT_EQ(300u, timer.period);
    EXPECT_EQ(0u, timer.proc);               // delivered as WM_TIMER messages
    PostMessageA(hwnd, WM_COMMAND, 105, 0);  // another program closing it
    EXPECT_EQ(0u, WaitForExit());
}

}  // namespace
