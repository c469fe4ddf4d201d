// PCI configuration through the bus driver, the registry overrides, and the
// FPGA reset and re-init, over a stub bus driver whose physical device
// object answers configuration requests from a card model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "card/pci_config.h"
#include "control/card_model.h"
#include "control/pool.h"
#include "control/registry.h"
#include "control/time.h"
#include "kernel/card_model_fixture.h"
#include "nt/io_manager.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Drives the driver's configuration accesses, registry overrides and FPGA reset pair against a
// stub device object and checks both ends. Requests enter StubBus::Dispatch, pass through Answer,
// which logs them in arrival order before deciding their status, and end in the card model's
// configuration space. A test sets the stub's public fault fields before the call, then compares
// the log with the expected sequence and reads the model directly for the effect. The override
// tests add a registry key and their own driver globals. The reset tests add a built card and a
// manual clock, so that waits are measured in simulated time.
constexpr NTSTATUS kBusFailure = STATUS_DEVICE_CONFIGURATION_ERROR;
// The offsets up to 0x3C belong to the standard PCI header. The two link registers lie in the PCI
// Express capability, whose place differs between devices, so 0x64 and 0x68 hold for this card.
constexpr ULONG kCfgBar0 = 0x10, kCfgBar1 = 0x14, kCfgIntLine = 0x3C, kCfgCommand = 0x04, kCfgLinkCaps = 0x64,
                kCfgLinkCtrl = 0x68;

// One configuration request as the bus driver saw it.
struct Request {
    UCHAR minor;
    ULONG which_space, offset, length;
    std::vector<UCHAR> data;  // written bytes (writes only)
    // Simulated time at which the stub answered the request; the difference to an earlier NowNs
    // shows how long the code under test waited.
    uint64_t at_ns;
};

// The PCI bus driver of one function: IRP_MJ_PNP configuration requests are
// answered from the card model's configuration space. A (minor, offset)
// pair in `failing` fails with kBusFailure; `pend` completes requests later
// from another thread; `silent` completes without touching the status, as a
// bus driver that does not know the request.
class StubBus {
public:
    // The stub keeps a reference to the model, so the model must outlive it; the fixtures ensure
    // this by declaring the model first.
    explicit StubBus(sim::hw::CardModel& model) : model_(model) {
        driver_ = sim::nt::CreateDriverObject(u"h3stubpci");
        driver_->MajorFunction[IRP_MJ_PNP] = Dispatch;
        // The device extension has room for one pointer, back to this stub. Dispatch is static and
        // finds its object through it.
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(StubBus*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_),
                  STATUS_SUCCESS);
        *static_cast<StubBus**>(pdo_->DeviceExtension) = this;
    }
    ~StubBus() {
        // A completion thread may still be inside IoCompleteRequest after the waiting caller has
        // gone on, so the threads are joined before the devices they use are deleted.
        for (std::thread& thread : completions_) thread.join();
        if (filter_) {
            // IoDetachDevice takes the lower device, the one attached to. The filter must leave
            // the stack before it is deleted, or the physical device would keep a pointer to it.
            IoDetachDevice(pdo_);
            IoDeleteDevice(filter_);
        }
        IoDeleteDevice(pdo_);
        // The driver object goes last, because the devices were created on it.
        sim::nt::DeleteDriverObject(driver_);
    }
    // The device extensions hold this object's address, so a copy would share devices that still
    // lead back to the original and would delete them twice.
    StubBus(const StubBus&) = delete;
    StubBus& operator=(const StubBus&) = delete;

    PDEVICE_OBJECT Pdo() const { return pdo_; }
    // A filter above the function that counts what passes and sends it down.
    void AttachFilter() {
        // The filter is created on the same driver object, so its requests enter the same
        // Dispatch, which tells the two devices apart by comparing pointers.
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(StubBus*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter_),
                  STATUS_SUCCESS);
        *static_cast<StubBus**>(filter_->DeviceExtension) = this;
        // The call returns the device that was on top before. Getting pdo_ back shows that the
        // filter sits directly above the physical device.
        ASSERT_EQ(IoAttachDeviceToDeviceStack(filter_, pdo_), pdo_);
    }
    std::vector<Request> Writes() const { return Only(IRP_MN_WRITE_CONFIG); }
    std::vector<Request> Reads() const { return Only(IRP_MN_READ_CONFIG); }

    // Requests in the order Answer saw them, including those that then fail. Requests completed in
    // silent mode are not logged.
    std::vector<Request> log;
    std::set<std::pair<UCHAR, ULONG>> failing;
    bool pend = false;
    bool silent = false;
    // Counts passes through the filter, so it stays 0 when a request is sent straight to the
    // physical device or when no filter is attached.
    int filtered = 0;

