#pragma once
// The panel's hot keys on a desktop: the test's thread is the panel's GUI
// thread, with the process's hot-key distributor and two windows that log
// the WM_HOTKEY they get; another program can hold combinations.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "control/input.h"
#include "fr_hotkey_distributor.h"
#include "sim/vcl/vcl_fixture.h"
#include "vcl/forms.h"
#include "sim/win32/desktop_fixture.h"
#include "windows.h"

namespace hotkeytest {

struct HotKeyMessage {
    HWND hwnd;
    WPARAM wparam;
    LPARAM lparam;
    bool operator==(const HotKeyMessage&) const = default;
};

inline std::vector<HotKeyMessage>& Received() {
    static std::vector<HotKeyMessage> messages;
    return messages;
}
// What the windows do with a WM_HOTKEY besides logging it.
inline std::function<void(WPARAM)>& OnHotKey() {
    static std::function<void(WPARAM)> handler;
    return handler;
}

inline LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != WM_HOTKEY) return DefWindowProcW(hwnd, msg, wp, lp);
    Received().push_back({hwnd, wp, lp});
    if (OnHotKey()) OnHotKey()(wp);
    return 0;
}

// Everything posted to the thread (and posted on while it is handled).
inline void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// Presses a combination as the person does, and lets the panel handle it.
// Answers whether it was a registered hot key.
inline bool Press(uint32_t vk, uint32_t modifiers) {
    bool hot = false;
    sim::PressKey(vk, modifiers, &hot);
    Pump();
    return hot;
}

inline std::u16string AtomText(uintptr_t atom) {
    WCHAR text[256];
    const UINT count = GlobalGetAtomNameW(ATOM(atom), text, 256);
    return std::u16string(text, count);
}

class Desktop : public vcltest::UserProcess {
protected:
    void SetUp() override {
        UserProcess::SetUp();
        // The program's main body titles the application before any key registers.
        Application->Title = "Nixora K4 Manager";
        Pump();
        Received().clear();
        OnHotKey() = nullptr;
        desktoptest::RegisterClass(u"TfrmMain", WindowProc);
        main_ = CreateWindowExW(0, u"TfrmMain", u"Nixora K4", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        other_window_ = CreateWindowExW(0, u"TfrmMain", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        InitializeHotkeyDistributor();
    }
    void TearDown() override {
        BeforeDistributorGoes();
        FinalizeHotkeyDistributor();
        DestroyWindow(other_window_);
        DestroyWindow(main_);
        Pump();
        OnHotKey() = nullptr;
        UserProcess::TearDown();
    }
    // What must be freed while the distributor is there.
    virtual void BeforeDistributorGoes() {}

    HWND main_ = nullptr;
    HWND other_window_ = nullptr;
};

// Another program of the desktop that holds hot keys (thread hot keys of
// its GUI thread) until it ends.
class OtherProgram {
public:
    struct Combination {
        uint32_t modifiers;
        uint32_t vk;
    };
    explicit OtherProgram(std::vector<Combination> held)
        : process_("other.exe"), gui_(process_.get(), [held] {
              // The thread's queue, so the quit posted at the end finds it.
              MSG msg;
              PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
              int id = 1;
              for (const Combination& c : held) ASSERT_TRUE(RegisterHotKey(nullptr, id++, c.modifiers, c.vk));
          }) {}
    ~OtherProgram() {
        {
            sim::ProcessScope scope(process_.get());
            PostThreadMessageW(gui_.thread_id(), WM_QUIT, 0, 0);
        }
        gui_.Join();
    }
    PEPROCESS process() const { return process_.get(); }

private:
    desktoptest::Process process_;
    desktoptest::GuiThread gui_;
};

}  // namespace hotkeytest
