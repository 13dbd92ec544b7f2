// kalvexall: the report's records and their appends; see report.h.
#include "report.h"

#include <cmath>
#include <cstdio>

#include "models.h"
#include "platform_report.h"

namespace {

// Turns a run and one of its cards into a JSON object, dumps it as a line and appends such lines
// to the report. The append methods differ in how many lines go into one write and in whether it
// is flushed; all end in appendLines, which counts failures under lock_. A value that is unknown
// or does not apply is null, as an empty text is here, so every record has the same keys. The
// report is opened before the first append, and an append after close counts as failed.
nlohmann::json textOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(kalvexallValidUtf8(text));
}

// The bytes that differ: kalvex's count of data errors, 0 for a pass; in an audit the bytes
// of the image that differ and those past it that are not erased, 0 for a half that holds it;
// null when the output gave no count.
nlohmann::json dataErrors(const CARD_RUN& card) {
    const KalvexallFollower& f = card.follow;
    const KALVEXALL_RESULT result = kalvexallResult(card);
    if (card.bAudit) {
        // An audit that found 3 differing bytes and 2 not erased gives 5. A result other than
        // these two gives null, so that an audit without an answer does not look like a match.
        return result == KALVEXALL_HOLDS     ? nlohmann::json(0)
               : result == KALVEXALL_DIFFERS ? nlohmann::json(f.differences + f.notErased)
                                             : nlohmann::json();
    }
    // bFailed is tested first: a card with both flags set records its count, not 0.
    return f.bFailed   ? nlohmann::json(f.dataErrors)
           : f.bPassed ? nlohmann::json(0)
                       : nlohmann::json();
}

// Each flash error line of kalvex's passes with its address and status as printed.
nlohmann::ordered_json flashErrors(const KalvexallFollower& f) {
    // Made an array from the start, so that a card without flash errors gives [] and not null,
    // which the record keeps for cards where the list does not apply.
    nlohmann::ordered_json errors = nlohmann::ordered_json::array();
    for (const KALVEXALL_FLASH_ERROR& error : f.flashErrors) {
        nlohmann::ordered_json entry;
        entry["line"] = kalvexallValidUtf8(error.line);
        entry["address"] = textOrNull(error.address);
        entry["status"] = textOrNull(error.status);
        errors.push_back(entry);
    }
    return errors;
}

} // namespace

nlohmann::ordered_json kalvexallRecord(const KALVEXALL_RUN& run, const CARD_RUN& card,
                                       bool bStart) {
    // False for a start record and for a card whose result was fixed without a run. The fields
    // taken from the program's output are then null, whatever card.follow holds.
    const bool bRan = !bStart && card.fixed == KALVEXALL_STARTED;
    const KalvexallFollower& f = card.follow;
    // ordered_json keeps keys in the order they are first assigned, so the order of the statements
    // below is the order of the fields in the line.
    nlohmann::ordered_json record;
    record["run"] = run.id;
    record["result"] = bStart ? "started" : kalvexallResultName(kalvexallResult(card));
    // Assigned before the test so that a start record has the key too, and in the same place.
    record["stage"] = nlohmann::json();
    if (!bStart) {
        const char* pStage = kalvexallStage(card);
        record["stage"] = pStage != nullptr ? nlohmann::json(pStage) : nlohmann::json();
    }
    record["start"] = kalvexallIsoTime(card.wallStart);
    record["end"] = bStart ? nlohmann::json() : nlohmann::json(kalvexallIsoTime(card.wallEnd));
    record["host"] = run.host;
    record["kalvexall_version"] = KALVEX_PROJECT_VERSION;
    record["kalvex_version"] = KALVEX_PROJECT_VERSION;
    record["index"] = card.index;
    record["serial"] = card.bSerialKnown ? nlohmann::json(card.serial) : nlohmann::json();
    char model[16];
    snprintf(model, sizeof model, "0x%x", card.model);
    // bSerialKnown covers the card's whole identity: without it the model and its name are null as
    // well as the serial.
    record["model"] = card.bSerialKnown ? nlohmann::json(model) : nlohmann::json();
    const KALVEX_BOARD* pBoard = kalvexFindBoard(card.model);
    record["model_name"] = card.bSerialKnown && pBoard != nullptr
                               ? nlohmann::json(kalvexallUtf8(pBoard->pName))
                               : nlohmann::json();
    record["bridge_build_date"] = bRan ? textOrNull(f.buildDate) : nlohmann::json();
    record["bridge_build_registers"] = bRan ? textOrNull(f.buildRegisters) : nlohmann::json();
    record["flash_type"] = bRan ? textOrNull(f.flashType) : nlohmann::json();
    record["half"] = run.bFailsafe ? "failsafe" : "default";
    char range[40];
    snprintf(range, sizeof range, "0x%x - 0x%x", run.regionStart, run.regionEnd);
    record["half_range"] = range;
    record["image"] = kalvexallUtf8(run.image);
    record["image_path"] = kalvexallUtf8(run.imagePath);
    record["size"] = run.size;
    record["sha256"] = kalvexallUtf8(run.sha256);
    record["verdict"] =
        bStart ? std::string("started") : kalvexallUtf8(kalvexallRecordVerdict(card));
    int code = 0;
    // The condition is evaluated first, so code is read only after kalvexallExitStatus has
    // returned true.
    record["exit_status"] =
        bRan && kalvexallExitStatus(card, &code) ? nlohmann::json(code) : nlohmann::json();
    record["data_errors"] = bRan ? dataErrors(card) : nlohmann::json();
    if (bStart || card.fixed != KALVEXALL_STARTED) {
        record["seconds"] = nlohmann::json();
    } else {
        const double seconds = std::chrono::duration<double>(card.end - card.start).count();
        // Rounds to milliseconds: 12.34567 s becomes 12345.67, then 12346, then 12.346.
        record["seconds"] = double(std::llround(seconds * 1000)) / 1000;
    }
    record["log"] =
        card.logPath.empty() ? nlohmann::json() : nlohmann::json(kalvexallUtf8(card.logPath));
    record["tag"] = run.bTag ? nlohmann::json(run.tag) : nlohmann::json();
    record["job"] = run.bAudit ? "audit" : "write";
    record["expected_sha256"] =
        run.expectedSha256.empty() ? nlohmann::json() : nlohmann::json(run.expectedSha256);
    // kalvex's flash error lines: an audit's kalvexread writes nothing, and prints none.
    record["flash_errors"] =
        bRan && card.bStarted && !run.bAudit ? flashErrors(f) : nlohmann::ordered_json();
    // Known once the log is closed: a start record cannot say it yet.
    record["log_complete"] =
        bStart || card.logPath.empty() ? nlohmann::json() : nlohmann::json(!card.bLogFailed);
    const bool bDiffers = bRan && kalvexallResult(card) == KALVEXALL_DIFFERS;
    record["first_difference"] =
        bDiffers ? nlohmann::json(kalvexallValidUtf8(f.firstDifference)) : nlohmann::json();
    return record;
}

