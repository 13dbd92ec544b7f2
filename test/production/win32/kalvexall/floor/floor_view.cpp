// The floor's view: the figures of each image and what is shown of a card; see floor_view.h.
#include "floor_view.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "floor_time.h"
#include "summary.h"
#include "text.h"

// Turns a tally's cards into figures for each image, and picked attempts into the text a report
// prints. floorViews goes once over the cards, gathering runs, times and days in lists indexed by
// image number, and then sorts and completes each view. The picks it returns point into the tally,
// which must therefore outlive them unchanged. floorShow reads a pick's record again through
// FloorLines, floorCommands groups such shown cards into command lines, and the small functions at
// the end format single values.
bool floorPassed(const FLOOR_ATTEMPT& attempt, FLOOR_JOB_CODE job) {
    return attempt.result == (job == FLOOR_AUDIT ? FLOOR_HOLDS : FLOOR_PASSED);
}

namespace {

// Cards in the order of their hosts' names, then serials, then the cards known by index.
struct CardOrder {
    const FloorTally& tally;
    // A strict order, as std::sort requires: a later field is compared only when the earlier ones
    // are equal, and two picks equal in host and card fall back to floorEarlier.
    bool operator()(const FLOOR_PICK& a, const FLOOR_PICK& b) const {
        const FLOOR_CARD_KEY &x = a.pCard->key, &y = b.pCard->key;
        if (x.host != y.host) {
            return tally.hosts()[x.host] < tally.hosts()[y.host];
        }
        // Here exactly one of the two has a serial, so returning x's flag puts that card first.
        if (x.bSerial != y.bSerial) {
            return x.bSerial;
        }
        if (x.id != y.id) {
            return x.id < y.id;
        }
        return floorEarlier(*a.pAttempt, *b.pAttempt);
    }
};

} // namespace

