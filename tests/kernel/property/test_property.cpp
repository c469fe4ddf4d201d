// The card-property handler called as the control device calls it, on a
// started card of the card model: the reply framing, the needs of every
// property, and the main paths of the properties that reach the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "control/process.h"
#include "dma/dma.h"
#include "flash/flash.h"
#include "flash/fw_upload.h"
#include "kernel/card_model_fixture.h"
#include "mixer/mixer.h"
#include "property/property.h"
#include "shared/card_control_wire.h"
#include "shared/card_property_wire.h"
#include "spi/spi_device.h"
#include "support/test_support.h"

namespace {

using namespace CardProperty;

// Calls the card-property handler with byte buffers, as a device request would, on a started model
// card. Call builds the input from an id and a payload, surrounds the output with a fill pattern
// and returns a Reply that decodes the result, the length and the data; Get, Query and Set are
// short forms of it. The tests then compare the replies with the model's registers, the card's own
// fields and the saved settings. Upload state is global, so the fixture resets it before and after
// a test, and the upload tests add a calling process.
constexpr uint32_t kFill = 0xCCCCCCCC;  // what the caller's output buffer holds before the call

// The output holds the result in its first word, the data length in its second and the data from
// byte 8 on. Data and DataWord do not check sizes, so a test must have asked for enough room.
struct Reply {
    // Status and reply length start at a value the tests do not expect, which exposes a handler
    // that leaves them unwritten.
    ULONG status = 0xDEAD;
    ULONG handled = 0;  // as the dispatcher hands it over
    ULONG reply_length = 0xDEAD;
    std::vector<uint8_t> output;

    LONG Result() const { return Word(0); }
    LONG Length() const { return Word(4); }
    template <typename Record>
    Record Data() const {
        Record record{};
        // Copied rather than cast, because the bytes of a vector carry no alignment or type for
        // the record.
        std::memcpy(&record, output.data() + 8, sizeof record);
        return record;
    }
    uint32_t DataWord(size_t i) const { return uint32_t(Word(8 + 4 * i)); }

private:
    LONG Word(size_t at) const {
        LONG value = 0;
        std::memcpy(&value, output.data() + at, sizeof value);
        return value;
    }
};

// One request: the id and `payload_bytes` of the payload, into an output of
// `output_bytes` filled with kFill.
Reply Call(CardObject* card, ULONG code, LONG id, const void* payload, size_t payload_bytes, size_t output_bytes) {
    // The id takes the first four bytes and the payload follows directly, so a payload of 20 bytes
    // makes an input of 24.
    std::vector<uint8_t> input(4 + payload_bytes);
    std::memcpy(input.data(), &id, 4);
    if (payload_bytes) std::memcpy(input.data() + 4, payload, payload_bytes);
    Reply reply;
    reply.output.resize(output_bytes + 4);  // a little beyond the room, to see nothing is written there
    std::fill(reply.output.begin(), reply.output.end(), uint8_t(kFill));
    // The handler is told of output_bytes only, four less than the buffer really has.
    reply.status = CardPropertyHandler(card, code, input.data(), ULONG(input.size()), reply.output.data(),
                                       ULONG(output_bytes), &reply.reply_length, &reply.handled);
    uint32_t beyond = 0;
    // Those four extra bytes must still hold the fill. This runs for every request sent through
    // Call, so an overrun fails whichever test caused it.
    std::memcpy(&beyond, reply.output.data() + output_bytes, 4);
    EXPECT_EQ(beyond, kFill) << "written past the output room";
    return reply;
}

// The record serves as payload and also sets the default room. The 8 added bytes are for the
// result and length words, so a caller states only the room for data.
template <typename Record>
Reply Get(CardObject* card, LONG id, const Record& payload, size_t room = sizeof(Record)) {
    return Call(card, IOCTL_CARD_GET_PROPERTY, id, &payload, sizeof payload, 8 + room);
}
// For properties that need no payload: the input is then just the four-byte id.
Reply Query(CardObject* card, LONG id, size_t room) {
    return Call(card, IOCTL_CARD_GET_PROPERTY, id, nullptr, 0, 8 + room);
}
// The default room of 0 leaves space for the result and length alone. Set requests that return
// data must pass their record's size.
template <typename Record>
Reply Set(CardObject* card, LONG id, const Record& payload, size_t room = 0) {
    return Call(card, IOCTL_CARD_SET_PROPERTY, id, &payload, sizeof payload, 8 + room);
}
Reply Set(CardObject* card, LONG id) { return Call(card, IOCTL_CARD_SET_PROPERTY, id, nullptr, 0, 8); }

// A started card whose instance carries its windows as the device start
// maps them (the window checks take their lengths from there).
class PropertyCard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(card_.Ready());
        card = card_.card;
        CardInstance& instance = card_.model_card.instance;
        // Window checks read the lengths from the instance, so without this copy valid offsets
        // would be measured against windows that were not filled in.
        instance.MemoryCount = card->MemoryCount;
        for (ULONG w = 0; w < card->MemoryCount; ++w) {
            instance.MemoryBase[w] = card->MemoryBase[w];
            instance.MemoryLength[w] = ULONG(w == 0 ? test::ModelCard::kWindow0Bytes : test::ModelCard::kWindow1Bytes);
        }
        FwUpldReset();
    }
    // No upload, and no thread of one, outlives the test.
    void TearDown() override {
        // The upload is ended before its state is reset, since a job still running could write to
        // the state after the reset.
        FwUpldEnd();
        FwUpldReset();
    }

    PRODUCT_INFO& Product() { return card_.model_card.product(); }

    test::OneCard card_{test::CardStage::kStarted};
    CardObject* card = nullptr;
};

