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

    // What the program asked of SetTimer, read without waiting on the clock: a breakpoint on
    // user32's SetTimer in the debugged program, its arguments taken when it is hit; then the
    // breakpoint is removed and the debugger lets go, so the program runs on undisturbed.
    struct TimerRequest {
        bool seen = false;
        ULONG_PTR hwnd = 0;
        ULONG_PTR id = 0;
        ULONG_PTR period = 0;
        ULONG_PTR proc = 0;
    };
    TimerRequest CatchSetTimer() {
        TimerRequest request;
        // user32 sits at the same address in every process of the prefix.
        BYTE* const target =
            reinterpret_cast<BYTE*>(GetProcAddress(GetModuleHandleA("user32.dll"), "SetTimer"));
        HMODULE module = nullptr;
        GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(target), &module);
        BYTE original = 0;
        bool armed = false, ended = false;
        SIZE_T n = 0;
        for (DWORD waited = 0; waited < kWaitMs && !request.seen && !ended;) {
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
                    if (!armed && ev.u.LoadDll.lpBaseOfDll == module) {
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
                        request = ReadArguments(ev.dwThreadId, target, original);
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
        EXPECT_TRUE(armed) << "user32 was not seen loading in the program";
        if (!ended) DebugActiveProcessStop(m_process.dwProcessId);
        return request;
    }

    DWORD WaitForExit() {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_process.hProcess, kWaitMs));
        DWORD code = 0;
        GetExitCodeProcess(m_process.hProcess, &code);
        return code;
    }

    // At the breakpoint on the function's first instruction: its arguments (stack or registers,
    // by the calling convention), the instruction put back and the thread sent there again.
    TimerRequest ReadArguments(DWORD threadId, BYTE* target, BYTE original) {
        TimerRequest request;
        HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId);
        if (thread == nullptr) return request;
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_FULL;
        SIZE_T n = 0;
        if (GetThreadContext(thread, &context)) {
#if defined(_WIN64)
            request = {true, context.Rcx, context.Rdx, context.R8, context.R9};
            context.Rip = reinterpret_cast<DWORD64>(target);
#else
            DWORD args[4] = {};
            request.seen =
                ReadProcessMemory(m_process.hProcess, reinterpret_cast<LPCVOID>(context.Esp + 4),
                                  args, sizeof(args), &n) != 0;
            request.hwnd = args[0];
            request.id = args[1];
            request.period = args[2];
            request.proc = args[3];
            context.Eip = reinterpret_cast<DWORD>(target);
#endif
            WriteProcessMemory(m_process.hProcess, target, &original, 1, &n);
            FlushInstructionCache(m_process.hProcess, target, 1);
            SetThreadContext(thread, &context);
        }
        CloseHandle(thread);
        return request;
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

    // Let it paint (and tick a few times), then take the window off the screen.
    Sleep(1500);
    const int w = r.right - r.left, h = r.bottom - r.top;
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
    ASSERT_NE(nullptr, bmp);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    std::vector<BYTE> rgb(static_cast<size_t>(w) * h * 3);
    const BYTE* px = static_cast<const BYTE*>(bits);
    for (int i = 0; i < w * h; ++i) {
        rgb[i * 3] = px[i * 4 + 2];
        rgb[i * 3 + 1] = px[i * 4 + 1];
        rgb[i * 3 + 2] = px[i * 4];
    }
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);

    // The centre strip holds the status text: more than the background colour there.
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
    EXPECT_GT(differing, 20) << "the centre of the window is blank";

    const char* shot = std::getenv("VX_SCREENSHOT");
    if (shot != nullptr && *shot != '\0') {
        EXPECT_TRUE(PngWriter::Write(shot, w, h, rgb)) << shot;
    }

    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, WaitForExit());
}

TEST_F(ProgramWindow, AnsweringNoToTheStartUpQuestionEndsWithOne) {
    Start("[AppConfig]\r\nPromptUpdate=1\r\n");
    HWND box = WaitForWindow("#32770", L"Prompt...");
    ASSERT_NE(nullptr, box);
    HWND main = FindWindowA("VELLUMARK", "Vellumark");
    EXPECT_NE(nullptr, main);  // the window exists before the question
    HWND no = GetDlgItem(box, IDNO);
    ASSERT_NE(nullptr, no);
    // Click "No" as a user would.
    PostMessageA(no, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    PostMessageA(no, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
    EXPECT_EQ(1u, WaitForExit());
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
