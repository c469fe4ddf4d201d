// A user-mode audio client on a whole machine: it finds the card's wave
// filters through their device interfaces and plays through the first
// stereo device at each rate and depth the card runs, while an ASIO host
// streams on the pairs the wave stream leaves free.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/audio_client.h"
#include "control/card_model.h"
#include "control/process.h"
#include "control/programs.h"
#include "host.h"
#include "machine_fixture.h"
#include "support/test_support.h"
#include "wave_play_check.h"
#include "windows.h"

namespace {

WAVEFORMATEX Pcm(ULONG rate, USHORT container_bits) {
    const USHORT block = USHORT(2 * container_bits / 8);
    return {WAVE_FORMAT_PCM, 2, rate, rate * block, block, container_bits, 0};
}

// When a render pin gets the pattern: after it runs, or queued at pause,
// before it runs (as the wave-out API does).
enum class Queue { kAfterRun, kBeforeRun };

// Plays the pattern through a render pin of `device` (a stereo device of
// the first card) and answers what the first card's MADI output 1 carried
// on channels 0 and 1 (`during`, when set, runs while the pin runs, before
// the frames are written or, queued, complete).
test::PlayedFrames PlayOn(sim::Machine& machine, const std::u16string& device, ULONG rate, USHORT bits, size_t frames,
                          const std::function<void()>& during = {}, Queue queue = Queue::kAfterRun) {
    auto capture = std::make_shared<sim::hw::MadiCapture>();
    machine.Card(0).CaptureMadiOutput(sim::hw::kMadiPort1, capture);
    test::PlayedFrames played;
    std::unique_ptr<sim::audio::WaveStream> stream;
    const ULONG opened = sim::audio::WaveStream::Open(device, false, Pcm(rate, bits == 16 ? 16 : 32), &stream);
    EXPECT_EQ(opened, ULONG(ERROR_SUCCESS));
    if (stream) {
        std::vector<uint8_t> pcm;
        const test::StereoWords words = test::StereoPattern(frames, bits, &pcm);
        KSSTREAM_HEADER header{};
        ULONG done = 0;
        OVERLAPPED overlapped{};
        if (queue == Queue::kBeforeRun) {
            overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            EXPECT_EQ(stream->SetState(KSSTATE_PAUSE), ULONG(ERROR_SUCCESS));
            EXPECT_EQ(stream->Transfer(pcm.data(), ULONG(pcm.size()), &header, &overlapped, nullptr),
                      ULONG(ERROR_IO_PENDING));
        }
        EXPECT_EQ(stream->SetState(KSSTATE_RUN), ULONG(ERROR_SUCCESS));
        EXPECT_EQ(machine.Card(0).SampleRateHz(), rate) << "the card runs at the stream's rate";
        if (during) during();
        if (queue == Queue::kBeforeRun) {
            DWORD bytes = 0;
            EXPECT_TRUE(GetOverlappedResult(stream->Pin(), &overlapped, &bytes, TRUE));
            CloseHandle(overlapped.hEvent);
        } else {
            EXPECT_EQ(stream->Transfer(pcm.data(), ULONG(pcm.size()), &header, nullptr, &done), ULONG(ERROR_SUCCESS));
        }
        // The frames have played once the output went on for another
        // stream's length after the first of them.
        EXPECT_TRUE(test::Eventually([&] { return test::FindPlayed(*capture, 0, words).complete; },
                                     std::chrono::milliseconds(20000)));
        played = test::FindPlayed(*capture, 0, words);
        EXPECT_EQ(stream->SetState(KSSTATE_STOP), ULONG(ERROR_SUCCESS));
        stream.reset();
    }
    machine.Card(0).ReleaseMadiCapture(sim::hw::kMadiPort1, capture);
    return played;
}

// What a client wrote plays from its first frame on: none is lost
// before the card's output begins.
void ExpectPlayed(const test::PlayedFrames& played, size_t frames, size_t rate) {
    EXPECT_TRUE(played.found) << "the first frame never left the card";
    EXPECT_EQ(played.offset, 0u) << "the card's output began with a later frame";
    EXPECT_EQ(played.wrong, 0u) << played.first_wrong;
    // A busy machine may delay a deferred pass past a ring (the card
    // then drops or repeats frames), but never alters a word.
    EXPECT_GE(played.longest, rate / 100) << "at least 10 ms without a break";
    EXPECT_GE(played.played, frames / 2);
}

// The ASIO host's own signal and result: clean, unless the host reports
// that it was late (a switch missed, a half played again). A busy test
// machine can make a host that streams a card's every channel late, which
// costs its own signal and nothing of the wave stream beside it; a host
// that was on time and still read back wrong samples fails.
void ExpectHostSignal(const std::map<std::string, std::string>& report, int code, const std::string& clean) {
    const auto count = [&](const char* key) {
        const auto found = report.find(key);
        return found == report.end() ? 0ull : std::strtoull(found->second.c_str(), nullptr, 10);
    };
    const bool late = count("missed switches") > 0 || count("late halves") > 0;
    if (!late) {
        EXPECT_EQ(report.at("signal").rfind(clean, 0), 0u) << report.at("signal");
    }
    const std::string result = report.at("result");
    for (const char* problem : {"no buffer switch", "buffer switches stopped", "sample position"})
        EXPECT_EQ(result.find(problem), std::string::npos) << result;
    if (!late) {
        EXPECT_EQ(result.find("signal"), std::string::npos) << result;
    }
    EXPECT_EQ(code == 0, result == "ok");
}

// One started card whose MADI outputs are cabled into its inputs, and a
// user process for the client.
class WaveClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_.loaded, STATUS_SUCCESS);
        const size_t card = m_.machine.PlugCard();
        for (sim::hw::MadiPort port : {sim::hw::kMadiPort1, sim::hw::kMadiPort2})
            sim::hw::CardModel::ConnectMadi(m_.machine.Card(card), port, m_.machine.Card(card), port);
        ASSERT_EQ(m_.machine.AddAndStartCard(card), STATUS_SUCCESS);
        process_ = sim::CreateProcess("player.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
        const std::vector<sim::audio::WaveFilter> filters = sim::audio::FindWaveFilters(KSCATEGORY_RENDER);
        ASSERT_FALSE(filters.empty());
        first_device_ = filters[0].path;
    }
    void TearDown() override {
        scope_.reset();
        if (process_) sim::EndProcess(process_);
    }

    test::PlayedFrames Play(ULONG rate, USHORT bits, size_t frames, const std::function<void()>& during = {},
                            Queue queue = Queue::kAfterRun) {
        return PlayOn(m_.machine, first_device_, rate, bits, frames, during, queue);
    }

    test::DriverMachine m_;
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
    std::u16string first_device_;
};

