// sim: what one simulated card is configured as, the meaning of a card in cards.toml: its
// records, flash chip, health, the driver failures and power cut to inject, the chip's faults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flash_chip.h"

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
// first reset as by torvensim power-cycle (FlashChip::reset); otherwise it runs on. With
// `creatingFlash` (at = "flash_file") the cut comes instead while the use creates the card's
// flash file (the card's first use), once the file's first MiB is written, before any
// register access; a use that finds the file is not cut.
struct PowerCut {
    uint64_t at = 0; // 0: no cut at a register access
    bool cardOff = false;
    bool creatingFlash = false;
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

// What the driver reports of `card`'s flash: its size and its block layout.
uint64_t reportedSize(const CardConfig& card);
ParameterBlocks reportedBlocks(const CardConfig& card);

// The device code that a chip of type `flashType` gives: the chip type table's, or 0x0000 for a
// type that the table does not know.
uint16_t deviceCodeOfType(const std::u16string& flashType);

} // namespace torvensim
