// Target-device-change reports: what is recorded, the order of delivery and
// completion, and what the report routine refuses.
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/bugcheck.h"
#include "control/devicechange.h"
#include "wdm.h"

namespace {

const GUID kLevelsChanged = {0x1C2D3E4F, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// A notification with `custom_bytes` of data after the fixed part, inside a
// larger buffer whose tail must not reach the report.
struct Notification {
    // The whole buffer is first filled with 0xCC. Bytes copied from beyond Size would therefore
    // show up as 0xCC in a report.
    explicit Notification(size_t custom_bytes, uint8_t fill) : storage(256, 0xCC) {
        auto* n = get();
        n->Version = 1;
        // Size covers the fixed part plus the custom data. With 8-byte pointers the fixed part is
        // 36 bytes, so 13 custom bytes give 49. The 256-byte storage leaves room for at most 220.
        n->Size = USHORT(offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer) + custom_bytes);
        n->Event = kLevelsChanged;
        n->FileObject = nullptr;
        // An offset of -1 says that the custom data contains no name string.
        n->NameBufferOffset = -1;
        std::memset(n->CustomDataBuffer, fill, custom_bytes);
    }
    TARGET_DEVICE_CUSTOM_NOTIFICATION* get() {
        return reinterpret_cast<TARGET_DEVICE_CUSTOM_NOTIFICATION*>(storage.data());
    }
    // The length is read from the record's own Size field, so this is the exact byte sequence a
    // report should hold.
    std::vector<uint8_t> sent() { return {storage.begin(), storage.begin() + get()->Size}; }
    std::vector<uint8_t> storage;  // heap storage: aligned for the record
};

// What happened, in order, on whichever thread.
struct Trace {
    std::mutex lock;
    // The three vectors run in parallel: index i in each describes the same event. Add extends
    // them under one lock, which keeps them in step when threads differ.
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    std::vector<KIRQL> irqls;
    void Add(std::string event) {
        std::lock_guard guard(lock);
        events.push_back(std::move(event));
        threads.push_back(std::this_thread::get_id());
        irqls.push_back(KeGetCurrentIrql());
    }
};

// Passed as the callback's context by address, so it and the trace it points to must outlive the
// callback. The tests flush before these locals go out of scope.
struct Completion {
    Trace* trace;
    std::string name;
};

VOID NTAPI Completed(PVOID context) {
    auto* completion = static_cast<Completion*>(context);
    completion->trace->Add("done " + completion->name);
}

class DeviceChange : public ::testing::Test {
protected:
    void SetUp() override {
        // Flushing comes first: a report still queued from an earlier test could otherwise be
        // recorded after the clearing.
        sim::FlushDeviceChangeReports();
        sim::ClearDeviceChangeReports();
    }
    void TearDown() override {
        // This runs after the test body's locals are gone. A test whose subscriber or context
        // refers to its locals therefore flushes on its own as well.
        sim::FlushDeviceChangeReports();
        for (int id : subscriptions_) sim::UnsubscribeDeviceChange(id);
        sim::ClearDeviceChangeReports();
    }
    void Subscribe(sim::DeviceChangeSubscriber subscriber) {
        // The id is kept so that TearDown can unsubscribe; a subscription left behind would go on
        // calling a lambda whose captures no longer exist.
        subscriptions_.push_back(sim::SubscribeDeviceChange(std::move(subscriber)));
    }
    // Zeroed device objects are enough here, since the tests only compare their addresses.
    DEVICE_OBJECT pdo_{};
    DEVICE_OBJECT other_pdo_{};
    std::vector<int> subscriptions_;
};

TEST_F(DeviceChange, ReportsAreRecordedDeliveredAndCompletedInOrder) {
    Trace trace;
    Subscribe(
        [&](const sim::DeviceChangeReport& report) { trace.Add("first sees " + std::to_string(report.bytes.size())); });
    Subscribe([&](const sim::DeviceChangeReport& report) {
        trace.Add("second sees " + std::to_string(report.bytes.size()));
    });
    // The report sizes are 36, 40 and 49 bytes, different enough for the trace to tell the reports
    // apart. The fill bytes do the same for their contents.
    Notification a(0, 0), b(4, 0xB0), c(13, 0xC0);
    Completion done_a{&trace, "a"}, done_b{&trace, "b"}, done_c{&trace, "c"};
    ASSERT_EQ(IoReportTargetDeviceChangeAsynchronous(&pdo_, a.get(), Completed, &done_a), STATUS_SUCCESS);
    ASSERT_EQ(IoReportTargetDeviceChangeAsynchronous(&other_pdo_, b.get(), Completed, &done_b), STATUS_SUCCESS);
    ASSERT_EQ(IoReportTargetDeviceChangeAsynchronous(&pdo_, c.get(), Completed, &done_c), STATUS_SUCCESS);
    sim::FlushDeviceChangeReports();

    // One report is finished before the next begins: both subscribers see it in the order they
    // subscribed, and its completion callback follows. Three reports with two subscribers make
    // nine events.
    EXPECT_EQ(trace.events, (std::vector<std::string>{
                                "first sees 36",
                                "second sees 36",
                                "done a",
                                "first sees 40",
                                "second sees 40",
                                "done b",
                                "first sees 49",
                                "second sees 49",
                                "done c",
                            }));
    // The flush has returned, so no further events are expected while the vectors are read here.
    for (size_t i = 0; i < trace.threads.size(); ++i) {
        SCOPED_TRACE(trace.events[i]);
        EXPECT_NE(trace.threads[i], std::this_thread::get_id()) << "delivered on the worker thread";
        EXPECT_EQ(trace.irqls[i], PASSIVE_LEVEL);
    }
    auto reports = sim::DeviceChangeReports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].pdo, &pdo_);
    EXPECT_EQ(reports[1].pdo, &other_pdo_);
    EXPECT_EQ(reports[0].bytes, a.sent());
    // For b that is 40 of the 256 bytes in storage, so none of the 0xCC tail may appear.
    EXPECT_EQ(reports[1].bytes, b.sent()) << "exactly Size bytes";
    EXPECT_EQ(reports[2].bytes, c.sent());

    sim::ClearDeviceChangeReports();
    EXPECT_TRUE(sim::DeviceChangeReports().empty());
}

