// torvensim: the simulator's control tool. It works on the files of the simulator directory
// directly, never through the library, and takes a card's lock before it reads or writes the
// card's flash, so it refuses a card that a process has open.
//
//   torvensim [--dir DIR] init --cards N [--serial S,S,...] [--model M,M,...] [--size BYTES]
//   torvensim [--dir DIR] show
//   torvensim [--dir DIR] dump --card N --address A --length L [--out FILE]
//   torvensim [--dir DIR] load --card N --address A FILE
//   torvensim [--dir DIR] stats --card N
//   torvensim [--dir DIR] power-cycle --card N
//
// --dir may also follow the command. Numbers are decimal or 0x hex. Errors go to stderr as
// "torvensim: error: ..." lines; the exit status is 0 on success, 1 on any error. Every command
// first removes the temporary files that writers which died left in the directory (a first
// use killed while it created a flash file), never one that a live process writes.
//
// init makes a fresh directory: it refuses when any card of it is in use, removes the flash
// files, stats and sim.log, and writes cards.toml with N cards of the default settings but
// for their serial numbers (default 1000, 1001, ...), models (default 0x101) and flash size
// (default 0x2000000); a list must have N entries, or one entry for all cards.
// show prints one line per card, e.g.
//   card 0: serial 1000, model 0x101 (Alder-4 PCIe x4), flash 28F256P30B 0x2000000 bytes,
//   parameter blocks bottom, windows 4, dma engines 2        (on one line)
// with "unsupported" for a model that the utility refuses, and, for a chip that differs from
// what the driver reports, ", device code 0x8919", ", reported size 0x1000000 bytes" and
// ", reported parameter blocks top" as cards.toml gives them; a card whose clock is on
// ([card.flash] timing = "clock") has its latencies, typical times and slow erases after that.
// dump writes the bytes to FILE, or prints them as hex, 16 to a line:
//   00800000: ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff
// A card whose flash file does not exist yet reads erased (0xFF); dump creates nothing.
// load stores the file's bytes exactly at the address (an earlier erase and program), creating
// the flash file erased when it is missing. The range of dump and load must lie in the flash.
// stats prints card<N>.stats, the counters of the card's last finished use.
// power-cycle does to the card's flash chip what its reset line does (flash_chip.h): what was
// running is abandoned, partly done, and the chip is left in read-array mode with a clear
// status and every block locked. It prints one line, e.g.
//   power-cycled card 0: abandoned an erase of the block at 0x840000
// ("nothing was running", "abandoned a buffered program ...", "dropped a write buffer being
// loaded ..."). A card whose flash file does not exist yet has no chip state to keep: its
// state file is removed, and nothing is created.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "models.h"
#include "sim_config.h"
#include "sim_files.h"

namespace fs = std::filesystem;
using namespace torvensim;

namespace {

// A failure of a command: its message, printed by main.
struct Failure {
    std::string message;
};

[[noreturn]] void fail(const std::string& message) {
    throw Failure{message};
}

fs::path pathFromArgument(const std::string& text) {
#if defined(_WIN32)
    return fs::u8path(text);
#else
    return fs::path(text);
#endif
}

// Decimal or 0x hex, no sign, within `max`.
uint64_t parseNumber(const std::string& text, const char* what, uint64_t max = UINT64_MAX) {
    size_t i = 0;
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == text.size()) {
        fail(std::string(what) + ": '" + text + "' is not a number");
    }
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit = 16;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        }
        if (digit >= base) {
            fail(std::string(what) + ": '" + text + "' is not a number");
        }
        if (value > (max - digit) / base) {
            fail(std::string(what) + ": " + text + " is too large");
        }
        value = value * base + digit;
    }
    return value;
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

struct Options {
    std::string dir;
    std::string cards;
    std::vector<std::string> serials;
    std::vector<std::string> models;
    std::string size;
    std::string card;
    std::string address;
    std::string length;
    std::string out;
    std::string file;
};

// The simulator directory, rid of the temporary files that writers which died left there.
fs::path directoryOf(const Options& options) {
    fs::path dir;
    if (!options.dir.empty()) {
        dir = pathFromArgument(options.dir);
    } else {
        std::string error;
        if (!simulatorDirectory(dir, error)) {
            fail(error.substr(0, error.find('\n')));
        }
    }
    removeLeftoverTemporaries(dir);
    return dir;
}

