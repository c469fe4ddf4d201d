// The DMA adapter, the block area and the engine, on the card model.
#include <gtest/gtest.h>

#include <vector>

#include "control/dma.h"
#include "control/pool.h"
#include "control/process.h"
#include "dma/dma.h"
#include "kernel/card_model_fixture.h"
#include "support/test_support.h"

namespace {

using test::CardStage;
using test::OneCard;

// Limit handed to the watchdog in the tests that reconfigure, start or wait on the engine, where a
// wait that never ends would otherwise hang the whole run.
constexpr auto kBound = std::chrono::seconds(30);

// The model's DMA channel count: a property of its firmware.
sim::hw::CardModelParameters WithFirmwareChannels(uint32_t channels) {
    // Everything but the channel count stays as in the stepped card, so a test that passes its own
    // parameters still advances the sample clock by hand.
    sim::hw::CardModelParameters parameters = test::SteppedCard();
    parameters.dma_channel_count = channels;
    return parameters;
}

// Reads the address afresh on each call, because growing the area replaces it; a test that wants
// to detect a move has to save the earlier result. The byte pointer lets ring offsets be added in
// bytes.
PUCHAR Area(const CardObject* card) { return static_cast<PUCHAR>(card->Dma.AreaAddress[0]); }

// ---- settings clamping and the buffer-size table ----

TEST(DmaValidateConfig, ClampsBlocksAndStepAndTakesTheChannelCount) {
    struct Row {
        const char* label;
        ULONG blocks, step;
        ULONG want_blocks, want_step;
    };
    // Each row puts one value out of range and keeps the other valid, except the garbage row.
    // Blocks are held to 4..256 and made even, so 15 gives 14 and 257 gives 256; the step is held
    // to 16..512.
    const Row rows[] = {
        {"3 blocks rise to 4", 3, 256, 4, 256},
        {"257 blocks fall to 256", 257, 256, 256, 256},
        {"15 blocks round down to even", 15, 256, 14, 256},
        {"0 blocks", 0, 256, 4, 256},
        {"registry garbage", 0xFFFFFFFF, 0xFFFFFFFF, 256, 512},
        {"step 8 rises to 16", 16, 8, 16, 16},
        {"step 600 falls to 512", 16, 600, 16, 512},
        {"step 0", 16, 0, 16, 16},
    };
    // A zeroed card without model or adapter is enough here: the channel count is the one card
    // field the test has to supply.
    CardObject card{};
    card.Dma.ChannelCount = 128;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TPciCfg pci{};
        pci.DmaNumBlocks = row.blocks;
        pci.DmaNumBlocksAllocStep = row.step;
        // Differs from the card's 128 on purpose, so the last check shows that the value was
        // overwritten and not merely left alone.
        pci.DmaNumChnPerSlice = 16;
        // Out-of-range settings are corrected in place and still count as success; a caller has to
        // read the record again to learn what is in force.
        EXPECT_EQ(DmaValidateConfig(&card, &pci), 1u);
        EXPECT_EQ(pci.DmaNumBlocks, row.want_blocks);
        EXPECT_EQ(pci.DmaNumBlocksAllocStep, row.want_step);
        EXPECT_EQ(pci.DmaNumChnPerSlice, 128u);
    }
}

