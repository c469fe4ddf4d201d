// The ASIO driver as a host drives it through IASIO on a machine with one
// looped-back card: the life cycle and its state gates, queries, buffers,
// streaming with time stamps, init's questions, the crash filter, and the
// faults a host must not meet.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "control/card_model.h"
#include "control/message_boxes.h"
#include "control/pool.h"
#include "control/programs.h"
#include "control/registry.h"
#include "control/time.h"
#include "control/user_time.h"

#include "asio_driver_fixture.h"
#include "support/test_support.h"
#include "asio_if.h"
#include "host_settings.h"

namespace {

using test::AsioDriverTest;
using test::HostRecorder;

// An interface object made directly (not through COM), referenced once.
AsioIF* MakeObject(const char* display_name = "Nixora K4") {
    ProductEntry entry{};
    entry.ClassId = test::kAsioDriverClass;
    std::strncpy(entry.DisplayName, display_name, sizeof entry.DisplayName - 1);
    std::strcpy(entry.DevicePath, "\\\\.\\nixorak4Asio000");
    auto* object = new AsioIF(nullptr, entry);
    object->NonDelegatingAddRef();
    return object;
}

std::string SettingsPath() { return std::string("HKCU\\") + AsioHostSettingsKey + BuildSettingsKeyName("Nixora K4"); }

TEST_F(AsioDriverTest, StreamsWithTimeInfoThroughTheWholeLifeCycle) {
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    char name[ASIODriverNameBytes] = {};
    driver->getDriverName(name);
    EXPECT_STREQ(name, "Nixora K4");
    EXPECT_EQ(driver->getDriverVersion(), 2);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);

    int32_t inputs = 0, outputs = 0;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 128);
    EXPECT_EQ(outputs, 128);
    ASSERT_EQ(driver->setSampleRate(48000.0), ASE_OK);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);
    int32_t min = 0, max = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&min, &max, &preferred, &granularity), ASE_OK);
    EXPECT_LE(min, preferred);
    EXPECT_LE(preferred, max);

    Prepare(driver, 2, preferred);
    for (const ASIOBufferInfo& info : infos_) {
        EXPECT_NE(info.buffers[0], nullptr);
        EXPECT_NE(info.buffers[1], nullptr);
    }
    ASIOChannelInfo channel{1, ASIOTrue, 0, 0, 0, {}};
    ASSERT_EQ(driver->getChannelInfo(&channel), ASE_OK);
    EXPECT_EQ(channel.isActive, ASIOTrue);
    EXPECT_STREQ(channel.name, "DAW In 2");
    int32_t input_latency = 0, output_latency = 0;
    ASSERT_EQ(driver->getLatencies(&input_latency, &output_latency), ASE_OK);
    EXPECT_GE(input_latency, preferred);
    EXPECT_GE(output_latency, preferred);

    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(HostRecorder::Get().WaitForSwitches(40));
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    EXPECT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(driver->stop(), ASE_OK);
    const auto switches = HostRecorder::Get().Switches();
    EXPECT_GT(AsioSamplesValue(position), 0u);
    // No settings are stored: the kernel raised the notification thread to
    // the highest priority for the stream, which runs in the host's
    // real-time class where the platform allows it.
    const bool real_time = test::HostRealTimeExpected();
    for (const test::SwitchRecord& record : switches) {
        ASSERT_EQ(record.thread_priority, 31);
        ASSERT_EQ(record.real_time, real_time);
    }
    for (size_t i = 1; i < switches.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(switches[i].flags & ~uint32_t(kSampleRateChanged), 7u);
        EXPECT_EQ(switches[i].rate, 48000.0);
        // A half that passed without its switch (a loaded machine) shows as
        // a gap of whole buffers; the half alternates with every one.
        ASSERT_GT(switches[i].position, switches[i - 1].position);
        const uint64_t step = switches[i].position - switches[i - 1].position;
        ASSERT_EQ(step % uint64_t(preferred), 0u);
        EXPECT_EQ(switches[i].index, switches[i - 1].index ^ int32_t((step / uint64_t(preferred)) & 1));
        EXPECT_GE(switches[i].system_time, switches[i - 1].system_time);
        EXPECT_GT(switches[i].completed_ns, switches[i - 1].completed_ns);
    }
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    // Released devices: a second host can have them.
    IASIO* next = CreateDriver();
    ASSERT_NE(next, nullptr);
    Prepare(next, 2, preferred);
}

