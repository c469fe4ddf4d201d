// The FPGA reset: the card's FPGA reloads from its flash, which clears the
// configuration registers the bus assigned; they are saved before and
// written back after the reload, and the card object is rebuilt around the
// new FPGA.
#include <cstddef>

#include "card/card.h"
#include "card/card_life.h"
#include "card/pci_config.h"
#include "dma/dma.h"
#include "flash/fw_upload.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/control_device.h"
#include "nt/driver/device_header.h"
#include "nt/driver/device_start.h"
#include "nt/driver/dispatch.h"
#include "nt/driver/timer.h"
#include "nt/wdm/wdm_devices.h"
#include "os/os.h"
#include "settings/registry.h"
#include "shared/card_init_code.h"

namespace {

constexpr ULONG ReInitPollMs = 100;

// Where the configuration registers the reload clears go, in the order the
// reset reads them.
struct SavedRegister {
    PciCfgRowIndex Row;
    size_t Field;  // offset in PciSavedConfig
    PCWSTR ReadFailed;
    PCWSTR WriteFailed;  // null: the re-init does not check the write
};
constexpr SavedRegister SavedRegisters[] = {
    {pcicfg_BAR0, offsetof(PciSavedConfig, Bar0), u"hws_FpgaReset: PciCfg_Read BAR0",
     u"hws_FpgaReInit: PciCfg_Write BAR0"},
    {pcicfg_BAR1, offsetof(PciSavedConfig, Bar1), u"hws_FpgaReset: PciCfg_Read BAR1",
     u"hws_FpgaReInit: PciCfg_Write BAR1"},
    {pcicfg_IntLine, offsetof(PciSavedConfig, IntLine), u"hws_FpgaReset: PciCfg_Read INTLINE",
     u"hws_FpgaReInit: PciCfg_Write INTLINE"},
    {pcicfg_LinkCaps, offsetof(PciSavedConfig, LinkCaps), u"hws_FpgaReset: PciCfg_Read LINKCAPS", nullptr},
    {pcicfg_LinkCtrl, offsetof(PciSavedConfig, LinkCtrl), u"hws_FpgaReset: PciCfg_Read LINKCTRL", nullptr},
    {pcicfg_Command, offsetof(PciSavedConfig, Command), u"hws_FpgaReset: PciCfg_Read COMMAND", nullptr},
};

PUCHAR FieldOf(PciSavedConfig* saved, const SavedRegister& reg) { return reinterpret_cast<PUCHAR>(saved) + reg.Field; }

LONGLONG SystemTime() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// Any card of the driver with a stream or MIDI port open: its channels would
// be freed under it. A firmware upload under way: the FPGA would load from a
// flash that is being written, and the re-init would free the card the
// upload's job writes through.
bool InUse() {
    for (CardObject* card = NextCardObject(nullptr); card; card = NextCardObject(card))
        if (card->OpenStreams) return true;
    return FwUpldBusy();
}

PDEVICE_OBJECT PdoOf(CardInstance* instance) { return instance && instance->Header ? instance->Header->Pdo : nullptr; }

// A failure of the reset or re-init, recorded for the control panel: the
// card (while it exists) and the header's progress carry -11, the status
// and the step's message.
LONG Fail(CardInstance* instance, CardObject* card, NTSTATUS status, PCWSTR message) {
    if (card) card->InitCode = ic_FpgaFailed;
    DeviceHeader* header = instance ? instance->Header : nullptr;
    if (!header) return ic_FpgaFailed;
    header->Status.InitMajor = status;
    header->Status.InitMinor = ic_FpgaFailed;
    header->Status.InitMsg = message;
    ReportInitProgress(header);
    return ic_FpgaFailed;
}

LONG FailFreeingSaved(CardInstance* instance, CardObject* card, NTSTATUS status, PCWSTR message) {
    PciCfgFreeSaved(card);
    return Fail(instance, card, status, message);
}

// The card stops serving: no periodic-timer work, no deferred pass left,
// no interrupt, no ASIO or WDM client. Whatever its init code says: a start
// that failed its interrupt check has joined the timer list and connected
// its interrupt all the same, and the re-init frees the card.
void StopCard(CardObject* card) {
    CardTimerHoldLocked(card);
    WaitDeferredIdle(card);
    StopInterrupt(card);
    if (card->Instance) KeRemoveQueueDpc(&card->Instance->CardDpc);
    KeFlushQueuedDpcs();  // a pass queued by the last interrupt has run
    AsioReleaseCard(card);
    CardSetWdmInterfaces(card, 0);
}

ULONG TextBytes(PCWSTR text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string.Length + sizeof(WCHAR);
}

}  // namespace