TEST(AsioBufferSizeTable, FollowsTheBlockLimitsOfTheCardsMade) {
    // The limits depend on a global count of living cards, so the figures for "no card" below hold
    // only when it is zero.
    ASSERT_EQ(g_Dma32BitCards, 0) << "a card of another test is still counted";
    BuildBufferSizeTable();
    EXPECT_EQ(g_AsioBufferSizes.MinSize, 16u);
    EXPECT_EQ(g_AsioBufferSizes.MaxSize, 8192u);
    // One automatic entry plus the multiples of 16 from 16 to 8192, which are 8192 / 16 = 512
    // sizes.
    EXPECT_EQ(g_AsioBufferSizes.EntryCount, 1u + 512u);
    {
        // The table is not built by hand after this: making the card has to bring in the narrower
        // limits by itself.
        OneCard fixture;
        ASSERT_TRUE(fixture.Ready());
        const AsioBufferSizeTable& table = g_AsioBufferSizes;
        EXPECT_EQ(table.Valid, 1u);
        // Both limits equal half a ring at 16 samples a block: 4 blocks give 4 x 16 / 2 = 32, and
        // 256 blocks give 256 x 16 / 2 = 2048.
        EXPECT_EQ(table.MinSize, 32u);
        EXPECT_EQ(table.MaxSize, 2048u);
        // 2016 / 16 + 1 = 127 sizes and the automatic entry make 128. This is an assertion because
        // the count is used as an index below.
        ASSERT_EQ(table.EntryCount, 1u + (2048u - 32u) / 16u + 1u);
        EXPECT_EQ(table.Entries[0], 1u) << "the automatic entry";
        EXPECT_EQ(table.Entries[1], 32u);
        EXPECT_EQ(table.Entries[table.EntryCount - 1], 2048u);
    }
    EXPECT_EQ(g_AsioBufferSizes.MaxSize, 8192u) << "the table is rebuilt when the last card goes";
}

// Numbers from the settings record or the registry indexed the block area
// and the rings unbounded; now each is bounded before it is used.
TEST(DmaSettingsBounds, RegistryNumbersAreBoundedBeforeTheyIndex) {
    test::Watchdog watchdog(kBound);
    struct Row {
        const char* label;
        ULONG blocks, step, max_channels;
        ULONG want_channels, want_capacity, want_blocks;
    };
    // In the last row 255 blocks become 254, and the capacity is the next multiple of the step: 14
    // x 17 = 238 is too small, 15 x 17 = 255 fits. In the zero row the limits 4 and 16 give one
    // step of 16 blocks.
    const Row rows[] = {
        {"all ones", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 256, 512, 256},
        {"all zero blocks and step", 0, 0, 256, 256, 16, 4},
        {"an odd step", 255, 17, 256, 256, 255, 254},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        OneCard fixture(
            CardStage::kConnected,
            {{"DmaNumBlocks", row.blocks}, {"DmaNumBlocksAllocStep", row.step}, {"DmaMaxChannels", row.max_channels}});
        ASSERT_TRUE(fixture.Ready());
        ASSERT_EQ(fixture.card->DmaConfigured, 1u);
        const CardDma& dma = fixture.card->Dma;
        EXPECT_EQ(dma.ChannelCount, row.want_channels);
        EXPECT_EQ(dma.BlockCapacity, row.want_capacity);
        EXPECT_EQ(dma.BlockCount, row.want_blocks);
        EXPECT_EQ(fixture.CardRegister(DmaBlockCountReg), row.want_blocks);

        // The argument works both ways: the wish goes in and the count in force comes back. The
        // 256 asked for here exceeds the capacity of the last two rows, so their area has to grow
        // as well.
        ULONG blocks = 0xFFFFFFFF;
        EXPECT_EQ(DmaReconfigure(fixture.card, &blocks), 1u);
        EXPECT_EQ(blocks, 256u);
        blocks = 1;
        EXPECT_EQ(DmaReconfigure(fixture.card, &blocks), 1u);
        EXPECT_EQ(blocks, 4u);
        EXPECT_EQ(dma.RingBytes, 4u * 64);
    }
}

// ---- adapter and channel count ----