// A host aligns MIDI or video to audio by the pair of sample position and
// system time: the time is the one at which that position was reached, not
// the switch before it. Without the performance counter the kernel's times
// reach the host unmoved, so they compare exactly.
TEST_F(AsioDriverTest, EachSwitchCarriesTheTimeItsOwnPositionWasReached) {
    sim::SetPerformanceCounterPresent(false);
    struct CounterBack {
        ~CounterBack() { sim::SetPerformanceCounterPresent(true); }
    } counter_back;
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    Prepare(driver, 2, 256);
    const uint64_t before_start = sim::NowNs();
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(HostRecorder::Get().WaitForSwitches(8));
    ASSERT_EQ(driver->stop(), ASE_OK);
    const auto switches = HostRecorder::Get().Switches();
    ASSERT_EQ(switches[0].position, 0u);
    EXPECT_GE(switches[0].system_time, before_start) << "position 0 is reached at the start";
    for (size_t i = 0; i < switches.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(switches[i].system_time, switches[i].host_ns) << "reached before the host heard of it";
        if (i == 0) continue;
        ASSERT_GT(switches[i].position, switches[i - 1].position);
        EXPECT_GT(switches[i].system_time, switches[i - 1].system_time) << "a later position is reached later";
    }
}

TEST_F(AsioDriverTest, EachSlotAnswersForTheStateTheObjectIsIn) {
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    int32_t a = 0, b = 0, c = 0, d = 0;
    ASIOSampleRate rate = 0;
    ASIOClockSource clocks[4] = {};
    int32_t clock_count = 4;
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    ASIOChannelInfo channel{0, ASIOTrue, 0, 0, 0, {}};
    ASIOBufferInfo info{ASIOTrue, 0, {nullptr, nullptr}};
    struct Case {
        const char* slot;
        ASIOError before_init;
        ASIOError (*call)(IASIO*, void*);
    };
    struct Arguments {
        int32_t *a, *b, *c, *d;
        ASIOSampleRate* rate;
        ASIOClockSource* clocks;
        int32_t* clock_count;
        ASIOSamples* position;
        ASIOTimeStamp* stamp;
        ASIOChannelInfo* channel;
        ASIOBufferInfo* info;
    } args{&a, &b, &c, &d, &rate, clocks, &clock_count, &position, &stamp, &channel, &info};
    auto* p = &args;
    const Case cases[] = {
        {"start", ASE_NotPresent, [](IASIO* x, void*) { return x->start(); }},
        {"stop", ASE_NotPresent, [](IASIO* x, void*) { return x->stop(); }},
        {"getChannels", ASE_NotPresent,
         [](IASIO* x, void* v) {
             auto* q = static_cast<Arguments*>(v);
             return x->getChannels(q->a, q->b);
         }},
        {"getLatencies", ASE_NotPresent,
         [](IASIO* x, void* v) {
             auto* q = static_cast<Arguments*>(v);
             return x->getLatencies(q->a, q->b);
         }},
        {"getBufferSize", ASE_NotPresent,
         [](IASIO* x, void* v) {
             auto* q = static_cast<Arguments*>(v);
             return x->getBufferSize(q->a, q->b, q->c, q->d);
         }},
        {"canSampleRate", ASE_NotPresent, [](IASIO* x, void*) { return x->canSampleRate(48000.0); }},
        {"getSampleRate", ASE_NotPresent,
         [](IASIO* x, void* v) { return x->getSampleRate(static_cast<Arguments*>(v)->rate); }},
        {"setSampleRate", ASE_NotPresent, [](IASIO* x, void*) { return x->setSampleRate(48000.0); }},
        {"getClockSources", ASE_NotPresent,
         [](IASIO* x, void* v) {
             auto* q = static_cast<Arguments*>(v);
             return x->getClockSources(q->clocks, q->clock_count);
         }},
        {"setClockSource", ASE_NotPresent, [](IASIO* x, void*) { return x->setClockSource(0); }},
        {"getSamplePosition", ASE_NotPresent,
         [](IASIO* x, void* v) {
             auto* q = static_cast<Arguments*>(v);
             return x->getSamplePosition(q->position, q->stamp);
         }},
        {"getChannelInfo", ASE_NotPresent,
         [](IASIO* x, void* v) { return x->getChannelInfo(static_cast<Arguments*>(v)->channel); }},
        {"createBuffers", ASE_NotPresent,
         [](IASIO* x, void* v) {
             return x->createBuffers(static_cast<Arguments*>(v)->info, 1, 128, &HostRecorder::Get().callbacks);
         }},
        {"disposeBuffers", ASE_NotPresent, [](IASIO* x, void*) { return x->disposeBuffers(); }},
        {"future", ASE_NotPresent, [](IASIO* x, void*) { return x->future(kAsioCanTimeInfo, nullptr); }},
        {"outputReady (no 32-bit emulation)", ASE_NotPresent, [](IASIO* x, void*) { return x->outputReady(); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.slot);
        EXPECT_EQ(row.call(driver, p), row.before_init);
    }

    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    EXPECT_EQ(driver->start(), ASE_InvalidMode);
    EXPECT_EQ(driver->stop(), ASE_InvalidMode);
    EXPECT_EQ(driver->outputReady(), ASE_NotPresent);
    EXPECT_EQ(driver->getChannelInfo(nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->future(kAsioCanInputMonitor, nullptr), ASE_SUCCESS);
    EXPECT_EQ(driver->future(kAsioCanTimeInfo, nullptr), ASE_SUCCESS);
    EXPECT_EQ(driver->future(kAsioTransport, nullptr), ASE_InvalidParameter);
    static AsioChannelStateTable states;
    EXPECT_EQ(driver->future(0x40000001, &states), ASE_InvalidParameter) << "private selectors are off";
    EXPECT_EQ(driver->future(0x40000002, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->future(0x40000000, nullptr), ASE_SUCCESS);
    EXPECT_EQ(driver->future(0x40000001, &states), ASE_SUCCESS);
    EXPECT_EQ(driver->future(0x40000001, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->controlPanel(), ASE_NotPresent) << "no setup dialog yet";
    ASIOInputMonitor monitor{-1, 0, 0x20000000, ASIOTrue, 0};

    ASSERT_EQ(driver->createBuffers(&info, 1, 128, &HostRecorder::Get().callbacks), ASE_OK);
    EXPECT_EQ(driver->future(kAsioSetInputMonitor, &monitor), ASE_SUCCESS);
    EXPECT_EQ(driver->stop(), ASE_InvalidMode);
    EXPECT_EQ(driver->createBuffers(&info, 1, 128, &HostRecorder::Get().callbacks), ASE_InvalidMode) << "buffers exist";
    EXPECT_EQ(driver->start(), ASE_OK);
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(driver->stop(), ASE_InvalidMode);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->start(), ASE_InvalidMode);
    EXPECT_EQ(driver->disposeBuffers(), ASE_InvalidMode) << "no buffers to dispose of";
}

// A host asks whether the driver can monitor, and sets monitoring, before
// it creates buffers (when no device is claimed yet): the answers agree,
// and a request is checked as the kernel will check it.
TEST_F(AsioDriverTest, InputMonitoringBeforeBuffersIsAnsweredAsTheDriverCanMonitor) {
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASSERT_EQ(driver->future(kAsioCanInputMonitor, nullptr), ASE_SUCCESS);
    struct Case {
        const char* label;
        ASIOInputMonitor monitor;
        ASIOError answer;
    };
    const Case cases[] = {
        {"input 0 on output 1", {0, 1, 0x20000000, ASIOTrue, 0x3FFFFFFF}, ASE_SUCCESS},
        {"the same output again", {2, 1, 0x10000000, ASIOTrue, 0}, ASE_SUCCESS},
        {"off", {0, 1, 0x20000000, ASIOFalse, 0}, ASE_SUCCESS},
        {"every input", {-1, 0, 0x20000000, ASIOTrue, 0}, ASE_SUCCESS},
        {"negative gain", {0, 1, -1, ASIOTrue, 0}, ASE_InvalidParameter},
        {"negative pan", {0, 1, 0x20000000, ASIOTrue, -5}, ASE_InvalidParameter},
        {"an input no card has", {256, 1, 0x20000000, ASIOTrue, 0}, ASE_InvalidMode},
        {"an output no card has", {0, -2, 0x20000000, ASIOTrue, 0}, ASE_InvalidMode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASIOInputMonitor monitor = c.monitor;
        EXPECT_EQ(driver->future(kAsioSetInputMonitor, &monitor), c.answer);
    }
    EXPECT_EQ(driver->future(kAsioSetInputMonitor, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(driver->future(kAsioSetInputMonitor, reinterpret_cast<void*>(uintptr_t(16))), ASE_InvalidParameter);
}

TEST_F(AsioDriverTest, RatesAreTruncatedAndRefusedOnesAreNoClock) {
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    struct Case {
        double rate;
        ASIOError can;
    };
    // Before a claim the rates the card takes in its clock mode are
    // possible; truncation shows where a fraction makes zero.
    const Case cases[] = {
        {44100.0, ASE_OK},  {44100.9, ASE_OK},       {192000.0, ASE_OK},
        {0.4, ASE_NoClock}, {-48000.0, ASE_NoClock}, {1e12, ASE_NoClock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(driver->canSampleRate(c.rate), c.can);
    }
    const std::string key = SettingsPath();
    ASSERT_EQ(driver->setSampleRate(96000.5), ASE_OK);
    EXPECT_EQ(sim::RegGetDword(key, "PrefSRate"), 96000u);
    ASIOBufferInfo info{ASIOTrue, 0, {nullptr, nullptr}};
    ASSERT_EQ(driver->createBuffers(&info, 1, 128, &HostRecorder::Get().callbacks), ASE_OK);
    EXPECT_EQ(driver->canSampleRate(48000.0), ASE_OK);
    EXPECT_EQ(driver->canSampleRate(400000.0), ASE_NoClock) << "more than the card's channels take";
    EXPECT_EQ(driver->setSampleRate(400000.0), ASE_NoClock);
    EXPECT_EQ(sim::RegGetDword(key, "PrefSRate"), 96000u) << "a refused rate is not stored";
}

// Before buffers a host learns the rates the card runs at in its clock
// mode, and a rate it sets then is the rate the card streams at once the
// buffers exist.
TEST_F(AsioDriverTest, RatesBeforeBuffersAreTheCardsAndTheRateSetIsTheRateStreamed) {
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    struct Case {
        double rate;
        ASIOError can;
    };
    const Case cases[] = {
        {12345.0, ASE_NoClock}, {32000.0, ASE_NoClock}, {44100.0, ASE_OK},  {48000.0, ASE_OK},
        {96000.0, ASE_OK},      {192000.0, ASE_OK},     {384000.0, ASE_OK}, {400000.0, ASE_NoClock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(driver->canSampleRate(c.rate), c.can);
    }
    EXPECT_EQ(driver->setSampleRate(12345.0), ASE_NoClock);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_NE(rate, 12345.0) << "a refused rate is not reported";

    ASSERT_EQ(driver->setSampleRate(384000.0), ASE_OK);
    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASSERT_EQ(driver->createBuffers(infos.data(), int32_t(infos.size()), 256, &HostRecorder::Get().callbacks), ASE_OK);
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 384000.0);
    EXPECT_EQ(machine_->Card(0).SampleRateHz(), 384000u) << "the card runs at the rate the host set";
}

// While one host streams at 44.1 kHz another host cannot move the card to
// another rate, and is not told that it did.
TEST_F(AsioDriverTest, AnotherHostsRateIsRefusedWhileTheCardStreamsAtAnother) {
    IASIO* first = CreateDriver();
    ASSERT_NE(first, nullptr);
    Prepare(first, 2, 256);
    ASSERT_EQ(first->start(), ASE_OK);
    ASSERT_TRUE(HostRecorder::Get().WaitForSwitches(2));
    ASSERT_EQ(machine_->Card(0).SampleRateHz(), 44100u);

    IASIO* second = CreateDriver();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->init(nullptr), ASIOTrue);
    EXPECT_EQ(second->canSampleRate(48000.0), ASE_NoClock);
    EXPECT_EQ(second->canSampleRate(44100.0), ASE_OK);
    EXPECT_EQ(second->setSampleRate(48000.0), ASE_NoClock);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(second->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(machine_->Card(0).SampleRateHz(), 44100u);
    EXPECT_EQ(first->stop(), ASE_OK);
}

TEST_F(AsioDriverTest, ClockSourcesAreListedByNameAndTheChoiceIsStored) {
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASIOClockSource clocks[16] = {};
    int32_t count = 16;
    ASSERT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
    ASSERT_GT(count, 1);
    EXPECT_STREQ(clocks[0].name, "Nixora Manager Clock Setup");
    for (int32_t i = 0; i < count; ++i) EXPECT_NE(clocks[i].name[0], '\0') << i;
    int32_t zero = 0;
    EXPECT_EQ(driver->getClockSources(clocks, &zero), ASE_InvalidParameter);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[1].name, "Internal");
    ASSERT_EQ(driver->setClockSource(1), ASE_OK);
    EXPECT_EQ(sim::RegGetDword(SettingsPath(), "PrefCsrc"), 1u);
    EXPECT_NE(driver->setClockSource(count + 5), ASE_OK);
    EXPECT_EQ(sim::RegGetDword(SettingsPath(), "PrefCsrc"), 1u) << "a refused choice is not stored";
}

// The index of the entry the list marks current, or -1.
int32_t CurrentClockSource(IASIO* driver) {
    ASIOClockSource clocks[16] = {};
    int32_t count = 16;
    if (driver->getClockSources(clocks, &count) != ASE_OK) return -1;
    for (int32_t i = 0; i < count; ++i)
        if (clocks[i].isCurrentSource) return clocks[i].index;
    return -1;
}

// Hosts select the source they found current when they start up: that
// succeeds and leaves the selection as it was, before buffers and with them.
TEST_F(AsioDriverTest, ReselectingTheCurrentClockSourceSucceedsAndChangesNothing) {
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    struct Case {
        const char* label;
        int32_t choose_first;  // -1: keep what init chose
        bool buffers;
    };
    const Case cases[] = {
        {"the entry init chose", -1, false},
        {"an entry the host chose", 1, false},
        {"with buffers", -1, true},
    };
    ASIOBufferInfo info{ASIOTrue, 0, {nullptr, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.buffers) {
            ASSERT_EQ(driver->createBuffers(&info, 1, 128, &HostRecorder::Get().callbacks), ASE_OK);
        }
        if (c.choose_first >= 0) {
            ASSERT_EQ(driver->setClockSource(c.choose_first), ASE_OK);
        }
        const int32_t current = CurrentClockSource(driver);
        ASSERT_GE(current, 0);
        EXPECT_EQ(driver->setClockSource(current), ASE_OK);
        EXPECT_EQ(CurrentClockSource(driver), current);
        EXPECT_EQ(sim::RegGetDword(SettingsPath(), "PrefCsrc"), uint32_t(current));
    }
    const int32_t other = CurrentClockSource(driver) == 0 ? 1 : 0;
    EXPECT_EQ(driver->setClockSource(other), ASE_OK) << "another entry still selects";
    EXPECT_EQ(CurrentClockSource(driver), other);
    EXPECT_EQ(driver->setClockSource(-1), ASE_InvalidParameter);
    EXPECT_EQ(driver->setClockSource(0x7FFFFFFF), ASE_InvalidParameter);
}

// Buffers for a channel outside the device list are refused without a
// claim, and a creation the kernel refuses lets its claim go: the host's
// retry, and another host, find the devices free.
TEST_F(AsioDriverTest, FailedBufferCreationLeavesNoClaimBehind) {
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    ASIOCallbacks* callbacks = &HostRecorder::Get().callbacks;
    struct Case {
        const char* label;
        std::vector<ASIOBufferInfo> infos;
        int32_t size;
    };
    const Case refused[] = {
        {"input beyond the list", {{ASIOTrue, 128, {}}}, 128},
        {"output beyond the list", {{ASIOTrue, 0, {}}, {ASIOFalse, 1000, {}}}, 128},
        {"negative channel", {{ASIOFalse, -2, {}}}, 128},
        {"size the kernel refuses", {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}}, 100000},
    };
    for (Case c : refused) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(driver->createBuffers(c.infos.data(), int32_t(c.infos.size()), c.size, callbacks),
                  ASE_InvalidParameter);
    }
    IASIO* other = CreateDriver();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->init(nullptr), ASIOTrue);
    std::vector<ASIOBufferInfo> pair = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASSERT_EQ(other->createBuffers(pair.data(), 2, 128, callbacks), ASE_OK);
    EXPECT_EQ(driver->createBuffers(pair.data(), 2, 128, callbacks), ASE_InvalidParameter) << "the other has them";
    ASSERT_EQ(other->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->createBuffers(pair.data(), 2, 128, callbacks), ASE_OK);
}

// The host's channel record is read and written: one it cannot hand over
// whole is refused, never touched.
TEST_F(AsioDriverTest, ChannelInfoRecordsTheHostCannotHandOverAreRefused) {
    AsioIF* object = MakeObject();
    ASSERT_EQ(object->init(nullptr), ASIOTrue);
    void* kernel = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ASIOChannelInfo), sim::Tag("Test"));
    ASSERT_NE(kernel, nullptr);
    struct Case {
        const char* label;
        const void* record;
    };
    const Case cases[] = {
        {"in the first page", reinterpret_cast<const void*>(uintptr_t(16))},
        // The user half's last page is never mapped (the process's address
        // space ends one page short of it).
        {"in the user half's last page", reinterpret_cast<const void*>((uintptr_t(1) << 47) - 4096)},
        {"in kernel memory", kernel},
        {"in the read-only device list", object->DeviceList()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(object->getChannelInfo(static_cast<ASIOChannelInfo*>(const_cast<void*>(c.record))),
                  ASE_InvalidParameter);
    }
    ExFreePoolWithTag(kernel, sim::Tag("Test"));
    ASIOChannelInfo whole{0, ASIOTrue, 0, 0, 0, {}};
    EXPECT_EQ(object->getChannelInfo(&whole), ASE_OK);
    EXPECT_STREQ(whole.name, "DAW In 1");
    object->NonDelegatingRelease();
}

TEST_F(AsioDriverTest, DriverNameFitsTheHostsBuffer) {
    constexpr char kLongName[] = "A display name of forty-five characters long";
    AsioIF* object = MakeObject(kLongName);
    char name[ASIODriverNameBytes + 8];
    std::memset(name, '#', sizeof name);
    object->getDriverName(name);
    EXPECT_EQ(std::string(name), std::string(kLongName, 31));
    for (size_t i = ASIODriverNameBytes; i < sizeof name; ++i) EXPECT_EQ(name[i], '#') << i;
    object->NonDelegatingRelease();
}

// A notification names its object by a cookie: only a live object's own
// notification thread may act on it, so stray or forged cookies are dropped.
TEST_F(AsioDriverTest, NotificationsForUnknownObjectsOrFromOtherThreadsAreDropped) {
    AsioIF* object = MakeObject();
    Prepare(object, 1, 128);
    ASSERT_EQ(object->start(), ASE_OK);
    ASSERT_TRUE(HostRecorder::Get().WaitForSwitches(2));

    constexpr uint64_t kMarker = 0xFEEDFACE;
    const NotificationStamps stamps{1, 2};
    const AsioNotificationHeader header{AsioNotificationKind, 44, 0};
    for (uint64_t cookie : {uint64_t(0), uint64_t(0x1234), uint64_t(reinterpret_cast<uintptr_t>(object))}) {
        AsioNotification note{};
        note.Cookie = cookie;
        note.SamplePosition = kMarker;
        AsioIF::OnBufferSwitch(&stamps, &header, &note, sizeof note);
        AsioIF::OnBufferSwitch(&stamps, &header, &note, sizeof note - 1);
    }
    ASSERT_EQ(object->stop(), ASE_OK);
    for (const test::SwitchRecord& s : HostRecorder::Get().Switches()) EXPECT_NE(s.position, kMarker);
    object->NonDelegatingRelease();
}

TEST_F(AsioDriverTest, HostWithoutTimeInfoGetsPlainSwitches) {
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    Prepare(driver, 2, 256, false);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(HostRecorder::Get().WaitForSwitches(5));
    EXPECT_EQ(driver->stop(), ASE_OK);
    EXPECT_EQ(HostRecorder::Get().PlainSwitches(), int(HostRecorder::Get().Switches().size()));
}

// The card follows MADI input 2; when the signal there changes its rate the
// next switch says so, once. The clock supervision may measure the chosen
// input's own 48 kHz only after the host chose it (a slow machine): that
// change of the master clock's rate is told too, once, before the other.
TEST_F(AsioDriverTest, ExternalRateChangeIsFlaggedOnce) {
    sim::hw::CardModel& card = machine_->Card(0);
    card.PlugMadiInput(sim::hw::kMadiPort2, sim::hw::MadiGenerator::Counter(48000));
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    Prepare(driver, 2, 256);
    ASIOClockSource clocks[8] = {};
    int32_t count = 8;
    ASSERT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
    ASSERT_EQ(count, 6);
    ASSERT_STREQ(clocks[5].name, "MADI Input 2");
    ASSERT_EQ(driver->setClockSource(5), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(HostRecorder::Get().WaitForSwitches(4));
    card.PlugMadiInput(sim::hw::kMadiPort2, sim::hw::MadiGenerator::Counter(44100));
    // The clock supervision sees the new rate after its polls, however many
    // switches that takes; the switches after it must not say so again. (A
    // flag for the chosen input's own 48 kHz, measured only once the host
    // selected it, may come first.)
    ASSERT_TRUE(HostRecorder::Get().WaitFor([](const std::vector<test::SwitchRecord>& switches) {
        for (const test::SwitchRecord& s : switches)
            if ((s.flags & 0x10) && s.rate == 44100.0) return true;
        return false;
    })) << "no switch flagged the rate change";
    const size_t flagged_by = HostRecorder::Get().Switches().size();
    ASSERT_TRUE(HostRecorder::Get().WaitForSwitches(flagged_by + 20));
    ASIOSamples position{};
    ASIOTimeStamp stamp{};
    ASSERT_EQ(driver->getSamplePosition(&position, &stamp), ASE_OK);
    const auto last = HostRecorder::Get().Switches().back();
    EXPECT_GE(AsioSamplesValue(position), last.position) << "answered from the last switch's record";
    EXPECT_EQ(driver->stop(), ASE_OK);
    int flagged = 0, chosen_rate_measured = 0;
    for (const test::SwitchRecord& s : HostRecorder::Get().Switches()) {
        if (s.flags != 0x17) {
            EXPECT_EQ(s.flags, 7u);
        } else if (s.rate == 48000.0) {
            ++chosen_rate_measured;
            EXPECT_EQ(flagged, 0) << "the first signal's rate after the second one's";
        } else {
            ++flagged;
        }
    }
    EXPECT_EQ(flagged, 1);
    EXPECT_LE(chosen_rate_measured, 1);
}

}  // namespace

// init's questions and the crash filter -----------------------------------------

namespace {

using test::AsioDriverTest;

std::vector<uint32_t> FirstDeviceIds(const AsioIF& object) {
    const AsioDeviceList* list = object.DeviceList();
    const auto* inputs = reinterpret_cast<const AsioDeviceEntry*>(uintptr_t(list->Inputs));
    const auto* outputs = reinterpret_cast<const AsioDeviceEntry*>(uintptr_t(list->Outputs));
    return {inputs[0].DeviceId, outputs[0].DeviceId};
}

void StoreDeviceList(const std::vector<uint32_t>& ids) {
    AsioHostSettings* block = AllocSettings(uint32_t(ids.size()));
    block->Priority = 20;
    block->BufferSize = 1;
    block->DeviceCount = uint32_t(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) SettingsDeviceIds(block)[i] = ids[i];
    ASSERT_EQ(WriteSettings(BuildSettingsKeyName("Nixora K4"), block), 1);
    FreeSettings(&block);
}

TEST_F(AsioDriverTest, InitAsksAboutSettingsItCannotOpen) {
    AsioIF* lister = MakeObject();
    const std::vector<uint32_t> ids = FirstDeviceIds(*lister);
    lister->NonDelegatingRelease();
    struct Case {
        const char* label;
        std::vector<uint32_t> stored;
        bool held_by_another_host;
        const char* question_part;
        uint32_t code;
    };
    const Case cases[] = {
        {"a device another host holds", ids, true, "another app that's using ASIO or Gigasampler", 106},
        {"an id no card has", {0xDEAD0000}, false, "contains invalid settings", 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        IASIO* holder = nullptr;
        if (c.held_by_another_host) {
            StoreDeviceList(ids);
            holder = CreateDriver();
            ASSERT_NE(holder, nullptr);
            ASSERT_EQ(holder->init(nullptr), ASIOTrue);
        }
        StoreDeviceList(c.stored);
        // No: init gives up. Yes: the setup dialog runs (it has nothing new
        // to give yet), and init gives up as well.
        for (int answer : {IDNO, IDYES}) {
            SCOPED_TRACE(answer);
            IASIO* second = CreateDriver();
            ASSERT_NE(second, nullptr);
            sim::ScriptMessageBoxes({answer});
            EXPECT_EQ(second->init(nullptr), ASIOFalse);
            const auto boxes = sim::MessageBoxesShown();
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_NE(boxes[0].text.find(c.question_part), std::string::npos) << boxes[0].text;
            char code[16];
            std::snprintf(code, sizeof code, "(%08X", c.code);
            EXPECT_NE(boxes[0].text.find(code), std::string::npos) << boxes[0].text;
            EXPECT_EQ(boxes[0].caption, "Quobix ASIO: Nixora K4");
            EXPECT_EQ(boxes[0].type, uint32_t(MB_ICONQUESTION | MB_YESNO));
            char message[ASIOErrorMessageBytes];
            second->getErrorMessage(message);
            EXPECT_EQ(std::string(message).rfind("Could not open all ASIO devices.", 0), 0u) << message;
        }
        for (IASIO* driver : drivers_) driver->Release();
        drivers_.clear();
    }
}

int g_previous_filter_calls = 0;
LONG WINAPI PreviousFilter(PEXCEPTION_POINTERS) {
    ++g_previous_filter_calls;
    return EXCEPTION_EXECUTE_HANDLER;
}

TEST_F(AsioDriverTest, HostCrashStopsEveryLiveObjectBeforeThePreviousFilter) {
    g_previous_filter_calls = 0;
    SetUnhandledExceptionFilter(PreviousFilter);
    AsioIF* object = MakeObject();
    Prepare(object, 2, 128);
    ASSERT_EQ(object->start(), ASE_OK);
    ASSERT_TRUE(HostRecorder::Get().WaitForSwitches(2));
    EXPECT_EQ(sim::RaiseUnhandledException(process_), EXCEPTION_EXECUTE_HANDLER);
    EXPECT_EQ(g_previous_filter_calls, 1);
    EXPECT_EQ(object->State(), DriverPrepared);
    object->NonDelegatingRelease();
    // With the last object gone the host's own filter is back.
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), PreviousFilter);
}

// A host whose callback never returns: destroying the driver stops what it
// can, waits five seconds for the notification thread, ends it and frees
// what the thread left; the devices are free for the next host.
HANDLE g_never = nullptr;
std::atomic<bool> g_stuck{false};
ASIOTime* StuckSwitch(ASIOTime*, int32_t, ASIOBool) {
    g_stuck = true;
    WaitForSingleObject(g_never, INFINITE);
    return nullptr;
}
int32_t SupportsTimeInfo(int32_t selector, int32_t, void*, double*) { return selector == kAsioSupportsTimeInfo; }

TEST_F(AsioDriverTest, AThreadStuckInTheHostsCallbackIsEndedAtDestruction) {
    g_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_stuck = false;
    ASIOCallbacks stuck{nullptr, nullptr, &SupportsTimeInfo, &StuckSwitch};
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    std::vector<ASIOBufferInfo> pair = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASSERT_EQ(driver->createBuffers(pair.data(), 2, 256, &stuck), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    for (int i = 0; i < 2000 && !g_stuck; ++i) Sleep(1);
    ASSERT_TRUE(g_stuck.load());
    drivers_.clear();
    EXPECT_EQ(driver->Release(), 0u);
    CloseHandle(g_never);

    IASIO* next = CreateDriver();
    ASSERT_NE(next, nullptr);
    Prepare(next, 2, 256);
    ASSERT_EQ(next->start(), ASE_OK);
    EXPECT_TRUE(HostRecorder::Get().WaitForSwitches(4));
    EXPECT_EQ(next->stop(), ASE_OK);
}

}  // namespace
