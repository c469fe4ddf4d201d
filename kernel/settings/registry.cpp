// Registry layer of the card core.
#include "settings/registry.h"

#include "card/card.h"
#include "channel/stream.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/device_header.h"
#include "nt/driver/driver_globals.h"
#include "os/os.h"

// Joins prefix, name and, unless index is NoNumber, exactly three decimal digits into a new
// paged-pool string. An empty prefix, name "Dev" and index 7 need 0 + 6 + 8 = 14 bytes and give
// "Dev007". Only the last three digits of an index count. On success the caller owns the buffer
// and returns it through FreeNumberedName.
NTSTATUS BuildNumberedName(PCWSTR prefix, PCWSTR name, ULONG index, PUNICODE_STRING result) {
    if (!result) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING prefix_string, name_string;
    RtlInitUnicodeString(&prefix_string, prefix);
    RtlInitUnicodeString(&name_string, name);
    ULONG bytes = ULONG(prefix_string.Length) + name_string.Length + 4 * sizeof(WCHAR);  // 3 digits and the zero
    // The lengths of a UNICODE_STRING are 16-bit byte counts, so a larger sum would be cut by the
    // USHORT cast below. This exit leaves the result untouched.
    if (bytes > 0xFFFE) return STATUS_INVALID_PARAMETER;

    result->Length = 0;
    result->MaximumLength = USHORT(bytes);
    result->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, TagNamedString));
    if (!result->Buffer) {
        result->MaximumLength = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    result->Buffer[0] = 0;
    RtlAppendUnicodeStringToString(result, &prefix_string);
    RtlAppendUnicodeStringToString(result, &name_string);
    if (index != NoNumber) {
        WCHAR digits[4] = {WCHAR(u'0' + index / 100 % 10), WCHAR(u'0' + index / 10 % 10), WCHAR(u'0' + index % 10), 0};
        RtlAppendUnicodeToString(result, digits);
    }
    // Callers such as PublishAsioDeviceName pass Buffer on as a plain zero-terminated string. The
    // fourth extra WCHAR in the size keeps room for this zero even after three digits.
    result->Buffer[result->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

// The tag must match the one used by BuildNumberedName. Clearing the fields makes a second call on
// the same string do nothing.
void FreeNumberedName(PUNICODE_STRING name) {
    if (!name) return;
    if (name->Buffer) ExFreePoolWithTag(name->Buffer, TagNamedString);
    name->Buffer = nullptr;
    name->Length = name->MaximumLength = 0;
}

// Opens the key if it exists and creates it otherwise. The options count only at creation, so an
// existing key keeps its kind, and the disposition is dropped, so callers cannot tell the two
// cases apart. The caller closes the handle.
static NTSTATUS CreateKeyWithOptions(HANDLE parent, PCWSTR subkey, ULONG options, PHANDLE result) {
    if (!result) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, subkey);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
    ULONG disposition;
    return ZwCreateKey(result, KEY_ALL_ACCESS, &attributes, 0, nullptr, options, &disposition);
}

NTSTATUS CreateKey(HANDLE parent, PCWSTR subkey, PHANDLE result) {
    return CreateKeyWithOptions(parent, subkey, REG_OPTION_NON_VOLATILE, result);
}

// A volatile key lives in memory and is gone after a restart, which suits state that is rebuilt at
// each start. Windows refuses a non-volatile subkey beneath it.
NTSTATUS CreateVolatileKey(HANDLE parent, PCWSTR subkey, PHANDLE result) {
    return CreateKeyWithOptions(parent, subkey, REG_OPTION_VOLATILE, result);
}

// The parent key must already exist; only its Devices subkey is created on demand. The result is
// written on success alone, and the caller then closes it.
NTSTATUS OpenDevicesKey(PCWSTR absolute_path, PHANDLE result) {
    if (!absolute_path || !result) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, absolute_path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE parent;
    NTSTATUS status = ZwOpenKey(&parent, KEY_CREATE_SUB_KEY, &attributes);
    if (!NT_SUCCESS(status)) return status;
    HANDLE devices;
    status = CreateVolatileKey(parent, u"Devices", &devices);
    // The child handle does not depend on the parent's, so the parent is closed before the status
    // is looked at and no path leaks it.
    ZwClose(parent);
    if (NT_SUCCESS(status)) *result = devices;
    return status;
}

NTSTATUS OpenInterfaceStateKey(PUNICODE_STRING interface_link, PHANDLE result) {
    if (!interface_link || !result) return STATUS_INVALID_PARAMETER;
    HANDLE interface_key;
    NTSTATUS status = IoOpenDeviceInterfaceRegistryKey(interface_link, KEY_ALL_ACCESS, &interface_key);
    if (!NT_SUCCESS(status)) return status;
    status = CreateVolatileKey(interface_key, u"State", result);
    ZwClose(interface_key);
    return status;
}

// Opening goes through the creating helper, so a missing State key is first made and then deleted,
// and the call still succeeds. The handle needs closing even after the delete, since the key goes
// away only with its last handle.
NTSTATUS DeleteInterfaceStateKey(PUNICODE_STRING interface_link) {
    HANDLE state;
    NTSTATUS status = OpenInterfaceStateKey(interface_link, &state);
    if (!NT_SUCCESS(status)) return status;
    status = ZwDeleteKey(state);
    ZwClose(state);
    return status;
}

// A null value name becomes an empty string, which addresses the key's default value. The cast is
// there because ZwSetValueKey takes a non-const pointer, though it only reads the data.
NTSTATUS SetKeyValue(HANDLE key, PCWSTR value_name, ULONG type, const void* data, ULONG size) {
    if (!key) return STATUS_INVALID_PARAMETER;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value_name);
    return ZwSetValueKey(key, &name, 0, type, const_cast<void*>(data), size);
}

