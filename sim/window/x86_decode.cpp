// sim: the move decoder of x86_decode.h.
#include "x86_decode.h"

namespace torvensim {

namespace {

constexpr unsigned kMaxLength = 15;

// 64 bits are taken apart because shifting a 64-bit value by 64 is undefined; mask(8) is 0xFF.
uint64_t mask(unsigned bits) {
    return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
}

// Flips the sign bit and subtracts it again, which borrows through the upper bits only when it was
// set: for 8 bits, 0x80 becomes 0 and then 0xFFFFFFFFFFFFFF80, while 0x7F becomes 0xFF and then
// 0x7F again. `bits` must be 1 to 64.
uint64_t signExtend(uint64_t value, unsigned bits) {
    const uint64_t sign = uint64_t(1) << (bits - 1);
    value &= mask(bits);
    return (value ^ sign) - sign;
}

// Reads the instruction byte by byte, never beyond the 15 bytes an instruction may have.
struct Reader {
    const uint8_t* pCode;
    unsigned used = 0;
    bool ok = true;

    // At the limit it touches no memory, gives 0 and clears `ok`. The decoder may go on with such
    // zeros, so its result counts only after the `ok` test at its end.
    uint8_t next() {
        if (used >= kMaxLength) {
            ok = false;
            return 0;
        }
        return pCode[used++];
    }
    uint64_t little(unsigned bytes) {
        uint64_t value = 0;
        for (unsigned i = 0; i < bytes; ++i) {
            value |= uint64_t(next()) << (8 * i);
        }
        return value;
    }
};

} // namespace

// Fields are filled in as the bytes are read, so after a false result `move` may be half set and
// must not be used.
bool decodeX86Move(const uint8_t* pCode, X86Move& move, unsigned* pSeen) {
    move = X86Move{};
    Reader in{pCode};
    auto refuse = [&]() {
        if (pSeen != nullptr) {
            *pSeen = in.used;
        }
        return false;
    };

    bool operandSize = false;
    uint8_t rex = 0;
    uint8_t b = in.next();
    // Prefixes may repeat and come in any order. One that is not listed here ends the loop, is
    // taken for the opcode and is refused below.
    for (;;) {
        if (b == 0x66) {
            operandSize = true;
        } else if (b == 0x26 || b == 0x2e || b == 0x36 || b == 0x3e) {
            // Segment overrides other than fs and gs do nothing in 64-bit mode.
        } else {
            break;
        }
        b = in.next();
    }
    if ((b & 0xF0) == 0x40) { // REX: it must come right before the opcode
        rex = b;
        b = in.next();
    }
    const bool rexW = (rex & 8) != 0;
    const int rexR = (rex & 4) ? 8 : 0;
    const int rexX = (rex & 2) ? 8 : 0;
    const int rexB = (rex & 1) ? 8 : 0;
    // REX.W wins over the 66 prefix: 66 48 89 stores 64 bits, 66 89 stores 16 and 89 alone 32.
    const uint8_t wideWidth = rexW ? 64 : operandSize ? 16 : 32;

    bool twoByte = false;
    if (b == 0x0F) {
        twoByte = true;
        b = in.next();
    }
    enum class Form { Store, Load, StoreImmediate, Extend };
    Form form;
    if (!twoByte && (b == 0x88 || b == 0x89)) {
        form = Form::Store;
        move.width = b == 0x88 ? 8 : wideWidth;
    } else if (!twoByte && (b == 0x8A || b == 0x8B)) {
        form = Form::Load;
        move.width = b == 0x8A ? 8 : wideWidth;
    } else if (!twoByte && (b == 0xC6 || b == 0xC7)) {
        form = Form::StoreImmediate;
        move.width = b == 0xC6 ? 8 : wideWidth;
    } else if (twoByte && (b == 0xB6 || b == 0xB7 || b == 0xBE || b == 0xBF)) {
        form = Form::Extend;
        move.width = (b & 1) ? 16 : 8;
        move.signExtend = b >= 0xBE;
    } else {
        return refuse();
    }

    const uint8_t modrm = in.next();
    const unsigned mod = modrm >> 6;
    const int regField = (modrm >> 3) & 7;
    const unsigned rm = modrm & 7;
    if (mod == 3) {
        return refuse(); // a register operand: no memory access
    }
    // Tested without REX.B, as the encoding does: r12 as base (rm 4 with REX.B) needs a SIB byte
    // just like rsp.
    if (rm == 4) {
        const uint8_t sib = in.next();
        const int index = ((sib >> 3) & 7) | rexX;
        // REX.X is already merged in, so r12 (4 | 8 = 12) stays usable as an index.
        if (index != 4) { // 4 without REX.X: no index
            move.index = int8_t(index);
            move.scale = uint8_t(1u << (sib >> 6));
        }
        if ((sib & 7) == 5 && mod == 0) {
            move.base = kX86NoRegister;
            move.displacement = int32_t(uint32_t(in.little(4)));
        } else {
            move.base = int8_t((sib & 7) | rexB);
        }
    } else if (rm == 5 && mod == 0) {
        // Only the base is noted here: the next instruction's address depends on the full length,
        // which an immediate may still extend.
        move.base = kX86Rip;
        move.displacement = int32_t(uint32_t(in.little(4)));
    } else {
        move.base = int8_t(rm | rexB);
    }
    // The displacement follows the SIB byte and precedes any immediate, so it has to be read at
    // this point. A disp8 of 0xF8 is -8.
    if (mod == 1) {
        move.displacement = int32_t(signExtend(in.next(), 8));
    } else if (mod == 2) {
        move.displacement = int32_t(uint32_t(in.little(4)));
    }

    switch (form) {
    case Form::Store:
    case Form::Load:
        move.isStore = form == Form::Store;
        move.reg = int8_t(regField | rexR);
        // Any REX prefix, even a plain 0x40, turns byte registers 4 to 7 into spl, bpl, sil and
        // dil. Without one, field 7 is bh, kept as register 3 with `highByte`.
        if (move.width == 8 && rex == 0 && regField >= 4) {
            move.highByte = true;
            move.reg = int8_t(regField - 4);
        }
        move.destinationBits = move.isStore ? 0 : move.width;
        break;
    case Form::StoreImmediate: {
        if (regField != 0) {
            return refuse();
        }
        move.isStore = true;
        // A 64-bit store still carries only four immediate bytes: FF FF FF FF is widened to 64 one
        // bits.
        const unsigned bytes = move.width == 8 ? 1 : move.width == 16 ? 2 : 4;
        move.immediate = signExtend(in.little(bytes), 8 * bytes) & mask(move.width);
        break;
    }
    case Form::Extend:
        move.reg = int8_t(regField | rexR);
        move.destinationBits = wideWidth;
        break;
    }
    if (!in.ok) {
        return refuse();
    }
    move.length = uint8_t(in.used);
    if (pSeen != nullptr) {
        *pSeen = in.used;
    }
    return true;
}

uint64_t x86LoadResult(const X86Move& move, uint64_t old, uint64_t value) {
    // A movsx of the byte 0x80 to 32 bits gives 0xFFFFFFFFFFFFFF80 here, and the 32-bit case cuts
    // it to 0xFFFFFF80.
    value = move.signExtend ? signExtend(value, move.width) : (value & mask(move.width));
    switch (move.destinationBits) {
    case 8:
        if (move.highByte) {
            return (old & ~uint64_t(0xFF00)) | ((value & 0xFF) << 8);
        }
        return (old & ~uint64_t(0xFF)) | (value & 0xFF);
    case 16:
        return (old & ~uint64_t(0xFFFF)) | (value & 0xFFFF);
    case 32:
        return value & 0xFFFFFFFFu; // a 32-bit destination clears bits 32..63
    default:
        return value;
    }
}

uint64_t x86StoreValue(const X86Move& move, uint64_t source) {
    if (move.reg == kX86NoRegister) {
        return move.immediate;
    }
    if (move.highByte) {
        // With 0x1234 in rax, a store of ah writes 0x12.
        source >>= 8;
    }
    return source & mask(move.width);
}

uint64_t x86Address(const X86Move& move, const uint64_t* pRegisters, uint64_t instruction) {
    // Widened with its sign, so that a displacement of -8 subtracts 8 by wrapping around 64 bits.
    uint64_t address = uint64_t(int64_t(move.displacement));
    if (move.base == kX86Rip) {
        address += instruction + move.length;
    } else if (move.base != kX86NoRegister) {
        address += pRegisters[move.base];
    }
    if (move.index != kX86NoRegister) {
        address += pRegisters[move.index] * move.scale;
    }
    return address;
}

} // namespace torvensim
