// kalvexall: the run over every chosen card; see run.h. Everything is checked before any card
// is touched: the command line, the image (once, without any card) and its digest against
// /expect, the cards, the places of the records; then the image is copied privately, each card
// gets its start record and its log, the runner writes the cards (or, in an audit, has
// kalvexread verify each half), and each card's final record is on disk as soon as its program
// ended. An interrupt before a card's program is started leaves that card as it was. Each step
// is a function of its own over the run's state, in the order the run takes them.
#include <cstdlib>
#include <cwctype>
#include <system_error>
#include <thread>

#include "bitstream.h"
#include "card.h"
#include "choose.h"
#include "command_line.h"
#include "guard.h"
#include "kalvex.h"
#include "logs.h"
#include "platform.h"
#include "platform_hash.h"
#include "platform_process.h"
#include "platform_report.h"
#include "report.h"
#include "run.h"
#include "runner.h"
#include "summary.h"
#include "update_steps.h"

namespace {

// The image's bytes as kalvex loads them, freed with the image.
struct IMAGE {
    uint8_t* pBytes = nullptr;
    uint32_t size = 0;
    IMAGE() = default;
    IMAGE(const IMAGE&) = delete;
    IMAGE& operator=(const IMAGE&) = delete;
    ~IMAGE() { free(pBytes); }
};

// The image as kalvex's loader reads it, with the same checks and texts, but once for every
// card and without any card: what depends on a card (its information call, the bit order of
// its model) is each card's kalvex's own, and goes into that card's record. False after
// printing the refusal.
bool loadBytes(const wchar_t* pFileName, const std::wstring& shown, bool bAudit, IMAGE* pLoaded) {
    uint8_t* pImage = nullptr;
    uint32_t imageSize = 0;
    const TORVEN_STATUS st = loadBitstreamFile(pFileName, &pImage, &imageSize);
    if (st != 0) {
        platformPrint(L"*** Failed to load bitstream %ls: %ls\n", shown.c_str(),
                      TORVEN_GetStatusStringW(st, 1));
        return false;
    }
    pLoaded->pBytes = pImage;
    pLoaded->size = imageSize;
    if (imageSize > REGION_BYTES) {
        platformPrint(
            L"*** Bitstream %ls is too large: 0x%x bytes, the Flash half holds 0x800000\n",
            shown.c_str(), imageSize);
        return false;
    }
    if (imageSize == 0) {
        // A match of nothing proves nothing, as kalvexread verify says.
        platformPrint(bAudit ? L"*** Bitstream %ls is empty: there is nothing to compare\n"
                             : L"*** Bitstream %ls is empty: kalvex would erase the Flash half "
                               L"and write nothing\n",
                      shown.c_str());
        return false;
    }
    return true;
}

// The image's SHA-256, worked out beside the rest of the preparation; joined whatever way the
// run goes on.
struct Hashing {
    uint8_t digest[32] = {};
    bool bHashed = false;
    std::thread worker;
    Hashing() = default;
    Hashing(const Hashing&) = delete;
    Hashing& operator=(const Hashing&) = delete;
    ~Hashing() { wait(); }
    // Begun on a thread of its own; worked out here and now when no thread can be made (a
    // process limit), which costs only the time.
    void start(const uint8_t* pBytes, uint32_t size) {
        try {
            worker = std::thread(
                [this, pBytes, size] { bHashed = platformSha256(pBytes, size, digest); });
        } catch (const std::system_error&) {
            bHashed = platformSha256(pBytes, size, digest);
        }
    }
    void wait() {
        if (worker.joinable()) {
            worker.join();
        }
    }
};

// Everything made for the run before the first card is written, undone on a refusal.
struct Prepared {
    KalvexallReport report;
    std::wstring imageCopy;
    std::vector<std::unique_ptr<CARD_RUN>>* pChosen = nullptr;

    Prepared() = default;
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    bool bCaught = false; // interrupts are caught: their handlers wait for the run's end