NTSTATUS WriteInterfaceStateValue(PUNICODE_STRING interface_link, PCWSTR value_name, ULONG type, const void* data,
                                  ULONG size) {
    HANDLE state;
    NTSTATUS status = OpenInterfaceStateKey(interface_link, &state);
    if (!NT_SUCCESS(status)) return status;
    status = SetKeyValue(state, value_name, type, data, size);
    ZwClose(state);
    return status;
}

// REG_SZ data is stored with its terminator, which UNICODE_STRING.Length leaves out: "OK" gives 4
// + 2 = 6 bytes, an empty text 2.
static ULONG TextBytes(PCWSTR text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string.Length + sizeof(WCHAR);  // with the terminating zero
}

void WriteInitProgress(HANDLE key, const InitStatus* status) {
    if (!key || !status) return;
    // A progress value that cannot be written is lost; the start goes on.
    SetKeyValue(key, u"InitStage", REG_DWORD, &status->InitStage, sizeof(ULONG));
    SetKeyValue(key, u"CardId", REG_DWORD, &status->CardId, sizeof(ULONG));
    SetKeyValue(key, u"InitMajor", REG_DWORD, &status->InitMajor, sizeof(LONG));
    SetKeyValue(key, u"InitMinor", REG_DWORD, &status->InitMinor, sizeof(LONG));
    // Without a message an empty text is written, so that the text of an earlier stage does not
    // stay beside the new numbers.
    PCWSTR message = status->InitMsg ? status->InitMsg : u"";
    SetKeyValue(key, u"InitMsg", REG_SZ, message, TextBytes(message));
}

// Success means that the State key could be opened; the outcome of the single value writes is not
// passed on.
NTSTATUS ReportInitProgress(DeviceHeader* header) {
    if (!header) return STATUS_INVALID_PARAMETER;
    HANDLE state;
    NTSTATUS status = OpenInterfaceStateKey(&header->InterfaceLink, &state);
    if (!NT_SUCCESS(status)) return status;
    WriteInitProgress(state, &header->Status);
    ZwClose(state);
    return STATUS_SUCCESS;
}

// Records the device as a DWORD value under Devices: the value's name is the base name without its
// device directory plus the number, its data the kind. "\Device\Foo" with number 2 becomes
// "Foo002".
NTSTATUS PublishAsioDeviceName(PCWSTR parameters_path, const DeviceHeader* asio_header) {
    if (!parameters_path || !asio_header || !asio_header->BaseName) return STATUS_INVALID_PARAMETER;
    static const WCHAR device_prefix[] = u"\\Device\\";
    PCWSTR name = asio_header->BaseName;
    UNICODE_STRING base, prefix;
    RtlInitUnicodeString(&base, name);
    RtlInitUnicodeString(&prefix, device_prefix);
    // The head below borrows prefix.Length bytes of the base name, so a shorter name must not get
    // that far.
    if (base.Length >= prefix.Length) {
        UNICODE_STRING head = {prefix.Length, prefix.Length, base.Buffer};
        // Lengths are in bytes but the pointer moves in characters: the prefix's 16 bytes are a
        // step of 8. The comparison ignores case.
        if (RtlEqualUnicodeString(&head, &prefix, TRUE)) name += prefix.Length / sizeof(WCHAR);
    }

    UNICODE_STRING value_name;
    NTSTATUS status = BuildNumberedName(u"", name, asio_header->Number, &value_name);
    if (!NT_SUCCESS(status)) return status;
    HANDLE devices;
    status = OpenDevicesKey(parameters_path, &devices);
    if (NT_SUCCESS(status)) {
        ULONG kind = asio_header->Kind;
        status = SetKeyValue(devices, value_name.Buffer, REG_DWORD, &kind, sizeof kind);
        ZwClose(devices);
    }
    FreeNumberedName(&value_name);
    return status;
}

