// The floor's view: times; see floor_time.h.
#include "floor_time.h"

#include <cstdio>

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian), for any year.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last: January and February belong to
    // the year before.
    y -= m <= 2 ? 1 : 0;
    // Division truncates towards zero, so negative years are shifted to round down: year -1 gives
    // -400 / 400 = era -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // (153 * month + 2) / 5 is the number of days before a month counted from March: April is 1
    // and gives 155 / 5 = 31.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, era 4, doe 135080:
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + int64_t(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March years. Day 0 gives doy 306 and mp 10, hence
// month 1, day 1, and the year moves on by one to 1970.
void civilFromDays(int64_t z, int64_t* pY, unsigned* pM, unsigned* pD) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    // The leap days are taken out before dividing by 365; otherwise the last days of a cycle would
    // fall into the next year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *pD = doy - (153 * mp + 2) / 5 + 1;
    *pM = mp < 10 ? mp + 3 : mp - 9;
    *pY = int64_t(yoe) + era * 400 + (*pM <= 2 ? 1 : 0);
}

bool leapYear(int64_t y) {
    // 2024 and 2000 are leap years, 1900 is not.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(int64_t y, unsigned m) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// A run of exactly `count` digits at text[at]; false when there are fewer.
bool digits(std::string_view text, size_t at, size_t count, unsigned* pValue) {
    // Checked before any character is read; on failure *pValue keeps its old value.
    if (at + count > text.size()) {
        return false;
    }
    unsigned value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + unsigned(text[i] - '0');
    }
    *pValue = value;
    return true;
}

// "YYYY-MM-DD" at the start of the text.
bool date(std::string_view text, int64_t* pDay) {
    unsigned y = 0, m = 0, d = 0;
    // The length test comes before text[4] and text[7] are read, so a short text fails without
    // reaching past its end.
    if (!digits(text, 0, 4, &y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, &m) ||
        text[7] != '-' || !digits(text, 8, 2, &d)) {
        return false;
    }
    // The month is checked first because daysInMonth uses it as an index.
    if (m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) {
        return false;
    }
    *pDay = daysFromCivil(y, m, d);
    return true;
}

// "HH:MM" or "HH:MM:SS" with an optional fraction, at text[at]; the place after it.
bool timeOfDay(std::string_view text, size_t at, bool bSecondsRequired, int64_t* pMs,
               size_t* pAfter) {
    unsigned h = 0, min = 0, s = 0;
    if (!digits(text, at, 2, &h) || at + 2 >= text.size() || text[at + 2] != ':' ||
        !digits(text, at + 3, 2, &min) || h > 23 || min > 59) {
        return false;
    }
    size_t p = at + 5;
    int64_t ms = 0;
    if (p < text.size() && text[p] == ':') {
        // Seconds stop at 59, so a leap second written as 60 is refused.
        if (!digits(text, p + 1, 2, &s) || s > 59) {
            return false;
        }
        p += 3;
        if (p < text.size() && text[p] == '.') {
            ++p;
            const size_t first = p;
            int64_t scale = 100;
            // Digits after the third add nothing, as scale has reached 0: ".5" gives 500 ms and
            // ".1239" gives 123. A tenth digit is left unread, and both callers then refuse the
            // text.
            while (p < text.size() && text[p] >= '0' && text[p] <= '9' && p - first < 9) {
                ms += (text[p] - '0') * scale;
                scale /= 10;
                ++p;
            }
            if (p == first) {
                return false;
            }
        }
    } else if (bSecondsRequired) {
        return false;
    }
    *pMs = (int64_t(h) * 3600 + int64_t(min) * 60 + s) * 1000 + ms;
    *pAfter = p;
    return true;
}

} // namespace

bool floorParseRecordTime(std::string_view text, int64_t* pMs) {
    int64_t day = 0, ms = 0;
    size_t after = 0;
    // The Z must be the very last character; the seconds are required here.
    if (!date(text, &day) || text.size() < 11 || text[10] != 'T' ||
        !timeOfDay(text, 11, true, &ms, &after) || after + 1 != text.size() || text[after] != 'Z') {
        return false;
    }
    *pMs = day * 86400000 + ms;
    return true;
}

bool floorParseOptionTime(std::string_view text, int64_t* pMs) {
    int64_t day = 0, ms = 0;
    if (!date(text, &day)) {
        return false;
    }
    // A date alone means midnight UTC, as does a time without a zone mean UTC.
    size_t p = 10;
    if (p < text.size()) {
        if (text[p] != 'T' || !timeOfDay(text, p + 1, false, &ms, &p)) {
            return false;
        }
        if (p < text.size()) {
            if (text[p] == 'Z' && p + 1 == text.size()) {
                p = text.size();
            } else if (text[p] == '+' || text[p] == '-') {
                unsigned oh = 0, om = 0;
                // Both "+02:00" and "+0200" fit; "+02" alone does not, since the minutes are
                // required.
                const size_t colon = p + 3 < text.size() && text[p + 3] == ':' ? 1 : 0;
                if (!digits(text, p + 1, 2, &oh) || !digits(text, p + 3 + colon, 2, &om) ||
                    p + 5 + colon != text.size() || oh > 23 || om > 59) {
                    return false;
                }
                const int64_t offset = (int64_t(oh) * 60 + om) * 60000;
                // Local time minus its offset is UTC: 00:30+02:00 gives -90 minutes, which the sum
                // below carries into the day before.
                ms += text[p] == '+' ? -offset : offset;
                p = text.size();
            } else {
                return false;
            }
        }
    }
    *pMs = day * 86400000 + ms;
    return true;
}

int64_t floorDayOf(int64_t ms) {
    // Rounds down for times before 1970 too: ms = -1 gives day -1, where plain division would give
    // 0.
    return (ms >= 0 ? ms : ms - 86399999) / 86400000;
}

std::string floorDayText(int64_t day) {
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(day, &y, &m, &d);
    char text[32];
    snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    return text;
}

std::string floorIsoTime(int64_t ms) {
    const int64_t day = floorDayOf(ms);
    // As the day is rounded down, this lies between 0 and 86399999: ms = -1 prints as
    // 1969-12-31T23:59:59.999Z.
    const int64_t inDay = ms - day * 86400000;
    char text[48];
    snprintf(text, sizeof text, "%sT%02u:%02u:%02u.%03uZ", floorDayText(day).c_str(),
             unsigned(inDay / 3600000), unsigned(inDay / 60000 % 60), unsigned(inDay / 1000 % 60),
             unsigned(inDay % 1000));
    return text;
}
