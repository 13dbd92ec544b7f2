// kalvexall: the run over every chosen card; see kalvexall.h. Everything is checked before
// any card is touched: the command line, the cards, the image, the places of the records;
// then the image is copied privately, each card gets its start record and its log, the runner
// writes the cards, and each card's final record is on disk as soon as its kalvex ended.
#include <cstdlib>
#include <thread>

#include "bitstream.h"
#include "card.h"
#include "choose.h"
#include "kalvex.h"
#include "kalvexall.h"
#include "logs.h"
#include "platform.h"
#include "platform_hash.h"
#include "platform_process.h"
#include "platform_report.h"
#include "report.h"
#include "runner.h"
#include "summary.h"
#include "update_steps.h"

namespace {

// The image as kalvex loads it (the loader asks the card for its information): through a
// probe of the first chosen card, which takes no lock and changes nothing. False after
// printing the refusal.
struct IMAGE {
    uint8_t* pBytes = nullptr;
    uint32_t size = 0;
    IMAGE() = default;
    IMAGE(const IMAGE&) = delete;
    IMAGE& operator=(const IMAGE&) = delete;
    ~IMAGE() { free(pBytes); }
};

bool loadImage(const wchar_t* pFileName, const std::wstring& shown, uint32_t index,
               IMAGE* pLoaded) {
    uint8_t* pImage = nullptr;
    uint32_t imageSize = 0;
    TORVEN_STATUS st = TORVEN_OpenEx(index, 1, 0, &hCard);
    if (st == 0) {
        st = loadBitstream(pFileName, &pImage, &imageSize, 0);
        TORVEN_Close(hCard);
    }
    hCard = nullptr;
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
        platformPrint(L"*** Bitstream %ls is empty: kalvex would erase the Flash half and "
                      L"write nothing\n",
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
    bool bCaught = false; // interrupts are caught: the handlers wait for the end below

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
        for (auto& pCard : *pChosen) {
            kalvexallRemoveLog(pCard.get());
        }
        report.close();
        if (!imageCopy.empty()) {
            platformRemovePrivateImage(imageCopy);
            imageCopy.clear();
        }
    }
};

} // namespace

int kalvexallRun(const SAMPLE_ARGS* pArgs, const SAMPLE_OPTION* pOption) {
    const wchar_t* pFileName = pArgs->pValue[0].pString;
    const std::wstring shownName = kalvexallPrintable(pFileName);
    // The framework keeps values beyond the one parameter: an option written after the file
    // name would be dropped, and every card would get another half or set of cards than asked.
    if (pArgs->nValue > 1) {
        platformPrint(L"*** Unexpected parameter after the file name: %ls (options go before the "
                      L"file)\n",
                      kalvexallPrintable(pArgs->pValue[1].pString).c_str());
        return -1;
    }
    KALVEXALL_GIVEN given;
    given.bFailsafe = pOption[KALVEXALL_OPTION_FAILSAFE].value.boolValue != 0;
    given.pReport = pOption[KALVEXALL_OPTION_REPORT].value.pString;
    given.pLogs = pOption[KALVEXALL_OPTION_LOGS].value.pString;
    given.pTag = pOption[KALVEXALL_OPTION_TAG].bSpecified != 0
                     ? pOption[KALVEXALL_OPTION_TAG].value.pString
                     : nullptr;
    given.pImage = pFileName;
    const std::wstring reportName =
        given.pReport != nullptr ? given.pReport : L"kalvex-report.jsonl";
    const std::wstring logFolder = given.pLogs != nullptr ? given.pLogs : L"kalvex-logs";

    // The cards of /cards.
    std::vector<uint32_t> listed;
    const bool bListed = pOption[KALVEXALL_OPTION_CARDS].bSpecified != 0;
    if (bListed && !kalvexallParseSerials(pOption[KALVEXALL_OPTION_CARDS].value.pString, &listed)) {
        platformPrint(L"*** /cards must be serial numbers separated by commas, as 1000,1001: "
                      L"%ls\n",
                      kalvexallPrintable(pOption[KALVEXALL_OPTION_CARDS].value.pString).c_str());
        return -1;
    }
    for (size_t i = 0; i < listed.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (listed[i] == listed[j]) {
                platformPrint(L"*** Serial number %u is listed twice in /cards\n", listed[i]);
                return -1;
            }
        }
    }
    if (hasBinExtension(pFileName) == 0) {
        platformPrint(L"*** Specified file does not have .bin file extension\n");
        return -1;
    }

    std::vector<std::unique_ptr<CARD_RUN>> chosen;
    std::vector<std::unique_ptr<CARD_RUN>> others;
    std::vector<std::wstring> notes;
    if (!kalvexallChooseCards(bListed ? &listed : nullptr, &chosen, &others, &notes)) {
        return -1;
    }

    KALVEXALL_RUN run;
    IMAGE image;
    if (!loadImage(pFileName, shownName, chosen.front()->index, &image)) {
        return -1;
    }
    Hashing hashing;
    hashing.worker = std::thread(
        [&] { hashing.bHashed = platformSha256(image.pBytes, image.size, hashing.digest); });
    run.size = image.size;
    run.image = shownName;
    run.imagePath = kalvexallPrintable(platformFullPath(pFileName));
    run.bFailsafe = given.bFailsafe;
    run.regionStart = given.bFailsafe ? FAILSAFE_REGION_START : DEFAULT_REGION_START;
    run.regionEnd = given.bFailsafe ? FAILSAFE_REGION_END : DEFAULT_REGION_END;
    run.host = kalvexallUtf8(platformDnsHostName());
    run.bTag = given.pTag != nullptr;
    run.tag = run.bTag ? kalvexallUtf8(given.pTag) : std::string();
    if (!platformRandomHex(16, &run.id)) {
        platformPrint(L"*** Failed to make the run's id: %ls\n", platformLastErrorText().c_str());
        return -1;
    }

    // The kalvex beside this program.
    const std::wstring folder = platformProgramFolder();
    if (folder.empty()) {
        platformPrint(L"*** Failed to find the folder of kalvexall: %ls\n",
                      platformLastErrorText().c_str());
        return -1;
    }
