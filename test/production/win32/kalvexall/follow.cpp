// kalvexall: following kalvex's output, and kalvexread verify's; see follow.h.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "follow.h"

namespace {

// Turns program output that arrives in pieces of any size into a state (pass, progress, verdicts,
// errors) and a list of event lines. feed joins the bytes into lines and gives each to line(),
// which tries the known beginnings in a fixed order and mostly returns at the first match. A pass
// line sets the range against which later progress values and percent() are measured. The helpers
// recognise a line by its beginning and read its numbers as hex.
bool startsWith(const std::string& text, const char* pPrefix) {
    // compare cuts the length to what the text has, so a shorter text is simply unequal.
    return text.compare(0, strlen(pPrefix), pPrefix) == 0;
}

// "0x800000 - 0xffffff..." after a pass's words.
void readRange(const std::string& text, size_t at, uint32_t* pStart, uint32_t* pEnd) {
    const char* p = text.c_str() + at;
    char* end = nullptr;
    *pStart = uint32_t(strtoul(p, &end, 16));
    // strtoul leaves end just after the first number; unless " - " follows, *pEnd keeps the
    // caller's value. Text after the second number, such as " is erased...", is ignored.
    if (end != nullptr && strncmp(end, " - ", 3) == 0) {
        *pEnd = uint32_t(strtoul(end + 3, nullptr, 16));
    }
}

// "0x" and hex digits at `at`: their text, or empty when there are none; `*pNext` is where
// they end.
std::string hexAt(const std::string& text, size_t at, size_t* pNext) {
    size_t end = at + 2;
    // `at` may equal the text's size, which finds nothing, but must not exceed it, where compare
    // throws.
    if (text.compare(at, 2, "0x") != 0) {
        *pNext = at;
        return "";
    }
    while (end < text.size() && isxdigit(static_cast<unsigned char>(text[end])) != 0) {
        ++end;
    }
    *pNext = end;
    // "0x" without digits gives an empty text, although *pNext has moved past it.
    return end > at + 2 ? text.substr(at, end - at) : "";
}

// The flash error lines that kalvex's passes print (flash_ops.cpp): an erase that failed (its
// block and status), a buffered write that failed or timed out (its status).
bool flashError(const std::string& text, KALVEXALL_FLASH_ERROR* pError) {
    static const char kErase[] = "Block erase failed at ";
    static const char kEraseStatus[] = ", status ";
    static const char* const kWrites[] = {"*** Buffered write failed, Flash status ",
                                          "*** Buffered write timed out, Flash status "};
    KALVEXALL_FLASH_ERROR error;
    error.line = text;
    size_t next = 0;
    if (startsWith(text, kErase)) {
        error.address = hexAt(text, strlen(kErase), &next);
        // The status is looked for only after an address was found, right where its digits end.
        if (!error.address.empty() && text.compare(next, strlen(kEraseStatus), kEraseStatus) == 0) {
            error.status = hexAt(text, next + strlen(kEraseStatus), &next);
        }
    } else if (startsWith(text, kWrites[0]) || startsWith(text, kWrites[1])) {
        // Both beginnings contain " status ", so find cannot fail here.
        error.status = hexAt(text, text.find(" status ") + strlen(" status "), &next);
    } else {
        return false;
    }
    // A line that does not end where its values end keeps its text, without values.
    if (next != text.size()) {
        error.address.clear();
        error.status.clear();
    }
    *pError = error;
    return true;
}

bool endsWith(const std::string& text, const char* pSuffix) {
    const size_t n = strlen(pSuffix);
    // The size test comes first, as the subtraction would wrap for a text shorter than the suffix.
    return text.size() >= n && text.compare(text.size() - n, n, pSuffix) == 0;
}

// The count of "*** DIFFERS in 0x3 byte(s)" after its words; false for another line.
bool readCount(const std::string& text, const char* pWords, uint64_t* pCount) {
    // pWords ends with the "0x", so the digits follow directly: "20 byte(s)" reads as 32. Without
    // a match *pCount is unchanged.
    if (!startsWith(text, pWords)) {
        return false;
    }
    *pCount = strtoull(text.c_str() + strlen(pWords), nullptr, 16);
    return true;
}

} // namespace

void KalvexallFollower::feed(const char* pData, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const char c = pData[i];
        // "\r\n" ends two lines, the second one empty, which matches nothing in line(). Bytes
        // after the last line end wait in pending_ for the next call.
        if (c == '\n' || c == '\r') {
            line(pending_);
            // Limits the memory that output without line ends can take: what goes beyond 4096
            // bytes is dropped up to the next line end.
            pending_.clear();
        } else if (pending_.size() < 4096) {
            pending_ += c;
        }
    }
}

