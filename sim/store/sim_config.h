// sim: the simulator's configuration, cards.toml in the simulator directory, shared by the
// library and torvensim.
//
// Schema (every key optional, the defaults are those of cardsTomlText for one default card):
//   [[card]]            one table per card; the card index is its position in the file, from 0
//   serial, model, windows, dma_engines, build_date, build_time
//   [card.flash]        type, size, parameter_blocks, erase_busy, program_busy, buffer_busy,
//                       word_program_us, buffer_program_us, erase_ms, timing ("counts" or
//                       "clock"); device_code, reported_size, reported_parameter_blocks: a chip
//                       that differs from what the driver reports
//   [card.bus]          read_ns, write_ns: the latencies that the card's clock counts (at
//                       least 1 each with timing = "clock")
//   [card.health]       error, window_errors, dma_errors, direct_master_errors,
//                       model_specific_errors
//   [card.fail]         open, card_info, map_window, flash_info, flash_block_info,
//                       device_status, clear_errors, close: either a status (`open = 263`) or an
//                       inline table { status = S, call = N, at = A }; status defaults to 263
//                       (Hardware error), call counts from 1, at is for flash_block_info only;
//                       flash_block_info also takes start = S and/or length = L (without
//                       status): the call then succeeds with that BlockStart or BlockLength,
//                       and flash_info likewise takes size = S, a Size reported instead;
//                       and power_cut = { at = K, card = "on" | "off" } (both required):
//                       the host loses power at the Kth register access of a use (PowerCut)
//   [card.faults]       erase_error, erase_never_ready, program_error, buffer_never_ready,
//                       program_never_ready, locked (arrays of flash byte addresses) and
//                       stuck_bits (array of { at, mask, value }), slow_erase (array of
//                       { at, ms }, both needed, one per block), no_query (boolean)
//
// Integers are read from their own text, so 64-bit values such as model_specific_errors may
// use all 64 bits (0xFFFFFFFFFFFFFFFF); negative numbers are refused everywhere. The flash
// type is at most 31 UTF-16 units. Addresses of faults must lie inside the flash.
//
// A file that breaks any of this is refused as a whole: the error lists one line per fault,
// in line order (the first eight, then "<file>: ... and N more"), each
// "<file>:<line>: key <key>: <what is wrong>", the key being the dotted
// path with the card's index (card[1].flash.size); for malformed TOML the key is the text
// before '=' on the line that the parser stopped at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "flash_chip.h"
#include "sim_problem.h"
#include "sim_text.h"

