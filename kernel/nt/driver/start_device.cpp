// Device start: the card instance with its card number and registry key,
// the hardware resources, and the staged start of the card with its
// progress record in the control interface's State key.
#include "card/card.h"
#include "card/card_life.h"
#include "midi/midi.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/device_header.h"
#include "nt/driver/device_start.h"
#include "nt/driver/dispatch.h"
#include "nt/driver/driver_globals.h"
#include "nt/driver/interrupt.h"
#include "nt/driver/timer.h"
#include "os/os.h"
#include "settings/registry.h"
#include "shared/card_init_code.h"

namespace {

// Starts one card in a chain, from StartDevice through CreateNewCardInstance to
// InitAndStartCardInstance and InitAudio, all under StartMutex. An instance is first numbered,
// linked into the driver's sorted list and given a registry path, then filled with the translated
// PnP resources, and only then gets its card object, audio interfaces and interrupt. The device
// header's InitStatus travels along: steps advance InitStage, and Fail records the status and
// message that end a start. A firmware mismatch is no failure but a reduced start without
// StartCard or an interrupt.
constexpr USHORT KeyPathBytes = 255 * sizeof(WCHAR);

// The lowest card number no instance uses, and the instance it goes
// before (null: append after `last`).
ULONG FreeCardNumber(CardInstance* head, CardInstance** before, CardInstance** last) {
    ULONG number = 0;
    *last = nullptr;
    CardInstance* at = head;
    // The list is sorted by number, so the walk stops at the first gap. With cards 0, 1 and 3,
    // number reaches 2, `before` becomes card 3 and `last` card 1. With 0 to 7 all in use the
    // result is 8, which CreateCardInstance refuses.
    for (; at && at->Number <= number; at = at->Next) {
        if (at->Number == number) ++number;
        *last = at;
    }
    *before = at;
    return number;
}

// Both neighbours must come from FreeCardNumber on the unchanged list, or the order by number that
// its search relies on is lost. A null `last` makes the instance the new head.
void LinkCardInstance(DriverGlobals* globals, CardInstance* instance, CardInstance* before, CardInstance* last) {
    instance->Next = before;
    instance->Prev = last;
    if (before) before->Prev = instance;
    if (last)
        last->Next = instance;
    else
        globals->CardInstances = instance;
}

// Card 2 gets the driver's parameters path followed by "\card2". On failure a partly built KeyPath
// stays in the instance, and the caller's FreeCardInstance releases it.
NTSTATUS BuildKeyPath(const DriverGlobals* globals, CardInstance* instance) {
    NTSTATUS status = OsStringAlloc(&instance->KeyPath, KeyPathBytes);
    if (NT_SUCCESS(status)) status = RtlAppendUnicodeStringToString(&instance->KeyPath, &globals->ParametersPath);
    if (NT_SUCCESS(status)) status = RtlAppendUnicodeToString(&instance->KeyPath, u"\\card");
    WCHAR digits[12];
    // Length starts at 0 and MaximumLength is 24 bytes: twelve characters, enough for the ten
    // digits of the largest ULONG.
    UNICODE_STRING number = {0, sizeof digits, digits};
    if (NT_SUCCESS(status)) status = RtlIntegerToUnicodeString(instance->Number, 10, &number);
    if (NT_SUCCESS(status)) status = RtlAppendUnicodeStringToString(&instance->KeyPath, &number);
    if (!NT_SUCCESS(status)) return status;
    // OsStringAlloc leaves room beyond MaximumLength for the terminator.
    instance->KeyPath.Buffer[instance->KeyPath.Length / sizeof(WCHAR)] = 0;
    HANDLE key;
    status = CreateKey(nullptr, instance->KeyPath.Buffer, &key);
    if (NT_SUCCESS(status)) ZwClose(key);
    return status;
}

// Returns the status it was given, so a caller can report and leave in one statement. InitMinor is
// not touched here; a caller with a code to report stores it first.
NTSTATUS Fail(DeviceHeader* header, NTSTATUS status, PCWSTR message) {
    header->Status.InitMajor = status;
    header->Status.InitMsg = message;
    ReportInitProgress(header);
    return status;
}

}  // namespace

NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    PAGED_CODE();
    UNREFERENCED_PARAMETER(irp);
    DriverGlobals* globals = g_DriverGlobals;
    // Held for the whole start: two starts at once could otherwise pick the same free number and
    // link at the same place in the list.
    if (!NT_SUCCESS(KeWaitForSingleObject(&globals->StartMutex, Executive, KernelMode, FALSE, nullptr)))
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = CreateNewCardInstance(device, resources);
    KeReleaseMutex(&globals->StartMutex, FALSE);
    return status;
}

