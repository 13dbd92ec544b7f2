// trap_probe: a process with the trapped register window installed, for what a test must see
// from outside: faults that end it, the program's own fault handlers, and signal handlers
// that use the window.
//
//   trap_probe foreign <address>   writes to <address> (outside every window)
//   trap_probe unknown             a locked OR on FLASH_CTRL, which the trap does not emulate
//   trap_probe call [--own]        calls the window's first byte as a function
//   trap_probe overflow [--own]    overflows the stack
// (foreign, call and overflow also take --no-window: the card is not opened and "the window"
// is a no-access page of the probe's own, for the ending without the trap to compare with)
//   trap_probe replaced            installs a handler of its own (signal) after the first map,
//                                  maps again, reads BRIDGE_BUILD_DATE, then writes to address
//                                  16
//   trap_probe replaced-chaining   the same with a handler that hands foreign faults on to the
//                                  one it replaced
//   trap_probe replaced-often      replaces the handler and maps again, nine times
// Linux only:
//   trap_probe chain <flags> [--no-window]
//                                  a SIGSEGV handler of its own with <flags> (plain, siginfo,
//                                  nodefer, resethand or mask: SIGUSR1 in its mask), then
//                                  two faults at address 16, each left with siglongjmp
//   trap_probe signal-reads        a SIGALRM handler reads BRIDGE_BUILD_DATE through the
//                                  window while the main thread reads it in a loop
//   trap_probe signal-open-close   the same while the main thread closes and opens the card
//   trap_probe nested              the signal handler's reads while a SIGSEGV handler installed
//                                  in front of the trap's, with SA_NODEFER and an empty mask,
//                                  hands the window's faults on to it
//   trap_probe bus                 a SIGBUS of a mapping of its own (a file cut short)
//   trap_probe blocked             blocks SIGSEGV, then maps the window and reads its first
//                                  register
//   trap_probe many-handing-on     40 threads hand a fault on at once: a handler installed
//                                  after the map waits until all are in it, then hands its
//                                  fault back to the trap, which must send it on to the
//                                  program's first handler (it jumps out), never round to the
//                                  later one again; prints "recovered R, circles C"
// --own: a fault handler of the program's own is installed before the card is opened (Linux:
// SIGSEGV on an alternate stack; Windows: a vectored handler); it prints "own handler" and
// ends the process with status 42. The probe opens card 0 and maps its window first (so the
// trap is in place) and prints "mapped". On Windows a fault that nothing handles ends it at
// once with the fault's code (foreign, call and overflow: its own unhandled-exception filter,
// where wine would start its debugger and print a crash report).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <csignal>
#include <windows.h>
#else
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>
#endif

#include "flash/bridge_regs.h"
#include "torven_sim.h"

namespace {

TORVEN_HANDLE hCard = nullptr;
void* pWindow = nullptr;
bool noWindow = false;

void say(const char* line) {
#if defined(_WIN32)
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, DWORD(std::strlen(line)), &written, nullptr);
#else
    for (size_t length = std::strlen(line); length > 0;) {
        const ssize_t n = write(STDOUT_FILENO, line, length);
        if (n <= 0) {
            return;
        }
        line += n;
        length -= size_t(n);
    }
#endif
}

[[noreturn]] void leave(int status) {
#if defined(_WIN32)
    ExitProcess(UINT(status));
#else
    _exit(status);
#endif
}

TORVEN_STATUS mapCard() {
    if (noWindow) {
#if defined(_WIN32)
        pWindow = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
#else
        pWindow = mmap(nullptr, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
#endif
        return 0;
    }
    TORVEN_STATUS status = TORVEN_Open(0, &hCard);
    if (status == 0) {
        status = TORVEN_MapWindow(hCard, 2, 0, 0x1000, &pWindow);
    }
    return status;
}

uint32_t readDate(void* pAddress) {
    return *reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(pAddress) +
                                                 BRIDGE_BUILD_DATE);
}

// Where a foreign fault writes: a volatile, so that the compiler cannot see the fault.
volatile uintptr_t faultAddress = 16;

__attribute__((noinline)) void writeTo(uintptr_t address) {
    faultAddress = address;
    *reinterpret_cast<volatile uint32_t*>(faultAddress) = 1;
}

