// kalvexall: text as the records, logs and views need it. Names come from the command line
// and the system as they are: anything that no UTF-8 (or UTF-16) encoder takes (a code point
// above U+10FFFF, a lone surrogate, invalid bytes) becomes '?', never an exception.
#pragma once

#include <chrono>
#include <string>

using KalvexallWallClock = std::chrono::system_clock;

// The text with every character that cannot be encoded replaced by '?'.
std::wstring kalvexallPrintable(const std::wstring& text);

// UTF-8 of the text, with '?' for what cannot be encoded.
std::string kalvexallUtf8(const std::wstring& text);

// The text of UTF-8 bytes, with '?' for invalid ones.
std::wstring kalvexallWide(const std::string& bytes);

// The bytes as valid UTF-8, with '?' for invalid ones.
std::string kalvexallValidUtf8(const std::string& bytes);

// "2026-12-19T07:15:03.123Z"
std::string kalvexallIsoTime(KalvexallWallClock::time_point when);

// "20261219T071503Z", for the names of the log files.
std::wstring kalvexallFileTime(KalvexallWallClock::time_point when);
