// openCard against the simulated driver library: the three ways of choosing a card, every
// failure and the handles it leaves, and the health report.
#include "card_fixture.h"

using namespace cardtest;
using Trace = std::vector<std::string>;

namespace {

// Joined [[card]] entries take indices 0, 1, 2 in order, so here the serial is 1000 plus the
// index, and reading the serial back tells which card was opened.
const std::string kThreeCards = card(1000) + card(1001) + card(1002);

// In a trace entry the first number is the card index and the one after the arrow is the decimal
// status. The second number of OpenEx is 0 here and 1 in the probes of a serial search, which is
// how the traces tell the two apart.
TEST_F(CardTest, NeitherOptionOpensTheDefaultIndexWithoutProbing) {
    configure(kThreeCards);
    Outcome o = open(0, 0, 0, 0);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(o.trace, (Trace{"OpenEx 0 0 -> 0", "GetCardInfo 0 -> 0", "GetDeviceStatus 0 -> 0"}));
    // An assertion that ends the test, because openSerial passes hCard to the library. The
    // GetCardInfo call it makes cannot disturb o.trace, which was copied when open returned.
    ASSERT_NE(hCard, nullptr);
    EXPECT_EQ(openSerial(), 1000u);
    EXPECT_EQ(torvenSimOpenHandleCount(), 1u);
}

// Serial 1002 shows that index 2 was used: a fall back to the default index would give 1000.
TEST_F(CardTest, IndexAloneOpensThatCard) {
    configure(kThreeCards);
    Outcome o = open(2, 1, 0, 0);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.trace, (Trace{"OpenEx 2 0 -> 0", "GetCardInfo 2 -> 0", "GetDeviceStatus 2 -> 0"}));
    EXPECT_EQ(openSerial(), 1002u);
}

// With both options given there is no search: index 1 alone is opened, by Open instead of OpenEx,
// and its card information supplies the serial to compare. The mismatch is the
// IndexAndSerial_OtherSerial case below.
TEST_F(CardTest, IndexAndSerialOpensTheCardThatCarriesIt) {
    configure(kThreeCards);
    Outcome o = open(1, 1, 1001, 1);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.trace, (Trace{"Open 1 -> 0", "GetCardInfo 1 -> 0", "GetDeviceStatus 1 -> 0"}));
    EXPECT_EQ(openSerial(), 1001u);
    EXPECT_EQ(torvenSimOpenHandleCount(), 1u);
}

TEST_F(CardTest, SerialSearchProbesClosesAndReopensTheMatch) {
    configure(kThreeCards);
    Outcome o = open(0, 0, 1002, 1);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.output, "");
    // Each probe is closed before the next index is tried, and the match too is closed and then
    // opened again with Open. The reopened card goes straight to the health check, without a
    // second GetCardInfo.
    EXPECT_EQ(o.trace,
              (Trace{"OpenEx 0 1 -> 0", "GetCardInfo 0 -> 0", "Close 0 -> 0", "OpenEx 1 1 -> 0",
                     "GetCardInfo 1 -> 0", "Close 1 -> 0", "OpenEx 2 1 -> 0", "GetCardInfo 2 -> 0",
                     "Close 2 -> 0", "Open 2 -> 0", "GetDeviceStatus 2 -> 0"}));
    // Three probes and one reopen were made, so a count of 1 shows that no probe handle was left
    // behind.
    EXPECT_EQ(torvenSimOpenHandleCount(), 1u);
    EXPECT_EQ(openSerial(), 1002u);
}

// Status 263 on index 1 does not end the search, unlike the 261 that an index without a card
// gives. The failed open yields no handle, so the trace has no Close 1.
TEST_F(CardTest, SerialSearchSkipsAProbeThatFailsOtherwise) {
    configure(card(1000) + card(1001, "[card.fail]\nopen = { status = 263 }\n") + card(1002));
    Outcome o = open(0, 0, 1002, 1);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.trace, (Trace{"OpenEx 0 1 -> 0", "GetCardInfo 0 -> 0", "Close 0 -> 0",
                              "OpenEx 1 1 -> 263", "OpenEx 2 1 -> 0", "GetCardInfo 2 -> 0",
                              "Close 2 -> 0", "Open 2 -> 0", "GetDeviceStatus 2 -> 0"}));
    EXPECT_EQ(torvenSimOpenHandleCount(), 1u);
}

