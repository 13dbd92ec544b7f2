// sim: the simulated bridge FPGA's register window; see bridge.h.
#include "bridge.h"

#include <array>
#include <cstdio>
#include <utility>

// Only the register map: the simulator never links the flash engine.
#include "flash/bridge_regs.h"

namespace torvensim {

namespace {

constexpr uint32_t kViolationLogLimit = 20;

// FLASH_CTRL bit 0 and bits 17..23 are never set.
constexpr uint32_t kCtrlReserved = 0x00FE0001;
constexpr uint32_t kDriveBits =
    FLASH_CTRL_DRIVE_DATA | FLASH_CTRL_DRIVE_BUS | FLASH_CTRL_DRIVE_RESET;
constexpr uint32_t kStrobes = FLASH_CTRL_READ | FLASH_CTRL_WRITE;
constexpr uint32_t kSelectAndBus = FLASH_CTRL_SELECT | FLASH_CTRL_DRIVE_BUS;
constexpr uint32_t kReadStrobeHeld = FLASH_CTRL_READ | kSelectAndBus;

// The rules that one FLASH_CTRL value breaks on its own, whatever came before; all but the
// reserved bits are decided by the control bits 24..31 alone.
struct ControlRule {
    const char* what;
    bool (*broken)(uint32_t value);
};

constexpr uint32_t busBits(uint32_t value) {
    return value & FLASH_CTRL_DRIVE_BUS;
}

constexpr ControlRule kControlRules[] = {
    {"one bus-drive bit without the other",
     [](uint32_t v) { return busBits(v) != 0 && busBits(v) != FLASH_CTRL_DRIVE_BUS; }},
    {"strobe without select and bus drive",
     [](uint32_t v) { return (v & kStrobes) != 0 && (v & kSelectAndBus) != kSelectAndBus; }},
    {"select without bus drive",
     [](uint32_t v) { return (v & FLASH_CTRL_SELECT) != 0 && busBits(v) != FLASH_CTRL_DRIVE_BUS; }},
    // Both strobes at once is one fault, whatever the data drive does.
    {"read and write strobes at once", [](uint32_t v) { return (v & kStrobes) == kStrobes; }},
    {"write strobe without data drive",
     [](uint32_t v) {
         return (v & kStrobes) == FLASH_CTRL_WRITE && (v & FLASH_CTRL_DRIVE_DATA) == 0;
     }},
    {"data drive during the read strobe",
     [](uint32_t v) {
         return (v & kStrobes) == FLASH_CTRL_READ && (v & FLASH_CTRL_DRIVE_DATA) != 0;
     }},
    {"reset pulse without reset drive",
     [](uint32_t v) { return (v & FLASH_CTRL_RESET) != 0 && (v & FLASH_CTRL_DRIVE_RESET) == 0; }},
};

// For each value of bits 24..31: whether it breaks any rule, so that the hot path needs one
// look-up and only a wrong value is taken apart.
constexpr std::array<bool, 256> kWrongControlBits = [] {
    std::array<bool, 256> table{};
    for (uint32_t bits = 0; bits < 256; ++bits) {
        for (const ControlRule& rule : kControlRules) {
            table[bits] = table[bits] || rule.broken(bits << 24);
        }
    }
    return table;
}();

constexpr uint8_t kWidth16 = 16;
constexpr uint8_t kWidth32 = 32;

} // namespace

Bridge::Bridge(FlashChip& chip, uint32_t buildDate, uint32_t buildTime, Counters& counters,
               std::function<void(const char*)> log)
    : chip_(chip), buildDate_(buildDate), buildTime_(buildTime), counters_(counters),
      log_(std::move(log)) {}

void Bridge::violation(const char* what, uint32_t offset, uint32_t value) {
    ++counters_.protocolViolations;
    if (logged_ > kViolationLogLimit || !log_) {
        return;
    }
    char line[200];
    if (logged_ == kViolationLogLimit) {
        std::snprintf(line, sizeof line, "further protocol violations are counted, not logged");
    } else {
        std::snprintf(
            line, sizeof line,
            "protocol violation: %s: offset 0x%02x value 0x%08x, bus cycle %llu, "
            "access %llu",
            what, offset, value, static_cast<unsigned long long>(cycles_),
            static_cast<unsigned long long>(counters_.registerReads + counters_.registerWrites));
    }
    ++logged_;
    log_(line);
}

// Every write must be followed at once by a read of the same register at the same width.
// True when this access is that read-back: a read-back of a write that was already counted
// as a violation (wrong width, wrong offset) is not counted again.
bool Bridge::checkReadBack(uint32_t offset, uint8_t width, bool isRead) {
    if (pendingWidth_ == 0) {
        return false;
    }
    const uint8_t pendingWidth = pendingWidth_;
    pendingWidth_ = 0;
    if (isRead && offset == pendingOffset_ && width == pendingWidth) {
        return true;
    }
    violation("write not read back at once", pendingOffset_, pendingValue_);
    return false;
}

uint32_t Bridge::read32(uint32_t offset) {
    ++counters_.registerReads;
    const bool readBack = checkReadBack(offset, kWidth32, true);
    switch (offset) {
    case FLASH_CTRL:
        return ctrl_;
    case FLASH_PAGE:
        return page_;
    case BRIDGE_BUILD_DATE:
        return buildDate_;
    case BRIDGE_BUILD_TIME:
        return buildTime_;
    case FLASH_DATA:
        if (!readBack) {
            violation("FLASH_DATA read at 32 bits", offset, data_);
        }
        return data_;
    default:
        if (!readBack) {
            violation("read outside the registers", offset, 0);
        }
        return 0;
    }
}

uint16_t Bridge::read16(uint32_t offset) {
    ++counters_.registerReads;
    const bool readBack = checkReadBack(offset, kWidth16, true);
    switch (offset) {
    case FLASH_DATA:
        if (readBack) {
            return data_;
        }
        // One chip read per read strobe, taken while the strobe, select and bus drive are
        // held; any other read of FLASH_DATA gives the latched word.
        if ((ctrl_ & kReadStrobeHeld) != kReadStrobeHeld) {
            violation("FLASH_DATA read without the read strobe", offset, data_);
        } else if (readUnderStrobe_) {
            violation("FLASH_DATA read twice under one read strobe", offset, data_);
        } else {
            readUnderStrobe_ = 1;
            data_ = chip_.read((page_ & FLASH_PAGE_ADDR) | (ctrl_ & FLASH_CTRL_ADDR));
        }
        return data_;
    case FLASH_CTRL:
    case FLASH_PAGE:
    case BRIDGE_BUILD_DATE:
    case BRIDGE_BUILD_TIME: {
        const uint32_t value = registerValue(offset);
        if (!readBack) {
            violation("32-bit register read at 16 bits", offset, value);
        }
        return static_cast<uint16_t>(value);
    }
    default:
        if (!readBack) {
            violation("read outside the registers", offset, 0);
        }
        return 0;
    }
}

void Bridge::write32(uint32_t offset, uint32_t value) {
    ++counters_.registerWrites;
    checkReadBack(offset, kWidth32, false);
    pendingOffset_ = offset;
    pendingValue_ = value;
    pendingWidth_ = kWidth32;
    switch (offset) {
    case FLASH_CTRL:
        writeCtrl(value);
        return;
    case FLASH_PAGE:
        writePage(value);
        return;
    case BRIDGE_BUILD_DATE:
    case BRIDGE_BUILD_TIME:
        violation("write to a read-only register", offset, value);
        return;
    case FLASH_DATA:
        violation("FLASH_DATA written at 32 bits", offset, value);
        return;
    default:
        violation("write outside the registers", offset, value);
        return;
    }
}

void Bridge::write16(uint32_t offset, uint16_t value) {
    ++counters_.registerWrites;
    checkReadBack(offset, kWidth16, false);
    pendingOffset_ = offset;
    pendingValue_ = value;
    pendingWidth_ = kWidth16;
    switch (offset) {
    case FLASH_DATA:
        if (ctrl_ & FLASH_CTRL_WRITE) {
            violation("FLASH_DATA changed while the write strobe is held", offset, value);
        }
        data_ = value;
        return;
    case FLASH_CTRL:
    case FLASH_PAGE:
    case BRIDGE_BUILD_DATE:
    case BRIDGE_BUILD_TIME:
        violation("32-bit register written at 16 bits", offset, value);
        return;
    default:
        violation("write outside the registers", offset, value);
        return;
    }
}

void Bridge::writePage(uint32_t value) {
    if (value & ~FLASH_PAGE_ADDR) {
        violation("FLASH_PAGE bits outside 17..25 set", FLASH_PAGE, value);
    }
    if ((ctrl_ & FLASH_CTRL_SELECT) && value != page_) {
        violation("FLASH_PAGE changed while select is held", FLASH_PAGE, value);
    }
    page_ = value;
}

void Bridge::checkControlBits(uint32_t value) {
    if (value & kCtrlReserved) {
        violation("FLASH_CTRL bit 0 or bits 17..23 set", FLASH_CTRL, value);
    }
    for (const ControlRule& rule : kControlRules) {
        if (rule.broken(value)) {
            violation(rule.what, FLASH_CTRL, value);
        }
    }
}

void Bridge::writeCtrl(uint32_t value) {
    const uint32_t old = ctrl_;

    // The control bits alone (bits 24..31) decide most rules: one look-up finds the values
    // that break any, and only those are taken apart.
    if ((value & kCtrlReserved) != 0 || kWrongControlBits[value >> 24]) {
        checkControlBits(value);
    }
    if ((old & FLASH_CTRL_SELECT) && ((old ^ value) & FLASH_CTRL_ADDR)) {
        violation("address changed while select is held", FLASH_CTRL, value);
    }
    if (!(old & FLASH_CTRL_SELECT) && (value & FLASH_CTRL_SELECT) && (value & kStrobes)) {
        violation("select raised together with a strobe", FLASH_CTRL, value);
    }
    if (value & ~old & FLASH_CTRL_READ) {
        readUnderStrobe_ = 0; // a new read strobe
    }

    if (!(old & kDriveBits) && (value & kDriveBits)) {
        ++cycles_;
    }

    // The falling edge of the write strobe is the chip's write cycle.
    if ((old & FLASH_CTRL_WRITE) && !(value & FLASH_CTRL_WRITE) &&
        (old & FLASH_CTRL_WRITE_FRAMING) == FLASH_CTRL_WRITE_FRAMING) {
        if ((value & FLASH_CTRL_WRITE_FRAMING) == FLASH_CTRL_WRITE_FRAMING) {
            chip_.write((page_ & FLASH_PAGE_ADDR) | (old & FLASH_CTRL_ADDR), data_);
        } else {
            violation("write strobe dropped together with select or a drive bit", FLASH_CTRL,
                      value);
        }
    }

    if ((value & FLASH_CTRL_RESET) && !(old & FLASH_CTRL_RESET) &&
        (value & FLASH_CTRL_DRIVE_RESET)) {
        page_ = 0;
        data_ = 0;
        chip_.reset();
    }
    ctrl_ = value;
}

uint32_t Bridge::registerValue(uint32_t offset) const {
    switch (offset) {
    case FLASH_CTRL:
        return ctrl_;
    case FLASH_PAGE:
        return page_;
    case FLASH_DATA:
        return data_;
    case BRIDGE_BUILD_DATE:
        return buildDate_;
    case BRIDGE_BUILD_TIME:
        return buildTime_;
    default:
        return 0;
    }
}

uint64_t Bridge::readOtherWidth(uint32_t offset, uint8_t width) {
    ++counters_.registerReads;
    checkReadBack(offset, width, true);
    violation(width == 8 ? "read at 8 bits" : "read at 64 bits", offset, registerValue(offset));
    const uint64_t value = registerValue(offset);
    return width == 8 ? (value & 0xFF) : value;
}

void Bridge::writeOtherWidth(uint32_t offset, uint8_t width, uint64_t value) {
    ++counters_.registerWrites;
    checkReadBack(offset, width, false);
    pendingOffset_ = offset;
    pendingValue_ = static_cast<uint32_t>(value);
    pendingWidth_ = width;
    violation(width == 8 ? "write at 8 bits" : "write at 64 bits", offset,
              static_cast<uint32_t>(value));
}

void Bridge::finish() {
    if (pendingWidth_ != 0) {
        violation("write not read back at once", pendingOffset_, pendingValue_);
        pendingWidth_ = 0;
    }
    chip_.endUse();
}

} // namespace torvensim
