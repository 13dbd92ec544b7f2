// kalvexall: the cards' log files; see logs.h.
#include "logs.h"

#include <cstdio>

#include "models.h"
#include "platform_process.h"
#include "platform_report.h"

namespace {

// The line end of kalvex's own output on this system.
#if defined(_WIN32)
const char kEnd[] = "\r\n";
#else
const char kEnd[] = "\n";
#endif

// Once a write has failed, nothing more is tried: logError keeps the text of the first failure,
// and no later line follows a gap.
void write(CARD_RUN* pCard, const std::string& text) {
    if (pCard->log == -1 || pCard->bLogFailed) {
        return;
    }
    if (!platformLogWrite(pCard->log, text.data(), text.size(), &pCard->logError)) {
        pCard->bLogFailed = true;
    }
}

} // namespace

bool kalvexallCreateLog(const std::wstring& folder, const std::wstring& absoluteFolder,
                        KalvexallWallClock::time_point when, CARD_RUN* pCard,
                        std::wstring* pError) {
    const std::wstring card = pCard->bSerialKnown ? std::to_wstring(pCard->serial)
                                                  : L"index" + std::to_wstring(pCard->index);
    const std::wstring base = card + L"-" + kalvexallFileTime(when);
    const std::wstring separator(1, platformPathSeparator());
    // The names tried are base.log, then base-2.log up to base-99.log. Only a name already taken
    // leads to the next one; any other failure ends the search with its reason in pError.
    for (int n = 1; n < 100; ++n) {
        const std::wstring name = base + (n == 1 ? L"" : L"-" + std::to_wstring(n)) + L".log";
        // Both names are set before the file is made, so that after a failure the caller can still
        // print logName.
        pCard->logName = folder + separator + name;
        pCard->logPath = absoluteFolder + separator + name;
        bool bExists = false;
        pCard->log = platformLogCreate(pCard->logName, &bExists, pError);
        if (pCard->log != -1) {
            return true;
        }
        if (!bExists) {
            return false;
        }
    }
    *pError = L"a file of that name exists";
    // After 99 taken names the reason is the text set above.
    return false;
}

void kalvexallLogHeader(const KALVEXALL_RUN& run, CARD_RUN* pCard) {
    // Built whole, however long the image's path: each line ends where its text ends.
    const KALVEX_BOARD* pBoard = kalvexFindBoard(pCard->model);
    char number[64];
    std::string header = "kalvexall: run " + run.id + kEnd;
    snprintf(number, sizeof number, "kalvexall: card %u, index %u, model 0x%x (", pCard->serial,
             pCard->index, pCard->model);
    header += number + (pBoard != nullptr ? kalvexallUtf8(pBoard->pName) : "") + ")" + kEnd;
    snprintf(number, sizeof number, ", 0x%x bytes, SHA-256 ", run.size);
    header += "kalvexall: image " + kalvexallUtf8(run.imagePath) + number +
              kalvexallUtf8(run.sha256) + kEnd;
    snprintf(number, sizeof number, "kalvexall: Flash half %s, 0x%x - 0x%x",
             run.bFailsafe ? "failsafe" : "default", run.regionStart, run.regionEnd);
    // number and kEnd are both char arrays, which cannot be added: one side has to be a
    // std::string.
    header += number + std::string(kEnd);
    header += "kalvexall: host " + run.host + ", kalvexall " + KALVEX_PROJECT_VERSION +
              ", started " + kalvexallIsoTime(pCard->wallStart) + kEnd;
    if (run.bTag) {
        header += "kalvexall: tag " + run.tag + kEnd;
    }
    if (!run.expectedSha256.empty()) {
        header += "kalvexall: expected SHA-256 " + run.expectedSha256 + kEnd;
    }
    if (run.bAudit) {
        header += std::string("kalvexall: audit: kalvexread verifies the image and the erased "
                              "rest of the half, writing nothing") +
                  kEnd;
    }
    write(pCard, header);
    // The header ends with a line end, so a card that gives no output needs no extra one before
    // its end line.
    pCard->bLogLineOpen = false;
}

void kalvexallLogOutput(CARD_RUN* pCard, const char* pData, size_t length) {
    if (pCard->log == -1 || pCard->bLogFailed) {
        return;
    }
    if (!platformLogWrite(pCard->log, pData, length, &pCard->logError)) {
        pCard->bLogFailed = true;
    }
    // kalvex's progress values end with "\r", and its output may stop anywhere.
    if (length != 0) {
        // The last byte decides: after "\r" the line counts as open and kalvexallLogEnd first ends
        // it, after "\n" it does not. An empty chunk leaves the flag alone, and has no last byte
        // to read.
        pCard->bLogLineOpen = pData[length - 1] != '\n';
    }
}

// Has to run before the card's final record is made: a failed write or close here sets bLogFailed,
// which the record turns into log_complete.
void kalvexallLogEnd(CARD_RUN* pCard) {
    int code = 0;
    const std::string status =
        kalvexallExitStatus(*pCard, &code) ? std::to_string(code) : std::string("none");
    // The end line starts a line of its own, after kalvex's last progress value too.
    write(pCard, std::string(pCard->bLogLineOpen ? kEnd : "") +
                     "kalvexall: " + kalvexallUtf8(kalvexallVerdict(*pCard)) + ", exit status " +
                     status + ", ended " + kalvexallIsoTime(pCard->wallEnd) + kEnd);
    if (pCard->log != -1) {
        std::wstring error;
        // A close can fail though every write went through. When a write had failed before, its
        // text stays as the cause.
        if (!platformLogClose(pCard->log, &error) && !pCard->bLogFailed) {
            pCard->bLogFailed = true;
            pCard->logError = error;
        }
        // With -1 a later kalvexallRemoveLog does nothing, so the log of a finished card is not
        // deleted.
        pCard->log = -1;
    }
}

void kalvexallRemoveLog(CARD_RUN* pCard) {
    if (pCard->log != -1) {
        std::wstring error;
        // The close's error is dropped, since the file is removed next.
        platformLogClose(pCard->log, &error);
        pCard->log = -1;
        platformLogRemove(pCard->logName);
    }
}