// ---- framing ----

TEST_F(PropertyCard, OutputBelowEightBytesFailsTheRequest) {
    // Seven bytes cannot hold the result and length words, so there is no way to report a result.
    // The request itself fails and stays unhandled.
    Reply reply = Call(card, IOCTL_CARD_GET_PROPERTY, pid_ProductInfo, nullptr, 0, 7);
    EXPECT_EQ(reply.status, 1u);
    EXPECT_EQ(reply.reply_length, 0u);
    EXPECT_EQ(reply.handled, 0u);
}

TEST_F(PropertyCard, RequestsNotServedSucceedWithoutReplyBytes) {
    struct Case {
        const char* label;
        ULONG code;
        LONG id;
        size_t input;  // payload bytes beyond the id; SIZE_MAX: only 3 bytes of input
    };
    const Case cases[] = {
        {"unknown id", IOCTL_CARD_GET_PROPERTY, 9999, 0},
        {"product info through a set code", IOCTL_CARD_SET_PROPERTY, pid_ProductInfo, 0},
        {"route pair read through a get code", IOCTL_CARD_GET_PROPERTY, pid_Route_GetPair, 20},
        {"a code of another function", IOCTL_CARD_HANDLER_0, pid_ProductInfo, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> payload(c.input);
        // A request that is not served differs from one that is refused: handled stays 0 and no
        // result word is produced, whereas a refusal is handled and carries a negative result.
        Reply reply = Call(card, c.code, c.id, payload.data(), payload.size(), 8);
        EXPECT_EQ(reply.status, 0u);
        EXPECT_EQ(reply.handled, 0u);
        EXPECT_EQ(reply.reply_length, 0u);
    }
    // Three bytes of input: no id at all.
    const uint8_t three[3] = {32, 0, 0};
    // The reply length starts at 5 to show that the handler clears it even when it finds no id.
    ULONG reply_length = 5, handled = 0;
    uint8_t output[8];
    EXPECT_EQ(CardPropertyHandler(card, IOCTL_CARD_GET_PROPERTY, const_cast<uint8_t*>(three), 3, output, 8,
                                  &reply_length, &handled),
              0u);
    EXPECT_EQ(handled, 0u);
    EXPECT_EQ(reply_length, 0u);
}

TEST_F(PropertyCard, ProductInfoThroughAGetCodeAnswersTwentyBytes) {
    for (ULONG code : {IOCTL_CARD_GET_PROPERTY, IOCTL_CARD_GET_PROPERTY_UNLOCKED}) {
        Reply reply = Call(card, code, pid_ProductInfo, nullptr, 0, 8 + sizeof(PRODUCT_INFO));
        EXPECT_EQ(reply.status, 0u);
        EXPECT_EQ(reply.handled, 1u);
        EXPECT_EQ(reply.Result(), pr_Ok);
        EXPECT_EQ(reply.Length(), 20);
        // The reply counts the two leading words as well: 8 + 20 = 28.
        EXPECT_EQ(reply.reply_length, 28u);
        const PRODUCT_INFO info = reply.Data<PRODUCT_INFO>();
        EXPECT_EQ(std::memcmp(&info, &Product(), sizeof info), 0) << std::hex << code;
    }
}

// A property whose payload or room is short is handled, with -10 and no
// data, and does nothing.
TEST_F(PropertyCard, ShortPayloadOrRoomAnswersNotDone) {
    // Payload and room are the exact minimum sizes in bytes. A 0 means the property has no such
    // need, and that half of the check is skipped.
    struct Need {
        const char* label;
        ULONG code;
        LONG id;
        size_t payload;
        size_t room;
    };
    const ULONG get = IOCTL_CARD_GET_PROPERTY, set = IOCTL_CARD_SET_PROPERTY;
    const Need needs[] = {
        {"clock states", get, pid_ClkSrc_GetStates, 0, 912},
        {"PCI configuration (get)", get, pid_PciCfg, 0, 36},
        {"memory block (get)", get, pid_Mem_Block, 12, 268},
        {"register (get)", get, pid_Reg, 12, 12},
        {"unit words (get)", get, pid_Unit_Words, 0, 16},
        {"hardware id", get, pid_HardwareId, 0, 512},
        {"product info", get, pid_ProductInfo, 0, 20},
        {"upload state", get, pid_FwUpld_GetState, 0, 12},
        {"route (get)", get, pid_Route, 12, 12},
        {"output volume (get)", get, pid_OutVolume, 8, 8},
        {"video sync (get)", get, pid_WcoVsync, 0, 4},
        {"video-sync frequency (get)", get, pid_WcoVsyncFreq, 0, 4},
        {"channel exists", set, pid_Chn_Exists, 16, 16},
        {"channel state", set, pid_Chn_GetState, 40, 40},
        {"PCI configuration (set)", set, pid_PciCfg, 36, 0},
        {"memory block (set)", set, pid_Mem_Block, 268, 0},
        {"register (set)", set, pid_Reg, 12, 0},
        {"unit word (set)", set, pid_Unit_Words, 8, 0},
        {"upload start", set, pid_FwUpld_Start, 16, 16},
        {"upload data", set, pid_FwUpld_Data, 16, 16},
        {"upload stop", set, pid_FwUpld_Stop, 4, 4},
        {"serial device register", set, pid_SpiDev_Reg, 20, 0},
        {"serial transfer", set, pid_Spi_Transfer, 268, 268},
        {"route pair (read)", set, pid_Route_GetPair, 20, 20},
        {"route pair (write)", set, pid_Route_SetPair, 20, 0},
        {"route (set)", set, pid_Route, 12, 0},
        {"output volume (set)", set, pid_OutVolume, 8, 0},
        {"video sync (set)", set, pid_WcoVsync, 4, 0},
        {"video-sync frequency (set)", set, pid_WcoVsyncFreq, 4, 0},
    };
    Product().HwFlags |= HwFlagVideoSyncWco;  // else the video-sync rows answer -9 first
    // Read before the loop so that the end of the test can show that none of the refused requests
    // reached the register.
    const ULONG wco_before = ULONG(card_.CardRegister(WcoVsyncReg));
    for (const Need& n : needs) {
        SCOPED_TRACE(n.label);
        std::vector<uint8_t> payload(n.payload + 1, 0);  // with one spare byte: all-zero requests
        if (n.payload) {
            // One byte short in the payload, with 64 bytes of room to spare, so the payload is the
            // only possible reason for the refusal.
            Reply reply = Call(card, n.code, n.id, payload.data(), n.payload - 1, 8 + n.room + 64);
            EXPECT_EQ(reply.handled, 1u);
            EXPECT_EQ(reply.Result(), pr_NotDone);
            EXPECT_EQ(reply.Length(), 0);
            EXPECT_EQ(reply.reply_length, 8u);
        }
        if (n.room) {
            // Now the payload is complete and the room is one byte short. For product info, that
            // is 8 + 19 bytes of output.
            Reply reply = Call(card, n.code, n.id, payload.data(), n.payload, 8 + n.room - 1);
            EXPECT_EQ(reply.handled, 1u);
            EXPECT_EQ(reply.Result(), pr_NotDone);
            EXPECT_EQ(reply.Length(), 0);
            EXPECT_EQ(reply.reply_length, 8u);
        }
    }
    EXPECT_EQ(g_FwUpldState.State, FwUpldIdle);
    EXPECT_EQ(ULONG(card_.CardRegister(WcoVsyncReg)), wco_before);
    // An all-zero configuration taken by mistake would show up here as a changed block count.
    EXPECT_EQ(card->Dma.BlockCount, CardSettingsEntry(0)->PciCfg.DmaNumBlocks);
}

TEST_F(PropertyCard, ReservedIdsAreHandledAsNotDoneOrFailed) {
    struct Case {
        LONG id;
        LONG result;
    } cases[] = {{pid_Reserved23, pr_NotDone},
                 {pid_Reserved25, pr_NotDone},
                 {pid_Reserved26, pr_NotDone},
                 {pid_Reserved100, pr_Failed}};
    // These ids count as known, so the caller gets a result word instead of an unserved request.
    // The last one answers a different code from the others.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Reply reply = Set(card, c.id);
        EXPECT_EQ(reply.handled, 1u);
        EXPECT_EQ(reply.Result(), c.result);
    }
}