// A limit that is no power of two, or too small for a pair each way, once
// left a card without its adapter (or without pairs): the count is the
// largest power of two from 4 to 256 under the limit.
TEST(DmaAdapterCreate, ChannelCountIsThePowerOfTwoUnderTheLimit) {
    struct Row {
        ULONG max_channels;
        ULONG channels;
    };
    const Row rows[] = {{256, 256}, {0x7FFFFFFF, 256}, {128, 128}, {64, 64}, {100, 64}, {4, 4}, {3, 4}, {1, 4}, {0, 4}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "DmaMaxChannels " << row.max_channels);
        // Half the channels serve each direction and a pair takes two of them, so 256 channels
        // give 64 pairs each way and the minimum of 4 gives one.
        const ULONG pairs = row.channels / 4;  // per direction
        // The model gets the expected count, not the raw limit, so driver and card agree on the
        // channels even for limits such as 100 or 0.
        OneCard fixture(CardStage::kBuilt, {{"DmaMaxChannels", row.max_channels}}, WithFirmwareChannels(row.channels));
        EXPECT_TRUE(fixture.Ready());
        ASSERT_NE(fixture.card, nullptr);
        EXPECT_NE(fixture.card->DmaAdapterFlag, 0u);
        EXPECT_EQ(fixture.card->Dma.ChannelCount, row.channels);
        StreamGroup* group = fixture.card->StereoGroup;
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->PairCount[DirectionInput], pairs);
        EXPECT_EQ(group->PairCount[DirectionOutput], pairs);
        // With 256 channels output 0 starts at 128 and output 63 at 128 + 2 x 63 = 254. With 4
        // channels the only output pair is both first and last, at index 2.
        EXPECT_EQ(fixture.Output(0)->DmaIndex, row.channels / 2) << "outputs lie in the upper half";
        EXPECT_EQ(fixture.Output(pairs - 1)->DmaIndex, row.channels - 2);
    }
}

TEST(DmaAdapterCreate, ReleaseGivesBackTheAdapterAndItsArea) {
    {
        // The inner scope destroys the card before the counts are read again, so the zeros below
        // are the result of its teardown.
        OneCard fixture;
        ASSERT_TRUE(fixture.Ready());
        EXPECT_EQ(sim::DmaAdaptersOutstanding(), 1u);
        EXPECT_EQ(sim::DmaCommonBuffersOutstanding(), 1u);
        EXPECT_EQ(DmaAdapterCreate(fixture.card), 1u) << "a second request answers at once";
        EXPECT_EQ(sim::DmaAdaptersOutstanding(), 1u);
    }
    EXPECT_EQ(sim::DmaAdaptersOutstanding(), 0u);
    EXPECT_EQ(sim::DmaCommonBuffersOutstanding(), 0u);
}

// ---- the block area ----

TEST(DmaBlockArea, IsSizedToTheAllocationStep) {
    struct Row {
        ULONG blocks, step, capacity;
    };
    // Capacity is the block count rounded up to whole steps: 100 blocks at step 16 need 7 steps,
    // 112 blocks. The count in use stays at 100.
    const Row rows[] = {{16, 256, 256}, {16, 16, 16}, {100, 16, 112}, {256, 512, 512}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.blocks << " blocks, step " << row.step);
        OneCard fixture(CardStage::kConnected, {{"DmaNumBlocks", row.blocks}, {"DmaNumBlocksAllocStep", row.step}});
        ASSERT_TRUE(fixture.Ready());
        ASSERT_EQ(fixture.card->DmaConfigured, 1u);
        const CardDma& dma = fixture.card->Dma;
        EXPECT_EQ(dma.BlockCapacity, row.capacity);
        EXPECT_EQ(dma.BlockCount, row.blocks);
        // A block takes 64 bytes of one ring but counts 16 in RingLength, so 100 blocks give 6400
        // bytes and a length of 1600.
        EXPECT_EQ(dma.RingBytes, row.blocks * 64);
        EXPECT_EQ(fixture.card->Transport->RingLength, row.blocks * 16);
        EXPECT_EQ(fixture.CardRegister(DmaBlockCountReg), row.blocks);
        EXPECT_EQ(fixture.CardRegister(DmaAddressReg), ULONG(dma.AreaBus[0]));
        // Register 43 reads a MIDI data port: the mode is seen in its shadow.
        EXPECT_EQ(CardShadowValue(fixture.card, DmaModeReg) & DmaModeConfigured, DmaModeConfigured);
        // Ring c starts at byte c x blocks x 64.
        for (ULONG k : {0u, 7u, 63u}) {
            // Pair k uses two neighbouring rings, and outputs begin at ring 128. For k = 7 and 16
            // blocks the output lies at (128 + 14) x 1024 = 145408 bytes and the input at 14 x
            // 1024 = 14336.
            EXPECT_EQ(reinterpret_cast<PUCHAR>(fixture.Output(k)->RingAddress),
                      Area(fixture.card) + (128 + 2 * k) * row.blocks * 64);
            EXPECT_EQ(reinterpret_cast<PUCHAR>(fixture.Input(k)->RingAddress),
                      Area(fixture.card) + 2 * k * row.blocks * 64);
        }
    }
}

