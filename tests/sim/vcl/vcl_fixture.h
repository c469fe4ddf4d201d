/*
 * Gives each test a fresh directory served as drive C:, a cleared registry and a simulated process
 * that the test body runs in. SetUp builds these and TearDown takes them down again. HostPath and
 * WindowsPath name the same file from either side, so a test can write it on one side and check it
 * on the other.
 */
#pragma once
// A user process of its own with a C: drive of the test's own and an empty
// registry: where the library's files and registry keys land.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "control/com.h"
#include "control/process.h"
#include "control/registry.h"

namespace vcltest {

class UserProcess : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite, test and process id keep tests that run at the same time out of each other's
        // directories.
        root_ = std::filesystem::temp_directory_path() / (std::string("nxk4_vcl_") + test->test_suite_name() + "_" +
                                                          test->name() + "_" + std::to_string(getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "Data");
        sim::SetCDriveRoot(root_);
        sim::RegReset();
        process_ = sim::CreateProcess("vcltest.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
    }
    void TearDown() override {
        // The scope entered last is left first, before its process ends.
        scope_.reset();
        sim::EndProcess(process_);
        sim::SetCDriveRoot({});
        std::filesystem::remove_all(root_);
        sim::RegReset();
    }
    // C:\Data\<name> on the host.
    std::filesystem::path HostPath(const std::string& name) const { return root_ / "Data" / name; }
    static std::string WindowsPath(const std::string& name) { return "C:\\Data\\" + name; }
    std::string ReadHostFile(const std::string& name) const {
        // A file that cannot be opened reads as an empty string, just like an empty file.
        std::ifstream in(HostPath(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void WriteHostFile(const std::string& name, const std::string& bytes) const {
        std::ofstream(HostPath(name), std::ios::binary) << bytes;
    }

    std::filesystem::path root_;
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
};

}  // namespace vcltest