// ---- edge cases of single properties ----

TEST_F(PropertyCard, VideoSyncWithoutTheFeatureAnswersNoFeatureInBothBranches) {
    Product().HwFlags &= ~HwFlagVideoSyncWco;
    const ULONG before = ULONG(card_.CardRegister(WcoVsyncReg));
    EXPECT_EQ(Query(card, pid_WcoVsync, 4).Result(), pr_NoFeature);
    // The set branch must check the feature before it writes, which the unchanged register at the
    // end confirms.
    EXPECT_EQ(Set(card, pid_WcoVsync, Switch{1}).Result(), pr_NoFeature);
    EXPECT_EQ(Query(card, pid_WcoVsyncFreq, 4).Result(), pr_NoFeature);
    EXPECT_EQ(Set(card, pid_WcoVsyncFreq, Frequency{10000}).Result(), pr_NoFeature);
    EXPECT_EQ(ULONG(card_.CardRegister(WcoVsyncReg)), before);
}

TEST_F(PropertyCard, VideoSyncSwitchAndFrequencyReachTheRegister) {
    Product().HwFlags |= HwFlagVideoSyncWco;
    // A value other than 0 or 1 still means on: 7 sets just the top bit of the register.
    ASSERT_EQ(Set(card, pid_WcoVsync, Switch{7}).Result(), pr_Ok);
    EXPECT_EQ(card_.CardRegister(WcoVsyncReg) & 0x80000000u, 0x80000000u);
    EXPECT_EQ(ULONG(card->WcoVsync), 0x80000000u);
    ASSERT_EQ(Set(card, pid_WcoVsyncFreq, Frequency{5000}).Result(), pr_Ok);  // clamped to 6249
    // Read after the frequency was written, to show that the frequency change kept the switch bit.
    // The reply gives that bit in place, not as 1.
    Reply on = Query(card, pid_WcoVsync, 4);
    EXPECT_EQ(on.Length(), 4);
    EXPECT_EQ(on.DataWord(0), 0x80000000u);
    EXPECT_EQ(Query(card, pid_WcoVsyncFreq, 4).DataWord(0), 6249u);
    ASSERT_EQ(Set(card, pid_WcoVsync, Switch{0}).Result(), pr_Ok);
    EXPECT_EQ(Query(card, pid_WcoVsync, 4).DataWord(0), 0u);
    // Switching off clears only the top bit, so the frequency survives for the next time it is
    // switched on.
    EXPECT_EQ(Query(card, pid_WcoVsyncFreq, 4).DataWord(0), 6249u);
}