// Deep enough to overflow any stack; the limit only keeps the compiler from seeing a
// recursion without end.
volatile unsigned long deepest = ~0ul;

__attribute__((noinline)) unsigned long deeper(unsigned long depth, volatile char* pAbove) {
    volatile char frame[512];
    frame[0] = char(depth);
    frame[511] = pAbove != nullptr ? pAbove[0] : 0;
    if (depth == deepest) {
        return 0;
    }
    return deeper(depth + 1, frame) + static_cast<unsigned char>(frame[511]);
}

#if defined(_WIN32)

LONG CALLBACK ownHandler(EXCEPTION_POINTERS* pException) {
    const DWORD code = pException->ExceptionRecord->ExceptionCode;
    if (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW) {
        say("own handler\n");
        leave(42);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

void installOwn() {
    ULONG guarantee = 0x10000;
    SetThreadStackGuarantee(&guarantee);
    AddVectoredExceptionHandler(0, ownHandler);
}

void replaceHandler(bool) {
    signal(SIGSEGV, [](int) {
        say("own handler\n");
        leave(42);
    });
}

#else

void ownAction(int, siginfo_t*, void*) {
    say("own handler\n");
    leave(42);
}

void installOwn() {
    static char stack[0x10000];
    stack_t alternate = {};
    alternate.ss_sp = stack;
    alternate.ss_size = sizeof stack;
    sigaltstack(&alternate, nullptr);
    struct sigaction action = {};
    action.sa_sigaction = ownAction;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

struct sigaction replaced;

void chainingAction(int signal, siginfo_t* pInfo, void* pContext) {
    say("own handler hands it on\n");
    if ((replaced.sa_flags & SA_SIGINFO) != 0) {
        replaced.sa_sigaction(signal, pInfo, pContext);
    }
}

void replaceHandler(bool chaining) {
    if (!chaining) {
        signal(SIGSEGV, [](int) {
            say("own handler\n");
            leave(42);
        });
        return;
    }
    struct sigaction action = {};
    action.sa_sigaction = chainingAction;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &replaced);
}

// ---- chain: what the program's own handler sees ------------------------------------------

sigjmp_buf recover;

void reportMask() {
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    char line[128];
    std::snprintf(line, sizeof line, "handler: SIGSEGV %s, SIGUSR1 %s, SIGUSR2 %s, SIGTERM %s\n",
                  sigismember(&now, SIGSEGV) ? "blocked" : "open",
                  sigismember(&now, SIGUSR1) ? "blocked" : "open",
                  sigismember(&now, SIGUSR2) ? "blocked" : "open",
                  sigismember(&now, SIGTERM) ? "blocked" : "open");
    say(line);
}

void chainPlain(int) {
    reportMask();
    siglongjmp(recover, 1);
}

void chainInfo(int, siginfo_t* pInfo, void*) {
    reportMask();
    say(pInfo != nullptr && pInfo->si_addr == reinterpret_cast<void*>(16) ? "at 16\n"
                                                                          : "elsewhere\n");
    siglongjmp(recover, 1);
}

int chain(const char* flags) {
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    if (std::strcmp(flags, "plain") == 0) {
        action.sa_handler = chainPlain;
    } else {
        action.sa_sigaction = chainInfo;
        action.sa_flags = SA_SIGINFO;
        if (std::strcmp(flags, "nodefer") == 0) {
            action.sa_flags |= SA_NODEFER;
        } else if (std::strcmp(flags, "resethand") == 0) {
            action.sa_flags |= SA_RESETHAND;
        } else if (std::strcmp(flags, "mask") == 0) {
            sigaddset(&action.sa_mask, SIGUSR1);
        } else if (std::strcmp(flags, "siginfo") != 0) {
            return 2;
        }
    }
    sigaction(SIGSEGV, &action, nullptr);
    if (mapCard() != 0) {
        return 2;
    }
    say("mapped\n");
    // The interrupted code's own mask reaches the handler too.
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    for (int fault = 0; fault < 2; ++fault) {
        if (sigsetjmp(recover, 1) == 0) {
            writeTo(16);
        }
    }
    say("survived\n");
    return 0;
}

// ---- signal handlers that use the window -------------------------------------------------

void* volatile pSignalWindow = nullptr;
volatile uint32_t expectedDate = 0;
volatile unsigned long handlerReads = 0;
volatile unsigned long handlerWrong = 0;

void readInHandler(int) {
    const int saved = errno;
    const uint32_t value = readDate(pSignalWindow);
    ++handlerReads;
    if (value != expectedDate && value != 0) {
        ++handlerWrong;
    }
    errno = saved;
}

void startTimer() {
    struct sigaction action = {};
    action.sa_handler = readInHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    itimerval every = {};
    every.it_interval.tv_usec = 50;
    every.it_value.tv_usec = 50;
    setitimer(ITIMER_REAL, &every, nullptr);
}

void stopTimer() {
    const itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_IGN);
}

int signalReads(bool openClose) {
    if (mapCard() != 0) {
        return 2;
    }
    say("mapped\n");
    pSignalWindow = pWindow;
    expectedDate = readDate(pWindow);
    unsigned long mainWrong = 0;
    unsigned long cycles = 0;
    startTimer();
    for (int i = 0; i < 40000 && !openClose; ++i) {
        mainWrong += readDate(pWindow) != expectedDate;
    }
    for (; openClose && cycles < 400; ++cycles) {
        void* pAgain = nullptr;
        if (TORVEN_Close(hCard) != 0 || TORVEN_Open(0, &hCard) != 0 ||
            TORVEN_MapWindow(hCard, 2, 0, 0x1000, &pAgain) != 0 || pAgain != pWindow) {
            ++mainWrong;
        }
    }
    stopTimer();
    char line[160];
    std::snprintf(line, sizeof line, "main wrong %lu, handler reads %s, handler wrong %lu\n",
                  mainWrong, handlerReads > 0 ? "some" : "none", handlerWrong);
    say(line);
    std::snprintf(line, sizeof line, "reads %lu\n", openClose ? 0ul : 40000ul + handlerReads + 1);
    say(line);
    TORVEN_Close(hCard);
    return 0;
}

struct sigaction trap;

void frontAction(int signal, siginfo_t* pInfo, void* pContext) {
    trap.sa_sigaction(signal, pInfo, pContext);
}

int nested() {
    if (mapCard() != 0) {
        return 2;
    }
    say("mapped\n");
    struct sigaction front = {};
    front.sa_sigaction = frontAction;
    front.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&front.sa_mask);
    sigaction(SIGSEGV, &front, &trap);
    pSignalWindow = pWindow;
    expectedDate = readDate(pWindow);
    startTimer();
    // Until a signal's access lands in the middle of one of these.
    for (unsigned long i = 0; i < 20000000; ++i) {
        (void)readDate(pWindow);
    }
    stopTimer();
    say("no access interrupted another\n");
    return 0;
}

