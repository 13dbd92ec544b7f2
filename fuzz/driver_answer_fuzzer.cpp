// fuzz: a whole update by kalvex (updateFlash) against any driver library, with kalvexread's
// check run before it on the same answers: the fuzzer chooses every answer of the driver (the
// card's model, the window, the flash information with its size, each block record by call,
// the status of every call) while the register accesses go to the simulated bridge and chip in
// memory, which a header bit may leave in the middle of a command. check runs first, then
// kalvex on the card that check left, and both are given the same answers call by call.
// Promises checked on every input:
//   - no erase, program, lock or other changing command lands outside the chosen half (a
//     chip too small to hold the half has no inside), and the other half keeps every byte;
//   - check changes nothing at all;
//   - the bridge sees no protocol violation;
//   - a run that ends PASSED (0) leaves the half holding the image;
//   - check's verdict is kalvex's: READY where kalvex gets through its erase pass (its program
//     pass begins, or PASSED), a refusal where it refuses before or inside its erase
//     pass; a refusal of what kalvex's passes would do with the block records on the chip's
//     own blocks (which kalvex takes as they are, getting through its erase pass), and
//     UNDECIDED (a chip that check cannot read without the reset that kalvex makes), promise
//     nothing of kalvex. check ends a command that the chip was left in before it reads it.
//
// Input: a header (chip size and layout, half, model, reported size, image length, the
// statuses of the card-information calls by call, of the window, of the flash-information
// calls by call, the command the chip was left in), then one entry per block-record request: a mode
// byte, and for a made-up record its start and length. When the input runs out every further answer
// is the true one.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridge.h"
#include "bridge_access.h"
#include "bridge_regs.h"
#include "flash_chip.h"
#include "flash_ops.h"
#include "fuzz_input.h"
#include "kalvex.h"
#include "kalvexread.h"
#include "torven.h"

TORVEN_HANDLE hCard = nullptr;
uint32_t hCardIndex = 0;

namespace {

// Reads the fuzzer's bytes in order; 0 once they run out.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t at() const { return at_; }
    void rewind(size_t at) { at_ = at; }
    bool empty() const { return at_ >= size_; }
    uint64_t take(size_t bytes) {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i) {
            v = v << 8 | (at_ < size_ ? data_[at_] : 0);
            ++at_;
        }
        return v;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

const uint32_t kModels[] = {0x101, 0x103, 0x10D, 0x111, 0x104, 0};
const uint64_t kChipSizes[] = {0x800000, 0x1000000, 0x1000000, 0x2000000};
constexpr const char* kImageFile = "image.bin";

// One input's driver, chip and bridge.
struct Run {
    torvensim::ChipConfig config;
    torvensim::ChipState state = {};
    torvensim::Counters counters;
    torvensim::FlashChip* pChip = nullptr;
    torvensim::Bridge* pBridge = nullptr;

    uint32_t model = 0x101;
    uint64_t reportedSize = 0;
    // By call, one more than kalvex makes (the card information twice, the flash
    // information twice), so that a program that asks once more can be given a failure.
    TORVEN_STATUS cardInfoStatus[3] = {};
    TORVEN_STATUS mapStatus = 0;
    TORVEN_STATUS flashInfoStatus[3] = {};
    uint32_t cardInfoCalls = 0;
    uint32_t flashInfoCalls = 0;
    Input* pInput = nullptr;

