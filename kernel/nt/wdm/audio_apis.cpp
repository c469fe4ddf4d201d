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

// The card's adapter object with its power management and the card's MIDI
// ports; the WDM device selection and switching run over the subdevices
// that exist.
// TODO: the stereo and multichannel WaveCyclic filters with their ports
// (subdevice numbers from card number x 65) come with the wave miniports;
// until then a started card offers no wave port to Windows (its control
// device and ASIO work without them).
NTSTATUS InstallSubdevices(CardInstance* instance, LONG* code) {
    PAGED_CODE();
    NTSTATUS status = CreateCardAdapter(instance);
    if (NT_SUCCESS(status) && instance->Card && *code == ic_Ok)
        status = CreateMidiPorts(CardAdapter::OfInstance(instance), instance->Card);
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