constexpr int kHandingOn = 40;
std::atomic<int> handlersInside{0};
std::atomic<int> recovered{0};
std::atomic<int> circles{0};
struct sigaction replacedTrap = {};
thread_local sigjmp_buf threadRecover;
thread_local int laterCalls = 0;

void firstHandler(int, siginfo_t*, void*) {
    recovered.fetch_add(1);
    siglongjmp(threadRecover, 1);
}

void laterHandler(int signal, siginfo_t* pInfo, void* pContext) {
    if (++laterCalls > 1) {
        circles.fetch_add(1);
        siglongjmp(threadRecover, 1);
    }
    handlersInside.fetch_add(1);
    const timespec pause = {0, 1000000};
    while (handlersInside.load() < kHandingOn) {
        nanosleep(&pause, nullptr);
    }
    replacedTrap.sa_sigaction(signal, pInfo, pContext);
}

int manyHandingOn() {
    struct sigaction first = {};
    first.sa_sigaction = firstHandler;
    first.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&first.sa_mask);
    sigaction(SIGSEGV, &first, nullptr);
    if (mapCard() != 0) {
        return 2;
    }
    say("mapped\n");
    struct sigaction later = first;
    later.sa_sigaction = laterHandler;
    sigaction(SIGSEGV, &later, &replacedTrap);
    void* pAgain = nullptr;
    if (TORVEN_MapWindow(hCard, 2, 0, 0x1000, &pAgain) != 0) {
        return 2;
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kHandingOn; ++i) {
        threads.emplace_back([] {
            if (sigsetjmp(threadRecover, 1) == 0) {
                writeTo(16);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    char line[80];
    std::snprintf(line, sizeof line, "recovered %d, circles %d\n", recovered.load(),
                  circles.load());
    say(line);
    return 0;
}

int bus() {
    if (mapCard() != 0) {
        return 2;
    }
    say("mapped\n");
    char name[] = "/tmp/trap-probe-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0 || ftruncate(fd, 0x1000) != 0) {
        return 2;
    }
    unlink(name);
    auto* pMapped = static_cast<volatile char*>(
        mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (ftruncate(fd, 0) != 0) {
        return 2;
    }
    pMapped[0] = 1;
    return 0;
}

#endif

int replacedProbe(bool chaining, int times) {
    if (mapCard() != 0) {
        return 2;
    }
    say("mapped\n");
    TORVEN_STATUS status = 0;
    for (int i = 0; i < times && status == 0; ++i) {
        replaceHandler(chaining);
        void* pAgain = nullptr;
        status = TORVEN_MapWindow(hCard, 2, 0, 0x1000, &pAgain);
    }
    char line[80];
    std::snprintf(line, sizeof line, "mapped again: %u\n", status);
    say(line);
    if (status != 0) {
        return 0;
    }
    std::snprintf(line, sizeof line, "build date 0x%08x\n", readDate(pWindow));
    say(line);
    writeTo(16);
    say("survived\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const char* mode = argv[1];
    bool own = false;
    for (int i = 2; i < argc; ++i) {
        own = own || std::strcmp(argv[i], "--own") == 0;
        noWindow = noWindow || std::strcmp(argv[i], "--no-window") == 0;
    }
#if !defined(_WIN32)
    if (std::strcmp(mode, "chain") == 0 && argc > 2) {
        return chain(argv[2]);
    }
    if (std::strcmp(mode, "signal-reads") == 0 || std::strcmp(mode, "signal-open-close") == 0) {
        return signalReads(std::strcmp(mode, "signal-open-close") == 0);
    }
    if (std::strcmp(mode, "nested") == 0) {
        return nested();
    }
    if (std::strcmp(mode, "bus") == 0) {
        return bus();
    }
    if (std::strcmp(mode, "many-handing-on") == 0) {
        return manyHandingOn();
    }
    if (std::strcmp(mode, "blocked") == 0) {
        sigset_t segv;
        sigemptyset(&segv);
        sigaddset(&segv, SIGSEGV);
        pthread_sigmask(SIG_BLOCK, &segv, nullptr);
        if (mapCard() != 0) {
            return 2;
        }
        say("mapped\n");
        std::printf("%08x\n", unsigned(*static_cast<volatile uint32_t*>(pWindow)));
        say("survived\n");
        return 0;
    }
#endif
    if (std::strcmp(mode, "replaced") == 0 || std::strcmp(mode, "replaced-chaining") == 0) {
        return replacedProbe(std::strcmp(mode, "replaced-chaining") == 0, 1);
    }
    if (std::strcmp(mode, "replaced-often") == 0) {
        return replacedProbe(false, 9);
    }
#if defined(_WIN32)
    SetUnhandledExceptionFilter([](EXCEPTION_POINTERS* pException) -> LONG {
        TerminateProcess(GetCurrentProcess(), UINT(pException->ExceptionRecord->ExceptionCode));
        return EXCEPTION_EXECUTE_HANDLER;
    });
#endif
    if (own) {
        installOwn();
    }
    if (mapCard() != 0) {
        return 2;
    }
    say("mapped\n");
    if (std::strcmp(mode, "foreign") == 0 && argc > 2) {
        // The address comes from the command line, so the compiler cannot see the fault.
        writeTo(uintptr_t(std::strtoull(argv[2], nullptr, 0)));
    } else if (std::strcmp(mode, "unknown") == 0) {
        auto* p = static_cast<uint8_t*>(pWindow) + 0x40;
        __asm__ volatile("lock orl $1, (%0)" : : "r"(p) : "memory");
    } else if (std::strcmp(mode, "call") == 0) {
        reinterpret_cast<void (*)()>(pWindow)();
    } else if (std::strcmp(mode, "overflow") == 0) {
        std::printf("%lu\n", deeper(0, nullptr));
    }
    say("survived\n");
    if (hCard != nullptr) {
        TORVEN_Close(hCard);
    }
    return 0;
}
