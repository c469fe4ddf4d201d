// The driver fixture itself: a set-up that fails midway (a card that does
// not start, as on a loaded machine) must leave a tear-down that undoes only
// what was made, so the failure is reported instead of ending the program.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "asio_driver_fixture.h"
#include "control/card_model.h"

namespace {

// The fixture driven by hand, with a card that reports hardware errors and
// so fails its start.
class FailingCardFixture : public test::AsioDriverTest {
public:
    void TestBody() override {}
    void RunSetUp() { SetUp(); }
    void RunTearDown() { TearDown(); }
    bool ProcessMade() const { return process_ != nullptr; }

protected:
    void PrepareCard(sim::hw::CardModel& card) override { card.SetFault(sim::hw::CardFault::kHardwareErrors); }
};

TEST(AsioDriverFixture, TearDownAfterASetUpWhoseCardDidNotStartEndsNoProcess) {
    FailingCardFixture fixture;
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        fixture.RunSetUp();
    }
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.GetTestPartResult(0).fatally_failed()) << failures.GetTestPartResult(0).message();
    EXPECT_FALSE(fixture.ProcessMade()) << "the set-up stopped at the card's start";
    fixture.RunTearDown();
    // A second tear-down (the object's destruction after a test) is as safe.
    fixture.RunTearDown();
}

}  // namespace