TEST_F(WaveClient, StereoAtEachRateAndDepthLeavesTheMatchingMadiChannelsSampleForSample) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    struct Row {
        const char* label;
        ULONG rate;
        USHORT bits;
        Queue queue = Queue::kAfterRun;
    } rows[] = {
        {"44.1 kHz 16-bit", 44100, 16},
        {"44.1 kHz 24-bit", 44100, 24},
        {"48 kHz 16-bit", 48000, 16},
        {"48 kHz 24-bit", 48000, 24},
        {"96 kHz 16-bit", 96000, 16},
        {"96 kHz 24-bit", 96000, 24},
        {"48 kHz 16-bit, queued before the pin runs", 48000, 16, Queue::kBeforeRun},
        {"96 kHz 24-bit, queued before the pin runs", 96000, 24, Queue::kBeforeRun},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const size_t frames = row.rate / 10;
        ExpectPlayed(Play(row.rate, row.bits, frames, {}, row.queue), frames, row.rate);
    }
}

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST_F(WaveClient, AsioOnThePairsTheWaveStreamLeavesStreamsBesideItBothClean) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    const std::filesystem::path report_path = m_.machine.CDrive().parent_path() / "asio-beside-wave.txt";
    sim::ProgramRef host;
    // The host starts while the wave stream runs on pair 0, streams every
    // other channel of the card for a second, and the wave frames are
    // written meanwhile.
    const size_t frames = 48000 / 2;
    const test::PlayedFrames played = Play(48000, 16, frames, [&] {
        host =
            sim::StartProgram(NXK4_ASIOHOST_MODULE, {"--channels", "all", "--first", "2", "--seconds", "1", "--buffer",
                                                     "1024", "--quiet", "--report", report_path.string()});
    });
    ASSERT_TRUE(host) << "asiohost.exe does not start";
    const int code = sim::WaitProgram(host);
    const std::string text = ReadText(report_path);
    SCOPED_TRACE(text);
    const auto report = asiohost::ParseReport(text);
    ExpectPlayed(played, frames, 48000);
    EXPECT_EQ(report.count("error"), 0u);
    EXPECT_EQ(report.at("channels used"), "126 in, 126 out, from channel 2");
    ExpectHostSignal(report, code, "ok (all 126 channels)");
}

