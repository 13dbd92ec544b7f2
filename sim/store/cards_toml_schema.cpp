// sim: the schema of cards.toml, and the reference text made from it.
#include "cards_toml_schema.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "sim_text.h"

namespace torvensim {

namespace {

const char* const kFailKeys[kFailPointCount] = {
    "open",          "card_info",    "map_window", "flash_info", "flash_block_info",
    "device_status", "clear_errors", "close",
};

const SchemaTable kTables[] = {
    {"card", nullptr},
    {"card.flash", nullptr},
    {"card.bus", "the register window's latencies on the host's bus, for the clock"},
    {"card.health", "what TORVEN_GetDeviceStatus reports (cleared by TORVEN_ClearDeviceErrors)"},
    {"card.fail", "driver functions of this card that fail\n"
                  "a status (open = 263) or { status = S, call = N, at = A }; call: only the Nth\n"
                  "call of that function in the process, from 1; at: flash_block_info for the\n"
                  "block holding A only; flash_block_info = { start = S, length = L, call = N,\n"
                  "at = A } (either of start and length, no status): the chosen calls succeed\n"
                  "with that BlockStart or BlockLength instead; flash_info = { size = S } (no\n"
                  "status) likewise reports a Size of S bytes (the chip keeps its own)\n"
                  "power_cut = { at = K, card = C }: the host loses power at register access K\n"
                  "of a use, from 1 (C = \"on\"), or host and card do (C = \"off\"); at =\n"
                  "\"flash_file\": while the use creates the card's flash file, after 1 MiB"},
    {"card.faults", "faults of the flash chip"},
};

// Every key of cards.toml. The plain integers are read through `set` with `max`; the others
// by the reader's own code, which checks what the comment says.
const SchemaKey kSchema[] = {
    {"card", "serial", "SerialNumber", [](const CardConfig& c) { return tomlDecimal(c.serial); },
     nullptr, UINT32_MAX, [](CardConfig& c, uint64_t v) { c.serial = static_cast<uint32_t>(v); }},
    {"card", "model", "Model code", [](const CardConfig& c) { return tomlHex(c.model); }, nullptr,
     UINT32_MAX, [](CardConfig& c, uint64_t v) { c.model = static_cast<uint32_t>(v); }},
    {"card", "windows", "NumWindow", [](const CardConfig& c) { return tomlDecimal(c.windows); },
     nullptr, UINT32_MAX, [](CardConfig& c, uint64_t v) { c.windows = static_cast<uint32_t>(v); }},
    {"card", "dma_engines", "NumDmaEngine",
     [](const CardConfig& c) { return tomlDecimal(c.dmaEngines); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.dmaEngines = static_cast<uint32_t>(v); }},
    {"card", "build_date", "BRIDGE_BUILD_DATE register: DD MM YYYY in hex digits",
     [](const CardConfig& c) { return tomlHex8(c.buildDate); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.buildDate = static_cast<uint32_t>(v); }},
    {"card", "build_time", "BRIDGE_BUILD_TIME register: HH MM SS xx",
     [](const CardConfig& c) { return tomlHex8(c.buildTime); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.buildTime = static_cast<uint32_t>(v); }},

    {"card.flash", "type", "TypeName, at most 31 UTF-16 units",
     [](const CardConfig& c) { return tomlBasicString(utf8FromUtf16(c.flashType)); }, nullptr, 0,
     nullptr},
    {"card.flash", "size", "bytes, a power of two from 8 MiB to 64 MiB",
     [](const CardConfig& c) { return tomlHex(c.chip.size); }, nullptr, 0, nullptr},
    {"card.flash", "parameter_blocks",
     "\"none\", \"bottom\" or \"top\": four 32 KiB blocks at that end, 128 KiB elsewhere",
     [](const CardConfig& c) {
         return "\"" + std::string(parameterBlocksName(c.chip.parameterBlocks)) + "\"";
     },
     nullptr, 0, nullptr},
    {"card.flash", "erase_busy", "status reads for which an erase stays busy",
     [](const CardConfig& c) { return tomlDecimal(c.chip.eraseBusy); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.chip.eraseBusy = static_cast<uint32_t>(v); }},
    {"card.flash", "program_busy", "status reads for which a buffered program stays busy",
     [](const CardConfig& c) { return tomlDecimal(c.chip.programBusy); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.chip.programBusy = static_cast<uint32_t>(v); }},
    {"card.flash", "buffer_busy", "status reads after 0xE8 before the write buffer is free",
     [](const CardConfig& c) { return tomlDecimal(c.chip.bufferBusy); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.chip.bufferBusy = static_cast<uint32_t>(v); }},
    {"card.flash", "word_program_us", "typical word program in us, a power of two",
     [](const CardConfig& c) { return tomlDecimal(c.chip.times.wordProgramUs); }, nullptr, 0,
     nullptr},
    {"card.flash", "buffer_program_us", "typical buffered program in us, a power of two",
     [](const CardConfig& c) { return tomlDecimal(c.chip.times.bufferProgramUs); }, nullptr, 0,
     nullptr},
    {"card.flash", "erase_ms", "typical block erase in ms, a power of two; maxima 2x, 4x, 4x",
     [](const CardConfig& c) { return tomlDecimal(c.chip.times.eraseMs); }, nullptr, 0, nullptr},
    {"card.flash", "device_code",
     "the chip's device code; default: that of type, 0x0000 for an unknown type", nullptr, "0x8919",
     0, nullptr},
    {"card.flash", "reported_size", "the size that the driver reports, when not the chip's size",
     nullptr, "0x1000000", 0, nullptr},
    {"card.flash", "reported_parameter_blocks",
     "the layout that the driver reports, when not the chip's", nullptr, "\"top\"", 0, nullptr},
    {"card.flash", "timing",
     "\"counts\": busy for the status reads above; \"clock\": for the typical times on the "
     "card's clock",
     [](const CardConfig& c) {
         return std::string(c.chip.clock.on() ? "\"clock\"" : "\"counts\"");
     },
     nullptr, 0, nullptr},

    {"card.bus", "read_ns", "ns of one read of the window (non-posted)",
     [](const CardConfig& c) { return tomlDecimal(c.chip.clock.readNs); }, nullptr, kMaxAccessNs,
     [](CardConfig& c, uint64_t v) { c.chip.clock.readNs = static_cast<uint32_t>(v); }},
    {"card.bus", "write_ns", "ns of one write of the window (posted)",
     [](const CardConfig& c) { return tomlDecimal(c.chip.clock.writeNs); }, nullptr, kMaxAccessNs,
     [](CardConfig& c, uint64_t v) { c.chip.clock.writeNs = static_cast<uint32_t>(v); }},

    {"card.health", "error", "the error flag (a boolean)",
     [](const CardConfig& c) { return std::string(c.health.error ? "true" : "false"); }, nullptr, 0,
     nullptr},
    {"card.health", "window_errors", "WindowErrors",
     [](const CardConfig& c) { return tomlHex(c.health.windowErrors); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.health.windowErrors = static_cast<uint32_t>(v); }},
    {"card.health", "dma_errors", "DmaErrors",
     [](const CardConfig& c) { return tomlHex(c.health.dmaErrors); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.health.dmaErrors = static_cast<uint32_t>(v); }},
    {"card.health", "direct_master_errors", "DirectMasterErrors",
     [](const CardConfig& c) { return tomlHex(c.health.directMasterErrors); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.health.directMasterErrors = static_cast<uint32_t>(v); }},
    {"card.health", "model_specific_errors", "ModelSpecificErrors, 64 bits",
     [](const CardConfig& c) { return tomlHex(c.health.modelSpecificErrors); }, nullptr, UINT64_MAX,
     [](CardConfig& c, uint64_t v) { c.health.modelSpecificErrors = v; }},

    {"card.fail", kFailKeys[0], "TORVEN_Open and TORVEN_OpenEx", nullptr, "263", 0, nullptr},
    {"card.fail", kFailKeys[1], "TORVEN_GetCardInfo", nullptr, "{ status = 263, call = 2 }", 0,
     nullptr},
    {"card.fail", kFailKeys[2], "TORVEN_MapWindow", nullptr, "265", 0, nullptr},
    {"card.fail", kFailKeys[3], "TORVEN_GetFlashInfoW", nullptr, "{ status = 263, call = 2 }", 0,
     nullptr},
    {"card.fail", kFailKeys[4], "TORVEN_GetFlashBlockInfo", nullptr,
     "{ status = 263, at = 0x820000 }", 0, nullptr},
    {"card.fail", kFailKeys[5], "TORVEN_GetDeviceStatus", nullptr, "263", 0, nullptr},
    {"card.fail", kFailKeys[6], "TORVEN_ClearDeviceErrors", nullptr, "263", 0, nullptr},
    {"card.fail", kFailKeys[7],
     "TORVEN_Close (the handle is closed and the use ended all the same)", nullptr, "263", 0,
     nullptr},
    {"card.fail", "power_cut", "the process ends there, status 99; that access is not made",
     nullptr, "{ at = 5000, card = \"off\" }", 0, nullptr},

    {"card.faults", "erase_error",
     "the erase of the block holding each address ends with the erase-error bit", nullptr,
     "[0x820000]", 0, nullptr},
    {"card.faults", "erase_never_ready", "the erase of that block never finishes", nullptr,
     "[0x840000]", 0, nullptr},
    {"card.faults", "program_error",
     "a buffered program that includes this address fails; its words are not written", nullptr,
     "[0x800400]", 0, nullptr},
    {"card.faults", "buffer_never_ready",
     "after 0xE8 at that block the write buffer never becomes free", nullptr, "[0x880000]", 0,
     nullptr},
    {"card.faults", "program_never_ready", "a buffered program in that block never finishes",
     nullptr, "[0x8a0000]", 0, nullptr},
    {"card.faults", "locked", "that block refuses to unlock", nullptr, "[0x8c0000]", 0, nullptr},
    {"card.faults", "stuck_bits", "in read-array mode these bits of the word read as value",
     nullptr, "[{ at = 0x800010, mask = 0x0100, value = 0 }]", 0, nullptr},
    {"card.faults", "slow_erase",
     "the erase of that block takes ms milliseconds (counts: erase_busy x ms / erase_ms)", nullptr,
     "[{ at = 0x8e0000, ms = 4096 }]", 0, nullptr},
    {"card.faults", "no_query",
     "the chip takes 0x98 as a code it does not know (a sequence error), as a chip of another "
     "command set would: it answers no CFI query",
     nullptr, "true", 0, nullptr},
};

} // namespace

std::string tomlDecimal(uint64_t value) {
    return std::to_string(value);
}

std::string tomlHex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

std::string tomlHex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
    return text;
}