namespace torvensim {

// The driver functions whose failure [card.fail] can inject, in the order of their keys.
enum class FailPoint : uint8_t {
    Open,
    CardInfo,
    MapWindow,
    FlashInfo,
    FlashBlockInfo,
    DeviceStatus,
    ClearErrors,
    Close,
};
constexpr int kFailPointCount = 8;
const char* failPointKey(FailPoint point);

struct FailRule {
    bool enabled = false;
    uint32_t status = 263;
    uint32_t call = 0;            // 0: every call; else only the call-th one (from 1)
    std::optional<uint64_t> at{}; // flash_block_info: only for the block holding this address
    // flash_block_info: instead of failing, the call succeeds with a record whose BlockStart
    // or BlockLength (or both) is this value, the other field being the true one.
    std::optional<uint64_t> start{};
    std::optional<uint64_t> length{};
    // flash_info: instead of failing, the call succeeds with this Size (the chip keeps its
    // own size).
    std::optional<uint64_t> size{};
};

// A power cut at one register access of a use: at the `at`th access (from 1, reads and
// writes together, as card<N>.stats counts them) the library ends the process at once, as a
// host losing power would: that access never reaches the bridge, nothing is closed or
// flushed, no stats are written. With `cardOff` the card loses power as well: its chip is
// first reset as by torvensim power-cycle (FlashChip::reset); otherwise it runs on.
struct PowerCut {
    uint64_t at = 0; // 0: no cut
    bool cardOff = false;
};

struct HealthConfig {
    bool error = false;
    uint32_t windowErrors = 0;
    uint32_t dmaErrors = 0;
    uint32_t directMasterErrors = 0;
    uint64_t modelSpecificErrors = 0;
};

struct CardConfig {
    uint32_t serial = 1000;
    uint32_t model = 0x101;
    uint32_t windows = 4;
    uint32_t dmaEngines = 2;
    uint32_t buildDate = 0x18122026;
    uint32_t buildTime = 0x09301500;
    std::u16string flashType = u"28F256P30B";
    ChipConfig chip{}; // the chip on the card; chip.deviceCode follows flashType by default
    // Where the chip differs from what the driver reports: the device code that the chip gives
    // (else that of flashType's type), and the size and the layout that TORVEN_GetFlashInfoW
    // and TORVEN_GetFlashBlockInfo report instead of the chip's.
    std::optional<uint16_t> deviceCode{};
    std::optional<uint64_t> reportedSize{};
    std::optional<ParameterBlocks> reportedBlocks{};
    HealthConfig health{};
    FailRule fail[kFailPointCount]{};
    PowerCut powerCut{};
};

struct SimConfig {
    std::vector<CardConfig> cards;
};

// Parses `text` as the contents of the file `displayName` (used in messages). On success
// fills `config` and returns true; otherwise returns false with `error` holding the message
// lines, each ending with '\n'.
bool parseConfig(const std::string& text, const std::string& displayName, SimConfig& config,
                 std::string& error);

// The text that toml11 is given for the file text `text` (array elements on lines of their
// own, long binary integers in hexadecimal), and the cards that the bounds check counted in
// it; false, with the reason in `refused`, when that check refuses the file before toml11
// reads it. For the differential check that the text reads as the file does.
bool cardsTomlParserText(const std::string& text, std::string& parserText, size_t& cards,
                         std::string& refused);

// The schema of cards.toml, written down once: the loader takes its known keys and the ranges
// of its plain integers from it, and the written file and the reference text are made from it.
struct SchemaTable {
    const char* name;    // "card" (an array of tables: [[card]]), "card.flash", ...
    const char* comment; // nullptr: none
};

struct SchemaKey {
    const char* table; // the SchemaTable it belongs to
    const char* name;
    const char* comment; // what the key means and which values it takes
    // The value of `card` as TOML text, for the keys that a written cards.toml holds; nullptr
    // for the keys given only as examples ([card.fail], [card.faults]).
    std::string (*write)(const CardConfig& card);
    const char* example; // the value shown for a key without `write`
    // Plain unsigned integers, from 0 to `max`; nullptr for keys that their own code reads.
    uint64_t max;
    void (*set)(CardConfig& card, uint64_t value);
};

const SchemaKey* cardsTomlSchema(size_t& count);

// The names that the table `table` may hold (keys and sub-tables).
std::vector<std::string> schemaKeysOf(const std::string& table);

// Every table and key with its default (or example) value and its comment: the block that
// the README shows.
std::string cardsTomlReference();

// The text of a cards.toml that describes `cards`, every key with a value of the card written
// out. With one default-constructed card it is the file that a new simulator directory starts
// with.
std::string cardsTomlText(const std::vector<CardConfig>& cards);

// Creates `dir` and a default cards.toml in it when they are missing, then reads and checks
// the file. On failure `error` holds message lines, each ending with '\n'.
SimProblem loadSimulator(const std::filesystem::path& dir, SimConfig& config, std::string& error);

// The two steps of loadSimulator: the text of cards.toml (written first when missing), and
// the configuration that it describes.
SimProblem readConfigText(const std::filesystem::path& dir, std::string& text, std::string& error);
SimProblem parseSimulatorConfig(const std::filesystem::path& dir, const std::string& text,
                                SimConfig& config, std::string& error);

const char* parameterBlocksName(ParameterBlocks blocks);

// What the driver reports of `card`'s flash: its size and its block layout.
uint64_t reportedSize(const CardConfig& card);
ParameterBlocks reportedBlocks(const CardConfig& card);

// The device code that a chip of type `flashType` gives: the chip type table's, or 0x0000 for a
// type that the table does not know.
uint16_t deviceCodeOfType(const std::u16string& flashType);

} // namespace torvensim