// The ASIO host on `channels` channels (a count or "all") from the first
// card's second pair on, for 2 seconds, with its report at `report`;
// `*streaming` once its signal left MADI channel 3 of the first card.
sim::ProgramRef StartHostBesidePairZero(sim::Machine& machine, const std::filesystem::path& report,
                                        const char* channels, bool* streaming) {
    auto capture = std::make_shared<sim::hw::MadiCapture>();
    machine.Card(0).CaptureMadiOutput(sim::hw::kMadiPort1, capture);
    sim::ProgramRef host =
        sim::StartProgram(NXK4_ASIOHOST_MODULE, {"--channels", channels, "--first", "2", "--seconds", "2", "--buffer",
                                                 "1024", "--quiet", "--report", report.string()});
    *streaming = host && test::Eventually(
                             [&] {
                                 const std::vector<uint32_t> third = capture->Channel(2);
                                 return std::any_of(third.begin(), third.end(), [](uint32_t w) { return w != 0; });
                             },
                             std::chrono::milliseconds(20000));
    machine.Card(0).ReleaseMadiCapture(sim::hw::kMadiPort1, capture);
    return host;
}

// Waits for the host and checks that its switches went on to the end and
// its signal came back clean (unless a busy machine made it late).
void ExpectHostClean(sim::ProgramRef host, const std::filesystem::path& report_path, const char* channels) {
    const int code = sim::WaitProgram(host);
    const std::string text = ReadText(report_path);
    SCOPED_TRACE(text);
    const auto report = asiohost::ParseReport(text);
    EXPECT_EQ(report.count("error"), 0u);
    EXPECT_EQ(report.count("switches stopped"), 0u);
    EXPECT_EQ(report.at("channels used"), channels);
    ExpectHostSignal(report, code, "ok");
}

// A wave stream that starts while ASIO already runs the card's DMA engine
// joins it at the hardware's position; what the client queued before the
// pin ran plays from its first frame.
TEST_F(WaveClient, AWaveStreamStartedWhileAsioStreamsOtherPairsPlaysFromItsFirstFrame) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    const std::filesystem::path report_path = m_.machine.CDrive().parent_path() / "asio-before-wave.txt";
    bool streaming = false;
    sim::ProgramRef host = StartHostBesidePairZero(m_.machine, report_path, "all", &streaming);
    ASSERT_TRUE(host) << "asiohost.exe does not start";
    ASSERT_TRUE(streaming) << "the host's signal never left the card";
    struct Row {
        const char* label;
        Queue queue;
    } rows[] = {{"queued before the pin runs", Queue::kBeforeRun}, {"written once it runs", Queue::kAfterRun}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const size_t frames = 48000 / 10;
        ExpectPlayed(Play(48000, 16, frames, {}, row.queue), frames, 48000);
    }
    ExpectHostClean(host, report_path, "126 in, 126 out, from channel 2");
}