TEST_F(PropertyCard, MemoryBlockChecksCountAndWindowBeforeTouchingTheCard) {
    constexpr ULONG kSpare = 0x9000;  // beyond the mixer words: memory that reads back
    MemBlock block{};
    block.Window = 0;
    block.Offset = kSpare;
    // The value contains its own index, so a word stored or read at the wrong place is
    // recognisable.
    for (ULONG i = 0; i < MemBlockMaxWords; ++i) block.Values[i] = 0xA0000000 + i;
    struct Case {
        const char* label;
        ULONG window, offset, count;
    };
    const ULONG window0 = ULONG(test::ModelCard::kWindow0Bytes);
    // Three words from 8 bytes before the end run 4 bytes past it. The offset 0xFFFFFFFC plus 8
    // bytes wraps to 4 in 32 bits, which a plain comparison of the end with the window's length
    // would accept.
    const Case refused[] = {
        {"count 65", 0, kSpare, 65},
        {"offset not a multiple of 4", 0, kSpare + 2, 1},
        {"past the window's end", 0, window0 - 8, 3},
        {"an offset that wraps", 0, 0xFFFFFFFC, 2},
        {"window 2", 2, 0, 1},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        block.Window = c.window;
        block.Offset = c.offset;
        block.Count = c.count;
        EXPECT_EQ(Set(card, pid_Mem_Block, block).Result(), pr_NotDone);
        EXPECT_EQ(Get(card, pid_Mem_Block, block).Result(), pr_NotDone);
        // Offsets count bytes and registers count words: 0x9000 / 4 is register 0x2400. It is
        // checked after the get too, so neither direction may change it.
        EXPECT_EQ(card_.CardRegister(kSpare / 4), 0u);  // nothing written
    }

    block.Window = 0;
    block.Offset = kSpare;
    block.Count = 64;
    ASSERT_EQ(Set(card, pid_Mem_Block, block).Result(), pr_Ok);
    // The last of the 64 words holds 0xA0000000 + 63, which is 0xA000003F.
    EXPECT_EQ(card_.CardRegister(kSpare / 4 + 63), 0xA000003Fu);
    MemBlock ask{};
    // One word further in than the block written above, so the first value read is the one with
    // index 1.
    ask.Offset = kSpare + 4;
    ask.Count = 2;
    Reply reply = Get(card, pid_Mem_Block, ask);
    ASSERT_EQ(reply.Result(), pr_Ok);
    // The reply is the full record whatever the count: three header words and 64 values make 268
    // bytes.
    EXPECT_EQ(reply.Length(), 268);
    const MemBlock got = reply.Data<MemBlock>();
    EXPECT_EQ(got.Offset, kSpare + 4);
    EXPECT_EQ(got.Values[0], 0xA0000001u);
    EXPECT_EQ(got.Values[1], 0xA0000002u);
    // Only two words were asked for, so the third stays 0 although the card holds 0xA0000003
    // there.
    EXPECT_EQ(got.Values[2], 0u);

    // The last word of the window is inside it.
    ask.Offset = window0 - 4;
    ask.Count = 1;
    EXPECT_EQ(Get(card, pid_Mem_Block, ask).Result(), pr_Ok);
}