std::vector<FLOOR_IMAGE_VIEW> floorViews(const FloorTally& tally) {
    // One view for each image, at the image's own number, so that card.key.image indexes views,
    // runs, times and days alike until the views are sorted.
    std::vector<FLOOR_IMAGE_VIEW> views(tally.images().size());
    std::vector<std::vector<uint64_t>> runs(views.size());
    std::vector<std::map<uint32_t, std::vector<int64_t>>> times(views.size());
    std::vector<std::map<int64_t, FLOOR_DAY>> days(views.size());
    for (size_t i = 0; i < views.size(); ++i) {
        // Kept in the view because the removal and sort at the end move it away from its index.
        views[i].image = uint32_t(i);
    }
    std::vector<const FLOOR_ATTEMPT*> real;
    for (const FLOOR_CARD& card : tally.cards()) {
        FLOOR_IMAGE_VIEW& v = views[card.key.image];
        real.clear();
        for (const FLOOR_ATTEMPT& a : card.attempts) {
            // Skipped attempts are left out, so that front() and back() below are the first and
            // last attempts that did something.
            if (a.result != FLOOR_SKIPPED) {
                real.push_back(&a);
            }
        }
        if (real.empty()) {
            // Only write cards count as skipped; an audit card with nothing but skipped records
            // adds to no figure.
            v.skipped += card.key.job == FLOOR_WRITE ? 1 : 0;
            continue;
        }
        const FLOOR_ATTEMPT& last = *real.back();
        if (card.key.job == FLOOR_AUDIT) {
            ++v.audited;
            if (last.result == FLOOR_HOLDS) {
                ++v.holding;
                continue;
            }
            // The conditional yields the counter itself, so ++ raises the one chosen; audited
            // stays the sum of holding, notHolding and notAudited.
            ++(last.result == FLOOR_DIFFERS ? v.notHolding : v.notAudited);
            v.auditIssues.push_back({&card, &last});
            continue;
        }
        ++v.cards;
        // real is not empty here, so this cannot wrap. A card that failed, failed and passed adds
        // 1 to cards, 2 to retries, 0 to firstPass and 1 to finalPass.
        v.retries += real.size() - 1;
        const bool bFirst = real.front()->result == FLOOR_PASSED;
        const bool bFinal = last.result == FLOOR_PASSED;
        v.firstPass += bFirst ? 1 : 0;
        v.finalPass += bFinal ? 1 : 0;
        if (!bFinal) {
            v.again.push_back({&card, &last});
        }
        // The card belongs to the day of its first write even when a retry passed on a later one,
        // so the days' cards add up to the view's cards.
        FLOOR_DAY& day = days[card.key.image][floorDayOf(real.front()->startMs)];
        ++day.cards;
        day.firstPass += bFirst ? 1 : 0;
        day.finalPass += bFinal ? 1 : 0;
        const FLOOR_ATTEMPT* pSlowest = nullptr;
        for (const FLOOR_ATTEMPT* a : real) {
            runs[card.key.image].push_back(a->run);
            // Failed writes and those with a negative time stay out of the times, but their runs
            // are counted above.
            if (a->result == FLOOR_PASSED && a->millis >= 0) {
                times[card.key.image][card.model].push_back(a->millis);
                // With equal times the earlier attempt in the list stays the slowest.
                if (pSlowest == nullptr || a->millis > pSlowest->millis) {
                    pSlowest = a;
                }
            }
        }
        if (pSlowest != nullptr) {
            v.slowest.push_back({&card, pSlowest});
        }
    }
    const CardOrder order{tally};
    for (size_t i = 0; i < views.size(); ++i) {
        FLOOR_IMAGE_VIEW& v = views[i];
        // std::unique drops only neighbouring duplicates, so the sort must come first: runs 7, 5,
        // 7 become 5, 7, 7 and count as 2.
        std::sort(runs[i].begin(), runs[i].end());
        v.runs = uint64_t(std::unique(runs[i].begin(), runs[i].end()) - runs[i].begin());
        std::sort(v.again.begin(), v.again.end(), order);
        std::sort(v.auditIssues.begin(), v.auditIssues.end(), order);
        std::sort(v.slowest.begin(), v.slowest.end(),
                  [&](const FLOOR_PICK& a, const FLOOR_PICK& b) {
                      // Longest time first; equal times fall back to the card order, which also
                      // settles who stays within the ten kept below.
                      if (a.pAttempt->millis != b.pAttempt->millis) {
                          return a.pAttempt->millis > b.pAttempt->millis;
                      }
                      return order(a, b);
                  });
        if (v.slowest.size() > 10) {
            v.slowest.resize(10);
        }
        for (auto& [model, list] : times[i]) {
            FLOOR_MODEL_TIMES t;
            t.model = model;
            t.writes = list.size();
            // A list exists only once a time was pushed, so size() - 1 cannot wrap. Four times
            // give index 1, the lower middle one; five give index 2.
            const size_t middle = (list.size() - 1) / 2;
            // Only the element at middle is sure to be in its sorted place afterwards, which is
            // why the slowest is searched for in the whole list.
            std::nth_element(list.begin(), list.begin() + long(middle), list.end());
            t.medianMs = list[middle];
            t.slowestMs = *std::max_element(list.begin(), list.end());
            v.models.push_back(t);
        }
        std::sort(v.models.begin(), v.models.end(),
                  [&](const FLOOR_MODEL_TIMES& a, const FLOOR_MODEL_TIMES& b) {
                      const auto name = [&](uint32_t m) {
                          // A model number outside the tally's list counts as an empty name and so
                          // sorts first.
                          return m < tally.models().size() ? tally.models()[m] : std::string();
                      };
                      return name(a.model) < name(b.model);
                  });
        // The map iterates by ascending day, which gives the view's days their order without a
        // sort; the day number lives only in the key until it is copied here.
        for (const auto& [day, figures] : days[i]) {
            FLOOR_DAY d = figures;
            d.day = day;
            v.days.push_back(d);
        }
    }
    // The images used most lately first; an image that no record chose is not shown.
    views.erase(std::remove_if(views.begin(), views.end(),
                               [](const FLOOR_IMAGE_VIEW& v) {
                                   return v.cards == 0 && v.audited == 0 && v.skipped == 0;
                               }),
                views.end());
    std::sort(views.begin(), views.end(),
              [&](const FLOOR_IMAGE_VIEW& a, const FLOOR_IMAGE_VIEW& b) {
                  const FLOOR_IMAGE_INFO &x = tally.images()[a.image], &y = tally.images()[b.image];
                  // Equal times are settled by digest, so that the order does not depend on how
                  // the sort treats ties.
                  return x.latestMs != y.latestMs ? x.latestMs > y.latestMs : x.sha256 < y.sha256;
              });
    return views;
}

