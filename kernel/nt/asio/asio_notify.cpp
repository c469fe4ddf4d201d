// ASIO buffer-switch notifications: the pended reads of a handle in its
// cancel-safe queue, the switch detection across the member cards of each
// device context, and the completion of one read per round.
//
// The ASIO device does buffered transfers: a read's record is built in the
// request's system buffer, which the I/O manager copies to the caller when
// the read completes with success.
#include "nt/asio/asio_notify.h"

#include "channel/channel.h"
#include "nt/asio/asio.h"

namespace {

constexpr ULONG NotificationReadBytes = sizeof(AsioNotificationRead);

AsioHandleContext* HandleOf(PIO_CSQ csq) { return CONTAINING_RECORD(csq, AsioHandleContext, Csq); }
PIRP IrpOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }

VOID NTAPI AsioCsqInsertIrp(PIO_CSQ csq, PIRP irp) {
    InsertTailList(&HandleOf(csq)->PendedReads, &irp->Tail.Overlay.ListEntry);
}

VOID NTAPI AsioCsqRemoveIrp(PIO_CSQ csq, PIRP irp) {
    UNREFERENCED_PARAMETER(csq);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
}

// The request after `irp` (the first when null); with a peek context, the
// first one from there on whose file object is that context.
PIRP NTAPI AsioCsqPeekNextIrp(PIO_CSQ csq, PIRP irp, PVOID peek_context) {
    PLIST_ENTRY head = &HandleOf(csq)->PendedReads;
    for (PLIST_ENTRY entry = irp ? irp->Tail.Overlay.ListEntry.Flink : head->Flink; entry != head;
         entry = entry->Flink) {
        PIRP next = IrpOf(entry);
        if (!peek_context || IoGetCurrentIrpStackLocation(next)->FileObject == peek_context) return next;
    }
    return nullptr;
}

VOID NTAPI AsioCsqAcquireLock(PIO_CSQ csq, PKIRQL irql) { KeAcquireSpinLock(&HandleOf(csq)->Lock, irql); }

VOID NTAPI AsioCsqReleaseLock(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&HandleOf(csq)->Lock, irql); }

VOID NTAPI AsioCsqCompleteCanceledIrp(PIO_CSQ csq, PIRP irp) {
    UNREFERENCED_PARAMETER(csq);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void CompleteRead(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_SOUND_INCREMENT);
}

// The card's place among the context's members, or -1.
LONG MemberIndex(const AsioDeviceContext* context, const CardObject* card) {
    for (ULONG i = 0; i < context->MemberCount && i < MaxCards; ++i)
        if (context->Members[i] == card) return LONG(i);
    return -1;
}

// How often the context's member cards changed the pairs they carry.
ULONG CarriedChanges(const AsioDeviceContext* context) {
    ULONG changes = 0;
    for (ULONG i = 0; context && i < context->MemberCount && i < MaxCards; ++i)
        if (const CardObject* member = context->Members[i]) changes += ULONG(member->CarriedChanges);
    return changes;
}

// Notes the first member's first switch after the start: the halves before
// it that the position already stands for. A switch into half 1 is the
// first half after the start's half 0, one into half 0 the second; under
// the context's lock.
void CountFirstSwitch(AsioClient* client, LONG served, ULONG half) {
    if (client->ServedHalvesKnown) return;
    client->ServedHalves = LONG(ULONG(served) - (half ? 1u : 2u));
    client->ServedHalvesKnown = 1;
}

// Buffers the position moves on by at a round: the first member's halves
// since the last round, at least one, and of the parity that brings the
// position's half (position / buffer size mod 2) to `index`. Halves a
// deferred pass took at once (a backlog) still move the position, so the
// host sees the gap instead of a stream that seems whole.
ULONG BuffersPassed(const AsioClient* client, LONG served, ULONG index) {
    ULONG passed = ULONG(served) - ULONG(client->ServedHalves);
    if (passed == 0 || passed > 0x7FFFFFFF) passed = 1;
    if ((passed & 1) != ((index ^ client->BufferIndex) & 1)) passed += 1;
    return passed;
}

