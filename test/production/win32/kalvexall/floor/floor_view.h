// The floor's view: the figures of each image from the tally (yields, cards to write again,
// times, audits, yields per day), and what a report shows of one card, read again from its
// record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "floor_tally.h"

// A card and one of its attempts.
struct FLOOR_PICK {
    const FLOOR_CARD* pCard = nullptr;
    const FLOOR_ATTEMPT* pAttempt = nullptr;
};

struct FLOOR_MODEL_TIMES {
    uint32_t model = 0;   // FloorTally::models
    uint64_t writes = 0;  // passed writes
    int64_t medianMs = 0; // the middle one (the lower of the two for an even count)
    int64_t slowestMs = 0;
};

// The cards whose first write was on one day (UTC).
struct FLOOR_DAY {
    int64_t day = 0; // days since 1970
    uint64_t cards = 0;
    uint64_t firstPass = 0; // passed at their first write
    uint64_t finalPass = 0; // whose last record passed
};

struct FLOOR_IMAGE_VIEW {
    uint32_t image = 0; // FloorTally::images
    // Writes: the cards with a write record of the image that was not skipped.
    uint64_t runs = 0;
    uint64_t cards = 0;
    uint64_t firstPass = 0;
    uint64_t finalPass = 0;
    uint64_t retries = 0;          // writes after a card's first one
    uint64_t skipped = 0;          // cards with only skipped records
    std::vector<FLOOR_PICK> again; // the cards whose last record did not pass, with it
    std::vector<FLOOR_MODEL_TIMES> models;
    std::vector<FLOOR_PICK> slowest; // up to 10 cards, each with its slowest passed write
    std::vector<FLOOR_DAY> days;     // in order
    // Audits: each card by its last audit record.
    uint64_t audited = 0;
    uint64_t holding = 0;
    uint64_t notHolding = 0;
    uint64_t notAudited = 0; // audits that ended without telling (not opened, interrupted, ...)
    std::vector<FLOOR_PICK> auditIssues; // the cards that do not hold it or were not audited
};

// Every image of the tally, the one used most lately first. Cards are in the order of their
// hosts' names and serials (cards without a serial after, by index).
std::vector<FLOOR_IMAGE_VIEW> floorViews(const FloorTally& tally);

// Whether a card's attempt ends well: passed for a write, holds for an audit.
bool floorPassed(const FLOOR_ATTEMPT& attempt, FLOOR_JOB_CODE job);

// What a report shows of a card's attempt, from its record read again.
struct FLOOR_SHOWN {
    std::string host;
    bool bSerial = false;
    uint32_t serial = 0;
    uint32_t index = 0;
    std::string model; // "0x101", or empty
    FLOOR_RESULT_CODE result = FLOOR_STARTED;
    bool bLost = false; // a start record without its final one: the runner was lost
    std::string stage, verdict, log, half, imagePath, image, tag, expected, firstDifference;
    bool bTag = false;
    int64_t startMs = 0;
    int64_t endMs = -1;
    int64_t millis = -1;
    std::string run;
};

// False when the record cannot be read again (its file changed while the report was made).
bool floorShow(FloorLines& lines, const FloorTally& tally, const FLOOR_PICK& pick,
               FLOOR_SHOWN* pShown);

// What is shown of each pick that can be read again, in their order.
std::vector<FLOOR_SHOWN> floorShowAll(FloorLines& lines, const FloorTally& tally,
                                      const std::vector<FLOOR_PICK>& picks);

// "card 4101", or "card index 3 (no serial)".
std::string floorCardName(const FLOOR_SHOWN& shown);
// "failed at program", "runner lost (a start record without an end)", "differs at 0x80012a".
std::string floorOutcome(const FLOOR_SHOWN& shown);
// The end of the attempt, or its start when it has none.
std::string floorWhen(const FLOOR_SHOWN& shown);

// The commands that write exactly these cards again (with bAudit, that audit them again), one
// per host, half, image and expected digest, each short enough for cmd.exe (8,191
// characters): "To write them again on rack-1: kalvexall /cards 4101,4103 - /srv/release.bin",
// its words quoted for the station's shell as kalvexall's own rerun line quotes them (cmd.exe
// for a station whose image name is a Windows one, else a POSIX shell), a lone '-' before an
// image name that looks like an option. The cards' tags are left out: cards of many work
// orders are written again under today's.
// Cards without a serial cannot be named in /cards and are left out.
std::vector<std::string> floorCommands(const std::vector<FLOOR_SHOWN>& cards, bool bAudit,
                                       const char* pWhat);

// Text as a report may print it: control characters become '?', so that no text of a record
// can start a line or move the cursor.
std::string floorPrintable(std::string_view text);

// "75.0 %" of part in whole, cut (not rounded) to one decimal, so that only a whole yield
// shows 100.0 %.
std::string floorPercent(uint64_t part, uint64_t whole);
// "0.056 s"
std::string floorSeconds(int64_t millis);