TEST(DmaBlockArea, RaisingWithinTheCapacityKeepsTheArea) {
    OneCard fixture;  // 16 blocks, step 256
    ASSERT_TRUE(fixture.Ready());
    PUCHAR area = Area(fixture.card);
    DmaSetBlockCount(fixture.card, 200);
    EXPECT_EQ(Area(fixture.card), area);
    EXPECT_EQ(fixture.card->Dma.BlockCapacity, 256u);
    EXPECT_EQ(fixture.card->Dma.BlockCount, 200u);
    EXPECT_EQ(fixture.CardRegister(DmaBlockCountReg), 200u);
    // The area stays but the rings inside it do not: their spacing follows the block count, so
    // ring addresses taken before the change are stale.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(fixture.Output(1)->RingAddress), area + 130 * 200 * 64);

    DmaSetBlockCount(fixture.card, 301);  // clamped to 256, still within the area
    EXPECT_EQ(Area(fixture.card), area);
    EXPECT_EQ(fixture.card->Dma.BlockCount, 256u);
}

TEST(DmaBlockArea, GrowingPastTheCapacityMovesToANewZeroedArea) {
    OneCard fixture(CardStage::kConnected, {{"DmaNumBlocksAllocStep", 16}});
    ASSERT_TRUE(fixture.Ready());
    PUCHAR old_area = Area(fixture.card);
    // The mark makes the zero check below meaningful: in an area that was kept, or copied to the
    // new one, this byte would still be 0x5A.
    old_area[100] = 0x5A;
    DmaSetBlockCount(fixture.card, 40);
    EXPECT_EQ(fixture.card->Dma.BlockCapacity, 48u);
    EXPECT_EQ(fixture.card->Dma.BlockCount, 40u);
    EXPECT_NE(Area(fixture.card), old_area);
    EXPECT_EQ(Area(fixture.card)[100], 0) << "a new area is zero-filled";
    // The card must be told the new bus address, or it would go on transferring to memory that has
    // been freed.
    EXPECT_EQ(fixture.CardRegister(DmaAddressReg), ULONG(fixture.card->Dma.AreaBus[0]));
    EXPECT_EQ(sim::DmaCommonBuffersOutstanding(), 1u) << "the old area was freed";
}

TEST(DmaBlockArea, AllocationFailureKeepsTheOldArea) {
    sim::PoolFaultScope faults;
    OneCard fixture(CardStage::kConnected, {{"DmaNumBlocksAllocStep", 16}});
    ASSERT_TRUE(fixture.Ready());
    PUCHAR area = Area(fixture.card);

    // Armed only once the card is ready, so the failure strikes the new area and not the card's
    // creation. It is armed again before the second attempt.
    sim::PoolFailNth(1);
    // Failure is not reported as zero: the caller gets the capacity it still has and must compare
    // it with what it asked for.
    EXPECT_EQ(DmaAllocateBlocks(fixture.card, 64), 16u) << "the capacity in force";
    EXPECT_EQ(Area(fixture.card), area);

    sim::PoolFailNth(1);
    DmaSetBlockCount(fixture.card, 64);
    EXPECT_EQ(fixture.card->Dma.BlockCount, 16u) << "a smaller count is kept";
    EXPECT_EQ(fixture.CardRegister(DmaBlockCountReg), 16u);
    EXPECT_EQ(Area(fixture.card), area);
    EXPECT_EQ(sim::DmaCommonBuffersOutstanding(), 1u);
}

