// Device addition: the card's control device interface with its State key,
// the card's identification, and its adapter device.
#include "card/card_life.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/control_device.h"
#include "nt/driver/device_header.h"
#include "nt/driver/device_start.h"
#include "nt/driver/dispatch.h"
#include "nt/driver/driver_globals.h"
#include "settings/registry.h"

namespace {

// {77B07877-B274-4EB8-A50A-C65B89898459}
constexpr GUID CardControlInterface = {0x77B07877, 0xB274, 0x4EB8, {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};
// The most subdevices PortCls lets this adapter register; the limit is fixed when the adapter
// device is made.
constexpr ULONG AdapterSubdeviceSlots = 69;
// The display name until the card is identified, so that a card whose identification fails still
// has one.
constexpr WCHAR ProductName[] = u"Nixora K4";

// Registry strings are stored with their terminator, which UNICODE_STRING's Length leaves out:
// "ABC" gives 6 + 2 = 8 bytes, an empty text 2.
ULONG TextBytes(PCWSTR text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string.Length + sizeof(WCHAR);
}

// Card devices the driver has (added, started or stopped). Card numbers are
// handed out at start, so a ninth device must be refused here, before it
// could take a number the per-card tables do not have.
ULONG CardDeviceCount(PDRIVER_OBJECT driver) {
    ULONG count = 0;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device; device = device->NextDevice) {
        const DeviceHeader* header = DeviceHeaderOf(device);
        // Both fields must match, which leaves out the ASIO device, whose header has Active 1 and
        // a kind of its own.
        if (header->Active == 0 && header->Kind == DeviceKindCard) ++count;
    }
    return count;
}

// The header of a card device before it starts: control requests reach the
// control dispatch, which answers for a card without an instance.
void FillAddedHeader(DeviceHeader* header, PDEVICE_OBJECT pdo, const UNICODE_STRING& link, const InitStatus& progress) {
    FillCardHeader(header, nullptr);
    header->Pdo = pdo;
    // Copies the string's descriptor, not its text: the header now holds the buffer, so AddDevice
    // must not free the link after this.
    header->InterfaceLink = link;
    header->Status = progress;
}

}  // namespace

// Leaves Pdo, InterfaceLink and Status alone, so filling the header again with an instance keeps
// what FillAddedHeader stored. A null instance marks a card that is not started.
void FillCardHeader(DeviceHeader* header, CardInstance* instance) {
    header->Active = 0;
    header->Kind = DeviceKindCard;
    header->Number = 0;
    header->BaseName = u"";
    header->Lock = LockDriverMutex;
    header->Dispatch = ControlIoctlDispatch;
    header->Context = instance;
    header->Instance = instance;
}

// On success the link's buffer is allocated by the system and the caller must free it with
// RtlFreeUnicodeString. The interface stays disabled until EnableControlInterface turns it on.
NTSTATUS RegisterControlInterface(PDEVICE_OBJECT pdo, PUNICODE_STRING link) {
    PAGED_CODE();
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, ControlReferenceString);
    return IoRegisterDeviceInterface(pdo, &CardControlInterface, &reference, link);
}

NTSTATUS EnableControlInterface(PUNICODE_STRING link, BOOLEAN on) {
    PAGED_CODE();
    return IoSetDeviceInterfaceState(link, on);
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PAGED_CODE();
    InitStatus progress{};
    progress.CardId = ULONG(g_CardObjectCount);

    UNICODE_STRING link{};
    NTSTATUS status = RegisterControlInterface(pdo, &link);
    if (!NT_SUCCESS(status)) return status;

    // The State key lives in the registry and can outlast the device: deleted first, it cannot
    // show an earlier add's ProductInfo if this one fails.
    DeleteInterfaceStateKey(&link);
    HANDLE state = nullptr;
    status = OpenInterfaceStateKey(&link, &state);
    if (!NT_SUCCESS(status)) {
        EnableControlInterface(&link, FALSE);
        RtlFreeUnicodeString(&link);
        return status;
    }
    SetKeyValue(state, u"DisplayName", REG_SZ, ProductName, TextBytes(ProductName));

    // Runs once; a break leads to the shared undo block with the failing status and a message set.
    // InitStage keeps the last stage entered, so a failed identification is reported with stage 2.
    do {
        status = EnableControlInterface(&link, TRUE);
        if (!NT_SUCCESS(status)) {
            progress.InitMsg = u"AddDevice: Failed to enable DeviceInterface.";
            break;
        }
        progress.InitStage = 1;
        // The new device is not in the driver's list yet, as PcAddAdapterDevice comes later: with
        // MaxCardNumbers cards present the next is refused, with one fewer it passes.
        if (ULONG(g_CardObjectCount) >= MaxCardNumbers || CardDeviceCount(driver) >= MaxCardNumbers) {
            status = STATUS_UNSUCCESSFUL;
            progress.InitMsg = u"AddDevice: Maximum number of cards reached.";
            break;
        }
        progress.IdentResult = IdentPending;
        progress.InitStage = 2;
        status = pcipnp_GetDeviceType(pdo, &progress);
        if (!NT_SUCCESS(status)) {
            progress.InitMsg = u"AddDevice: Hardware not identified or not supported.";
            break;
        }
        SetKeyValue(state, u"DisplayName", REG_SZ, progress.DisplayName, TextBytes(progress.DisplayName));
        SetKeyValue(state, u"ProductInfo", REG_BINARY, &progress.ProductInfo, sizeof(PRODUCT_INFO));
        progress.InitStage = 3;
        // StartDevice is only handed over here; PortCls calls it when the device is started. The
        // extension size must cover PortCls's own part as well as the DeviceHeader at the end.
        status = PcAddAdapterDevice(driver, pdo, StartDevice, AdapterSubdeviceSlots, DeviceExtensionBytes);
        if (!NT_SUCCESS(status)) {
            progress.InitMsg = u"AddDevice: PcAddAdapterDevice FAILED.";
            break;
        }
    } while (false);

    if (!NT_SUCCESS(status)) {
        progress.InitMajor = status;
        // Written while the key is still open. The key itself is kept after a failure, so the
        // message and status can still be read there.
        WriteInitProgress(state, &progress);
        ZwClose(state);
        EnableControlInterface(&link, FALSE);
        RtlFreeUnicodeString(&link);
        return status;
    }

    progress.InitStage = 4;
    progress.InitMajor = 0;
    progress.InitMsg = u"AddDevice: Success.";
    WriteInitProgress(state, &progress);
    ZwClose(state);
    // Comes last because progress is copied by value: the header gets stage 4 and the success
    // message.
    FillAddedHeader(DeviceHeaderOf(pdo->AttachedDevice), pdo, link, progress);
    return STATUS_SUCCESS;
}
