/*
 * Checks that ZwClose refuses a null handle and one never opened.
 */
#include <gtest/gtest.h>

#include "wdm.h"

TEST(KernelHandles, ClosingAHandleThatIsNotOpenFails) {
    EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(0x1234)), STATUS_INVALID_HANDLE);
}