TEST(DmaApplyConfig, FailsWhenTheAreaCannotBeHadOrTheCardReportsErrors) {
    {
        SCOPED_TRACE("no memory");
        sim::PoolFaultScope faults;
        // This stage leaves the DMA unconfigured, so the call below makes the first area and a
        // failure leaves no older one to fall back on: the capacity stays 0.
        OneCard fixture(CardStage::kBuilt);
        ASSERT_TRUE(fixture.Ready());
        sim::PoolFailNth(1);
        EXPECT_EQ(DmaApplyConfig(fixture.card, &fixture.Settings().PciCfg), 0u);
        EXPECT_EQ(fixture.card->Dma.BlockCapacity, 0u);
    }
    for (TBool32 ignore : {FALSE, TRUE}) {
        SCOPED_TRACE(testing::Message() << "hardware errors, IgnoreHwErrors " << ignore);
        OneCard fixture(CardStage::kBuilt);
        ASSERT_TRUE(fixture.Ready());
        sim::hw::CardFaultScope fault(fixture.Model());
        fixture.Model().SetHardwareErrorBits(0x4);
        fixture.card->IgnoreHwErrors = ignore;
        EXPECT_EQ(DmaApplyConfig(fixture.card, &fixture.Settings().PciCfg), ignore ? 1u : 0u);
    }
}

TEST(DmaApplyConfig, CarriesTheLoopbackSetting) {
    for (TBool32 loopback : {TRUE, FALSE}) {
        SCOPED_TRACE(testing::Message() << "DmaLoopback " << loopback);
        OneCard fixture(CardStage::kBuilt);
        ASSERT_TRUE(fixture.Ready());
        // Has to be set before the configuration call, which is what carries it into the mode
        // register. The FALSE round checks that the bit is not set regardless.
        fixture.card->DmaLoopback = loopback;
        ASSERT_EQ(DmaApplyConfig(fixture.card, &fixture.Settings().PciCfg), 1u);
        EXPECT_EQ(CardShadowValue(fixture.card, DmaModeReg) & DmaModeLoopback, loopback ? DmaModeLoopback : 0u);
    }
}

// ---- the engine ----

TEST(DmaEngine, RunsWhileAnyStartIsOutstanding) {
    test::Watchdog watchdog(kBound);
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    CardObject* card = fixture.card;

    EXPECT_EQ(DmaEngineStart(card), 1u);
    EXPECT_EQ(card->Dma.FirstInterrupt, 1) << "the start marker arrived";
    EXPECT_EQ(DmaEngineStart(card), 1u);
    EXPECT_EQ(card->Dma.DmaRunCount, 2);
    // Zero here means that the engine was not stopped, not that the call failed; the count has
    // still dropped from 2 to 1.
    EXPECT_EQ(DmaEngineStop(card), 0u) << "one start is still outstanding";
    EXPECT_EQ(fixture.CardRegister(DmaControlReg), DmaControlRun | DmaControlIrqEnable);
    fixture.Model().RunSamples(8);
    EXPECT_TRUE(fixture.Model().Statistics().dma_running);
    EXPECT_EQ(DmaEngineStop(card), 1u);
    EXPECT_EQ(fixture.CardRegister(DmaControlReg) & DmaControlRun, 0u);
    EXPECT_EQ(card->Dma.Running, 0u);
    // The count must not fall below zero, or the next start would only bring it back to 0 and be
    // lost.
    EXPECT_EQ(DmaEngineStop(card), 0u) << "a stop without a start does nothing";
    EXPECT_EQ(card->Dma.DmaRunCount, 0);
}

