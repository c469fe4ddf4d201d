#pragma once
// A stand-in for the control panel's main window: a top-level window of a
// small process of its own, titled as the panel's. It closes on WM_CLOSE
// unless told to hold on; a held window closes when the test lets it.
// (The whole-machine tests start the real panel.)
#include <atomic>
#include <memory>
#include <string>

#include "control/desktop.h"
#include "control/process.h"
#include "sim/win32/desktop_fixture.h"
#include "windows.h"

namespace coinsttest {

class PanelStandIn {
public:
    static constexpr UINT kCloseNow = WM_APP + 1;

    explicit PanelStandIn(std::u16string title = u"Nixora K4", bool holds_on = false)
        : process_("nixorak4m.exe"), title_(std::move(title)) {
        HoldsOn() = holds_on;
        thread_ = std::make_unique<desktoptest::GuiThread>(process_.get(), [this] {
            desktoptest::RegisterClass(u"TfrmMain", Proc);
            window_ = CreateWindowExW(0, u"TfrmMain", title_.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                      nullptr, nullptr, nullptr);
        });
    }
    // The test's own calls are made as a thread of the stand-in's process.
    ~PanelStandIn() {
        {
            sim::ProcessScope scope(process_.get());
            if (IsWindow(window_)) PostMessageW(window_, kCloseNow, 0, 0);
            PostThreadMessageW(thread_->thread_id(), WM_QUIT, 0, 0);
        }
        thread_->Join();
    }
    HWND window() const { return window_; }
    bool Open() const {
        sim::ProcessScope scope(process_.get());
        return IsWindow(window_) != FALSE;
    }
    // Waits until the window's thread has handled what was posted to it.
    void Settle() const { sim::WaitUntilIdle(thread_->thread_id()); }
    // A held window closes now (as the panel finishing what it was doing).
    void CloseNow() const {
        {
            sim::ProcessScope scope(process_.get());
            PostMessageW(window_, kCloseNow, 0, 0);
        }
        Settle();
    }

private:
    static std::atomic<bool>& HoldsOn() {
        static std::atomic<bool> holds_on{false};
        return holds_on;
    }
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if ((msg == WM_CLOSE && !HoldsOn()) || msg == kCloseNow) {
            DestroyWindow(hwnd);  // the thread runs on until the stand-in ends
            return 0;
        }
        if (msg == WM_CLOSE) return 0;
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    desktoptest::Process process_;
    std::u16string title_;
    HWND window_ = nullptr;
    std::unique_ptr<desktoptest::GuiThread> thread_;
};

}  // namespace coinsttest
