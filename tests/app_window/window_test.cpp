// The real win32 program in a real window (under Wine on an X display, as scripts/test runs it):
// started from a folder of its own with its .ini beside it, driven from outside as a user would.
// Skipped when there is no display to draw on. (The Chinese caption is checked by scripts/test:
// Wine takes a process's locale from the Unix environment it starts in.) The timer the program
// starts is read by debugging it, so no test waits on the clock to learn its period.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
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

// Clicks a box's button (IDYES, IDNO, IDOK) as a user would.
void Click(HWND box, int button) {
    HWND item = GetDlgItem(box, button);
    ASSERT_NE(nullptr, item);
    PostMessageA(item, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    PostMessageA(item, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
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
        // Sizes as the program sees them: in the screen's pixels, whatever its DPI.
        SetProcessDPIAware();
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

    // Starts the program; `debugged`: under this test as its debugger (see RunToBreakpoints).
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

    // A call's first four arguments, taken at a breakpoint on the function's first instruction.
    struct CallArguments {
        bool seen = false;
        ULONG_PTR args[4] = {};
    };

    // The program under this test as its debugger, to see what it calls without waiting on the
    // clock: a breakpoint on the first instruction of each watched system function (a system
    // library sits at the same address in every process of the prefix). At every hit the
    // watch's `onHit` gets the call's first four arguments while the program is stopped (it may
    // read the program's memory with ReadRemote); then the instruction runs in one step and the
    // breakpoint goes back in, so every call is seen.
    class Debugger {
    public:
        explicit Debugger(ProgramWindow* test) : m_test(test) {}
        ~Debugger() { Detach(); }
        Debugger(const Debugger&) = delete;
        Debugger& operator=(const Debugger&) = delete;

        // Watches dll!function from now on; the index of the watch.
        int Watch(const char* dll, const char* function,
                  std::function<void(const CallArguments&)> onHit = nullptr) {
            Breakpoint bp;
            HMODULE module = LoadLibraryA(dll);
            bp.target = module != nullptr
                            ? reinterpret_cast<BYTE*>(GetProcAddress(module, function))
                            : nullptr;
            EXPECT_NE(nullptr, bp.target) << dll << "!" << function;
            // The library the code is in (an export may be forwarded to another one).
            if (bp.target != nullptr)
                GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(bp.target), &bp.module);
            bp.name = std::string(dll) + "!" + function;
            bp.onHit = std::move(onHit);
            m_breakpoints.push_back(bp);
            return static_cast<int>(m_breakpoints.size()) - 1;
        }

        // Handles the program's debug events until `done` is true (asked after every event and
        // at least every 100 ms), the program ends, or `waitMs` passes. True when `done` was.
        bool RunUntil(DWORD waitMs, const std::function<bool()>& done) {
            for (DWORD waited = 0; !m_ended && !m_detached;) {
                if (done()) return true;
                if (waited >= waitMs) return false;
                if (!Step()) waited += 100;
            }
            return !m_detached && done();
        }
        // Runs until the program has ended (true) or `waitMs` passes.
        bool RunToExit(DWORD waitMs) {
            RunUntil(waitMs, [] { return false; });
            return m_ended;
        }

        int Hits(int watch) const { return m_breakpoints[watch].hits; }
        // Whether the watched function's library was seen loading in the program.
        bool Loaded(int watch) const { return m_breakpoints[watch].loaded; }
        bool Ended() const { return m_ended; }
        DWORD ExitCode() const { return m_exitCode; }

        // Takes every breakpoint out and lets the program run on undisturbed.
        void Detach() {
            if (m_ended || m_detached) return;
            SIZE_T n = 0;
            for (Breakpoint& bp : m_breakpoints) {
                if (!bp.armed) continue;
                WriteProcessMemory(m_test->m_process.hProcess, bp.target, &bp.original, 1, &n);
                FlushInstructionCache(m_test->m_process.hProcess, bp.target, 1);
                bp.armed = false;
            }
            m_detaching = true;
            // A thread stepping over a breakpoint finishes its step first.
            for (DWORD waited = 0; !m_stepping.empty() && !m_ended && waited < kWaitMs;)
                if (!Step()) waited += 100;
            if (!m_ended) DebugActiveProcessStop(m_test->m_process.dwProcessId);
            m_detached = true;
        }

    private:
        struct Breakpoint {
            std::string name;
            std::function<void(const CallArguments&)> onHit;
            BYTE* target = nullptr;
            HMODULE module = nullptr;
            BYTE original = 0;
            bool armed = false;
            bool loaded = false;
            int hits = 0;
        };

        // One debug event handled; false when none came within 100 ms.
        bool Step() {
            DEBUG_EVENT ev = {};
            if (!WaitForDebugEvent(&ev, 100)) return false;
            DWORD status = DBG_CONTINUE;
            switch (ev.dwDebugEventCode) {
                case CREATE_PROCESS_DEBUG_EVENT:
                    if (ev.u.CreateProcessInfo.hFile != nullptr)
                        CloseHandle(ev.u.CreateProcessInfo.hFile);
                    break;
                case LOAD_DLL_DEBUG_EVENT:
                    if (ev.u.LoadDll.hFile != nullptr) CloseHandle(ev.u.LoadDll.hFile);
                    for (Breakpoint& bp : m_breakpoints) {
                        if (bp.loaded || bp.target == nullptr ||
                            ev.u.LoadDll.lpBaseOfDll != bp.module)
                            continue;
                        bp.loaded = true;
                        if (!m_detaching) Arm(&bp);
                    }
                    break;
                case EXCEPTION_DEBUG_EVENT:
                    status = OnException(ev.dwThreadId, ev.u.Exception.ExceptionRecord);
                    break;
                case EXIT_PROCESS_DEBUG_EVENT:
                    m_ended = true;
                    m_exitCode = ev.u.ExitProcess.dwExitCode;
                    break;
                default:
                    break;
            }
            ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
            return true;
        }

        void Arm(Breakpoint* bp) {
            SIZE_T n = 0;
            const BYTE int3 = 0xCC;
            HANDLE process = m_test->m_process.hProcess;
            bp->armed = ReadProcessMemory(process, bp->target, &bp->original, 1, &n) &&
                        WriteProcessMemory(process, bp->target, &int3, 1, &n);
            FlushInstructionCache(process, bp->target, 1);
        }

        DWORD OnException(DWORD threadId, const EXCEPTION_RECORD& rec) {
            if (rec.ExceptionCode == EXCEPTION_SINGLE_STEP) {
                auto it = m_stepping.find(threadId);
                if (it == m_stepping.end()) return DBG_EXCEPTION_NOT_HANDLED;
                if (!m_detaching) Arm(&m_breakpoints[it->second]);
                m_stepping.erase(it);
                return DBG_CONTINUE;
            }
            if (rec.ExceptionCode != EXCEPTION_BREAKPOINT) return DBG_EXCEPTION_NOT_HANDLED;
            for (size_t i = 0; i < m_breakpoints.size(); ++i) {
                if (rec.ExceptionAddress != m_breakpoints[i].target) continue;
                OnHit(threadId, static_cast<int>(i));
                break;
            }
            return DBG_CONTINUE;  // the loader's own breakpoint and ours alike
        }

        // At the breakpoint: the call's arguments (stack or registers, by the calling
        // convention) handed to the watch, the instruction put back, and the thread sent there
        // again for one step, after which the breakpoint goes back in.
        void OnHit(DWORD threadId, int watch) {
            Breakpoint& bp = m_breakpoints[watch];
            HANDLE process = m_test->m_process.hProcess;
            HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId);
            if (thread == nullptr) return;
            CONTEXT context = {};
            context.ContextFlags = CONTEXT_FULL;
            SIZE_T n = 0;
            if (GetThreadContext(thread, &context)) {
                CallArguments call;
#if defined(_WIN64)
                call.seen = true;
                call.args[0] = context.Rcx;
                call.args[1] = context.Rdx;
                call.args[2] = context.R8;
                call.args[3] = context.R9;
                context.Rip = reinterpret_cast<DWORD64>(bp.target);
#else
                DWORD args[4] = {};
                call.seen = m_test->ReadRemote(context.Esp + 4, args, sizeof(args));
                for (int i = 0; i < 4; ++i) call.args[i] = args[i];
                context.Eip = reinterpret_cast<DWORD>(bp.target);
#endif
                ++bp.hits;
                if (bp.onHit) bp.onHit(call);
                WriteProcessMemory(process, bp.target, &bp.original, 1, &n);
                FlushInstructionCache(process, bp.target, 1);
                bp.armed = false;
                if (!m_detaching) {
                    context.EFlags |= 0x100;  // trap after one instruction
                    m_stepping[threadId] = watch;
                }
                SetThreadContext(thread, &context);
            }
            CloseHandle(thread);
        }

        ProgramWindow* m_test;
        std::vector<Breakpoint> m_breakpoints;
        std::map<DWORD, int> m_stepping;  // thread -> the breakpoint it steps over
        bool m_ended = false;
        bool m_detaching = false;
        bool m_detached = false;
        DWORD m_exitCode = 0;
    };

    // A breakpoint on a function of a system library in the debugged program, hit once. At the
    // hit `onHit` gets the call's arguments while the program is stopped (it may read the
    // program's memory with ReadRemote).
    struct Breakpoint {
        const char* dll;
        const char* function;
        std::function<void(const CallArguments&)> onHit;
        bool hit = false;
    };

    // Runs the debugged program, caught without waiting on the clock, until each breakpoint has
    // been hit once (or the program ends, or the wait runs out); then the debugger lets go, so
    // the program runs on undisturbed.
    void RunToBreakpoints(std::vector<Breakpoint>& breakpoints) {
        Debugger debugger(this);
        std::vector<int> watches;
        for (Breakpoint& b : breakpoints) {
            watches.push_back(debugger.Watch(b.dll, b.function, [&b](const CallArguments& call) {
                if (b.hit) return;
                b.hit = true;
                if (b.onHit) b.onHit(call);
            }));
        }
        debugger.RunUntil(kWaitMs, [&] {
            for (const Breakpoint& b : breakpoints)
                if (!b.hit) return false;
            return true;
        });
        for (size_t i = 0; i < breakpoints.size(); ++i)
            EXPECT_TRUE(debugger.Loaded(watches[i]))
                << breakpoints[i].dll << " was not seen loading in the program";
    }

    // The program's first call of `function` in `dll`; not seen when the program ends first or
    // the wait runs out.
    CallArguments CatchCall(const char* dll, const char* function) {
        CallArguments call;
        std::vector<Breakpoint> breakpoints(1);
        breakpoints[0].dll = dll;
        breakpoints[0].function = function;
        breakpoints[0].onHit = [&](const CallArguments& a) { call = a; };
        RunToBreakpoints(breakpoints);
        return call;
    }

    // Reads the debugged program's memory.
    bool ReadRemote(ULONG_PTR address, void* out, SIZE_T size) {
        SIZE_T n = 0;
        return ReadProcessMemory(m_process.hProcess, reinterpret_cast<LPCVOID>(address), out, size,
                                 &n) != 0 &&
               n == size;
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
    bool CatchTick() {
        return CatchCall("setupapi.dll", "SetupDiGetClassDevsA").seen;
    }

    // The program's exit code; fails when it has not ended within `waitMs`.
    DWORD WaitForExit(DWORD waitMs = kWaitMs) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_process.hProcess, waitMs))
            << "the program did not end within " << waitMs << " ms";
        DWORD code = 0;
        GetExitCodeProcess(m_process.hProcess, &code);
        return code;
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
    // 350 x 120 at 96 DPI, scaled with the screen's DPI (Wine's LogPixels; scripts/screenshot
    // takes it at 192 too).
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    const int cx = (350 * dpi + 48) / 96, cy = (120 * dpi + 48) / 96;
    EXPECT_EQ(cx, r.right - r.left);
    EXPECT_EQ(cy, r.bottom - r.top);
    EXPECT_EQ((GetSystemMetrics(SM_CXFULLSCREEN) - cx) / 2, r.left);
    EXPECT_EQ((GetSystemMetrics(SM_CYFULLSCREEN) - cy) / 2, r.top);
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

