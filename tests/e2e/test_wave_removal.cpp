// A card pulled while a wave stream runs: the framework stops the stream
// and ends its requests, the client's files stay open until it closes
// them, the PnP manager removes the device after the last close, and the
// driver unloads leaving no pool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "card/card.h"
#include "channel/channel.h"
#include "control/files.h"
#include "control/pnp.h"
#include "control/pool.h"
#include "ks_pins.h"
#include "ksmedia.h"
#include "machine_fixture.h"
#include "nt/wave/wave_stream.h"
#include "nt/wdm/adapter.h"
#include "nt/wdm/subdevice.h"
#include "settings/registry.h"
#include "support/test_support.h"

namespace {

using test::DriverMachine;

using test::PinName;
using test::Property;
using test::SetState;

// Pulls a card without warning, once under a playing render pin and once with no file open, and
// follows the device state to its end. In the first test a second thread sits in a long write
// while the main thread waits for playback, pulls the card and joins the writer. The pin and then
// the filter are closed, and only the second close may complete the removal. Both tests unload the
// driver before reading the pool reports, so whatever is still listed has outlived it.
std::vector<UCHAR> StereoFormat(ULONG rate) { return test::PcmFormat(2, rate, 16); }

// The port-class framework's blocks still out ("" when none).
std::string FrameworkPoolReport() {
    std::string report;
    for (const sim::PoolBlock& block : sim::PoolOutstanding()) {
        const char* tag = reinterpret_cast<const char*>(&block.tag);
        // A pool tag's characters lie in memory order, so its bytes read directly as text. Each
        // block adds its own line, so a tag held by two blocks appears twice.
        if (tag[0] == 'P' && tag[1] == 'c') report += std::string(tag, 4) + "\n";
    }
    return report;
}

TEST(WaveRemoval, ACardPulledWhileAWaveStreamRunsEndsItsRequestsAndGoesWhenTheClientCloses) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    CardInstance* instance = DriverMachine::InstanceNumbered(0);
    CardAdapter* adapter = CardAdapter::OfInstance(instance);
    ASSERT_TRUE(adapter && adapter->StereoFilter(0));
    std::u16string instance_path = sim::PciInstancePath(m.machine.Slot(0));
    // An interface link carries the instance path with # for each backslash; the backslash after
    // the class GUID then starts the reference string.
    for (char16_t& c : instance_path)
        if (c == u'\\') c = u'#';
    const std::u16string link = u"\\??\\" + instance_path + u"#{65e8773e-8f56-11d0-a3b9-00a0c9223196}\\" +
                                adapter->StereoFilter(0)->ReferenceString();
    PFILE_OBJECT filter = nullptr, pin = nullptr;
    ASSERT_EQ(sim::OpenDeviceFile(link, &filter), STATUS_SUCCESS) << "the render interface, enabled at start";
    ASSERT_EQ(sim::OpenRelatedDeviceFile(filter, PinName(0, StereoFormat(48000)), &pin), STATUS_SUCCESS);
    Channel* output = CardGetChannel(instance->Card, DirectionOutput, 0);
    // Fetched before the pull because the pair is freed with the card. The stream lives on while
    // the pin's file is open, so later checks may use this pointer but not the channel's.
    auto* stream = static_cast<CWaveStream*>(output->WdmStream);
    ASSERT_TRUE(stream);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);

    // Ten seconds of audio: the request is still playing when the card goes.
    std::vector<int16_t> samples(2 * 480000, 0x1234);
    KSSTREAM_HEADER header{};
    header.Size = sizeof header;
    header.Data = samples.data();
    // 960000 samples of 2 bytes are 1920000 bytes; at 48000 frames of 4 bytes a second that lasts
    // 10 s.
    header.DataUsed = header.FrameExtent = ULONG(samples.size() * sizeof(int16_t));
    NTSTATUS written = STATUS_PENDING;
    // The write blocks until its request completes, so it needs a thread of its own while this one
    // pulls the card.
    std::thread writer([&] {
        written = sim::DeviceIoControlFile(pin, IOCTL_KS_WRITE_STREAM, nullptr, 0, &header, sizeof header, nullptr);
    });
    ASSERT_TRUE(test::Eventually([&] {
        ULONG position = 0;
        stream->GetPosition(&position);
        return position != 0;
    })) << "the stream plays";

    m.machine.SurpriseRemoveCard(0);
    // The join must come before the status is read: it waits for the request to end and makes the
    // other thread's store visible here.
    writer.join();
    EXPECT_EQ(written, STATUS_DEVICE_REMOVED) << "the request ends with the device";
    EXPECT_EQ(m.machine.State(0), sim::PnpState::kRemovePending) << "the client's files are still open";
    EXPECT_EQ(DriverMachine::InstanceNumbered(0), nullptr) << "the driver tore the card down";
    EXPECT_EQ(stream->State(), ULONG(KSSTATE_STOP)) << "the framework stopped the stream";
    EXPECT_EQ(stream->PrimaryChannel(), nullptr) << "the stream let go of the freed pair";

    // The open files are served: requests are refused, no new pin opens,
    // the filter is no longer offered; the closes succeed.
    KSSTATE state = KSSTATE_RUN;
    EXPECT_EQ(
        Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET, &state, sizeof state),
        STATUS_DEVICE_REMOVED);
    PFILE_OBJECT second = nullptr;
    EXPECT_EQ(sim::OpenRelatedDeviceFile(filter, PinName(0, StereoFormat(48000)), &second), STATUS_DEVICE_REMOVED);
    // The open filter file still reaches the removed device, but the link itself is gone, so this
    // open fails at the name lookup with a different status.
    PFILE_OBJECT again = nullptr;
    EXPECT_EQ(sim::OpenDeviceFile(link, &again), STATUS_OBJECT_NAME_NOT_FOUND);
    // Closing the pin first leaves the filter's file as the sole reason for the removal to stay
    // pending.
    EXPECT_EQ(sim::CloseDeviceFile(pin), STATUS_SUCCESS);
    EXPECT_EQ(m.machine.State(0), sim::PnpState::kRemovePending) << "the filter's file is still open";
    EXPECT_EQ(sim::CloseDeviceFile(filter), STATUS_SUCCESS);
    EXPECT_EQ(m.machine.State(0), sim::PnpState::kRemoved) << "the removal follows the last close";

    ASSERT_EQ(m.machine.UnloadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(test::DriverPoolReport(), "");
    EXPECT_EQ(FrameworkPoolReport(), "");
    EXPECT_EQ(sim::PoolLeakReport(), "") << "no pool at all";
}

// With no open file to wait for, the state must already be removed when the pull returns; the test
// neither polls nor closes anything in between.
TEST(WaveRemoval, ACardPulledWithNoFileOpenIsRemovedAtOnce) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    m.machine.SurpriseRemoveCard(0);
    EXPECT_EQ(m.machine.State(0), sim::PnpState::kRemoved);
    ASSERT_EQ(m.machine.UnloadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(test::DriverPoolReport(), "");
    EXPECT_EQ(FrameworkPoolReport(), "");
}

}  // namespace
