// sim: a register window that traps every load and store the process makes to it.
//
// The window is a 4 KiB page without access rights between two more such pages (so that an
// access just before or after it is caught too). A fault in those pages is decoded from the
// faulting instruction (x86_decode.h) into offset, width, direction and value and handed to
// the window's sink; the instruction is then completed as the hardware would (a load's
// destination register set, with the load's zero- or sign-extension) and skipped. Linux: a
// SIGSEGV handler; Windows: a vectored exception handler. Both are installed once, with the
// first window, after any handler that is already there (AddressSanitizer's, say).
//
// A fault anywhere else, and an instruction fetch from the pages (a call or jump into the
// window), is passed on unchanged: to the previous SIGSEGV handler exactly as the kernel would
// have called it, or with the default action (sim_fault_chain.h); on Windows to the next
// handler. An instruction that the decoder does not know ends the process with one line on
// stderr naming its address and bytes.
//
// The handler allocates nothing, takes no lock, keeps errno (and the last-error value), the
// flags, the vector registers and every register but a load's destination, and uses no
// thread-local storage. On Linux it runs on the thread's alternate signal stack when there is
// one and with every signal blocked, so no other handler of the thread runs while the sink
// works. It runs in the faulting thread; the sink must be async-signal-safe as well and
// serialize what several threads may do at once.
#pragma once

#include <cstdint>

namespace torvensim {

// Receives one trapped access. `offset` is from the window's first byte (negative or 4096 and
// above for the guard pages); `width` is 8, 16, 32 or 64; `value` is what a store writes. The
// result is what a load reads.
using TrapSink = uint64_t (*)(void* pContext, int64_t offset, uint8_t width, bool isStore,
                              uint64_t value);

// Makes a trapped window whose accesses go to `sink(pContext, ...)`, and returns its first
// byte; null when the pages cannot be had. Windows are never freed.
void* trapMakeWindow(TrapSink sink, void* pContext);

// Windows made so far.
uint32_t trapWindowCount();

// Puts the handler back in front when another SIGSEGV handler replaced it since (the other
// one then gets the faults that are not the windows'), at each TORVEN_MapWindow. Lost: it
// cannot be put back, and the windows' accesses would reach the other handler.
enum class TrapHandler { InPlace, Reinstalled, Lost };
TrapHandler trapKeepHandler();

// Linux: ends the process with one line when the calling thread blocks SIGSEGV. The kernel
// cannot deliver a blocked SIGSEGV: the thread's first access of the window would end the
// process with a bare SIGSEGV instead of reaching the trap.
void trapEndIfBlocked();

// Writes `line` to stderr and ends the process, from a fault handler too.
[[noreturn]] void trapEndWithLine(const char* line);

} // namespace torvensim