std::string tomlBasicString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(byte));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

const char* failPointKey(FailPoint point) {
    return kFailKeys[static_cast<int>(point)];
}

const char* parameterBlocksName(ParameterBlocks blocks) {
    switch (blocks) {
    case ParameterBlocks::None:
        return "none";
    case ParameterBlocks::Top:
        return "top";
    case ParameterBlocks::Bottom:
    default:
        return "bottom";
    }
}

const SchemaKey* cardsTomlSchema(size_t& count) {
    count = sizeof kSchema / sizeof kSchema[0];
    return kSchema;
}

const SchemaTable* cardsTomlTables(size_t& count) {
    count = sizeof kTables / sizeof kTables[0];
    return kTables;
}

std::string schemaTableHeader(const char* table) {
    return std::string(table) == "card" ? "[[card]]" : "[" + std::string(table) + "]";
}

std::vector<std::string> schemaKeysOf(const std::string& table) {
    std::vector<std::string> keys;
    for (const SchemaKey& key : kSchema) {
        if (table == key.table) {
            keys.emplace_back(key.name);
        }
    }
    // A card's table also holds its sub-tables.
    if (table == "card") {
        for (const SchemaTable& sub : kTables) {
            const std::string name = sub.name;
            if (name.compare(0, 5, "card.") == 0) {
                keys.push_back(name.substr(5));
            }
        }
    }
    return keys;
}

std::string cardsTomlReference() {
    std::string out;
    const CardConfig defaults;
    for (const SchemaTable& table : kTables) {
        out += out.empty() ? "" : "\n";
        std::string header = schemaTableHeader(table.name);
        if (table.comment != nullptr) {
            // The first line beside the header, the others below it.
            const std::string comment = table.comment;
            header.resize(std::max<size_t>(header.size() + 1, 29), ' ');
            size_t start = 0;
            for (size_t end = comment.find('\n'); start != std::string::npos;
                 end = comment.find('\n', start)) {
                header += "# " + comment.substr(start, end - start) + "\n";
                start = end == std::string::npos ? end : end + 1;
            }
            header.pop_back();
        }
        out += header + "\n";
        for (const SchemaKey& key : kSchema) {
            if (std::string(key.table) != table.name) {
                continue;
            }
            std::string line = std::string(key.name) + " = " +
                               (key.write != nullptr ? key.write(defaults) : key.example);
            line.resize(std::max<size_t>(line.size() + 1, 29), ' ');
            out += line + "# " + key.comment + "\n";
        }
    }
    return out;
}

} // namespace torvensim
