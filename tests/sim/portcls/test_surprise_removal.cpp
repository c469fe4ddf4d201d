// A surprise removal of the adapter device while a pin runs: the stream is
// walked down to stop, its client's requests end as removed, the open
// files take nothing but their closes, and the closes free what they held.
#include "wavecyclic_fixture.h"

namespace pctest {
namespace {

using SurpriseRemoval = WaveCyclicTest;

TEST_F(SurpriseRemoval, StopsTheRunningStreamEndsItsRequestsAndServesTheCloses) {
    PFILE_OBJECT filter = OpenFilter();
    ASSERT_TRUE(filter);
    PFILE_OBJECT pin = OpenPin(filter, 0, WaveFormat(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 48000, 16));
    ASSERT_TRUE(pin);
    ASSERT_EQ(SetState(pin, KSSTATE_RUN).status, STATUS_SUCCESS);
    // More than the cyclic buffer holds: the request waits for the play
    // position.
    std::vector<UCHAR> frames(3 * kBufferBytes, 7);
    KSSTREAM_HEADER header{};
    header.Size = sizeof header;
    header.Data = frames.data();
    header.DataUsed = header.FrameExtent = ULONG(frames.size());
    Request write(pin, IOCTL_KS_WRITE_STREAM, nullptr, 0, &header, sizeof header);
    ASSERT_EQ(write.FirstStatus(), STATUS_PENDING);
    miniport_.log.clear();

    ASSERT_EQ(Send(fdo_, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
    EXPECT_EQ(miniport_.log, (std::vector<std::string>{"state 2", "state 1", "state 0"})) << "walked down to stop";
    EXPECT_EQ(write.Result().status, STATUS_DEVICE_REMOVED);

    KSSTATE state{};
    const KSPROPERTY get{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
    EXPECT_EQ(GetProperty(pin, get, &state).status, STATUS_DEVICE_REMOVED);
    PFILE_OBJECT other = sim::nt::CreateFileObject(fdo_, u"\\Wave");
    EXPECT_EQ(Create(other), STATUS_DEVICE_REMOVED) << "nothing new opens";
    PFILE_OBJECT second = nullptr;
    EXPECT_EQ(OpenPin(filter, PinName(1, WaveFormat(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 2, 48000, 16)), &second),
              STATUS_DEVICE_REMOVED);

    // The closes are served and free the stream and the pin (the fixture's
    // end checks the pool).
    Close(pin);
    EXPECT_EQ(miniport_.log.back(), "stream gone");
    Close(filter);
}

}  // namespace
}  // namespace pctest