SimConfig configOf(const fs::path& dir) {
    SimConfig config;
    std::string error;
    if (loadSimulator(dir, config, error) != SimProblem::None) {
        // The lines name the file, the line and the key; the tool gives its own lead.
        const std::string lead = "torven-sim: ";
        std::string lines;
        size_t start = 0;
        while (start < error.size()) {
            size_t end = error.find('\n', start);
            if (end == std::string::npos) {
                end = error.size();
            }
            std::string line = error.substr(start, end - start);
            if (line.compare(0, lead.size(), lead) == 0) {
                line.erase(0, lead.size());
            }
            lines += (lines.empty() ? "" : "\n") + line;
            start = end + 1;
        }
        fail(lines);
    }
    return config;
}

uint32_t cardIndex(const Options& options, const SimConfig& config, const fs::path& dir) {
    const uint64_t index = parseNumber(options.card, "--card", UINT32_MAX);
    if (index >= config.cards.size()) {
        fail("no card " + std::to_string(index) + " in " + pathUtf8(dir / "cards.toml") + " (" +
             std::to_string(config.cards.size()) + " configured)");
    }
    return static_cast<uint32_t>(index);
}

void lockCard(CardLock& lock, const fs::path& dir, uint32_t index) {
    std::string error;
    SimProblem problem = SimProblem::None;
    switch (lock.acquire(cardFile(dir, index, "lock"), error, problem)) {
    case CardLock::Result::Locked:
        return;
    case CardLock::Result::InUse:
        fail("card " + std::to_string(index) + " is in use by another process");
    case CardLock::Result::Failed:
        fail(error);
    }
}

void checkRange(uint64_t address, uint64_t length, const CardConfig& card, uint32_t index) {
    if (address > card.chip.size || length > card.chip.size - address) {
        fail("the range " + hex(address) + " + " + hex(length) + " lies outside the " +
             hex(card.chip.size) + " bytes of card " + std::to_string(index) + "'s flash");
    }
}

// A list of N numbers, or one for all, or the defaults when empty.
std::vector<uint32_t> listOf(const std::vector<std::string>& texts, const char* what, size_t count,
                             uint32_t first, uint32_t step) {
    std::vector<uint32_t> values;
    if (!texts.empty() && texts.size() != 1 && texts.size() != count) {
        fail(std::string(what) + ": " + std::to_string(texts.size()) + " values for " +
             std::to_string(count) + " cards");
    }
    for (size_t i = 0; i < count; ++i) {
        if (texts.empty()) {
            values.push_back(first + static_cast<uint32_t>(i) * step);
        } else {
            const std::string& text = texts.size() == 1 ? texts[0] : texts[i];
            values.push_back(static_cast<uint32_t>(parseNumber(text, what, UINT32_MAX)));
        }
    }
    return values;
}

bool isSimulatorFile(const std::string& name) {
    if (name == "sim.log") {
        return true;
    }
    if (name.compare(0, 4, "card") != 0) {
        return false;
    }
    size_t i = 4;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
        ++i;
    }
    if (i == 4) {
        return false;
    }
    const std::string rest = name.substr(i);
    return rest == ".flash" || rest == ".stats" || rest == ".chip" ||
           rest.compare(0, 7, ".flash.") == 0 || rest.compare(0, 7, ".stats.") == 0 ||
           rest.compare(0, 6, ".chip.") == 0;
}

