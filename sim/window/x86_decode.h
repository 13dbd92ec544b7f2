// sim: a decoder for the x86-64 instructions that move data between memory and a register or
// an immediate, the forms compilers emit for volatile loads and stores:
//
//   88 /r  mov r/m8, r8            8a /r  mov r8, r/m8           c6 /0 ib  mov r/m8, imm8
//   89 /r  mov r/m, r (16/32/64)   8b /r  mov r, r/m (16/32/64)  c7 /0 iw/id  mov r/m, imm
//   0f b6 / 0f b7  movzx r, r/m8 / r/m16     0f be / 0f bf  movsx r, r/m8 / r/m16
//
// with an operand-size prefix (66), a REX prefix, ignored segment prefixes (26 2e 36 3e) and
// any ModRM/SIB/displacement addressing, RIP-relative included. Only memory operands are
// accepted. Anything else (other opcodes, lock or repeat prefixes, fs/gs, 32-bit addressing)
// is refused, so that the trapped window never completes an instruction it does not model.
#pragma once

#include <cstdint>

namespace torvensim {

// Register numbers are those of the instruction encoding: 0 rax, 1 rcx, 2 rdx, 3 rbx, 4 rsp,
// 5 rbp, 6 rsi, 7 rdi, 8..15 r8..r15.
constexpr int8_t kX86NoRegister = -1;
constexpr int8_t kX86Rip = 16;

struct X86Move {
    uint8_t length = 0; // bytes of the whole instruction
    uint8_t width = 0;  // bits of the memory access: 8, 16, 32 or 64
    bool isStore = false;

    // The memory operand: base + index * scale + displacement (base kX86Rip: the address of
    // the next instruction).
    int8_t base = kX86NoRegister;
    int8_t index = kX86NoRegister;
    uint8_t scale = 1;
    int32_t displacement = 0;

    // The register operand: the source of a store, the destination of a load;
    // kX86NoRegister for a store of `immediate`. `highByte`: ah, ch, dh or bh (bits 8..15 of
    // of register `reg`, which is then 0..3).
    int8_t reg = kX86NoRegister;
    bool highByte = false;
    uint64_t immediate = 0; // already sign-extended to the access width

    // Loads: the destination's width in bits (8 and 16 keep the register's other bits, 32
    // clears bits 32..63, 64 takes all), and whether the value is sign-extended to it.
    uint8_t destinationBits = 0;
    bool signExtend = false;
};

// Decodes the instruction at `pCode`. Reads no byte past the instruction's own, and at most 15.
// False when it is not one of the forms above; `*pSeen` then holds how many bytes it read.
bool decodeX86Move(const uint8_t* pCode, X86Move& move, unsigned* pSeen = nullptr);

// The value that a load leaves in the destination register `old`, for `value` read from
// memory (the low `move.width` bits count).
uint64_t x86LoadResult(const X86Move& move, uint64_t old, uint64_t value);

// The value that a store writes, from the source register's contents (ignored for an
// immediate store), cut to the access width.
uint64_t x86StoreValue(const X86Move& move, uint64_t source);

// The memory operand's address, from the 16 registers in encoding order and the
// instruction's own address.
uint64_t x86Address(const X86Move& move, const uint64_t* pRegisters, uint64_t instruction);

} // namespace torvensim
