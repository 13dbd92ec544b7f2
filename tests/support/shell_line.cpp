// test_support: a line run as a shell runs a line pasted at its prompt; see test_support.h.
#include "test_support.h"

#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace testsupport {

#if defined(_WIN32)
RunResult runShellLine(const std::string&, const std::string& line) {
    RunResult result;
    wchar_t system[MAX_PATH + 1] = {};
    const UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) {
        return result;
    }
    const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
    // /s: cmd.exe takes what lies between the first and the last quote as the line, whatever
    // it holds. The line is given as it stands: no quoting of an argument applies to it.
    std::wstring commandLine =
        L"cmd.exe /d /s /c \"" + std::filesystem::u8path(line).wstring() + L"\"";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        return result;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessW(cmd.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    CloseHandle(writeEnd);
    if (started) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got != 0) {
            result.out.append(buffer, got);
        }
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.exitCode = int(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(readEnd);
    result.out = normalizeOutput(result.out);
    return result;
}
#else
RunResult runShellLine(const std::string& shell, const std::string& line) {
    return runProcess(shell, {"-c", line});
}
#endif

} // namespace testsupport
