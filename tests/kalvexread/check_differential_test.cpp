// check beside kalvex on random cards: chips of every layout and size, drivers that report
// the chip's blocks, finer or coarser ones, another chip's, records shifted, cut short or
// reaching outside the half, on both halves, and images of many sizes over a flash that holds
// old bytes everywhere. check runs first, then kalvex on the same card, both in this process
// against the simulated library. check's READY must mean that kalvex PASSES with the half
// holding the image and erased bytes after it, and a refusal that it does not; a refusal with
// kalvex's own line is kalvex's last line, and the chip's blocks that check names as left
// unerased hold their old bytes afterwards while every other block of the half is erased.
//
// KALVEX_CHECK_CARDS (default 120, 40 under the sanitizers) and KALVEX_CHECK_SEED (default 1)
// choose the cards; the long sweep is scripts/check-sweep.sh, its figures in bench/RESULTS.md.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kalvexread_fixture.h"
#include "test_support.h"
#include "update_steps.h"

namespace {

using kalvexreadtest::Kalvexread;

uint64_t environmentNumber(const char* pName, uint64_t fallback) {
    const char* pValue = std::getenv(pName);
    return pValue != nullptr && *pValue != '\0' ? std::strtoull(pValue, nullptr, 0) : fallback;
}

// splitmix64: the same sequence on every system and compiler.
class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return next() % n; }
    template <typename T, size_t N> const T& pick(const T (&items)[N]) { return items[below(N)]; }

  private:
    uint64_t state_;
};

using testsupport::hex;

// One random card: its cards.toml and what the test needs of it.
struct RandomCard {
    std::string toml;
    std::string description;
    uint64_t size;
    bool bFailsafe;
    uint32_t imageSize;
};

RandomCard randomCard(Random& random) {
    static const uint64_t kSizes[] = {0x800000,  0x1000000, 0x1000000,
                                      0x1000000, 0x2000000, 0x2000000};
    static const char* const kLayouts[] = {"none", "bottom", "top"};
    static const char* const kReported[] = {"", "", "none", "bottom", "top"};
    static const uint64_t kReportedSizes[] = {0, 0, 0, 0, 0, 0, 0x1000000, 0x2000000, 0x4000000};
    static const uint64_t kLengths[] = {0x8000,  0x10000, 0x18000, 0x20000, 0x40000,
                                        0x60000, 0x100,   0x8001,  0x1,     0x800000};
    static const uint32_t kImageSizes[] = {0,       0x1,     0x100,   0x7fff,   0x8000,
                                           0x8001,  0x10000, 0x1ffff, 0x20000,  0x20001,
                                           0x28000, 0x40000, 0x7fffe, 0x100000, 0x11235};
    RandomCard c = {};
    c.size = random.pick(kSizes);
    // An 8 MiB chip holds the failsafe half only: mostly that one.
    c.bFailsafe = random.below(c.size == 0x800000 ? 8 : 3) < (c.size == 0x800000 ? 7 : 1);
    const uint64_t halfStart = c.bFailsafe ? 0 : 0x800000;
    const char* layout = random.pick(kLayouts);
    std::string flash = "[card.flash]\ntype = \"28F128P30B\"\nsize = " + hex(c.size) +
                        "\nparameter_blocks = \"" + layout +
                        "\"\nerase_busy = 2\nprogram_busy = 1\n";
    c.description = hex(c.size) + " " + layout + (c.bFailsafe ? " failsafe" : " default");
    const std::string reported = random.pick(kReported);
    if (!reported.empty()) {
        flash += "reported_parameter_blocks = \"" + reported + "\"\n";
        c.description += ", reported " + reported;
    }
    const uint64_t reportedSize = random.pick(kReportedSizes);
    if (reportedSize != 0) {
        flash += "reported_size = " + hex(reportedSize) + "\n";
        c.description += ", reported size " + hex(reportedSize);
    }
    c.imageSize = random.pick(kImageSizes);
    std::string fail;
    // A record of the driver answered otherwise: for the block that holds one location of the
    // half (often one that the image reaches), or for every location. The location lies in
    // what the driver reports.
    const uint64_t at =
        halfStart + random.below(random.below(2) == 0 ? 0x800000 : c.imageSize + 0x40000);
    const uint64_t reportedEnd = reportedSize != 0 ? reportedSize : c.size;
    switch (at < reportedEnd ? random.below(9) : 8) {
    case 0: { // another length
        const uint64_t length = random.pick(kLengths);
        fail = "flash_block_info = { length = " + hex(length) + ", at = " + hex(at) + " }";
        break;
    }
    case 1: { // another start, near the location
        const int64_t shift = int64_t(random.below(9)) * 0x8000 - 0x20000;
        const uint64_t start = uint64_t(int64_t(at & ~uint64_t(0x7fff)) + shift);
        fail = "flash_block_info = { start = " + hex(start) + ", at = " + hex(at) + " }";
        break;
    }
    case 5: { // a main block's record that starts in the block before, often in the image
        const uint64_t inImage =
            c.imageSize > 0x40000 ? halfStart + 0x20000 + random.below(c.imageSize - 0x20000) : at;
        const uint64_t back = 0x8000 * (1 + random.below(3));
        fail = "flash_block_info = { start = " + hex((inImage & ~uint64_t(0x1ffff)) - back) +
               ", length = " + hex(0x20000 + back) + ", at = " + hex(inImage) + " }";
        break;
    }
    case 2: { // every record of one length
        fail = "flash_block_info = { length = " + hex(random.pick(kLengths)) + " }";
        break;
    }
    case 3: { // both
        const uint64_t start = at - random.below(0x30000);
        fail = "flash_block_info = { start = " + hex(start) +
               ", length = " + hex(random.pick(kLengths)) + ", at = " + hex(at) + " }";
        break;
    }
    default:
        break;
    }
    if (!fail.empty()) {
        c.description += ", " + fail;
        fail = "[card.fail]\n" + fail + "\n";
    }
    c.description += ", image " + hex(c.imageSize);
    c.toml = "[[card]]\n" + flash + fail;
    return c;
}