NTSTATUS CreateNewCardInstance(PDEVICE_OBJECT device, PRESOURCELIST resources) {
    PAGED_CODE();
    DeviceHeader* header = DeviceHeaderOf(device);
    InitStatus& progress = header->Status;
    NTSTATUS status = CreateCardInstance(device);
    // Counted before the result is checked, so a failed stage is included in the reported number.
    ++progress.InitStage;
    if (!NT_SUCCESS(status)) return Fail(header, status, u"CreateCardInstance FAILED.");

    CardInstance* instance = header->Instance;
    // A missing resource list is passed on as null and refused there, so `resources` is known to
    // be non-null at the AddRef below.
    status = ParsePnpResources(resources ? resources->TranslatedList() : nullptr, instance);
    ++progress.InitStage;
    progress.CardId = instance->Number;
    if (!NT_SUCCESS(status)) return Fail(header, status, u"CreateNewCardInstance: Invalid PnP Resource Configuration.");

    // This reference belongs to the pointer stored in the instance; FreeCardInstance releases it.
    resources->AddRef();
    instance->Resources = resources;
    LONG code = ic_Ok;
    return InitAndStartCardInstance(instance, &code);
}

NTSTATUS CreateCardInstance(PDEVICE_OBJECT device) {
    PAGED_CODE();
    DriverGlobals* globals = g_DriverGlobals;
    DeviceHeader* header = DeviceHeaderOf(device);
    CardInstance* before;
    CardInstance* last;
    const ULONG number = FreeCardNumber(globals->CardInstances, &before, &last);
    if (number >= MaxCardNumbers) return STATUS_UNSUCCESSFUL;  // every per-card table is full

    auto* instance =
        static_cast<CardInstance*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CardInstance), TagCardInstance));
    if (!instance) return STATUS_UNSUCCESSFUL;
    // FreeCardInstance tests pointers and counts to see what there is to undo, so an instance that
    // fails early must read as empty.
    RtlZeroMemory(instance, sizeof *instance);
    // Balanced by the ObDereferenceObject in FreeCardInstance.
    ObReferenceObject(device);
    instance->Fdo = device;
    instance->Number = number;
    instance->Header = header;
    KeInitializeSpinLock(&instance->InterruptLock);
    KeInitializeDpc(&instance->CardDpc, CardDpc, header->Pdo);
    // Linked before the first step that can fail, since FreeCardInstance unlinks. CardIsr also
    // accepts only a context found in this list.
    LinkCardInstance(globals, instance, before, last);

    NTSTATUS status = BuildKeyPath(globals, instance);
    if (!NT_SUCCESS(status)) {
        FreeCardInstance(instance);
        return status;
    }
    FillCardHeader(header, instance);
    return STATUS_SUCCESS;
}

// Reads only the first full descriptor of the list. Nothing is undone on failure: windows mapped
// so far stay recorded in the instance for FreeCardInstance to unmap.
NTSTATUS ParsePnpResources(PCM_RESOURCE_LIST translated, CardInstance* instance) {
    PAGED_CODE();
    if (!translated || translated->Count == 0) return STATUS_DEVICE_CONFIGURATION_ERROR;
    const CM_PARTIAL_RESOURCE_LIST& partial = translated->List[0].PartialResourceList;
    for (ULONG i = 0; i < partial.Count; ++i) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = partial.PartialDescriptors[i];
        switch (d.Type) {
        case CmResourceTypePort:
            if (instance->PortCount >= InstancePortSlots) return STATUS_DEVICE_CONFIGURATION_ERROR;
            instance->PortStart[instance->PortCount] = ULONGLONG(d.u.Port.Start.QuadPart);
            instance->PortLength[instance->PortCount] = d.u.Port.Length;
            ++instance->PortCount;
            break;
        case CmResourceTypeInterrupt: {
            const ULONG n = instance->InterruptCount;
            if (n >= InstanceInterruptSlots) return STATUS_DEVICE_CONFIGURATION_ERROR;
            instance->InterruptVector[n] = d.u.Interrupt.Vector;
            instance->InterruptLevel[n] = d.u.Interrupt.Level;
            instance->InterruptAffinity[n] = d.u.Interrupt.Affinity;
            instance->InterruptFlags[n] = d.Flags;
            ++instance->InterruptCount;
            break;
        }
        case CmResourceTypeMemory: {
            const ULONG n = instance->MemoryCount;
            if (n >= InstanceMemorySlots) return STATUS_DEVICE_CONFIGURATION_ERROR;
            PVOID base = MmMapIoSpace(d.u.Memory.Start, d.u.Memory.Length, MmNonCached);
            if (!base) return STATUS_INVALID_ADDRESS;
            // Base, length and count are stored straight after mapping, so a bad descriptor later
            // in the list does not leak this window.
            instance->MemoryBase[n] = base;
            instance->MemoryLength[n] = d.u.Memory.Length;
            instance->MemoryFlags[n] = d.Flags;
            ++instance->MemoryCount;
            break;
        }
        default: break;
        }
    }
    // Port ranges are collected above, yet a single one fails the start. Exactly one interrupt and
    // one or two memory windows are required, which lets InitAndStartCardInstance use entry 0 of
    // both tables unchecked.
    if (instance->InterruptCount != 1 || instance->MemoryCount < 1 || instance->MemoryCount > 2 ||
        instance->PortCount != 0)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    return STATUS_SUCCESS;
}

