// Value conversion, rendering and the path clean-ups of the command-line framework.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sample_types.h"

namespace {

// Every cell starts filled with this pattern, so that a failed conversion can be seen to leave
// all eight bytes alone and a 32-bit write to leave the upper four as they were.
constexpr uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5ull;

// Each call returns a fresh cell by value, so one test's write can't reach another's starting
// pattern.
SAMPLE_VALUE sentinelCell() {
    SAMPLE_VALUE cell;
    cell.uint64Value = kSentinel;
    return cell;
}

// The cell a successful conversion must leave: the sentinel with one member written.
SAMPLE_VALUE withFloat(float v) {
    // Only four bytes are written, so the upper half keeps the pattern: 1.5f gives
    // a5a5a5a53fc00000 in the output of bytesOf on a little-endian machine.
    SAMPLE_VALUE c = sentinelCell();
    c.floatValue = v;
    return c;
}
// A double fills all eight bytes, so nothing of the pattern may remain after a successful
// conversion.
SAMPLE_VALUE withDouble(double v) {
    SAMPLE_VALUE c = sentinelCell();
    c.doubleValue = v;
    return c;
}
SAMPLE_VALUE withInt(int32_t v) {
    SAMPLE_VALUE c = sentinelCell();
    c.intValue = v;
    return c;
}
// Serves both uint and hex, which store into the same 32-bit member and differ only in how text is
// read and written.
SAMPLE_VALUE withUint(uint32_t v) {
    SAMPLE_VALUE c = sentinelCell();
    c.uintValue = v;
    return c;
}
SAMPLE_VALUE withInt64(int64_t v) {
    SAMPLE_VALUE c = sentinelCell();
    c.int64Value = v;
    return c;
}
// Serves both uint64 and hex64. Like the double it overwrites the full cell, so a value equal to
// the pattern would look like an untouched one.
SAMPLE_VALUE withUint64(uint64_t v) {
    SAMPLE_VALUE c = sentinelCell();
    c.uint64Value = v;
    return c;
}
// The boolean member is a 32-bit integer, so the upper half of the pattern survives here too.
SAMPLE_VALUE withBool(int32_t v) {
    SAMPLE_VALUE c = sentinelCell();
    c.boolValue = v;
    return c;
}
// The expected cell of a failed conversion, which must not write a partial result. It has to be
// defined ahead of kParseCases, because that table copies it during initialization and objects in
// one source file are initialized in order.
const SAMPLE_VALUE kInvalid = sentinelCell();

// Comparing all eight bytes as text also catches a write outside the member that belongs to the
// type, which a comparison of that member alone would not show. The buffer holds sixteen digits
// and the terminator.
std::string bytesOf(const SAMPLE_VALUE& cell) {
    char hex[17];
    uint64_t bits = 0;
    std::memcpy(&bits, &cell, sizeof bits);
    // uint64_t may be unsigned long on some platforms, while %llx needs unsigned long long, hence
    // the cast.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
    return hex;
}

struct ParseCase {
    const char* name;
    const wchar_t* pText;
    SAMPLE_TYPE type;
    int result;
    SAMPLE_VALUE expected; // the whole cell afterwards
};

// Lets GoogleTest name the failing case instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) {
    return os << c.name;
}