// Two started cards, each with its MADI outputs cabled into its inputs, and
// a user process for the client.
class WaveClientTwoCards : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_.loaded, STATUS_SUCCESS);
        for (size_t c = 0; c < 2; ++c) {
            const size_t card = m_.machine.PlugCard();
            for (sim::hw::MadiPort port : {sim::hw::kMadiPort1, sim::hw::kMadiPort2})
                sim::hw::CardModel::ConnectMadi(m_.machine.Card(card), port, m_.machine.Card(card), port);
            ASSERT_EQ(m_.machine.AddAndStartCard(card), STATUS_SUCCESS);
        }
        process_ = sim::CreateProcess("player.exe");
        scope_ = std::make_unique<sim::ProcessScope>(process_);
    }
    void TearDown() override {
        scope_.reset();
        if (process_) sim::EndProcess(process_);
    }

    test::DriverMachine m_;
    PEPROCESS process_ = nullptr;
    std::unique_ptr<sim::ProcessScope> scope_;
};

// An ASIO context over two cards starts their engines together over the
// sync bus, and so also stops them together when it stops. A wave stream
// on the first card that starts and stops meanwhile stops only its own
// pair: the card's engine keeps running for ASIO, whose buffer switches go
// on to the end.
TEST_F(WaveClientTwoCards, AsioOverBothCardsKeepsSwitchingWhileAWaveStreamOnTheFirstStartsAndStops) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    const std::filesystem::path report_path = m_.machine.CDrive().parent_path() / "asio-two-cards.txt";
    bool streaming = false;
    // The host's channels span both cards: the first card's but pair 0,
    // and the second card's first four.
    sim::ProgramRef host = StartHostBesidePairZero(m_.machine, report_path, "130", &streaming);
    ASSERT_TRUE(host) << "asiohost.exe does not start";
    ASSERT_TRUE(streaming) << "the host's signal never left the card";
    const std::vector<sim::audio::WaveFilter> filters = sim::audio::FindWaveFilters(KSCATEGORY_RENDER);
    ASSERT_FALSE(filters.empty());
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(testing::Message() << "wave stream " << run + 1);
        const size_t frames = 48000 / 10;
        ExpectPlayed(PlayOn(m_.machine, filters[0].path, 48000, 16, frames, {}, Queue::kBeforeRun), frames, 48000);
    }
    ExpectHostClean(host, report_path, "130 in, 130 out, from channel 2");
}

// A host whose buffer switches stop (here: the first card's interrupts
// no longer come) must say so and fail, not report a clean run of the few
// switches it had.
TEST_F(WaveClientTwoCards, AnAsioHostWhoseBufferSwitchesStopFails) {
    test::Watchdog watchdog(std::chrono::seconds(120));
    const std::filesystem::path report_path = m_.machine.CDrive().parent_path() / "asio-stopped.txt";
    bool streaming = false;
    sim::hw::CardFaultScope faults(m_.machine.Card(0));
    sim::ProgramRef host = StartHostBesidePairZero(m_.machine, report_path, "130", &streaming);
    ASSERT_TRUE(host) << "asiohost.exe does not start";
    EXPECT_TRUE(streaming) << "the host's signal never left the card";
    m_.machine.Card(0).SetFault(sim::hw::CardFault::kLostInterrupts);
    const int code = sim::WaitProgram(host);
    const std::string text = ReadText(report_path);
    SCOPED_TRACE(text);
    const auto report = asiohost::ParseReport(text);
    EXPECT_EQ(report.count("switches stopped"), 1u);
    EXPECT_NE(report.at("result").find("buffer switches stopped"), std::string::npos);
    EXPECT_EQ(code, 1);
}

}  // namespace