TEST_F(PropertyCard, ChannelQueriesServeOnlyPairsOfTheStereoGroup) {
    struct Case {
        const char* label;
        ChnAddress address;
        bool exists;
    };
    const Case cases[] = {
        {"output pair 0", {0, 1, 0}, true}, {"input pair 63", {0, 0, 63}, true}, {"group 1", {1, 1, 0}, false},
        {"channel 64", {0, 1, 64}, false},  {"direction 2", {0, 2, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The answer field starts at 0x77, so the 0 read back for a pair that exists must have
        // been written by the handler.
        ChnExists exists{c.address, 0x77};
        Reply reply = Set(card, pid_Chn_Exists, exists, sizeof exists);
        EXPECT_EQ(reply.Result(), c.exists ? pr_Ok : pr_NotDone);
        EXPECT_EQ(reply.Length(), c.exists ? 16 : 0);
        if (c.exists) {
            // Word 3 follows the three address words, so it is the field that held 0x77.
            EXPECT_EQ(reply.DataWord(3), 0u);
        }

        ChnState state{};
        state.Address = c.address;
        reply = Set(card, pid_Chn_GetState, state, sizeof state);
        EXPECT_EQ(reply.Result(), c.exists ? pr_Ok : pr_NotDone);
        EXPECT_EQ(reply.Length(), c.exists ? 40 : 0);
        // A refused query returns no data, so the rest of the output is only fill and must not be
        // decoded as a state.
        if (!c.exists) continue;
        EXPECT_EQ(reply.DataWord(0), kFill);  // the address words are not written
        const ChnState got = reply.Data<ChnState>();
        EXPECT_EQ(got.State, ChnStateClosed);
        EXPECT_EQ(got.Open, 0u);
        // A closed pair still reports a clock source: the one its card's domain uses at the
        // moment.
        EXPECT_EQ(got.ClockSource, card->Domain->Current->Id);
    }
}

TEST_F(PropertyCard, OpenPairReportsItsState) {
    Channel* output = card_.Output(1);
    const ChannelOpenRequest request = test::StereoOpenRequest();
    // ChannelOpen takes the rate through a pointer that is not const, so it gets a copy and the
    // request stays constant.
    ULONG rate = request.Rate;
    ASSERT_EQ(ChannelOpen(output, &request, &rate), 1);
    ChnState state{};
    // Group 0, direction 1 and channel 1 name the same pair as Output(1) above.
    state.Address = ChnAddress{0, 1, 1};
    const ChnState got = Set(card, pid_Chn_GetState, state, sizeof state).Data<ChnState>();
    EXPECT_EQ(got.State, ChnStateOpen);
    EXPECT_EQ(got.Open, 1u);
    EXPECT_EQ(got.Prepared, 0u);
    // The pair is closed again so that the card does not go into teardown with an open channel.
    EXPECT_EQ(ChannelClose(output), 1);
}

TEST_F(PropertyCard, RouteOfChannelFiveChangesOnlyTheRightSideOfPairTwo) {
    const Channel* pair = card_.Output(2);
    ASSERT_NE(pair, nullptr);
    ASSERT_EQ(pair->Routes[0].SourceType, RoutePlayback);
    // Single channels map to pairs by halves: channel 5 is pair 5 / 2 = 2 and side 5 % 2 = 1, the
    // right one.
    Reply reply = Set(card, pid_Route, RouteRequest{5, RouteInput, 7});
    ASSERT_EQ(reply.Result(), pr_Ok);
    EXPECT_EQ(pair->Routes[1].SourceType, RouteInput);
    EXPECT_EQ(pair->Routes[1].SourceChannel, 7u);
    EXPECT_EQ(pair->Routes[0].SourceType, RoutePlayback);
    EXPECT_EQ(pair->Routes[0].SourceChannel, 0u);
    // The neighbouring pairs must keep their routes, which would catch an index that is off by
    // one.
    for (ULONG other : {1u, 3u}) EXPECT_EQ(card_.Output(other)->Routes[1].SourceType, RoutePlayback);

    const RouteRequest right = Get(card, pid_Route, RouteRequest{5, 0, 0}).Data<RouteRequest>();
    EXPECT_EQ(right.Channel, 5u);
    EXPECT_EQ(right.SourceType, RouteInput);
    EXPECT_EQ(right.SourceChannel, 7u);
    const RouteRequest left = Get(card, pid_Route, RouteRequest{4, 0, 0}).Data<RouteRequest>();
    EXPECT_EQ(left.SourceType, RoutePlayback);

    // A source type that is not accepted must be refused before the route is touched, so the next
    // line still finds the input.
    EXPECT_EQ(Set(card, pid_Route, RouteRequest{5, RouteNone, 0}).Result(), pr_NotDone);
    EXPECT_EQ(pair->Routes[1].SourceType, RouteInput);
    EXPECT_EQ(Set(card, pid_Route, RouteRequest{128, RoutePlayback, 0}).Result(), pr_NotDone);  // pair 64
    // The largest channel number gives pair 0x7FFFFFFF. It has to fail the range check and not
    // pass as a negative number.
    EXPECT_EQ(Get(card, pid_Route, RouteRequest{0xFFFFFFFF, 0, 0}).Result(), pr_NotDone);
}

TEST_F(PropertyCard, PairRoutesAreReadAndWrittenWhole) {
    // The four words are source type and channel of the left side, then of the right: input 10 on
    // the left, playback 0 on the right.
    const PairRoutes routes{3, {RouteInput, 10, RoutePlayback, 0}};
    ASSERT_EQ(Set(card, pid_Route_SetPair, routes).Result(), pr_Ok);
    // This read goes through the set code, because the property is not served through the get
    // code.
    Reply reply = Set(card, pid_Route_GetPair, PairRoutes{3, {}}, sizeof(PairRoutes));
    ASSERT_EQ(reply.Result(), pr_Ok);
    EXPECT_EQ(reply.Length(), 20);
    const PairRoutes got = reply.Data<PairRoutes>();
    EXPECT_EQ(got.Pair, 3u);
    EXPECT_EQ(got.Routes[0], RouteInput);
    EXPECT_EQ(got.Routes[1], 10u);
    EXPECT_EQ(got.Routes[2], RoutePlayback);
    // The mixer word of output hardware channel 6 takes input 10.
    EXPECT_EQ(card->Mixer->Saved[card_.Output(3)->HardwareChannel], MixerRouteInput | 10u << 16 | 0x8000u);

    // One bad source type refuses the whole request, even though the right side is valid here.
    EXPECT_EQ(Set(card, pid_Route_SetPair, PairRoutes{3, {0, 0, RoutePlayback, 0}}).Result(), pr_NotDone);
    EXPECT_EQ(Set(card, pid_Route_SetPair, PairRoutes{64, {1, 0, 1, 0}}).Result(), pr_NotDone);
    EXPECT_EQ(Set(card, pid_Route_GetPair, PairRoutes{64, {}}, sizeof(PairRoutes)).Result(), pr_NotDone);
}

TEST_F(PropertyCard, OutputVolumeOfOneSide) {
    // Channel 3 is the right side of pair 1. The left side must stay at 0x8000, as the check two
    // lines down shows.
    ASSERT_EQ(Set(card, pid_OutVolume, VolumeRequest{3, 0x4000}).Result(), pr_Ok);
    EXPECT_EQ(card_.Output(1)->Volume[1], 0x4000);
    EXPECT_EQ(card_.Output(1)->Volume[0], 0x8000);
    EXPECT_EQ(Get(card, pid_OutVolume, VolumeRequest{3, 0}).Data<VolumeRequest>().Volume, 0x4000u);
    // Volumes above 0x8000 are accepted and limited: 0x9000 is stored as 0x8000, so the request
    // still succeeds.
    ASSERT_EQ(Set(card, pid_OutVolume, VolumeRequest{3, 0x9000}).Result(), pr_Ok);
    EXPECT_EQ(card_.Output(1)->Volume[1], 0x8000);
    // Channel 200 would be pair 100, beyond the last pair, 63.
    EXPECT_EQ(Set(card, pid_OutVolume, VolumeRequest{200, 0}).Result(), pr_NotDone);
}

TEST_F(PropertyCard, PciConfigurationOfTheRunningCard) {
    Reply reply = Query(card, pid_PciCfg, sizeof(TPciCfg));
    ASSERT_EQ(reply.Result(), pr_Ok);
    TPciCfg config = reply.Data<TPciCfg>();
    EXPECT_EQ(config.DmaNumBlocks, card->Dma.BlockCount);
    EXPECT_EQ(config.DmaNumChnPerSlice, card->Dma.ChannelsPerArea);
    EXPECT_EQ(config.DmaNumBlocksAllocStep, card->Dma.AllocStep);
    // The limits are not fixed. They are lower while g_Dma32BitCards is above 0, so the test must
    // choose its expectation at run time.
    EXPECT_EQ(config.DmaNumBlocksMin, g_Dma32BitCards > 0 ? 4u : 2u);
    EXPECT_EQ(config.DmaNumBlocksMax, g_Dma32BitCards > 0 ? 256u : 1024u);

    config.DmaNumBlocks = 63;  // the card runs an even count
    config.DmaLoopback = 1;
    config.ForceFwUpload = 1;
    ASSERT_EQ(Set(card, pid_PciCfg, config).Result(), pr_Ok);
    // An odd count is rounded down, not refused: 63 becomes 62.
    EXPECT_EQ(card->Dma.BlockCount, 62u);
    EXPECT_EQ(CardShadowValue(card, DmaModeReg) & DmaModeLoopback, DmaModeLoopback);  // reads back as MIDI data
    EXPECT_EQ(card->ForceFwUpload, 1);
    // The settings keep the count the card really runs, not the 63 that was requested, so a later
    // read or start sees the same number as the card.
    EXPECT_EQ(CardSettingsEntry(0)->PciCfg.DmaNumBlocks, 62u);
    EXPECT_EQ(CardSettingsEntry(0)->PciCfg.DmaLoopback, 1);
    EXPECT_EQ(Query(card, pid_PciCfg, sizeof(TPciCfg)).Data<TPciCfg>().DmaNumBlocks, 62u);
}

TEST_F(PropertyCard, RegisterThroughShadowAndWindow) {
    struct Case {
        const char* label;
        RegAccess access;
        LONG result;
    };
    // Addresses are in bytes, hence the register index times 4. Writing through space 0 must
    // update both the shadow and the card's register.
    ASSERT_EQ(Set(card, pid_Reg, RegAccess{0, 4 * WordClockReg, 0x80000000}).Result(), pr_Ok);
    EXPECT_EQ(CardShadowValue(card, WordClockReg), 0x80000000u);
    EXPECT_EQ(card_.CardRegister(WordClockReg), 0x80000000u);

    // Space 0 has shadows for registers 0 to 127, so byte address 4 x 128 = 512 is the first one
    // outside. Space 1 accepts aligned addresses below the window's length.
    const Case reads[] = {
        {"shadow", {0, 4 * WordClockReg, 0}, pr_Ok},
        {"window", {1, 4 * FpgaBuildReg, 0}, pr_Ok},
        {"no shadow at an unaligned address", {0, 4 * WordClockReg + 1, 0}, pr_NotDone},
        {"no shadow past register 127", {0, 4 * 128, 0}, pr_NotDone},
        {"window, unaligned", {1, 6, 0}, pr_NotDone},
        {"window, past its end", {1, ULONG(test::ModelCard::kWindow0Bytes), 0}, pr_NotDone},
        {"space 2", {2, 0, 0}, pr_NotDone},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.label);
        Reply reply = Get(card, pid_Reg, c.access);
        EXPECT_EQ(reply.Result(), c.result);
        if (c.result != pr_Ok) continue;
        EXPECT_EQ(reply.Length(), 12);
        const RegAccess got = reply.Data<RegAccess>();
        EXPECT_EQ(got.Address, c.access.Address);
        // Space 0 must return the value written at the top of the test, while space 1 must return
        // what the model holds in its register.
        EXPECT_EQ(got.Value, c.access.Space == 0 ? 0x80000000u : card_.CardRegister(FpgaBuildReg));
    }
    // The same address is valid for reading through space 1, but writing there is refused. The
    // register's unchanged value at the end confirms it.
    EXPECT_EQ(Set(card, pid_Reg, RegAccess{1, 4 * WordClockReg, 0}).Result(), pr_NotDone);
    EXPECT_EQ(Set(card, pid_Reg, RegAccess{0, 4 * 128, 0}).Result(), pr_NotDone);
    EXPECT_EQ(card_.CardRegister(WordClockReg), 0x80000000u);
}

TEST_F(PropertyCard, MadiDeviceRegisterOnItsOwnBusSelectOnly) {
    constexpr ULONG kSetting = 70;  // a device register that reads back
    // Device registers are eight bits wide, so only the low byte of 0x15A arrives: 0x5A.
    ASSERT_EQ(Set(card, pid_SpiDev_Reg, SpiDevRegRequest{SpiDeviceMadi, 1, SpiSlaveMadi, kSetting, 0x15A}).Result(),
              pr_Ok);
    EXPECT_EQ(card_.Model().MadiDeviceRegister(kSetting), 0x5A);
    // Whether a request reads or writes is decided by its second word, not by the control code, so
    // reads also come through Set. They then need room for the full record.
    Reply reply = Set(card, pid_SpiDev_Reg, SpiDevRegRequest{SpiDeviceMadi, 0, SpiSlaveMadi, kSetting, 0},
                      sizeof(SpiDevRegRequest));
    ASSERT_EQ(reply.Result(), pr_Ok);
    EXPECT_EQ(reply.Length(), 20);
    EXPECT_EQ(reply.DataWord(0), SpiDeviceMadi);
    EXPECT_EQ(reply.DataWord(1), kFill);  // not written
    EXPECT_EQ(reply.DataWord(2), SpiSlaveMadi);
    EXPECT_EQ(reply.DataWord(3), kSetting);
    EXPECT_EQ(reply.DataWord(4), 0x5Au);

    struct Case {
        const char* label;
        SpiDevRegRequest request;
        size_t room;
    };
    // The first, second and fourth rows spoil one field of a valid write. The third is a valid
    // read with 19 bytes of room where 20 are needed.
    const Case refused[] = {
        {"device 3", {3, 1, SpiSlaveMadi, kSetting, 1}, 0},
        {"the flash's bus select", {SpiDeviceMadi, 1, 1, kSetting, 1}, 0},
        {"a read without room", {SpiDeviceMadi, 0, SpiSlaveMadi, kSetting, 0}, 19},
        {"write 2", {SpiDeviceMadi, 2, SpiSlaveMadi, kSetting, 1}, 20},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Set(card, pid_SpiDev_Reg, c.request, c.room).Result(), pr_NotDone);
    }
    // The refused writes carried 1, so the old 0x5A shows that none of them reached the device.
    EXPECT_EQ(card_.Model().MadiDeviceRegister(kSetting), 0x5A);
}

