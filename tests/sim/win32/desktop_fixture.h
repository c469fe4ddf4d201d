#pragma once
// Programs of the desktop tests: GUI threads in processes of their own,
// each running its window setup and then its message loop.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/desktop.h"
#include "control/process.h"
#include "support/test_support.h"
#include "windows.h"

namespace desktoptest {

// A process that ends with the object.
class Process {
public:
    explicit Process(const std::string& name) : process_(sim::CreateProcess(name)) {
        sim::ProcessScope scope(process_);
        id_ = GetCurrentProcessId();
    }
    ~Process() { End(); }
    void End() {
        if (process_) sim::EndProcess(process_);
        process_ = nullptr;
    }
    PEPROCESS get() const { return process_; }
    ULONG id() const { return id_; }

private:
    PEPROCESS process_;
    ULONG id_ = 0;
};

// A thread of `process` that runs `setup` and then GetMessage/Dispatch until
// WM_QUIT; `exit_code` is the quit's code.
class GuiThread {
public:
    GuiThread(PEPROCESS process, std::function<void()> setup) {
        std::promise<DWORD> id;
        auto ready = id.get_future();
        thread_ = std::thread([this, process, setup = std::move(setup), &id] {
            sim::ProcessScope scope(process);
            setup();
            id.set_value(GetCurrentThreadId());
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            exit_code_ = int(msg.wParam);
        });
        thread_id_ = ready.get();
    }
    ~GuiThread() { Join(); }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    DWORD thread_id() const { return thread_id_; }
    int exit_code() const { return exit_code_; }

private:
    std::thread thread_;
    DWORD thread_id_ = 0;
    int exit_code_ = -1;
};

// What window procedures saw, in order.
class Log {
public:
    void Add(std::string entry) {
        std::lock_guard guard(lock_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() {
        std::lock_guard guard(lock_);
        return entries_;
    }
    void Clear() {
        std::lock_guard guard(lock_);
        entries_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::string> entries_;
};

inline ATOM RegisterClass(const char16_t* name, WNDPROC proc, UINT style = 0) {
    WNDCLASSW wc{};
    wc.style = style;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    return RegisterClassW(&wc);
}

}  // namespace desktoptest
