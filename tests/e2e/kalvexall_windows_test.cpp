// kalvexall as a Windows station meets it (Windows only): a Ctrl-C in the runner's console
// reaches the runner alone, which ends each kalvex and records it; no kalvex has a console, so
// none has a window when the runner has none (Task Scheduler); a console close, and the end of
// the session as a window message, leave every card's record and no image copy before the
// handler returns (the moment Windows ends the process), within its bound when the report is
// held; the run's private copy lets in no one but its user; a run inside another job writes
// every card.
//
// Each event comes at a certain moment: both cards are stuck in their erase. A console close
// is delivered as Windows delivers it, by a thread started in the runner at the system's
// CtrlRoutine with the event; the session's end is sent to the runner's hidden window. Wine
// does neither itself, and ends no process when its handler returns: the test ends it then.
#include "kalvexall_support.h"

#if defined(_WIN32)

#include <aclapi.h>
#include <sddl.h>

namespace kalvexall_e2e {
namespace {

// A process of the test's own, by id, with every right.
struct Process {
    HANDLE handle;
    explicit Process(long pid) : handle(OpenProcess(PROCESS_ALL_ACCESS, FALSE, DWORD(pid))) {}
    ~Process() {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
};

// console_host's exit status for the console question of a process: 0 when it has one.
int consoleOf(long pid) {
    return testsupport::runProcess(testsupport::siblingProgram("console_host"),
                                   {"console", std::to_string(pid)})
        .exitCode;
}

// The security descriptor's access list as text ("D:P(A;OICI;FA;;;SY)...").
std::string accessOf(const std::string& name) {
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    PACL pAcl = nullptr;
    if (GetNamedSecurityInfoW(fs::u8path(name).wstring().c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &pAcl, nullptr,
                              &pDescriptor) != ERROR_SUCCESS) {
        return "<unreadable>";
    }
    wchar_t* pText = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(
        pDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &pText, nullptr);
    const std::string text = pText != nullptr ? fs::path(pText).u8string() : "<none>";
    LocalFree(pText);
    LocalFree(pDescriptor);
    return text;
}

// This user's SID as text.
std::string userSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    char buffer[256];
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    wchar_t* pSid = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &pSid);
    const std::string sid = fs::path(pSid).u8string();
    LocalFree(pSid);
    return sid;
}

// The window that receives the session's end in process `pid`: a top-level one, since Windows
// sends the session's end to top-level windows only (a message-only one would never get it).
HWND sessionWindowOf(long pid) {
    for (HWND w = FindWindowExW(nullptr, nullptr, L"KalvexallSessionEnd", nullptr); w != nullptr;
         w = FindWindowExW(nullptr, w, L"KalvexallSessionEnd", nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (long(owner) == pid && GetAncestor(w, GA_PARENT) == GetDesktopWindow()) {
            return w;
        }
    }
    return nullptr;
}

enum class Ending { ConsoleClose, SessionEnd };

class KalvexallWindowsTest : public KalvexallTest {
  protected:
    // kalvexall over two stuck cards, with its copy's folder in the test's `temp/`, read until
    // both cards are in their erase.
    void startStuck(testsupport::BackgroundProcess* pRunner, std::string* pOut,
                    testsupport::RunOptions::Console console) {
        ASSERT_NO_FATAL_FAILURE(setCards({stuckCard(1000), stuckCard(1001)}));
        writeImage("image.bin", patternBytes(0x10000, 5));
        fs::create_directory(fs::u8path(work("temp")));
        testsupport::RunOptions options = kalvexOptions();
        for (const char* var : {"TMP", "TEMP"}) {
            options.env.emplace_back(var, work("temp"));
        }
        options.console = console;
        ASSERT_TRUE(pRunner->start(program("kalvexall"), {"image.bin"}, options));
        for (const char* line :
             {"Card 1000: erasing 0x800000 - 0xffffff", "Card 1001: erasing 0x800000 - 0xffffff"}) {
            if (pOut->find(std::string(line) + "\n") == std::string::npos) {
                ASSERT_TRUE(readUntil(*pRunner, line, pOut)) << *pOut;
            }
        }
    }

    // The entries of the copy's folder `temp/`.
    std::vector<std::string> tempEntries() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(fs::u8path(work("temp")))) {
            out.push_back(entry.path().filename().u8string());
        }
        return out;
    }

