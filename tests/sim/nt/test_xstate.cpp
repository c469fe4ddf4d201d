// Saves of the processor's extended state: they nest, each is restored on
// its thread at its IRQL with the last first (the verifier's rules), a
// fault makes them fail, and the system reports the AVX state enabled only
// where the processor has it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "control/bugcheck.h"
#include "control/xstate.h"
#include "wdm.h"

namespace {

// The inner save is taken at DISPATCH_LEVEL and the outer one at the IRQL the test started with,
// so the pair covers nesting across an IRQL change. The count of saves holding the AVX state goes
// 2, 1, 0 as they are undone.
TEST(ExtendedState, SavesNestAndAreRestoredLastFirst) {
    if (RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) != XSTATE_MASK_AVX) GTEST_SKIP() << "no AVX state";
    XSTATE_SAVE outer{}, inner{};
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner), STATUS_SUCCESS);
    EXPECT_EQ(sim::XStateSavesHolding(XSTATE_MASK_AVX), 2u);
    // This has to come before KeLowerIrql: the save was made at the raised IRQL and must be
    // restored at that same IRQL.
    KeRestoreExtendedProcessorState(&inner);
    KeLowerIrql(old);
    EXPECT_EQ(sim::XStateSavesHolding(XSTATE_MASK_AVX), 1u);
    KeRestoreExtendedProcessorState(&outer);
    EXPECT_EQ(sim::XStateSavesHolding(XSTATE_MASK_AVX), 0u);
}

// Each row breaks one rule while two saves are held. The bug check arrives as an exception, and
// the name of its rule is compared with the row's.
TEST(ExtendedState, ARestoreAgainstTheRulesBugChecks) {
    if (RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) != XSTATE_MASK_AVX) GTEST_SKIP() << "no AVX state";
    struct Row {
        const char* label;
        std::function<void(XSTATE_SAVE*, XSTATE_SAVE*)> misuse;  // outer, inner saved
        const char* rule;
    };
    const Row rows[] = {
        {"the outer save first", [](XSTATE_SAVE* outer, XSTATE_SAVE*) { KeRestoreExtendedProcessorState(outer); },
         "XSTATE_RESTORED_OUT_OF_ORDER"},
        {"at another IRQL",
         [](XSTATE_SAVE*, XSTATE_SAVE* inner) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeRestoreExtendedProcessorState(inner);
         },
         "XSTATE_RESTORED_AT_ANOTHER_IRQL"},
        {"on another thread",
         [](XSTATE_SAVE*, XSTATE_SAVE* inner) {
             // An exception that left the thread's function would end the program, so the rule's
             // name is carried out in a string and thrown again on the test's thread after the
             // join.
             std::string rule;
             std::thread([&] {
                 sim::ThrowOnBugCheck scope;
                 try {
                     KeRestoreExtendedProcessorState(inner);
                 } catch (const sim::BugCheckError& e) {
                     rule = e.rule;
                 }
             }).join();
             throw sim::BugCheckError(0, rule, rule);
         },
         "XSTATE_RESTORED_ON_ANOTHER_THREAD"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        XSTATE_SAVE outer{}, inner{};
        std::string rule;
        {
            // The inner block ends this scope before the restores below, so only the saves and the
            // misuse run with bug checks turned into exceptions.
            sim::ThrowOnBugCheck scope;
            ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
            ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner), STATUS_SUCCESS);
            try {
                row.misuse(&outer, &inner);
            } catch (const sim::BugCheckError& e) {
                rule = e.rule;
            }
        }
        // A misuse that raises nothing leaves the string empty, which matches no row.
        EXPECT_EQ(rule, row.rule);
        // The saves are still there to be restored in order.
        KeRestoreExtendedProcessorState(&inner);
        KeRestoreExtendedProcessorState(&outer);
        EXPECT_EQ(sim::XStateSavesHolding(XSTATE_MASK_AVX), 0u);
    }
}

// Each fault has a block of its own, so the first is lifted before the second is set and the last
// part runs with neither.
TEST(ExtendedState, FaultsFailTheSaveOrLeaveTheAvxStateDisabled) {
    {
        sim::XStateFaultScope fault(sim::XStateFault::kSaveFails);
        XSTATE_SAVE save{};
        EXPECT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(sim::XStateSavesHolding(0), 0u) << "a failed save holds nothing";
    }
    {
        sim::XStateFaultScope fault(sim::XStateFault::kAvxNotEnabled);
        EXPECT_EQ(RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX), 0u);
    }
    const bool avx = RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) == XSTATE_MASK_AVX;
    std::printf("AVX state enabled: %s; AVX2: %s\n", avx ? "yes" : "no",
                ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) ? "yes" : "no");
    // The check goes one way only: AVX2 needs the AVX state, but a processor may have AVX without
    // AVX2.
    if (ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE)) {
        EXPECT_TRUE(avx);
    }
}

}  // namespace
