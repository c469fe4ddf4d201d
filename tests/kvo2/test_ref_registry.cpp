// The reference-counted registry on its own: additions, removals, locks and
// zombies, with a release routine that counts what it freed.
#include <gtest/gtest.h>

#include "ref_registry.h"

namespace {

// Puts one registry through its states with two stack objects, so a release bumps a shared static
// counter and frees nothing. The tests read three things side by side: the status code of a call,
// the list from snapshot and the counter. Together these tell apart an entry that is present, one
// hidden while locked, and one that is gone. The counter is static and outlives a test, so SetUp
// zeroes it.
struct counted {
    static inline int released = 0;
    static void release(counted*) { ++released; }
};

class RefRegistry : public ::testing::Test {
protected:
    void SetUp() override { counted::released = 0; }
    ref_registry<counted> registry{&counted::release};
    counted a, b;
};

TEST_F(RefRegistry, AddRemoveAndLookUps) {
    EXPECT_EQ(registry.add(&a), uint32_t(registry_ok));
    EXPECT_EQ(registry.add(&a), uint32_t(registry_present));
    EXPECT_EQ(registry.add(&b), uint32_t(registry_ok));
    EXPECT_EQ(registry.snapshot(), (std::vector<counted*>{&a, &b})) << "in insertion order";
    EXPECT_EQ(registry.remove(&a), uint32_t(registry_ok));
    EXPECT_EQ(counted::released, 1);
    EXPECT_EQ(registry.remove(&a), uint32_t(registry_unknown));
    EXPECT_EQ(registry.lock(&a), uint32_t(registry_unknown));
    EXPECT_EQ(registry.snapshot(), std::vector<counted*>{&b});
    EXPECT_EQ(registry.clear(), uint32_t(registry_ok));
    EXPECT_TRUE(registry.snapshot().empty());
    EXPECT_EQ(counted::released, 1) << "clearing runs no release routine";
}

TEST_F(RefRegistry, AZombieIsInvisibleAndGoesWithItsLastUnlock) {
    ASSERT_EQ(registry.add(&a), uint32_t(registry_ok));
    ASSERT_EQ(registry.lock(&a), uint32_t(registry_ok));
    ASSERT_EQ(registry.lock(&a), uint32_t(registry_ok)) << "the owning thread locks again";
    EXPECT_EQ(registry.remove(&a), uint32_t(registry_ok));
    EXPECT_EQ(counted::released, 0) << "released while locked";
    EXPECT_TRUE(registry.snapshot().empty()) << "a snapshot holds the zombie";
    EXPECT_EQ(registry.lock(&a), uint32_t(registry_unknown));
    EXPECT_EQ(registry.remove(&a), uint32_t(registry_unknown)) << "a zombie removed twice";
    // A new entry goes in while the zombie still waits, and the unlocks below must still find the
    // zombie beside it.
    EXPECT_EQ(registry.add(&b), uint32_t(registry_ok));
    // Two locks were taken, so the first unlock leaves one and the counter at 0; the second leaves
    // none and runs the release.
    EXPECT_EQ(registry.unlock(&a), uint32_t(registry_ok));
    EXPECT_EQ(counted::released, 0);
    EXPECT_EQ(registry.unlock(&a), uint32_t(registry_ok));
    EXPECT_EQ(counted::released, 1);
    EXPECT_EQ(registry.unlock(&a), uint32_t(registry_unknown));
    EXPECT_EQ(registry.snapshot(), std::vector<counted*>{&b});
}

}  // namespace