// Reading stops at the first character that doesn't fit, and at least one digit is needed. For
// uint a leading 0x is skipped first, so 0x alone leaves nothing and fails, while hex reads the 0
// and gives zero. A blank before 0x hides the prefix from uint, which then reads decimal 0 and
// stops at the x. Negative numbers wrap: -4294967295 becomes 2^32 - 4294967295, which is 1. A
// number that doesn't fit the type is refused, not shortened.
const ParseCase kParseCases[] = {
    // uint: the 0x test looks at the first two characters as they stand.
    {"uint_prefix_lower", L"0x1F", SAMPLE_TYPE_UINT, 0, withUint(31)},
    {"uint_prefix_upper", L"0X1f", SAMPLE_TYPE_UINT, 0, withUint(31)},
    {"uint_decimal", L"31", SAMPLE_TYPE_UINT, 0, withUint(31)},
    {"uint_decimal_stops_at_letter", L"1F", SAMPLE_TYPE_UINT, 0, withUint(1)},
    {"uint_prefix_alone", L"0x", SAMPLE_TYPE_UINT, -1, kInvalid},
    {"uint_prefix_no_hex_digit", L"0xg", SAMPLE_TYPE_UINT, -1, kInvalid},
    {"uint_x_without_zero", L"x1F", SAMPLE_TYPE_UINT, -1, kInvalid},
    {"uint_minus_one_wraps", L"-1", SAMPLE_TYPE_UINT, 0, withUint(4294967295u)},
    {"uint_minus_max_wraps", L"-4294967295", SAMPLE_TYPE_UINT, 0, withUint(1)},
    {"uint_blank_then_prefix_is_decimal", L" 0x10", SAMPLE_TYPE_UINT, 0, withUint(0)},
    {"uint_prefix_then_blank", L"0x 1F", SAMPLE_TYPE_UINT, 0, withUint(31)},
    {"uint_prefix_then_negative", L"0x-1", SAMPLE_TYPE_UINT, 0, withUint(0xFFFFFFFFu)},
    {"uint_blanks_around", L"\t 42 \n", SAMPLE_TYPE_UINT, 0, withUint(42)},
    {"uint_plus_sign", L"+7", SAMPLE_TYPE_UINT, 0, withUint(7)},
    {"uint_largest", L"4294967295", SAMPLE_TYPE_UINT, 0, withUint(4294967295u)},
    {"uint_just_beyond", L"4294967296", SAMPLE_TYPE_UINT, -1, kInvalid},
    {"uint_card_serial_beyond", L"4294967297", SAMPLE_TYPE_UINT, -1, kInvalid},
    {"uint_negative_beyond", L"-4294967296", SAMPLE_TYPE_UINT, -1, kInvalid},
    {"uint_beyond_64_bits", L"99999999999999999999999", SAMPLE_TYPE_UINT, -1, kInvalid},
    {"uint_hex_largest", L"0xFFFFFFFF", SAMPLE_TYPE_UINT, 0, withUint(0xFFFFFFFFu)},
    {"uint_hex_beyond", L"0x100000000", SAMPLE_TYPE_UINT, -1, kInvalid},
    {"uint_sign_then_blank", L"- 5", SAMPLE_TYPE_UINT, -1, kInvalid},
    {"uint_sign_alone", L"-", SAMPLE_TYPE_UINT, -1, kInvalid},
    {"uint_two_signs", L"+-5", SAMPLE_TYPE_UINT, -1, kInvalid},
    {"uint_empty", L"", SAMPLE_TYPE_UINT, -1, kInvalid},
    {"uint_blank", L"   ", SAMPLE_TYPE_UINT, -1, kInvalid},
    // hex: the conversion takes an optional 0x itself.
    {"hex_bare", L"1F", SAMPLE_TYPE_HEX, 0, withUint(31)},
    {"hex_prefixed", L"0x1F", SAMPLE_TYPE_HEX, 0, withUint(31)},
    {"hex_blank_then_prefix", L"  0Xab", SAMPLE_TYPE_HEX, 0, withUint(0xAB)},
    {"hex_negative", L"-1", SAMPLE_TYPE_HEX, 0, withUint(0xFFFFFFFFu)},
    {"hex_prefix_alone_reads_zero", L"0x", SAMPLE_TYPE_HEX, 0, withUint(0)},
    {"hex_prefix_no_hex_digit_reads_zero", L"0xg", SAMPLE_TYPE_HEX, 0, withUint(0)},
    {"hex_negative_prefix_alone", L"-0x", SAMPLE_TYPE_HEX, 0, withUint(0)},
    {"hex_second_prefix_stops", L"0x0x5", SAMPLE_TYPE_HEX, 0, withUint(0)},
    {"hex_beyond", L"100000000", SAMPLE_TYPE_HEX, -1, kInvalid},
    {"hex_no_digit", L"g", SAMPLE_TYPE_HEX, -1, kInvalid},
    {"hex_x_without_zero", L"x1F", SAMPLE_TYPE_HEX, -1, kInvalid},
    {"hex_empty", L"", SAMPLE_TYPE_HEX, -1, kInvalid},
    // int
    {"int_stops_at_x", L"0x10", SAMPLE_TYPE_INT, 0, withInt(0)},
    {"int_trailing_text", L"-12abc", SAMPLE_TYPE_INT, 0, withInt(-12)},
    {"int_largest", L"2147483647", SAMPLE_TYPE_INT, 0, withInt(INT32_MAX)},
    {"int_beyond", L"2147483648", SAMPLE_TYPE_INT, -1, kInvalid},
    {"int_smallest", L"-2147483648", SAMPLE_TYPE_INT, 0, withInt(INT32_MIN)},
    {"int_below", L"-2147483649", SAMPLE_TYPE_INT, -1, kInvalid},
    {"int_sign_then_blank", L"- 5", SAMPLE_TYPE_INT, -1, kInvalid},
    {"int_letters", L"abc", SAMPLE_TYPE_INT, -1, kInvalid},
    {"int_blank", L" \t ", SAMPLE_TYPE_INT, -1, kInvalid},
    // int64
    {"int64_negative", L"-5", SAMPLE_TYPE_INT64, 0, withInt64(-5)},
    {"int64_largest", L"9223372036854775807", SAMPLE_TYPE_INT64, 0, withInt64(INT64_MAX)},
    {"int64_beyond", L"9223372036854775808", SAMPLE_TYPE_INT64, -1, kInvalid},
    {"int64_smallest", L"-9223372036854775808", SAMPLE_TYPE_INT64, 0, withInt64(INT64_MIN)},
    {"int64_below", L"-9223372036854775809", SAMPLE_TYPE_INT64, -1, kInvalid},
    {"int64_empty", L"", SAMPLE_TYPE_INT64, -1, kInvalid},
    // uint64
    {"uint64_prefix_all_ones", L"0xFFFFFFFFFFFFFFFF", SAMPLE_TYPE_UINT64, 0,
     withUint64(UINT64_MAX)},
    {"uint64_beyond_32_bits", L"4294967297", SAMPLE_TYPE_UINT64, 0, withUint64(4294967297ull)},
    {"uint64_largest", L"18446744073709551615", SAMPLE_TYPE_UINT64, 0, withUint64(UINT64_MAX)},
    {"uint64_beyond", L"18446744073709551616", SAMPLE_TYPE_UINT64, -1, kInvalid},
    {"uint64_hex_beyond", L"0x10000000000000000", SAMPLE_TYPE_UINT64, -1, kInvalid},
    {"uint64_minus_one", L"-1", SAMPLE_TYPE_UINT64, 0, withUint64(UINT64_MAX)},
    {"uint64_prefix_alone", L"0x", SAMPLE_TYPE_UINT64, -1, kInvalid},
    {"uint64_blank", L" ", SAMPLE_TYPE_UINT64, -1, kInvalid},
    // hex64
    {"hex64_all_ones", L"ffffffffffffffff", SAMPLE_TYPE_HEX64, 0, withUint64(UINT64_MAX)},
    {"hex64_prefixed", L"0x1F", SAMPLE_TYPE_HEX64, 0, withUint64(31)},
    {"hex64_negative", L"-0x1", SAMPLE_TYPE_HEX64, 0, withUint64(UINT64_MAX)},
    {"hex64_prefix_alone_reads_zero", L"0X", SAMPLE_TYPE_HEX64, 0, withUint64(0)},
    {"hex64_beyond", L"10000000000000000", SAMPLE_TYPE_HEX64, -1, kInvalid},
    {"hex64_empty", L"", SAMPLE_TYPE_HEX64, -1, kInvalid},
    // float and double
    {"float_nearest_single", L"0.1", SAMPLE_TYPE_FLOAT, 0, withFloat(0.1f)},
    {"float_exact", L"1.5", SAMPLE_TYPE_FLOAT, 0, withFloat(1.5f)},
    {"float_blank_exponent", L"  -2.25e1", SAMPLE_TYPE_FLOAT, 0, withFloat(-22.5f)},
    {"float_trailing_text", L"1.5xyz", SAMPLE_TYPE_FLOAT, 0, withFloat(1.5f)},
    {"float_rounds_to_largest", L"3.4028235e38", SAMPLE_TYPE_FLOAT, 0, withFloat(FLT_MAX)},
    {"float_beyond", L"1e39", SAMPLE_TYPE_FLOAT, -1, kInvalid},
    {"float_letters", L"abc", SAMPLE_TYPE_FLOAT, -1, kInvalid},
    {"float_empty", L"", SAMPLE_TYPE_FLOAT, -1, kInvalid},
    {"double_tenth", L"0.1", SAMPLE_TYPE_DOUBLE, 0, withDouble(0.1)},
    {"double_large", L"1e308", SAMPLE_TYPE_DOUBLE, 0, withDouble(1e308)},
    {"double_beyond", L"1e309", SAMPLE_TYPE_DOUBLE, -1, kInvalid},
    {"double_below", L"-1e309", SAMPLE_TYPE_DOUBLE, -1, kInvalid},
    {"double_sign_then_blank", L"- 1", SAMPLE_TYPE_DOUBLE, -1, kInvalid},
    {"double_blank", L"\t", SAMPLE_TYPE_DOUBLE, -1, kInvalid},
    // boolean: the whole text, case of A..Z ignored.
    {"bool_true", L"true", SAMPLE_TYPE_BOOLEAN, 0, withBool(1)},
    {"bool_TRUE", L"TRUE", SAMPLE_TYPE_BOOLEAN, 0, withBool(1)},
    {"bool_True", L"True", SAMPLE_TYPE_BOOLEAN, 0, withBool(1)},
    {"bool_false", L"false", SAMPLE_TYPE_BOOLEAN, 0, withBool(0)},
    {"bool_FALSE", L"FALSE", SAMPLE_TYPE_BOOLEAN, 0, withBool(0)},
    {"bool_yes", L"yes", SAMPLE_TYPE_BOOLEAN, -1, kInvalid},
    {"bool_one", L"1", SAMPLE_TYPE_BOOLEAN, -1, kInvalid},
    {"bool_truex", L"truex", SAMPLE_TYPE_BOOLEAN, -1, kInvalid},
    {"bool_blank_before", L" true", SAMPLE_TYPE_BOOLEAN, -1, kInvalid},
    {"bool_empty", L"", SAMPLE_TYPE_BOOLEAN, -1, kInvalid},
    // A code outside the table writes nothing and succeeds.
    {"unknown_type", L"123", 11, 0, kInvalid},
    {"negative_type", L"123", -1, 0, kInvalid},
};

