// Node events of a wave filter reaching a user-mode audio client: the
// client finds the first stereo device by its audio interface, enables the
// control-change event of its render volume node with an event of its own
// process, and a volume change signals it.
#include <gtest/gtest.h>

#include <string>

#include "card/card.h"
#include "channel/channel.h"
#include "control/audio_client.h"
#include "control/process.h"
#include "ksmedia.h"
#include "machine_fixture.h"
#include "mixer/mixer.h"
#include "nt/wdm/adapter.h"
#include "nt/wdm/subdevice.h"
#include "settings/registry.h"
#include "windows.h"

namespace {

using test::DriverMachine;

// Enables a node event through a filter handle, then checks it twice: it must fire on a volume
// change and stay quiet once disabled. The filter's reference string, read from the driver's
// adapter, picks the right path out of the offered ones. Opening, enabling, setting and waiting
// happen inside one process scope, since the handles belong to that client. The same filter handle
// carries the enable, both volume sets and the disable.
TEST(WaveEvents, AVolumeChangeSignalsTheEventAUserClientEnabledOnTheVolumeNode) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    CardInstance* instance = DriverMachine::InstanceNumbered(0);
    CardAdapter* adapter = CardAdapter::OfInstance(instance);
    ASSERT_TRUE(adapter && adapter->StereoFilter(0));
    // The leading backslash makes the suffix match cover the whole last path component, not just
    // the tail of a longer reference string.
    const std::u16string reference = u"\\" + std::u16string(adapter->StereoFilter(0)->ReferenceString());

    PEPROCESS client = sim::CreateProcess("audioclient.exe");
    {
        sim::ProcessScope scope(client);
        std::u16string path;
        // With no match the path stays empty, which the assertion below catches.
        for (const auto& filter : sim::audio::FindWaveFilters(KSCATEGORY_AUDIO))
            if (filter.path.ends_with(reference)) path = filter.path;
        ASSERT_FALSE(path.empty()) << "the first stereo device is offered";
        HANDLE filter = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(filter, INVALID_HANDLE_VALUE);
        // Auto-reset and initially unsignalled: the first successful wait consumes the signal, so
        // the later wait can only see a new one.
        HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(changed, nullptr);

        const KSE_NODE event{
            {KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_TOPOLOGY},
            NodeOutputVolume,
            0};
        // This block also identifies the enabled event: the disable request passes the same one
        // back, so it must stay in place until then.
        KSEVENTDATA data{};
        data.NotificationType = KSEVENTF_EVENT_HANDLE;
        data.EventHandle.Event = changed;
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_ENABLE_EVENT, const_cast<KSE_NODE*>(&event), sizeof event, &data,
                                    sizeof data, &bytes, nullptr))
            << GetLastError();

        // The client itself turns the left side down 6 dB.
        const KSNODEPROPERTY_AUDIO_CHANNEL volume{
            {{KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY},
             NodeOutputVolume,
             0},
            0,
            0};
        // Levels count in 1/65536 dB, so -6 dB is -393216.
        LONG level = -6 * 65536;
        ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, const_cast<KSNODEPROPERTY_AUDIO_CHANNEL*>(&volume),
                                    sizeof volume, &level, sizeof level, &bytes, nullptr))
            << GetLastError();
        EXPECT_EQ(WaitForSingleObject(changed, 0), WAIT_OBJECT_0) << "the change was signalled";

        // Disabled, a further change signals nothing.
        ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_DISABLE_EVENT, &data, sizeof data, nullptr, 0, &bytes, nullptr));
        // A different level from the first, -786432, so this is again a real change.
        level = -12 * 65536;
        ASSERT_TRUE(DeviceIoControl(filter, IOCTL_KS_PROPERTY, const_cast<KSNODEPROPERTY_AUDIO_CHANNEL*>(&volume),
                                    sizeof volume, &level, sizeof level, &bytes, nullptr));
        EXPECT_EQ(WaitForSingleObject(changed, 0), DWORD(WAIT_TIMEOUT));
        CloseHandle(changed);
        CloseHandle(filter);
    }
    sim::EndProcess(client);
}

}  // namespace