TEST_F(PropertyCard, SerialTransferReadsBackThroughTheReply) {
    CardProperty::SpiTransferRequest request{};
    request.Bus = SpiSlaveMadi;
    request.WriteBits = 8;
    request.ReadBits = 8;
    const uint32_t command = MadiRegMixerEnable;  // read register 65 (a partial word sits in the low bits)
    // WriteData is a byte area, so the command word is copied into its start. With WriteBits at 8,
    // only the lowest byte is sent.
    std::memcpy(request.WriteData, &command, 4);
    Reply reply = Set(card, pid_Spi_Transfer, request, sizeof request);
    ASSERT_EQ(reply.Result(), pr_Ok);
    EXPECT_EQ(reply.Length(), 268);
    EXPECT_EQ(reply.Data<CardProperty::SpiTransferRequest>().ReadData[0],
              card_.Model().MadiDeviceRegister(MadiRegMixerEnable));
    // A claim the card left behind refuses the transfer and stays until
    // it is released.
    SpiClaim* claim = nullptr;
    ASSERT_EQ(SpiOpen(card, SpiSlaveMadi, &claim), SpiOk);
    EXPECT_EQ(Set(card, pid_Spi_Transfer, request, sizeof request).Result(), pr_NotDone);
    // Opening again under the same owner reports the existing claim, which shows that the refused
    // transfer did not release a claim it had not taken itself.
    EXPECT_EQ(SpiOpen(card, SpiSlaveMadi, &claim), SpiOwnerHasClaim);
    EXPECT_EQ(Set(card, pid_Spi_Release).Result(), pr_Ok);
    EXPECT_EQ(Set(card, pid_Spi_Transfer, request, sizeof request).Result(), pr_Ok);

    // One bit more than 128 bytes can hold, since 128 x 8 = 1024.
    request.ReadBits = 1025;
    EXPECT_EQ(Set(card, pid_Spi_Transfer, request, sizeof request).Result(), pr_NotDone);
}

