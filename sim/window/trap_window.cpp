// sim: the trapped window of trap_window.h.
#include "trap_window.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "x86_decode.h"

#if !defined(_WIN32)
#include "sim_fault_chain.h"
#endif

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace torvensim {

namespace {

constexpr uintptr_t kPage = 0x1000;
constexpr uintptr_t kRegionBytes = 3 * kPage; // guard, window, guard
constexpr uint32_t kMaxWindows = 256;

struct Slot {
    uintptr_t region; // first byte of the three pages
    TrapSink sink;
    void* pContext;
};

// Filled once per window under creation, then only read. `published` counts the slots a
// handler may look at; it is raised after the slot is complete.
Slot slots[kMaxWindows];
std::atomic<uint32_t> published{0};

const Slot* findSlot(uintptr_t address) {
    const uint32_t count = published.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        if (address - slots[i].region < kRegionBytes) {
            return &slots[i];
        }
    }
    return nullptr;
}

// ---- The one line on stderr for an instruction that cannot be completed ------------------

struct Line {
    char text[160];
    unsigned used = 0;
    void add(const char* s) {
        while (*s != '\0' && used + 1 < sizeof text) {
            text[used++] = *s++;
        }
    }
    void hex(uint64_t value, unsigned digits) {
        char buffer[17];
        for (unsigned i = 0; i < digits; ++i) {
            buffer[digits - 1 - i] = "0123456789abcdef"[(value >> (4 * i)) & 0xF];
        }
        buffer[digits] = '\0';
        add(buffer);
    }
};

void writeError(const char* text, unsigned length);

[[noreturn]] void endProcess();

// Names the instruction's address and its bytes: those the decoder read, at least 8, never
// past the end of the instruction's page (the next one may not be mapped).
[[noreturn]] void unknownInstruction(uintptr_t rip, unsigned seen) {
    Line line;
    line.add("torven-sim: the instruction at 0x");
    line.hex(rip, 16);
    line.add(" accesses the trapped register window and cannot be emulated; bytes:");
    const uintptr_t pageLeft = kPage - (rip & (kPage - 1));
    unsigned shown = seen < 8 ? 8 : seen;
    if (shown > 15) {
        shown = 15;
    }
    if (shown > pageLeft) {
        shown = unsigned(pageLeft);
    }
    for (unsigned i = 0; i < shown; ++i) {
        line.add(" ");
        line.hex(reinterpret_cast<const uint8_t*>(rip)[i], 2);
    }
    line.add("\n");
    writeError(line.text, line.used);
    endProcess();
}

// The instruction at `rip` as a move the trap can complete; false when it is not known or its
// direction is not the one the fault reported (`seen`: the bytes the decoder read).
bool decodeAccess(uint64_t rip, int faultIsWrite, X86Move& move, unsigned& seen) {
    return decodeX86Move(reinterpret_cast<const uint8_t*>(rip), move, &seen) &&
           (faultIsWrite < 0 || move.isStore == (faultIsWrite != 0));
}

// Completes one trapped access of the decoded `move`.
void emulate(const Slot& slot, const X86Move& move, uint64_t* pRegisters, uint64_t& rip) {
    const uint64_t address = x86Address(move, pRegisters, rip);
    const int64_t offset = int64_t(address - (slot.region + kPage));
    if (move.isStore) {
        const uint64_t source = move.reg == kX86NoRegister ? 0 : pRegisters[move.reg];
        slot.sink(slot.pContext, offset, move.width, true, x86StoreValue(move, source));
    } else {
        const uint64_t value = slot.sink(slot.pContext, offset, move.width, false, 0);
        pRegisters[move.reg] = x86LoadResult(move, pRegisters[move.reg], value);
    }
    rip += move.length;
}

#if defined(_WIN32)

void writeError(const char* text, unsigned length) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, length, &written, nullptr);
}

void endProcess() {
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) {
    }
}