void runInit(const Options& options) {
    const uint64_t count = parseNumber(options.cards, "--cards", 256);
    if (count == 0) {
        fail("--cards: at least one card");
    }
    const std::vector<uint32_t> serials = listOf(options.serials, "--serial", count, 1000, 1);
    const std::vector<uint32_t> models = listOf(options.models, "--model", count, 0x101, 0);
    uint64_t size = CardConfig{}.chip.size;
    if (!options.size.empty()) {
        size = parseNumber(options.size, "--size");
        if (size < 0x800000 || size > 0x4000000 || (size & (size - 1)) != 0) {
            fail("--size: must be a power of two from 0x800000 (8 MiB) to 0x4000000 (64 MiB)");
        }
    }
    const fs::path dir = directoryOf(options);
    std::string error;
    if (prepareDirectory(dir, error) != SimProblem::None) {
        fail(error);
    }
    std::error_code failure;
    // Every card that has a lock file must be free; the locks are held until the end.
    std::vector<std::unique_ptr<CardLock>> locks;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, failure)) {
        const std::string name = pathUtf8(entry.path().filename());
        if (name.size() > 9 && name.compare(0, 4, "card") == 0 &&
            name.compare(name.size() - 5, 5, ".lock") == 0) {
            const std::string digits = name.substr(4, name.size() - 9);
            if (digits.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            locks.push_back(std::make_unique<CardLock>());
            lockCard(*locks.back(), dir, static_cast<uint32_t>(std::stoul(digits)));
        }
    }
    if (failure) {
        fail("cannot list " + pathUtf8(dir) + ": " + failure.message());
    }
    std::vector<fs::path> stale;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, failure)) {
        if (isSimulatorFile(pathUtf8(entry.path().filename()))) {
            stale.push_back(entry.path());
        }
    }
    for (const fs::path& file : stale) {
        if (!fs::remove(file, failure) && failure) {
            fail("cannot remove " + pathUtf8(file) + ": " + failure.message());
        }
    }
    std::vector<CardConfig> cards(count);
    for (size_t i = 0; i < count; ++i) {
        cards[i].serial = serials[i];
        cards[i].model = models[i];
        cards[i].chip.size = size;
    }
    if (writeFileAtomically(dir / "cards.toml", cardsTomlText(cards), error) != SimProblem::None) {
        fail(error);
    }
    std::printf("initialised %s with %u card%s\n", pathUtf8(dir).c_str(),
                static_cast<unsigned>(count), count == 1 ? "" : "s");
}

// With the clock on: the card's latencies, the chip's typical times and the slow erases, e.g.
//   , clock: read 1000 ns, write 100 ns, erase 1024 ms, buffered program 2048 us, word
//   program 256 us, slow erase 0x8e0000 4096 ms
// Empty with the busy counts.
std::string clockText(const ChipConfig& chip) {
    if (!chip.clock.on()) {
        return "";
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  ", clock: read %u ns, write %u ns, erase %u ms, buffered program %u us, word "
                  "program %u us",
                  chip.clock.readNs, chip.clock.writeNs, chip.times.eraseMs,
                  chip.times.bufferProgramUs, chip.times.wordProgramUs);
    std::string out = text;
    for (const SlowErase& slow : chip.faults.slowErase) {
        const BlockInfo block = blockAt(chip.size, chip.parameterBlocks, slow.at);
        out += ", slow erase " + hex(block.start) + " " + std::to_string(slow.ms) + " ms";
    }
    return out;
}

void runShow(const Options& options) {
    const fs::path dir = directoryOf(options);
    const SimConfig config = configOf(dir);
    for (size_t i = 0; i < config.cards.size(); ++i) {
        const CardConfig& card = config.cards[i];
        const KALVEX_BOARD* board = kalvexFindBoard(card.model);
        std::string differs;
        if (card.deviceCode) {
            char code[32];
            std::snprintf(code, sizeof code, ", device code 0x%04x", *card.deviceCode);
            differs += code;
        }
        if (card.reportedSize) {
            differs += ", reported size " + hex(*card.reportedSize) + " bytes";
        }
        if (card.reportedBlocks) {
            differs += ", reported parameter blocks " +
                       std::string(parameterBlocksName(*card.reportedBlocks));
        }
        std::printf("card %u: serial %u, model 0x%x (%s), flash %s 0x%llx bytes, parameter "
                    "blocks %s, windows %u, dma engines %u%s%s\n",
                    static_cast<unsigned>(i), card.serial, card.model,
                    board != nullptr ? utf8FromWide(board->pName).c_str() : "unsupported",
                    utf8FromUtf16(card.flashType).c_str(),
                    static_cast<unsigned long long>(card.chip.size),
                    parameterBlocksName(card.chip.parameterBlocks), card.windows, card.dmaEngines,
                    differs.c_str(), clockText(card.chip).c_str());
    }
}