TEST_F(DeviceChange, UnsubscribedListenersHearNothingAndNoCallbackIsFine) {
    int heard = 0;
    int id = sim::SubscribeDeviceChange([&](const sim::DeviceChangeReport&) { ++heard; });
    Notification n(2, 1);
    ASSERT_EQ(IoReportTargetDeviceChangeAsynchronous(&pdo_, n.get(), nullptr, nullptr), STATUS_SUCCESS);
    // The flush has to precede the unsubscribing; otherwise the first report might still be
    // waiting when its listener is removed, and the count of 1 would depend on timing.
    sim::FlushDeviceChangeReports();
    sim::UnsubscribeDeviceChange(id);
    ASSERT_EQ(IoReportTargetDeviceChangeAsynchronous(&pdo_, n.get(), nullptr, nullptr), STATUS_SUCCESS);
    sim::FlushDeviceChangeReports();
    EXPECT_EQ(heard, 1);
    // Recording does not depend on listeners: both reports are kept, although only the first one
    // was heard.
    EXPECT_EQ(sim::DeviceChangeReports().size(), 2u);
}

TEST_F(DeviceChange, MalformedNotificationsAreRefused) {
    // Each row breaks one field. The version rows keep the valid size 40, and the size rows keep
    // version 1. The offsetof row is 35, one byte short of the smallest valid size.
    struct Row {
        const char* label;
        USHORT version;
        USHORT size;
    } rows[] = {
        {"version 0", 0, 40},
        {"version 2", 2, 40},
        {"size below the fixed part", 1, offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer) - 1},
        {"size 0", 1, 0},
    };
    Trace trace;
    Completion done{&trace, "refused"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Notification n(4, 0);
        n.get()->Version = row.version;
        n.get()->Size = row.size;
        EXPECT_EQ(IoReportTargetDeviceChangeAsynchronous(&pdo_, n.get(), Completed, &done), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(IoReportTargetDeviceChangeAsynchronous(&pdo_, nullptr, Completed, &done), STATUS_INVALID_PARAMETER);
    // Without the flush, an empty list could merely mean that a wrongly accepted report had not
    // been delivered yet.
    sim::FlushDeviceChangeReports();
    EXPECT_TRUE(sim::DeviceChangeReports().empty());
    EXPECT_TRUE(trace.events.empty()) << "no callback for a refused report";
}

TEST_F(DeviceChange, ReportsMayComeFromDispatchLevelButNotAbove) {
    Notification n(1, 7);
    KIRQL old_irql;
    KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
    // The status is stored and checked only after the IRQL is lowered, so no test assertion runs
    // at the raised level.
    NTSTATUS status = IoReportTargetDeviceChangeAsynchronous(&pdo_, n.get(), nullptr, nullptr);
    KeLowerIrql(old_irql);
    EXPECT_EQ(status, STATUS_SUCCESS);

    sim::ThrowOnBugCheck throw_on_bug_check;
    // This is level 3, the lowest one above DISPATCH_LEVEL, so the test sits right at the limit.
    KeRaiseIrql(DISPATCH_LEVEL + 1, &old_irql);
    try {
        IoReportTargetDeviceChangeAsynchronous(&pdo_, n.get(), nullptr, nullptr);
        // Reached only if the call returned normally, in which case the expected exception never
        // came.
        ADD_FAILURE() << "no bug check above DISPATCH_LEVEL";
    } catch (const sim::BugCheckError& error) {
        EXPECT_EQ(error.code, ULONG(IRQL_NOT_LESS_OR_EQUAL)) << error.what();
    }
    // The exception does not restore the IRQL, so it is lowered here. The next call then runs at
    // the original level, and its bug check can only come from the null device object.
    KeLowerIrql(old_irql);
    try {
        IoReportTargetDeviceChangeAsynchronous(nullptr, n.get(), nullptr, nullptr);
        ADD_FAILURE() << "no bug check without a physical device object";
    } catch (const sim::BugCheckError& error) {
        EXPECT_EQ(error.rule, "PNP_DETECTED_FATAL_ERROR") << error.what();
    }
    sim::FlushDeviceChangeReports();
    // The one report is the call made at DISPATCH_LEVEL; neither of the two that bug checked was
    // recorded.
    EXPECT_EQ(sim::DeviceChangeReports().size(), 1u);
}

}  // namespace
