// console_host (Windows): what a test needs of consoles, which the test program itself must not
// join (a console's events reach every process attached to it). Its first argument:
//
//   run alone|shared|to-file FILE PROGRAM ARGS...
//       makes a console of its own and runs PROGRAM in it, with the console as its input and
//       output (to-file: its output into FILE), alone in it (as after a double click: this
//       helper leaves the console before the program starts) or shared with this helper (as
//       with a shell). It reads the console's screen until the program waits at the line
//       "Press Enter to close this window" or ends, prints the screen's lines (UTF-8, trailing
//       blanks cut, empty rows at the end left out), then "--- waits" or "--- ended", presses
//       Enter, and prints "--- exit status N" once the program ended.
//   ctrl-c PID
//       joins the console of process PID (ignoring Ctrl-C itself) and sends a Ctrl-C to every
//       process of it, as the key does. Exit status 0, or 1 when it could not.
//   console PID
//       exit status 0 when process PID has a console (this helper could join it), else 1.
//   in-job PROGRAM ARGS...
//       runs PROGRAM inside a job of this helper's (as a CI agent or a launcher does), with this
//       helper's standard streams, and ends with its exit status; 2 when it could not.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return "";
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// The program and its arguments as one command line.
std::wstring commandLine(int argc, wchar_t** argv) {
    std::wstring line = quoted(argv[0]);
    for (int i = 1; i < argc; ++i) {
        line += L" " + quoted(argv[i]);
    }
    return line;
}

constexpr SHORT kWidth = 240;
constexpr SHORT kHeight = 200;

std::vector<std::wstring> screenLines(HANDLE screen) {
    std::vector<std::wstring> lines;
    for (SHORT row = 0; row < kHeight; ++row) {
        wchar_t text[kWidth];
        DWORD got = 0;
        if (!ReadConsoleOutputCharacterW(screen, text, kWidth, COORD{0, row}, &got)) {
            break;
        }
        std::wstring line(text, got);
        while (!line.empty() && line.back() == L' ') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

const wchar_t kPrompt[] = L"Press Enter to close this window";

int run(const std::wstring& how, const std::wstring& outFile, int argc, wchar_t** argv) {
    FreeConsole();
    if (!AllocConsole()) {
        printf("--- no console: error %lu\n", GetLastError());
        return 2;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE input =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE screen =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    SetConsoleScreenBufferSize(screen, COORD{kWidth, kHeight});
    HANDLE file = INVALID_HANDLE_VALUE;
    if (how == L"to-file") {
        file = CreateFileW(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           0, nullptr);
    }
    std::wstring line = commandLine(argc, argv);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = file != INVALID_HANDLE_VALUE ? file : screen;
    startup.hStdError = screen;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(argv[0], line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &info)) {
        printf("--- not started: error %lu\n", GetLastError());
        return 2;
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    // The handles stay usable when this helper leaves the console: it still reads the screen
    // and types, without being one of the console's processes.
    if (how != L"shared") {
        FreeConsole();
    }
    ResumeThread(info.hThread);
    std::vector<std::wstring> lines;
    bool bWaits = false;
    for (int i = 0; i < 6000 && !bWaits; ++i) {
        const bool bEnded = WaitForSingleObject(info.hProcess, 20) == WAIT_OBJECT_0;
        lines = screenLines(screen);
        bWaits = !lines.empty() && lines.back() == kPrompt;
        if (bEnded) {
            break;
        }
    }
    // The output of a program that ended at once may reach the screen after its end was seen.
    for (int i = 0; i < 250 && !bWaits && lines.empty(); ++i) {
        Sleep(20);
        lines = screenLines(screen);
    }
    for (const std::wstring& text : lines) {
        printf("%s\n", utf8(text).c_str());
    }
    printf("%s\n", bWaits ? "--- waits" : "--- ended");
    INPUT_RECORD keys[2] = {};
    for (int i = 0; i < 2; ++i) {
        keys[i].EventType = KEY_EVENT;
        keys[i].Event.KeyEvent.bKeyDown = i == 0;
        keys[i].Event.KeyEvent.wRepeatCount = 1;
        keys[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
        keys[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
    }
    DWORD written = 0;
    WriteConsoleInputW(input, keys, 2, &written);
    WaitForSingleObject(info.hProcess, 60000);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    printf("--- exit status %d\n", int(code));
    return 0;
}

int inJob(int argc, wchar_t** argv) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr ||
        !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        printf("--- no job: error %lu\n", GetLastError());
        return 2;
    }
    std::wstring line = commandLine(argc, argv);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    HANDLE* const streams[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
    const DWORD which[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        *streams[i] = GetStdHandle(which[i]);
        SetHandleInformation(*streams[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(argv[0], line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &info)) {
        printf("--- not started: error %lu\n", GetLastError());
        return 2;
    }
    if (!AssignProcessToJobObject(job, info.hProcess)) {
        printf("--- not in the job: error %lu\n", GetLastError());
        TerminateProcess(info.hProcess, 2);
        return 2;
    }
    ResumeThread(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    return int(code);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"run" && argc > 3) {
        const std::wstring how = argv[2];
        const bool bToFile = how == L"to-file";
        if (bToFile && argc < 5) {
            return 2;
        }
        const int first = bToFile ? 4 : 3;
        return run(how, bToFile ? argv[3] : L"", argc - first, argv + first);
    }
    if (mode == L"in-job" && argc > 2) {
        return inJob(argc - 2, argv + 2);
    }
    if ((mode == L"ctrl-c" || mode == L"console") && argc == 3) {
        const DWORD pid = wcstoul(argv[2], nullptr, 10);
        FreeConsole();
        if (!AttachConsole(pid)) {
            return 1;
        }
        if (mode == L"ctrl-c") {
            SetConsoleCtrlHandler(nullptr, TRUE);
            if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
                return 1;
            }
        }
        FreeConsole();
        return 0;
    }
    return 2;
}
