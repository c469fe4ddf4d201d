// The audio interfaces a started card offers: its registration with the
// ASIO layer, its port-class subdevices, and its interrupt.
#include "card/card.h"
#include "card/card_life.h"
#include "nt/asio/asio_device.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/device_start.h"
#include "nt/driver/interrupt.h"
#include "nt/driver/timer.h"
#include "nt/midi/midi_port.h"
#include "nt/wave/wave_install.h"
#include "nt/wdm/adapter.h"
#include "nt/wdm/wdm_devices.h"
#include "shared/card_init_code.h"

NTSTATUS InitAudioAPIs(CardInstance* instance, LONG* code) {
    PAGED_CODE();
    if (*code == ic_Ok) {
        if (!g_AsioContextList && !NT_SUCCESS(AsioLayerCreate())) {
            *code = ic_AudioApiFailed;
            return STATUS_UNSUCCESSFUL;
        }
        if (!NT_SUCCESS(AsioRegisterCard(instance->Card))) {
            *code = ic_AudioApiFailed;
            return STATUS_UNSUCCESSFUL;
        }
    }
    return InstallSubdevices(instance, code);
}

// The card's adapter object with its power management, its wave filters and
// its MIDI ports, each bound to a port; the WDM device selection picks the
// ones offered, and a started card enables them. With the firmware warning
// the ports exist, not enabled, so that new firmware can be uploaded.
NTSTATUS InstallSubdevices(CardInstance* instance, LONG* code) {
    PAGED_CODE();
    NTSTATUS status = CreateCardAdapter(instance);
    CardAdapter* adapter = CardAdapter::OfInstance(instance);
    const bool create = instance->Card && (*code == ic_Ok || *code == ic_FirmwareUpdate);
    if (NT_SUCCESS(status) && create) status = CreateWaveFilters(adapter, instance->Card, *code);
    if (NT_SUCCESS(status) && create)
        status = CreateMidiPorts(adapter, instance->Card, *code == ic_FirmwareUpdate ? MidiPortsPerDirection : 0);
    if (NT_SUCCESS(status) && instance->Card) status = CardSelectWdmDevices(instance->Card);
    if (NT_SUCCESS(status) && instance->Card && *code == ic_Ok) status = CardSetWdmInterfaces(instance->Card, 1);
    if (!NT_SUCCESS(status)) *code = ic_WdmInitFailed;
    return status;
}

NTSTATUS StartInterrupt(CardInstance* instance, LONG* code) {
    PAGED_CODE();
    CardObject* card = instance->Card;
    const KIRQL irql = KIRQL(instance->InterruptLevel[0] & 0xFF);
    NTSTATUS status = IoConnectInterrupt(&instance->Interrupt, CardIsr, instance, &instance->InterruptLock,
                                         instance->InterruptVector[0], irql, irql, LevelSensitive, TRUE,
                                         KAFFINITY(instance->InterruptAffinity[0]), FALSE);
    if (status == STATUS_INVALID_PARAMETER) status = STATUS_DEVICE_CONFIGURATION_ERROR;
    if (NT_SUCCESS(status)) status = CardTimerListEnter(instance);
    if (!NT_SUCCESS(status)) {
        *code = ic_IrqNotOccupied;
        return status;
    }
    CardTimerResume(card);
    *code = CardCheckInterrupt(card);
    if (card->IgnoreHwErrors) *code = ic_Ok;
    return STATUS_SUCCESS;
}