// One card's switch in one context; the caller holds the context's lock.
// While a start waits (Starting), only a switch into half 0 stays recorded:
// the wait looks for that one, and a half-1 switch recorded instead would
// keep the card's flag set until the wait gave up.
//
// A round ends when every member switched once; a card that switches again
// before the others counts once, but its latest half and served count are
// kept. The round names the first member's latest half, the one its card
// completed last (an earlier one is the half the card works in again), and
// the position counts that card's halves up to the same switch, so index
// and position always agree. Both come from what the card's own pass
// recorded here: another card's deferred procedure may be counting a half
// it has not reported yet.
void DetectSwitch(AsioDeviceContext* context, CardObject* card) {
    if (context->DisarmCount != 0 || MemberIndex(context, card) < 0) return;
    const ULONG number = card->CardNumber;
    if (number >= MaxCards) return;
    const ULONG half = ULONG(card->Irq.BufferHalf) & 1;
    const LONG served = card->Irq.ServedHalves;
    if (context->Starting) {
        if (!context->Switched[number] && half == 0) {
            context->Switched[number] = 1;
            context->SwitchedHalf[number] = half;
            context->SwitchedServed[number] = served;
            ++context->SwitchedCount;
        }
        return;
    }
    context->SwitchedHalf[number] = half;
    context->SwitchedServed[number] = served;
    if (!context->Switched[number]) {
        context->Switched[number] = 1;
        ++context->SwitchedCount;
    }
    AsioClient* client = context->Owner;
    const ULONG first = context->Members[0]->CardNumber;
    const bool counting = client && client->Running && client->Started;
    if (counting && card == context->Members[0]) CountFirstSwitch(client, served, half);
    if (context->SwitchedCount != context->MemberCount) return;

    const ULONG index = first < MaxCards ? context->SwitchedHalf[first] : 0;
    const LONG first_served = first < MaxCards ? context->SwitchedServed[first] : 0;
    for (ULONG i = 0; i < context->MemberCount; ++i) {
        const ULONG member = context->Members[i]->CardNumber;
        if (member < MaxCards) context->Switched[member] = 0;
    }
    context->SwitchedCount = 0;

    if (!counting) return;
    CountFirstSwitch(client, first_served, index);
    client->SwitchTime = OsGetTimeNs();
    client->SamplePosition += ULONG64(BuffersPassed(client, first_served, index)) * client->CurrentBufferSize;
    client->ServedHalves = first_served;
    CompleteAsioNotification(client, index);
}

}  // namespace

void ShiftEmulatedHalves(AsioDeviceSlot* slots, ULONG count, ULONG half, ULONG samples, EmulationShift shift) {
    static constexpr ULONG ActiveBits[2] = {AsioSlotLeftActive, AsioSlotRightActive};
    for (ULONG i = 0; slots && i < count; ++i) {
        const AsioDeviceSlot& slot = slots[i];
        if (!slot.Record || slot.Record->SampleType != AsioSampleTypeInt32Lsb24) continue;
        for (ULONG side = 0; side < 2; ++side) {
            PULONG words = slot.Half[2 * side + (half & 1)];
            if (!(slot.Flags & ActiveBits[side]) || !words) continue;
            if (shift == EmulationShift::kLeft)
                for (ULONG s = 0; s < samples; ++s) words[s] <<= 8;
            else
                for (ULONG s = 0; s < samples; ++s) words[s] >>= 8;
        }
    }
}

void SilenceUncarriedInputs(AsioDeviceSlot* slots, ULONG count, ULONG samples) {
    static constexpr ULONG ActiveBits[2] = {AsioSlotLeftActive, AsioSlotRightActive};
    for (ULONG i = 0; slots && i < count; ++i) {
        const AsioDeviceSlot& slot = slots[i];
        if (!slot.Record || !slot.Record->Pair || ChannelCarried(slot.Record->Pair)) continue;
        for (ULONG side = 0; side < 2; ++side) {
            if (!(slot.Flags & ActiveBits[side])) continue;
            for (ULONG half = 0; half < 2; ++half)
                if (PULONG words = slot.Half[2 * side + half]) RtlZeroMemory(words, SIZE_T(samples) * sizeof(ULONG));
        }
    }
}

void AsioHandleContextInit(AsioHandleContext* handle, PFILE_OBJECT file) {
    handle->FileObject = file;
    InitializeListHead(&handle->PendedReads);
    KeInitializeSpinLock(&handle->Lock);
    IoCsqInitialize(&handle->Csq, AsioCsqInsertIrp, AsioCsqRemoveIrp, AsioCsqPeekNextIrp, AsioCsqAcquireLock,
                    AsioCsqReleaseLock, AsioCsqCompleteCanceledIrp);
}

