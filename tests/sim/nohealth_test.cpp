// The build of the simulated library without the two health functions: loaded under the
// module name "torven", it has every other function but not those two.
#include <gtest/gtest.h>

#include "platform.h"
#include "torven_sim.h"

namespace {

TEST(NoHealthLibrary, LacksOnlyTheTwoHealthFunctions) {
    // A call makes sure the library is loaded before it is looked up.
    EXPECT_EQ(std::wstring(TORVEN_GetStatusStringW(0, 1)), L"Success");
    void* pModule = platformFindModule(L"torven");
    ASSERT_NE(pModule, nullptr);
    EXPECT_EQ(platformFindFunction(pModule, "TORVEN_GetDeviceStatus"), nullptr);
    EXPECT_EQ(platformFindFunction(pModule, "TORVEN_ClearDeviceErrors"), nullptr);
    for (const char* name : {"TORVEN_Open", "TORVEN_OpenEx", "TORVEN_Close", "TORVEN_GetCardInfo",
                             "TORVEN_GetStatusStringW", "TORVEN_MapWindow", "TORVEN_GetFlashInfoW",
                             "TORVEN_GetFlashBlockInfo", "torvenSimRead32", "torvenSimWrite32",
                             "torvenSimRead16", "torvenSimWrite16", "torvenSimReset",
                             "torvenSimOpenHandleCount", "torvenSimTrace", "torvenSimClearTrace"}) {
        EXPECT_NE(platformFindFunction(pModule, name), nullptr) << name;
    }
}

} // namespace