    // Whatever way the run ends, the copy of the image does not stay behind; then the report
    // is closed, and only then are the handlers of a console close or the session's end told
    // that the run is done (Windows ends the process once they return).
    ~Prepared() {
        if (!imageCopy.empty()) {
            platformRemovePrivateImage(imageCopy);
        }
        report.close();
        if (bCaught) {
            platformInterruptHandled();
            platformAtLastMoment(nullptr);
        }
    }

    void undo() {
        if (pChosen != nullptr) {
            for (auto& pCard : *pChosen) {
                kalvexallRemoveLog(pCard.get());
            }
        }
        report.close();
        if (!imageCopy.empty()) {
            platformRemovePrivateImage(imageCopy);
            imageCopy.clear();
        }
    }
};

// What the run knows and has made so far, handed from step to step. The members end in the
// reverse order of their declaration: the prepared records and copy first, then the hashing
// thread, then the bytes that it reads, then the cards.
struct RunState {
    // The command line.
    const wchar_t* pFileName = nullptr;
    std::wstring shownName;
    KALVEXALL_GIVEN given;
    std::wstring reportName;
    std::wstring logFolder;
    bool bListed = false;
    std::vector<uint32_t> listed;
    KALVEXALL_GUARD guard;

    // The cards: those to write, those left alone with a record, the lines that say why.
    std::vector<std::unique_ptr<CARD_RUN>> chosen;
    std::vector<std::unique_ptr<CARD_RUN>> others;
    std::vector<std::wstring> notes;

    // The facts of the run, the image and its hash.
    KALVEXALL_RUN run;
    IMAGE image;
    Hashing hashing;

    // The program that each card gets.
    std::wstring kalvexPath;

    // The records and the image's copy.
    std::wstring logsFull;
    std::wstring reportFull;
    KalvexallWallClock::time_point runStart;
    Prepared prepared;
};

// The values of the command line: the image, the options, the cards of /cards. False after
// printing the refusal.
bool readCommandLine(const SAMPLE_ARGS* pArgs, const SAMPLE_OPTION* pOption, RunState* pState) {
    pState->pFileName = pArgs->pValue[0].pString;
    pState->shownName = kalvexallPrintable(pState->pFileName);
    // The framework keeps values beyond the one parameter: an option written after the file
    // name would be dropped, and every card would get another half or set of cards than asked.
    if (pArgs->nValue > 1) {
        platformPrint(L"*** Unexpected parameter after the file name: %ls (options go before the "
                      L"file)\n",
                      kalvexallPrintable(pArgs->pValue[1].pString).c_str());
        return false;
    }
    KALVEXALL_GIVEN& given = pState->given;
    given.bFailsafe = pOption[KALVEXALL_OPTION_FAILSAFE].value.boolValue != 0;
    given.pReport = pOption[KALVEXALL_OPTION_REPORT].value.pString;
    given.pLogs = pOption[KALVEXALL_OPTION_LOGS].value.pString;
    given.pTag = pOption[KALVEXALL_OPTION_TAG].bSpecified != 0
                     ? pOption[KALVEXALL_OPTION_TAG].value.pString
                     : nullptr;
    given.pImage = pState->pFileName;
    given.bAudit = pOption[KALVEXALL_OPTION_AUDIT].value.boolValue != 0;
    given.pExpect = pOption[KALVEXALL_OPTION_EXPECT].bSpecified != 0
                        ? pOption[KALVEXALL_OPTION_EXPECT].value.pString
                        : nullptr;
    given.pModels = pOption[KALVEXALL_OPTION_MODELS].bSpecified != 0
                        ? pOption[KALVEXALL_OPTION_MODELS].value.pString
                        : nullptr;
    if ((given.pTag != nullptr && !kalvexallCheckTag(given.pTag)) ||
        !kalvexallCheckNames(given.pImage, given.pReport, given.pLogs)) {
        return false;
    }
    pState->reportName = given.pReport != nullptr ? given.pReport : L"kalvex-report.jsonl";
    pState->logFolder = given.pLogs != nullptr ? given.pLogs : L"kalvex-logs";

    // The cards of /cards.
    std::vector<uint32_t>& listed = pState->listed;
    pState->bListed = pOption[KALVEXALL_OPTION_CARDS].bSpecified != 0;
    if (pState->bListed &&
        !kalvexallParseSerials(pOption[KALVEXALL_OPTION_CARDS].value.pString, &listed)) {
        platformPrint(L"*** /cards must be serial numbers separated by commas, as 1000,1001: "
                      L"%ls\n",
                      kalvexallPrintable(pOption[KALVEXALL_OPTION_CARDS].value.pString).c_str());
        return false;
    }
    for (size_t i = 0; i < listed.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (listed[i] == listed[j]) {
                platformPrint(L"*** Serial number %u is listed twice in /cards\n", listed[i]);
                return false;
            }
        }
    }
    if (!kalvexallReadGuard(pOption, &pState->guard)) {
        return false;
    }
    if (hasBinExtension(pState->pFileName) == 0) {
        platformPrint(L"*** Specified file does not have .bin file extension\n");
        return false;
    }
    return true;
}

