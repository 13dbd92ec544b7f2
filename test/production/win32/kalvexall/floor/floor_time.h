// The floor's view: times as records write them and as /since and /until give them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A record's time, "2026-12-19T08:12:41.622Z" (UTC; the fraction of 1 to 9 digits may be
// left out), as milliseconds since 1970; false for any other text or a date that does not
// exist.
bool floorParseRecordTime(std::string_view text, int64_t* pMs);

// An ISO 8601 time of the command line: "2026-12-19", "2026-12-19T08:00", "2026-12-19T08:00:00",
// with a fraction of seconds, and "Z", "+01:00", "-0500" or nothing (UTC) after the time.
bool floorParseOptionTime(std::string_view text, int64_t* pMs);

// "2026-12-19T08:12:41.622Z"
std::string floorIsoTime(int64_t ms);

// The UTC day of a time, as days since 1970, and its text "2026-12-19".
int64_t floorDayOf(int64_t ms);
std::string floorDayText(int64_t day);
