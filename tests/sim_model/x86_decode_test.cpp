// The trapped window's move decoder against Zydis, a full x86-64 decoder: every encoding of the
// move forms with any prefix, REX, ModRM and SIB byte, and every byte offset of the built
// kalvex's code. Where Zydis sees one of the forms the decoder must accept it with the same
// length, width, direction, address, register operand and immediate; it must accept nothing
// else.
#include <gtest/gtest.h>

#include <Zydis/Zydis.h>
#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "x86_decode.h"

namespace {

using torvensim::decodeX86Move;
using torvensim::kX86NoRegister;
using torvensim::kX86Rip;
using torvensim::X86Move;

class Oracle {
  public:
    Oracle() { ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64); }

    // What Zydis makes of `bytes`, as the decoder would have to give it; false when it is not
    // one of the decoder's forms.
    bool decode(const uint8_t* bytes, size_t length, X86Move& move) const {
        ZydisDecodedInstruction in;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder_, bytes, length, &in, ops))) {
            return false;
        }
        if (in.mnemonic != ZYDIS_MNEMONIC_MOV && in.mnemonic != ZYDIS_MNEMONIC_MOVZX &&
            in.mnemonic != ZYDIS_MNEMONIC_MOVSX) {
            return false;
        }
        if (in.address_width != 64 || in.opcode_map > ZYDIS_OPCODE_MAP_0F ||
            (in.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT &&
             ((in.opcode >= 0xA0 && in.opcode <= 0xA3) || in.opcode == 0x8C ||
              in.opcode == 0x8E))) {
            return false; // moffs and segment-register moves are no forms of the decoder
        }
        for (uint8_t i = 0; i < in.raw.prefix_count; ++i) {
            const uint8_t p = in.raw.prefixes[i].value;
            const bool rex = (p & 0xF0) == 0x40;
            if (rex ? in.raw.prefixes[i].type != ZYDIS_PREFIX_TYPE_EFFECTIVE
                    : (p != 0x66 && p != 0x26 && p != 0x2E && p != 0x36 && p != 0x3E)) {
                return false;
            }
        }
        const ZydisDecodedOperand* pMem = nullptr;
        const ZydisDecodedOperand* pOther = nullptr;
        for (uint8_t i = 0; i < in.operand_count_visible; ++i) {
            if (ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                ops[i].mem.type == ZYDIS_MEMOP_TYPE_MEM) {
                pMem = &ops[i];
            } else {
                pOther = &ops[i];
            }
        }
        if (pMem == nullptr || pOther == nullptr) {
            return false;
        }
        move = X86Move{};
        move.length = in.length;
        move.width = uint8_t(pMem->size);
        move.isStore = (pMem->actions & ZYDIS_OPERAND_ACTION_WRITE) != 0;
        move.base = number(pMem->mem.base);
        move.index = number(pMem->mem.index);
        move.scale = move.index == kX86NoRegister ? 1 : pMem->mem.scale;
        move.displacement = int32_t(pMem->mem.disp.value);
        if (pOther->type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
            const uint64_t mask = move.width >= 64 ? ~uint64_t(0) : (uint64_t(1) << move.width) - 1;
            move.immediate = pOther->imm.value.u & mask;
        } else {
            const ZydisRegister r = pOther->reg.value;
            move.highByte = r == ZYDIS_REGISTER_AH || r == ZYDIS_REGISTER_CH ||
                            r == ZYDIS_REGISTER_DH || r == ZYDIS_REGISTER_BH;
            move.reg = move.highByte ? int8_t(r - ZYDIS_REGISTER_AH) : number(r);
            move.destinationBits = move.isStore ? 0 : uint8_t(pOther->size);
            move.signExtend = in.mnemonic == ZYDIS_MNEMONIC_MOVSX;
        }
        return true;
    }

  private:
    // A register's number in the encoding, by the 64-bit register that holds it.
    static int8_t number(ZydisRegister r) {
        if (r == ZYDIS_REGISTER_NONE) {
            return kX86NoRegister;
        }
        if (r == ZYDIS_REGISTER_RIP) {
            return kX86Rip;
        }
        const ZydisRegister wide = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, r);
        return int8_t(wide - ZYDIS_REGISTER_RAX);
    }

    ZydisDecoder decoder_;
};