// Both cards carry serial 1000, so the first would match if its information could be read. Its
// open did succeed, so it must still be closed before the search moves on. The serial cannot tell
// the two cards apart; only "Open 1" in the trace shows which one was taken.
TEST_F(CardTest, SerialSearchGoesPastACardWhoseInfoFails) {
    configure(card(1000, "[card.fail]\ncard_info = { status = 263 }\n") + card(1000));
    Outcome o = open(0, 0, 1000, 1);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.trace, (Trace{"OpenEx 0 1 -> 0", "GetCardInfo 0 -> 263", "Close 0 -> 0",
                              "OpenEx 1 1 -> 0", "GetCardInfo 1 -> 0", "Close 1 -> 0",
                              "Open 1 -> 0", "GetDeviceStatus 1 -> 0"}));
}

// Every failure: its result, the driver calls made, and neither hCard nor any handle left.
struct FailureCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::string toml;
    // This and the next three fields are passed to openCard in this order.
    uint32_t index;
    int32_t bIndexSpecified;
    uint32_t serialNumber;
    int32_t bSerialSpecified;
    TORVEN_STATUS status;
    Trace trace;
};

// CardTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CardFailure : public CardTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CardFailure, ReturnsItsStatusAndLeavesNothingOpen) {
    const FailureCase& c = GetParam();
    configure(c.toml);
    Outcome o = open(c.index, c.bIndexSpecified, c.serialNumber, c.bSerialSpecified);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(o.trace, c.trace);
    // Both checks are needed: hCard can be null while a handle that was opened on the way is still
    // held, and only the simulator's count would show that.
    EXPECT_EQ(hCard, nullptr);
    EXPECT_EQ(torvenSimOpenHandleCount(), 0u);
}

// Applies to Open and OpenEx alike, from the card's first open on. The Serial_ReopenFails case
// adds call = 2 instead, so that its probe succeeds and the reopen fails.
const std::string kFailOpen = "[card.fail]\nopen = { status = 263 }\n";

