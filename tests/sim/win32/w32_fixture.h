#pragma once
// A user process with the test driver loaded; the test's thread runs as a
// thread of the process.
#include <gtest/gtest.h>

#include <memory>

#include "control/process.h"
#include "w32_driver.h"
#include "windows.h"

namespace w32test {

class UserProcess : public ::testing::Test {
protected:
    void SetUp() override {
        driver_ = std::make_unique<Driver>();
        process_ = sim::CreateProcess("w32test.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
    }
    void TearDown() override {
        scope_.reset();
        if (process_) sim::EndProcess(process_);  // closes what a failed test left open
        driver_.reset();
    }
    // Ends the process now (the test then has no process to call from).
    void EndProcess() {
        scope_.reset();
        sim::EndProcess(process_);
        process_ = nullptr;
    }

    HANDLE Open(const char16_t* name, DWORD flags = 0, DWORD access = GENERIC_READ | GENERIC_WRITE) {
        return CreateFileW(name, access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }

    std::unique_ptr<Driver> driver_;
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
};

}  // namespace w32test