// WM_DEVICECHANGE is answered TRUE, as Windows documents for every event (a query's grant),
// also for events that carry no record. (Sent from here, no record can go with it: another
// process's pointer means nothing in the program.)
TEST_F(ProgramWindow, AnswersDeviceChangeWithTrue) {
    Start("[AppConfig]\r\nPromptUpdate=0\r\nSendDateTimeCycle=300\r\n");
    HWND hwnd = WaitForWindow("VELLUMARK", L"Vellumark");
    ASSERT_NE(nullptr, hwnd);
    for (WPARAM event : {WPARAM(0x0007) /* DBT_DEVNODES_CHANGED */,
                         WPARAM(0x8000) /* DBT_DEVICEARRIVAL, no record */,
                         WPARAM(0x8001) /* DBT_DEVICEQUERYREMOVE, no record */}) {
        DWORD_PTR answer = 0;
        ASSERT_NE(0, SendMessageTimeoutA(hwnd, WM_DEVICECHANGE, event, 0, SMTO_ABORTIFHUNG, kEndMs,
                                         &answer))
            << event;
        EXPECT_EQ(static_cast<DWORD_PTR>(TRUE), answer) << std::hex << event;
    }
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, WaitForExit(kEndMs));
}

TEST_F(ProgramWindow, AnsweringNoToTheStartUpQuestionAtOnceEndsWithOne) {
    Start("[AppConfig]\r\nPromptUpdate=1\r\n");
    HWND box = WaitForWindow("#32770", L"Prompt...");
    ASSERT_NE(nullptr, box);
    HWND main = FindWindowA("VELLUMARK", "Vellumark");
    EXPECT_NE(nullptr, main);  // the window exists before the question
    Click(box, IDNO);
    EXPECT_EQ(1u, WaitForExit(kEndMs));
}

