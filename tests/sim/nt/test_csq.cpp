// The cancel-safe queue: a driver's own queue behind the six callbacks,
// removals in order and by peek context or insertion context, cancellation
// of queued requests and of requests cancelled before they were queued, and
// a cancel racing a removal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "km/csq.h"
#include "nt/io_manager.h"
#include "support/test_support.h"
#include "wdm.h"

namespace {

struct DriverQueue;
// The six callbacks receive only the PIO_CSQ, so the owner pointer sits beside it: QueueOf steps
// from the csq member back to this header and from there to the DriverQueue.
struct QueueHeader {
    IO_CSQ csq;
    DriverQueue* owner;
};

// The driver's side: requests in arrival order under a spin lock.
struct DriverQueue {
    // Holds this object's own address, so the queue must stay where it was built; the atomics
    // below already rule out copying it.
    QueueHeader header{{}, this};
    IO_CSQ& csq = header.csq;
    KSPIN_LOCK lock = 0;
    std::deque<PIRP> irps;
    // True only between AcquireLock and ReleaseLock, and written only while the spin lock is held.
    bool locked = false;
    std::atomic<int> unlocked_calls{0};          // callbacks that ran without the lock
    std::vector<PIRP> cancelled;                 // handed to CsqCompleteCanceledIrp, in order
    PIO_CSQ_IRP_CONTEXT next_context = nullptr;  // the dispatch inserts with this context
    // A thread held at the gate before it takes the lock, so a test can act
    // while that thread is between two steps.
    std::atomic<PKTHREAD> gated{nullptr};
    // The gated thread adds one to at_gate on arrival and then spins until gate_open is set. Both
    // keep their values after use, so a test that uses the gate again must reset them first.
    std::atomic<bool> gate_open{false};
    std::atomic<int> at_gate{0};
};

DriverQueue& QueueOf(PIO_CSQ csq) { return *CONTAINING_RECORD(csq, QueueHeader, csq)->owner; }

// Counts a violation instead of failing on the spot; TearDown expects the total to be zero. The
// insert, remove and peek callbacks call it.
void CheckLocked(PIO_CSQ csq) {
    if (!QueueOf(csq).locked) QueueOf(csq).unlocked_calls.fetch_add(1);
}

VOID NTAPI InsertIrp(PIO_CSQ csq, PIRP irp) {
    CheckLocked(csq);
    QueueOf(csq).irps.push_back(irp);
}

VOID NTAPI RemoveIrp(PIO_CSQ csq, PIRP irp) {
    CheckLocked(csq);
    auto& irps = QueueOf(csq).irps;
    // The request must be in the queue: otherwise find gives end(), which erase does not accept.
    irps.erase(std::find(irps.begin(), irps.end(), irp));
}

// With a peek context: the next request of that file.
PIRP NTAPI PeekNextIrp(PIO_CSQ csq, PIRP irp, PVOID peek_context) {
    CheckLocked(csq);
    auto& irps = QueueOf(csq).irps;
    // A null irp starts at the oldest request, any other just after itself, and it must still be
    // queued. With a1, b1, a2, b2 queued, irp a1 and the peek context of file a, the scan starts
    // at b1 and returns a2.
    auto it = irp ? std::find(irps.begin(), irps.end(), irp) + 1 : irps.begin();
    for (; it != irps.end(); ++it)
        if (!peek_context || IoGetCurrentIrpStackLocation(*it)->FileObject == peek_context) return *it;
    return nullptr;
}

VOID NTAPI AcquireLock(PIO_CSQ csq, PKIRQL irql) {
    auto& queue = QueueOf(csq);
    // The wait comes before the spin lock is taken, so other threads can still lock the queue and
    // remove requests while this one is held.
    if (queue.gated.load() == KeGetCurrentThread()) {
        queue.at_gate.fetch_add(1);
        while (!queue.gate_open.load()) std::this_thread::yield();
    }
    KeAcquireSpinLock(&QueueOf(csq).lock, irql);
    QueueOf(csq).locked = true;
}

VOID NTAPI ReleaseLock(PIO_CSQ csq, KIRQL irql) {
    // Cleared before the release: done afterwards, it could wipe out the true that the next holder
    // has just set.
    QueueOf(csq).locked = false;
    KeReleaseSpinLock(&QueueOf(csq).lock, irql);
}

// Runs without the queue lock, so it makes no CheckLocked call. The tests read the cancelled list
// on the thread that cancelled, or after joining it. Completing the request runs Completed before
// IoCompleteRequest returns.
VOID NTAPI CompleteCanceledIrp(PIO_CSQ csq, PIRP irp) {
    QueueOf(csq).cancelled.push_back(irp);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS NTAPI DispatchRead(PDEVICE_OBJECT device, PIRP irp) {
    // The device extension holds just a pointer to the fixture's queue, hence the double
    // indirection.
    auto& queue = **static_cast<DriverQueue**>(device->DeviceExtension);
    // The request may already be completed when this returns, by a cancel or by another thread's
    // removal, so irp is not touched again and the answer is STATUS_PENDING in every case.
    IoCsqInsertIrp(&queue.csq, irp, queue.next_context);
    return STATUS_PENDING;
}

// Filled in by Completed; count shows a request that completed twice or not at all.
struct Completion {
    NTSTATUS status;
    BOOLEAN pending_returned;
    int count;
};

// The originator's routine keeps the IRP for the test.
NTSTATUS NTAPI Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto& completion = *static_cast<Completion*>(context);
    completion.status = irp->IoStatus.Status;
    completion.pending_returned = irp->PendingReturned;
    ++completion.count;
    // Stops completion processing here, so the IRP stays allocated until TearDown or the test
    // frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class CancelSafeQueue : public ::testing::Test {
protected:
    void SetUp() override {
        driver_ = sim::nt::CreateDriverObject(u"csqtest");
        driver_->MajorFunction[IRP_MJ_READ] = DispatchRead;
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(DriverQueue*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_),
                  STATUS_SUCCESS);
        *static_cast<DriverQueue**>(device_->DeviceExtension) = &queue_;
        // Must come before the first Send, since DispatchRead inserts into this queue.
        ASSERT_EQ(IoCsqInitialize(&queue_.csq, InsertIrp, RemoveIrp, PeekNextIrp, AcquireLock, ReleaseLock,
                                  CompleteCanceledIrp),
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(queue_.unlocked_calls.load(), 0) << "a queue callback ran without the driver's lock";
        // Frees what is still in the map, so a test that frees an IRP itself must also erase its
        // entry.
        for (auto& [irp, completion] : completions_) IoFreeIrp(irp);
        IoDeleteDevice(device_);
        sim::nt::DeleteDriverObject(driver_);
    }

    // Sends a read of `file` that the driver queues.
    PIRP Send(PFILE_OBJECT file, PIO_CSQ_IRP_CONTEXT context = nullptr, bool cancel_first = false) {
        PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_READ;
        next->FileObject = file;
        // References into a std::map survive later insertions, so this one can serve as the
        // completion context while more requests are sent.
        auto& completion = completions_[irp];
        completion = {};
        IoSetCompletionRoutine(irp, Completed, &completion, TRUE, TRUE, TRUE);
        // With no cancel routine set yet, IoCancelIrp only marks the IRP cancelled; IoCsqInsertIrp
        // finds the mark later.
        if (cancel_first) {
            EXPECT_FALSE(IoCancelIrp(irp)) << "no cancel routine before the queue has it";
        }
        // DispatchRead runs inside the IoCallDriver below and picks the context up from here.
        queue_.next_context = context;
        EXPECT_EQ(IoCallDriver(device_, irp), STATUS_PENDING);
        return irp;
    }
    // The driver finishes a request it took out of the queue.
    void Finish(PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    DriverQueue queue_;
    std::map<PIRP, Completion> completions_;
    // Only their addresses matter: PeekNextIrp compares them with the peek context.
    FILE_OBJECT file_a_{}, file_b_{};
};

TEST_F(CancelSafeQueue, RemoveNextTakesRequestsInOrderAndByPeekContext) {
    PIRP a1 = Send(&file_a_);
    PIRP b1 = Send(&file_b_);
    PIRP a2 = Send(&file_a_);
    PIRP b2 = Send(&file_b_);
    struct Row {
        const char* label;
        PVOID peek;
        PIRP expected;
    };
    // The order of the rows matters, as each takes its request out for good: after a1 and a2 are
    // gone, file a has nothing left and a null peek context finds b1, then b2.
    const Row rows[] = {
        {"first of file a", &file_a_, a1},         {"second of file a", &file_a_, a2},
        {"file a has no more", &file_a_, nullptr}, {"any file: the oldest left", nullptr, b1},
        {"any file: the next", nullptr, b2},       {"empty", nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        PIRP irp = IoCsqRemoveNextIrp(&queue_.csq, row.peek);
        EXPECT_EQ(irp, row.expected);
        if (!irp) continue;
        EXPECT_EQ(irp->CancelRoutine, nullptr) << "a removed request is no longer cancellable";
        EXPECT_FALSE(IoCancelIrp(irp));
        Finish(irp);
        EXPECT_EQ(completions_[irp].status, STATUS_SUCCESS);
        EXPECT_TRUE(completions_[irp].pending_returned) << "the queue marks what it holds pending";
    }
    EXPECT_TRUE(queue_.cancelled.empty());
}

TEST_F(CancelSafeQueue, RemoveIrpTakesTheRequestOfItsContextOnce) {
    // The queue writes to a context when its request goes in and when it leaves, so each must
    // outlive its request's stay in the queue.
    IO_CSQ_IRP_CONTEXT first{}, second{}, third{};
    PIRP irp1 = Send(&file_a_, &first);
    PIRP irp2 = Send(&file_a_, &second);
    PIRP irp3 = Send(&file_a_, &third);
    EXPECT_EQ(second.Irp, irp2);
    EXPECT_EQ(second.Csq, &queue_.csq);

    EXPECT_EQ(IoCsqRemoveIrp(&queue_.csq, &second), irp2);
    EXPECT_EQ(second.Irp, nullptr);
    EXPECT_EQ(IoCsqRemoveIrp(&queue_.csq, &second), nullptr) << "the context's request is gone already";
    Finish(irp2);
    EXPECT_EQ(queue_.irps, (std::deque<PIRP>{irp1, irp3})) << "the others keep their order";

    // A cancelled request's context no longer names it.
    EXPECT_TRUE(IoCancelIrp(irp3));
    EXPECT_EQ(third.Irp, nullptr);
    EXPECT_EQ(IoCsqRemoveIrp(&queue_.csq, &third), nullptr);
    EXPECT_EQ(IoCsqRemoveNextIrp(&queue_.csq, nullptr), irp1);
    Finish(irp1);
}

TEST_F(CancelSafeQueue, CancelTakesAQueuedRequestOutAndHandsItBack) {
    PIRP first = Send(&file_a_);
    PIRP middle = Send(&file_a_);
    PIRP last = Send(&file_a_);

    // The cancel routine runs on this thread inside IoCancelIrp, so the results can be checked at
    // once.
    EXPECT_TRUE(IoCancelIrp(middle));
    EXPECT_EQ(queue_.cancelled, std::vector<PIRP>{middle});
    EXPECT_EQ(completions_[middle].count, 1);
    EXPECT_EQ(completions_[middle].status, STATUS_CANCELLED);
    EXPECT_FALSE(IoCancelIrp(middle)) << "a second cancel finds no routine";
    EXPECT_EQ(queue_.cancelled.size(), 1u);

    EXPECT_EQ(IoCsqRemoveNextIrp(&queue_.csq, nullptr), first);
    EXPECT_EQ(IoCsqRemoveNextIrp(&queue_.csq, nullptr), last);
    EXPECT_EQ(IoCsqRemoveNextIrp(&queue_.csq, nullptr), nullptr);
    Finish(first);
    Finish(last);
}

TEST_F(CancelSafeQueue, ARequestCancelledBeforeInsertionGoesStraightBack) {
    IO_CSQ_IRP_CONTEXT context{};
    PIRP irp = Send(&file_a_, &context, /*cancel_first=*/true);
    // This checks the end state only; the request may have passed through InsertIrp and RemoveIrp
    // on the way.
    EXPECT_TRUE(queue_.irps.empty()) << "never queued";
    EXPECT_EQ(queue_.cancelled, std::vector<PIRP>{irp});
    EXPECT_EQ(completions_[irp].status, STATUS_CANCELLED);
    EXPECT_EQ(IoCsqRemoveIrp(&queue_.csq, &context), nullptr);
    EXPECT_EQ(IoCsqRemoveNextIrp(&queue_.csq, nullptr), nullptr);
}

// A cancel has taken the request's cancel routine but its routine waits for
// the queue lock: a removal in that moment must pass the request over (it
// is the cancel routine's), and the cancel routine then hands it back.
TEST_F(CancelSafeQueue, ARemovalPassesOverARequestWhoseCancelIsUnderWay) {
    test::Watchdog watchdog(std::chrono::seconds(30));
    enum class Removal { Next, ByContext };
    for (Removal removal : {Removal::Next, Removal::ByContext}) {
        SCOPED_TRACE(removal == Removal::Next ? "IoCsqRemoveNextIrp" : "IoCsqRemoveIrp");
        IO_CSQ_IRP_CONTEXT context{};
        // Queued ahead of the later request, so a removal in order meets the one being cancelled
        // first.
        PIRP irp = Send(&file_a_, &context);
        PIRP later = Send(&file_a_);
        // The previous round leaves the gate open and the count at 1, so both are reset before the
        // new thread starts.
        queue_.gate_open = false;
        queue_.at_gate = 0;
        std::thread canceller([&] {
            // Set by the canceller itself, so only its AcquireLock waits and the test thread's
            // removals go through.
            queue_.gated = KeGetCurrentThread();
            EXPECT_TRUE(IoCancelIrp(irp));
        });
        // A count of 1 means that IoCancelIrp has already taken the cancel routine and that
        // routine is waiting for the lock. Removing any earlier could win the request instead.
        ASSERT_TRUE(test::Eventually([&] { return queue_.at_gate.load() == 1; }));
        if (removal == Removal::Next) {
            EXPECT_EQ(IoCsqRemoveNextIrp(&queue_.csq, nullptr), later) << "the next request that can be had";
            Finish(later);
        } else {
            EXPECT_EQ(IoCsqRemoveIrp(&queue_.csq, &context), nullptr);
        }
        EXPECT_EQ(completions_[irp].count, 0);
        queue_.gate_open = true;
        canceller.join();
        queue_.gated = nullptr;
        EXPECT_EQ(completions_[irp].count, 1);
        EXPECT_EQ(completions_[irp].status, STATUS_CANCELLED);
        // The removal by context got nothing, so the later request is still queued and has to be
        // taken out and finished here.
        if (removal == Removal::ByContext) {
            EXPECT_EQ(IoCsqRemoveNextIrp(&queue_.csq, nullptr), later);
            Finish(later);
        }
        EXPECT_TRUE(queue_.irps.empty());
    }
}

// Cancels and removals going for the same request at once: exactly one of
// them gets it, and it completes exactly once (a second completion would
// bug-check).
TEST_F(CancelSafeQueue, CancelRacingARemovalHandsTheRequestToExactlyOne) {
    test::Watchdog watchdog(std::chrono::seconds(60));
    constexpr int kRounds = 500;
    int cancelled = 0;
    for (int round = 0; round < kRounds; ++round) {
        PIRP irp = Send(&file_a_);
        std::atomic<bool> go{false};
        std::thread canceller([&] {
            // Spins so that the cancel and the removal start as close together as possible.
            while (!go.load()) {}
            IoCancelIrp(irp);
        });
        go.store(true);
        PIRP taken = IoCsqRemoveNextIrp(&queue_.csq, nullptr);
        // Joined before anything is checked: when the removal returns null, the canceller may
        // still be completing the request.
        canceller.join();
        // If the removal won, a cancel that comes later finds no routine and leaves the request
        // alone, so it ends with STATUS_SUCCESS. A null result means the cancel won.
        if (taken) {
            ASSERT_EQ(taken, irp);
            Finish(taken);
        } else {
            ++cancelled;
        }
        ASSERT_EQ(completions_[irp].count, 1) << "round " << round;
        ASSERT_EQ(completions_[irp].status, taken ? STATUS_SUCCESS : STATUS_CANCELLED) << "round " << round;
        ASSERT_TRUE(queue_.irps.empty()) << "round " << round;
        // Freed and erased together, or TearDown would free the IRP a second time.
        IoFreeIrp(irp);
        completions_.erase(irp);
    }
    // The cancelled list grows over all rounds, so its size must equal the number of rounds the
    // cancel won.
    EXPECT_EQ(size_t(cancelled), queue_.cancelled.size());
}

}  // namespace