NTSTATUS InitAndStartCardInstance(CardInstance* instance, LONG* code) {
    PAGED_CODE();
    DeviceHeader* header = instance->Header;
    InitStatus& progress = header->Status;
    *code = ic_Ok;

    CardResources resources{};
    resources.ProductInfo = &progress.ProductInfo;
    resources.InterruptVector = instance->InterruptVector[0];
    resources.MemoryCount = instance->MemoryCount < 2 ? instance->MemoryCount : 2;
    resources.MemoryBase[0] = static_cast<PUCHAR>(instance->MemoryBase[0]);
    resources.MemoryBase[1] = resources.MemoryCount > 1 ? static_cast<PUCHAR>(instance->MemoryBase[1]) : nullptr;
    // The neighbours in number order; either card may be null if that instance has no card object.
    CardObject* previous = instance->Prev ? instance->Prev->Card : nullptr;
    CardObject* next = instance->Next ? instance->Next->Card : nullptr;
    const ULONG built = InitOsIndependent(&instance->Card, previous, next, instance->Number, &resources, instance);
    CardObject* card = instance->Card;
    if (built && card) card->InitCode = ic_Ok;

    progress.InitMinor = *code;
    ++progress.InitStage;
    progress.CardId = instance->Number;
    if (!built || !card) return Fail(header, STATUS_NO_MEMORY, u"InitAndStartCardInstance: InitOsIndependent FAILED.");

    WriteInterfaceStateValue(&header->InterfaceLink, u"ProductInfo", REG_BINARY, &progress.ProductInfo,
                             sizeof(PRODUCT_INFO));
    // Running is cleared before Starting is set, and the end of a full start clears Starting
    // before setting Running, so these steps do not show both at once.
    CardClearRegBits(card, CardCtrlReg, CardCtrlRunning);
    CardSetRegBits(card, CardCtrlReg, CardCtrlStarting);

    // AcceptAnyRevId wins over both conditions, even a forced upload.
    if (!card->AcceptAnyRevId && (progress.IdentResult == IdentRevisionMismatch || card->ForceFwUpload)) {
        *code = ic_FirmwareUpdate;
        progress.InitMinor = ic_FirmwareUpdate;
        card->InitCode = ic_FirmwareUpdate;
        // Makes up for the interrupt stage this route skips: by the increments in these functions,
        // a full start and a firmware-update start both end six stages past where they began.
        ++progress.InitStage;
    }

    // InitAudio has already reported its failure through Fail, so the status is only passed up.
    NTSTATUS status = InitAudio(instance, code);
    if (!NT_SUCCESS(status)) return status;

    // Also set in the firmware-update case, where the card keeps Starting set and Running clear.
    instance->State = InstanceStarted;
    if (*code != ic_FirmwareUpdate) {
        CardClearRegBits(card, CardCtrlReg, CardCtrlStarting);
        CardSetRegBits(card, CardCtrlReg, CardCtrlRunning);
        progress.InitMsg = u"InitAndStartCardInstance: Ok.";
    } else {
        progress.InitMsg = u"InitAndStartCardInstance Warning: Invalid FPGA Version.";
    }
    progress.InitMajor = status;
    ReportInitProgress(header);
    return status;
}

NTSTATUS InitAudio(CardInstance* instance, LONG* code) {
    PAGED_CODE();
    DeviceHeader* header = instance->Header;
    InitStatus& progress = header->Status;
    CardObject* card = instance->Card;

    CardTimerHold(card);  // dropped by StartInterrupt
    // With a firmware update due, StartCard is skipped and the code stays ic_FirmwareUpdate.
    if (*code != ic_FirmwareUpdate) {
        *code = StartCard(card);
        if (*code == ic_Ok) {
            const ULONG ports = MidiExtensionPresent(card) ? 4 : 2;
            card->MidiInCount = ports;
            card->MidiOutCount = ports;
        }
    }
    // CardDpc serves a buffer half only while Started is set, so this must be in place before
    // StartInterrupt.
    card->Started = *code == ic_Ok;
    card->InitCode = *code;
    // ic_FirmwareUpdate counts as success: InitAudioAPIs still runs and the device start succeeds,
    // although Started is false.
    NTSTATUS status = *code == ic_Ok || *code == ic_FirmwareUpdate ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    progress.InitMinor = *code;
    ++progress.InitStage;
    if (!NT_SUCCESS(status)) return Fail(header, status, u"InitAudio: StartCard FAILED.");

    status = InitAudioAPIs(instance, code);
    progress.InitMinor = *code;
    ++progress.InitStage;
    if (!NT_SUCCESS(status)) return Fail(header, status, u"InitAudio: InitAudioAPIs FAILED.");
    if (*code == ic_FirmwareUpdate) return STATUS_SUCCESS;  // no interrupt, no timer

    // Comes last because the interrupt routine and its DPC use the card as soon as interrupts
    // arrive. The outcome is taken from `code` alone.
    StartInterrupt(instance, code);
    card->InitCode = *code;
    progress.InitMinor = *code;
    ++progress.InitStage;
    if (*code == ic_Ok) return STATUS_SUCCESS;
    return Fail(header, STATUS_UNSUCCESSFUL, u"InitAudio: StartInterrupt FAILED.");
}