bool KalvexallFollower::verifyVerdict(const std::string& text) {
    // Only spaces may follow the five letters. A text shorter than that passes the first test too,
    // so startsWith is needed as well.
    if (text.find_first_not_of(' ', 5) == std::string::npos && startsWith(text, "MATCH")) {
        bMatch = true;
        return true;
    }
    if (readCount(text, "*** DIFFERS in 0x", &differences)) {
        bDiffers = true;
    } else if (readCount(text, "*** NOT ERASED in 0x", &notErased)) {
        bNotErased = true;
    } else if (startsWith(text, "*** First difference at 0x")) {
        // The beginning is matched with its "0x" but cut off without it, so the address keeps the
        // prefix.
        firstDifference = text.substr(strlen("*** First difference at "));
    } else {
        return false;
    }
    return true;
}

void KalvexallFollower::line(const std::string& text) {
    static const char* const kPasses[] = {"Erasing Flash ", "Programming Flash ",
                                          "Verifying Flash "};
    static const char* const kWords[] = {"erasing ", "programming ", "verifying "};
    for (int i = 0; i < 3; ++i) {
        if (startsWith(text, kPasses[i])) {
            // kalvexread verify's "Verifying Flash 0x810000 - 0xffffff is erased..."
            const bool bErased = i == 2 && endsWith(text, " is erased...");
            // Relies on the enum listing erase, program and verify in the order of kPasses, so
            // that i = 1 gives KALVEXALL_PROGRAM.
            pass = bErased ? KALVEXALL_ERASED_CHECK : KALVEXALL_PASS(KALVEXALL_ERASE + i);
            // readRange may leave the end untouched, so the previous pass's range is cleared
            // first.
            passStart = 0;
            passEnd = 0;
            readRange(text, strlen(kPasses[i]), &passStart, &passEnd);
            // Starting at the pass's first address makes percent() give 0 until a value comes.
            progress = passStart;
            bProgress = false;
            char range[48];
            snprintf(range, sizeof range, "0x%x - 0x%x", unsigned(passStart), unsigned(passEnd));
            events.push_back((bErased ? "checking erased " : kWords[i]) + std::string(range));
            return;
        }
    }
    if (startsWith(text, "0x")) {
        char* end = nullptr;
        unsigned long long value = strtoull(text.c_str(), &end, 16);
        // Counts as progress only if the number fills the whole line; another line that begins
        // with "0x" is ignored.
        if (end != nullptr && *end == 0) {
            progress = value;
            bProgress = true;
        }
        return;
    }
    if (startsWith(text, "Current bridge build date: ")) {
        std::string rest = text.substr(strlen("Current bridge build date: "));
        size_t open = rest.find(" (");
        buildDate = rest.substr(0, open);
        // In "18/12/2026 09:30:15 (0x18122026_09301500)" open is 19 and the size 41, so 19
        // characters are taken from 21 on, without the brackets. Empty brackets leave
        // buildRegisters alone.
        if (open != std::string::npos && rest.size() > open + 3 && rest.back() == ')') {
            buildRegisters = rest.substr(open + 2, rest.size() - open - 3);
        }
        return;
    }
    if (startsWith(text, "Flash type is ")) {
        std::string rest = text.substr(strlen("Flash type is "));
        // Cuts the part after the last comma; without one, rfind gives npos and the whole text is
        // kept.
        flashType = rest.substr(0, rest.rfind(", "));
        return;
    }
    if (text.find_first_not_of(' ', 6) == std::string::npos && startsWith(text, "PASSED")) {
        bPassed = true;
        events.push_back("PASSED");
        return;
    }
    // Must come before the "*** " test below, or a verdict such as "*** DIFFERS in 0x3 byte(s)"
    // would be taken as firstError.
    if (verifyVerdict(text)) {
        return;
    }
    KALVEXALL_FLASH_ERROR error;
    // Before any pass has begun such a line is no flash error. After one it is not returned from
    // here, since a buffered write line must reach the "*** " test too.
    if (pass != KALVEXALL_STARTING && flashError(text, &error)) {
        // The first one shows in the plain view, unless it is the first "*** " line as well.
        if (flashErrors.empty() && !(startsWith(text, "*** ") && firstError.empty())) {
            events.push_back(text);
        }
        flashErrors.push_back(error);
    }
    if (startsWith(text, "*** ")) {
        if (firstError.empty()) {
            firstError = text;
            events.push_back(text);
        }
        static const char kFailed[] = "*** FAILED with 0x";
        // Tested for later "*** " lines too, as an earlier one may already hold firstError.
        if (startsWith(text, kFailed)) {
            bFailed = true;
            dataErrors = strtoull(text.c_str() + strlen(kFailed), nullptr, 16);
        }
    }
}

unsigned KalvexallFollower::percent() const {
    if (pass == KALVEXALL_STARTING || passEnd < passStart || progress < passStart) {
        return 0;
    }
    // 64 bits, because the range 0 to 0xffffffff has 2^32 bytes. For 0x800000 to 0xffffff with
    // progress at 0xc00000, done is 4194304 of 8388608, which gives 50.
    const uint64_t total = uint64_t(passEnd) - passStart + 1;
    const uint64_t done = progress - passStart;
    return done >= total ? 100u : unsigned(done * 100 / total);
}