// The image, read once without any card, its SHA-256 begun beside the next steps, and the
// facts of the run. False after printing the refusal.
bool loadImage(RunState* pState) {
    IMAGE& image = pState->image;
    if (!loadBytes(pState->pFileName, pState->shownName, pState->given.bAudit, &image)) {
        return false;
    }
    pState->hashing.start(image.pBytes, image.size);
    KALVEXALL_RUN& run = pState->run;
    const KALVEXALL_GIVEN& given = pState->given;
    run.size = image.size;
    run.image = pState->shownName;
    run.imagePath = kalvexallPrintable(platformFullPath(pState->pFileName));
    run.bFailsafe = given.bFailsafe;
    run.regionStart = given.bFailsafe ? FAILSAFE_REGION_START : DEFAULT_REGION_START;
    run.regionEnd = given.bFailsafe ? FAILSAFE_REGION_END : DEFAULT_REGION_END;
    run.host = kalvexallUtf8(platformDnsHostName());
    run.bTag = given.pTag != nullptr;
    run.tag = run.bTag ? kalvexallUtf8(given.pTag) : std::string();
    run.bAudit = given.bAudit;
    run.expectedSha256 = pState->guard.expectedText;
    if (!platformRandomHex(16, &run.id)) {
        platformPrint(L"*** Failed to make the run's id: %ls\n", platformLastErrorText().c_str());
        return false;
    }
    return true;
}

// The image's SHA-256, once its worker is done (again at once after the first call): false
// after printing the failure.
bool hashed(RunState* pState) {
    pState->hashing.wait();
    if (!pState->hashing.bHashed) {
        platformPrint(L"*** Failed to compute the SHA-256 of %ls\n", pState->shownName.c_str());
        return false;
    }
    wchar_t sha256[PLATFORM_SHA256_HEX_CHARS + 1];
    platformSha256Text(pState->hashing.digest, sha256);
    pState->run.sha256 = sha256;
    return true;
}

// The release guard's digest: with /expect the image's SHA-256 must be the one given, before
// any record, log or card is touched. False after printing the refusal.
bool checkExpected(RunState* pState) {
    if (!pState->guard.bExpect) {
        return true; // the hash goes on beside the next steps
    }
    return hashed(pState) && kalvexallImageIsExpected(pState->guard, pState->shownName,
                                                      pState->hashing.digest, pState->run.bAudit);
}

// The cards to write (or audit) and the cards left alone. False after printing the refusal.
bool chooseCards(RunState* pState) {
    const KALVEXALL_GUARD& guard = pState->guard;
    if (!kalvexallChooseCards(pState->bListed ? &pState->listed : nullptr,
                              guard.bModels ? &guard.models : nullptr, pState->given.bAudit,
                              &pState->chosen, &pState->others, &pState->notes)) {
        return false;
    }
    for (auto& pCard : pState->chosen) {
        pCard->bAudit = pState->given.bAudit;
    }
    return true;
}

