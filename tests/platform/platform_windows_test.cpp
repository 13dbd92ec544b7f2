// The Windows side of the OS shims that need no card: whether a name lies in the system's
// Windows folder, however it is written; a child that the job of bEndWithParent refuses is
// ended before it ran, and its start fails with the system's text.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform_report.h"
#include "platform_spawn.h"
#include "platform_spawn_job.h"
#include "test_support.h"

namespace {

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

TEST(WindowsFolder, EveryFormOfTheFolderAndOfNamesInIt) {
    wchar_t system[MAX_PATH + 1] = {};
    ASSERT_NE(GetSystemWindowsDirectoryW(system, MAX_PATH + 1), 0u);
    const std::wstring windows = system; // "C:\windows"
    std::wstring upper = windows;
    for (wchar_t& c : upper) {
        c = towupper(c);
    }
    std::wstring slashed = windows;
    for (wchar_t& c : slashed) {
        c = c == L'\\' ? L'/' : c;
    }
    const std::wstring drive = windows.substr(0, 2); // "C:"
    const std::wstring base = windows.substr(3);     // "windows"
    const struct {
        std::wstring name;
        bool bIn;
    } cases[] = {
        {windows, true},
        {windows + L"\\", true},
        {upper, true},
        {windows + L"\\System32\\kalvex-report.jsonl", true},
        {windows + L"\\no-such-folder\\r.jsonl", true},
        {L"\\\\?\\" + windows, true},
        {L"\\\\?\\" + upper + L"\\logs", true},
        {slashed + L"/logs/", true},
        {windows + L"\\..\\" + base + L"\\logs", true},
        {windows + L"\\.\\System32", true},
        {drive + L"\\users\\..\\" + base, true},
        {windows + L"x", false},
        {windows + L".old\\logs", false},
        {L"\\\\?\\" + windows + L"x\\logs", false},
        {drive + L"\\users\\logs", false},
        {drive + L"\\", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platformInWindowsFolder(c.name), c.bIn)
            << std::string(c.name.begin(), c.name.end());
    }
    // A relative name in a working folder inside it, and outside.
    wchar_t saved[MAX_PATH + 1] = {};
    GetCurrentDirectoryW(MAX_PATH + 1, saved);
    ASSERT_TRUE(SetCurrentDirectoryW((windows + L"\\System32").c_str()));
    EXPECT_TRUE(platformInWindowsFolder(L"kalvex-report.jsonl"));
    EXPECT_TRUE(platformInWindowsFolder(L".."));
    EXPECT_FALSE(platformInWindowsFolder(L"..\\.."));
    SetCurrentDirectoryW(saved);
    EXPECT_EQ(platformWindowsFolder(), windows);
}

// A job that refuses the child (here a handle that is no job): the child never runs its first
// instruction (its command would leave a file), no process of it is left, and the start says
// why with the system's text.
TEST(EndWithParent, ChildThatTheJobRefusesIsEndedBeforeItRuns) {
    testsupport::TempDir dir;
    const std::string marker = dir.file("ran.txt");
    wchar_t systemFolder[MAX_PATH + 1] = {};
    ASSERT_NE(GetSystemDirectoryW(systemFolder, MAX_PATH + 1), 0u);
    const std::wstring cmd = std::wstring(systemFolder) + L"\\cmd.exe";
    HANDLE notAJob = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(notAJob, nullptr);
    spawnUseJob(notAJob);
    SpawnOptions options;
    options.bEndWithParent = true;
    options.console = SpawnConsole::None;
    SpawnChild child;
    std::wstring error;
    const bool bStarted =
        spawnStart(cmd, {L"/c", L"echo ran>" + wide(marker)}, options, &child, &error);
    spawnUseJob(nullptr);
    CloseHandle(notAJob);
    EXPECT_FALSE(bStarted);
    EXPECT_EQ(child.process, -1);
    const std::wstring start = L"the job that ends it with platform_windows_test refused it: ";
    EXPECT_EQ(error.compare(0, start.size(), start), 0) << std::string(error.begin(), error.end());
    EXPECT_GT(error.size(), start.size());
    Sleep(0);
    EXPECT_FALSE(GetFileAttributesW(wide(marker).c_str()) != INVALID_FILE_ATTRIBUTES);

    // With the job made for it, the same child runs and ends with this process's job.
    std::wstring why;
    ASSERT_TRUE(spawnPrepareEndWithParent(&why)) << std::string(why.begin(), why.end());
    ASSERT_TRUE(spawnStart(cmd, {L"/c", L"echo ran>" + wide(marker)}, options, &child, &error));
    const SpawnEnd end = spawnWait(child);
    spawnRelease(&child);
    EXPECT_TRUE(end.bExited);
    EXPECT_EQ(end.code, 0);
    EXPECT_TRUE(GetFileAttributesW(wide(marker).c_str()) != INVALID_FILE_ATTRIBUTES);
}

} // namespace
