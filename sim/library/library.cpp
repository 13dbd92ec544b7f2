// sim: the simulated driver library (libtorven.so / torven.dll): the ten functions of
// torven.h for the cards of cards.toml, the register-window entry points and the test face.
//
// Behaviour that callers can rely on beyond torven.h:
//   - The simulator directory is found at the first open (until torvenSimReset). cards.toml
//     is read anew at every open of a card that has no open handle in this process, as a
//     driver finds the device anew; the handles of a card keep the configuration that its
//     first open read, until its last close. A configuration that cannot be read or is
//     invalid is reported to stderr and sim.log (once while the report stays the same), and
//     the open fails with TORVEN_SIM_STATUS_INVALID_CONFIG, or with the status of the
//     refused file (sim_files.h: a symbolic link, not a regular file, access denied, ...).
//   - Open and OpenEx with probe flag 0 open the card for use; OpenEx wants flags 0. The
//     first use handle of a card takes the card's lock (TORVEN_SIM_STATUS_IN_USE when
//     another process holds it) and maps card<N>.flash (created erased when missing); the
//     last close of a use handle writes card<N>.stats, when the window was mapped during the
//     use, and releases the lock. A flash file that is removed or replaced during a use is
//     reported by that last close (TORVEN_SIM_STATUS_FLASH_REPLACED and a sim.log line: what
//     the use programmed is not in the new file); the next use maps the file at the name.
//     So is one truncated (made shorter or longer) during the use; on Linux the accesses that
//     run into its missing part go to memory of their own instead of ending the process
//     (SIGBUS). A truncated card<N>.chip gives TORVEN_SIM_STATUS_FILE_ERROR at the last close.
//   - OpenEx with probe flag 1 (the serial-number search) only reads the card: it takes no
//     lock, touches no file of the card, and MapWindow on its handle gives
//     TORVEN_SIM_STATUS_PROBE_HANDLE; every other call works as on a use handle.
//   - A failed open stores a null handle. Index >= number of cards: 261. Within a process a
//     card may be open through several handles at once.
//   - A handle is a number never given out twice in a process; one that is not open (closed,
//     never opened, or from before torvenSimReset) gets TORVEN_SIM_STATUS_INVALID_HANDLE.
//     Null out pointers and unsupported arguments (a flash index other than 0, a window other
//     than 2 / offset 0 / length 0x1000, a location at or past the flash size, flags of
//     GetDeviceStatus other than 0) get TORVEN_SIM_STATUS_INVALID_ARGUMENT. Handles are
//     checked first, then arguments, then [card.fail].
//   - [card.fail]: the rule of a function fails its calls for that card with its status (and
//     does nothing else). `call = N` fails only the Nth call in this process (counted over all
//     handles and uses of the card, from 1, until torvenSimReset, whatever configuration a
//     reopen reads). With `at = A`, flash_block_info fails only for locations in the block
//     that holds A, and `call` counts only those calls. Given fields of a record instead
//     (flash_block_info's start and length, flash_info's size), the chosen calls succeed with
//     them. power_cut ends the process at one register access of a use (sim_window.h), or
//     with at = "flash_file" while the use creates the card's flash file.
//   - The first use in a process removes the temporary files of the simulator directory that
//     writers which died left behind (sim_temporary.h), never one that a live process writes.
//   - GetFlashInfoW and GetFlashBlockInfo report the size and the block layout of [card.flash]
//     reported_size and reported_parameter_blocks when they are given (a driver that is wrong
//     about its chip), else the chip's own.
//   - Health: [card.health] as configured (error gives the flag; the masks are reported even
//     when it is false) until TORVEN_ClearDeviceErrors succeeds; from then on, for the rest of
//     the process (until torvenSimReset), everything reads 0.
//   - GetStatusStringW gives the same text for bLongText 0 and 1.
//   - A use maps card<N>.flash and card<N>.chip at its first open and unmaps them at its last
//     close, so that between uses the files can be removed or replaced (torvensim init) on
//     every system. The flash chip is made over the two mappings at the first open of each
//     use; its state is card<N>.chip, which outlives the use and the process, so the next use
//     finds the chip as the last one left it. A chip state that does not fit the card starts
//     at power-up, with a line in sim.log.
//   - The register window (sim_window.h) is made at the card's first use and kept for the
//     whole process; each use gets a new bridge in it, and an access while the card is closed
//     is a counted, logged protocol violation, never a touch of a chip that is gone. Built
//     with TORVEN_SIM_TRAPPED_WINDOW, MapWindow hands out a trapped page and the four window
//     accessors are not exported.
//   - No exception leaves the library: an allocation failure gives 259, any other 265.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "bridge.h"
#include "flash_chip.h"
#include "sim_config.h"
#include "sim_files.h"
#include "sim_window.h"
#include "torven_sim.h"
#if defined(TORVEN_SIM_TRAPPED_WINDOW)
#include "trap_window.h"
#endif