LONG CALLBACK onException(EXCEPTION_POINTERS* pException) {
    const EXCEPTION_RECORD* pRecord = pException->ExceptionRecord;
    if (pRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || pRecord->NumberParameters < 2 ||
        pRecord->ExceptionInformation[0] > 1) { // 0 read, 1 write, 8 execute
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const Slot* pSlot = findSlot(uintptr_t(pRecord->ExceptionInformation[1]));
    if (pSlot == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const DWORD lastError = GetLastError();
    const int savedErrno = errno;
    CONTEXT* pContext = pException->ContextRecord;
    // Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8 .. R15: the encoding order, one after another.
    uint64_t registers[16];
    DWORD64* pFirst = &pContext->Rax;
    for (int i = 0; i < 16; ++i) {
        registers[i] = pFirst[i];
    }
    uint64_t rip = pContext->Rip;
    X86Move move;
    unsigned seen = 0;
    if (!decodeAccess(rip, int(pRecord->ExceptionInformation[0]), move, seen)) {
        unknownInstruction(uintptr_t(rip), seen);
    }
    emulate(*pSlot, move, registers, rip);
    for (int i = 0; i < 16; ++i) {
        pFirst[i] = registers[i];
    }
    pContext->Rip = rip;
    errno = savedErrno;
    SetLastError(lastError);
    return EXCEPTION_CONTINUE_EXECUTION;
}

bool install() {
    return AddVectoredExceptionHandler(1, onException) != nullptr;
}

uintptr_t reserveRegion() {
    void* p = VirtualAlloc(nullptr, kRegionBytes, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    return reinterpret_cast<uintptr_t>(p);
}

void releaseRegion(uintptr_t region) {
    VirtualFree(reinterpret_cast<void*>(region), 0, MEM_RELEASE);
}

#else

// gregs index of each register in encoding order.
constexpr int kGregs[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                            REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

// Bit 1 of the page-fault error code: the access was a write; bit 4: an instruction fetch.
constexpr greg_t kFaultWrite = 0x2;
constexpr greg_t kFaultFetch = 0x10;

void onSegv(int signal, siginfo_t* pInfo, void* pContext);

FaultChain segvChain(SIGSEGV, onSegv);

void writeError(const char* text, unsigned length) {
    while (length != 0) {
        const ssize_t n = write(STDERR_FILENO, text, length);
        if (n <= 0) {
            return;
        }
        text += n;
        length -= unsigned(n);
    }
}

void endProcess() {
    abort();
}

void onSegv(int signal, siginfo_t* pInfo, void* pContext) {
    const int savedErrno = errno;
    greg_t* pGregs = static_cast<ucontext_t*>(pContext)->uc_mcontext.gregs;
    const Slot* pSlot =
        pInfo != nullptr && pInfo->si_code > 0 ? findSlot(uintptr_t(pInfo->si_addr)) : nullptr;
    // A call or jump into the window is no access of a register: the fault is the program's.
    if (pSlot != nullptr &&
        ((pGregs[REG_ERR] & kFaultFetch) != 0 || findSlot(uintptr_t(pGregs[REG_RIP])) != nullptr)) {
        pSlot = nullptr;
    }
    X86Move move;
    unsigned seen = 0;
    if (pSlot != nullptr &&
        !decodeAccess(uint64_t(pGregs[REG_RIP]), (pGregs[REG_ERR] & kFaultWrite) != 0 ? 1 : 0, move,
                      seen)) {
        // While a fault is handed on, a handler may look at the window's pages itself (the
        // sanitizer's report reads the code at a bad call's address): that is its own fault.
        if (!segvChain.handingOn(&seen)) {
            unknownInstruction(uintptr_t(pGregs[REG_RIP]), seen);
        }
        pSlot = nullptr;
    }
    if (pSlot == nullptr) {
        segvChain.passOn(signal, pInfo, pContext);
        errno = savedErrno;
        return;
    }
    uint64_t registers[16];
    for (int i = 0; i < 16; ++i) {
        registers[i] = uint64_t(pGregs[kGregs[i]]);
    }
    uint64_t rip = uint64_t(pGregs[REG_RIP]);
    emulate(*pSlot, move, registers, rip);
    for (int i = 0; i < 16; ++i) {
        pGregs[kGregs[i]] = greg_t(registers[i]);
    }
    pGregs[REG_RIP] = greg_t(rip);
    errno = savedErrno;
}

bool install() {
    return segvChain.install();
}

uintptr_t reserveRegion() {
    void* p = mmap(nullptr, kRegionBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? 0 : reinterpret_cast<uintptr_t>(p);
}

void releaseRegion(uintptr_t region) {
    munmap(reinterpret_cast<void*>(region), kRegionBytes);
}

#endif

} // namespace

void* trapMakeWindow(TrapSink sink, void* pContext) {
    // Callers make windows one at a time (under the library's lock); handlers only read.
    static bool installed = false;
    const uint32_t count = published.load(std::memory_order_relaxed);
    if (count >= kMaxWindows) {
        return nullptr;
    }
    const uintptr_t region = reserveRegion();
    if (region == 0) {
        return nullptr;
    }
    // The handler first: a slot is published only once its faults have a handler to go to.
    if (!installed && !(installed = install())) {
        releaseRegion(region);
        return nullptr;
    }
    slots[count] = {region, sink, pContext};
    published.store(count + 1, std::memory_order_release);
    return reinterpret_cast<void*>(region + kPage);
}

uint32_t trapWindowCount() {
    return published.load(std::memory_order_acquire);
}

TrapHandler trapKeepHandler() {
#if defined(_WIN32)
    // Vectored handlers are a list that nobody takes this one out of.
    return TrapHandler::InPlace;
#else
    switch (segvChain.keepInstalled()) {
    case FaultChain::Kept::Installed:
        return TrapHandler::InPlace;
    case FaultChain::Kept::Reinstalled:
        return TrapHandler::Reinstalled;
    case FaultChain::Kept::Failed:
    default:
        return TrapHandler::Lost;
    }
#endif
}

void trapEndIfBlocked() {
#if !defined(_WIN32)
    sigset_t mask;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGSEGV) == 1) {
        trapEndWithLine("torven-sim: this thread blocks SIGSEGV, which every access of the trapped "
                        "register window raises: unblock it before TORVEN_MapWindow\n");
    }
#endif
}

void trapEndWithLine(const char* line) {
    unsigned length = 0;
    while (line[length] != '\0') {
        ++length;
    }
    writeError(line, length);
    endProcess();
}

} // namespace torvensim
