// Hidden utility windows (AllocateHWnd): messages reach the object's
// method, the window is not on the desktop, and the method goes with it.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "control/desktop.h"
#include "sim/vcl/vcl_fixture.h"
#include "vcl/classes.h"

namespace {

using UtilityWindow = vcltest::UserProcess;

// Dispatches what is queued and returns once the queue is empty; unlike a GetMessage loop it does
// not wait for more.
void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

TEST_F(UtilityWindow, MessagesReachTheMethodWhichAnswersThem) {
    std::vector<UINT> seen;
    // Declared ahead of the lambda, which captures it by reference and so sees the handle assigned
    // after AllocateHWnd returns.
    HWND hwnd = nullptr;
    hwnd = AllocateHWnd([&](TMessage& message) {
        seen.push_back(message.Msg);
        if (message.Msg == WM_USER + 1)
            message.Result = LRESULT(message.WParam + message.LParam);
        else
            message.Result = DefWindowProcW(hwnd, message.Msg, message.WParam, message.LParam);
    });
    ASSERT_NE(hwnd, nullptr);
    // A sent message is answered within the call, 40 + 2 = 42, whereas the posted one below stays
    // queued until Pump.
    EXPECT_EQ(SendMessageW(hwnd, WM_USER + 1, 40, 2), 42);
    ASSERT_TRUE(PostMessageW(hwnd, WM_HOTKEY, 0xC001, 0));
    Pump();
    // Compared before DeallocateHWnd, so messages of the window's destruction cannot add to the
    // list.
    EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 1, WM_HOTKEY}));
    DeallocateHWnd(hwnd);
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(UtilityWindow, IsNotOnTheDesktopAndReleasesItsMethodWithTheWindow) {
    auto held = std::make_shared<int>(0);
    HWND first = AllocateHWnd([held](TMessage& message) { message.Result = 0; });
    // The second window of the process finds the class registered.
    HWND second = AllocateHWnd([held](TMessage& message) { message.Result = 0; });
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // One reference is the test's own and each window's method holds another, so every
    // DeallocateHWnd must lower the count by one.
    EXPECT_EQ(held.use_count(), 3);
    EXPECT_EQ(FindWindowW(u"TPUtilWindow", nullptr), nullptr);
    for (const sim::WindowShown& window : sim::DesktopWindows()) EXPECT_NE(window.class_name, "TPUtilWindow");
    DeallocateHWnd(first);
    EXPECT_EQ(held.use_count(), 2);
    DeallocateHWnd(second);
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
