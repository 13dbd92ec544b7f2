// kalvexall: following one kalvex's output as it comes, for the live view and the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The passes of one kalvex run as its output shows them.
enum KALVEXALL_PASS { KALVEXALL_STARTING, KALVEXALL_ERASE, KALVEXALL_PROGRAM, KALVEXALL_VERIFY };

// What kalvex's output said so far: fed with its bytes as they come, line by line (a line
// ends at "\n" or at the "\r" after a progress value).
class KalvexallFollower {
  public:
    // Feeds bytes; each pass begun ("erasing 0x800000 - 0xffffff"), "PASSED" and the first
    // line that begins "*** " is added to `events` (the plain view's lines).
    void feed(const char* pData, size_t length);

    std::vector<std::string> events;

    KALVEXALL_PASS pass = KALVEXALL_STARTING;
    uint32_t passStart = 0;     // the pass's first flash address
    uint32_t passEnd = 0;       // its last one
    uint64_t progress = 0;      // the last progress value (a flash address)
    bool bPassed = false;       // "PASSED" came
    bool bFailed = false;       // "*** FAILED with 0x... data error(s)" came
    uint64_t dataErrors = 0;    // its count
    std::string firstError;     // the first line that begins "*** "
    std::string buildDate;      // "18/12/2026 09:30:15" of the bridge build date line
    std::string buildRegisters; // "0x18122026_09301500"
    std::string flashType;      // "28F256P30B" of the flash type line

    // Percent of the current pass done, 0 to 100.
    unsigned percent() const;

  private:
    void line(const std::string& text);
    std::string pending_;
};