// The start-up question read for a while: the timer keeps ticking (the box's own loop hands the
// ticks to the window), but a tick then does nothing, so no device is looked for (a refresh
// begins with SetupDiGetClassDevsA) until the user has answered: after Yes the next tick looks,
// after No the program ends with 1 without ever looking. (Boxes are found by their owner, not
// their caption, so that scripts/test can run these under the Chinese locale too.)
class QuestionAnsweredLate : public ProgramWindow {
protected:
    // Debugs the program until the question is open and its timer has ticked `ticks` times
    // meanwhile (ticks of timer 4096 handed to the main window, as DispatchMessageW sees them);
    // the box, or null.
    HWND OpenQuestionAfterTicks(Debugger* debugger, int ticks) {
        HWND main = nullptr, box = nullptr;
        int seen = 0;
        debugger->Watch("user32.dll", "DispatchMessageW", [&](const CallArguments& call) {
            MSG msg;
            if (main != nullptr && ReadRemote(call.args[0], &msg, sizeof(msg)) &&
                msg.hwnd == main && msg.message == WM_TIMER && msg.wParam == 4096)
                ++seen;
        });
        m_refresh = debugger->Watch("setupapi.dll", "SetupDiGetClassDevsA");
        const bool ticked = debugger->RunUntil(kWaitMs, [&] {
            if (main == nullptr) main = FindWindowA("VELLUMARK", nullptr);
            if (box == nullptr && main != nullptr) box = FindOwnedBox(main);
            return box != nullptr && seen >= ticks;
        });
        EXPECT_TRUE(ticked) << "no " << ticks << " timer ticks while the question was open";
        EXPECT_EQ(0, debugger->Hits(m_refresh)) << "a tick looked for a device before the answer";
        return ticked ? box : nullptr;
    }