std::string lastLine(const std::string& text) {
    if (text.empty()) {
        return "";
    }
    const size_t end = text.back() == '\n' ? text.size() - 1 : text.size();
    const size_t start = text.find_last_of("\n\r", end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
}

bool isKalvexsLine(const std::string& line) {
    for (const char* lead :
         {"*** Failed to get Flash block information", "*** Flash block information for location",
          "*** Flash of ", "*** The Flash chip holds "}) {
        if (line.rfind(lead, 0) == 0) {
            return true;
        }
    }
    return false;
}

// Verdicts over the run, printed at its end.
struct Tally {
    uint64_t ready = 0;
    uint64_t kalvexsLine = 0;
    uint64_t unerased = 0;
    uint64_t program = 0;
};

class CheckBesideKalvex : public Kalvexread {
  protected:
    // check, then kalvex, on the card, and what each did to it.
    void runCard(const RandomCard& c, Random& random, Tally* pTally) {
        configure(c.toml);
        for (const char* name : {"card0.flash", "card0.chip", "card0.stats"}) {
            std::filesystem::remove(std::filesystem::u8path(file(name)));
        }
        std::string old(c.size, '\0');
        for (size_t i = 0; i < old.size(); ++i) {
            old[i] = char((i * 131 + (i >> 11)) ^ 0x5A);
        }
        dir_.writeFile("card0.flash", old);
        std::string image(c.imageSize, '\0');
        for (char& b : image) {
            b = char(random.next());
        }
        dir_.writeFile("image.bin", image);

        std::vector<std::wstring> words = {L"-", L"check", argument("image.bin")};
        if (c.bFailsafe) {
            words.insert(words.begin(), L"+failsafe");
        }
        const kalvexreadtest::Outcome checked = run(words);
        ASSERT_NE(checked.status, -2) << checked.output;
        ASSERT_EQ(firstDifference("card0.flash", old), "") << "check changed the flash";

        torvenSimReset();
        testsupport::StdoutCapture capture;
        int result = -2;
        if (openCard(0, 0, 0, 0) == 0) {
            result = updateFlash(argument("image.bin").c_str(), c.bFailsafe ? 1 : 0);
            TORVEN_Close(hCard);
            hCard = nullptr;
        }
        const std::string kalvexOut = testsupport::normalizeOutput(capture.finish());
        const std::string flash = testsupport::readFile(file("card0.flash"));
        ASSERT_EQ(flash.size(), c.size);

        const uint64_t start = c.bFailsafe ? 0 : 0x800000;
        bool bWhole = result == 0 && c.size >= start + 0x800000;
        if (bWhole) {
            const std::string half = flash.substr(start, 0x800000);
            bWhole = half.compare(0, image.size(), image) == 0 &&
                     half.find_first_not_of('\xff', image.size()) == std::string::npos;
        }
        const std::string checkLast = lastLine(checked.output);
        SCOPED_TRACE("check:\n" + checked.output + "kalvex (" + std::to_string(result) + "):\n" +
                     kalvexOut);
        ASSERT_NE(checked.status, 1) << "no chip here makes check undecided";
        EXPECT_EQ(checked.status == 0, bWhole)
            << (bWhole ? "check refused, kalvex wrote the whole half"
                       : "check said READY, kalvex did not write the whole half");
        if (checked.status == 0) {
            ++pTally->ready;
            return;
        }
        if (isKalvexsLine(checkLast)) {
            ++pTally->kalvexsLine;
            EXPECT_EQ(lastLine(kalvexOut), checkLast) << "kalvex ends with check's refusal";
            return;
        }
        // The blocks named unerased hold their old bytes; every other block of the half, past
        // the image, is erased.
        static const std::regex kRun("kalvex would leave the chip's block\\(s\\) 0x([0-9a-f]+) - "
                                     "0x([0-9a-f]+) \\([0-9]+\\) unerased");
        std::string unerased(0x800000, '\0');
        bool bNamed = false;
        for (std::sregex_iterator it(checked.output.begin(), checked.output.end(), kRun), end;
             it != end; ++it) {
            const uint64_t first = std::stoull((*it)[1].str(), nullptr, 16);
            const uint64_t last = std::stoull((*it)[2].str(), nullptr, 16);
            EXPECT_EQ(flash.compare(first, last + 1 - first, old, first, last + 1 - first), 0)
                << hex(first) << " - " << hex(last) << " should keep its old bytes";
            unerased.replace(first - start, last + 1 - first, last + 1 - first, '\1');
            bNamed = true;
        }
        if (!bNamed) {
            ++pTally->program;
            return;
        }
        ++pTally->unerased;
        if (checked.output.find(" more record(s) of the driver would leave ") ==
            std::string::npos) {
            for (uint64_t i = image.size(); i < 0x800000; ++i) {
                if (unerased[i] == '\0' && flash[start + i] != '\xff') {
                    ADD_FAILURE() << hex(start + i) << " is neither erased nor named unerased";
                    break;
                }
            }
        }
    }

    // Empty when the file still holds `bytes`, else the first address that differs.
    std::string firstDifference(const std::string& name, const std::string& bytes) const {
        const std::string now = testsupport::readFile(file(name));
        if (now == bytes) {
            return "";
        }
        size_t i = 0;
        while (i < now.size() && i < bytes.size() && now[i] == bytes[i]) {
            ++i;
        }
        return hex(i);
    }
};

TEST_F(CheckBesideKalvex, ReadyExactlyWhenKalvexWritesTheWholeHalf) {
#if defined(KALVEX_TEST_SANITIZED)
    const uint64_t cards = environmentNumber("KALVEX_CHECK_CARDS", 40);
#else
    const uint64_t cards = environmentNumber("KALVEX_CHECK_CARDS", 120);
#endif
    const uint64_t seed = environmentNumber("KALVEX_CHECK_SEED", 1);
    Random random(seed);
    Tally tally;
    for (uint64_t i = 0; i < cards; ++i) {
        const RandomCard c = randomCard(random);
        SCOPED_TRACE("card " + std::to_string(i) + " of seed " + std::to_string(seed) + ": " +
                     c.description);
        runCard(c, random, &tally);
        if (HasFailure()) {
            break;
        }
    }
    std::printf("check beside kalvex, %llu card(s) of seed %llu: %llu READY, %llu refused with "
                "kalvex's line, %llu with blocks left unerased, %llu with pieces the chip "
                "refuses\n",
                static_cast<unsigned long long>(cards), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(tally.ready),
                static_cast<unsigned long long>(tally.kalvexsLine),
                static_cast<unsigned long long>(tally.unerased),
                static_cast<unsigned long long>(tally.program));
}

} // namespace