NTSTATUS AsioPendRead(PIRP irp, PIO_STACK_LOCATION stack) {
    auto* handle = stack->FileObject ? static_cast<AsioHandleContext*>(stack->FileObject->FsContext) : nullptr;
    if (!handle) return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG length = stack->Parameters.Read.Length;
    if (length < sizeof(AsioNotificationHeader)) return STATUS_BUFFER_TOO_SMALL;
    auto* header = static_cast<AsioNotificationHeader*>(irp->AssociatedIrp.SystemBuffer);
    if (!header) return STATUS_INVALID_PARAMETER;
    header->Kind = AsioNotificationKind;
    header->PayloadSize = length - ULONG(sizeof(AsioNotificationHeader));
    header->RequestTag = 0;
    IoCsqInsertIrp(&handle->Csq, irp, nullptr);  // marks it pending
    return STATUS_PENDING;
}

void FlushAsioReadQueue(PFILE_OBJECT file) {
    PAGED_CODE();
    if (!file || !file->FsContext) return;
    // The clients of the handle are closed or detached from it already
    // (CLEANUP), so no switch reaches this queue any more.
    auto* handle = static_cast<AsioHandleContext*>(file->FsContext);
    file->FsContext = nullptr;

    while (PIRP irp = IoCsqRemoveNextIrp(&handle->Csq, nullptr)) CompleteRead(irp, STATUS_CANCELLED, 0);
    ExFreePoolWithTag(handle, TagSmall);
}

ULONG CompleteAsioNotification(AsioClient* client, ULONG buffer_index) {
    if (!client) return 0;
    buffer_index &= 1;
    // The position and the time it was reached go together: this switch's
    // own time (the start's for position 0), as hosts align other media by
    // the pair.
    client->ReportedTime = client->SwitchTime;
    client->BufferIndex = buffer_index;
    AsioHandleContext* handle = client->HandleContext;
    if (!handle) return 0;
    PIRP irp = IoCsqRemoveNextIrp(&handle->Csq, handle->FileObject);
    if (!irp) return 0;  // no read pended: this switch is not reported

    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    if (length < NotificationReadBytes) {
        CompleteRead(irp, STATUS_BUFFER_TOO_SMALL, 0);
        return 0;
    }

    AsioNotificationRead record{};
    record.Header.Kind = AsioNotificationKind;
    record.Header.PayloadSize = sizeof(AsioNotification);
    record.Header.RequestTag = 0;
    record.Notification.Client = client->Handle;
    record.Notification.BufferIndex = buffer_index;
    record.Notification.Cookie = client->Cookie;
    record.Notification.SamplePosition = client->SamplePosition;
    record.Notification.SystemTimeNs = client->ReportedTime;
    AsioDeviceContext* context = client->Context;
    if (context && InterlockedExchange(reinterpret_cast<volatile LONG*>(&context->RateChanged), 0) != 0) {
        client->SampleRate = context->NewRate;
        record.Notification.RateChanged = 1;
    }
    record.Notification.SampleRate = client->SampleRate;
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &record, sizeof record);

    // The card records nothing into the rings of pairs its clock mode does
    // not carry, so their silence is written once, when the pairs carried
    // change, and not at every switch.
    const ULONG changes = CarriedChanges(client->Context);
    if (!client->UncarriedSilent || client->SilencedChanges != changes) {
        SilenceUncarriedInputs(client->InputSlots, client->InputSlotCount, client->CurrentBufferSize);
        client->SilencedChanges = changes;
        client->UncarriedSilent = 1;
    }
    // 24-bit input samples become the left-justified 32-bit integers the host was offered.
    if (client->EmuAsioFormat18)
        ShiftEmulatedHalves(client->InputSlots, client->InputSlotCount, buffer_index, client->CurrentBufferSize,
                            EmulationShift::kLeft);

    if (client->Running)
        CompleteRead(irp, STATUS_SUCCESS, NotificationReadBytes);
    else
        CompleteRead(irp, STATUS_INVALID_DEVICE_STATE, 0);
    return 1;
}

void AsioBufferSwitchNotify(CardObject* card) {
    ListHead* list = g_AsioContextList;
    if (!card || !list) return;
    KIRQL list_irql;
    KeAcquireSpinLock(&list->Lock, &list_irql);
    // The contexts are walked in place: the list lock keeps every linked
    // item alive, and retired (closing) contexts take no part.
    for (PLIST_ENTRY entry = list->Links.Flink; entry != &list->Links; entry = entry->Flink) {
        ListItemHeader* item = CONTAINING_RECORD(entry, ListItemHeader, Links);
        if (!(item->Flags & ListItemValid)) continue;
        auto* context = reinterpret_cast<AsioDeviceContext*>(item + 1);
        if (!context->Lock) continue;
        KIRQL irql;
        KeAcquireSpinLock(context->Lock, &irql);
        DetectSwitch(context, card);
        KeReleaseSpinLock(context->Lock, irql);
    }
    KeReleaseSpinLock(&list->Lock, list_irql);
}