TEST(DmaEngine, PowerHoldsKeepTheRunCount) {
    test::Watchdog watchdog(kBound);
    for (LONG starts : {2, 0}) {
        SCOPED_TRACE(testing::Message() << starts << " starts before the power-down");
        OneCard fixture;
        ASSERT_TRUE(fixture.Ready());
        CardObject* card = fixture.card;
        for (LONG i = 0; i < starts; ++i) DmaEngineStart(card);

        // Under the hold one stop halts the engine whatever the count and leaves the count alone.
        // Without it, the first of two starts would be taken back and the engine would run on.
        card->Dma.SuspendHold = 1;  // the power-down
        EXPECT_EQ(DmaEngineStop(card), starts > 0 ? 1u : 0u);
        DmaDisableInterrupts(card);
        card->Dma.SuspendHold = 0;
        EXPECT_EQ(card->Dma.DmaRunCount, starts);
        EXPECT_EQ(fixture.CardRegister(DmaControlReg), 0u);

        // Under this hold a start adds nothing to the count and consults it instead: with 2 the
        // run bit is set again, with 0 the call still returns 1 but the engine stays stopped.
        card->Dma.ResumeHold = 1;  // the power-up
        EXPECT_EQ(DmaWaitReady(card), 1u);
        EXPECT_EQ(DmaEngineStart(card), 1u);
        card->Dma.ResumeHold = 0;
        EXPECT_EQ(card->Dma.DmaRunCount, starts);
        EXPECT_EQ(fixture.CardRegister(DmaControlReg) & DmaControlRun, starts > 0 ? DmaControlRun : 0u)
            << "the engine runs again exactly when it ran before";
    }
}

TEST(DmaEngine, WaitReadyGivesUpWithoutTheReadyBit) {
    test::Watchdog watchdog(kBound);
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    sim::hw::CardFaultScope fault(fixture.Model());
    fixture.Model().SetFault(sim::hw::CardFault::kDmaNeverReady);
    EXPECT_EQ(DmaWaitReady(fixture.card), 0u);
    EXPECT_EQ(fixture.CardRegister(DmaControlReg) & DmaControlIrqEnable, 0u) << "interrupts stay disabled";
}

TEST(DmaReconfigure, MovesTheGeometryRewindsEveryChannelAndRestartsTheEngine) {
    test::Watchdog watchdog(kBound);
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    CardObject* card = fixture.card;
    Channel* output = fixture.Output(2);
    Channel* input = fixture.Input(5);
    ULONG rate = 0;
    const ChannelOpenRequest request = test::StereoOpenRequest();
    ASSERT_EQ(ChannelOpen(output, &request, &rate), 1);
    ASSERT_EQ(ChannelOpen(input, &request, &rate), 1);
    // Moves both pointers off their starting places, so that the rewind checked below cannot pass
    // by accident.
    output->RingPointer += 7;  // as a copy in progress leaves it
    input->RingPointer += 7;

    DmaEngineStart(card);
    DmaEngineStart(card);
    ULONG blocks = 64;
    EXPECT_EQ(DmaReconfigure(card, &blocks), 1u);
    EXPECT_EQ(blocks, 64u);
    EXPECT_EQ(card->Dma.DmaRunCount, 2);
    EXPECT_EQ(fixture.CardRegister(DmaControlReg), DmaControlRun | DmaControlIrqEnable);
    EXPECT_EQ(fixture.CardRegister(DmaBlockCountReg), 64u);
    EXPECT_EQ(fixture.card->Transport->RingLength, 64u * 16);
    // A ring now takes 64 blocks x 64 bytes = 4096 bytes. Output 2 has index 132 and so lies at
    // 132 x 4096 = 540672.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(output->RingAddress), Area(card) + output->DmaIndex * 64 * 64);
    EXPECT_EQ(output->RingPointer, output->RingAddress) << "output rewound";
    // The directions rewind to different places: an output to the start of its ring, an input 18
    // elements past it.
    EXPECT_EQ(input->RingPointer, input->RingAddress + 18) << "input rewound";

    blocks = 64;
    // Starting the engine raises an interrupt for the start marker, so an unchanged count shows
    // that it was not stopped and started again.
    const LONG interrupts = card->Irq.InterruptCount;
    EXPECT_EQ(DmaReconfigure(card, &blocks), 1u);
    EXPECT_EQ(card->Irq.InterruptCount, interrupts) << "the same count leaves the engine alone";
    ChannelClose(output);
    ChannelClose(input);
    DmaEngineStop(card);
    DmaEngineStop(card);
}

