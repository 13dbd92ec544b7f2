// register_probe: every register around a trapped access, for the trap's promise to leave all
// but a load's destination as they were.
#pragma once

#include <cstdint>

struct ProbeRegisters {
    uint64_t gpr[16]; // rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8 .. r15 (rsp: taken only)
    uint64_t flags;
    uint64_t xmm[16][2];
};
static_assert(sizeof(ProbeRegisters) == 392, "the assembly's offsets");

// With the registers of `in` (r11 the window's address; rsp and flags bits that user code
// cannot set are the CPU's own), stores ecx to FLASH_PAGE (0x44 from r11) and loads it back
// into eax, then takes every register into `out`. Returns the stack pointer the accesses ran
// with.
uint64_t trapRegisterProbe(const ProbeRegisters& in, ProbeRegisters& out);