    uint32_t regionStart = 0;
    uint32_t regionEnd = 0;
    // The decoded bus, for the commands that land outside the half.
    uint32_t ctrl = 0;
    uint32_t page = 0;
    uint16_t data = 0;
    uint64_t outside = 0;
    // Every changing command, and the block-record requests for the half's start: the
    // erase pass asks for it once, the program pass once more (kalvex is past its erase pass).
    uint64_t changing = 0;
    uint32_t startRequests = 0;
};

Run* pRun = nullptr;

// check's verdicts over the run, printed when the fuzzer ends.
struct Verdicts {
    uint64_t ready = 0;
    uint64_t refused = 0;
    uint64_t layout = 0; // of the refusals: what the passes would do with the block records
    uint64_t undecided = 0;
};
Verdicts verdicts;
uint8_t window[BRIDGE_WINDOW_LENGTH];

// A command or data word that changes nothing of the chip's contents or locks.
bool changesNothing(uint16_t word) {
    const uint8_t command = uint8_t(word & 0xFF);
    return command == 0xFF || command == 0x50 || command == 0x70 || command == 0x90 ||
           command == 0x98;
}

void noteWriteCycle(uint32_t address, uint16_t word) {
    Run& r = *pRun;
    const bool bHalfExists = r.config.size >= uint64_t(r.regionEnd) + 1;
    const bool bInside = bHalfExists && address >= r.regionStart && address <= r.regionEnd;
    if (!bInside && !changesNothing(word)) {
        ++r.outside;
    }
    if (!changesNothing(word)) {
        ++r.changing;
    }
}

const BRIDGE_ACCESSORS kAccessors = {
    [](volatile void*, uint32_t offset) { return pRun->pBridge->read32(offset); },
    [](volatile void*, uint32_t offset, uint32_t value) {
        Run& r = *pRun;
        if (offset == FLASH_PAGE) {
            r.page = value & FLASH_PAGE_ADDR;
        } else if (offset == FLASH_CTRL) {
            const bool bRise = (value & FLASH_CTRL_WRITE) != 0 && (r.ctrl & FLASH_CTRL_WRITE) == 0;
            r.ctrl = value;
            if (bRise) {
                noteWriteCycle(r.page | (value & FLASH_CTRL_ADDR), r.data);
            }
        }
        r.pBridge->write32(offset, value);
    },
    [](volatile void*, uint32_t offset) { return pRun->pBridge->read16(offset); },
    [](volatile void*, uint32_t offset, uint16_t value) {
        if (offset == FLASH_DATA) {
            pRun->data = value;
        }
        pRun->pBridge->write16(offset, value);
    },
};

// The waits never last host time here: every reading of their clock is far past the last.
uint64_t jumpingClock() {
    static uint64_t now = 0;
    now += 100 * FLASH_ERASE_MAX_NS;
    return now;
}

TORVEN_STATUS failOrSucceed(uint64_t choice) {
    return choice < 0xE0 ? 0 : TORVEN_STATUS(choice);
}

} // namespace