bool floorShow(FloorLines& lines, const FloorTally& tally, const FLOOR_PICK& pick,
               FLOOR_SHOWN* pShown) {
    FLOOR_RECORD r;
    // On failure *pShown is left as it was; the caller must not use it.
    if (!lines.read(pick.pAttempt->place, &r)) {
        return false;
    }
    FLOOR_SHOWN& s = *pShown;
    // Clears what an earlier use of the same object may have left.
    s = FLOOR_SHOWN();
    s.host = tally.hosts()[pick.pCard->key.host];
    s.bSerial = r.bSerial;
    s.serial = r.serial;
    s.index = r.index;
    s.model = std::string(r.text(FLOOR_MODEL));
    s.result = r.result;
    s.bLost = r.result == FLOOR_STARTED;
    s.stage = std::string(r.text(FLOOR_STAGE));
    s.verdict = std::string(r.text(FLOOR_VERDICT));
    s.log = std::string(r.text(FLOOR_LOG));
    s.half = std::string(r.text(FLOOR_HALF));
    s.imagePath = std::string(r.text(FLOOR_IMAGE_PATH));
    s.image = std::string(r.text(FLOOR_IMAGE));
    // Tells an empty tag from a record without a tag string, which the text alone may not.
    s.bTag = r.isString(FLOOR_TAG);
    s.tag = std::string(r.text(FLOOR_TAG));
    s.expected = std::string(r.text(FLOOR_EXPECTED_SHA256));
    s.firstDifference = std::string(r.text(FLOOR_FIRST_DIFFERENCE));
    s.startMs = r.startMs;
    s.endMs = r.endMs;
    s.millis = r.millis;
    s.run = std::string(r.text(FLOOR_RUN));
    return true;
}

std::vector<FLOOR_SHOWN> floorShowAll(FloorLines& lines, const FloorTally& tally,
                                      const std::vector<FLOOR_PICK>& picks) {
    std::vector<FLOOR_SHOWN> shown;
    shown.reserve(picks.size());
    for (const FLOOR_PICK& pick : picks) {
        FLOOR_SHOWN s;
        // A record that cannot be read is dropped, so the result may be shorter than picks and its
        // positions need not match theirs.
        if (floorShow(lines, tally, pick, &s)) {
            shown.push_back(std::move(s));
        }
    }
    return shown;
}

std::string floorCardName(const FLOOR_SHOWN& s) {
    return s.bSerial ? "card " + std::to_string(s.serial)
                     : "card index " + std::to_string(s.index) + " (no serial)";
}

