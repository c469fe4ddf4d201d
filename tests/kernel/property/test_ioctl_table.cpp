// The table through which control functions 0x810 to 0x819 reach the card
// core: registration, order of the handlers and the answer when none takes a
// request.
#include <gtest/gtest.h>

#include <vector>

#include "control/pool.h"
#include "os/os.h"
#include "property/ioctl_table.h"

namespace {

// Takes the handler table through registration, dispatch and removal. Handlers made from one
// template append their id to the shared g_calls and give fixed answers, so the list shows who was
// asked and in what order. The fixture clears that list and supplies a new zeroed table. Tests
// unregister their own entries, as teardown frees only the table itself.
std::vector<int> g_calls;

template <int Id, ULONG Handled, ULONG Result>
ULONG Handler(CardObject*, ULONG, PVOID, ULONG, PVOID, ULONG, PULONG reply_length, PULONG handled) {
    g_calls.push_back(Id);
    *handled = Handled;
    // Written only when the request is handled, so a reply length of 0 after refusals must come
    // from the dispatcher.
    if (Handled) *reply_length = 8;
    return Result;
}

// The function number starts at bit 2: 0x812 << 2 is 0x2048, which with the other bits gives
// 0xC211E04A.
constexpr ULONG Code(ULONG function) { return 0xC2110000 | 0xC000 | function << 2 | 2; }

class IoctlTable : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_IoctlHandlerTable = static_cast<IoctlHandlerTable*>(OsAllocZeroed(sizeof(IoctlHandlerTable)));
        ASSERT_NE(g_IoctlHandlerTable, nullptr);
    }
    void TearDown() override {
        OsFreePtr(&g_IoctlHandlerTable);
        EXPECT_EQ(sim::PoolOutstandingBlocks(sim::Tag("UNI1")), 0u);
    }
};

TEST_F(IoctlTable, FunctionIndexOfTheCardPropertyCodes) {
    EXPECT_EQ(IoctlFunctionIndex(0xC211E04A), 2u);  // 0x812
    EXPECT_EQ(IoctlFunctionIndex(0xC211E04E), 3u);
    EXPECT_EQ(IoctlFunctionIndex(0xC211E062), 8u);  // 0x818
    EXPECT_EQ(IoctlFunctionIndex(0xC211E066), 9u);
    // The table covers ten functions, so index 10 is the first one outside it.
    EXPECT_EQ(IoctlFunctionIndex(Code(0x81A)), 10u);
}

TEST_F(IoctlTable, NoHandlerMeansNoReplyAndResultOne) {
    ULONG reply = 99;
    EXPECT_EQ(IoctlTableDispatch(nullptr, Code(0x810), nullptr, 0, nullptr, 0, &reply), 1u);
    EXPECT_EQ(reply, 0u);
}

TEST_F(IoctlTable, LatestHandlerIsAskedFirstAndTheFirstToHandleAnswers) {
    IoctlHandlerEntry* first = IoctlRegisterHandler(Code(0x812), Handler<1, 1, 0>);
    IoctlHandlerEntry* second = IoctlRegisterHandler(Code(0x812), Handler<2, 0, 7>);
    IoctlHandlerEntry* third = IoctlRegisterHandler(Code(0x812), Handler<3, 0, 5>);
    ASSERT_TRUE(first && second && third);
    ULONG reply = 0;
    // The results 5 and 7 of the two handlers that declined are dropped in favour of the 0 from
    // the one that handled.
    EXPECT_EQ(IoctlTableDispatch(nullptr, Code(0x812), nullptr, 0, nullptr, 0, &reply), 0u);
    EXPECT_EQ(g_calls, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(reply, 8u);

    IoctlUnregisterHandler(&first);
    EXPECT_EQ(first, nullptr);
    g_calls.clear();
    EXPECT_EQ(IoctlTableDispatch(nullptr, Code(0x812), nullptr, 0, nullptr, 0, &reply), 7u)
        << "nobody handled: the last handler's result";
    // The variable still held 8 from the previous dispatch, so this shows that it is cleared.
    EXPECT_EQ(reply, 0u);
    EXPECT_EQ(g_calls, (std::vector<int>{3, 2}));

    // Removing the head must make the table's slot point to the next entry, or dispatch would
    // start at a freed one.
    IoctlUnregisterHandler(&third);  // the head of its list
    g_calls.clear();
    IoctlTableDispatch(nullptr, Code(0x812), nullptr, 0, nullptr, 0, &reply);
    EXPECT_EQ(g_calls, (std::vector<int>{2}));
    IoctlUnregisterHandler(&second);
}

TEST_F(IoctlTable, RegistrationOutsideTheTableIsRefused) {
    EXPECT_EQ(IoctlRegisterHandler(Code(0x81A), Handler<1, 1, 0>), nullptr);
    EXPECT_EQ(IoctlRegisterHandler(Code(0x80F), Handler<1, 1, 0>), nullptr) << "below 0x810 wraps to a huge index";
    OsFreePtr(&g_IoctlHandlerTable);
    EXPECT_EQ(IoctlRegisterHandler(Code(0x812), Handler<1, 1, 0>), nullptr) << "no table";
    ULONG reply = 3;
    EXPECT_EQ(IoctlTableDispatch(nullptr, Code(0x812), nullptr, 0, nullptr, 0, &reply), 1u);
    EXPECT_EQ(reply, 0u);
}

}  // namespace