    static HWND FindOwnedBox(HWND owner) {
        HWND box = nullptr;
        while ((box = FindWindowExA(nullptr, box, "#32770", nullptr)) != nullptr)
            if (GetWindow(box, GW_OWNER) == owner) return box;
        return nullptr;
    }

    int m_refresh = -1;
};

TEST_F(QuestionAnsweredLate, AnsweringNoAfterTheTimerTickedEndsWithOne) {
    Start("[AppConfig]\r\nPromptUpdate=1\r\nSendDateTimeCycle=300\r\n", true);
    Debugger debugger(this);
    HWND box = OpenQuestionAfterTicks(&debugger, 3);
    ASSERT_NE(nullptr, box);
    Click(box, IDNO);
    ASSERT_TRUE(debugger.RunToExit(kEndMs)) << "the program did not end within " << kEndMs << " ms";
    EXPECT_EQ(1u, debugger.ExitCode());
    EXPECT_EQ(0, debugger.Hits(m_refresh));
}

TEST_F(QuestionAnsweredLate, AnsweringYesAfterTheTimerTickedStartsLookingForTheDevice) {
    Start("[AppConfig]\r\nPromptUpdate=2\r\nSendDateTimeCycle=300\r\n", true);
    Debugger debugger(this);
    HWND box = OpenQuestionAfterTicks(&debugger, 3);
    ASSERT_NE(nullptr, box);
    Click(box, IDYES);
    EXPECT_TRUE(debugger.RunUntil(kWaitMs, [&] { return debugger.Hits(m_refresh) > 0; }))
        << "no tick looked for a device after Yes";
    debugger.Detach();
    PostMessageA(FindWindowA("VELLUMARK", nullptr), WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, WaitForExit(kEndMs));
}

