// sim: the card files mapped in this process, guarded against truncation.
#include "sim_mapping_guard.h"

#include <atomic>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <sys/mman.h>

#include "sim_fault_chain.h"
#endif

namespace torvensim {

namespace {

// Slots are claimed and freed by FlashFile (whose callers serialize open and close); the
// handler only reads them.
struct GuardedMapping {
    std::atomic<uintptr_t> start{0}; // 0: free
    std::atomic<uintptr_t> length{0};
    std::atomic<bool> lost{false};
};
constexpr int kGuardedMappings = 1024; // two files of each of 256 cards, twice over
GuardedMapping guarded[kGuardedMappings];

// The mapping that holds `address`, or null.
GuardedMapping* guardedAt(uintptr_t address) {
    for (GuardedMapping& mapping : guarded) {
        const uintptr_t start = mapping.start.load(std::memory_order_acquire);
        if (address != 0 && start != 0 &&
            address - start < mapping.length.load(std::memory_order_relaxed)) {
            return &mapping;
        }
    }
    return nullptr;
}

#if defined(_WIN32)
// Memory of the process's own in place of the view; false when the address cannot be had.
bool replaceView(uintptr_t start, uintptr_t length) {
    void* pStart = reinterpret_cast<void*>(start);
    return UnmapViewOfFile(pStart) &&
           VirtualAlloc(pStart, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) == pStart;
}

LONG CALLBACK onLostView(EXCEPTION_POINTERS* pException) {
    const EXCEPTION_RECORD* pRecord = pException->ExceptionRecord;
    if ((pRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION &&
         pRecord->ExceptionCode != EXCEPTION_IN_PAGE_ERROR) ||
        pRecord->NumberParameters < 2 || pRecord->ExceptionInformation[0] > 1) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    GuardedMapping* pMapping = guardedAt(uintptr_t(pRecord->ExceptionInformation[1]));
    if (pMapping == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const DWORD lastError = GetLastError();
    // Another thread that faulted here too comes back until the first one's view is replaced.
    const bool going = pMapping->lost.exchange(true) ||
                       replaceView(pMapping->start.load(std::memory_order_relaxed),
                                   pMapping->length.load(std::memory_order_relaxed));
    SetLastError(lastError);
    return going ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

bool guardInstalled() {
    static const bool installed = AddVectoredExceptionHandler(0, onLostView) != nullptr;
    return installed;
}
#else
void onBus(int signal, siginfo_t* pInfo, void* pContext);

FaultChain busChain(SIGBUS, onBus);

void onBus(int signal, siginfo_t* pInfo, void* pContext) {
    const int savedErrno = errno;
    GuardedMapping* pMapping = pInfo != nullptr && pInfo->si_code == BUS_ADRERR
                                   ? guardedAt(reinterpret_cast<uintptr_t>(pInfo->si_addr))
                                   : nullptr;
    // Another thread that faulted here too comes back until the first one's mmap is done.
    if (pMapping != nullptr &&
        (pMapping->lost.exchange(true) ||
         mmap(reinterpret_cast<void*>(pMapping->start.load(std::memory_order_relaxed)),
              pMapping->length.load(std::memory_order_relaxed), PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)) {
        errno = savedErrno;
        return;
    }
    // Not a card file's, or no memory to go on with: the fault is what it is.
    busChain.passOn(signal, pInfo, pContext);
    errno = savedErrno;
}

bool guardInstalled() {
    return busChain.keepInstalled() != FaultChain::Kept::Failed;
}
#endif

} // namespace

int guardMapping(void* pStart, uint64_t length) {
    if (!guardInstalled()) {
        return -1;
    }
    for (int i = 0; i < kGuardedMappings; ++i) {
        GuardedMapping& mapping = guarded[i];
        if (mapping.start.load(std::memory_order_relaxed) == 0) {
            mapping.lost.store(false, std::memory_order_relaxed);
            mapping.length.store(uintptr_t(length), std::memory_order_relaxed);
            mapping.start.store(reinterpret_cast<uintptr_t>(pStart), std::memory_order_release);
            return i;
        }
    }
    return -1;
}

bool mappingLost(int slot) {
    return guarded[slot].lost.load(std::memory_order_acquire);
}

bool unguardMapping(int slot) {
    const bool lost = guarded[slot].lost.load(std::memory_order_acquire);
    guarded[slot].start.store(0, std::memory_order_release);
    return lost;
}

} // namespace torvensim
