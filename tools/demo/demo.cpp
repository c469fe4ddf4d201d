// The demo: boots a simulated machine with the driver package installed,
// plugs Nixora K4 cards whose MADI outputs are cabled back into their MADI
// inputs, and runs the ASIO host program on 2 and on 64 channels; prints
// what ran and what came back.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "control/programs.h"
#include "host.h"
#include "machine/machine.h"

namespace {

// An output half is due one buffer after its switch. 512 samples (10.7 ms)
// leave the real-time simulation room for a busy machine's scheduling; at
// the driver's preferred 128 one of the first halves is now and then late.
struct Run {
    int channels;
    double seconds;
    int buffer;
};
constexpr Run kRuns[] = {{2, 3, 512}, {64, 3, 512}};

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string Value(const std::map<std::string, std::string>& report, const char* key) {
    auto found = report.find(key);
    return found == report.end() ? "?" : found->second;
}

// One host run; true when the host said everything was ok.
bool RunHost(const std::string& module, const std::filesystem::path& folder, const Run& run, bool verbose) {
    const std::filesystem::path report_path = folder / ("asiohost-" + std::to_string(run.channels) + ".txt");
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", run.seconds);
    sim::ProgramRef program =
        sim::StartProgram(module, {"--channels", std::to_string(run.channels), "--seconds", seconds, "--buffer",
                                   std::to_string(run.buffer), "--quiet", "--report", report_path.string()});
    if (!program) {
        std::printf("  the ASIO host %s does not load\n", module.c_str());
        return false;
    }
    const int code = sim::WaitProgram(program);
    const std::string text = ReadFile(report_path);
    const auto report = asiohost::ParseReport(text);
    std::printf("  %d channels at %s Hz, buffer %s:\n", run.channels, Value(report, "sample rate").c_str(),
                Value(report, "buffer size").c_str());
    if (report.count("error")) {
        std::printf("    stopped at %s\n", Value(report, "error").c_str());
    } else {
        std::printf("    %s buffer switches in %s s (%s expected), %s missed\n", Value(report, "switches").c_str(),
                    seconds, Value(report, "expected switches").c_str(), Value(report, "missed switches").c_str());
        std::printf("    signal back on the inputs: %s\n", Value(report, "signal").c_str());
        if (report.count("first mismatch"))
            std::printf("    first wrong sample: %s\n", Value(report, "first mismatch").c_str());
        if (report.count("late halves")) std::printf("    late halves: %s\n", Value(report, "late halves").c_str());
        std::printf("    measured round trip %s; the driver reports %s\n", Value(report, "round trip").c_str(),
                    Value(report, "latencies").c_str());
    }
    std::printf("    result: %s (exit code %d)\n", Value(report, "result").c_str(), code);
    if (verbose) std::printf("    the host's report:\n%s", text.c_str());
    return code == 0;
}

}  // namespace

int main(int argc, char** argv) {
    size_t cards = 1;
    std::string module = NXK4_ASIOHOST_MODULE;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cards" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            cards = size_t(std::atoi(argv[++i]));
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--host" && i + 1 < argc) {
            module = argv[++i];
        } else {
            std::fprintf(stderr, "usage: nxk4_demo [--cards N] [--verbose] [--host PATH-TO-asiohost.exe]\n");
            return 2;
        }
    }

    std::printf("Nixora K4 demo: a simulated PC with %zu card%s; each card's MADI outputs are cabled\n", cards,
                cards == 1 ? "" : "s");
    std::printf("back into its MADI inputs, so what an ASIO host plays comes back to it.\n");
    sim::Machine machine;
    NTSTATUS status = machine.LoadDriver();
    if (!NT_SUCCESS(status)) {
        std::printf("The kernel driver nixorak4.SYS did not load (status 0x%08X).\n", unsigned(status));
        return 1;
    }
    for (size_t c = 0; c < cards; ++c) {
        const size_t card = machine.PlugCard();
        for (sim::hw::MadiPort port : {sim::hw::kMadiPort1, sim::hw::kMadiPort2})
            sim::hw::CardModel::ConnectMadi(machine.Card(card), port, machine.Card(card), port);
        status = machine.AddAndStartCard(card);
        if (!NT_SUCCESS(status)) {
            std::printf("Card %zu did not start (status 0x%08X).\n", card + 1, unsigned(status));
            return 1;
        }
    }
    std::printf("Kernel driver loaded, %zu card%s started. The ASIO host asiohost.exe opens the ASIO driver\n", cards,
                cards == 1 ? "" : "s");
    std::printf("QBASIO9-32.dll through COM, plays a counter on every channel and checks what comes back:\n");

    bool ok = true;
    for (const Run& run : kRuns) ok = RunHost(module, machine.CDrive().parent_path(), run, verbose) && ok;
    std::printf(ok ? "Every run came back clean.\n" : "A run failed; see above.\n");
    return ok ? 0 : 1;
}