TEST_F(ProgramWindow, ClosingTheWindowAfterTheTimerTickedEndsWithZero) {
    Start("[AppConfig]\r\nPromptUpdate=0\r\nSendDateTimeCycle=300\r\n", true);
    ASSERT_TRUE(CatchTick()) << "the timer never ticked";
    HWND hwnd = WaitForWindow("VELLUMARK", nullptr);
    ASSERT_NE(nullptr, hwnd);
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, WaitForExit(kEndMs));
}

// Ended by a quit message while it holds its device client, its window still open (as after
// 'Update finished!'): the device connection closes the client while static objects are
// destroyed at exit, and the process still ends, with the quit message's code.
TEST_F(ProgramWindow, QuitWhileHoldingTheDeviceClientEndsTheProcess) {
    Start("[AppConfig]\r\nPromptUpdate=0\r\nSendDateTimeCycle=300\r\n", true);
    ASSERT_TRUE(CatchTick()) << "the timer never ticked";
    HWND hwnd = WaitForWindow("VELLUMARK", nullptr);
    ASSERT_NE(nullptr, hwnd);
    ASSERT_NE(0, PostThreadMessageA(GetWindowThreadProcessId(hwnd, nullptr), WM_QUIT, 18, 0));
    EXPECT_EQ(18u, WaitForExit(kEndMs));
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

// The window class as the program registers it, read from the program's own call (another
// program cannot read a class's icons or brush): both redraw styles, icon 107 as large and small
// icon, the arrow cursor, the window colour as background, no menu, no extra bytes.
TEST_F(ProgramWindow, RegistersItsClassWithIcon107AndTheWindowColour) {
    Start("[AppConfig]\r\nPromptUpdate=0\r\nSendDateTimeCycle=300\r\n", true);
    CallArguments loadIcon;
    WNDCLASSEXA wc = {};
    char className[32] = {};
    std::vector<Breakpoint> breakpoints(2);
    breakpoints[0].dll = "user32.dll";
    breakpoints[0].function = "LoadIconA";
    breakpoints[0].onHit = [&](const CallArguments& a) { loadIcon = a; };
    breakpoints[1].dll = "user32.dll";
    breakpoints[1].function = "RegisterClassExA";
    breakpoints[1].onHit = [&](const CallArguments& a) {
        if (ReadRemote(a.args[0], &wc, sizeof(wc)))
            ReadRemote(reinterpret_cast<ULONG_PTR>(wc.lpszClassName), className,
                       sizeof(className) - 1);
    };
    RunToBreakpoints(breakpoints);
    ASSERT_TRUE(loadIcon.seen) << "the program never loaded an icon";
    ASSERT_TRUE(breakpoints[1].hit) << "the program never registered its class";

    EXPECT_EQ(sizeof(WNDCLASSEXA), wc.cbSize);
    EXPECT_EQ(static_cast<UINT>(CS_HREDRAW | CS_VREDRAW), wc.style);
    EXPECT_EQ(0, wc.cbClsExtra);
    EXPECT_EQ(0, wc.cbWndExtra);
    EXPECT_EQ(reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1), wc.hbrBackground);
    EXPECT_EQ(nullptr, wc.lpszMenuName);
    EXPECT_STREQ("VELLUMARK", className);
    EXPECT_NE(nullptr, wc.hCursor);
    // Its first icon is resource 107 of the program itself; the large and the small icon are
    // that one icon (loading the same resource again gives the same shared handle).
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(wc.hInstance), loadIcon.args[0]);
    EXPECT_EQ(107u, loadIcon.args[1]);
    EXPECT_NE(nullptr, wc.hIcon);
    EXPECT_EQ(wc.hIcon, wc.hIconSm);

    // What another program sees of the class agrees.
    HWND hwnd = WaitForWindow("VELLUMARK", L"Vellumark");
    ASSERT_NE(nullptr, hwnd);
    EXPECT_EQ(static_cast<DWORD>(CS_HREDRAW | CS_VREDRAW), GetClassLongA(hwnd, GCL_STYLE));
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, WaitForExit(kEndMs));
}

