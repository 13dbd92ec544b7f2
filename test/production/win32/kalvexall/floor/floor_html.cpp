// The floor's view: the page. One self-contained HTML file: inline CSS and SVG, no script,
// no font or picture from elsewhere, so it opens offline from a share. Per image: its
// figures, first-pass and final yield per day as a chart, the cards to write again with the
// commands that do, the audits, the times per model and the slowest cards. Then a tile per
// card per run, coloured by result, with its serial; hovering (or tapping, on a phone) shows
// its result, stage, verdict, time and log. The newest runs are shown, up to kMostTiles
// tiles, so that a year of a floor still makes a page a browser opens at once.
#include <algorithm>
#include <unordered_map>

#include "floor.h"
#include "floor_time.h"
#include "text.h"

namespace {

// Counts attempts, since each attempt of a reported card makes one tile. runsSection takes runs
// whole, so this limit decides how many runs are shown and never cuts one in the middle. The
// newest run is shown even if it alone is larger.
constexpr size_t kMostTiles = 3000;

// Makes text fit for both element content and quoted attributes. The text is walked once, so the &
// of an entity just written is not escaped again. Callers must pass raw text and escape it once: a
// second pass would turn &lt; into &amp;lt; and the reader would see the entity itself.
std::string esc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : floorPrintable(text)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The r- classes have to match the names that floorResultName returns, because tileClass builds
// the class from them. A result without a rule here would give white text on no background. The
// chart, its key and the tiles share the colour variables of :root, so a change there keeps them
// in step. The tip of a tile is opened by :hover or :focus alone, as the page has no script.
const char kStyle[] = R"(
:root{--ink:#1b1f24;--muted:#57606a;--line:#d0d7de;--card:#fff;--bg:#f3f5f7;
--passed:#2e7d32;--failed:#c62828;--lost:#ef6c00;--held:#7b1fa2;--skipped:#9e9e9e;
--holds:#1565c0;--differs:#ad1457}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--ink);font:16px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif}
main{max-width:1200px;margin:0 auto;padding:16px}
h1{font-size:1.6rem;margin:.2rem 0}
h2{font-size:1.25rem;margin:0 0 .4rem;overflow-wrap:anywhere}
h3{font-size:1rem;margin:1rem 0 .4rem}
.sub,.note{color:var(--muted);margin:.2rem 0}
.bad{color:var(--failed)}
code,pre{font:13px/1.4 ui-monospace,SFMono-Regular,Consolas,monospace}
code.sha{overflow-wrap:anywhere;word-break:break-all}
section.image,section.runs{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:16px;margin:16px 0}
.figs{display:flex;flex-wrap:wrap;gap:10px;margin:.6rem 0}
.fig{flex:1 1 120px;border:1px solid var(--line);border-radius:8px;padding:8px 12px;min-width:0}
.fig b{display:block;font-size:1.7rem;line-height:1.2}
.fig span{color:var(--muted);font-size:.85rem}
.scroll{overflow-x:auto;max-width:100%}
table{border-collapse:collapse;width:100%;font-size:.92rem}
th,td{text-align:left;padding:5px 8px;border-bottom:1px solid var(--line);vertical-align:top;white-space:nowrap}
td.log,td.verdict{white-space:normal;overflow-wrap:anywhere;min-width:12rem}
pre.cmd{background:#f6f8fa;border:1px solid var(--line);border-radius:6px;padding:8px;white-space:pre-wrap;overflow-wrap:anywhere;margin:.4rem 0}
svg.chart{width:100%;max-width:720px;height:auto;display:block}
svg.chart .grid{stroke:var(--line);stroke-width:1}
svg.chart text{font-size:11px;fill:var(--muted)}
svg.chart polyline{fill:none;stroke-width:2.5}
.l-first{stroke:var(--holds)} .l-final{stroke:var(--passed)}
circle.p-first{fill:var(--holds)} circle.p-final{fill:var(--passed)}
.key{display:flex;flex-wrap:wrap;gap:6px 14px;margin:.4rem 0;padding:0;list-style:none;font-size:.85rem}
.key li{display:flex;align-items:center;gap:5px}
.key i{display:inline-block;width:14px;height:14px;border-radius:3px}
.run{margin:.2rem 0 .8rem}
.run h3{font-weight:600;font-size:.92rem;margin:.6rem 0 .3rem;overflow-wrap:anywhere}
ul.tiles{display:flex;flex-wrap:wrap;gap:5px;margin:0;padding:0;list-style:none}
li.tile{position:relative;min-width:3.6rem;padding:6px 6px;border-radius:6px;color:#fff;text-align:center;font:600 .85rem/1.2 ui-monospace,Consolas,monospace;cursor:default;outline-offset:2px}
li.tile .tip{display:none;position:absolute;z-index:5;left:0;top:100%;margin-top:4px;width:max-content;max-width:min(24rem,80vw);background:#1b1f24;color:#fff;text-align:left;font:400 .8rem/1.4 system-ui,Arial,sans-serif;padding:6px 8px;border-radius:6px;white-space:normal;overflow-wrap:anywhere}
li.tile:hover .tip,li.tile:focus .tip{display:block}
.r-passed{background:var(--passed)} .r-failed,.r-flash_errors{background:var(--failed)}
.r-interrupted,.r-ended_abnormally,.r-lost{background:var(--lost)}
.r-in_use,.r-not_opened,.r-not_started{background:var(--held)}
.r-skipped{background:var(--skipped)} .r-holds{background:var(--holds)} .r-differs{background:var(--differs)}
@media (max-width:600px){svg.chart text{font-size:20px}main{padding:8px}body{font-size:15px}.fig b{font-size:1.35rem}section.image,section.runs{padding:10px}li.tile{min-width:3rem}}
)";

// bLost wins over the result here and in resultWords, so that a tile's colour and its words agree.
// The name goes into the class attribute as it is, so it must be usable as a class name.
std::string tileClass(const FLOOR_SHOWN& s) {
    return s.bLost ? std::string("r-lost") : std::string("r-") + floorResultName(s.result);
}

// Returns raw text: the callers escape it, in runsSection only after it was joined with the rest
// of the tip.
std::string resultWords(const FLOOR_SHOWN& s) {
    return s.bLost ? std::string("runner lost") : std::string(floorResultName(s.result));
}

// Value and label are escaped here, so callers pass them raw. pClass is written as it is and must
// be a plain class name.
void fig(std::string& out, const std::string& value, const std::string& label,
         const char* pClass = "") {
    out += "<div class=\"fig " + std::string(pClass) + "\"><b>" + esc(value) + "</b><span>" +
           esc(label) + "</span></div>";
}

// First-pass and final yield per day: x by the days in order, y from 0 % (bottom) to 100 %.
void chart(std::string& out, const FLOOR_IMAGE_VIEW& v) {
    // Units of the viewBox, not pixels: the browser scales the whole drawing. The left margin
    // holds the percent labels, which end at x = 70. The plot is 640 - 76 - 40 = 524 wide.
    const double left = 76, right = 40, top = 12, height = 160, width = 640;
    const double plot = width - left - right;
    const size_t n = v.days.size();
    auto x = [&](size_t i) {
        // A single day goes to the middle, 76 + 262 = 338, since n - 1 would be 0 as a divisor.
        // Three days lie at 76, 338 and 600.
        return n == 1 ? left + plot / 2 : left + plot * double(i) / double(n - 1);
    };
    auto y = [&](uint64_t part, uint64_t whole) {
        // SVG counts y downwards, so the share is taken from 1: 3 of 4 cards gives 12 + 160 * 0.25
        // = 52, near the top. The whole must be above 0, so each day passed in needs at least one
        // card.
        return top + height * (1 - double(part) / double(whole));
    };
    // Shared by all the pieces below, each appended before the next is formatted. snprintf cuts
    // what does not fit, which would leave a broken tag, so a longer format needs a larger buffer.
    char buf[256];
    out += "<h3>Yield per day (cards by the day of their first write)</h3>";
    out += "<ul class=\"key\"><li><i style=\"background:var(--holds)\"></i>first-pass yield</li>"
           "<li><i style=\"background:var(--passed)\"></i>final yield</li></ul>";
    // The 34 units under the plot make room for the day labels, whose baseline is 20 below the 0 %
    // line. The full height is 12 + 160 + 34 = 206.
    snprintf(buf, sizeof buf,
             "<svg class=\"chart\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" "
             "aria-label=\"first-pass and final yield per day\">",
             width, top + height + 34);
    out += buf;
    for (int pct : {0, 25, 50, 75, 100}) {
        // The same scale as y() above, from a percentage: 100 % is at 12, 75 % at 52 and 0 % at
        // 172. The label's baseline is 4 lower, so that the text sits about level with its line.
        const double gy = top + height * (1 - pct / 100.0);
        snprintf(buf, sizeof buf,
                 "<line class=\"grid g-%d\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>"
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%d %%</text>",
                 pct, left, width - right, gy, gy, left - 6, gy + 4, pct);
        out += buf;
    }
    // At most five days named, the first and the last within the chart, so that they can be
    // read on a phone too.
    const size_t step = n > 5 ? (n + 3) / 4 : 1;
    for (size_t i = 0; i < n; i += step) {
        const char* pAnchor = n == 1 ? "middle" : i == 0 ? "start" : "middle";
        // When the next step would leave the range, this label moves to the last day: with 30
        // days, 24 becomes 29. The loop then ends, because i + step is past n. The last label ends
        // at its point and the first starts at its own, which keeps both inside the drawing. A
        // single day keeps its centred label.
        if (i + step >= n && n > 1) {
            i = n - 1;
            pAnchor = "end";
        }
        snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\">%s</text>", x(i),
                 top + height + 20, pAnchor, floorDayText(v.days[i].day).c_str());
        out += buf;
    }
    // SVG paints in document order, so the final yield is drawn second and covers the first-pass
    // yield where the two are equal.
    for (int line = 0; line < 2; ++line) {
        const char* pName = line == 0 ? "first" : "final";
        std::string points;
        // Builds the x,y pairs, parted by spaces, that a polyline takes. With one day there is a
        // single pair and no line to see; the circle below still shows the value.
        for (size_t i = 0; i < n; ++i) {
            const FLOOR_DAY& d = v.days[i];
            snprintf(buf, sizeof buf, "%s%.1f,%.1f", i == 0 ? "" : " ", x(i),
                     y(line == 0 ? d.firstPass : d.finalPass, d.cards));
            points += buf;
        }
        out += "<polyline class=\"l-" + std::string(pName) + "\" points=\"" + points + "\"/>";
        for (size_t i = 0; i < n; ++i) {
            const FLOOR_DAY& d = v.days[i];
            const uint64_t part = line == 0 ? d.firstPass : d.finalPass;
            // The tag stays open here because the title that follows has to be inside the circle
            // for browsers to show it on hovering. The data attributes keep the exact counts,
            // which the rounded coordinates lose.
            snprintf(buf, sizeof buf,
                     "<circle class=\"p-%s\" data-day=\"%s\" data-part=\"%llu\" "
                     "data-cards=\"%llu\" cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\">",
                     pName, floorDayText(d.day).c_str(), static_cast<unsigned long long>(part),
                     static_cast<unsigned long long>(d.cards), x(i), y(part, d.cards));
            out += buf;
            out += "<title>" + floorDayText(d.day) + ": " + (line == 0 ? "first-pass" : "final") +
                   " yield " + floorPercent(part, d.cards) + " (" + std::to_string(part) + " of " +
                   std::to_string(d.cards) + ")</title></circle>";
        }
    }
    out += "</svg>";
}

// Used for the cards to write again and for the audit issues, in the order given. For a card that
// differs, the Stage column holds its first difference instead of a stage. A card without a serial
// is named by its index. pClass is written unescaped.
void cardTable(std::string& out, const std::vector<FLOOR_SHOWN>& shown, const char* pClass) {
    out += "<div class=\"scroll\"><table class=\"" + std::string(pClass) +
           "\"><thead><tr><th>Host</th><th>Card</th><th>Result</th><th>Stage</th><th>Verdict</th>"
           "<th>Time</th><th>Log</th></tr></thead><tbody>";
    for (const FLOOR_SHOWN& s : shown) {
        out += "<tr><td>" + esc(s.host) + "</td><td>" +
               esc(s.bSerial ? std::to_string(s.serial)
                             : "index " + std::to_string(s.index) + " (no serial)") +
               "</td><td>" + esc(resultWords(s)) + "</td><td>" +
               esc(s.result == FLOOR_DIFFERS ? s.firstDifference : s.stage) +
               "</td><td class=\"verdict\">" + esc(s.verdict) + "</td><td>" + floorWhen(s) +
               "</td><td class=\"log\">" + esc(s.log) + "</td></tr>";
    }
    out += "</tbody></table></div>";
}

void commands(std::string& out, const std::vector<FLOOR_SHOWN>& shown, bool bAudit,
              const char* pWhat) {
    const std::vector<std::string> lines = floorCommands(shown, bAudit, pWhat);
    // Without commands nothing is written, not even the empty box that the pre element would draw.
    if (lines.empty()) {
        return;
    }
    out += "<pre class=\"cmd\">";
    for (const std::string& line : lines) {
        // The line break is kept as text, since a pre element shows it as one. Escaping does not
        // change what is copied: the browser gives back the plain characters.
        out += esc(line) + "\n";
    }
    out += "</pre>";
}

void imageSection(std::string& out, const FloorTally& tally, const FLOOR_IMAGE_VIEW& v,
                  FloorLines& lines) {
    // v.image is an index into tally.images(). The names are copied below because the tally is
    // const and they have to be sorted for the heading.
    const FLOOR_IMAGE_INFO& image = tally.images()[v.image];
    std::vector<std::string> names = image.names;
    std::sort(names.begin(), names.end());
    std::string as;
    for (const std::string& name : names) {
        as += (as.empty() ? "" : ", ") + name;
    }
    out += "<section class=\"image\"><h2>" + esc(as) +
           "</h2><p class=\"sub\">SHA-256 <code "
           "class=\"sha\">" +
           image.sha256 + "</code>, " + std::to_string(image.size) + " bytes</p>";
    // Also keeps a count of 0 cards away from floorPercent and the chart, which take shares of it.
    // An image that was only audited gets the note instead, and its audits still follow.
    if (v.cards > 0) {
        out += "<div class=\"figs\">";
        fig(out, std::to_string(v.runs), "runs");
        fig(out, std::to_string(v.cards), "cards");
        fig(out, floorPercent(v.firstPass, v.cards),
            "first-pass yield (" + std::to_string(v.firstPass) + " of " + std::to_string(v.cards) +
                ")",
            "first");
        fig(out, floorPercent(v.finalPass, v.cards),
            "final yield (" + std::to_string(v.finalPass) + " of " + std::to_string(v.cards) + ")",
            "final");
        fig(out, std::to_string(v.retries), "retries");
        fig(out, std::to_string(v.again.size()), "to write again", "again");
        out += "</div>";
        if (v.skipped > 0) {
            out += "<p class=\"note\">" + std::to_string(v.skipped) +
                   " card(s) skipped: of a model that the run did not write</p>";
        }
        chart(out, v);
        out += "<h3>Cards to write again</h3>";
        if (v.again.empty()) {
            out += "<p class=\"note\">None: every card's last record passed.</p>";
        } else {
            // Kept in a variable because the table and the commands both need the same cards, so
            // the records are fetched once.
            const std::vector<FLOOR_SHOWN> shown = floorShowAll(lines, tally, v.again);
            cardTable(out, shown, "again");
            commands(out, shown, false, "To write them again");
        }
    } else {
        out += "<p class=\"note\">No writes of this image.</p>";
    }
    // Does not depend on the writes above, so an image can have either part or both.
    if (v.audited > 0) {
        out += "<h3>Audits</h3><div class=\"figs\">";
        fig(out, std::to_string(v.audited), "cards audited");
        fig(out, std::to_string(v.holding), "hold the image");
        fig(out, std::to_string(v.notHolding), "do not hold it", "differs");
        if (v.notAudited > 0) {
            fig(out, std::to_string(v.notAudited), "not audited to the end");
        }
        out += "</div>";
        if (!v.auditIssues.empty()) {
            const std::vector<FLOOR_SHOWN> shown = floorShowAll(lines, tally, v.auditIssues);
            cardTable(out, shown, "audit");
            // A card that differs needs a write, so it gets write commands; the others gave no
            // such answer and get audit commands. Of three issues with one that differs, one card
            // goes to the first list and two to the second, each list in table order. An empty
            // list prints nothing unless floorCommands returns lines for it.
            std::vector<FLOOR_SHOWN> differ, again;
            for (const FLOOR_SHOWN& s : shown) {
                (s.result == FLOOR_DIFFERS ? differ : again).push_back(s);
            }
            commands(out, differ, false, "To write them");
            commands(out, again, true, "To audit them again");
        }
    }
    // Governs the slowest cards as well: without times per model neither table is written.
    if (!v.models.empty()) {
        out += "<h3>Times of passed writes</h3><div class=\"scroll\"><table class=\"models\">"
               "<thead><tr><th>Model</th><th>Writes</th><th>Median</th><th>Slowest</th></tr>"
               "</thead><tbody>";
        for (const FLOOR_MODEL_TIMES& t : v.models) {
            // The index can lie outside the list of models. It is tested before either list is
            // read, and the row then says unknown but keeps its times. models() and modelNames()
            // are read with the same index, and an empty name adds no brackets.
            const bool bKnown = t.model < tally.models().size();
            std::string model = bKnown ? tally.models()[t.model] : "unknown";
            if (bKnown && !tally.modelNames()[t.model].empty()) {
                model += " (" + tally.modelNames()[t.model] + ")";
            }
            out += "<tr><td>" + esc(model) + "</td><td>" + std::to_string(t.writes) + "</td><td>" +
                   floorSeconds(t.medianMs) + "</td><td>" + floorSeconds(t.slowestMs) +
                   "</td></tr>";
        }
        out += "</tbody></table></div><h3>Slowest cards</h3><div class=\"scroll\">"
               "<table class=\"slowest\"><thead><tr><th>Host</th><th>Card</th><th>Model</th>"
               "<th>Time</th><th>Started</th><th>Log</th></tr></thead><tbody>";
        for (const FLOOR_SHOWN& s : floorShowAll(lines, tally, v.slowest)) {
            out += "<tr><td>" + esc(s.host) + "</td><td>" + std::to_string(s.serial) + "</td><td>" +
                   esc(s.model) + "</td><td>" + floorSeconds(s.millis) + "</td><td>" +
                   floorIsoTime(s.startMs) + "</td><td class=\"log\">" + esc(s.log) + "</td></tr>";
        }
        out += "</tbody></table></div>";
    }
    out += "</section>";
}

// The newest runs, their tiles in the order of hosts and serials, up to kMostTiles tiles (at
// least one run).
void runsSection(std::string& out, const FloorTally& tally,
                 const std::vector<FLOOR_IMAGE_VIEW>& views, FloorLines& lines) {
    // Indexed like tally.images(), so that the test for each card is one look-up. Cards of images
    // that have no view are left out of the runs too.
    std::vector<bool> chosen(tally.images().size(), false);
    for (const FLOOR_IMAGE_VIEW& v : views) {
        chosen[v.image] = true;
    }
    // Holds pointers to the cards and attempts inside the tally, which must stay unchanged while
    // they are in use. A card with three attempts gives three picks, one for each tile.
    std::vector<FLOOR_PICK> all;
    for (const FLOOR_CARD& card : tally.cards()) {
        if (!chosen[card.key.image]) {
            continue;
        }
        for (const FLOOR_ATTEMPT& a : card.attempts) {
            all.push_back({&card, &a});
        }
    }
    // The arguments are swapped on purpose: the later attempt comes first. The grouping below
    // depends on this to get the runs newest first.
    std::sort(all.begin(), all.end(), [](const FLOOR_PICK& a, const FLOOR_PICK& b) {
        return floorEarlier(*b.pAttempt, *a.pAttempt);
    });
    // Maps a run's number to its place in runs. A run gets its place when its newest attempt is
    // met, so runs are ordered by that attempt even where their times overlap. Attempts of runs 7,
    // 5, 7, 3 in this order give three groups: 7 with two picks, then 5, then 3.
    std::unordered_map<uint64_t, size_t> runOf;
    std::vector<std::vector<FLOOR_PICK>> runs;
    for (const FLOOR_PICK& pick : all) {
        auto found = runOf.find(pick.pAttempt->run);
        if (found == runOf.end()) {
            // The place is the size before the new group is added, so the map entry has to be made
            // before emplace_back.
            found = runOf.emplace(pick.pAttempt->run, runs.size()).first;
            runs.emplace_back();
        }
        runs[found->second].push_back(pick);
    }
    size_t tiles = 0, shownRuns = 0;
    // Stops at the first run that does not fit, even if a later one would, so that the page shows
    // an unbroken stretch of the newest runs. With 1500, 1200, 400 and 100 tiles the first two are
    // taken, 2700 in all; 3100 is too many, and the run of 100 is not tried.
    while (shownRuns < runs.size() &&
           (shownRuns == 0 || tiles + runs[shownRuns].size() <= kMostTiles)) {
        tiles += runs[shownRuns].size();
        ++shownRuns;
    }
    out += "<section class=\"runs\"><h2>Runs</h2>";
    // Each entry stands for all the results that share its colour in kStyle, so the wording here
    // and the r- rules there have to change together.
    out += "<ul class=\"key\">"
           "<li><i class=\"r-passed\"></i>passed</li>"
           "<li><i class=\"r-failed\"></i>failed, flash errors</li>"
           "<li><i class=\"r-lost\"></i>interrupted, ended abnormally, runner lost</li>"
           "<li><i class=\"r-in_use\"></i>in use, not opened, not started</li>"
           "<li><i class=\"r-skipped\"></i>skipped</li>"
           "<li><i class=\"r-holds\"></i>audit: holds</li>"
           "<li><i class=\"r-differs\"></i>audit: differs</li></ul>";
    // Written only when runs were left out, so that a reader does not take the page for the whole
    // history.
    if (shownRuns < runs.size()) {
        out += "<p class=\"note\">The newest " + std::to_string(shownRuns) + " of " +
               std::to_string(runs.size()) + " runs (" + std::to_string(tiles) +
               " tiles); choose fewer with /since, /until, /image or /tag.</p>";
    }
    // Hosts are compared by name, as their indexes say nothing about the alphabet. Cards with
    // bSerial set come before the others, so ids of the two kinds are never compared. The job
    // comes last and parts entries that are otherwise equal.
    const auto order = [&](const FLOOR_PICK& a, const FLOOR_PICK& b) {
        const FLOOR_CARD_KEY &x = a.pCard->key, &y = b.pCard->key;
        if (x.host != y.host) {
            return tally.hosts()[x.host] < tally.hosts()[y.host];
        }
        if (x.bSerial != y.bSerial) {
            return x.bSerial;
        }
        return x.id != y.id ? x.id < y.id : x.job < y.job;
    };
    for (size_t r = 0; r < shownRuns; ++r) {
        // Sorted in place, and only for the runs that are shown. Their records are likewise
        // fetched one run at a time, so the runs left out cost no reading here.
        std::vector<FLOOR_PICK>& run = runs[r];
        std::sort(run.begin(), run.end(), order);
        std::vector<FLOOR_SHOWN> shown = floorShowAll(lines, tally, run);
        // Nothing to show for this run. Going on would call front() on an empty vector, which is
        // undefined.
        if (shown.empty()) {
            continue;
        }
        // The tiles are in card order, not in time order, so the earliest start has to be searched
        // for.
        int64_t start = shown.front().startMs;
        for (const FLOOR_SHOWN& s : shown) {
            start = std::min(start, s.startMs);
        }
        // Host, image and tag are taken from the first tile and stand for the whole run in its
        // heading.
        const FLOOR_SHOWN& first = shown.front();
        out += "<div class=\"run\"><h3>" + esc(first.host) + " · " + floorIsoTime(start) + " · " +
               esc(first.image) + (first.bTag ? " · tag " + esc(first.tag) : std::string()) +
               " · " + std::to_string(shown.size()) + " card(s)</h3><ul class=\"tiles\">";
        for (const FLOOR_SHOWN& s : shown) {
            // Put together from raw text and escaped once as a whole when it is written below.
            std::string tip = resultWords(s);
            const std::string stage = s.result == FLOOR_DIFFERS ? s.firstDifference : s.stage;
            if (!stage.empty()) {
                tip += ", " +
                       std::string(s.result == FLOOR_DIFFERS ? "first difference " : "stage ") +
                       stage;
            }
            tip += " · " + s.verdict + " · " + floorWhen(s) + " · " +
                   (s.log.empty() ? std::string("no log") : "log " + s.log);
            // tabindex lets the tile take the focus, so a tap or the Tab key opens the tip through
            // the :focus rule. A card without a serial shows its index after a #, for example #3,
            // so that it is not read as a serial.
            out += "<li class=\"tile " + tileClass(s) + "\" tabindex=\"0\">" +
                   esc(s.bSerial ? std::to_string(s.serial) : "#" + std::to_string(s.index)) +
                   "<span class=\"tip\">" + esc(tip) + "</span></li>";
        }
        out += "</ul></div>";
    }
    out += "</section>";
}

} // namespace

// Builds the whole page in memory and returns it; nothing is written to disk here. The views set
// the order of the images, and lines serves to fetch the records shown in both kinds of section.
std::string floorHtml(const FloorTally& tally, const std::vector<FLOOR_IMAGE_VIEW>& views,
                      FloorLines& lines, const std::vector<std::wstring>& files,
                      const FLOOR_FILTER& filter) {
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                      "<title>Floor report</title><style>";
    out += kStyle;
    out += "</style></head><body><main><h1>Floor report</h1><p class=\"sub\">" +
           std::to_string(files.size()) + " file(s), " + std::to_string(tally.records()) +
           " record(s), " + std::to_string(tally.notRecords()) +
           " line(s) that are not records</p>";
    // One phrase for each filter in use, joined with commas below. They are raw text until then,
    // since the tag has to be escaped.
    std::vector<std::string> chosen;
    if (filter.bSince) {
        chosen.push_back("started from " + floorIsoTime(filter.sinceMs));
    }
    if (filter.bUntil) {
        chosen.push_back("before " + floorIsoTime(filter.untilMs));
    }
    if (filter.bImage) {
        chosen.push_back("image " + filter.sha256);
    }
    if (filter.bTag) {
        chosen.push_back("tag " + filter.tag);
    }
    if (!chosen.empty()) {
        std::string line;
        for (const std::string& c : chosen) {
            line += (line.empty() ? "" : ", ") + c;
        }
        // leftOut() is taken from the records read: 1000 records with 150 left out print as 850 of
        // 1000.
        out += "<p class=\"sub\">Records " + esc(line) + ": " +
               std::to_string(tally.records() - tally.leftOut()) + " of " +
               std::to_string(tally.records()) + "</p>";
    }
    if (!tally.named().empty()) {
        out += "<ul class=\"bad\">";
        for (const FLOOR_BAD_LINE& bad : tally.named()) {
            // bad.file is an index into files, so files must be the list, in the same order, that
            // the tally was made from. The names are wide strings and are turned into UTF-8, the
            // encoding the page declares.
            out += "<li>" + esc(kalvexallUtf8(files[bad.file])) + " line " +
                   std::to_string(bad.line) + ": not a record: " + esc(bad.text) + "</li>";
        }
        out += "</ul>";
    }
    if (views.empty()) {
        out += "<p class=\"note\">No records of a card to report.</p>";
    }
    for (const FLOOR_IMAGE_VIEW& v : views) {
        imageSection(out, tally, v, lines);
    }
    // Comes after all the images because a run is placed by its time and not by its image. Without
    // views it would leave a heading and a colour key with no tiles under them.
    if (!views.empty()) {
        runsSection(out, tally, views, lines);
    }
    out += "</main></body></html>\n";
    return out;
}