std::string describe(const X86Move& m) {
    std::ostringstream os;
    os << "length " << int(m.length) << " width " << int(m.width)
       << (m.isStore ? " store" : " load") << " base " << int(m.base) << " index " << int(m.index)
       << " scale " << int(m.scale) << " disp " << m.displacement << " reg " << int(m.reg)
       << (m.highByte ? " high" : "") << " imm 0x" << std::hex << m.immediate << std::dec
       << " dest " << int(m.destinationBits) << (m.signExtend ? " sign" : "");
    return os.str();
}

std::string hexBytes(const uint8_t* bytes, size_t n) {
    std::ostringstream os;
    for (size_t i = 0; i < n; ++i) {
        os << std::hex << (bytes[i] < 16 ? "0" : "") << int(bytes[i]) << ' ';
    }
    return os.str();
}

// Both decoders on the 15 bytes at `bytes` (padded with `pad` when fewer are left); true when
// they agree. `*pAccepted` tells whether the decoder accepted it.
bool agree(const Oracle& oracle, const uint8_t* bytes, size_t available, std::string& why,
           bool* pAccepted = nullptr) {
    uint8_t buffer[15] = {};
    std::memcpy(buffer, bytes, available < 15 ? available : 15);
    X86Move want;
    X86Move got;
    const bool expected = oracle.decode(buffer, available < 15 ? available : 15, want);
    const bool accepted = decodeX86Move(buffer, got);
    if (pAccepted != nullptr) {
        *pAccepted = accepted;
    }
    if (expected != accepted) {
        why = hexBytes(buffer, 15) +
              (accepted ? "accepted, Zydis: not a move form" : "refused, Zydis: " + describe(want));
        return false;
    }
    if (accepted && describe(got) != describe(want)) {
        why = hexBytes(buffer, want.length) + "\n  decoder: " + describe(got) +
              "\n  Zydis:   " + describe(want);
        return false;
    }
    return true;
}

TEST(X86Decode, AgreesWithZydisOnEveryEncodingOfTheForms) {
    const Oracle oracle;
    const std::vector<std::vector<uint8_t>> opcodes = {
        {0x88},       {0x89},       {0x8A},       {0x8B}, {0xC6}, {0xC7},      {0x0F, 0xB6},
        {0x0F, 0xB7}, {0x0F, 0xBE}, {0x0F, 0xBF}, {0x8D}, {0x09}, {0x0F, 0xB8}};
    const std::vector<std::vector<uint8_t>> prefixes = {{},     {0x66}, {0x3E}, {0x66, 0x2E},
                                                        {0xF0}, {0xF3}, {0x64}, {0x67}};
    const uint8_t tail[] = {0x78, 0x56, 0x34, 0x92, 0x11, 0x22, 0x33, 0x84};
    uint64_t accepted = 0;
    int failures = 0;
    for (const auto& prefix : prefixes) {
        // No REX, and REX with each of its bits alone, none and all.
        for (int rex : {0, 0x40, 0x41, 0x42, 0x44, 0x48, 0x4F}) {
            for (const auto& opcode : opcodes) {
                for (int modrm = 0; modrm < 256; ++modrm) {
                    const bool sib = (modrm >> 6) != 3 && (modrm & 7) == 4;
                    for (int s = 0; s < (sib ? 256 : 1); ++s) {
                        std::vector<uint8_t> bytes = prefix;
                        if (rex != 0) {
                            bytes.push_back(uint8_t(rex));
                        }
                        bytes.insert(bytes.end(), opcode.begin(), opcode.end());
                        bytes.push_back(uint8_t(modrm));
                        if (sib) {
                            bytes.push_back(uint8_t(s));
                        }
                        bytes.insert(bytes.end(), std::begin(tail), std::end(tail));
                        std::string why;
                        bool ok = false;
                        if (!agree(oracle, bytes.data(), bytes.size(), why, &ok)) {
                            ADD_FAILURE() << why;
                            if (++failures > 10) {
                                return;
                            }
                        }
                        accepted += ok;
                    }
                }
            }
        }
    }
    EXPECT_GT(accepted, 100000u);
}

