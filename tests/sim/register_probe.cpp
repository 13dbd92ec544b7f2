// register_probe: one trapped store and one trapped load with every register, the flags and
// the vector registers set to known values, and all of them taken right after.
#include "register_probe.h"

extern "C" {
// Read and written by the assembly below, through RIP-relative addresses.
ProbeRegisters probeIn;
// Filled by the assembly right after the two accesses. The probe's data passes through globals
// because every general register but rsp is loaded with a test value, which leaves none to hold a
// pointer to a buffer; overlapping calls would therefore overwrite each other's values.
ProbeRegisters probeOut;
// The stack pointer once the caller's registers are saved: 8 pushes and 168 bytes below the entry
// value. The assembly restores the stack from it, and since the push and pop that load the flags
// cancel out, it is also the value rsp must have at the accesses.
uint64_t probeSavedRsp;
// C linkage keeps the name equal to the assembly's label. It takes no arguments; its input must be
// in probeIn before the call.
void trapRegisterProbeAsm();
}

// Offsets in ProbeRegisters: gpr 0..127, flags 128, xmm 136..391.
__asm__(R"(
    .text
    .globl trapRegisterProbeAsm
trapRegisterProbeAsm:
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    push %rdi
    push %rsi
    sub $168, %rsp
    movdqu %xmm6, 0(%rsp)
    movdqu %xmm7, 16(%rsp)
    movdqu %xmm8, 32(%rsp)
    movdqu %xmm9, 48(%rsp)
    movdqu %xmm10, 64(%rsp)
    movdqu %xmm11, 80(%rsp)
    movdqu %xmm12, 96(%rsp)
    movdqu %xmm13, 112(%rsp)
    movdqu %xmm14, 128(%rsp)
    movdqu %xmm15, 144(%rsp)
    mov %rsp, probeSavedRsp(%rip)

    movdqu probeIn+136(%rip), %xmm0
    movdqu probeIn+152(%rip), %xmm1
    movdqu probeIn+168(%rip), %xmm2
    movdqu probeIn+184(%rip), %xmm3
    movdqu probeIn+200(%rip), %xmm4
    movdqu probeIn+216(%rip), %xmm5
    movdqu probeIn+232(%rip), %xmm6
    movdqu probeIn+248(%rip), %xmm7
    movdqu probeIn+264(%rip), %xmm8
    movdqu probeIn+280(%rip), %xmm9
    movdqu probeIn+296(%rip), %xmm10
    movdqu probeIn+312(%rip), %xmm11
    movdqu probeIn+328(%rip), %xmm12
    movdqu probeIn+344(%rip), %xmm13
    movdqu probeIn+360(%rip), %xmm14
    movdqu probeIn+376(%rip), %xmm15
    pushq probeIn+128(%rip)
    popfq
    mov probeIn+0(%rip), %rax
    mov probeIn+8(%rip), %rcx
    mov probeIn+16(%rip), %rdx
    mov probeIn+24(%rip), %rbx
    mov probeIn+40(%rip), %rbp
    mov probeIn+48(%rip), %rsi
    mov probeIn+56(%rip), %rdi
    mov probeIn+64(%rip), %r8
    mov probeIn+72(%rip), %r9
    mov probeIn+80(%rip), %r10
    mov probeIn+88(%rip), %r11
    mov probeIn+96(%rip), %r12
    mov probeIn+104(%rip), %r13
    mov probeIn+112(%rip), %r14
    mov probeIn+120(%rip), %r15

    mov %ecx, 0x44(%r11)
    mov 0x44(%r11), %eax

    mov %rax, probeOut+0(%rip)
    mov %rcx, probeOut+8(%rip)
    mov %rdx, probeOut+16(%rip)
    mov %rbx, probeOut+24(%rip)
    mov %rsp, probeOut+32(%rip)
    mov %rbp, probeOut+40(%rip)
    mov %rsi, probeOut+48(%rip)
    mov %rdi, probeOut+56(%rip)
    mov %r8, probeOut+64(%rip)
    mov %r9, probeOut+72(%rip)
    mov %r10, probeOut+80(%rip)
    mov %r11, probeOut+88(%rip)
    mov %r12, probeOut+96(%rip)
    mov %r13, probeOut+104(%rip)
    mov %r14, probeOut+112(%rip)
    mov %r15, probeOut+120(%rip)
    pushfq
    popq probeOut+128(%rip)
    movdqu %xmm0, probeOut+136(%rip)
    movdqu %xmm1, probeOut+152(%rip)
    movdqu %xmm2, probeOut+168(%rip)
    movdqu %xmm3, probeOut+184(%rip)
    movdqu %xmm4, probeOut+200(%rip)
    movdqu %xmm5, probeOut+216(%rip)
    movdqu %xmm6, probeOut+232(%rip)
    movdqu %xmm7, probeOut+248(%rip)
    movdqu %xmm8, probeOut+264(%rip)
    movdqu %xmm9, probeOut+280(%rip)
    movdqu %xmm10, probeOut+296(%rip)
    movdqu %xmm11, probeOut+312(%rip)
    movdqu %xmm12, probeOut+328(%rip)
    movdqu %xmm13, probeOut+344(%rip)
    movdqu %xmm14, probeOut+360(%rip)
    movdqu %xmm15, probeOut+376(%rip)

    mov probeSavedRsp(%rip), %rsp
    movdqu 0(%rsp), %xmm6
    movdqu 16(%rsp), %xmm7
    movdqu 32(%rsp), %xmm8
    movdqu 48(%rsp), %xmm9
    movdqu 64(%rsp), %xmm10
    movdqu 80(%rsp), %xmm11
    movdqu 96(%rsp), %xmm12
    movdqu 112(%rsp), %xmm13
    movdqu 128(%rsp), %xmm14
    movdqu 144(%rsp), %xmm15
    add $168, %rsp
    pop %rsi
    pop %rdi
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
    ret
)");

// A caller can compare the result with out.gpr[4], the rsp taken after the load. The load into eax
// clears the upper half of rax, so out.gpr[0] holds a 32-bit value even when in.gpr[0] was wider.
// The moves between the accesses and pushfq change no flags, so out.flags shows what the accesses
// left.
uint64_t trapRegisterProbe(const ProbeRegisters& in, ProbeRegisters& out) {
    probeIn = in;
    trapRegisterProbeAsm();
    // The copy is made at once because the next call overwrites probeOut.
    out = probeOut;
    return probeSavedRsp;
}
