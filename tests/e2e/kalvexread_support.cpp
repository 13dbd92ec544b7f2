// kalvexread run as a process on simulated cards, what its test files share; see
// kalvexread_support.h.
#include "kalvexread_support.h"

#include <algorithm>

#include "platform_hash.h"

namespace kalvexread_e2e {

namespace {

// The accesses of kalvex on `card` writing 0x800 bytes into the default half, up to the 100th
// word that it loads into the write buffer of the first buffered program: a write cycle is
// 14 accesses, a read cycle 13; 0xE8, the wait for the buffer (busy once), the count, the
// words.
uint64_t accessesUntilBufferLoad(const Card& card) {
    const std::optional<AccessCounts> counts =
        expectedAccesses(card, kDefaultStart, 0x800, {Stop::Pass::Program, kDefaultStart});
    return counts->writes + counts->reads + 14 + (1 + kBufferBusy) * 13 + 14 + 100 * 14;
}

} // namespace

Cycles operator+(Cycles a, Cycles b) {
    return {a.writes + b.writes, a.reads + b.reads};
}

AccessCounts accessesOf(const Cycles& c) {
    return {7 * c.writes + 6 * c.reads, 7 * c.writes + 7 * c.reads + 2};
}

std::string sha256Of(const std::string& bytes) {
    uint8_t digest[PLATFORM_SHA256_BYTES] = {};
    EXPECT_TRUE(platformSha256(bytes.data(), bytes.size(), digest));
    std::string text;
    for (uint8_t b : digest) {
        text += format("%02x", b);
    }
    return text;
}

std::string header(const Card& card) {
    return card.healthLines + headerLines(card);
}

std::string progressOf(const Card& card, uint32_t start, uint32_t length, Cycles* pCycles,
                       bool bConsole) {
    std::string out;
    uint64_t a = start;
    for (uint64_t left = length; left != 0;) {
        const Block b = blockAt(card, a);
        const uint64_t n = std::min<uint64_t>(b.start + b.length - a, left);
        if (bConsole) {
            out += format("0x%llx\r", static_cast<unsigned long long>(a));
        }
        *pCycles = *pCycles + Cycles{1, (n + 1) / 2};
        a += n;
        left -= n;
    }
    return out;
}

namespace {

// `length` bytes of the half from `start` against `want` (the image, or erased bytes), piece
// by piece as verify's passes cut them: a progress value (to a console only), the first ten
// differences listed as kalvex's verify lists them (the word's even address) and one line for
// the rest of the piece; read array and one read per word that the piece touches (an odd start
// is the low byte of a word read whole).
std::string compareRun(const Card& card, uint32_t start, uint64_t length, const std::string& want,
                       const std::string& flash, bool bConsole, Cycles* pCycles,
                       uint64_t* pDifferences, uint64_t* pFirst) {
    std::string out;
    uint64_t a = start;
    for (uint64_t left = length; left != 0;) {
        const Block b = blockAt(card, a);
        const uint64_t n = std::min<uint64_t>(b.start + b.length - a, left);
        if (bConsole) {
            out += format("0x%llx\r", static_cast<unsigned long long>(a));
        }
        *pCycles = *pCycles + Cycles{1, (a + n - 1) / 2 - a / 2 + 1};
        uint32_t m = 0;
        for (uint64_t i = a; i < a + n; ++i) {
            const uint8_t expected = uint8_t(want[i - start]);
            const uint8_t got = uint8_t(flash[i]);
            if (expected == got) {
                continue;
            }
            if (*pFirst == UINT64_MAX) {
                *pFirst = i;
            }
            if (m++ < 10) {
                out += format("*** expected 0x%02x actual 0x%02x index 0x%llx\n", expected, got,
                              static_cast<unsigned long long>(i & ~1ull));
            }
        }
        if (m > 10) {
            out += format("*** 0x%x more difference(s) in 0x%llx - 0x%llx\n", m - 10,
                          static_cast<unsigned long long>(a),
                          static_cast<unsigned long long>(a + n - 1));
        }
        *pDifferences += m;
        a += n;
        left -= n;
    }
    return out;
}

} // namespace

std::string verifyRun(const Card& card, uint32_t start, const std::string& file,
                      const std::string& flash, Cycles* pCycles, bool bConsole, bool bErased) {
    const std::string image = card.model == 0x111 ? reverseBits(file) : file;
    *pCycles = kQueryCheck;
    const uint64_t last = start + image.size() - 1;
    std::string out = header(card) + format("Verifying Flash 0x%x - 0x%llx...\n", start,
                                            static_cast<unsigned long long>(last));
    uint64_t differences = 0;
    uint64_t first = UINT64_MAX;
    out += compareRun(card, start, image.size(), image, flash, bConsole, pCycles, &differences,
                      &first);
    uint64_t notErased = 0;
    const uint64_t halfEnd = start + kHalfBytes - 1;
    if (bErased && last < halfEnd) {
        out += format("Verifying Flash 0x%llx - 0x%llx is erased...\n",
                      static_cast<unsigned long long>(last + 1),
                      static_cast<unsigned long long>(halfEnd));
        out += compareRun(card, uint32_t(last + 1), halfEnd - last,
                          std::string(halfEnd - last, '\xff'), flash, bConsole, pCycles, &notErased,
                          &first);
    }
    if (differences == 0 && notErased == 0) {
        return out + "MATCH              \n";
    }
    if (differences != 0) {
        out +=
            format("*** DIFFERS in 0x%llx byte(s)\n", static_cast<unsigned long long>(differences));
    }
    if (notErased != 0) {
        out += format("*** NOT ERASED in 0x%llx byte(s) past the image\n",
                      static_cast<unsigned long long>(notErased));
    }
    if (bErased) {
        out += format("*** First difference at 0x%llx\n", static_cast<unsigned long long>(first));
    }
    return out;
}

Card chip(Blocks blocks, uint64_t size) {
    Card c;
    c.blocks = blocks;
    c.size = size;
    c.type = size == 0x800000        ? (blocks == Blocks::Top ? "28F640P30T" : "28F640P30B")
             : blocks == Blocks::Top ? "28F128P30T"
                                     : "28F128P30B";
    return c;
}

Card with(Card c, uint32_t serial, uint32_t model, std::string toml, std::string healthLines) {
    c.serial = serial;
    c.model = model;
    c.extraToml = std::move(toml);
    c.healthLines = std::move(healthLines);
    return c;
}

std::string cutInBufferLoad(const Card& card) {
    return "[card.fail]\npower_cut = { at = " + std::to_string(accessesUntilBufferLoad(card) + 1) +
           ", card = \"on\" }\n";
}

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

std::string readCaseName(const ::testing::TestParamInfo<ReadCase>& info) {
    return info.param.name;
}

void putSecond(ReadCase* pCase, const Card& first) {
    pCase->cards.insert(pCase->cards.begin(), first);
    pCase->card = 1;
    const size_t at = pCase->out.find("card 0 (");
    if (at != std::string::npos) {
        pCase->out.replace(at, 8, "card 1 (");
    }
}

} // namespace kalvexread_e2e
