// sim: the layout of the simulated flash chip, its blocks, and the CFI query table that
// describes it (flash_chip.h declares both).
#include <cstdint>
#include <vector>

#include "flash_chip.h"

namespace torvensim {

namespace {

// CFI query mode: the table's words (x16: each byte of the table in a word's low byte).
constexpr uint32_t kQueryWords = 0x40;
constexpr uint32_t kQueryRegionCount = 0x2C;
constexpr uint32_t kQueryFirstRegion = 0x2D;

uint16_t log2Of(uint64_t powerOfTwo) {
    return static_cast<uint16_t>(__builtin_ctzll(powerOfTwo));
}

} // namespace

BlockInfo blockAt(uint64_t size, ParameterBlocks parameterBlocks, uint64_t address) {
    if (size == 0) {
        return {};
    }
    const uint64_t a = address % size;
    const bool small = (parameterBlocks == ParameterBlocks::Bottom && a < kMainBlockBytes) ||
                       (parameterBlocks == ParameterBlocks::Top && size >= kMainBlockBytes &&
                        a >= size - kMainBlockBytes);
    const uint64_t length = small ? kParameterBlockBytes : kMainBlockBytes;
    return {a - a % length, length};
}

std::vector<uint16_t> queryTable(const ChipConfig& config) {
    std::vector<uint16_t> t(kQueryWords, 0);
    const uint16_t qry[] = {'Q', 'R', 'Y'};
    for (uint32_t i = 0; i < 3; ++i) {
        t[0x10 + i] = qry[i];
    }
    t[0x13] = 0x01; // primary command set 0x0001: the Intel/Sharp extended command set
    // 0x15..0x1A: no extended table, no alternate command set.
    t[0x1B] = 0x17; // Vcc 1.7 V to 2.0 V, Vpp 8.5 V to 9.5 V, in the table's BCD volts
    t[0x1C] = 0x20;
    t[0x1D] = 0x85;
    t[0x1E] = 0x95;
    t[0x1F] = log2Of(config.times.wordProgramUs); // typical times: 2^N us, 2^N us, 2^N ms
    t[0x20] = log2Of(config.times.bufferProgramUs);
    t[0x21] = log2Of(config.times.eraseMs);
    // 0x22, 0x26: no chip erase. The maxima: 2^N times the typical time.
    t[0x23] = log2Of(kWordProgramMaxFactor);
    t[0x24] = log2Of(kBufferProgramMaxFactor);
    t[0x25] = log2Of(kEraseMaxFactor);
    t[0x27] = log2Of(config.size);                    // 2^N bytes
    t[0x28] = 0x01;                                   // interface 0x0001: x16
    t[0x2A] = log2Of(uint64_t{kChipBufferWords} * 2); // write buffer of 2^N bytes
    // The erase-block regions in address order: a count of blocks less one and the block
    // size in 256-byte units, each as two little-endian bytes.
    struct Region {
        uint32_t blocks;
        uint64_t bytes;
    };
    const uint32_t mainBlocks = static_cast<uint32_t>(config.size / kMainBlockBytes);
    const Region main = {mainBlocks, kMainBlockBytes};
    const Region parameter = {kParameterBlockCount, kParameterBlockBytes};
    const Region split = {mainBlocks - 1, kMainBlockBytes};
    Region regions[2] = {main, {}};
    uint16_t count = 1;
    if (config.parameterBlocks == ParameterBlocks::Bottom) {
        regions[0] = parameter;
        regions[1] = split;
        count = 2;
    } else if (config.parameterBlocks == ParameterBlocks::Top) {
        regions[0] = split;
        regions[1] = parameter;
        count = 2;
    }
    t[kQueryRegionCount] = count;
    uint32_t at = kQueryFirstRegion;
    for (uint16_t i = 0; i < count; ++i) {
        const Region& r = regions[i];
        const uint32_t units = static_cast<uint32_t>(r.bytes / 256);
        t[at++] = static_cast<uint16_t>((r.blocks - 1) & 0xFF);
        t[at++] = static_cast<uint16_t>((r.blocks - 1) >> 8);
        t[at++] = static_cast<uint16_t>(units & 0xFF);
        t[at++] = static_cast<uint16_t>(units >> 8);
    }
    return t;
}

} // namespace torvensim
