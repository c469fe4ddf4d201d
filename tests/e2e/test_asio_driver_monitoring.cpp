// The ASIO driver, created through COM in a host process, over the driver
// linked into the test: what its input monitoring makes of the card's
// output routes.
#include <gtest/gtest.h>

#include <vector>

#include "asio_interface.h"
#include "channel/stream.h"
#include "control/process.h"
#include "machine_fixture.h"
#include "mixer/mixer.h"
#include "nt/asio/asio.h"
#include "objbase.h"
#include "shared/asio_class_id.h"

namespace {

using test::DriverMachine;

constexpr CLSID kAsioDriverClass = CLSID_NixoraK4Asio;

void BufferSwitch(int32_t, ASIOBool) {}
void RateDidChange(ASIOSampleRate) {}
int32_t Message(int32_t, int32_t, void*, double*) { return 0; }
ASIOCallbacks g_callbacks{&BufferSwitch, &RateDidChange, &Message, nullptr};

// The channel of card 0's first stereo output device.
Channel* FirstOutputPair() {
    for (auto* record = static_cast<AsioDeviceRecord*>(ListFirst(g_AsioDeviceRecords)); record;
         record = static_cast<AsioDeviceRecord*>(ListNext(g_AsioDeviceRecords, record)))
        if (record->Card && record->Card->CardNumber == 0 && !record->Input && record->FirstChannel == 0)
            return record->Pair;
    return nullptr;
}

// A host sets monitoring before it creates buffers, when the channels it
// will use are not claimed yet: the monitoring is made once they are.
TEST(AsioDriverMonitoring, MonitoringSetBeforeBuffersIsMadeWhenTheyClaimTheChannels) {
    DriverMachine m;
    ASSERT_EQ(m.PlugAndStart(), STATUS_SUCCESS);
    PEPROCESS process = sim::CreateProcess("asiohost.exe");
    {
        sim::ProcessScope scope(process);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        PVOID object = nullptr;
        ASSERT_EQ(CoCreateInstance(kAsioDriverClass, nullptr, CLSCTX_INPROC_SERVER, kAsioDriverClass, &object), S_OK);
        auto* driver = static_cast<IASIO*>(object);
        ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        EXPECT_EQ(driver->future(kAsioCanInputMonitor, nullptr), ASE_SUCCESS);
        // Output 0 is turned on and off again; output 1 monitors input 1 at
        // -6 dB after a first request for input 0.
        ASIOInputMonitor requests[] = {
            {0, 0, 0x20000000, ASIOTrue, 0},
            {0, 1, 0x20000000, ASIOTrue, 0},
            {0, 0, 0x20000000, ASIOFalse, 0},
            {1, 1, 0x10000000, ASIOTrue, 0},
        };
        for (ASIOInputMonitor& request : requests) {
            EXPECT_EQ(driver->future(kAsioSetInputMonitor, &request), ASE_SUCCESS);
        }
        Channel* output = FirstOutputPair();
        ASSERT_TRUE(output);
        EXPECT_EQ(output->Routes[1].SourceType, ULONG(RoutePlayback)) << "nothing claimed yet";

        std::vector<ASIOBufferInfo> infos = {
            {ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        ASSERT_EQ(driver->createBuffers(infos.data(), int32_t(infos.size()), 256, &g_callbacks), ASE_OK);
        EXPECT_EQ(output->Routes[0].SourceType, ULONG(RoutePlayback)) << "turned off again";
        EXPECT_EQ(output->Volume[0], 0x8000);
        EXPECT_EQ(output->Routes[1].SourceType, ULONG(RouteInput));
        EXPECT_EQ(output->Routes[1].SourceChannel % 2, 1u) << "the last input asked for";
        EXPECT_EQ(output->Volume[1], 0x4000);

        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        EXPECT_EQ(driver->Release(), 0u);
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
    sim::EndProcess(process);
}

}  // namespace