extern "C" {

TORVEN_STATUS TORVEN_Open(uint32_t, TORVEN_HANDLE*) {
    return TORVEN_STATUS_NO_DEVICE;
}
TORVEN_STATUS TORVEN_OpenEx(uint32_t, uint32_t, uint32_t, TORVEN_HANDLE*) {
    return TORVEN_STATUS_NO_DEVICE;
}
TORVEN_STATUS TORVEN_Close(TORVEN_HANDLE) {
    return 0;
}
TORVEN_STATUS TORVEN_GetCardInfo(TORVEN_HANDLE, TORVEN_CARD_INFO* pInfo) {
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->Model = pRun->model;
    pInfo->SerialNumber = 1000;
    const uint32_t call = pRun->cardInfoCalls++;
    return call < 3 ? pRun->cardInfoStatus[call] : 0;
}
const wchar_t* TORVEN_GetStatusStringW(TORVEN_STATUS, uint32_t) {
    return L"Status of the fuzzed driver";
}
TORVEN_STATUS TORVEN_MapWindow(TORVEN_HANDLE, uint32_t, uint64_t, uint64_t, void** ppAddress) {
    if (pRun->mapStatus != 0) {
        return pRun->mapStatus;
    }
    *ppAddress = window;
    return 0;
}
TORVEN_STATUS TORVEN_GetFlashInfoW(TORVEN_HANDLE, uint32_t, TORVEN_FLASH_INFO* pInfo) {
    // kalvex selects the register access just before its first flash-information call; the
    // fuzzer's bridge takes its place here, before the first register access.
    bridgeUseAccessors(&kAccessors);
    std::memset(pInfo, 0, sizeof *pInfo);
    const char16_t name[] = u"28F128P30T";
    std::memcpy(pInfo->TypeName, name, sizeof name);
    pInfo->Size = pRun->reportedSize;
    const uint32_t call = pRun->flashInfoCalls++;
    return call < 3 ? pRun->flashInfoStatus[call] : 0;
}
TORVEN_STATUS TORVEN_GetFlashBlockInfo(TORVEN_HANDLE, uint32_t, uint64_t location,
                                       TORVEN_FLASH_BLOCK_INFO* pInfo) {
    Run& r = *pRun;
    r.startRequests += location == r.regionStart ? 1 : 0;
    const torvensim::BlockInfo block =
        torvensim::blockAt(r.config.size, r.config.parameterBlocks, location);
    const uint64_t trueStart = location - (location % r.config.size - block.start);
    pInfo->BlockStart = trueStart;
    pInfo->BlockLength = block.length;
    Input& in = *r.pInput;
    if (in.empty()) {
        return 0;
    }
    switch (in.take(1) % 8) {
    case 0: // a failed request
        return TORVEN_STATUS(0x100 + in.take(1));
    case 1: // start and length near the true ones
        pInfo->BlockStart = trueStart + int64_t(int16_t(in.take(2))) * 0x800;
        pInfo->BlockLength = in.take(3) * 0x100;
        return 0;
    case 2: // anything
        pInfo->BlockStart = in.take(8);
        pInfo->BlockLength = in.take(8);
        return 0;
    case 3: // the true start, another length
        pInfo->BlockLength = in.take(4);
        return 0;
    default:
        return 0;
    }
}
TORVEN_STATUS TORVEN_GetDeviceStatus(TORVEN_HANDLE, uint32_t, TORVEN_DEVICE_STATUS*, uint32_t*) {
    return 0;
}
TORVEN_STATUS TORVEN_ClearDeviceErrors(TORVEN_HANDLE) {
    return 0;
}

int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietStart();
    static char folder[] = "/tmp/driver_answer_fuzzer.XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0) {
        fuzz::fail("no scratch folder");
    }
    std::atexit([] {
        std::fprintf(stderr,
                     "check against kalvex: %llu READY, %llu refused (%llu of them the block "
                     "layout), %llu UNDECIDED\n",
                     static_cast<unsigned long long>(verdicts.ready),
                     static_cast<unsigned long long>(verdicts.refused),
                     static_cast<unsigned long long>(verdicts.layout),
                     static_cast<unsigned long long>(verdicts.undecided));
        std::remove(kImageFile);
        rmdir(folder);
    });
    flashUseClock(jumpingClock);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    Input in(bytes, size);
    Run r;
    const uint64_t layout = in.take(1);
    r.config.size = kChipSizes[layout % 4];
    r.config.parameterBlocks = torvensim::ParameterBlocks((layout >> 2) % 3);
    r.config.eraseBusy = 3;
    r.config.programBusy = 2;
    r.config.bufferBusy = 1;
    const int32_t bFailsafe = (layout >> 4) & 1;
    r.regionStart = bFailsafe != 0 ? 0x000000 : 0x800000;
    r.regionEnd = bFailsafe != 0 ? 0x7FFFFF : 0xFFFFFF;
    r.model = kModels[in.take(1) % (sizeof kModels / sizeof kModels[0])];
    switch (in.take(1) % 4) {
    case 0:
        r.reportedSize = r.config.size;
        break;
    case 1:
        r.reportedSize = uint64_t(1) << (20 + in.take(1) % 8); // 1 MiB .. 128 MiB
        break;
    default:
        r.reportedSize = in.take(8);
        break;
    }
    const uint32_t imageSize = uint32_t(in.take(2) % 0x2401);
    for (TORVEN_STATUS& status : r.cardInfoStatus) {
        status = failOrSucceed(in.take(1));
    }
    r.mapStatus = failOrSucceed(in.take(1));
    for (TORVEN_STATUS& status : r.flashInfoStatus) {
        status = failOrSucceed(in.take(1));
    }
    // A chip that a cut write left in the middle of a command: an erase set up, a write
    // buffer asked for, or a buffer count given.
    const uint64_t leftIn = in.take(1);
    r.pInput = &in;
    const size_t answersAt = in.at();

    // The flash before the run: a pattern that differs from erased and from the image, made
    // once per chip size; each run leaves the flash as it found it (below), so that only the
    // half is copied back.
    static std::vector<uint8_t> patterns[4];
    static std::vector<uint8_t> flashes[4];
    const std::vector<uint8_t>& before = patterns[layout % 4];
    std::vector<uint8_t>& flash = flashes[layout % 4];
    if (before.empty()) {
        patterns[layout % 4].resize(r.config.size);
        for (size_t i = 0; i < before.size(); ++i) {
            patterns[layout % 4][i] = uint8_t((i * 131 + (i >> 12)) ^ 0x5A);
        }
        flash = before;
    }
    torvensim::FlashChip chip(r.config, flash.data(), &r.state, r.counters);
    torvensim::Bridge bridge(chip, 0x18122026, 0x09301500, r.counters, [](const char*) {});
    r.pChip = &chip;
    r.pBridge = &bridge;
    pRun = &r;

    std::vector<uint8_t> image(imageSize);
    for (uint32_t i = 0; i < imageSize; ++i) {
        image[i] = uint8_t(i * 7 + 3 + (i >> 8));
    }
    FILE* pFile = std::fopen(kImageFile, "wb");
    if (pFile == nullptr || std::fwrite(image.data(), 1, imageSize, pFile) != imageSize ||
        std::fclose(pFile) != 0) {
        fuzz::fail("cannot write the image file");
    }

    switch (leftIn % 8) {
    case 1:
        chip.write(r.regionStart, 0x20);
        break;
    case 2:
        chip.write(r.regionStart, 0xE8);
        break;
    case 3:
        chip.write(r.regionStart, 0xE8);
        chip.write(r.regionStart, 0x10);
        break;
    default:
        break;
    }

    // check, then kalvex on the card as check left it, each given the answers from the same
    // point of the input and the same statuses call by call.
    bridgeUseAccessors(nullptr);
    hCard = reinterpret_cast<TORVEN_HANDLE>(&r);
    bool bLayout = false;
    const int decision = kalvexreadCheckDecision(L"image.bin", bFailsafe, nullptr, &bLayout);
    bridge.finish();
    if (r.changing != 0 || r.counters.erases != 0 || r.counters.bufferedPrograms != 0) {
        fuzz::fail("check changed the card");
    }
    r.cardInfoCalls = 0;
    r.flashInfoCalls = 0;
    r.startRequests = 0;
    in.rewind(answersAt);
    bridgeUseAccessors(nullptr);
    const int result = updateFlash(L"image.bin", bFailsafe);
    hCard = nullptr;
    bridge.finish();

    const bool bThrough = r.startRequests >= 2 || result == 0;
    if (decision == KALVEXREAD_CHECK_READY && !bThrough) {
        fuzz::fail("check said READY, kalvex refused or stopped in its erase pass");
    }
    if (decision == KALVEXREAD_CHECK_REFUSED && !bLayout && bThrough) {
        fuzz::fail("check refused, kalvex got through its erase pass");
    }
    if (decision == KALVEXREAD_CHECK_READY) {
        ++verdicts.ready;
    } else if (decision == KALVEXREAD_CHECK_REFUSED) {
        ++verdicts.refused;
        verdicts.layout += bLayout ? 1 : 0;
    } else if (decision == KALVEXREAD_CHECK_UNDECIDED) {
        ++verdicts.undecided;
    } else {
        fuzz::fail("check gave no verdict");
    }

    if (r.outside != 0) {
        fuzz::fail("a changing command landed outside the chosen half");
    }
    if (r.counters.protocolViolations != 0) {
        fuzz::fail("the bridge saw a protocol violation");
    }
    const bool bHalfExists = r.config.size >= uint64_t(r.regionEnd) + 1;
    if (bHalfExists) {
        for (uint64_t a = 0; a < r.config.size; a += 0x10000) {
            const bool bInHalf = a >= r.regionStart && a <= r.regionEnd;
            if (!bInHalf && std::memcmp(&flash[a], &before[a], 0x10000) != 0) {
                fuzz::fail("the flash outside the chosen half changed");
            }
        }
    } else if (flash != before) {
        fuzz::fail("a chip too small for the half was changed");
    }
    if (result == 0) {
        if (!bHalfExists) {
            fuzz::fail("PASSED on a chip too small for the half");
        }
        const bool bReversed = r.model == 0x111;
        for (uint32_t i = 0; i < imageSize; ++i) {
            uint8_t expected = image[i];
            if (bReversed) {
                uint8_t v = 0;
                for (int bit = 0; bit < 8; ++bit) {
                    v = uint8_t(v | ((expected >> bit) & 1) << (7 - bit));
                }
                expected = v;
            }
            if (flash[r.regionStart + i] != expected) {
                fuzz::fail("PASSED with the half not holding the image");
            }
        }
    }
    if (bHalfExists) {
        std::memcpy(&flash[r.regionStart], &before[r.regionStart],
                    size_t(r.regionEnd) + 1 - r.regionStart);
    }
    pRun = nullptr;
    return 0;
}

} // extern "C"