void runDump(const Options& options) {
    const fs::path dir = directoryOf(options);
    const SimConfig config = configOf(dir);
    const uint32_t index = cardIndex(options, config, dir);
    const CardConfig& card = config.cards[index];
    const uint64_t address = parseNumber(options.address, "--address");
    const uint64_t length = parseNumber(options.length, "--length");
    checkRange(address, length, card, index);
    CardLock lock;
    lockCard(lock, dir, index);
    FlashFile flash;
    std::string error;
    std::vector<uint8_t> bytes(static_cast<size_t>(length), 0xFF);
    switch (flash.open(cardFile(dir, index, "flash"), card.chip.size, false, error)) {
    case SimProblem::None:
        std::memcpy(bytes.data(), flash.data() + address, bytes.size());
        if (flash.checkWhole(error) != SimProblem::None) {
            fail(error);
        }
        break;
    case SimProblem::Missing:
        break;
    default:
        fail(error);
    }
    if (!options.out.empty()) {
        const fs::path out = pathFromArgument(options.out);
        std::FILE* file = nullptr;
#if defined(_WIN32)
        file = _wfopen(out.c_str(), L"wb");
#else
        file = std::fopen(out.c_str(), "wb");
#endif
        if (file == nullptr) {
            fail("cannot write " + options.out);
        }
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
        if (std::fclose(file) != 0 || !written) {
            fail("cannot write " + options.out);
        }
        return;
    }
    for (uint64_t offset = 0; offset < length; offset += 16) {
        std::printf("%08llx:", static_cast<unsigned long long>(address + offset));
        for (uint64_t i = offset; i < length && i < offset + 16; ++i) {
            std::printf(" %02x", bytes[static_cast<size_t>(i)]);
        }
        std::printf("\n");
    }
}

void runLoad(const Options& options) {
    const fs::path dir = directoryOf(options);
    const SimConfig config = configOf(dir);
    const uint32_t index = cardIndex(options, config, dir);
    const CardConfig& card = config.cards[index];
    const uint64_t address = parseNumber(options.address, "--address");
    std::string contents;
    if (!readWholeFile(pathFromArgument(options.file), contents)) {
        fail("cannot read " + options.file);
    }
    checkRange(address, contents.size(), card, index);
    CardLock lock;
    lockCard(lock, dir, index);
    FlashFile flash;
    std::string error;
    if (flash.open(cardFile(dir, index, "flash"), card.chip.size, true, error) !=
        SimProblem::None) {
        fail(error);
    }
    std::memcpy(flash.data() + address, contents.data(), contents.size());
    if (flash.checkWhole(error) != SimProblem::None) {
        fail(error);
    }
    std::printf("loaded %llu bytes into card %u at %s\n",
                static_cast<unsigned long long>(contents.size()), index, hex(address).c_str());
}

void runStats(const Options& options) {
    const fs::path dir = directoryOf(options);
    const uint64_t index = parseNumber(options.card, "--card", UINT32_MAX);
    std::string text;
    std::string error;
    switch (readSimulatorFile(cardFile(dir, static_cast<uint32_t>(index), "stats"), text, error)) {
    case SimProblem::None:
        break;
    case SimProblem::Missing:
        fail("no finished use of card " + std::to_string(index) + " is recorded in " +
             pathUtf8(dir));
    default:
        fail(error);
    }
    std::fputs(text.c_str(), stdout);
}

void runPowerCycle(const Options& options) {
    const fs::path dir = directoryOf(options);
    const SimConfig config = configOf(dir);
    const uint32_t index = cardIndex(options, config, dir);
    const CardConfig& card = config.cards[index];
    CardLock lock;
    lockCard(lock, dir, index);
    const fs::path stateFile = cardFile(dir, index, "chip");
    FlashFile flash;
    std::string error;
    switch (flash.open(cardFile(dir, index, "flash"), card.chip.size, false, error)) {
    case SimProblem::None:
        break;
    case SimProblem::Missing: {
        std::error_code failure;
        if (!fs::remove(stateFile, failure) && failure) {
            fail("cannot remove " + pathUtf8(stateFile) + ": " + failure.message());
        }
        std::printf("power-cycled card %u: nothing was running\n", index);
        return;
    }
    default:
        fail(error);
    }
    FlashFile stateMapping;
    std::string note;
    if (openChipStateFile(stateMapping, stateFile, note, error) != SimProblem::None) {
        fail(error);
    }
    Counters counters;
    FlashChip chip(card.chip, flash.data(), reinterpret_cast<ChipState*>(stateMapping.data()),
                   counters);
    const FlashChip::Abandoned abandoned = chip.reset();
    if (flash.checkWhole(error) != SimProblem::None ||
        stateMapping.checkWhole(error) != SimProblem::None) {
        fail(error);
    }
    std::string what = "nothing was running";
    const std::string block = " of the block at " + hex(abandoned.blockStart);
    switch (abandoned.operation) {
    case FlashChip::Operation::Erase:
        what = "abandoned an erase" + block;
        break;
    case FlashChip::Operation::Program:
        what = "abandoned a buffered program" + block;
        break;
    case FlashChip::Operation::Buffer:
        what = "abandoned the wait for the write buffer" + block;
        break;
    case FlashChip::Operation::Word:
        what = "abandoned a word program" + block;
        break;
    case FlashChip::Operation::None:
        if (abandoned.loading) {
            what = "dropped a write buffer being loaded" + block;
        }
        break;
    }
    std::printf("power-cycled card %u: %s\n", index, what.c_str());
}