#if defined(_WIN32)
    const std::wstring kalvexPath = folder + L"\\kalvex.exe";
#else
    const std::wstring kalvexPath = folder + L"/kalvex";
#endif

    // Every kalvex ends with this program, however it ends: a run whose kalvex could outlive
    // a killed kalvexall, writing with no record, does not start.
    std::wstring jobError;
    if (!platformPrepareChildren(&jobError)) {
        platformPrint(L"*** Failed to make the job that ends each kalvex with kalvexall: %ls\n",
                      jobError.c_str());
        return -1;
    }

    // The places of the records, never the system's own folder (nor the folder itself).
    const std::wstring reportPath = platformFullPath(reportName);
    const std::wstring logsPath = platformFullPath(logFolder);
    for (const std::wstring* pPlace : {&reportPath, &logsPath}) {
        if (platformInWindowsFolder(*pPlace)) {
            platformPrint(L"*** %ls %ls is in the Windows folder %ls: change to a work folder "
                          L"first, or give /report and /logs\n",
                          pPlace == &reportPath ? L"The report" : L"The log folder",
                          kalvexallPrintable(*pPlace).c_str(), platformWindowsFolder().c_str());
            return -1;
        }
    }

    Prepared prepared;
    prepared.pChosen = &chosen;
    std::wstring error;
    if (!prepared.report.open(reportName, &error)) {
        platformPrint(L"*** Failed to open the report %ls for appending: %ls\n",
                      kalvexallPrintable(reportName).c_str(), error.c_str());
        return -1;
    }
    if (!platformMakeFolder(logFolder, &error)) {
        platformPrint(L"*** Failed to make the log folder %ls: %ls\n",
                      kalvexallPrintable(logFolder).c_str(), error.c_str());
        prepared.undo();
        return -1;
    }
    const std::wstring logsFull = platformFullPath(logFolder);
    const std::wstring reportFull = platformFullPath(reportName);
    const KalvexallWallClock::time_point runStart = KalvexallWallClock::now();
    for (auto& pCard : chosen) {
        if (!kalvexallCreateLog(logFolder, logsFull, runStart, pCard.get(), &error)) {
            platformPrint(L"*** Failed to create the log file %ls: %ls\n",
                          kalvexallPrintable(pCard->logName).c_str(), error.c_str());
            pCard->logPath.clear();
            prepared.undo();
            return -1;
        }
    }
    // Every kalvex reads the bytes read and hashed here, whatever becomes of the file.
    if (!platformPrivateImage(image.pBytes, image.size, &prepared.imageCopy, &error)) {
        platformPrint(L"*** Failed to make the run's copy of %ls: %ls\n", shownName.c_str(),
                      error.c_str());
        prepared.undo();
        return -1;
    }
    hashing.wait();
    if (!hashing.bHashed) {
        platformPrint(L"*** Failed to compute the SHA-256 of %ls\n", shownName.c_str());
        prepared.undo();
        return -1;
    }
    // The copy holds the bytes from here: the buffer goes before the cards are written.
    free(image.pBytes);
    image.pBytes = nullptr;
    wchar_t sha256[65];
    platformSha256Text(hashing.digest, sha256);
    run.sha256 = sha256;

    for (const std::wstring& note : notes) {
        platformPrint(L"%ls\n", note.c_str());
    }
    platformPrint(L"Writing %ls (0x%x bytes, SHA-256 %ls) into Flash 0x%x - 0x%x of %u "
                  L"card(s)\n",
                  shownName.c_str(), run.size, sha256, run.regionStart, run.regionEnd,
                  unsigned(chosen.size()));
    platformPrint(L"Report %ls, logs %ls\n", kalvexallPrintable(reportFull).c_str(),
                  kalvexallPrintable(logsFull).c_str());
    platformFlush();

    // From here an interrupt ends the children as a power cut, and every card gets its record.
    // When Windows ends the process before the run is done (a console close, the session's end
    // past its limit), the copy of the image goes all the same.
    platformAtLastMoment([copy = prepared.imageCopy] { platformRemovePrivateImage(copy); });
    prepared.bCaught = true;
    platformCatchInterrupt();

    // Each chosen card's start record before any card is touched: a run whose records cannot
    // be kept writes nothing.
    for (auto& pCard : chosen) {
        pCard->wallStart = runStart;
    }
    for (auto& pCard : others) {
        pCard->wallStart = runStart;
        pCard->wallEnd = runStart;
    }
    if (!prepared.report.appendFirst(run, chosen, others)) {
        platformPrint(L"*** Failed to write to the report %ls: %ls; no card was written\n",
                      kalvexallPrintable(reportName).c_str(), prepared.report.firstError().c_str());
        prepared.undo();
        return -1;
    }
    for (auto& pCard : chosen) {
        pCard->wallStart = KalvexallWallClock::now();
        kalvexallLogHeader(run, pCard.get());
    }

    std::vector<std::wstring> tail;
    if (given.bFailsafe) {
        tail.push_back(L"+failsafe");
    }
    // A lone '-' ends kalvex's options: the copy's absolute name begins with '/' on Linux.
    tail.push_back(L"-");
    tail.push_back(prepared.imageCopy);
    {
        KalvexallRunner runner(chosen, platformConsoleOutput(), [&](CARD_RUN& card) {
            kalvexallLogEnd(&card);
            // The cards that an interrupt ended: their records are handed to the disk together
            // when the report closes, one flush for all of them within Windows' limit.
            if (card.bInterrupted) {
                prepared.report.appendUnflushed(run, card);
            } else {
                prepared.report.append(run, card, false);
            }
        });
        runner.start(kalvexPath, tail);
        runner.watch();
    }
    // The copy goes, the report is closed, then the handlers are told: in this order, so that
    // a process that Windows ends as soon as they return leaves nothing behind.
    platformRemovePrivateImage(prepared.imageCopy);
    prepared.imageCopy.clear();
    prepared.report.close();
    platformInterruptHandled();
    platformAtLastMoment(nullptr);
    prepared.bCaught = false;

    int status = kalvexallSummary(run, given, chosen, others);
    if (prepared.report.failed() != 0) {
        platformPrint(L"*** Failed to write %u record(s) to the report %ls: %ls\n",
                      prepared.report.failed(), kalvexallPrintable(reportName).c_str(),
                      prepared.report.firstError().c_str());
        status = -1;
    }
    return status;
}
