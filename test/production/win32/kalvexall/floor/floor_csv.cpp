// The floor's view: the CSV file for a spreadsheet: a row per card, image and job, with the
// fields of the card's last record in the order kalvexall writes them, then the card's runs
// and whether its first one passed. RFC 4180: comma-separated, CRLF line ends, a cell with a
// comma, a quote or a line end in double quotes. UTF-8 with a byte order mark, which
// spreadsheets need to read it as UTF-8. A text that a spreadsheet would take as a formula
// (it begins with =, +, -, @, a tab or a carriage return) gets a leading ' so that opening
// the file never runs what a record holds.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "floor.h"

namespace {

void cell(std::string& out, std::string_view text, bool bText) {
    std::string value;
    if (bText && !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string::npos) {
        value = "'";
    }
    value.append(text.data(), text.size());
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    out += '"';
}

// The flash error lines of a record, one per line of the cell.
std::string flashErrorLines(std::string_view json) {
    const nlohmann::json errors = nlohmann::json::parse(json, nullptr, false);
    std::string lines;
    if (errors.is_array()) {
        for (const nlohmann::json& e : errors) {
            if (e.is_object() && e.contains("line") && e["line"].is_string()) {
                lines += (lines.empty() ? "" : "\n") + e["line"].get<std::string>();
            }
        }
    }
    return lines;
}

} // namespace

std::string floorCsv(const FloorTally& tally, const std::vector<FLOOR_IMAGE_VIEW>& views,
                     FloorLines& lines, size_t* pRows) {
    std::string out = "\xEF\xBB\xBF";
    for (int f = 0; f < FLOOR_FIELD_COUNT; ++f) {
        out += floorFieldName(FLOOR_FIELD(f));
        out += ',';
    }
    out += "runs,first_passed\r\n";
    // The images in the order of the report, each's cards in the order of hosts and serials.
    std::vector<size_t> rank(tally.images().size(), SIZE_MAX);
    for (size_t i = 0; i < views.size(); ++i) {
        rank[views[i].image] = i;
    }
    std::vector<const FLOOR_CARD*> cards;
    for (const FLOOR_CARD& card : tally.cards()) {
        if (rank[card.key.image] != SIZE_MAX) {
            cards.push_back(&card);
        }
    }
    std::stable_sort(cards.begin(), cards.end(), [&](const FLOOR_CARD* a, const FLOOR_CARD* b) {
        const FLOOR_CARD_KEY &x = a->key, &y = b->key;
        if (x.image != y.image) {
            return rank[x.image] < rank[y.image];
        }
        if (x.job != y.job) {
            return x.job < y.job;
        }
        if (x.host != y.host) {
            return tally.hosts()[x.host] < tally.hosts()[y.host];
        }
        if (x.bSerial != y.bSerial) {
            return x.bSerial;
        }
        return x.id < y.id;
    });
    size_t rows = 0;
    FLOOR_RECORD r;
    for (const FLOOR_CARD* pCard : cards) {
        if (!lines.read(pCard->attempts.back().place, &r)) {
            continue;
        }
        for (int f = 0; f < FLOOR_FIELD_COUNT; ++f) {
            const FLOOR_VALUE& v = r.field[f];
            switch (v.kind) {
            case FLOOR_STRING:
                cell(out, v.text, true);
                break;
            case FLOOR_NUMBER:
                out.append(v.text.data(), v.text.size());
                break;
            case FLOOR_TRUE:
                out += "true";
                break;
            case FLOOR_FALSE:
                out += "false";
                break;
            case FLOOR_ARRAY:
                cell(out, flashErrorLines(v.text), true);
                break;
            default:
                break; // null, or a field that this record's kalvexall did not write
            }
            out += ',';
        }
        // Runs and the first one's outcome, skipped runs not counted.
        uint64_t runs = 0;
        const FLOOR_ATTEMPT* pFirst = nullptr;
        for (const FLOOR_ATTEMPT& a : pCard->attempts) {
            if (a.result != FLOOR_SKIPPED) {
                ++runs;
                pFirst = pFirst == nullptr ? &a : pFirst;
            }
        }
        out += std::to_string(runs) + ",";
        if (pFirst != nullptr) {
            out += floorPassed(*pFirst, pCard->key.job) ? "true" : "false";
        }
        out += "\r\n";
        ++rows;
    }
    *pRows = rows;
    return out;
}