// The program beside this one that each card gets: kalvex, or kalvexread for an audit. False
// after printing the refusal.
bool findKalvex(RunState* pState) {
    bool bExact = true;
    const std::wstring folder = platformProgramFolder(&bExact);
    if (folder.empty()) {
        platformPrint(L"*** Failed to find the folder of kalvexall: %ls\n",
                      platformLastErrorText().c_str());
        return false;
    }
    const std::wstring name = pState->given.bAudit ? L"kalvexread" : L"kalvex";
    // kalvex takes its program name as text as it takes its arguments: started by a name that
    // is not, it would refuse to run on every card.
    if (!bExact) {
        platformPrint(L"*** The folder of kalvexall %ls is not valid text in the current locale, "
                      L"so the %ls beside it cannot be started: move the programs to a folder "
                      L"whose name is valid text\n",
                      kalvexallPrintable(folder).c_str(), name.c_str());
        return false;
    }
#if defined(_WIN32)
    pState->kalvexPath = folder + L"\\" + name + L".exe";
#else
    pState->kalvexPath = folder + L"/" + name;
#endif
    return true;
}

// What ends every kalvex with this program, however it ends: a run whose kalvex could outlive
// a killed kalvexall, writing with no record, does not start. False after printing the refusal.
bool prepareChildren() {
    std::wstring error;
    if (!platformPrepareChildren(&error)) {
        platformPrint(L"*** Failed to make the job that ends each kalvex with kalvexall: %ls\n",
                      error.c_str());
        return false;
    }
    return true;
}

// The places of the records, never the system's own folder nor in it, however the name is
// written. False after printing the refusal.
bool checkPlaces(const RunState& state) {
    const std::wstring reportPath = platformFullPath(state.reportName);
    const std::wstring logsPath = platformFullPath(state.logFolder);
    for (const std::wstring* pPlace : {&reportPath, &logsPath}) {
        if (platformInWindowsFolder(*pPlace)) {
            platformPrint(L"*** %ls %ls is in the Windows folder %ls: change to a work folder "
                          L"first, or give /report and /logs\n",
                          pPlace == &reportPath ? L"The report" : L"The log folder",
                          kalvexallPrintable(*pPlace).c_str(), platformWindowsFolder().c_str());
            return false;
        }
    }
    return true;
}

// The run's private copy of the image, which every kalvex reads whatever becomes of the file,
// and the image's SHA-256. Made before the records, so that a temporary folder that cannot
// take it is refused before the report or a log is touched; the copies that killed runs left
// there go first. False after printing the refusal, with what was made undone.
bool copyImage(RunState* pState) {
    Prepared& prepared = pState->prepared;
    IMAGE& image = pState->image;
    std::wstring error;
    if (!platformPrivateImage(image.pBytes, image.size, &prepared.imageCopy, &error)) {
        platformPrint(L"*** Failed to make the run's copy of %ls: %ls\n", pState->shownName.c_str(),
                      error.c_str());
        prepared.undo();
        return false;
    }
    if (!hashed(pState)) {
        prepared.undo();
        return false;
    }
    // The copy holds the bytes from here: the buffer goes before the cards are written.
    free(image.pBytes);
    image.pBytes = nullptr;
    return true;
}

// The report opened for appending, the log folder and each chosen card's log file. False after
// printing the refusal, with what was made undone.
bool openRecords(RunState* pState) {
    Prepared& prepared = pState->prepared;
    prepared.pChosen = &pState->chosen;
    std::wstring error;
    if (!prepared.report.open(pState->reportName, &error)) {
        platformPrint(L"*** Failed to open the report %ls for appending: %ls\n",
                      kalvexallPrintable(pState->reportName).c_str(), error.c_str());
        return false;
    }
    if (!platformMakeFolder(pState->logFolder, &error)) {
        platformPrint(L"*** Failed to make the log folder %ls: %ls\n",
                      kalvexallPrintable(pState->logFolder).c_str(), error.c_str());
        prepared.undo();
        return false;
    }
    pState->logsFull = platformFullPath(pState->logFolder);
    pState->reportFull = platformFullPath(pState->reportName);
    pState->runStart = KalvexallWallClock::now();
    for (auto& pCard : pState->chosen) {
        if (!kalvexallCreateLog(pState->logFolder, pState->logsFull, pState->runStart, pCard.get(),
                                &error)) {
            platformPrint(L"*** Failed to create the log file %ls: %ls\n",
                          kalvexallPrintable(pCard->logName).c_str(), error.c_str());
            pCard->logPath.clear();
            prepared.undo();
            return false;
        }
    }
    return true;
}