    // Every card's final record says it was interrupted in its erase, after its start record.
    void expectInterrupted() const {
        const std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
        ASSERT_EQ(records.size(), 2u);
        for (const nlohmann::json& rec : records) {
            EXPECT_EQ(rec.value("result", ""), "interrupted") << rec.dump();
            EXPECT_EQ(rec.value("verdict", ""), "interrupted") << rec.dump();
            EXPECT_EQ(rec.value("stage", ""), "erase") << rec.dump();
        }
        EXPECT_EQ(starts("kalvex-report.jsonl").size(), 2u);
    }
};

// A Ctrl-C on the runner's console, sent as the key sends it (to every process of the console):
// no kalvex is on that console, so the runner alone gets it, ends each kalvex and records it.
// With a runner on no console (Task Scheduler), no kalvex has a console either: none gets a
// window of its own.
TEST_F(KalvexallWindowsTest, CtrlCReachesTheRunnerAloneAndNoKalvexHasAConsole) {
    for (auto console :
         {testsupport::RunOptions::Console::Own, testsupport::RunOptions::Console::None}) {
        SCOPED_TRACE(console == testsupport::RunOptions::Console::Own ? "own console"
                                                                      : "no console");
        testsupport::BackgroundProcess runner;
        std::string out;
        ASSERT_NO_FATAL_FAILURE(startStuck(&runner, &out, console));
        const std::vector<pid_t> children = childrenOf(runner.pid());
        ASSERT_EQ(children.size(), 2u);
        EXPECT_EQ(consoleOf(runner.pid()),
                  console == testsupport::RunOptions::Console::Own ? 0 : 1);
        for (pid_t child : children) {
            EXPECT_EQ(consoleOf(long(child)), 1) << "kalvex " << child << " has a console";
        }
        if (console == testsupport::RunOptions::Console::Own) {
            EXPECT_EQ(testsupport::runProcess(testsupport::siblingProgram("console_host"),
                                              {"ctrl-c", std::to_string(runner.pid())})
                          .exitCode,
                      0);
            out += readRest(runner);
            EXPECT_EQ(runner.wait(), testsupport::expectedExitCode(-1)) << out;
            EXPECT_NE(out.find("*** Interrupted: the kalvex of every card still writing is "
                               "ended\n"),
                      std::string::npos)
                << out;
            EXPECT_NE(out.find("\n2 interrupted of 2 card(s)\n"), std::string::npos) << out;
            expectInterrupted();
            EXPECT_TRUE(tempEntries().empty());
        } else {
            runner.kill();
        }
        EXPECT_TRUE(childrenOf(runner.pid()).empty());
        fs::remove(fs::u8path(work("kalvex-report.jsonl")));
    }
}

// The run's private copy of the image, while the cards are written: its folder and the file
// let in its user and the system, and no one else (wine shows the access list it keeps as the
// file's mode, without the administrators); a folder made without it lets everyone read.
TEST_F(KalvexallWindowsTest, PrivateCopyLetsInItsUserAlone) {
    testsupport::BackgroundProcess runner;
    std::string out;
    ASSERT_NO_FATAL_FAILURE(startStuck(&runner, &out, testsupport::RunOptions::Console::Shared));
    const std::vector<std::string> entries = tempEntries();
    ASSERT_EQ(entries.size(), 1u);
    const std::string folder = work("temp") + "\\" + entries[0];
    const std::string user = userSid();
    for (const std::string& name : {folder, folder + "\\image.bin"}) {
        const std::string access = accessOf(name);
        std::smatch ace;
        std::string rest = access;
        std::set<std::string> who;
        while (std::regex_search(rest, ace, std::regex("\\(A;[A-Z]*;[^;]*;;;([^)]*)\\)"))) {
            who.insert(ace[1]);
            rest = ace.suffix();
        }
        EXPECT_TRUE(who.count(user) == 1) << name << ": " << access;
        for (const std::string& sid : who) {
            EXPECT_TRUE(sid == user || sid == "SY" || sid == "BA") << name << ": " << access;
        }
    }
    runner.kill();
}