TEST_F(PropertyCard, ClockStatesFillTheRecord) {
    Reply reply = Query(card, pid_ClkSrc_GetStates, sizeof(TClkSrcStates));
    ASSERT_EQ(reply.Result(), pr_Ok);
    ASSERT_EQ(reply.Length(), 912);
    const TClkSrcStates states = reply.Data<TClkSrcStates>();
    EXPECT_EQ(states.Cm, _cm48);  // the start's hardware clock mode
    EXPECT_EQ(states.Current, card->Domain->Current->Id);
    // Each read marks the sources as read.
    EXPECT_EQ(Query(card, pid_ClkSrc_GetStates, sizeof(TClkSrcStates))
                  .Data<TClkSrcStates>()
                  .States[ClockInternal]
                  .Detail[DetailReadMarker],
              1u);
    EXPECT_EQ(states.States[6].Locked, 0u);
}

TEST_F(PropertyCard, UnitWordsStartAtMinusOne) {
    EXPECT_EQ(Set(card, pid_Unit_Words, UnitWord{2, 0x1234}).Result(), pr_Ok);
    // There are four words, with indexes 0 to 3, so 4 is the first index refused.
    EXPECT_EQ(Set(card, pid_Unit_Words, UnitWord{4, 1}).Result(), pr_NotDone);
    Reply reply = Query(card, pid_Unit_Words, 16);
    ASSERT_EQ(reply.Length(), 16);
    // Word 0 was never set and shows the starting value, while word 2 shows the write.
    EXPECT_EQ(reply.DataWord(0), 0xFFFFFFFFu);
    EXPECT_EQ(reply.DataWord(2), 0x1234u);
}

TEST_F(PropertyCard, ReloadAnswersTheResetsCodeWhileAStreamIsOpen) {
    // Set by hand, as the count alone makes the reset refuse. The reload passes on the reset's own
    // code instead of a general failure.
    card->OpenStreams = 1;
    EXPECT_EQ(Set(card, pid_Card_Reload).Result(), -6);
    EXPECT_EQ(Set(card, pid_Fpga_Reset).Result(), -6);
    EXPECT_EQ(Set(card, pid_Fpga_ReInit).Result(), -11);  // no reset pending
    // Put back before teardown, because no real stream exists that could be closed to lower the
    // count.
    card->OpenStreams = 0;
}

// ---- the firmware upload ----