private:
    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp) {
        StubBus& self = **static_cast<StubBus**>(device->DeviceExtension);
        if (device == self.filter_) {
            ++self.filtered;
            // Skipping the stack location lets the lower device see the same one, so the request's
            // parameters arrive unchanged without being copied.
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(self.pdo_, irp);
        }
        if (self.silent) {
            // The status is read before completion, because the request may already be freed once
            // IoCompleteRequest returns.
            const NTSTATUS status = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        // The answer is worked out here even when completion is delayed, so the log and the model
        // change on the caller's thread and the completion thread touches nothing but the request.
        const NTSTATUS status = self.Answer(irp);
        if (!self.pend) {
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        // The request must be marked before the thread starts, since the thread may complete it at
        // once. A marked request also obliges Dispatch to return STATUS_PENDING.
        IoMarkIrpPending(irp);
        self.completions_.emplace_back([irp, status] {
            // A delay in real time, not simulated time, that gives the caller time to receive
            // STATUS_PENDING and begin its wait before the completion arrives.
            std::this_thread::sleep_for(20ms);
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        });
        return STATUS_PENDING;
    }

    NTSTATUS Answer(PIRP irp) {
        const IO_STACK_LOCATION& stack = *IoGetCurrentIrpStackLocation(irp);
        const auto& p = stack.Parameters.ReadWriteConfig;
        Request request{stack.MinorFunction, p.WhichSpace, p.Offset, p.Length, {}, sim::NowNs()};
        auto* bytes = static_cast<UCHAR*>(p.Buffer);
        // The written bytes are copied, because the buffer belongs to the caller and need not
        // outlive the request.
        if (stack.MinorFunction == IRP_MN_WRITE_CONFIG) request.data.assign(bytes, bytes + p.Length);
        log.push_back(request);
        // Other PnP requests keep the status they came with, the rule for a driver that does not
        // handle a request.
        if (stack.MinorFunction != IRP_MN_READ_CONFIG && stack.MinorFunction != IRP_MN_WRITE_CONFIG)
            return irp->IoStatus.Status;
        // Decided after logging but before the model is touched: a failed write appears in the log
        // and leaves configuration space as it was.
        if (failing.count({stack.MinorFunction, p.Offset})) return kBusFailure;
        const ULONG moved = stack.MinorFunction == IRP_MN_READ_CONFIG ? model_.ReadConfig(p.Offset, bytes, p.Length)
                                                                      : model_.WriteConfig(p.Offset, bytes, p.Length);
        irp->IoStatus.Information = moved;
        // A transfer cut short by the model counts as a failure, so asking for 4 bytes and moving
        // 2 gives STATUS_INVALID_PARAMETER.
        return moved == p.Length ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }

    // Returns copies in log order, so a result taken earlier does not change when more requests
    // arrive.
    std::vector<Request> Only(UCHAR minor) const {
        std::vector<Request> only;
        for (const Request& request : log)
            if (request.minor == minor) only.push_back(request);
        return only;
    }

    sim::hw::CardModel& model_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    PDEVICE_OBJECT filter_ = nullptr;
    std::vector<std::thread> completions_;
};

// Reads the model without going through the bus, so it neither adds to the log nor meets an
// injected failure. The size must be at most 4; bytes not read stay zero, so a one-byte read of
// 0x2A yields 0x0000002A.
uint32_t ModelConfig(sim::hw::CardModel& model, uint32_t offset, uint32_t size) {
    uint32_t value = 0;
    model.ReadConfig(offset, &value, size);
    return value;
}

// A null message becomes a readable text, so a comparison with an unset message fails with output
// instead of reading through a null pointer.
std::u16string Text(PCWSTR text) { return text ? std::u16string(text) : u"(null)"; }

// --- configuration requests --------------------------------------------------

class PciCfgAccessTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: it is still alive while the stub's destructor joins
    // its completion threads.
    test::Watchdog watchdog_{30s};
    sim::hw::CardModel model_{test::SteppedCard()};
    StubBus bus_{model_};
};