class ParseValue : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseValue, GivesResultAndCell) {
    const ParseCase& c = GetParam();
    SAMPLE_VALUE cell = sentinelCell();
    // The result alone is not enough: a failed conversion must return -1 and also leave the cell
    // as it was, so both are checked for each case.
    EXPECT_EQ(sampleParseValue(c.pText, c.type, &cell), c.result);
    EXPECT_EQ(bytesOf(cell), bytesOf(c.expected));
}

// The prefix makes this suite Table/ParseValue, which keeps it apart from the plain test below
// that is registered under ParseValue.
INSTANTIATE_TEST_SUITE_P(Table, ParseValue, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ParseValue, NullTextIsInvalidForNumbersAndBooleans) {
    // The two text types are left out because null is valid for them: it gives a null pointer and
    // a result of 0, as the ParseText tests show.
    for (SAMPLE_TYPE type :
         {SAMPLE_TYPE_FLOAT, SAMPLE_TYPE_DOUBLE, SAMPLE_TYPE_INT, SAMPLE_TYPE_UINT, SAMPLE_TYPE_HEX,
          SAMPLE_TYPE_INT64, SAMPLE_TYPE_UINT64, SAMPLE_TYPE_HEX64, SAMPLE_TYPE_BOOLEAN}) {
        // A new cell for each type, so a write by one conversion can't be blamed on the next.
        SAMPLE_VALUE cell = sentinelCell();
        EXPECT_EQ(sampleParseValue(nullptr, type, &cell), -1) << sampleTypeName[type];
        EXPECT_EQ(cell.uint64Value, kSentinel) << sampleTypeName[type];
    }
}