bool KalvexallReport::open(const std::wstring& name, std::wstring* pError) {
    // Done without lock_, so open has to return before another thread appends.
    file_ = platformReportOpen(name, pError);
    return file_ != -1;
}

namespace {

// Every text in a record is valid UTF-8 already; the dump replaces rather than throws all the
// same.
std::string lineOf(const KALVEXALL_RUN& run, const CARD_RUN& card, bool bStart) {
    // An indent of -1 keeps the dump on one line, and line breaks inside texts are escaped, so the
    // "\n" added here is the only one in a record.
    return kalvexallRecord(run, card, bStart)
               .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
           "\n";
}

} // namespace

bool KalvexallReport::append(const KALVEXALL_RUN& run, const CARD_RUN& card, bool bStart) {
    return appendLines(lineOf(run, card, bStart));
}

bool KalvexallReport::appendFirst(const KALVEXALL_RUN& run,
                                  const std::vector<std::unique_ptr<CARD_RUN>>& started,
                                  const std::vector<std::unique_ptr<CARD_RUN>>& ended) {
    // All lines are built before lock_ is taken and go out as one append.
    std::string lines;
    for (const auto& pCard : started) {
        lines += lineOf(run, *pCard, true);
    }
    for (const auto& pCard : ended) {
        lines += lineOf(run, *pCard, false);
    }
    return appendLines(lines);
}

bool KalvexallReport::appendUnflushed(const KALVEXALL_RUN& run, const CARD_RUN& card) {
    return appendLines(lineOf(run, card, false), false);
}

bool KalvexallReport::appendLines(const std::string& lines, bool bFlush) {
    // Held during a wait for the file's lock as well, so other threads queue here. std::mutex is
    // not recursive: the waiting_ function must not call a method of this report that takes lock_.
    std::lock_guard<std::mutex> guard(lock_);
    std::wstring error;
    if (file_ != -1 && platformReportAppend(file_, lines, &error, waiting_, bFlush)) {
        unflushed_ += bFlush ? 0 : 1;
        return true;
    }
    // Only the first failure sets the text; later ones just raise the count.
    if (failed_++ == 0) {
        firstError_ = file_ == -1 ? L"the report is not open" : error;
    }
    return false;
}

void KalvexallReport::setWaiting(std::function<void(bool bFirst)> waiting) {
    // Waits for an append in progress, so once setWaiting({}) has returned the old function is no
    // longer called. The callers rely on this, as their lambdas hold references to local
    // variables.
    std::lock_guard<std::mutex> guard(lock_);
    waiting_ = std::move(waiting);
}

void KalvexallReport::close() {
    std::lock_guard<std::mutex> guard(lock_);
    std::wstring error;
    if (file_ != -1 && unflushed_ > 0 && !platformReportFlush(file_, &error)) {
        if (failed_ == 0) {
            firstError_ = error;
        }
        // A failed flush does not tell which records were lost, so all of them count: 1 earlier
        // failure and 3 unflushed records give 4, and the earlier failure's text stays.
        failed_ += unflushed_;
    }
    // Reset so that a second close, as from endRecords and then ~Prepared, does not flush or count
    // the same records again.
    unflushed_ = 0;
    platformReportClose(file_);
    file_ = -1;
}