class PropertyUpload : public PropertyCard {
protected:
    void SetUp() override {
        PropertyCard::SetUp();
        process_ = sim::CreateProcess("panel.exe");
    }
    void TearDown() override {
        // The base ends the upload first, while the calling process still exists, because an
        // upload may still refer to that process's memory.
        PropertyCard::TearDown();
        sim::EndProcess(process_);
    }
    // A request carrying a block of the caller's memory.
    Reply Send(LONG id, const std::vector<uint8_t>& bytes) {
        // The block's address belongs to the caller, so its process has to be the current one
        // while the handler locks the memory.
        sim::ProcessScope scope(process_);
        // The memory is passed as a plain number with its length. Error starts at 0xEE, so a 0 in
        // the reply was written by the handler.
        const FwUpldBlock block{reinterpret_cast<uint64_t>(bytes.data()), uint32_t(bytes.size()), 0xEE};
        return Set(card, id, block, sizeof block);
    }
    PEPROCESS process_ = nullptr;
};

TEST_F(PropertyUpload, DataBeforeAnyStartIsASequenceError) {
    Reply reply = Send(pid_FwUpld_Data, {':', '0', '0'});
    // The request itself succeeds, and the upload's own error travels in the record. Callers must
    // check both.
    ASSERT_EQ(reply.Result(), pr_Ok);
    EXPECT_EQ(reply.Length(), 16);
    EXPECT_EQ(reply.Data<FwUpldBlock>().Error, uint32_t(FwUpldErrSequence));
    EXPECT_EQ(g_FwUpldState.State, FwUpldDone);
    Reply state = Query(card, pid_FwUpld_GetState, 12);
    EXPECT_EQ(state.Data<CardProperty::FwUpldState>().State, FwUpldDone);
    EXPECT_EQ(state.Data<CardProperty::FwUpldState>().Error, uint32_t(FwUpldErrSequence));
}

TEST_F(PropertyUpload, BlocksThatCannotBeLockedChangeNothing) {
    sim::ProcessScope scope(process_);
    // The first block has a length but no address; the second has a valid address but no length.
    for (const FwUpldBlock& block : {FwUpldBlock{0, 4, 0}, FwUpldBlock{reinterpret_cast<uint64_t>(&kFill), 0, 0}}) {
        EXPECT_EQ(Set(card, pid_FwUpld_Start, block, 16).Result(), pr_BufferNotLocked);
        EXPECT_EQ(Set(card, pid_FwUpld_Data, block, 16).Result(), pr_BufferNotLocked);
    }
    EXPECT_EQ(g_FwUpldState.State, FwUpldIdle);
    // A start that fails to lock its block must not keep the timer, since no upload would ever
    // give the hold back.
    EXPECT_EQ(card->Irq.TimerHolds, 0);
}

// The start holds the card's periodic timer; an upload that ends without its
// job gives the hold back, and a stop posts the job only once.
TEST_F(PropertyUpload, TimerHoldFollowsTheUpload) {
    const std::vector<uint8_t> binary = {2, 0, 0, 0};
    Reply start = Send(pid_FwUpld_Start, binary);
    ASSERT_EQ(start.Result(), pr_Ok);
    ASSERT_EQ(start.Data<FwUpldBlock>().Error, 0u);
    EXPECT_EQ(g_FwUpldState.State, FwUpldStarted);
    EXPECT_EQ(card->Irq.TimerHolds, 1);

    // A second start abandons the upload under way.
    EXPECT_EQ(Send(pid_FwUpld_Start, binary).Data<FwUpldBlock>().Error, 1u);
    EXPECT_EQ(g_FwUpldState.State, FwUpldDone);
    // The count went from 1 to 0. An abandoned upload never reaches its job, so the second start
    // has to drop the hold itself.
    EXPECT_EQ(card->Irq.TimerHolds, 0);

    // A stop outside an upload posts nothing.
    Reply stop = Set(card, pid_FwUpld_Stop, uint32_t(0), 4);
    EXPECT_EQ(stop.Result(), pr_Ok);
    EXPECT_EQ(stop.DataWord(0), uint32_t(FwUpldErrSequence));
    EXPECT_EQ(g_FwUpldState.State, FwUpldDone);
    EXPECT_EQ(card->Irq.TimerHolds, 0);

    // A stop of an upload under way posts the job, which gives the hold
    // back when it ends (here with a sequence error: no data came).
    ASSERT_EQ(Send(pid_FwUpld_Start, binary).Data<FwUpldBlock>().Error, 0u);
    EXPECT_EQ(card->Irq.TimerHolds, 1);
    stop = Set(card, pid_FwUpld_Stop, uint32_t(0), 4);
    ASSERT_EQ(stop.Result(), pr_Ok);
    EXPECT_EQ(stop.Length(), 4);
    // Zero here means that the job was posted, not that the upload worked. Its outcome appears
    // later in the state's error.
    EXPECT_EQ(stop.DataWord(0), 0u);
    // The job sets state 7, then drops the hold: wait for both.
    EXPECT_TRUE(test::Eventually([&] { return g_FwUpldState.State == FwUpldDone && card->Irq.TimerHolds == 0; }))
        << "state " << g_FwUpldState.State << ", timer holds " << card->Irq.TimerHolds;
    EXPECT_EQ(g_FwUpldState.Error, uint32_t(FwUpldErrSequence));
    // The upload is over, so another stop answers with the sequence error and posts no second job,
    // which would drop a hold nobody took.
    EXPECT_EQ(Set(card, pid_FwUpld_Stop, uint32_t(0), 4).DataWord(0), uint32_t(FwUpldErrSequence));
}

}  // namespace