// string and path: heap copies owned by the cell.
struct TextCase {
    const char* name;
    SAMPLE_TYPE type;
    const wchar_t* pText;
    const wchar_t* pExpected;
};

std::ostream& operator<<(std::ostream& os, const TextCase& c) {
    return os << c.name;
}

const TextCase kTextCases[] = {
    {"string_keeps_blanks", SAMPLE_TYPE_STRING, L"  a b\t", L"  a b\t"},
    {"string_keeps_slashes", SAMPLE_TYPE_STRING, L"C:/x/", L"C:/x/"},
    {"string_empty", SAMPLE_TYPE_STRING, L"", L""},
    {"path_blanks_slashes_trailing", SAMPLE_TYPE_PATH, L"  C:/x/y/  ", L"C:\\x\\y"},
    {"path_slash", SAMPLE_TYPE_PATH, L"/", L"\\"},
    {"path_double_slash", SAMPLE_TYPE_PATH, L"//", L"\\"},
    {"path_letter_then_blanks", SAMPLE_TYPE_PATH, L"a   ", L"a"},
    {"path_drive_root", SAMPLE_TYPE_PATH, L"C:\\", L"C:"},
    {"path_doubled_separator_stays", SAMPLE_TYPE_PATH, L"a//b", L"a\\\\b"},
    {"path_case_and_relative_stay", SAMPLE_TYPE_PATH, L"..\\Dir\\File.BIN", L"..\\Dir\\File.BIN"},
    {"path_blank", SAMPLE_TYPE_PATH, L" \t ", L""},
};