// The status returned is not always the driver's own. When card information fails with 265,
// opening by index and serial gives 261, the same as for a card with another serial, while opening
// without a serial passes the 265 on. A failed open keeps its status in both ways. Wherever an
// open succeeded before the failure, the trace must end with its Close or go on to the next probe.
INSTANTIATE_TEST_SUITE_P(
    Table, CardFailure,
    ::testing::Values(
        FailureCase{"IndexAndSerial_OpenFails",
                    card(1000, kFailOpen),
                    0,
                    1,
                    1000,
                    1,
                    263,
                    {"Open 0 -> 263"}},
        FailureCase{
            "IndexAndSerial_NoCardAtIndex", card(1000), 4, 1, 1000, 1, 261, {"Open 4 -> 261"}},
        FailureCase{"IndexAndSerial_CardInfoFails",
                    card(1000, "[card.fail]\ncard_info = { status = 265 }\n"),
                    0,
                    1,
                    1000,
                    1,
                    261,
                    {"Open 0 -> 0", "GetCardInfo 0 -> 265", "Close 0 -> 0"}},
        FailureCase{"IndexAndSerial_OtherSerial",
                    kThreeCards,
                    1,
                    1,
                    1000,
                    1,
                    261,
                    {"Open 1 -> 0", "GetCardInfo 1 -> 0", "Close 1 -> 0"}},
        FailureCase{"Serial_NoCardCarriesIt",
                    kThreeCards,
                    0,
                    0,
                    4242,
                    1,
                    261,
                    {"OpenEx 0 1 -> 0", "GetCardInfo 0 -> 0", "Close 0 -> 0", "OpenEx 1 1 -> 0",
                     "GetCardInfo 1 -> 0", "Close 1 -> 0", "OpenEx 2 1 -> 0", "GetCardInfo 2 -> 0",
                     "Close 2 -> 0", "OpenEx 3 1 -> 261"}},
        // The probe is the card's first open, the reopen its second.
        FailureCase{"Serial_ReopenFails",
                    card(1000) + card(1001, "[card.fail]\nopen = { status = 263, call = 2 }\n"),
                    0,
                    0,
                    1001,
                    1,
                    263,
                    {"OpenEx 0 1 -> 0", "GetCardInfo 0 -> 0", "Close 0 -> 0", "OpenEx 1 1 -> 0",
                     "GetCardInfo 1 -> 0", "Close 1 -> 0", "Open 1 -> 263"}},
        FailureCase{
            "Index_OpenExFails", card(1000, kFailOpen), 0, 1, 0, 0, 263, {"OpenEx 0 0 -> 263"}},
        FailureCase{"Index_NoCardAtIndex", card(1000), 3, 1, 0, 0, 261, {"OpenEx 3 0 -> 261"}},
        FailureCase{"Default_CardInfoFails",
                    card(1000, "[card.fail]\ncard_info = { status = 265 }\n"),
                    0,
                    0,
                    0,
                    0,
                    265,
                    {"OpenEx 0 0 -> 0", "GetCardInfo 0 -> 265", "Close 0 -> 0"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// At most 256 probes: the probes of indices 0 to 255 all fail (and are skipped), and index 256
// is never tried (the simulator holds 256 cards at most, so a probe of it would show in the
// trace as "OpenEx 256 1 -> 261").
TEST_F(CardTest, SerialSearchStopsAfterIndex255) {
    std::string toml;
    // The serials run from 5000 to 5255, so 9999 matches none, and since each open fails with 263
    // no probe reports a missing card. Only the limit on the number of probes can end this search.
    for (uint32_t i = 0; i < 256; ++i) {
        toml += card(5000 + i, "[card.fail]\nopen = { status = 263 }\n");
    }
    configure(toml);
    Outcome o = open(0, 0, 9999, 1);
    // The result is 261, as for a serial that no card carries, and not the 263 of the skipped
    // probes.
    EXPECT_EQ(o.status, 261u);
    Trace expected;
    // A failed open is followed by neither GetCardInfo nor Close, so each index adds exactly one
    // line.
    for (uint32_t i = 0; i < 256; ++i) {
        expected.push_back("OpenEx " + std::to_string(i) + " 1 -> 263");
    }
    EXPECT_EQ(o.trace, expected);
    EXPECT_EQ(hCard, nullptr);
    EXPECT_EQ(torvenSimOpenHandleCount(), 0u);
}

// The health check: whole stdout of the call for each device state.
struct HealthCase {
    const char* name;
    std::string cardToml;
    // Compared in full with the normalized stdout, so order, spacing and line ends all count.
    std::string output;
    // Whether the clear function is called, not whether it succeeds: the ClearFails case has true
    // here.
    bool bClearCalled;
};

// Both parameterized tests below run over the whole table, so a new case must hold for openCard
// and for openCardForReading.
class CardHealth : public CardTest, public ::testing::WithParamInterface<HealthCase> {};

TEST_P(CardHealth, ReportsAndClears) {
    const HealthCase& c = GetParam();
    configure(c.cardToml);
    Outcome o = open(0, 0, 0, 0);
    // The health check never changes the result in these cases: even when the status call or the
    // clearing fails, openCard returns 0 and the card stays open.
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.output, c.output);
    // Opening, card information and device status make three calls at least; stopping here also
    // keeps back() from being used on an empty trace.
    ASSERT_GE(o.trace.size(), 3u);
    // rfind with position 0 tests for a prefix. The status after it is left out of the comparison
    // because ClearFails has the call return 263.
    bool bClearCalled = o.trace.back().rfind("ClearDeviceErrors 0 ", 0) == 0;
    EXPECT_EQ(bClearCalled, c.bClearCalled);
    EXPECT_NE(hCard, nullptr);
    EXPECT_EQ(torvenSimOpenHandleCount(), 1u);
}

// A utility that changes nothing on the card gets the same report without the attempt to
// clear, and the driver's clear function is never called.
TEST_P(CardHealth, ForReadingReportsWithoutClearing) {
    const HealthCase& c = GetParam();
    configure(c.cardToml);
    // The fixture's open calls openCard, so its steps are repeated here around openCardForReading.
    torvenSimClearTrace();
    testsupport::StdoutCapture capture;
    const TORVEN_STATUS status = openCardForReading(0, 0, 0, 0);
    const std::string output = testsupport::normalizeOutput(capture.finish());
    EXPECT_EQ(status, 0u);
    // Cuts the expected text at the attempt line, which also drops a failure message after it.
    // Where that line is absent, as in FlagClear and StatusCallFails, find gives npos and substr
    // keeps the whole text.
    EXPECT_EQ(output, c.output.substr(0, c.output.find("+++ Attempting to clear errors...\n")));
    for (const std::string& line : lines(torvenSimTrace())) {
        EXPECT_EQ(line.find("ClearDeviceErrors"), std::string::npos) << line;
    }
    EXPECT_NE(hCard, nullptr);
}

// Replaces card() where the window and engine counts vary, since card() fixes them at 4 and 2. The
// counts must come before [card.health], because in TOML a key belongs to the last table header
// above it.
std::string healthCard(uint32_t windows, uint32_t dmaEngines, const std::string& health,
                       const std::string& fail = "") {
    return "[[card]]\nserial = 7\nwindows = " + std::to_string(windows) +
           "\ndma_engines = " + std::to_string(dmaEngines) + "\n[card.health]\n" + health +
           (fail.empty() ? "" : "[card.fail]\n" + fail);
}

const std::string kHeader = "+++ Device is in error state:\n";
const std::string kDecoded = "+++ Decoded flags are:\n";
// ForReadingReportsWithoutClearing searches for this same text as a literal, so the two must be
// changed together.
const std::string kAttempt = "+++ Attempting to clear errors...\n";

// Worked values: window mask 0x9 has bits 0 and 3 set, hence windows 0 and 3. With 4 windows and 2
// engines, 0x20 (bit 5) and 0x4 (bit 2) name nothing that exists. 0xC0000000 is bits 30 and 31.
// Direct Master bit 0 is the timeout and bit 1 the bad transaction. The 64-bit model-specific
// value is printed as two halves, low first, and is not decoded. Status 263 is printed as 0x107.
INSTANTIATE_TEST_SUITE_P(
    Table, CardHealth,
    ::testing::Values(
        // The masks alone do not make a report: only the error flag does.
        HealthCase{"FlagClear",
                   healthCard(4, 2, "error = false\nwindow_errors = 1\ndma_errors = 1\n"), "",
                   false},
        HealthCase{"FlagSetMasksClear", healthCard(4, 2, "error = true\n"),
                   kHeader +
                       "+++ Window errors = 0x00000000, DMA errors = 0x00000000, Direct Master "
                       "errors = 0x00000000\n"
                       "+++ Model-specific errors = { low: 0x00000000, high: 0x00000000 }\n" +
                       kDecoded + kAttempt,
                   true},
        HealthCase{"EveryKindOfBit",
                   healthCard(4, 2,
                              "error = true\nwindow_errors = 0x9\ndma_errors = 0x3\n"
                              "direct_master_errors = 3\n"
                              "model_specific_errors = 0x123456789ABCDEF0\n"),
                   kHeader +
                       "+++ Window errors = 0x00000009, DMA errors = 0x00000003, Direct Master "
                       "errors = 0x00000003\n"
                       "+++ Model-specific errors = { low: 0x9abcdef0, high: 0x12345678 }\n" +
                       kDecoded +
                       "+++   Window 0 timeout detected\n"
                       "+++   Window 3 timeout detected\n"
                       "+++   DMA engine 0 I/O bus timeout detected\n"
                       "+++   DMA engine 1 I/O bus timeout detected\n"
                       "+++   Direct Master bus timeout detected\n"
                       "+++   Direct Master bad transaction detected\n" +
                       kAttempt,
                   true},
        // Bits beyond the card's counts are shown in the masks but not decoded.
        HealthCase{"BitsBeyondTheCounts",
                   healthCard(4, 2,
                              "error = true\nwindow_errors = 0x20\ndma_errors = 0x4\n"
                              "direct_master_errors = 2\n"),
                   kHeader +
                       "+++ Window errors = 0x00000020, DMA errors = 0x00000004, Direct Master "
                       "errors = 0x00000002\n"
                       "+++ Model-specific errors = { low: 0x00000000, high: 0x00000000 }\n" +
                       kDecoded + "+++   Direct Master bad transaction detected\n" + kAttempt,
                   true},
        // Counts above 32: the 32-bit masks are decoded up to bit 31 and no further.
        HealthCase{
            "LargeCountsStopAtBit31",
            healthCard(64, 100,
                       "error = true\nwindow_errors = 0x80000001\n"
                       "dma_errors = 0xC0000000\nmodel_specific_errors = 0xFFFFFFFF00000001\n"),
            kHeader +
                "+++ Window errors = 0x80000001, DMA errors = 0xc0000000, Direct Master "
                "errors = 0x00000000\n"
                "+++ Model-specific errors = { low: 0x00000001, high: 0xffffffff }\n" +
                kDecoded +
                "+++   Window 0 timeout detected\n"
                "+++   Window 31 timeout detected\n"
                "+++   DMA engine 30 I/O bus timeout detected\n"
                "+++   DMA engine 31 I/O bus timeout detected\n" +
                kAttempt,
            true},
        HealthCase{"NoWindowsNoEngines",
                   healthCard(0, 0, "error = true\nwindow_errors = 1\ndma_errors = 1\n"),
                   kHeader +
                       "+++ Window errors = 0x00000001, DMA errors = 0x00000001, Direct Master "
                       "errors = 0x00000000\n"
                       "+++ Model-specific errors = { low: 0x00000000, high: 0x00000000 }\n" +
                       kDecoded + kAttempt,
                   true},
        HealthCase{"StatusCallFails",
                   healthCard(4, 2, "error = true\nwindow_errors = 1\n",
                              "device_status = { status = 263 }\n"),
                   "+++ Failed to check device, status=0x107(Hardware error)\n", false},
        HealthCase{"ClearFails",
                   healthCard(4, 2, "error = true\nwindow_errors = 2\n",
                              "clear_errors = { status = 263 }\n"),
                   kHeader +
                       "+++ Window errors = 0x00000002, DMA errors = 0x00000000, Direct Master "
                       "errors = 0x00000000\n"
                       "+++ Model-specific errors = { low: 0x00000000, high: 0x00000000 }\n" +
                       kDecoded + "+++   Window 1 timeout detected\n" + kAttempt +
                       "+++ Failed to clear errors, status=0x107(Hardware error)\n",
                   true}),
    [](const ::testing::TestParamInfo<HealthCase>& info) { return std::string(info.param.name); });

// The probe of the serial search on its own: the status of the open, and of the card
// information after it.
TEST_F(CardTest, ProbeOpensReadsAndCloses) {
    // Index 0 works, index 1 opens but fails its card information, index 2 fails to open, and
    // index 3 has no card. A fault may be given as a bare status as well as in the { status = ...
    // } form.
    configure(card(1000) + card(1001, "[card.fail]\ncard_info = 263\n") +
              card(1002, "[card.fail]\nopen = 265\n"));
    torvenSimClearTrace();
    TORVEN_CARD_INFO info = {};
    // 99 is none of the statuses used here, so a value that cardProbe leaves untouched can be
    // recognized.
    TORVEN_STATUS infoStatus = 99;
    EXPECT_EQ(cardProbe(0, &info, &infoStatus), 0u);
    EXPECT_EQ(infoStatus, 0u);
    EXPECT_EQ(info.SerialNumber, 1000u);
    // The return value is that of the open alone; the failure of the card information appears only
    // in infoStatus.
    EXPECT_EQ(cardProbe(1, &info, &infoStatus), 0u);
    EXPECT_EQ(infoStatus, 263u);
    // Set again because the probe before left 263 in it.
    infoStatus = 99;
    EXPECT_EQ(cardProbe(2, &info, &infoStatus), 265u);
    EXPECT_EQ(infoStatus, 99u) << "no card information without an open";
    EXPECT_EQ(cardProbe(3, &info, &infoStatus), 261u);
    // The two successful opens are each closed, even after the failed GetCardInfo, and the two
    // failed ones are followed by nothing.
    EXPECT_EQ(
        lines(torvenSimTrace()),
        (Trace{"OpenEx 0 1 -> 0", "GetCardInfo 0 -> 0", "Close 0 -> 0", "OpenEx 1 1 -> 0",
               "GetCardInfo 1 -> 263", "Close 1 -> 0", "OpenEx 2 1 -> 265", "OpenEx 3 1 -> 261"}));
    EXPECT_EQ(torvenSimOpenHandleCount(), 0u);
}

TEST_F(CardTest, DeviceStatusOfAnOpenCard) {
    configure(card(1000, "[card.health]\nerror = true\nwindow_errors = 0x5\n") +
              card(1001, "[card.fail]\ndevice_status = 263\n"));
    for (uint32_t index : {0u, 1u}) {
        TORVEN_HANDLE hOpen = nullptr;
        // This handle is the test's own and not hCard, so TearDown would not close it; hence the
        // TORVEN_Close at the end of each round.
        ASSERT_EQ(TORVEN_Open(index, &hOpen), 0u);
        TORVEN_DEVICE_STATUS status = {};
        uint32_t bError = 0;
        // Starts at 0 so that the 1 expected below must have been written by the call.
        int32_t bChecked = 0;
        EXPECT_EQ(cardGetDeviceStatus(hOpen, &status, &bError, &bChecked), index == 0 ? 0u : 263u);
        // Holds for both cards: a status call that was made and failed with 263 still counts as
        // checked. It is 0 only where the library lacks the health functions, as nohealth_test.cpp
        // shows.
        EXPECT_EQ(bChecked, 1);
        // The error flag and masks are examined only for the card whose status call succeeded.
        if (index == 0) {
            EXPECT_EQ(bError, 1u);
            EXPECT_EQ(status.WindowErrors, 0x5u);
        }
        TORVEN_Close(hOpen);
    }
}

} // namespace