// Offset 0 and length 4 are valid in each row, so the refusal can come from the named argument
// alone. The empty log shows that the check is made before a request is sent.
TEST_F(PciCfgAccessTest, RefusesAMissingDeviceOrBufferAndUnknownDirections) {
    ULONG buffer = 0;
    struct Row {
        const char* label;
        bool device, buffer;
        ULONG direction;
    } rows[] = {
        {"no device", false, true, PciCfgRead},
        {"no buffer", true, false, PciCfgWrite},
        {"direction 2", true, true, 2},
        {"direction all ones", true, true, 0xFFFFFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(PciCfg_Access(row.device ? bus_.Pdo() : nullptr, row.direction, row.buffer ? &buffer : nullptr, 0, 4),
                  STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(bus_.log.empty()) << "nothing reached the bus";
}

TEST_F(PciCfgAccessTest, ReadsAndWritesReachConfigurationSpaceThroughTheTopOfTheStack) {
    // The access is given the physical device, yet the request has to enter at the top of the
    // stack. One read and one write through the filter make the expected count 2.
    bus_.AttachFilter();
    ULONG ids = 0;
    ASSERT_EQ(PciCfg_Access(bus_.Pdo(), PciCfgRead, &ids, 0x00, 4), STATUS_SUCCESS);
    // The first configuration dword carries the vendor ID in its low 16 bits and the device ID in
    // its high 16 bits.
    EXPECT_EQ(ids, ULONG(NXK4_PCI_DEVICE_ID_A) << 16 | NXK4_PCI_VENDOR_ID);
    UCHAR line = 0x2A;
    ASSERT_EQ(PciCfg_Access(bus_.Pdo(), PciCfgWrite, &line, kCfgIntLine, 1), STATUS_SUCCESS);
    EXPECT_EQ(ModelConfig(model_, kCfgIntLine, 1), 0x2Au);

    EXPECT_EQ(bus_.filtered, 2) << "sent to the device attached on top";
    ASSERT_EQ(bus_.log.size(), 2u);
    EXPECT_EQ(bus_.log[0].minor, IRP_MN_READ_CONFIG);
    EXPECT_EQ(bus_.log[1].minor, IRP_MN_WRITE_CONFIG);
    for (const Request& request : bus_.log) EXPECT_EQ(request.which_space, ULONG(PCI_WHICHSPACE_CONFIG));
    EXPECT_EQ(bus_.log[1].offset, kCfgIntLine);
    EXPECT_EQ(bus_.log[1].length, 1u);
}

// With completion delayed, the driver call first returns STATUS_PENDING. The access must wait and
// hand back the status stored at completion, both for a success and for the failure injected at
// offset 0x08.
TEST_F(PciCfgAccessTest, WaitsForARequestTheBusCompletesLater) {
    bus_.pend = true;
    ULONG ids = 0;
    EXPECT_EQ(PciCfg_Access(bus_.Pdo(), PciCfgRead, &ids, 0x00, 4), STATUS_SUCCESS);
    EXPECT_EQ(ids & 0xFFFF, ULONG(NXK4_PCI_VENDOR_ID));
    bus_.failing.insert({IRP_MN_READ_CONFIG, 0x08});
    EXPECT_EQ(PciCfg_Access(bus_.Pdo(), PciCfgRead, &ids, 0x08, 1), kBusFailure) << "the request's final status";
}

TEST_F(PciCfgAccessTest, ARequestNobodyAnswersIsNotSupported) {
    // The stub completes the request with the status it arrived with, so the expected result rests
    // on what PciCfg_Access puts there before sending.
    bus_.silent = true;
    ULONG value = 0;
    EXPECT_EQ(PciCfg_Access(bus_.Pdo(), PciCfgRead, &value, 0x00, 4), STATUS_NOT_SUPPORTED);
}

// --- registry overrides and touch ----------------------------------------------

constexpr char16_t kOverridesParameters[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\h3pcicfg\\parameters";
// The registry control calls take a narrow path, while the driver's UNICODE_STRING needs UTF-16.
// Both constants must name the same key, or the values set by a test would not be the ones the
// driver looks up.
constexpr char kOverridesParametersUtf8[] =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\h3pcicfg\\parameters";

class PciCfgOverridesTest : public PciCfgAccessTest {
protected:
    // The key is deleted before it is created, so values left by an earlier test cannot act as
    // overrides here.
    PciCfgOverridesTest() : saved_globals_(g_DriverGlobals) {
        sim::RegDeleteTree(kOverridesParametersUtf8);
        sim::RegCreateKey(kOverridesParametersUtf8);
        // RtlInitUnicodeString stores a pointer and copies nothing, which works because the path
        // is a constant with static lifetime.
        RtlInitUnicodeString(&globals_.ParametersPath, kOverridesParameters);
        g_DriverGlobals = &globals_;
    }
    ~PciCfgOverridesTest() override {
        // The global pointer is put back before globals_ is destroyed, so it does not go on
        // pointing into a dead fixture.
        g_DriverGlobals = saved_globals_;
        sim::RegDeleteTree(kOverridesParametersUtf8);
    }
    void Set(const char* name, uint32_t value) { sim::RegSetDword(kOverridesParametersUtf8, name, value); }

    DriverGlobals globals_{};
    DriverGlobals* saved_globals_;
};

// The expected writes follow the offsets, not the order in which the values are set. Values are
// cut to the row's width: 0xABCD0003 in two bytes gives 03 00, and 0x000001FF in one byte gives
// FF. Link control is written twice, first with the override 0x0003, then with bits 0-1 cleared
// and bit 6 set, which gives 0x0040.
TEST_F(PciCfgOverridesTest, WritesTheLowBytesOfOverridableRowsThenSetsUpTheLink) {
    Set("pcicfg_LinkCtrl", 0x0003);                  // ASPM on: written, then replaced
    Set("pcicfg_PowerStatusControl", 0xABCD0003);    // two bytes: D3hot
    Set("pcicfg_PowerStatusControlBR", 0x000001FF);  // one byte
    Set("pcicfg_DeviceControl", 0xFFFFFFFF);         // no override
    Set("pcicfg_BAR0", 0x12340000);                  // a row without override
    Set("pcicfg_Command", 0x0000);                   // nor this one
    Set("pcicfg_Status", 0xFFFF0000);                // read-only
    ASSERT_EQ(PciCfg_ApplyRegistryOverrides(bus_.Pdo()), STATUS_SUCCESS);

    struct Write {
        ULONG offset;
        std::vector<UCHAR> data;
    } expected[] = {
        {0x44, {0x03, 0x00}},
        {0x46, {0xFF}},
        {kCfgLinkCtrl, {0x03, 0x00}},
        {kCfgLinkCtrl, {0x40, 0x00}},  // bits 0-1 clear, bit 6 set
    };
    const std::vector<Request> writes = bus_.Writes();
    ASSERT_EQ(writes.size(), std::size(expected));
    for (size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE("write " + std::to_string(i) + " at " + std::to_string(writes[i].offset));
        EXPECT_EQ(writes[i].offset, expected[i].offset);
        EXPECT_EQ(writes[i].data, expected[i].data);
    }
    EXPECT_EQ(ModelConfig(model_, kCfgLinkCtrl, 2), 0x0040u);
    // The write carried 0x0003, but the model keeps bit 3 by itself: 0x0003 | 0x0008 = 0x000B.
    EXPECT_EQ(ModelConfig(model_, 0x44, 2), 0x000Bu) << "D3hot, No_Soft_Reset kept";
    EXPECT_EQ(bus_.log.back().minor, IRP_MN_READ_CONFIG) << "link control is read back at the end";
    EXPECT_EQ(bus_.log.back().offset, kCfgLinkCtrl);
}

TEST_F(PciCfgOverridesTest, LinkControlThatCannotBeReadIsNotWritten) {
    const uint16_t aspm_on = 0x0003;
    // Set directly in the model, so this write is absent from the log and the check for no writes
    // still holds.
    ASSERT_EQ(model_.WriteConfig(kCfgLinkCtrl, &aspm_on, 2), 2u);
    // The link set-up changes single bits of the value it read. Without a valid read there is
    // nothing to base a write on, so the error has to end the step.
    bus_.failing.insert({IRP_MN_READ_CONFIG, kCfgLinkCtrl});
    EXPECT_EQ(PciCfg_ApplyRegistryOverrides(bus_.Pdo()), kBusFailure);
    EXPECT_TRUE(bus_.Writes().empty());
    EXPECT_EQ(ModelConfig(model_, kCfgLinkCtrl, 2), 0x0003u) << "left as it was";
}

TEST_F(PciCfgOverridesTest, TouchReadsEveryRowOfAtMostFourBytesAndWritesNothing) {
    ASSERT_EQ(PciCfg_Touch(bus_.Pdo()), STATUS_SUCCESS);
    const std::vector<Request> reads = bus_.Reads();
    // One row is longer than 4 bytes and is left out, hence the row count minus one.
    EXPECT_EQ(reads.size(), size_t(PciCfgRowCount) - 1) << "all rows but the whole header";
    for (const Request& read : reads) EXPECT_LE(read.length, 4u) << "at " << read.offset;
    EXPECT_TRUE(bus_.Writes().empty());
    bus_.failing.insert({IRP_MN_READ_CONFIG, kCfgBar1});
    EXPECT_EQ(PciCfg_Touch(bus_.Pdo()), kBusFailure);
}

// --- FPGA reset and re-init -------------------------------------------------------

sim::hw::CardModelParameters ResetCard() {
    sim::hw::CardModelParameters parameters = test::SteppedCard();
    // The reload lasts 100 ms of simulated time, well under the 2 s wait before re-init, so it has
    // ended when the configuration is written back.
    parameters.fpga_reload_ns = 100'000'000;
    return parameters;
}

// A built card (its object made, its code 1 as after a start) whose
// physical device object is the stub bus's, on a manual clock.
class FpgaResetTest : public ::testing::Test {
protected:
    FpgaResetTest() : card_(ground_, 0, ResetCard()), bus_(card_.model) {}
    void SetUp() override {
        ASSERT_EQ(card_.Build(), 1u);
        // Replaces the card's physical device with the stub, so configuration requests made for
        // this card land in bus_.log.
        card_.header.Pdo = bus_.Pdo();
        // A known message and code let a test tell a recorded failure from a call that recorded
        // nothing.
        card_.header.Status.InitMsg = u"InitAndStartCardInstance: Ok.";
        card_.header.Status.InitMinor = ic_Ok;
    }
    CardObject* Card() { return card_.card(); }
    InitStatus& Progress() { return card_.header.Status; }
    // Compares addresses without reading through the pointer, so it can be asked about a block
    // that has already been freed.
    bool Outstanding(const void* block) const {
        for (const sim::PoolBlock& b : sim::PoolOutstanding())
            if (b.address == block) return true;
        return false;
    }
    LONGLONG SystemTime() const {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        return now.QuadPart;
    }

    test::Watchdog watchdog_{60s};
    // Declared before the ground, the card and the bus, so the manual clock is in force while they
    // are built and torn down.
    sim::ManualClockScope clock_{sim::NowNs()};
    test::DriverGround ground_;
    test::ModelCard card_;
    StubBus bus_;
    sim::PoolFaultScope pool_faults_;
};

TEST_F(FpgaResetTest, ResetSavesWhatTheReloadClearsAndStartsTheReload) {
    // Taken before the reset, because the reload clears the BARs and the old value could not be
    // read from the model afterwards.
    const uint32_t bar0 = ModelConfig(card_.model, kCfgBar0, 4);
    ASSERT_NE(bar0, 0u);
    const LONGLONG before = SystemTime();
    ASSERT_EQ(hws_FpgaReset(Card()), ic_Ok);

    EXPECT_EQ(Card()->ResetPending, 1u);
    // Exact equality works because the clock is manual and stands still between the two readings;
    // 2 s is 20,000,000 units.
    EXPECT_EQ(Card()->ReInitNotBefore - before, FpgaReInitDelay) << "2 s in 100-ns units";
    EXPECT_TRUE(card_.model.FpgaReloading()) << "register 63 was written";
    const PciSavedConfig* saved = Card()->SavedPciConfig;
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->Bar0, bar0);
    EXPECT_EQ(saved->Bar1, uint32_t(card_.model.SecondWindowAddress()));
    EXPECT_EQ(ULONG(saved->IntLine), card_.Vector() & 0xFF);
    // Bits 1 and 2 of the PCI command register: memory space and bus mastering are both enabled.
    EXPECT_EQ(ULONG(saved->Command), 0x0006u);
    EXPECT_EQ(saved->LinkCaps, 0x00000C11u);
    EXPECT_EQ(ULONG(saved->LinkCtrl), 0x0000u);

    const ULONG order[] = {kCfgBar0, kCfgBar1, kCfgIntLine, kCfgLinkCaps, kCfgLinkCtrl, kCfgCommand};
    const std::vector<Request> reads = bus_.Reads();
    ASSERT_EQ(reads.size(), std::size(order));
    for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i].offset, order[i]) << "read " << i;
    EXPECT_TRUE(bus_.Writes().empty());
}

// The rows share one card, so each starts by clearing the previous row's init code and injected
// failure. InitMajor takes the NTSTATUS of the failed step, while InitMinor and InitCode take the
// driver's own code.
TEST_F(FpgaResetTest, AFailedStepIsRecordedAndFreesTheSavedConfiguration) {
    struct Row {
        const char* label;
        ULONG failing_read;  // 0: the allocation fails instead
        NTSTATUS status;
        const char16_t* message;
    } rows[] = {
        {"allocation", 0, STATUS_INSUFFICIENT_RESOURCES, u"hws_FpgaReset: AllocateMemory."},
        {"BAR0", kCfgBar0, kBusFailure, u"hws_FpgaReset: PciCfg_Read BAR0"},
        {"BAR1", kCfgBar1, kBusFailure, u"hws_FpgaReset: PciCfg_Read BAR1"},
        {"interrupt line", kCfgIntLine, kBusFailure, u"hws_FpgaReset: PciCfg_Read INTLINE"},
        {"link capabilities", kCfgLinkCaps, kBusFailure, u"hws_FpgaReset: PciCfg_Read LINKCAPS"},
        {"link control", kCfgLinkCtrl, kBusFailure, u"hws_FpgaReset: PciCfg_Read LINKCTRL"},
        {"command", kCfgCommand, kBusFailure, u"hws_FpgaReset: PciCfg_Read COMMAND"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Card()->InitCode = ic_Ok;
        bus_.failing.clear();
        // The count is taken per row before the call; equality afterwards shows that a failure at
        // a late step still gives the block back.
        const size_t blocks = sim::PoolOutstandingBlocks(TagZeroed);
        if (row.failing_read)
            bus_.failing.insert({IRP_MN_READ_CONFIG, row.failing_read});
        else
            sim::PoolFailTag(TagZeroed);

        EXPECT_EQ(hws_FpgaReset(Card()), ic_FpgaFailed);
        // The allocation failure is lifted right after the call, so it cannot reach the rows that
        // follow.
        sim::PoolResetFailures();
        EXPECT_EQ(Card()->InitCode, ic_FpgaFailed);
        EXPECT_EQ(Progress().InitMinor, ic_FpgaFailed);
        EXPECT_EQ(Progress().InitMajor, row.status);
        EXPECT_EQ(Text(Progress().InitMsg), row.message);
        EXPECT_EQ(Card()->SavedPciConfig, nullptr);
        EXPECT_EQ(sim::PoolOutstandingBlocks(TagZeroed), blocks) << "the saved configuration was not kept";
        EXPECT_EQ(Card()->ResetPending, 0u);
        EXPECT_FALSE(card_.model.FpgaReloading()) << "no reload after a failure";
    }
}

// A second reset before the re-init would have saved the registers the
// first reload cleared, and leaked the first block.
TEST_F(FpgaResetTest, ARepeatedResetKeepsTheConfigurationSavedBeforeTheFirstReload) {
    ASSERT_EQ(hws_FpgaReset(Card()), ic_Ok);
    const PciSavedConfig* first = Card()->SavedPciConfig;
    // A copy by value: the second reset is expected to keep the same block, so comparing through
    // the pointer alone would not show changed contents.
    const PciSavedConfig copy = *first;
    const size_t blocks = sim::PoolOutstandingBlocks(TagZeroed);
    const size_t reads = bus_.Reads().size();
    // 200 ms is past the 100 ms reload but short of the 2 s deadline, so the second reset comes
    // while the re-init is still due.
    sim::AdvanceClock(200'000'000);  // the reload has ended: the BARs read 0 now
    ASSERT_EQ(ModelConfig(card_.model, kCfgBar0, 4), 0u);

    const LONGLONG again = SystemTime();
    ASSERT_EQ(hws_FpgaReset(Card()), ic_Ok);
    EXPECT_EQ(Card()->SavedPciConfig, first);
    EXPECT_EQ(std::memcmp(Card()->SavedPciConfig, &copy, sizeof copy), 0);
    EXPECT_EQ(sim::PoolOutstandingBlocks(TagZeroed), blocks);
    EXPECT_EQ(bus_.Reads().size(), reads) << "nothing read again";
    EXPECT_EQ(Card()->ReInitNotBefore - again, FpgaReInitDelay) << "the wait starts again";
}

TEST_F(FpgaResetTest, ReInitWithoutAPendingResetAnswersMinus11AndChangesNothing) {
    CardObject* card = Card();
    const InitStatus progress = Progress();
    EXPECT_EQ(hws_FpgaReInit(card), ic_FpgaFailed);
    // Card() looks the object up again. A re-init that went ahead would have released it, as a
    // later test shows.
    EXPECT_EQ(Card(), card) << "the card object stays";
    EXPECT_EQ(card->InitCode, ic_Ok);
    EXPECT_EQ(Progress().InitMinor, progress.InitMinor);
    EXPECT_EQ(Text(Progress().InitMsg), Text(progress.InitMsg)) << "nothing recorded";
    EXPECT_TRUE(bus_.log.empty());
    EXPECT_FALSE(card_.model.FpgaReloading());
}

TEST_F(FpgaResetTest, ReInitWaitsTwoSecondsAndRecordsAFailedBarWrite) {
    struct Row {
        const char* label;
        ULONG failing_write;
        const char16_t* message;
    } rows[] = {
        {"BAR0", kCfgBar0, u"hws_FpgaReInit: PciCfg_Write BAR0"},
        {"BAR1", kCfgBar1, u"hws_FpgaReInit: PciCfg_Write BAR1"},
        {"interrupt line", kCfgIntLine, u"hws_FpgaReInit: PciCfg_Write INTLINE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        bus_.failing.clear();
        bus_.log.clear();
        // A failed re-init leaves the reset pending with no saved block. Clearing the flag makes
        // the next reset save the registers afresh instead of taking the repeated-reset path.
        Card()->ResetPending = 0;
        ASSERT_EQ(hws_FpgaReset(Card()), ic_Ok);
        const PciSavedConfig* saved = Card()->SavedPciConfig;
        const uint64_t reset_ns = sim::NowNs();
        // Only 500 ms of the 2 s pass here, so the re-init has to wait out the remaining 1.5 s
        // itself before its first write.
        sim::AdvanceClock(500'000'000);
        bus_.failing.insert({IRP_MN_WRITE_CONFIG, row.failing_write});

        EXPECT_EQ(hws_FpgaReInit(Card()), ic_FpgaFailed);
        const std::vector<Request> writes = bus_.Writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_GE(writes.front().at_ns - reset_ns, 2'000'000'000u) << "the first write waited for 2 s";
        EXPECT_EQ(writes.back().offset, row.failing_write) << "nothing written after the failure";
        EXPECT_EQ(Text(Progress().InitMsg), row.message);
        EXPECT_EQ(Progress().InitMinor, ic_FpgaFailed);
        EXPECT_EQ(Progress().InitMajor, kBusFailure);
        EXPECT_EQ(Card()->InitCode, ic_FpgaFailed);
        EXPECT_EQ(Card()->SavedPciConfig, nullptr);
        EXPECT_FALSE(Outstanding(saved)) << "the saved configuration was freed";
    }

    // Still pending, but nothing left to write back.
    EXPECT_EQ(hws_FpgaReInit(Card()), ic_FpgaFailed);
    EXPECT_EQ(Text(Progress().InitMsg), u"hws_FpgaReInit: NULL pointer to PCI Config.");
    // No bus request failed this time, so the recorded status is the one for the absent block, not
    // kBusFailure.
    EXPECT_EQ(Progress().InitMajor, STATUS_INVALID_PARAMETER);
}

TEST_F(FpgaResetTest, ReInitRestoresTheConfigurationThenReleasesTheCardBeforeIdentifyingIt) {
    const uint32_t bar0 = ModelConfig(card_.model, kCfgBar0, 4), bar1 = ModelConfig(card_.model, kCfgBar1, 4);
    ASSERT_EQ(hws_FpgaReset(Card()), ic_Ok);
    const PciSavedConfig* saved = Card()->SavedPciConfig;
    // The command write's failure does not stop the re-init; the
    // identification's does, after the card object was released.
    bus_.failing = {{IRP_MN_WRITE_CONFIG, kCfgCommand}, {IRP_MN_READ_CONFIG, 0x00}};

    EXPECT_EQ(hws_FpgaReInit(Card()), ic_FpgaFailed);
    // From here on the card object is gone, so the remaining checks go through the instance, the
    // header's status and the model.
    EXPECT_EQ(card_.instance.Card, nullptr) << "the card object was released";
    EXPECT_FALSE(Outstanding(saved));
    EXPECT_EQ(Text(Progress().InitMsg), u"hws_FpgaReInit: pcipnp_GetDeviceType");
    EXPECT_EQ(Progress().InitMinor, ic_FpgaFailed);
    EXPECT_EQ(Progress().InitMajor, kBusFailure);

    // The same order as the reads at reset. Command comes last, so memory decoding is turned on
    // after the BARs hold their addresses again. Its failed write is still in the log, which makes
    // six entries.
    const ULONG order[] = {kCfgBar0, kCfgBar1, kCfgIntLine, kCfgLinkCaps, kCfgLinkCtrl, kCfgCommand};
    const std::vector<Request> writes = bus_.Writes();
    ASSERT_EQ(writes.size(), std::size(order));
    for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].offset, order[i]) << "write " << i;
    EXPECT_EQ(ModelConfig(card_.model, kCfgBar0, 4), bar0);
    EXPECT_EQ(ModelConfig(card_.model, kCfgBar1, 4), bar1);
    EXPECT_EQ(ModelConfig(card_.model, kCfgIntLine, 1), card_.Vector() & 0xFF);
    EXPECT_EQ(card_.CardRegister(FpgaBuildReg), card_.model.Parameters().fpga_build)
        << "the register window answers again";
}

// Streams open anywhere in the driver: the reset would free channels in use.
TEST_F(FpgaResetTest, ResetReInitAndReloadAreRefusedWhileAnyCardHasAStreamOpen) {
    // A second card on the same driver ground. The calls below are made for the first card, whose
    // own stream count is zero, so the refusal must come from looking at both.
    test::ModelCard other(ground_, 1, ResetCard());
    ASSERT_EQ(other.Build(), 1u);
    other.card()->OpenStreams = 1;

    EXPECT_EQ(hws_FpgaReset(Card()), ic_InUse);
    EXPECT_EQ(CardReload(Card()), ic_InUse);
    Card()->ResetPending = 1;  // as if a reset had passed before the stream opened
    EXPECT_EQ(hws_FpgaReInit(Card()), ic_InUse);
    Card()->ResetPending = 0;
    EXPECT_EQ(Card()->InitCode, ic_Ok);
    EXPECT_EQ(Card()->SavedPciConfig, nullptr);
    EXPECT_TRUE(bus_.log.empty());
    EXPECT_FALSE(card_.model.FpgaReloading());

    other.card()->OpenStreams = 0;
    // The counterpart case: the other card is idle and the stream count of the card itself causes
    // the refusal.
    Card()->OpenStreams = 2;
    EXPECT_EQ(CardReload(Card()), ic_InUse) << "the card's own streams too";
    Card()->OpenStreams = 0;
}

TEST(CardReload, WithoutACardAnswersMinus11) {
    test::DriverGround ground;
    // A zeroed object that no card instance refers to: a non-null pointer is not enough, the card
    // must be known to the driver.
    CardObject card{};
    EXPECT_EQ(CardReload(nullptr), ic_FpgaFailed);
    EXPECT_EQ(CardReload(&card), ic_FpgaFailed) << "the driver has no card object";
    EXPECT_EQ(hws_FpgaReset(nullptr), ic_FpgaFailed);
    EXPECT_EQ(hws_FpgaReInit(nullptr), ic_FpgaFailed);
}

}  // namespace