class ParseText : public testing::TestWithParam<TextCase> {};

TEST_P(ParseText, CopiesIntoCell) {
    const TextCase& c = GetParam();
    SAMPLE_VALUE cell;
    // The cell has to start as null, not with the sentinel, because storing a text first releases
    // whatever pointer the cell already holds.
    cell.pString = nullptr;
    ASSERT_EQ(sampleParseValue(c.pText, c.type, &cell), 0);
    ASSERT_NE(cell.pString, nullptr);
    // The address must differ from the input, since the cell owns its text and the caller's buffer
    // may go away.
    EXPECT_NE(cell.pString, c.pText);
    EXPECT_EQ(std::wstring(cell.pString), std::wstring(c.pExpected));
    // The copy comes from the C heap and passes to whoever holds the cell, so it is given back
    // with free and not with delete.
    free(cell.pString);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseText, testing::ValuesIn(kTextCases),
                         [](const testing::TestParamInfo<TextCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ParseText, ReplacesAndReleasesTheEarlierCopy) {
    for (SAMPLE_TYPE type : {SAMPLE_TYPE_STRING, SAMPLE_TYPE_PATH}) {
        SAMPLE_VALUE cell;
        cell.pString = nullptr;
        ASSERT_EQ(sampleParseValue(L"first", type, &cell), 0);
        ASSERT_EQ(sampleParseValue(L"second", type, &cell), 0); // leak checker sees "first"
        EXPECT_EQ(std::wstring(cell.pString), L"second");
        // Null text succeeds, releases second and leaves the cell null, which is why nothing is
        // freed at the end of the loop.
        ASSERT_EQ(sampleParseValue(nullptr, type, &cell), 0);
        EXPECT_EQ(cell.pString, nullptr);
    }
}

TEST(TypeName, NamesInCodeOrder) {
    // The type code is the index into the name table, so this order is part of the interface. The
    // eleven names take the codes 0 to 10, which makes 11 the first unknown code used by other
    // tests in this file.
    const std::vector<std::wstring> expected = {L"float",  L"double",  L"int",    L"uint",
                                                L"hex",    L"int64",   L"uint64", L"hex64",
                                                L"string", L"boolean", L"path"};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::wstring(sampleTypeName[i]), expected[i]) << i;
    }
}

// Rendering.
struct FormatCase {
    const char* name;
    SAMPLE_TYPE type;
    SAMPLE_VALUE value;
    const wchar_t* pExpected;
};

std::ostream& operator<<(std::ostream& os, const FormatCase& c) {
    return os << c.name;
}

// The cell only borrows the text, so it must not be freed or passed to a conversion that would
// release it. Rendering just reads it, which makes the cast acceptable here.
SAMPLE_VALUE stringCell(const wchar_t* pText) {
    SAMPLE_VALUE c;
    c.pString = const_cast<wchar_t*>(pText);
    return c;
}