LONG hws_FpgaReset(CardObject* card) {
    PAGED_CODE();
    if (!card) return ic_FpgaFailed;
    if (InUse()) return ic_InUse;
    CardInstance* instance = card->Instance;
    PDEVICE_OBJECT pdo = PdoOf(instance);
    if (!pdo) return ic_FpgaFailed;  // no bus to reach the configuration through

    StopCard(card);

    // A second reset before the re-init would read what the reload cleared:
    // the configuration saved by the first is the one to write back.
    if (!card->ResetPending || !card->SavedPciConfig) {
        PciCfgFreeSaved(card);
        auto* saved = static_cast<PciSavedConfig*>(OsAllocZeroed(sizeof(PciSavedConfig)));
        if (!saved) return Fail(instance, card, STATUS_INSUFFICIENT_RESOURCES, u"hws_FpgaReset: AllocateMemory.");
        card->SavedPciConfig = saved;
        for (const SavedRegister& reg : SavedRegisters) {
            const PciCfgRow& row = PciCfgTable[reg.Row];
            NTSTATUS status = PciCfg_Access(pdo, PciCfgRead, FieldOf(saved, reg), row.Offset, row.Size);
            if (!NT_SUCCESS(status)) return FailFreeingSaved(instance, card, status, reg.ReadFailed);
        }
    }

    CardWriteReg(card, FpgaControlReg, FpgaReloadStart);
    card->ResetPending = 1;
    card->ReInitNotBefore = SystemTime() + FpgaReInitDelay;
    return ic_Ok;
}

LONG hws_FpgaReInit(CardObject* card) {
    PAGED_CODE();
    if (!card || !card->ResetPending) return ic_FpgaFailed;
    if (InUse()) return ic_InUse;
    CardInstance* instance = card->Instance;
    PDEVICE_OBJECT pdo = PdoOf(instance);
    if (!pdo) return ic_FpgaFailed;

    while (SystemTime() < card->ReInitNotBefore) OsDelayMs(ReInitPollMs);

    PciSavedConfig* saved = card->SavedPciConfig;
    if (!saved) return Fail(instance, card, STATUS_INVALID_PARAMETER, u"hws_FpgaReInit: NULL pointer to PCI Config.");
    // The BARs first: until they are back the card's windows do not answer.
    for (const SavedRegister& reg : SavedRegisters) {
        const PciCfgRow& row = PciCfgTable[reg.Row];
        NTSTATUS status = PciCfg_Access(pdo, PciCfgWrite, FieldOf(saved, reg), row.Offset, row.Size);
        if (!NT_SUCCESS(status) && reg.WriteFailed) return FailFreeingSaved(instance, card, status, reg.WriteFailed);
    }
    PciCfgFreeSaved(card);

    // The card object goes; from here on only the instance is left. It puts
    // its DMA adapter: the control clients' blocks of it go first. Control
    // requests without the driver mutex (the upload-state poll) may be
    // walking the card's handler entries: none finds the card once it is
    // out of the instance, and those in flight end before it is released.
    ReleaseControlBlocks(instance);
    instance->Card = nullptr;
    WaitForUnlockedRequests();
    ReleaseOsIndependent(&card);

    DeviceHeader* header = instance->Header;
    InitStatus& progress = header->Status;
    NTSTATUS status = pcipnp_GetDeviceType(pdo, &progress);
    if (!NT_SUCCESS(status)) return Fail(instance, nullptr, status, u"hws_FpgaReInit: pcipnp_GetDeviceType");
    if (progress.DisplayName)
        WriteInterfaceStateValue(&header->InterfaceLink, u"DisplayName", REG_SZ, progress.DisplayName,
                                 TextBytes(progress.DisplayName));
    WriteInterfaceStateValue(&header->InterfaceLink, u"ProductInfo", REG_BINARY, &progress.ProductInfo,
                             sizeof(PRODUCT_INFO));
    LONG code = ic_Ok;
    InitAndStartCardInstance(instance, &code);
    return code;
}

LONG CardReload(CardObject* card) {
    PAGED_CODE();
    if (!card || !NextCardObject(nullptr)) return ic_FpgaFailed;
    if (InUse()) return ic_InUse;
    const LONG code = hws_FpgaReset(card);
    if (code != ic_Ok) return code;
    return hws_FpgaReInit(card);
}