namespace fs = std::filesystem;
using namespace torvensim;

namespace {

constexpr uint32_t kWindowIndex = 2;
constexpr uint64_t kWindowBytes = 0x1000;

// One card as this process sees it.
struct Card {
    CardConfig config; // what the first open of the card's current handles read
    FlashFile flash;
    FlashFile chipState;
    std::unique_ptr<Counters> counters;
    std::unique_ptr<FlashChip> chip;
    CardLock lock;
    SimWindow* window = nullptr; // made at the first use, never freed (sim_window.h)
    uint32_t openHandles = 0;    // probe and use handles
    uint32_t useHandles = 0;
    bool windowMapped = false; // during the current use
    uint32_t calls[kFailPointCount] = {};
    bool healthCleared = false;
};

struct OpenHandle {
    uint32_t index;
    bool probe;
};

struct Library {
    std::mutex mutex;
    fs::path dir;
    bool valid = false;     // the last load of cards.toml succeeded
    std::string lastReport; // the last configuration problem reported
    bool textRead = false;  // `text` is the cards.toml that was parsed last
    std::string text;
    TORVEN_STATUS textStatus = 0; // what parsing it gave
    SimConfig config;             // the last configuration loaded
    std::vector<std::unique_ptr<Card>> cards;
    std::map<uintptr_t, OpenHandle> handles; // handle value -> card
    uintptr_t nextHandle = 0x7000;
    std::string trace;
    std::string traceCopy;         // what torvenSimTrace returned last
    bool leftoversRemoved = false; // this process's first use has removed them (sim_temporary.h)
};

// Never destroyed: handles may be used by other libraries' destructors at exit, and the OS
// drops the mappings and locks with the process.
Library& library() {
    static Library* instance = new Library;
    return *instance;
}

// GCC names the C library's own printf archetype gnu_printf (on mingw, printf would be the
// Microsoft one); clang knows only printf.
#if defined(__clang__)
void addTrace(Library& lib, const char* format, ...) __attribute__((format(printf, 2, 3)));
#else
void addTrace(Library& lib, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
#endif
void addTrace(Library& lib, const char* format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    try {
        lib.trace += line;
        lib.trace += '\n';
    } catch (...) {
        // A trace line lost for want of memory is not worth failing the call.
    }
}

// The status of an open refused for `problem`.
TORVEN_STATUS statusOf(SimProblem problem) {
    switch (problem) {
    case SimProblem::None:
        return TORVEN_STATUS_SUCCESS;
    case SimProblem::InvalidConfig:
        return TORVEN_SIM_STATUS_INVALID_CONFIG;
    case SimProblem::AccessDenied:
        return TORVEN_SIM_STATUS_FILE_ACCESS_DENIED;
    case SimProblem::NotRegular:
        return TORVEN_SIM_STATUS_FILE_NOT_REGULAR;
    case SimProblem::SymbolicLink:
        return TORVEN_SIM_STATUS_FILE_SYMLINK;
    case SimProblem::WrongSize:
        return TORVEN_SIM_STATUS_FLASH_WRONG_SIZE;
    case SimProblem::NoSpace:
        return TORVEN_SIM_STATUS_NO_SPACE;
    case SimProblem::Linked:
        return TORVEN_SIM_STATUS_FILE_LINKED;
    case SimProblem::Missing:
    case SimProblem::Replaced:
    case SimProblem::FileError:
    default:
        return TORVEN_SIM_STATUS_FILE_ERROR;
    }
}

// Reads cards.toml anew; a failure is reported to stderr and sim.log unless it is the one
// reported last.
TORVEN_STATUS loadConfig(Library& lib) {
    std::string error;
    if (lib.dir.empty() && !simulatorDirectory(lib.dir, error)) {
        lib.dir.clear();
        if (error != lib.lastReport) {
            std::fputs(error.c_str(), stderr);
            lib.lastReport = error;
        }
        lib.valid = false;
        return TORVEN_SIM_STATUS_INVALID_CONFIG;
    }
    // Parsing is what costs (a serial search opens up to 256 cards): a text that is the one
    // read last keeps what it gave.
    std::string text;
    SimProblem problem = readConfigText(lib.dir, text, error);
    if (problem == SimProblem::None && lib.textRead && text == lib.text) {
        return lib.textStatus;
    }
    SimConfig config;
    if (problem == SimProblem::None) {
        lib.text = std::move(text);
        lib.textRead = true;
        problem = parseSimulatorConfig(lib.dir, lib.text, config, error);
        lib.textStatus = statusOf(problem);
    } else {
        lib.textRead = false;
    }
    if (problem != SimProblem::None) {
        if (error != lib.lastReport) {
            std::fputs(error.c_str(), stderr);
            appendLog(lib.dir, error);
            lib.lastReport = error;
        }
        lib.valid = false;
        return statusOf(problem);
    }
    lib.lastReport.clear();
    lib.config = std::move(config);
    while (lib.cards.size() < lib.config.cards.size()) {
        lib.cards.push_back(std::make_unique<Card>());
    }
    lib.valid = true;
    return TORVEN_STATUS_SUCCESS;
}

void reportProblem(Library& lib, uint32_t index, const std::string& what) {
    const std::string line = "torven-sim: card " + std::to_string(index) + ": " + what + "\n";
    std::fputs(line.c_str(), stderr);
    appendLog(lib.dir, line);
}

// The first use handle of a card: its lock, its flash file and chip, its window.
TORVEN_STATUS beginUse(Library& lib, uint32_t index) {
    Card& card = *lib.cards[index];
    const CardConfig& config = card.config;
    // The temporary files that processes which died while writing them left behind, once a
    // process: a first use killed while it created a flash file leaves all of it there.
    if (!lib.leftoversRemoved) {
        removeLeftoverTemporaries(lib.dir);
        lib.leftoversRemoved = true;
    }
    std::string error;
    SimProblem problem = SimProblem::None;
    switch (card.lock.acquire(cardFile(lib.dir, index, "lock"), error, problem)) {
    case CardLock::Result::Locked:
        break;
    case CardLock::Result::InUse:
        return TORVEN_SIM_STATUS_IN_USE;
    case CardLock::Result::Failed:
        reportProblem(lib, index, error);
        return statusOf(problem);
    }
    // Every use maps the files that are at the names now, as a driver maps the device anew.
    const auto whileCreating = [&config] {
        if (config.powerCut.creatingFlash) {
            endProcessAtPowerCut();
        }
    };
    problem = card.flash.open(cardFile(lib.dir, index, "flash"), config.chip.size, true, error,
                              whileCreating);
    if (problem != SimProblem::None) {
        reportProblem(lib, index, error);
        card.lock.release();
        return statusOf(problem);
    }
    const fs::path stateFile = cardFile(lib.dir, index, "chip");
    std::string note;
    problem = openChipStateFile(card.chipState, stateFile, note, error);
    if (problem != SimProblem::None) {
        reportProblem(lib, index, error);
        card.flash.close();
        card.lock.release();
        return statusOf(problem);
    }
    auto* state = reinterpret_cast<ChipState*>(card.chipState.data());
    const bool written = state->magic != 0;
    card.counters = std::make_unique<Counters>();
    card.chip = std::make_unique<FlashChip>(config.chip, card.flash.data(), state, *card.counters);
    if (note.empty() && written && !card.chip->resumed()) {
        note = pathUtf8(stateFile) + " does not fit this card's chip: the chip starts at "
                                     "power-up";
    }
    if (!note.empty()) {
        appendLog(lib.dir, "torven-sim: card " + std::to_string(index) + ": " + note + "\n");
    }
    *card.counters = Counters{};
    card.windowMapped = false;
    card.window = SimWindow::forCard(index);
    if (card.window == nullptr) {
        reportProblem(lib, index, "no memory for the register window");
        card.chip.reset();
        card.chipState.close();
        card.flash.close();
        card.lock.release();
        return TORVEN_STATUS_NO_MEMORY;
    }
    card.window->begin(*card.chip, config, *card.counters, lib.dir);
    return TORVEN_STATUS_SUCCESS;
}

// The last close of a use: the bridge's last check, the flash file's, the stats, the lock.
TORVEN_STATUS endUse(Library& lib, uint32_t index) {
    Card& card = *lib.cards[index];
    TORVEN_STATUS status = TORVEN_STATUS_SUCCESS;
    if (card.window != nullptr) {
        card.window->end(card.windowMapped);
    }
    std::string error;
    if (card.flash.checkStillThere(error) != SimProblem::None) {
        reportProblem(lib, index, error + ": what this use programmed is not in the flash file");
        status = TORVEN_SIM_STATUS_FLASH_REPLACED;
    }
    if (card.chipState.checkWhole(error) != SimProblem::None) {
        reportProblem(lib, index, error + ": the chip's state of this use is lost");
        if (status == TORVEN_STATUS_SUCCESS) {
            status = TORVEN_SIM_STATUS_FILE_ERROR;
        }
    }
    if (card.windowMapped && card.counters) {
        const SimProblem problem = writeFileAtomically(cardFile(lib.dir, index, "stats"),
                                                       statsText(*card.counters), error);
        if (problem != SimProblem::None) {
            reportProblem(lib, index, error);
            if (status == TORVEN_STATUS_SUCCESS) {
                status = statusOf(problem);
            }
        }
    }
    card.windowMapped = false;
    card.chip.reset();
    card.chipState.close();
    card.flash.close();
    card.lock.release();
    return status;
}

// [card.fail]: true, with `status`, when this call is to fail.
bool injected(Library& lib, uint32_t index, FailPoint point, TORVEN_STATUS& status,
              uint64_t location = 0) {
    const CardConfig& config = lib.cards[index]->config;
    const FailRule& rule = config.fail[static_cast<int>(point)];
    if (rule.at) {
        const BlockInfo wanted = blockAt(reportedSize(config), reportedBlocks(config), *rule.at);
        if (location < wanted.start || location >= wanted.start + wanted.length) {
            return false;
        }
    }
    const uint32_t call = ++lib.cards[index]->calls[static_cast<int>(point)];
    if (!rule.enabled || (rule.call != 0 && call != rule.call)) {
        return false;
    }
    status = rule.status;
    return true;
}

// The card index of an open handle, or -1.
int cardOf(Library& lib, TORVEN_HANDLE hCard) {
    const auto found = lib.handles.find(reinterpret_cast<uintptr_t>(hCard));
    return found == lib.handles.end() ? -1 : static_cast<int>(found->second.index);
}

// "N" or "?" for the trace.
std::string traceIndex(int index) {
    return index < 0 ? "?" : std::to_string(index);
}

template <typename F> TORVEN_STATUS guarded(F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return TORVEN_STATUS_NO_MEMORY;
    } catch (...) {
        return TORVEN_STATUS_IO_ERROR;
    }
}

TORVEN_STATUS openCard(const char* name, uint32_t index, const uint32_t* pProbe, uint32_t flags,
                       TORVEN_HANDLE* phCard) {
    Library& lib = library();
    std::lock_guard<std::mutex> hold(lib.mutex);
    TORVEN_STATUS status = guarded([&]() -> TORVEN_STATUS {
        if (phCard == nullptr || flags != 0) {
            return TORVEN_SIM_STATUS_INVALID_ARGUMENT;
        }
        *phCard = nullptr;
        const bool probe = pProbe != nullptr && *pProbe != 0;
        // A card without open handles is found anew: the current cards.toml.
        if (index >= lib.cards.size() || lib.cards[index]->openHandles == 0) {
            const TORVEN_STATUS loaded = loadConfig(lib);
            if (loaded != TORVEN_STATUS_SUCCESS) {
                return loaded;
            }
            if (index >= lib.config.cards.size()) {
                return TORVEN_STATUS_NO_DEVICE;
            }
            lib.cards[index]->config = lib.config.cards[index];
        }
        TORVEN_STATUS failure = 0;
        if (injected(lib, index, FailPoint::Open, failure)) {
            return failure;
        }
        Card& card = *lib.cards[index];
        if (!probe && card.useHandles == 0) {
            const TORVEN_STATUS began = beginUse(lib, index);
            if (began != TORVEN_STATUS_SUCCESS) {
                return began;
            }
        }
        ++card.openHandles;
        if (!probe) {
            ++card.useHandles;
        }
        const uintptr_t handle = lib.nextHandle;
        lib.nextHandle += 0x10;
        lib.handles[handle] = OpenHandle{index, probe};
        *phCard = reinterpret_cast<TORVEN_HANDLE>(handle);
        return TORVEN_STATUS_SUCCESS;
    });
    if (pProbe != nullptr) {
        addTrace(lib, "%s %u %u -> %u", name, index, *pProbe, status);
    } else {
        addTrace(lib, "%s %u -> %u", name, index, status);
    }
    return status;
}

// The common frame of the calls on a handle: lock, handle check, trace line.
template <typename F>
TORVEN_STATUS onHandle(const char* name, TORVEN_HANDLE hCard, const std::string& extra, F&& body) {
    Library& lib = library();
    std::lock_guard<std::mutex> hold(lib.mutex);
    const int index = cardOf(lib, hCard);
    TORVEN_STATUS status = TORVEN_SIM_STATUS_INVALID_HANDLE;
    if (index >= 0) {
        status =
            guarded([&]() -> TORVEN_STATUS { return body(lib, static_cast<uint32_t>(index)); });
    }
    addTrace(lib, "%s %s%s -> %u", name, traceIndex(index).c_str(), extra.c_str(), status);
    return status;
}

const wchar_t* knownStatusText(TORVEN_STATUS status) {
    switch (status) {
    case TORVEN_STATUS_SUCCESS:
        return L"Success";
    case TORVEN_STATUS_NO_MEMORY:
        return L"Insufficient memory";
    case TORVEN_STATUS_NO_DEVICE:
        return L"No such device";
    case TORVEN_STATUS_FILE_NOT_FOUND:
        return L"File not found";
    case TORVEN_STATUS_HARDWARE_ERROR:
        return L"Hardware error";
    case TORVEN_STATUS_IO_ERROR:
        return L"I/O error";
    case TORVEN_SIM_STATUS_INVALID_HANDLE:
        return L"Invalid handle";
    case TORVEN_SIM_STATUS_INVALID_ARGUMENT:
        return L"Invalid argument";
    case TORVEN_SIM_STATUS_IN_USE:
        return L"Device is in use by another process";
    case TORVEN_SIM_STATUS_INVALID_CONFIG:
        return L"Simulator configuration is invalid (see sim.log)";
    case TORVEN_SIM_STATUS_FILE_ACCESS_DENIED:
        return L"Simulator file access denied (see sim.log)";
    case TORVEN_SIM_STATUS_FILE_NOT_REGULAR:
        return L"Simulator file is not a regular file (see sim.log)";
    case TORVEN_SIM_STATUS_FILE_SYMLINK:
        return L"Simulator file is a symbolic link (see sim.log)";
    case TORVEN_SIM_STATUS_FLASH_WRONG_SIZE:
        return L"Simulator flash file has the wrong size (see sim.log)";
    case TORVEN_SIM_STATUS_NO_SPACE:
        return L"No space left for a simulator file (see sim.log)";
    case TORVEN_SIM_STATUS_FILE_ERROR:
        return L"Simulator file cannot be used (see sim.log)";
    case TORVEN_SIM_STATUS_FLASH_REPLACED:
        return L"Simulator flash file was removed or replaced while in use (see sim.log)";
    case TORVEN_SIM_STATUS_PROBE_HANDLE:
        return L"Handle is open for probing only";
    case TORVEN_SIM_STATUS_FILE_LINKED:
        return L"Simulator file has other links (see sim.log)";
    case TORVEN_SIM_STATUS_TRAP_REPLACED:
        return L"Register window's fault handler was replaced (see sim.log)";
    default:
        return nullptr;
    }
}

} // namespace

