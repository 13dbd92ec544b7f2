// openCard against a build of the simulated library that lacks the two health functions:
// the card opens and nothing is reported, even with the device in error state.
#include "card_fixture.h"

using namespace cardtest;

namespace {

TEST_F(CardTest, WithoutHealthFunctionsNothingIsChecked) {
    configure("[[card]]\nserial = 7\n[card.health]\nerror = true\nwindow_errors = 1\n");
    Outcome o = open(0, 0, 0, 0);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(o.trace, (std::vector<std::string>{"OpenEx 0 0 -> 0", "GetCardInfo 0 -> 0"}));
    EXPECT_NE(hCard, nullptr);
    EXPECT_EQ(torvenSimOpenHandleCount(), 1u);
}

TEST_F(CardTest, WithoutHealthFunctionsTheDeviceStatusIsNotChecked) {
    configure("[[card]]\nserial = 7\n[card.health]\nerror = true\n");
    TORVEN_HANDLE hOpen = nullptr;
    ASSERT_EQ(TORVEN_Open(0, &hOpen), 0u);
    torvenSimClearTrace();
    TORVEN_DEVICE_STATUS status = {};
    uint32_t bError = 0;
    int32_t bChecked = 1;
    EXPECT_EQ(cardGetDeviceStatus(hOpen, &status, &bError, &bChecked), 0u);
    EXPECT_EQ(bChecked, 0);
    EXPECT_EQ(bError, 0u);
    EXPECT_EQ(std::string(torvenSimTrace()), "");
    TORVEN_Close(hOpen);
}

} // namespace