// A console close, a logoff or a shutdown (the console handler, as Windows calls it), and the
// session's end (WM_QUERYENDSESSION, WM_ENDSESSION to the hidden window): once the handler
// returns, every card's final record is on disk and the copy is gone; the process, ended then
// as Windows ends it, leaves no kalvex. With the report held by another kalvexall the records
// cannot be written: the handler returns within its bound all the same, the start records stay
// whole, and the copy is gone.
TEST_F(KalvexallWindowsTest, ConsoleCloseAndSessionEndLeaveTheRecordsBeforeTheProcessEnds) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        Ending ending;
        DWORD event;
        bool bReportHeld;
    };
    const Case cases[] = {
        {"close", Ending::ConsoleClose, CTRL_CLOSE_EVENT, false},
        {"shutdown", Ending::ConsoleClose, CTRL_SHUTDOWN_EVENT, false},
        {"session end", Ending::SessionEnd, 0, false},
        {"close, report held", Ending::ConsoleClose, CTRL_CLOSE_EVENT, true},
    };
    auto* pCtrlRoutine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
    ASSERT_NE(pCtrlRoutine, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::BackgroundProcess runner;
        std::string out;
        ASSERT_NO_FATAL_FAILURE(startStuck(&runner, &out, testsupport::RunOptions::Console::Own));
        Process process(runner.pid());
        ASSERT_NE(process.handle, nullptr);
        std::unique_ptr<ReportLock> held;
        if (c.bReportHeld) {
            held = std::make_unique<ReportLock>(work("kalvex-report.jsonl"));
        }
        const Clock::time_point begun = Clock::now();
        if (c.ending == Ending::ConsoleClose) {
            HANDLE thread =
                CreateRemoteThread(process.handle, nullptr, 0, pCtrlRoutine,
                                   reinterpret_cast<void*>(uintptr_t(c.event)), 0, nullptr);
            ASSERT_NE(thread, nullptr);
            ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
            CloseHandle(thread);
        } else {
            HWND window = sessionWindowOf(runner.pid());
            ASSERT_NE(window, nullptr);
            DWORD_PTR answer = 0;
            ASSERT_NE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF,
                                          SMTO_BLOCK, 30000, &answer),
                      0);
            EXPECT_EQ(answer, DWORD_PTR(TRUE));
            ASSERT_NE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                          SMTO_BLOCK, 30000, &answer),
                      0);
        }
        // Windows ends the process as soon as the handler returned.
        const auto waited = Clock::now() - begun;
        TerminateProcess(process.handle, 0xC000013Au);
        runner.wait();
        EXPECT_LT(waited, std::chrono::milliseconds(5000)) << "over Windows' limit";
        EXPECT_TRUE(tempEntries().empty()) << "the image copy was left behind";
        held.reset();
        if (c.bReportHeld) {
            EXPECT_GE(waited, std::chrono::milliseconds(4000));
            EXPECT_TRUE(finals("kalvex-report.jsonl").empty());
            EXPECT_EQ(starts("kalvex-report.jsonl").size(), 2u);
        } else {
            expectInterrupted();
        }
        EXPECT_TRUE(childrenOf(runner.pid()).empty());
        fs::remove(fs::u8path(work("kalvex-report.jsonl")));
    }
}

// kalvexall started inside another job (a CI agent's, a launcher's): the job that ends its
// kalvex processes with it nests in that one, so every card is written, as on Windows 8 and
// later; on a system without nested jobs each card would be not started, never written without
// its job.
TEST_F(KalvexallWindowsTest, RunInsideAnotherJobWritesEveryCard) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001)}));
    writeImage("image.bin", patternBytes(0x10000, 7));
    const testsupport::RunResult r = testsupport::runProcess(
        program("console_host"), {"in-job", program("kalvexall"), "image.bin"}, kalvexOptions());
    const std::string out = testsupport::normalizeOutput(r.out);
    EXPECT_EQ(r.exitCode, 0) << out;
    ASSERT_FALSE(lines(out).empty());
    EXPECT_EQ(lines(out).back(), "2 PASSED of 2 card(s)") << out;
    const std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 2u);
    for (const nlohmann::json& rec : records) {
        EXPECT_EQ(rec.value("result", ""), "passed") << rec.dump();
    }
}

} // namespace
} // namespace kalvexall_e2e

#endif