// The commands a window of this test was sent.
std::vector<WORD> g_commands;
LRESULT CALLBACK RecordCommands(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND) g_commands.push_back(LOWORD(wParam));
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

// The program's resources as built: icon 107 holds a 32x32 24-bit and a 16x16 32-bit image;
// accelerator table 109 holds exactly two entries, Alt+'?' and Alt+'/' as characters (not
// virtual keys), both command 104, so no other key gives a command.
TEST_F(ProgramWindow, IconAndAcceleratorResources) {
    HMODULE data = LoadLibraryExA(m_exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, data);

    HRSRC group = FindResourceA(data, MAKEINTRESOURCEA(107), MAKEINTRESOURCEA(14));  // group icon
    ASSERT_NE(nullptr, group);
    const BYTE* dir = static_cast<const BYTE*>(LockResource(LoadResource(data, group)));
    ASSERT_NE(nullptr, dir);
    ASSERT_GE(SizeofResource(data, group), 6u + 2 * 14u);
    std::vector<std::string> images;
    const int count = dir[4] | (dir[5] << 8);
    for (int i = 0; i < count; ++i) {
        const BYTE* e = dir + 6 + 14 * i;
        images.push_back(std::to_string(e[0]) + "x" + std::to_string(e[1]) + "x" +
                         std::to_string(e[6] | (e[7] << 8)));
    }
    std::sort(images.begin(), images.end());
    EXPECT_EQ((std::vector<std::string>{"16x16x32", "32x32x24"}), images);

    HACCEL accel = LoadAcceleratorsA(data, MAKEINTRESOURCEA(109));
    ASSERT_NE(nullptr, accel);
    ACCEL entries[8] = {};
    ASSERT_EQ(2, CopyAcceleratorTableA(accel, entries, 8));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(FALT, entries[i].fVirt) << i;  // Alt, a character code, nothing else
        EXPECT_EQ(104, entries[i].cmd) << i;
    }
    EXPECT_EQ('?', entries[0].key);
    EXPECT_EQ('/', entries[1].key);

    // As the message loop translates keys (with the Alt key down or up in this thread's
    // keyboard state): Alt+'?' and Alt+'/' give command 104; Alt+'a', and '?' or '/' without
    // Alt, none.
    g_commands.clear();
    WNDCLASSA wc = {};
    wc.lpfnWndProc = RecordCommands;
    wc.lpszClassName = "VX_ACCEL_PROBE";
    RegisterClassA(&wc);
    HWND hwnd = CreateWindowA("VX_ACCEL_PROBE", "", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                              nullptr, nullptr);
    ASSERT_NE(nullptr, hwnd);
    const struct {
        bool alt;
        char key;
        bool translated;
    } keys[] = {{true, '?', true},
                {true, '/', true},
                {true, 'a', false},
                {false, '?', false},
                {false, '/', false}};
    for (const auto& k : keys) {
        BYTE state[256] = {};
        GetKeyboardState(state);
        state[VK_MENU] = k.alt ? 0x80 : 0;
        SetKeyboardState(state);
        MSG msg = {hwnd,
                   k.alt ? UINT(WM_SYSCHAR) : UINT(WM_CHAR),
                   WPARAM(k.key),
                   k.alt ? LPARAM(1L << 29) : 0,
                   0,
                   {0, 0}};
        EXPECT_EQ(k.translated, TranslateAcceleratorA(hwnd, accel, &msg) != 0)
            << (k.alt ? "Alt+" : "") << k.key;
    }
    BYTE state[256] = {};
    GetKeyboardState(state);
    state[VK_MENU] = 0;
    SetKeyboardState(state);
    EXPECT_EQ((std::vector<WORD>{104, 104}), g_commands);
    DestroyWindow(hwnd);
    DestroyAcceleratorTable(accel);
    FreeLibrary(data);
}

