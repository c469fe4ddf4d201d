// The demo: boots a simulated machine with the driver package installed,
// plugs Nixora K4 cards whose MADI outputs are cabled back into their MADI
// inputs, and runs the ASIO host program on 2 channels and on every channel
// of every card; then plays a short WAV file through the first stereo
// device with the wave program while the ASIO host streams on the other
// channels of every card, and checks what left the first card's first MADI
// output; then starts the control panel and shows its tray icon, its tray
// menu and a picture of its about box; last, plugs a DSP device and runs the
// mixer client on the DSP mixer engine. Prints what ran and what came back.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "control/dsp_device.h"
#include "control/programs.h"
#include "host.h"
#include "machine/machine.h"
#include "panel_view.h"

namespace {

// An output half is due one buffer after its switch. 512 samples (10.7 ms)
// leave the real-time simulation room for a busy machine's scheduling; at
// the driver's preferred 128 one of the first halves is now and then late.
constexpr char kBuffer[] = "512";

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

struct HostRun {
    sim::ProgramRef program;
    std::filesystem::path report_path;
    std::string seconds;
};

HostRun StartHost(const std::string& module, const std::filesystem::path& folder, const std::string& name,
                  std::vector<std::string> args, const std::string& seconds) {
    HostRun run{nullptr, folder / ("asiohost-" + name + ".txt"), seconds};
    args.insert(args.end(),
                {"--seconds", seconds, "--buffer", kBuffer, "--quiet", "--report", run.report_path.string()});
    run.program = sim::StartProgram(module, args);
    if (!run.program) std::printf("  the ASIO host %s does not load\n", module.c_str());
    return run;
}

// Waits for the host and prints its report; true when it said everything was ok.
bool FinishHost(const HostRun& run, bool verbose) {
    if (!run.program) return false;
    const int code = sim::WaitProgram(run.program);
    const std::string text = ReadFile(run.report_path);
    const auto report = asiohost::ParseReport(text);
    std::printf("  ASIO channels %s, at %s Hz, buffer %s:\n", Value(report, "channels used").c_str(),
                Value(report, "sample rate").c_str(), Value(report, "buffer size").c_str());
    if (report.count("error")) {
        std::printf("    stopped at %s\n", Value(report, "error").c_str());
    } else {
        std::printf("    %s buffer switches in %s s (%s expected), %s missed\n", Value(report, "switches").c_str(),
                    run.seconds.c_str(), Value(report, "expected switches").c_str(),
                    Value(report, "missed switches").c_str());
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

// The WAV file the wave program plays: 300 ms of 16-bit stereo at 48 kHz,
// frame f carrying 0x1000 + f on the left and its negation on the right.
constexpr uint32_t kWavRate = 48000;
constexpr size_t kWavFrames = kWavRate * 3 / 10;
int16_t WavSample(size_t frame, int side) { return int16_t(side == 0 ? 0x1000 + frame : -(0x1000 + long(frame))); }
// The card carries a 16-bit sample left-aligned in its 32-bit word.
uint32_t CardWord(size_t frame, int side) { return uint32_t(uint16_t(WavSample(frame, side))) << 16; }

bool WriteWav(const std::string& path) {
    std::vector<int16_t> samples(2 * kWavFrames);
    for (size_t f = 0; f < kWavFrames; ++f) samples[2 * f] = WavSample(f, 0), samples[2 * f + 1] = WavSample(f, 1);
    SF_INFO info{};
    info.samplerate = kWavRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    const bool written = sf_writef_short(file, samples.data(), sf_count_t(kWavFrames)) == sf_count_t(kWavFrames);
    return sf_close(file) == 0 && written;
}

// Whether MADI channels 0 and 1 of the capture carry the file from its
// first frame to its last, every frame once, in order; prints what it
// found.
bool CheckWavArrived(const sim::hw::MadiCapture& capture) {
    const std::vector<uint32_t> left = capture.Channel(0), right = capture.Channel(1);
    const size_t end = std::min(left.size(), right.size());
    size_t at = 0;
    for (; at < end; ++at) {
        const uint32_t f = (left[at] >> 16) - 0x1000;
        if ((left[at] & 0xFFFF) == 0 && f < kWavFrames && left[at] == CardWord(f, 0)) break;
    }
    if (at == end) {
        std::printf("    no frame of the file left MADI output 1\n");
        return false;
    }
    if (const uint32_t first = (left[at] >> 16) - 0x1000; first != 0) {
        std::printf("    the card's output began with frame %u of the file: the frames before it were lost\n", first);
        return false;
    }
    for (size_t f = 0; f < kWavFrames; ++f, ++at) {
        if (at >= end) {
            std::printf("    the capture ends at frame %zu of the file\n", f);
            return false;
        }
        if (left[at] != CardWord(f, 0) || right[at] != CardWord(f, 1)) {
            std::printf("    frame %zu of the file: MADI output 1 carried 0x%08X 0x%08X, expected 0x%08X 0x%08X\n", f,
                        left[at], right[at], CardWord(f, 0), CardWord(f, 1));
            return false;
        }
    }
    std::printf("    it left MADI output 1 channels 1-2 sample for sample: frames 0 to %zu, each once and in order\n",
                kWavFrames - 1);
    return true;
}

// The wave program plays the file on the first stereo device while an
// ASIO host streams every other channel of every card; true when both came
// out clean.
bool PlayWavBesideAsio(sim::Machine& machine, size_t cards, const std::string& host_module,
                       const std::string& wave_module, bool verbose) {
    const std::filesystem::path folder = machine.CDrive().parent_path();
    const std::string wav = (folder / "pattern.wav").string();
    if (!WriteWav(wav)) {
        std::printf("  cannot write %s\n", wav.c_str());
        return false;
    }
    auto capture = std::make_shared<sim::hw::MadiCapture>(5 * 48000);
    machine.Card(0).CaptureMadiOutput(sim::hw::kMadiPort1, capture);
    // The host streams every channel but the first pair's, on every card
    // (over two or more cards its context starts them together over the
    // sync bus; the wave stream's start and stop touch its own pair only).
    const int channels = int(cards * sim::hw::CardModelParameters{}.dma_channel_count / 2);
    const HostRun host = StartHost(host_module, folder, "beside-wave", {"--channels", "all", "--first", "2"}, "2");
    // The wave program starts once the host's signal leaves MADI channel 3.
    bool streaming = false;
    for (int i = 0; host.program && i < 500 && !streaming; ++i) {
        const std::vector<uint32_t> third = capture->Channel(2);
        streaming = std::any_of(third.begin(), third.end(), [](uint32_t w) { return w != 0; });
        if (!streaming) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf(
        "  The wave program wavetool.exe plays a WAV file of %zu frames (16-bit stereo at 48 kHz) through\n"
        "  wave-out 0 while the ASIO host streams the other channels of %s (ASIO channels 2 to %d):\n",
        kWavFrames, cards == 1 ? "the card" : "every card", channels - 1);
    int wave_code = -1;
    if (!streaming) {
        std::printf("    the ASIO host's signal never left the card\n");
    } else if (sim::ProgramRef wave = sim::StartProgram(wave_module, {"play", wav, "--device", "0"})) {
        wave_code = sim::WaitProgram(wave);
    } else {
        std::printf("    the wave program %s does not load\n", wave_module.c_str());
    }
    bool ok = wave_code == 0;
    if (streaming) std::printf("    wavetool.exe: exit code %d\n", wave_code);
    ok = FinishHost(host, verbose) && ok;
    machine.Card(0).ReleaseMadiCapture(sim::hw::kMadiPort1, capture);
    std::printf("  the WAV file on the MADI output:\n");
    return CheckWavArrived(*capture) && ok;
}

// The DSP mixer engine: one DSP device of an accepted type is plugged and
// the mixer client mixerclient.exe loads kvo2v9.dll, prints the default
// mix it finds and hears one change back as an event. True when it ran.
bool RunMixerClient(sim::Machine& machine, const std::string& client_module, const std::string& engine_module) {
    const std::filesystem::path folder = machine.CDrive().parent_path();
    sim::hw::DspDeviceParameters parameters;
    parameters.name = "DSP mixer card";
    auto device = std::make_shared<sim::hw::DspDevice>(parameters);
    sim::hw::PlugDspDevice(device);
    const std::string script = (folder / "mixer-script.txt").string(), out = (folder / "mixer-client.txt").string();
    std::ofstream(script) << "set channel 1 gain -6\n";
    std::printf(
        "  A DSP device of an accepted type is plugged; the mixer client mixerclient.exe loads the DSP\n"
        "  mixer engine kvo2v9.dll, prints the default mix it found (the first rows of each table) and\n"
        "  sets channel 1's gain to -6 dB:\n");
    int code = -1;
    if (sim::ProgramRef client = sim::StartProgram(
            client_module, {"--engine", engine_module, "--print", "--rows", "4", "--script", script, "--out", out}))
        code = sim::WaitProgram(client);
    else
        std::printf("    the mixer client %s does not load\n", client_module.c_str());
    std::istringstream lines(ReadFile(out));
    for (std::string line; std::getline(lines, line);) std::printf("    %s\n", line.c_str());
    std::printf("    mixerclient.exe: exit code %d\n", code);
    sim::hw::UnplugDspDevice(device);
    return code == 0;
}

}  // namespace

int main(int argc, char** argv) {
    size_t cards = 1;
    std::string host_module = NXK4_ASIOHOST_MODULE, wave_module = NXK4_WAVETOOL_MODULE;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cards" && i + 1 < argc && std::atoi(argv[i + 1]) > 0 && std::atoi(argv[i + 1]) <= 8) {
            cards = size_t(std::atoi(argv[++i]));
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--host" && i + 1 < argc) {
            host_module = argv[++i];
        } else if (arg == "--wave" && i + 1 < argc) {
            wave_module = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: nxk4_demo [--cards N] [--verbose] [--host PATH-TO-asiohost.exe]"
                         " [--wave PATH-TO-wavetool.exe]\n");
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

    const std::filesystem::path folder = machine.CDrive().parent_path();
    bool ok = FinishHost(StartHost(host_module, folder, "2", {"--channels", "2"}, "1"), verbose);
    ok = FinishHost(StartHost(host_module, folder, "all", {"--channels", "all"}, "2"), verbose) && ok;
    ok = PlayWavBesideAsio(machine, cards, host_module, wave_module, verbose) && ok;
    // The picture stays beside the demo program (the machine's folder goes with it).
    ok = ShowPanel(std::filesystem::absolute(argv[0]).parent_path()) && ok;
    ok = RunMixerClient(machine, NXK4_MIXERCLIENT_MODULE, NXK4_KVO2_MODULE) && ok;
    std::printf(ok ? "Every run came back clean.\n" : "A run failed; see above.\n");
    return ok ? 0 : 1;
}