// Hex prints capital digits and hex64 small ones, both after 0x and without leading zeros, so 255
// is 0xFF in one and 0xff in the other. Any nonzero boolean prints TRUE, and a null text prints as
// empty text.
const FormatCase kFormatCases[] = {
    {"float", SAMPLE_TYPE_FLOAT, withFloat(1.5f), L"1.500000"},
    {"float_negative", SAMPLE_TYPE_FLOAT, withFloat(-0.25f), L"-0.250000"},
    {"double", SAMPLE_TYPE_DOUBLE, withDouble(0.1), L"0.100000"},
    {"int_negative", SAMPLE_TYPE_INT, withInt(-7), L"-7"},
    {"int_smallest", SAMPLE_TYPE_INT, withInt(INT32_MIN), L"-2147483648"},
    {"uint_largest", SAMPLE_TYPE_UINT, withUint(4294967295u), L"4294967295"},
    {"uint_zero", SAMPLE_TYPE_UINT, withUint(0), L"0"},
    {"hex_upper", SAMPLE_TYPE_HEX, withUint(255), L"0xFF"},
    {"hex_zero", SAMPLE_TYPE_HEX, withUint(0), L"0x0"},
    {"hex_largest", SAMPLE_TYPE_HEX, withUint(0xFFFFFFFFu), L"0xFFFFFFFF"},
    {"int64_minus_one", SAMPLE_TYPE_INT64, withInt64(-1), L"-1"},
    {"int64_smallest", SAMPLE_TYPE_INT64, withInt64(INT64_MIN), L"-9223372036854775808"},
    {"uint64_beyond_32_bits", SAMPLE_TYPE_UINT64, withUint64(4294967296ull), L"4294967296"},
    {"uint64_largest", SAMPLE_TYPE_UINT64, withUint64(UINT64_MAX), L"18446744073709551615"},
    {"hex64_lower", SAMPLE_TYPE_HEX64, withUint64(255), L"0xff"},
    {"hex64_largest", SAMPLE_TYPE_HEX64, withUint64(UINT64_MAX), L"0xffffffffffffffff"},
    {"boolean_false", SAMPLE_TYPE_BOOLEAN, withBool(0), L"FALSE"},
    {"boolean_true", SAMPLE_TYPE_BOOLEAN, withBool(1), L"TRUE"},
    {"boolean_nonzero", SAMPLE_TYPE_BOOLEAN, withBool(5), L"TRUE"},
    {"string", SAMPLE_TYPE_STRING, stringCell(L"C:/sdk dir"), L"C:/sdk dir"},
    {"string_null", SAMPLE_TYPE_STRING, stringCell(nullptr), L""},
    {"path_null", SAMPLE_TYPE_PATH, stringCell(nullptr), L""},
};

class FormatValue : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatValue, RendersText) {
    const FormatCase& c = GetParam();
    // The returned pointer leads to a buffer that later calls reuse, so the text is copied into a
    // std::wstring at once.
    EXPECT_EQ(std::wstring(sampleFormatValue(&c.value, c.type)), std::wstring(c.pExpected));
}

