// The ASIO driver fixture itself: a tear-down after a set-up that stopped
// early (a card that did not start) undoes only what was done.
#include <gtest/gtest.h>

#include "asio_driver_fixture.h"

namespace {

class FixtureProbe : public test::AsioDriverTest {
public:
    void TestBody() override {}
    void TearDownOnly() { TearDown(); }
    void MachineOnly() { machine_ = std::make_unique<sim::Machine>(); }
};

TEST(AsioDriverFixture, TearDownAfterASetUpThatMadeNoProcessEndsNone) {
    struct Row {
        const char* label;
        bool machine;
    } rows[] = {{"nothing made", false}, {"the machine only, as a card start that failed leaves it", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        FixtureProbe probe;
        if (row.machine) probe.MachineOnly();
        probe.TearDownOnly();
    }
}

}  // namespace