// The address each form reaches, from the registers (rax, rcx, ... r15) and the instruction's
// own address: RIP-relative counts from the end of the instruction.
TEST(X86Decode, AddressesOfTheForms) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t address;
    };
    constexpr uint64_t kAt = 0x401000;
    uint64_t registers[16];
    for (uint64_t i = 0; i < 16; ++i) {
        registers[i] = 0x100000 * (i + 1);
    }
    const Case cases[] = {
        {"RipRelative", {0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, kAt + 6 + 0x10},
        {"RipRelativeBackwards", {0x66, 0x89, 0x0D, 0xF0, 0xFF, 0xFF, 0xFF}, kAt + 7 - 0x10},
        {"BaseAndDisp8Negative", {0x8B, 0x43, 0xFC}, 0x400000 - 4},
        {"BaseIndexScaleDisp32",
         {0x44, 0x89, 0x84, 0x8E, 0x00, 0x01, 0x00, 0x00},
         0x700000 + 0x200000 * 4 + 0x100},
        {"R13BaseWithRexB", {0x41, 0x8B, 0x45, 0x08}, 0xE00000 + 8},
        {"NoBaseIndexOnly", {0x8B, 0x04, 0xCD, 0x20, 0x00, 0x00, 0x00}, 0x200000 * 8 + 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X86Move move;
        ASSERT_TRUE(decodeX86Move(c.bytes.data(), move, nullptr));
        EXPECT_EQ(move.length, c.bytes.size());
        EXPECT_EQ(torvensim::x86Address(move, registers, kAt), c.address);
    }
}

// An instruction has at most 15 bytes: prefixes that make a move 16 bytes long are refused
// after the 15th, and no byte past it is read.
TEST(X86Decode, FifteenBytesAtMost) {
    for (const unsigned prefixes : {13u, 14u}) {
        SCOPED_TRACE(prefixes);
        std::vector<uint8_t> bytes(prefixes, 0x3E);
        bytes.push_back(0x89);
        bytes.push_back(0x00);
        X86Move move;
        unsigned seen = 0;
        const bool accepted = decodeX86Move(bytes.data(), move, &seen);
        EXPECT_EQ(accepted, prefixes == 13);
        EXPECT_EQ(seen, 15u);
    }
}

// The code of the built kalvex, which reaches the window through these moves.
TEST(X86Decode, AgreesWithZydisAtEveryByteOfKalvexCode) {
    const char* pBuild = std::getenv("KALVEX_BUILD_DIR");
    ASSERT_NE(pBuild, nullptr) << "KALVEX_BUILD_DIR names the build folder";
    std::ifstream in(std::string(pBuild) + "/kalvex", std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), file.data() + header.e_shoff, header.e_shnum * sizeof(Elf64_Shdr));
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    const Elf64_Shdr* pText = nullptr;
    for (const Elf64_Shdr& s : sections) {
        if (std::strcmp(reinterpret_cast<const char*>(file.data() + names.sh_offset + s.sh_name),
                        ".text") == 0) {
            pText = &s;
        }
    }
    ASSERT_NE(pText, nullptr);
    const uint8_t* pCode = file.data() + pText->sh_offset;
    const size_t size = pText->sh_size;

    const Oracle oracle;
    uint64_t accepted = 0;
    int failures = 0;
    for (size_t i = 0; i < size; ++i) {
        std::string why;
        bool ok = false;
        if (!agree(oracle, pCode + i, size - i, why, &ok)) {
            ADD_FAILURE() << "at .text+0x" << std::hex << i << ": " << why;
            if (++failures > 10) {
                return;
            }
        }
        accepted += ok;
    }
    EXPECT_GT(accepted, 1000u);
}

} // namespace
