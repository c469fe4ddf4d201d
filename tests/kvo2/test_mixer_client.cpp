// The mixer client (tools/mixer_client) on the engine: the default mix it
// prints, a script of changes heard back as events, and a clock-mode
// change followed to the new instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/programs.h"
#include "engine_client.h"
#include "support/test_support.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The first line of `text` that begins with `prefix`, or an empty text.
std::string LineStarting(const std::string& text, const std::string& prefix) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0) return line;
    return {};
}

class mixer_client_program : public test::engine_client {
protected:
    void SetUp() override {
        engine_client::SetUp();
        folder_ = std::filesystem::temp_directory_path() /
                  ("mixerclient-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        std::filesystem::remove_all(folder_);
        engine_client::TearDown();
    }
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), {"mixerclient.exe", "--engine", NXK4_KVO2_MODULE, "--out", out().string()});
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        return mixerclient::ClientMain(int(argv.size()), argv.data());
    }
    std::filesystem::path out() const { return folder_ / "out.txt"; }
    std::filesystem::path script(const std::string& text) const {
        std::ofstream(folder_ / "script.txt") << text;
        return folder_ / "script.txt";
    }

    std::filesystem::path folder_;
};

TEST_F(mixer_client_program, prints_the_default_mix_and_hears_each_scripted_change) {
    plug("Mixer A");
    const std::string commands =
        "set channel 1 gain -6      # a fader\n"
        "set signal 1.1 panning -50\n"
        "set channel 2 mutebutton on\n"
        "set filter 1.2 gain 4.5\n"
        "set sum 1 name Front L\n"
        "link channels 1 2\n"
        "link routings 1 2\n"
        "set routing 3 inputselector channel 4\n"
        "meters 3\n"
        "print\n";
    ASSERT_EQ(run({"--print", "--rows", "4", "--script", script(commands).string()}), 0) << ReadFile(out());
    const std::string text = ReadFile(out());
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("event 1 added: instance 0x"), std::string::npos);
    for (const char* part : {"channels:", "filters:", "sums:", "signals (dB, pan)", "routings:", "levels (dB):"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    // Each change is heard back as event 3 with its new value.
    std::vector<std::string> events;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find("event 3 control changed: control 0x") != std::string::npos) events.push_back(line);
    for (const char* heard : {"gain = -6.0", "panning = -50", "mutebutton = on", "gain = 4.5", "name = Front L",
                              "inputselector = channel 4"}) {
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const std::string& line) {
            return line.find(heard) != std::string::npos;
        })) << heard;
    }
    // The print after the script shows the new values in the tables.
    const std::string after = text.substr(text.find("> print"));
    EXPECT_NE(after.find("Front L"), std::string::npos);
    EXPECT_NE(LineStarting(after, "  1  ").find(" -6.0 "), std::string::npos);             // channel 1's gain
    EXPECT_NE(LineStarting(after, "  1.2  ").find(" 4.5 "), std::string::npos);            // filter 2 of channel 1
    EXPECT_NE(LineStarting(after, "  1 Channel 1").find(" 0.0 -50 "), std::string::npos);  // into sum 1: volume, pan
}

TEST_F(mixer_client_program, a_script_command_the_engine_refuses_fails_the_run) {
    plug("Mixer A");
    EXPECT_EQ(run({"--script", script("set routing 1 inputselector sum 99\n").string()}), 1);
    EXPECT_NE(ReadFile(out()).find("no such element, control or value"), std::string::npos);
}

// A clock-mode change removes the instance and makes a new one, which the
// client starts and enumerates again.
TEST_F(mixer_client_program, follows_a_clock_mode_change_to_the_new_instance) {
    auto device = plug("Mixer A", 3);
    device->ClearWriteLog();
    static std::string engine_args_out;
    engine_args_out = out().string();
    sim::ProgramRef program = sim::StartProgram(
        [](int argc, char** argv) {
            LoadLibraryA(NXK4_QBCOREIF3_MODULE);  // found by the engine as a module of the process
            return mixerclient::ClientMain(argc, argv);
        },
        "mixerclient.exe",
        {"--engine", NXK4_KVO2_MODULE, "--print", "--rows", "2", "--follow", "2", "--out", engine_args_out});
    ASSERT_TRUE(program);
    // The client started the instance: its start block went back to the device.
    ASSERT_TRUE(test::Eventually(
        [&] {
            for (const sim::hw::DspWrite& write : device->WriteLog())
                if (write.address == sim::hw::kDspStartBlockBase && write.words.size() == 64 && write.words[0] != 0)
                    return true;
            return false;
        },
        std::chrono::minutes(2)));
    ASSERT_TRUE(sim::hw::ChangeDspClockMode(device, 2));
    ASSERT_EQ(sim::WaitProgram(program), 0) << ReadFile(out());
    const std::string text = ReadFile(out());
    SCOPED_TRACE(text);
    const size_t removed = text.find("event 2 removed"), added = text.find("clock mode 2");
    ASSERT_NE(removed, std::string::npos);
    ASSERT_NE(added, std::string::npos);
    EXPECT_LT(removed, added);
    // The new instance is started and printed.
    const size_t handle = text.find("event 1 added: instance 0x", removed);
    ASSERT_NE(handle, std::string::npos);
    const std::string instance = text.substr(handle + 15, 19);
    EXPECT_NE(text.find(instance + ":", added), std::string::npos) << instance;
    EXPECT_EQ(text.find("failed"), std::string::npos);
}

}  // namespace