std::string floorOutcome(const FLOOR_SHOWN& s) {
    if (s.bLost) {
        return "runner lost (a start record without an end)";
    }
    std::string text = floorResultName(s.result);
    // For a differing card the address of the difference takes the place of the stage.
    if (s.result == FLOOR_DIFFERS && !s.firstDifference.empty()) {
        text += " at " + s.firstDifference;
    } else if (!s.stage.empty()) {
        text += " at " + s.stage;
    }
    // kalvexall's verdict, unless it only says the result again.
    std::string plain = floorResultName(s.result);
    // Underscores become spaces and the verdict is lowered below, so that a result "a_b" and a
    // verdict "A B" compare equal and the verdict is not printed twice.
    std::replace(plain.begin(), plain.end(), '_', ' ');
    std::string verdict = s.verdict;
    // Only A to Z are changed ('P', 80, becomes 112, 'p'), whatever the locale; the bytes of UTF-8
    // characters stay whole.
    std::transform(verdict.begin(), verdict.end(), verdict.begin(),
                   [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (!s.verdict.empty() && verdict != plain) {
        text += ": " + s.verdict;
    }
    return text;
}

std::string floorWhen(const FLOOR_SHOWN& s) {
    // A negative endMs means that no end is known.
    return floorIsoTime(s.endMs >= 0 ? s.endMs : s.startMs);
}

namespace {

// A station whose image path is a Windows one ("C:\...", "\\server\share\...") takes its
// command in cmd.exe; any other, in a POSIX shell.
bool windowsStation(const std::string& path) {
    // The length is tested before the characters are read, and the cast keeps isalpha from getting
    // a negative value.
    return (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
            path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
           path.rfind("\\\\", 0) == 0;
}

} // namespace

std::vector<std::string> floorCommands(const std::vector<FLOOR_SHOWN>& cards, bool bAudit,
                                       const char* pWhat) {
    using Group = std::tuple<std::string, std::string, std::string, std::string>;
    // A vector searched in sequence rather than a map, so that the commands come in the order in
    // which their first cards were given.
    std::vector<std::pair<Group, std::vector<uint32_t>>> groups;
    for (const FLOOR_SHOWN& s : cards) {
        if (!s.bSerial) {
            continue;
        }
        const std::string image = s.imagePath.empty() ? s.image : s.imagePath;
        Group g{s.host, s.half, image, s.expected};
        auto found = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& entry) { return entry.first == g; });
        if (found == groups.end()) {
            groups.emplace_back(g, std::vector<uint32_t>());
            // emplace_back may move the elements, so the old iterator cannot be used and is set
            // again.
            found = groups.end() - 1;
        }
        // A serial is named once in its group: 4101, 4103, 4101 gives "4101,4103".
        if (std::find(found->second.begin(), found->second.end(), s.serial) ==
            found->second.end()) {
            found->second.push_back(s.serial);
        }
    }
    std::vector<std::string> lines;
    constexpr size_t kLongest = 8000; // within cmd.exe's 8,191 characters
    for (const auto& [g, serials] : groups) {
        const auto& [host, half, image, expected] = g;
        // The words after /cards LIST, as kalvexall's own rerun line has them.
        std::vector<std::wstring> rest;
        if (half == "failsafe") {
            rest.emplace_back(L"+failsafe");
        }
        if (!expected.empty()) {
            rest.insert(rest.end(), {L"/expect", kalvexallWide(expected)});
        }
        if (bAudit) {
            rest.emplace_back(L"+audit");
        }
        // A name that looks like an option follows a lone '-'.
        if (!image.empty() && (image[0] == '/' || image[0] == '-' || image[0] == '+')) {
            rest.emplace_back(L"-");
        }
        rest.push_back(kalvexallWide(image));
        const bool bCmd = windowsStation(image);
        const std::string head = std::string(pWhat) + " on " + host + ": ";
        // Takes rest by reference, so all its words must be in place before the first call.
        auto command = [&](const std::string& list) {
            std::vector<std::wstring> words = {L"kalvexall", L"/cards", kalvexallWide(list)};
            words.insert(words.end(), rest.begin(), rest.end());
            return head + kalvexallUtf8(kalvexallShellLineFor(words, bCmd));
        };
        // The list of serials is bare in either shell: the command's length is that of the rest
        // and the list's.
        const size_t fixed = command("0").size() - 1;
        std::string list;
        for (const uint32_t number : serials) {
            const std::string serial = std::to_string(number);
            const std::string longer = list.empty() ? serial : list + "," + serial;
            // With fixed at 7990, "4101,4103" makes 7999 and fits; adding ",4107" would make 8004,
            // so the command is closed and 4107 starts the next list. The first serial is taken
            // whatever the length, so no command has an empty list.
            if (!list.empty() && fixed + longer.size() > kLongest) {
                lines.push_back(command(list));
                list = serial;
            } else {
                list = longer;
            }
        }
        // A group is created together with its first serial, so a list is always left over here.
        lines.push_back(command(list));
    }
    return lines;
}

std::string floorPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += '?'; // a C1 control character, U+0080 to U+009F
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string floorPercent(uint64_t part, uint64_t whole) {
    if (whole == 0) {
        return "-";
    }
    // Integer division cuts: 2 of 3 gives 666 and "66.6 %", and 1999 of 2000 gives 999 and "99.9
    // %".
    const uint64_t tenths = part * 1000 / whole;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " %";
}

std::string floorSeconds(int64_t millis) {
    char text[40];
    // The remainder is padded to three digits, so 61005 gives "61.005 s"; millis is expected to be
    // zero or more.
    snprintf(text, sizeof text, "%lld.%03lld s", static_cast<long long>(millis / 1000),
             static_cast<long long>(millis % 1000));
    return text;
}