extern "C" {

TORVEN_API TORVEN_STATUS TORVEN_Open(uint32_t index, TORVEN_HANDLE* phCard) {
    return openCard("Open", index, nullptr, 0, phCard);
}

TORVEN_API TORVEN_STATUS TORVEN_OpenEx(uint32_t index, uint32_t bProbe, uint32_t flags,
                                       TORVEN_HANDLE* phCard) {
    return openCard("OpenEx", index, &bProbe, flags, phCard);
}

TORVEN_API TORVEN_STATUS TORVEN_Close(TORVEN_HANDLE hCard) {
    return onHandle("Close", hCard, "", [&](Library& lib, uint32_t index) -> TORVEN_STATUS {
        const auto found = lib.handles.find(reinterpret_cast<uintptr_t>(hCard));
        const bool probe = found->second.probe;
        lib.handles.erase(found);
        Card& card = *lib.cards[index];
        --card.openHandles;
        TORVEN_STATUS st = TORVEN_STATUS_SUCCESS;
        if (!probe && --card.useHandles == 0) {
            st = endUse(lib, index);
        }
        // An injected failure of the close: the handle is closed and the use ended all the
        // same, as a close that found the card's state lost would.
        TORVEN_STATUS failure = 0;
        if (injected(lib, index, FailPoint::Close, failure) && st == TORVEN_STATUS_SUCCESS) {
            return failure;
        }
        return st;
    });
}

TORVEN_API TORVEN_STATUS TORVEN_GetCardInfo(TORVEN_HANDLE hCard, TORVEN_CARD_INFO* pInfo) {
    return onHandle("GetCardInfo", hCard, "", [&](Library& lib, uint32_t index) {
        if (pInfo == nullptr) {
            return TORVEN_SIM_STATUS_INVALID_ARGUMENT;
        }
        TORVEN_STATUS failure = 0;
        if (injected(lib, index, FailPoint::CardInfo, failure)) {
            return failure;
        }
        const CardConfig& config = lib.cards[index]->config;
        std::memset(pInfo, 0, sizeof *pInfo);
        pInfo->SerialNumber = config.serial;
        pInfo->Model = config.model;
        pInfo->NumDmaEngine = config.dmaEngines;
        pInfo->NumWindow = config.windows;
        return TORVEN_STATUS_SUCCESS;
    });
}

TORVEN_API const wchar_t* TORVEN_GetStatusStringW(TORVEN_STATUS status, uint32_t bLongText) {
    (void)bLongText;
    const wchar_t* known = knownStatusText(status);
    if (known != nullptr) {
        return known;
    }
    thread_local wchar_t text[40];
    std::swprintf(text, sizeof text / sizeof text[0], L"Unknown status 0x%x", status);
    return text;
}

TORVEN_API TORVEN_STATUS TORVEN_MapWindow(TORVEN_HANDLE hCard, uint32_t window, uint64_t offset,
                                          uint64_t length, void** ppAddress) {
    return onHandle("MapWindow", hCard, "", [&](Library& lib, uint32_t index) {
        if (ppAddress == nullptr || window != kWindowIndex || offset != 0 ||
            length != kWindowBytes) {
            return TORVEN_SIM_STATUS_INVALID_ARGUMENT;
        }
        if (lib.handles.at(reinterpret_cast<uintptr_t>(hCard)).probe) {
            return TORVEN_SIM_STATUS_PROBE_HANDLE;
        }
        TORVEN_STATUS failure = 0;
        if (injected(lib, index, FailPoint::MapWindow, failure)) {
            return failure;
        }
#if defined(TORVEN_SIM_TRAPPED_WINDOW)
        trapEndIfBlocked();
        switch (trapKeepHandler()) {
        case TrapHandler::InPlace:
            break;
        case TrapHandler::Reinstalled:
            appendLog(lib.dir, "torven-sim: card " + std::to_string(index) +
                                   ": the trapped register window's SIGSEGV handler had been "
                                   "replaced; it is in front again and passes the faults that "
                                   "are not the window's to the new one\n");
            break;
        case TrapHandler::Lost:
            reportProblem(lib, index,
                          "the trapped register window's SIGSEGV handler was replaced and "
                          "cannot be put back in front: the window is not mapped");
            return TORVEN_SIM_STATUS_TRAP_REPLACED;
        }
#endif
        Card& card = *lib.cards[index];
        card.windowMapped = true;
        *ppAddress = card.window->address();
        return TORVEN_STATUS_SUCCESS;
    });
}

TORVEN_API TORVEN_STATUS TORVEN_GetFlashInfoW(TORVEN_HANDLE hCard, uint32_t flash,
                                              TORVEN_FLASH_INFO* pInfo) {
    return onHandle("GetFlashInfo", hCard, "", [&](Library& lib, uint32_t index) {
        if (pInfo == nullptr || flash != 0) {
            return TORVEN_SIM_STATUS_INVALID_ARGUMENT;
        }
        TORVEN_STATUS failure = 0;
        const CardConfig& config = lib.cards[index]->config;
        const FailRule& rule = config.fail[static_cast<int>(FailPoint::FlashInfo)];
        const bool bInjected = injected(lib, index, FailPoint::FlashInfo, failure);
        if (bInjected && !rule.size) {
            return failure;
        }
        std::memset(pInfo, 0, sizeof *pInfo);
        std::memcpy(pInfo->TypeName, config.flashType.data(),
                    config.flashType.size() * sizeof(TORVEN_UTF16));
        pInfo->Size = bInjected ? *rule.size : reportedSize(config);
        return TORVEN_STATUS_SUCCESS;
    });
}

TORVEN_API TORVEN_STATUS TORVEN_GetFlashBlockInfo(TORVEN_HANDLE hCard, uint32_t flash,
                                                  uint64_t location,
                                                  TORVEN_FLASH_BLOCK_INFO* pInfo) {
    char extra[32];
    std::snprintf(extra, sizeof extra, " 0x%llx", static_cast<unsigned long long>(location));
    return onHandle("GetFlashBlockInfo", hCard, extra, [&](Library& lib, uint32_t index) {
        const CardConfig& config = lib.cards[index]->config;
        if (pInfo == nullptr || flash != 0 || location >= reportedSize(config)) {
            return TORVEN_SIM_STATUS_INVALID_ARGUMENT;
        }
        TORVEN_STATUS failure = 0;
        const FailRule& rule = config.fail[static_cast<int>(FailPoint::FlashBlockInfo)];
        const bool bInjected = injected(lib, index, FailPoint::FlashBlockInfo, failure, location);
        if (bInjected && !rule.start && !rule.length) {
            return failure;
        }
        const BlockInfo block = blockAt(reportedSize(config), reportedBlocks(config), location);
        std::memset(pInfo, 0, sizeof *pInfo);
        pInfo->BlockStart = bInjected && rule.start ? *rule.start : block.start;
        pInfo->BlockLength = bInjected && rule.length ? *rule.length : block.length;
        return TORVEN_STATUS_SUCCESS;
    });
}

#if !defined(TORVEN_SIM_NO_HEALTH)
TORVEN_API TORVEN_STATUS TORVEN_GetDeviceStatus(TORVEN_HANDLE hCard, uint32_t flags,
                                                TORVEN_DEVICE_STATUS* pStatus, uint32_t* pbError) {
    return onHandle("GetDeviceStatus", hCard, "", [&](Library& lib, uint32_t index) {
        if (pStatus == nullptr || pbError == nullptr || flags != 0) {
            return TORVEN_SIM_STATUS_INVALID_ARGUMENT;
        }
        TORVEN_STATUS failure = 0;
        if (injected(lib, index, FailPoint::DeviceStatus, failure)) {
            return failure;
        }
        std::memset(pStatus, 0, sizeof *pStatus);
        *pbError = 0;
        if (!lib.cards[index]->healthCleared) {
            const HealthConfig& health = lib.cards[index]->config.health;
            pStatus->WindowErrors = health.windowErrors;
            pStatus->DmaErrors = health.dmaErrors;
            pStatus->DirectMasterErrors = health.directMasterErrors;
            pStatus->ModelSpecificErrors = health.modelSpecificErrors;
            *pbError = health.error ? 1 : 0;
        }
        return TORVEN_STATUS_SUCCESS;
    });
}

TORVEN_API TORVEN_STATUS TORVEN_ClearDeviceErrors(TORVEN_HANDLE hCard) {
    return onHandle("ClearDeviceErrors", hCard, "", [&](Library& lib, uint32_t index) {
        TORVEN_STATUS failure = 0;
        if (injected(lib, index, FailPoint::ClearErrors, failure)) {
            return failure;
        }
        lib.cards[index]->healthCleared = true;
        return TORVEN_STATUS_SUCCESS;
    });
}
#endif

#if !defined(TORVEN_SIM_TRAPPED_WINDOW)
// The hot path: one direct call into the window, nothing else.
TORVEN_API uint32_t torvenSimRead32(volatile void* pWindow, uint32_t offset) {
    return SimWindow::fromAddress(pWindow)->read32(offset);
}

TORVEN_API void torvenSimWrite32(volatile void* pWindow, uint32_t offset, uint32_t value) {
    SimWindow::fromAddress(pWindow)->write32(offset, value);
}

TORVEN_API uint16_t torvenSimRead16(volatile void* pWindow, uint32_t offset) {
    return SimWindow::fromAddress(pWindow)->read16(offset);
}

TORVEN_API void torvenSimWrite16(volatile void* pWindow, uint32_t offset, uint16_t value) {
    SimWindow::fromAddress(pWindow)->write16(offset, value);
}
#endif

TORVEN_API void torvenSimReset(void) {
    Library& lib = library();
    std::lock_guard<std::mutex> hold(lib.mutex);
    try {
        for (size_t i = 0; i < lib.cards.size(); ++i) {
            if (lib.cards[i]->useHandles != 0) {
                endUse(lib, static_cast<uint32_t>(i));
            }
        }
    } catch (...) {
        // The reset goes on: every card is dropped below.
    }
    SimWindow::reportClosedAccesses();
    lib.cards.clear();
    lib.handles.clear();
    lib.config = SimConfig{};
    lib.dir.clear();
    lib.valid = false;
    lib.lastReport.clear();
    lib.textRead = false;
    lib.text.clear();
    lib.trace.clear();
    lib.traceCopy.clear();
    lib.leftoversRemoved = false;
}

TORVEN_API uint32_t torvenSimOpenHandleCount(void) {
    Library& lib = library();
    std::lock_guard<std::mutex> hold(lib.mutex);
    return static_cast<uint32_t>(lib.handles.size());
}

TORVEN_API const char* torvenSimTrace(void) {
    Library& lib = library();
    std::lock_guard<std::mutex> hold(lib.mutex);
    try {
        lib.traceCopy = lib.trace;
    } catch (...) {
        lib.traceCopy.clear();
    }
    return lib.traceCopy.c_str();
}

TORVEN_API void torvenSimClearTrace(void) {
    Library& lib = library();
    std::lock_guard<std::mutex> hold(lib.mutex);
    lib.trace.clear();
    lib.traceCopy.clear();
    lib.leftoversRemoved = false;
}

} // extern "C"