// The lines that say which cards are left alone, what the run writes where, the run's id (the
// `run` of each of its records) and where its records go.
void announce(const RunState& state) {
    for (const std::wstring& note : state.notes) {
        platformPrint(L"%ls\n", note.c_str());
    }
    const KALVEXALL_RUN& run = state.run;
    if (run.bAudit) {
        platformPrint(L"Auditing Flash 0x%x - 0x%x of %u card(s) against %ls (0x%x bytes, "
                      L"SHA-256 %ls), writing nothing\n",
                      run.regionStart, run.regionEnd, unsigned(state.chosen.size()),
                      state.shownName.c_str(), run.size, run.sha256.c_str());
    } else {
        platformPrint(L"Writing %ls (0x%x bytes, SHA-256 %ls) into Flash 0x%x - 0x%x of %u "
                      L"card(s)\n",
                      state.shownName.c_str(), run.size, run.sha256.c_str(), run.regionStart,
                      run.regionEnd, unsigned(state.chosen.size()));
    }
    platformPrint(L"Run %ls: report %ls, logs %ls\n", kalvexallWide(run.id).c_str(),
                  kalvexallPrintable(state.reportFull).c_str(),
                  kalvexallPrintable(state.logsFull).c_str());
    platformFlush();
}

// The line that says why nothing moves while another process holds the report's lock.
std::wstring waitingLine(const RunState& state) {
    return L"Waiting for the report " + kalvexallPrintable(state.reportFull) +
           L": another kalvexall is appending to it";
}

// Each chosen card's start record before any card is touched, with the records of the cards
// left alone, then each log's header: a run whose records cannot be kept writes nothing. A
// wait for the report's lock says so after a second, and an interrupt that comes while it
// waits is answered at once (the run then writes no card, but still records that). False
// after printing the refusal, with what was made undone.
bool writeStartRecords(RunState* pState) {
    for (auto& pCard : pState->chosen) {
        pCard->wallStart = pState->runStart;
    }
    for (auto& pCard : pState->others) {
        pCard->wallStart = pState->runStart;
        pCard->wallEnd = pState->runStart;
    }
    Prepared& prepared = pState->prepared;
    bool bInterruptShown = false;
    const bool bAudit = pState->run.bAudit;
    prepared.report.setWaiting(
        [line = waitingLine(*pState), &bInterruptShown, bAudit](bool bFirst) {
            if (bFirst) {
                platformPrint(L"%ls\n", line.c_str());
            }
            if (!bInterruptShown && platformInterrupted()) {
                platformPrint(L"*** Interrupted: no card will be %ls; the run still waits for the "
                              L"report to record that\n",
                              bAudit ? L"audited" : L"written");
                bInterruptShown = true;
            }
            platformFlush();
        });
    const bool bWritten = prepared.report.appendFirst(pState->run, pState->chosen, pState->others);
    prepared.report.setWaiting({});
    if (!bWritten) {
        platformPrint(L"*** Failed to write to the report %ls: %ls; no card was written\n",
                      kalvexallPrintable(pState->reportName).c_str(),
                      prepared.report.firstError().c_str());
        prepared.undo();
        return false;
    }
    for (auto& pCard : pState->chosen) {
        pCard->wallStart = KalvexallWallClock::now();
        kalvexallLogHeader(pState->run, pCard.get());
    }
    return true;
}

// What follows `/index I /sn S` on each card's kalvex command line; in an audit on its
// kalvexread's: "+erased verify", so that the rest of the half is proven erased too.
std::vector<std::wstring> kalvexArguments(const RunState& state) {
    std::vector<std::wstring> tail;
    if (state.given.bFailsafe) {
        tail.push_back(L"+failsafe");
    }
    if (state.given.bAudit) {
        tail.push_back(L"+erased");
        tail.push_back(L"verify");
    }
    // A lone '-' ends the options: the copy's absolute name begins with '/' on Linux.
    tail.push_back(L"-");
    tail.push_back(state.prepared.imageCopy);
    return tail;
}

