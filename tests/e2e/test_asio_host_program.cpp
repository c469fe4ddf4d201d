// The ASIO host program asiohost.exe in a process of its own, through COM
// and IASIO, against a card whose MADI outputs are cabled into its inputs:
// what it plays on every channel comes back, and a host that ends while
// streaming leaves the devices to the next.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "control/card_model.h"
#include "control/programs.h"
#include "host.h"
#include "machine_fixture.h"
#include "support/test_support.h"

namespace {

struct HostRun {
    int exit_code = -1;
    std::map<std::string, std::string> report;
    std::string text;

    std::string Value(const std::string& key) const {
        auto found = report.find(key);
        return found == report.end() ? "<missing>" : found->second;
    }
    // The count a value starts with; 0 when there is none.
    uint64_t Count(const std::string& key) const { return std::strtoull(Value(key).c_str(), nullptr, 10); }
    // The run streamed and everything that came back was what went out.
    // A busy test machine may still make the host late (a half played
    // again, a switch missed): timing, which the demo and the latency
    // benchmark show on a quiet machine, is not asserted here.
    void ExpectCleanSignal() const {
        EXPECT_EQ(report.count("error"), 0u);
        EXPECT_GT(Count("switches"), 0u);
        EXPECT_EQ(Value("signal"), "ok (all 2 channels)");
        EXPECT_NE(Value("round trip"), "not measured");
        EXPECT_EQ(Value("alignment").rfind("ok", 0), 0u) << Value("alignment");
        const std::string result = Value("result");
        for (const char* problem : {"signal", "no buffer switch", "sample position"})
            EXPECT_EQ(result.find(problem), std::string::npos) << result;
        EXPECT_EQ(exit_code == 0, result == "ok");
        // Lateness is the exception: a driver that handed out the wrong
        // halves would make most of them late or missed.
        EXPECT_LE(10 * Count("late halves"), Count("switches"));
        EXPECT_LE(10 * Count("missed switches"), Count("switches"));
    }
};

// The buffer the runs ask for: a half is due one buffer after its switch,
// and 1024 samples (21.3 ms) leave room for a real-time machine's
// scheduling on a busy test run, the sanitizer build's included.
constexpr char kBuffer[] = "1024";

class AsioHostProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_.loaded, STATUS_SUCCESS);
        const size_t card = m_.machine.PlugCard();
        for (sim::hw::MadiPort port : {sim::hw::kMadiPort1, sim::hw::kMadiPort2})
            sim::hw::CardModel::ConnectMadi(m_.machine.Card(card), port, m_.machine.Card(card), port);
        ASSERT_EQ(m_.machine.AddAndStartCard(card), STATUS_SUCCESS);
    }

    HostRun Run(std::vector<std::string> args) {
        const std::filesystem::path path =
            m_.machine.CDrive().parent_path() / ("report-" + std::to_string(runs_++) + ".txt");
        args.insert(args.end(), {"--quiet", "--report", path.string()});
        HostRun run;
        sim::ProgramRef program = sim::StartProgram(NXK4_ASIOHOST_MODULE, args);
        if (!program) {
            ADD_FAILURE() << "asiohost.exe does not start";
            return run;
        }
        run.exit_code = sim::WaitProgram(program);
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        run.text = text.str();
        run.report = asiohost::ParseReport(run.text);
        return run;
    }

    test::DriverMachine m_;
    int runs_ = 0;
};

TEST_F(AsioHostProgram, EveryChannelOfAStereoStreamComesBackOverTheLoopback) {
    test::Watchdog watchdog(std::chrono::seconds(60));
    const HostRun run = Run({"--channels", "2", "--seconds", "1", "--buffer", kBuffer});
    SCOPED_TRACE(run.text);
    EXPECT_EQ(run.Value("driver"), "Nixora K4");
    run.ExpectCleanSignal();
}

// A host that aligns what it recorded with what it played by the latencies
// the driver reports lands on the sample at every buffer size: each way is
// one buffer, and the loopback two.
TEST_F(AsioHostProgram, ARecordingAlignedByTheReportedLatenciesIsSampleExact) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    for (const char* buffer : {"1024", "2048"}) {
        SCOPED_TRACE(testing::Message() << "buffer " << buffer);
        const HostRun run = Run({"--channels", "2", "--seconds", "1", "--buffer", buffer});
        SCOPED_TRACE(run.text);
        run.ExpectCleanSignal();
        const std::string size = buffer;
        EXPECT_EQ(run.Value("latencies").rfind("input " + size + " samples", 0), 0u);
        EXPECT_NE(run.Value("latencies").find("output " + size + " samples"), std::string::npos);
        EXPECT_EQ(run.Count("round trip"), 2 * std::strtoull(buffer, nullptr, 10));
    }
}

// Without the cable into MADI input 1 nothing the host plays comes back:
// the check must say so, and the program must fail.
TEST_F(AsioHostProgram, AStreamWhoseSignalDoesNotComeBackFails) {
    test::Watchdog watchdog(std::chrono::seconds(60));
    m_.machine.Card(0).UnplugMadiInput(sim::hw::kMadiPort1);
    const HostRun run = Run({"--channels", "2", "--seconds", "0.5", "--buffer", kBuffer});
    SCOPED_TRACE(run.text);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.report.count("error"), 0u) << "the stream itself ran";
    EXPECT_EQ(run.Value("signal").rfind("failed", 0), 0u);
    EXPECT_EQ(run.Value("round trip"), "not measured");
    EXPECT_EQ(run.Value("result").rfind("failed", 0), 0u);
}

// A host that returns from its entry while streaming, its process ending
// with it: the process's end must release the claimed devices and buffers.
TEST_F(AsioHostProgram, AHostThatEndsWithoutStoppingLeavesTheDevicesToTheNext) {
    test::Watchdog watchdog(std::chrono::seconds(60));
    const HostRun first = Run({"--channels", "2", "--seconds", "0.5", "--no-stop"});
    {
        SCOPED_TRACE(first.text);
        EXPECT_EQ(first.Value("ended"), "without stopping");
        ASSERT_EQ(first.report.count("error"), 0u);
        ASSERT_GT(first.Count("switches"), 0u) << "the first host streamed";
    }
    const HostRun second = Run({"--channels", "2", "--seconds", "1", "--buffer", kBuffer});
    SCOPED_TRACE(second.text);
    second.ExpectCleanSignal();
}

}  // namespace