// The block area was freed or moved while a host still read it through a
// view in its process; now both refuse while the card counts a view.
TEST(DmaReconfigure, BlockAreaStaysWhileAProcessHasAView) {
    test::Watchdog watchdog(kBound);
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    CardObject* card = fixture.card;
    PEPROCESS host = sim::CreateProcess("asio host");
    PUCHAR area = Area(card);
    // Spans the whole capacity, not just the 16 blocks in use, so the view covers everything that
    // a free or a move would take away.
    const ULONG bytes = card->Dma.ChannelsPerArea * card->Dma.BlockCapacity * 64;
    ProcessMapping* views[ProcessMappingSlots] = {};
    {
        sim::ProcessScope in_host(host);
        views[0] = OsMapToProcess(area, bytes, PAGE_READWRITE);
        ASSERT_NE(views[0], nullptr);
        // Mapping and counting are separate steps: the card refuses to free or move the area
        // because of this count, so each view has to be reported to it.
        DmaViewMapped(card);
    }
    area[64] = 0x77;
    auto* seen = reinterpret_cast<volatile UCHAR*>(views[0]->UserAddress);
    EXPECT_EQ(seen[64], 0x77) << "the view shows the area";

    EXPECT_EQ(DmaAllocateBlocks(card, 512), 256u);
    EXPECT_EQ(Area(card), area);
    // 32 blocks would fit the present capacity, yet this is refused too, since a new count shifts
    // the rings under the host's view.
    ULONG blocks = 32;
    EXPECT_EQ(DmaReconfigure(card, &blocks), 0u);
    EXPECT_EQ(blocks, 16u) << "the count in force";
    EXPECT_EQ(card->Dma.BlockCount, 16u);
    EXPECT_EQ(DmaFreeCardBlocks(card), 0u);
    DmaFreeBlockAreas(card, card->Dma.AreaBus, card->Dma.AreaAddress, bytes);
    EXPECT_EQ(Area(card), area);
    EXPECT_EQ(sim::DmaCommonBuffersOutstanding(), 1u);

    {
        sim::ProcessScope in_host(host);
        // Unmap first, then report: if the count dropped earlier, the area could be freed while
        // the process still had it mapped.
        EXPECT_EQ(UnmapProcessMappings(views), 1u);
        DmaViewsReleased(card, 1);
    }
    EXPECT_EQ(views[0], nullptr);
    blocks = 32;
    EXPECT_EQ(DmaReconfigure(card, &blocks), 1u);
    EXPECT_EQ(card->Dma.BlockCount, 32u);
    sim::EndProcess(host);
}

TEST(UnmapProcessMappings, ReleasesInOrderUpToTheFirstEmptySlot) {
    OneCard fixture;
    ASSERT_TRUE(fixture.Ready());
    PEPROCESS host = sim::CreateProcess("asio host");
    {
        sim::ProcessScope in_host(host);
        ProcessMapping* views[ProcessMappingSlots] = {};
        // Slot 3 is left empty to make a gap before the view in slot 4.
        for (ULONG i : {0u, 1u, 2u, 4u}) views[i] = OsMapToProcess(Area(fixture.card), 4096, PAGE_READWRITE);
        EXPECT_EQ(UnmapProcessMappings(views), 1u);
        EXPECT_EQ(views[0], nullptr);
        EXPECT_EQ(views[2], nullptr);
        EXPECT_NE(views[4], nullptr) << "slot 3 was empty: the release stopped there";
        EXPECT_EQ(sim::ProcessViews(host).size(), 1u);
        // The view beyond the gap has to be released by hand, while its process is still the
        // current one.
        OsReleaseProcessMapping(&views[4]);
        EXPECT_EQ(UnmapProcessMappings(nullptr), 0u);
    }
    sim::EndProcess(host);
}

}  // namespace
