// The platform's hexadecimal text: every digit at both places of a byte, in narrow and wide
// characters, and the run ids that it makes of the system's random bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>

#include "platform_hex.h"
#include "platform_report.h"

namespace {

TEST(PlatformHex, EveryDigitNarrowAndWide) {
    const uint8_t bytes[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0xff, 0xf0};
    std::string narrow(2 * sizeof bytes, '.');
    std::wstring wide(2 * sizeof bytes, L'.');
    platformHexDigits(bytes, sizeof bytes, narrow.data());
    platformHexDigits(bytes, sizeof bytes, wide.data());
    EXPECT_EQ(narrow, "0123456789abcdef00fff0");
    EXPECT_EQ(wide, L"0123456789abcdef00fff0");
    // No byte: nothing written.
    std::string none = "x";
    platformHexDigits(bytes, 0, none.data());
    EXPECT_EQ(none, "x");
}

TEST(PlatformHex, RandomIdsAreHexOfTheirLength) {
    std::string first = "stale";
    std::string second;
    ASSERT_TRUE(platformRandomHex(16, &first));
    ASSERT_TRUE(platformRandomHex(16, &second));
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
    EXPECT_TRUE(std::regex_match(second, std::regex("[0-9a-f]{32}"))) << second;
    EXPECT_NE(first, second) << "two ids of 128 random bits";
    std::string empty = "stale";
    ASSERT_TRUE(platformRandomHex(0, &empty));
    EXPECT_EQ(empty, "");
}

} // namespace
