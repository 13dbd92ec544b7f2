// kalvexall: following one kalvex's output as it comes, for the live view and the records; in
// an audit the output of kalvexread +erased verify, whose header and verify pass are kalvex's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The passes of one kalvex run as its output shows them; kalvexread verify's check that the
// rest of the half is erased comes after its verify pass.
enum KALVEXALL_PASS {
    KALVEXALL_STARTING,
    KALVEXALL_ERASE,
    KALVEXALL_PROGRAM,
    KALVEXALL_VERIFY,
    KALVEXALL_ERASED_CHECK
};

// A line in which kalvex's passes said that the chip refused part of the work: an erase that
// failed ("Block erase failed at 0x00820000, status 0xa0"), a buffered write that failed or
// timed out ("*** Buffered write failed, Flash status 0x90"). kalvex goes on after each, and
// its verify pass covers the image only: an erase that failed past the image's end leaves old
// bytes there that no verdict of kalvex counts.
struct KALVEXALL_FLASH_ERROR {
    std::string line;    // as kalvex printed it, without its line end
    std::string address; // "0x00820000" as printed; empty when the line names none
    std::string status;  // "0xa0" as printed; empty when the line gives none
};

// What kalvex's output said so far: fed with its bytes as they come, line by line (a line
// ends at "\n" or at the "\r" after a progress value).
class KalvexallFollower {
  public:
    // Feeds bytes; each pass begun ("erasing 0x800000 - 0xffffff", "checking erased 0x810000 -
    // 0xffffff"), "PASSED", the first line that begins "*** " and the first flash error line is
    // added to `events` (the plain view's lines).
    void feed(const char* pData, size_t length);

    std::vector<std::string> events;

    KALVEXALL_PASS pass = KALVEXALL_STARTING;
    uint32_t passStart = 0; // the pass's first flash address
    uint32_t passEnd = 0;   // its last one
    uint64_t progress = 0;  // the last progress value (a flash address)
    // A progress value came in the current pass (kalvexread prints none to a pipe, so an
    // audit's passes show no percent).
    bool bProgress = false;
    bool bPassed = false;       // "PASSED" came
    bool bFailed = false;       // "*** FAILED with 0x... data error(s)" came
    uint64_t dataErrors = 0;    // its count
    std::string firstError;     // the first line that begins "*** "
    std::string buildDate;      // "18/12/2026 09:30:15" of the bridge build date line
    std::string buildRegisters; // "0x18122026_09301500"
    std::string flashType;      // "28F256P30B" of the flash type line
    // Every flash error line of the passes, in the order printed.
    std::vector<KALVEXALL_FLASH_ERROR> flashErrors;

    // kalvexread verify's verdict: "MATCH", or the bytes of the image that differ ("*** DIFFERS
    // in 0x3 byte(s)"), those past it that are not erased ("*** NOT ERASED in 0x20 byte(s) past
    // the image"), and where the first of them is ("*** First difference at 0x80012b").
    bool bMatch = false;
    bool bDiffers = false;
    uint64_t differences = 0;
    bool bNotErased = false;
    uint64_t notErased = 0;
    std::string firstDifference; // "0x80012b"

    // Percent of the current pass done, 0 to 100.
    unsigned percent() const;

  private:
    void line(const std::string& text);
    // kalvexread verify's verdict lines: true for one of them.
    bool verifyVerdict(const std::string& text);
    std::string pending_;
};
