// The floor's view: the report's text; see floor.h.
#include <algorithm>

#include "floor.h"
#include "floor_time.h"
#include "text.h"

namespace {

// Builds the text report as a list of lines: totals and bad lines first, then the filter, then a
// block per image with its writes, times and audits. floorTextLines takes the numbers from the
// tally and the views; what the tally does not keep of a card, such as its log, comes through
// floorShowAll, which is handed `lines` to read records again. Those reads happen while the blocks
// are built, so the count of failed ones is reported last. Texts that come from records, files or
// options mostly pass through floorPrintable on their way out.
std::string fileName(const std::vector<std::wstring>& files, uint32_t file) {
    return floorPrintable(kalvexallUtf8(files[file]));
}

// `what` is a fixed unit that serves any number, as in "1 file(s)" and "12 file(s)".
std::string count(uint64_t n, const char* what) {
    return std::to_string(n) + " " + what;
}

// Expects at least one part of the filter to be set, which the caller checks. With a tag A and 40
// of 100 records kept, the line reads: Chosen: records tag "A": 40 of 100 record(s).
std::string chosenLine(const FLOOR_FILTER& filter, uint64_t chosen, uint64_t records) {
    std::vector<std::string> parts;
    if (filter.bSince) {
        parts.push_back("started from " + floorIsoTime(filter.sinceMs));
    }
    if (filter.bUntil) {
        parts.push_back("before " + floorIsoTime(filter.untilMs));
    }
    if (filter.bImage) {
        parts.push_back("image " + filter.sha256);
    }
    if (filter.bTag) {
        parts.push_back("tag \"" + floorPrintable(filter.tag) + "\"");
    }
    std::string line = "Chosen: records ";
    for (size_t i = 0; i < parts.size(); ++i) {
        line += (i == 0 ? "" : ", ") + parts[i];
    }
    return line + ": " + std::to_string(chosen) + " of " + count(records, "record(s)");
}

// The lines of the cards shown, each "    rack-1, card 4101: failed at program: ...".
void cardLines(std::vector<std::string>& out, const std::vector<FLOOR_SHOWN>& shown) {
    for (const FLOOR_SHOWN& s : shown) {
        out.push_back("    " + floorPrintable(s.host) + ", " + floorCardName(s) + ": " +
                      floorPrintable(floorOutcome(s)) + ", " + floorWhen(s) + ", " +
                      (s.log.empty() ? std::string("no log") : "log " + floorPrintable(s.log)));
    }
}

void commandLines(std::vector<std::string>& out, const std::vector<FLOOR_SHOWN>& shown, bool bAudit,
                  const char* pWhat) {
    // The commands are made from the whole list in one call, so one command may stand for several
    // cards; each string returned becomes one line.
    for (const std::string& command : floorCommands(shown, bAudit, pWhat)) {
        out.push_back("    " + floorPrintable(command));
    }
}

} // namespace