// The image's copy removed, the report closed, then the handlers of a console close or the
// session's end told that the run is done: in this order, so that a process that Windows ends
// as soon as they return leaves nothing behind. Once, and again at no cost.
void endRecords(RunState* pState) {
    Prepared& prepared = pState->prepared;
    if (!prepared.imageCopy.empty()) {
        platformRemovePrivateImage(prepared.imageCopy);
        prepared.imageCopy.clear();
    }
    prepared.report.close();
    if (prepared.bCaught) {
        platformInterruptHandled();
        platformAtLastMoment(nullptr);
        prepared.bCaught = false;
    }
}

// One kalvex per chosen card, each card's log end and final record as soon as its kalvex
// ended; a card that an interrupt came before is never started; an interrupt ends every kalvex
// still running as a power cut.
void runCards(RunState* pState) {
    KalvexallReport& report = pState->prepared.report;
    const KALVEXALL_RUN& run = pState->run;
    KalvexallRunner runner(pState->chosen, platformConsoleOutput(), [&](CARD_RUN& card) {
        kalvexallLogEnd(&card);
        // The cards that an interrupt ended: their records are handed to the disk together when
        // the report closes, one flush for all of them, within Windows' limit.
        if (card.bInterrupted) {
            report.appendUnflushed(run, card);
        } else {
            report.append(run, card, false);
        }
    });
    report.setWaiting([&runner, line = waitingLine(*pState)](bool bFirst) {
        if (bFirst) {
            runner.note(line);
        }
    });
    runner.start(pState->kalvexPath, kalvexArguments(*pState));
    // Once every card's record is on disk, before the view's last frame (which waits while the
    // console takes no output): the copy removed, the report closed, and a console that is
    // being closed let end the process.
    runner.watch([pState] { endRecords(pState); });
    report.setWaiting({});
}

// The summary once the run's records are ended (endRecords); returns the run's exit status.
int endRun(RunState* pState) {
    Prepared& prepared = pState->prepared;
    endRecords(pState);

    int status = kalvexallSummary(pState->run, pState->given, pState->chosen, pState->others);
    // A card whose log could not be written whole: its record says so, and so does the run.
    unsigned incomplete = 0;
    const CARD_RUN* pFirst = nullptr;
    for (const auto& pCard : pState->chosen) {
        if (pCard->bLogFailed) {
            pFirst = pFirst != nullptr ? pFirst : pCard.get();
            ++incomplete;
        }
    }
    if (incomplete != 0) {
        platformPrint(L"*** Failed to write the whole log of %u card(s): %ls\n", incomplete,
                      pFirst->logError.c_str());
        status = status == 0 ? -1 : status;
    }
    if (prepared.report.failed() != 0) {
        platformPrint(L"*** Failed to write %u record(s) to the report %ls: %ls\n",
                      prepared.report.failed(), kalvexallPrintable(pState->reportName).c_str(),
                      prepared.report.firstError().c_str());
        status = -1;
    }
    return status;
}

} // namespace

int kalvexallRun(const SAMPLE_ARGS* pArgs, const SAMPLE_OPTION* pOption,
                 const wchar_t* pStartedAs) {
    // From the start an interrupt only sets the flag that the runner reads right before it
    // starts each card's kalvex: one that comes while the run prepares, waits for the report's
    // lock or writes the start records and logs leaves every card as it was, with its record.
    platformCatchInterrupt();
    RunState state;
    state.given.pProgram = pStartedAs;
    // Whatever way the run ends, the handlers of a console close or the session's end wait for
    // it (Prepared's end, or endRun, tells them).
    state.prepared.bCaught = true;
    if (!readCommandLine(pArgs, pOption, &state) || !loadImage(&state) || !checkExpected(&state) ||
        !chooseCards(&state) || !findKalvex(&state) || !prepareChildren() || !checkPlaces(state) ||
        !copyImage(&state)) {
        return -1;
    }
    // When Windows ends the process before the run is done (a console close, the session's end
    // past its limit), the copy of the image goes all the same.
    platformAtLastMoment([copy = state.prepared.imageCopy] { platformRemovePrivateImage(copy); });
    if (!openRecords(&state)) {
        return -1;
    }
    announce(state);
    if (!writeStartRecords(&state)) {
        return -1;
    }
    runCards(&state);
    return endRun(&state);
}