// ---- per-card DWORD values ----

bool RegQueryDword(PCWSTR absolute_path, PCWSTR value_name, ULONG* value) {
    if (!absolute_path || !value_name || !value) return false;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, absolute_path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes))) return false;

    // Room for exactly one DWORD: the registry holds values of any length
    // and type under any name, so longer data only reports an overflow and
    // never reaches the caller's four bytes.
    union {
        KEY_VALUE_PARTIAL_INFORMATION information;
        UCHAR bytes[offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(ULONG)];
    } record;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, value_name);
    ULONG length = 0;
    const NTSTATUS status =
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, &record, sizeof record.bytes, &length);
    ZwClose(key);
    if (status != STATUS_SUCCESS) return false;
    const KEY_VALUE_PARTIAL_INFORMATION& information = record.information;
    // Four bytes of another type, or a REG_DWORD of another length, count as no value. The length
    // check also keeps unfilled bytes of the record from being copied out.
    if (information.Type != REG_DWORD || information.DataLength != sizeof(ULONG)) return false;
    RtlCopyMemory(value, information.Data, sizeof(ULONG));
    return true;
}

// A missing or unusable value and one that equals the default look the same to the caller.
// KeyPath.Buffer is read as a zero-terminated absolute path; its Length is not used.
ULONG RegReadDword(CardInstance* instance, PCWSTR value_name, ULONG default_value) {
    if (!instance || !instance->KeyPath.Buffer) return default_value;
    ULONG value = default_value;
    return RegQueryDword(instance->KeyPath.Buffer, value_name, &value) ? value : default_value;
}

void RegWriteDword(CardInstance* instance, PCWSTR value_name, ULONG value) {
    if (!instance || !instance->KeyPath.Buffer || !value_name) return;
    // A settings value that cannot be written is lost; the record in memory
    // stays valid.
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, instance->KeyPath.Buffer, value_name, REG_DWORD, &value, sizeof value);
}

// ---- card iteration ----

CardInstance* NextCardInstance(CardInstance* instance) {
    CardInstance* next = instance ? instance->Next : (g_DriverGlobals ? g_DriverGlobals->CardInstances : nullptr);
    while (next && !next->Card) next = next->Next;
    return next;
}

CardObject* NextCardObject(CardObject* card) {
    // A card without an instance has no place in the list. Passing its null on would restart at
    // the head, and a loop over the cards might never end.
    if (card && !card->Instance) return nullptr;
    CardInstance* next = NextCardInstance(card ? card->Instance : nullptr);
    return next ? next->Card : nullptr;
}

// The property handler passes direction and pair numbers straight from a request, so both are
// checked before they index anything. A null return therefore covers a bad number as well as an
// empty slot.
Channel* CardGetChannel(CardObject* card, ULONG direction, ULONG pair_index) {
    if (!card || !card->StereoGroup || direction > DirectionOutput) return nullptr;
    StreamGroup* group = card->StereoGroup;
    if (pair_index >= group->PairCount[direction] || pair_index >= MaxPairsPerDirection) return nullptr;
    return group->Pairs[direction][pair_index];
}

// ---- custom device-change notification ----

DrvCustomNotification* BuildCustomNotification(ULONG kind, ULONG value) {
    auto record = static_cast<DrvCustomNotification*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DrvCustomNotification), TagSmall));
    if (!record) return nullptr;
    RtlZeroMemory(record, sizeof *record);
    record->Version = 1;
    record->Size = sizeof(DrvCustomNotification);
    record->Event = DrvCustomNotificationEvent;
    // An offset of -1 tells the Plug and Play manager that the record carries no name text.
    record->NameBufferOffset = -1;
    record->Kind = kind;
    record->Value = value;
    return record;
}

// Runs once the report has been delivered; the context is the record itself.
static VOID NTAPI FreeCustomNotification(PVOID context) { ExFreePoolWithTag(context, TagSmall); }

// A successful status means only that the report was queued. From then on the record belongs to
// the callback and must not be touched here.
NTSTATUS SendCustomNotification(CardInstance* instance, ULONG kind, ULONG value) {
    if (!instance || !instance->Header || !instance->Header->Pdo) return STATUS_INVALID_PARAMETER;
    DrvCustomNotification* record = BuildCustomNotification(kind, value);
    if (!record) return STATUS_NO_MEMORY;
    NTSTATUS status =
        IoReportTargetDeviceChangeAsynchronous(instance->Header->Pdo, record, FreeCustomNotification, record);
    // A refused report never runs the callback, so the record is still ours to free.
    if (!NT_SUCCESS(status)) ExFreePoolWithTag(record, TagSmall);
    return status;
}