INSTANTIATE_TEST_SUITE_P(Table, FormatValue, testing::ValuesIn(kFormatCases),
                         [](const testing::TestParamInfo<FormatCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(FormatValue, LongTextIsCutTo127Characters) {
    std::wstring text;
    for (int i = 0; i < 300; ++i) {
        // The letters run through the alphabet, so the comparison also shows that the first 127
        // characters were kept and not some other stretch.
        text.push_back(wchar_t(L'a' + i % 26));
    }
    for (SAMPLE_TYPE type : {SAMPLE_TYPE_STRING, SAMPLE_TYPE_PATH}) {
        SAMPLE_VALUE cell = stringCell(text.c_str());
        EXPECT_EQ(std::wstring(sampleFormatValue(&cell, type)), text.substr(0, 127));
    }
    // The boundary from the other side: exactly 127 characters must come back whole, without
    // losing the last one.
    std::wstring exactText = text.substr(0, 127);
    SAMPLE_VALUE exact = stringCell(exactText.c_str());
    EXPECT_EQ(std::wstring(sampleFormatValue(&exact, SAMPLE_TYPE_STRING)), exactText);
}

TEST(FormatValue, WideNumberIsCutTo127Characters) {
    // "%f" of the largest double has 309 digits before the point.
    SAMPLE_VALUE cell = withDouble(-DBL_MAX);
    // The full text would have 317 characters: the sign, 309 digits, the point and six decimals.
    // The cut therefore falls among the digits, and the result has to be a shortened text, not an
    // error or an overrun.
    std::wstring text = sampleFormatValue(&cell, SAMPLE_TYPE_DOUBLE);
    EXPECT_EQ(text.size(), 127u);
    // The first twenty characters are the sign and nineteen exact digits, which proves that the
    // front of the number is kept.
    EXPECT_EQ(text.substr(0, 20), L"-1797693134862315708");
}

TEST(FormatValue, UnknownTypeKeepsThePreviousResult) {
    SAMPLE_VALUE cell = withUint(42);
    const wchar_t* pFirst = sampleFormatValue(&cell, SAMPLE_TYPE_UINT);
    SAMPLE_VALUE other = withUint(7);
    // Type 11 writes nothing, so the buffer still holds 42 from the first call and not the 7
    // passed here. Code that needs two rendered values at once has to copy the first before asking
    // for the second.
    const wchar_t* pSecond = sampleFormatValue(&other, 11);
    EXPECT_EQ(pFirst, pSecond); // one shared buffer
    EXPECT_EQ(std::wstring(pSecond), L"42");
}

// Trims and path clean-up, in place.
struct CleanCase {
    const char* name;
    // The three clean-up functions share this signature, so one table can drive them all and each
    // row names the function it tests.
    void (*pFunction)(wchar_t*);
    const wchar_t* pText;
    const wchar_t* pExpected;
};

std::ostream& operator<<(std::ostream& os, const CleanCase& c) {
    return os << c.name;
}

const CleanCase kCleanCases[] = {
    {"left_all_six_blanks", sampleTrimLeft, L" \t\n\v\f\rx y ", L"x y "},
    {"left_all_blank", sampleTrimLeft, L" \t ", L""},
    {"left_empty", sampleTrimLeft, L"", L""},
    {"left_nothing_to_do", sampleTrimLeft, L"x ", L"x "},
    {"left_non_ascii_space_stays", sampleTrimLeft, L"\u00A0x", L"\u00A0x"},
    {"right_all_six_blanks", sampleTrimRight, L" x y \t\n\v\f\r", L" x y"},
    {"right_all_blank", sampleTrimRight, L"\r\n", L""},
    {"right_empty", sampleTrimRight, L"", L""},
    {"right_non_ascii_space_stays", sampleTrimRight, L"x\u3000", L"x\u3000"},
    {"path_full", sampleNormalizePath, L"  C:/x/y/  ", L"C:\\x\\y"},
    {"path_one_trailing_removed", sampleNormalizePath, L"a\\\\", L"a\\"},
    {"path_single_backslash_kept", sampleNormalizePath, L"\\", L"\\"},
    {"path_blanked_slash", sampleNormalizePath, L" / ", L"\\"},
    {"path_double_slash", sampleNormalizePath, L"//", L"\\"},
    {"path_drive_root", sampleNormalizePath, L"C:/", L"C:"},
    {"path_letter", sampleNormalizePath, L"a \t", L"a"},
    {"path_empty", sampleNormalizePath, L"", L""},
    {"path_unc_kept", sampleNormalizePath, L"//server/share", L"\\\\server\\share"},
};

class CleanText : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanText, ChangesInPlace) {
    const CleanCase& c = GetParam();
    // String literals can't be written, so the text is copied into a buffer that holds just its
    // characters and the terminator. The functions have no room to grow the text and need none,
    // since they only remove or replace characters.
    std::vector<wchar_t> buffer(c.pText, c.pText + wcslen(c.pText) + 1);
    c.pFunction(buffer.data());
    // The comparison reads up to the terminator, so it also checks that the terminator was moved
    // forward when the text became shorter.
    EXPECT_EQ(std::wstring(buffer.data()), std::wstring(c.pExpected));
}

INSTANTIATE_TEST_SUITE_P(Table, CleanText, testing::ValuesIn(kCleanCases),
                         [](const testing::TestParamInfo<CleanCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