int run(std::vector<std::string> args) {
    CLI::App app{"Control tool of the simulated TORVEN cards and their simulator directory",
                 "torvensim"};
    app.require_subcommand(1);
    app.fallthrough();
    Options options;
    app.add_option("--dir", options.dir,
                   "Simulator directory (default: TORVEN_SIM_DIR, else the user's state folder)")
        ->type_name("DIR");

    CLI::App* init = app.add_subcommand("init", "Make a fresh simulator directory with N cards");
    init->add_option("--cards", options.cards, "Number of cards")->type_name("NUMBER")->required();
    init->add_option("--serial", options.serials, "Serial numbers, comma-separated")
        ->type_name("NUMBER,...")
        ->delimiter(',');
    init->add_option("--model", options.models, "Model codes, comma-separated")
        ->type_name("NUMBER,...")
        ->delimiter(',');
    init->add_option("--size", options.size, "Flash size in bytes of every card")
        ->type_name("NUMBER");

    CLI::App* show = app.add_subcommand("show", "Show the cards as configured");

    CLI::App* dump =
        app.add_subcommand("dump", "Write a range of a card's flash to a file or as hex");
    dump->add_option("--card", options.card, "Card index")->type_name("NUMBER")->required();
    dump->add_option("--address", options.address, "First flash byte address")
        ->type_name("NUMBER")
        ->required();
    dump->add_option("--length", options.length, "Number of bytes")
        ->type_name("NUMBER")
        ->required();
    dump->add_option("--out", options.out, "File to write the bytes to (default: hex on stdout)")
        ->type_name("FILE");

    CLI::App* load = app.add_subcommand("load", "Store a file's bytes into a card's flash");
    load->add_option("--card", options.card, "Card index")->type_name("NUMBER")->required();
    load->add_option("--address", options.address, "Flash byte address of the first byte")
        ->type_name("NUMBER")
        ->required();
    load->add_option("file", options.file, "File whose bytes are stored")
        ->type_name("FILE")
        ->required();

    CLI::App* stats =
        app.add_subcommand("stats", "Show the counters of a card's last finished use");
    stats->add_option("--card", options.card, "Card index")->type_name("NUMBER")->required();

    CLI::App* powerCycle = app.add_subcommand(
        "power-cycle", "Reset a card's flash chip as its reset line or a power cycle does");
    powerCycle->add_option("--card", options.card, "Card index")->type_name("NUMBER")->required();

    try {
        std::reverse(args.begin(), args.end());
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 1;
    }
    try {
        if (init->parsed()) {
            runInit(options);
        } else if (show->parsed()) {
            runShow(options);
        } else if (dump->parsed()) {
            runDump(options);
        } else if (load->parsed()) {
            runLoad(options);
        } else if (stats->parsed()) {
            runStats(options);
        } else if (powerCycle->parsed()) {
            runPowerCycle(options);
        }
    } catch (const Failure& failure) {
        std::fflush(stdout);
        std::string text = failure.message;
        size_t start = 0;
        while (start <= text.size()) {
            const size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            std::fprintf(stderr, "torvensim: error: %s\n", line.c_str());
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "torvensim: error: %s\n", e.what());
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

#if defined(_WIN32)
// The argument copies are made before run() catches anything: a failure there ends the
// program the same way.
int wmain(int argc, wchar_t** argv) {
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) {
            args.push_back(utf8FromWide(argv[i]));
        }
        return run(std::move(args));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "torvensim: error: %s\n", e.what());
        return 1;
    }
}
#else
int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "torvensim: error: %s\n", e.what());
        return 1;
    }
}
#endif
