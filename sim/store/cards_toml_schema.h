// sim: the schema of cards.toml, written down once: every table and key, what it means and
// which values it takes. The reader takes its known keys and the ranges of its plain integers
// from it, the writer and the reference text (the block that the simulated card's page,
// docs/simulated-card.md, shows) are made from it.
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
//                       the host loses power at the Kth register access of a use, or with
//                       at = "flash_file" while the use creates the card's flash file
//                       (PowerCut)
//   [card.faults]       erase_error, erase_never_ready, program_error, buffer_never_ready,
//                       program_never_ready, locked (arrays of flash byte addresses) and
//                       stuck_bits (array of { at, mask, value }), slow_erase (array of
//                       { at, ms }, both needed, one per block), no_query (boolean)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_card_config.h"

namespace torvensim {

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

// Every key of cards.toml, table by table.
const SchemaKey* cardsTomlSchema(size_t& count);

// The tables of cards.toml, in the order of the file.
const SchemaTable* cardsTomlTables(size_t& count);

// The names that the table `table` may hold (keys and sub-tables).
std::vector<std::string> schemaKeysOf(const std::string& table);

// "[[card]]" for the card table, "[card.x]" for the others.
std::string schemaTableHeader(const char* table);

// Every table and key with its default (or example) value and its comment: the block that
// the simulated card's page shows.
std::string cardsTomlReference();

// The key of a FailPoint in [card.fail].
const char* failPointKey(FailPoint point);

// The value of `parameter_blocks` for `blocks`.
const char* parameterBlocksName(ParameterBlocks blocks);

// Values as cards.toml text: a decimal or hexadecimal integer (0x, lower case; tomlHex8 with
// eight digits), and `text` as a TOML basic string, quoted, with the quote, the backslash and
// the control characters escaped, so that any flash type reads back as itself.
std::string tomlDecimal(uint64_t value);
std::string tomlHex(uint64_t value);
std::string tomlHex8(uint32_t value);
std::string tomlBasicString(const std::string& text);

} // namespace torvensim