// `files` must be the list that the tally read, in the same order, because bad lines and per-file
// counts refer to files by index. `lines` is not const: it opens files and counts failures as
// records are read again.
std::vector<std::string> floorTextLines(const FloorTally& tally,
                                        const std::vector<FLOOR_IMAGE_VIEW>& views,
                                        FloorLines& lines, const std::vector<std::wstring>& files,
                                        const FLOOR_FILTER& filter) {
    std::vector<std::string> out;
    out.push_back("Floor report of " + count(files.size(), "file(s)") + ": " +
                  count(tally.records(), "record(s)") + ", " +
                  count(tally.notRecords(), "line(s) that are not records"));
    for (const FLOOR_BAD_LINE& bad : tally.named()) {
        out.push_back("*** " + fileName(files, bad.file) + " line " + std::to_string(bad.line) +
                      ": not a record: " + bad.text);
    }
    // The tally names at most ten bad lines. With 10 or fewer all are listed above and nothing is
    // added; with 12, ten are listed and the count of each file concerned follows.
    if (tally.notRecords() > tally.named().size()) {
        for (size_t f = 0; f < files.size(); ++f) {
            const uint64_t n = tally.notRecordsPerFile()[f];
            if (n > 0) {
                out.push_back("*** " + fileName(files, uint32_t(f)) + ": " +
                              count(n, "line(s) that are not records"));
            }
        }
    }
    if (filter.bSince || filter.bUntil || filter.bImage || filter.bTag) {
        // Duplicates are still part of both numbers, since the tally counts a record before it
        // finds that the run is known.
        out.push_back(chosenLine(filter, tally.records() - tally.leftOut(), tally.records()));
    }
    if (tally.duplicates() > 0) {
        out.push_back(count(tally.duplicates(), "record(s)") +
                      " read twice (the same run of a card in two files), counted once");
    }
    // The image loop then has nothing to do, and the report ends after this line unless records
    // could not be read again.
    if (views.empty()) {
        out.push_back("No records of a card to report");
    }
    for (const FLOOR_IMAGE_VIEW& v : views) {
        const FLOOR_IMAGE_INFO& image = tally.images()[v.image];
        // The tally lists names in the order its threads met them, which can change from one run
        // to the next; a sorted copy gives the same line each time.
        std::vector<std::string> names = image.names;
        std::sort(names.begin(), names.end());
        std::string as;
        for (const std::string& name : names) {
            as += (as.empty() ? "" : ", ") + floorPrintable(name);
        }
        out.emplace_back();
        out.push_back("Image " + image.sha256 + " (" + std::to_string(image.size) + " bytes), as " +
                      as);
        // The yields are shares of v.cards, so an image with no written cards, for example one
        // that was only audited, gets a word instead of a share of zero.
        if (v.cards == 0) {
            out.push_back("  Writes: none");
        } else {
            out.push_back(
                "  Writes: " + count(v.runs, "run(s)") + ", " + count(v.cards, "card(s)") +
                ", first-pass yield " + floorPercent(v.firstPass, v.cards) + " (" +
                std::to_string(v.firstPass) + " of " + std::to_string(v.cards) + "), final yield " +
                floorPercent(v.finalPass, v.cards) + " (" + std::to_string(v.finalPass) + " of " +
                std::to_string(v.cards) + "), retries " + std::to_string(v.retries));
        }
        if (v.skipped > 0) {
            out.push_back("  Skipped: " + count(v.skipped, "card(s)") +
                          " of a model that the run did not write");
        }
        // Without written cards the line is left out altogether, as "none" would suggest that
        // writes took place and all was well.
        if (v.cards > 0) {
            if (v.again.empty()) {
                out.push_back("  Cards to write again: none");
            } else {
                out.push_back("  Cards to write again: " + std::to_string(v.again.size()));
                // Read once and used for both the card lines and the commands, so that the records
                // are not fetched twice and a failed read is not counted twice.
                const std::vector<FLOOR_SHOWN> shown = floorShowAll(lines, tally, v.again);
                cardLines(out, shown);
                commandLines(out, shown, false, "To write them again");
            }
        }
        if (!v.models.empty()) {
            out.push_back("  Times of passed writes:");
            for (const FLOOR_MODEL_TIMES& t : v.models) {
                // A card whose records named no model carries UINT32_MAX; the bounds test turns
                // that into "unknown" instead of an index past the end.
                const bool bKnown = t.model < tally.models().size();
                std::string model = bKnown ? floorPrintable(tally.models()[t.model]) : "unknown";
                // modelNames has an entry for each model, empty when no name was met, so a known
                // index fits both lists.
                if (bKnown && !tally.modelNames()[t.model].empty()) {
                    model += " (" + floorPrintable(tally.modelNames()[t.model]) + ")";
                }
                out.push_back("    Model " + model + ": " + count(t.writes, "write(s)") +
                              ", median " + floorSeconds(t.medianMs) + ", slowest " +
                              floorSeconds(t.slowestMs));
            }
            // Stands inside the test for model times, so the slowest cards appear only when there
            // are times to compare.
            out.push_back("  Slowest cards:");
            for (const FLOOR_SHOWN& s : floorShowAll(lines, tally, v.slowest)) {
                out.push_back(
                    "    " + floorPrintable(s.host) + ", " + floorCardName(s) +
                    (s.model.empty() ? "" : " (model " + floorPrintable(s.model) + ")") + ": " +
                    floorSeconds(s.millis) + ", " + floorWhen(s) + ", " +
                    (s.log.empty() ? std::string("no log") : "log " + floorPrintable(s.log)));
            }
        }
        if (v.audited > 0) {
            std::string line = "  Audits: " + count(v.audited, "card(s)") + " audited, " +
                               std::to_string(v.holding) + " holding the image, " +
                               std::to_string(v.notHolding) + " not holding it";
            // Shown only when there are such cards, so an ordinary audit line ends with the cards
            // not holding the image.
            if (v.notAudited > 0) {
                line += ", " + std::to_string(v.notAudited) + " not audited to the end";
            }
            out.push_back(line);
            const std::vector<FLOOR_SHOWN> shown = floorShowAll(lines, tally, v.auditIssues);
            cardLines(out, shown);
            // The issues need two remedies: cards that differ must be written, while the others
            // gave no such finding and are audited again. Of three issues with one FLOOR_DIFFERS,
            // one goes to the write commands and two to the audit commands, both in the order
            // shown.
            std::vector<FLOOR_SHOWN> differ, again;
            for (const FLOOR_SHOWN& s : shown) {
                (s.result == FLOOR_DIFFERS ? differ : again).push_back(s);
            }
            commandLines(out, differ, false, "To write them");
            commandLines(out, again, true, "To audit them again");
        }
    }
    // Must come after the image loop, because the count grows as floorShowAll reads records back.
    if (lines.failures() > 0) {
        out.emplace_back();
        out.push_back("*** " + count(lines.failures(), "record(s)") +
                      " could not be read again: a report file changed while the report was made");
    }
    return out;
}