// The exe's application manifest, as Windows' own reader (the activation context) takes it:
// administrator rights required (SCSI pass-through needs them), no UI access, Windows 7, 8,
// 8.1 and 10/11 named as supported, DPI awareness and Common Controls 6.
TEST_F(ProgramWindow, ManifestAsksForAdministratorRightsAndNamesWindows7To11) {
    HMODULE data = LoadLibraryExA(m_exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, data);
    HRSRC manifest = FindResourceA(data, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    ASSERT_NE(nullptr, manifest) << "no RT_MANIFEST resource 1";
    EXPECT_GT(SizeofResource(data, manifest), 0u);
    // Per-monitor DPI aware (v2, and per-monitor for Windows 8.1 to 10 1607), and Common
    // Controls 6 for the message boxes.
    const char* text = static_cast<const char*>(LockResource(LoadResource(data, manifest)));
    ASSERT_NE(nullptr, text);
    const std::string xml(text, SizeofResource(data, manifest));
    EXPECT_NE(std::string::npos, xml.find(">PerMonitorV2, PerMonitor</dpiAwareness>"));
    EXPECT_NE(std::string::npos, xml.find(">true/pm</dpiAware>"));
    EXPECT_NE(std::string::npos, xml.find("name=\"Microsoft.Windows.Common-Controls\" "
                                          "version=\"6.0.0.0\""));
    FreeLibrary(data);

    ACTCTXA request = {};
    request.cbSize = sizeof(request);
    request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.lpSource = m_exe.c_str();
    request.lpResourceName = MAKEINTRESOURCEA(1);
    HANDLE context = CreateActCtxA(&request);
    ASSERT_NE(INVALID_HANDLE_VALUE, context) << "the manifest does not read: " << GetLastError();

    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION runLevel = {};
    SIZE_T n = 0;
    ASSERT_TRUE(QueryActCtxW(0, context, nullptr, RunlevelInformationInActivationContext, &runLevel,
                             sizeof(runLevel), &n));
    EXPECT_EQ(ACTCTX_RUN_LEVEL_REQUIRE_ADMIN, runLevel.RunLevel);
    EXPECT_EQ(0u, runLevel.UiAccess);

    // The element layout grew over the years; the identifiers are found wherever they sit.
    std::vector<BYTE> compatibility(1024);
    ASSERT_TRUE(QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext,
                             compatibility.data(), compatibility.size(), &n));
    DWORD count = 0;
    std::memcpy(&count, compatibility.data(), sizeof(count));
    EXPECT_EQ(4u, count);
    const GUID supported[] = {
        {0x35138b9a, 0x5d96, 0x4fbd, {0x8e, 0x2d, 0xa2, 0x44, 0x02, 0x25, 0xf9, 0x3a}},  // 7
        {0x4a2f28e3, 0x53b9, 0x4441, {0xba, 0x9c, 0xd6, 0x9d, 0x4a, 0x4a, 0x6e, 0x38}},  // 8
        {0x1f676c76, 0x80e1, 0x4239, {0x95, 0xbb, 0x83, 0xd0, 0xf6, 0xd0, 0xda, 0x78}},  // 8.1
        {0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}},  // 10, 11
    };
    for (const GUID& id : supported) {
        const BYTE* bytes = reinterpret_cast<const BYTE*>(&id);
        EXPECT_NE(compatibility.begin() + n,
                  std::search(compatibility.begin(), compatibility.begin() + n, bytes,
                              bytes + sizeof(GUID)))
            << std::hex << id.Data1;
    }
    ReleaseActCtx(context);
}

}  // namespace
