// Closing the control panel's windows before the device changes.
#include <gtest/gtest.h>

#include "coinst_fixture.h"
#include "panel_stand_in.h"
#include "product_windows.h"
#include "text.h"

namespace {

using coinsttest::PanelStandIn;

TEST(ProductWindowTitle, TitlesBeginningWithTheProductNameInAnyCaseAndSpacingCount) {
    // The product name has 9 characters, so name and tail together make 512.
    const std::u16string long_tail(512 - 9, u'x');
    struct Case {
        std::u16string title;
        bool product;
    } cases[] = {
        {u"Nixora K4", true},
        {u"   nixora k4 - States", true},
        {u"\tNIXORA K4 Settings", true},
        {u"NiXoRa K4", true},
        {u"Nixora K4" + long_tail, true},  // 512 characters
        {u"Settings - Nixora K4", false},
        {u"Nixora  K4", false},  // the name's own blank is not trimmed
        {u"Nixora K", false},
        {u"", false},
        {long_tail + u"Nixora K4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(coinst::Utf8Of(c.title).substr(0, 40));
        EXPECT_EQ(coinst::IsProductWindowTitle(c.title), c.product);
    }
}

class ProductWindows : public coinsttest::CoinstTest {};

TEST_F(ProductWindows, EveryProductWindowIsAskedToCloseAndOthersAreLeft) {
    PanelStandIn main(u"Nixora K4");
    PanelStandIn states(u"  nixora k4 States");
    PanelStandIn long_title(u"Nixora K4" + std::u16string(503, u'-'));
    PanelStandIn other(u"Editor - Nixora K4");
    std::vector<DWORD> waits;
    // Settling inside the wait lets the three windows handle their close request before the next
    // round looks for them.
    EXPECT_TRUE(coinst::CloseProductWindows([&](DWORD ms) {
        waits.push_back(ms);
        main.Settle();
        states.Settle();
        long_title.Settle();
    }));
    EXPECT_FALSE(main.Open());
    EXPECT_FALSE(states.Open());
    EXPECT_FALSE(long_title.Open());
    EXPECT_TRUE(other.Open());
    // The number of waits is left open here; only their length is fixed.
    for (DWORD ms : waits) EXPECT_EQ(ms, 1000u);
}

TEST_F(ProductWindows, AWindowThatClosesInRoundThreeEndsTheWaitThere) {
    PanelStandIn panel(u"Nixora K4", /*holds_on=*/true);
    std::vector<DWORD> waits;
    EXPECT_TRUE(coinst::CloseProductWindows([&](DWORD ms) {
        waits.push_back(ms);
        // The window ignores WM_CLOSE, so it is still there in rounds one and two. It goes during
        // the second wait, round three finds nothing, and no third wait follows.
        if (waits.size() == 2) panel.CloseNow();
    }));
    EXPECT_EQ(waits, (std::vector<DWORD>{1000, 1000}));
    EXPECT_FALSE(panel.Open());
}

// Setup starts the panel at the end of one step, and the next step may
// come before the panel has made its window: a window that appears after
// the first request is asked too.
TEST_F(ProductWindows, AWindowThatAppearsWhileTheOthersCloseIsAskedToCloseToo) {
    std::unique_ptr<PanelStandIn> late;
    PanelStandIn panel(u"Nixora K4", /*holds_on=*/true);
    std::vector<DWORD> waits;
    EXPECT_TRUE(coinst::CloseProductWindows([&](DWORD ms) {
        waits.push_back(ms);
        if (waits.size() == 1) {
            late = std::make_unique<PanelStandIn>(u"Nixora K4 States");
            panel.CloseNow();
        } else {
            late->Settle();
        }
    }));
    EXPECT_EQ(waits.size(), 2u);
    ASSERT_NE(late, nullptr);
    EXPECT_FALSE(late->Open());
}

TEST_F(ProductWindows, AWindowThatNeverClosesGivesUpAfterTenRounds) {
    PanelStandIn panel(u"Nixora K4", /*holds_on=*/true);
    std::vector<DWORD> waits;
    EXPECT_FALSE(coinst::CloseProductWindows([&](DWORD ms) { waits.push_back(ms); }));
    // Round brackets make ten elements of 1000; braces would make a list of the two numbers.
    EXPECT_EQ(waits, std::vector<DWORD>(10, 1000));
    // Giving up leaves the window open and does not force it shut.
    EXPECT_TRUE(panel.Open());
}

}  // namespace
