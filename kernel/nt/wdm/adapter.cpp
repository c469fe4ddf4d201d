/*
 * Makes the object that stands between one card and the audio framework, carries out power changes
 * on the card and holds counted links to its subdevices. CreateCardAdapter builds it, hands it to
 * the card instance and registers it; OfCard and OfInstance later lead back from the card to it.
 * Power changes reach the card through m_Instance, so once Detach has cleared that pointer a
 * change is just recorded. The subdevice links go through Replace, which keeps the reference
 * counts balanced.
 */
#include "nt/wdm/adapter.h"

#include "card/card.h"
#include "card/card_life.h"
#include "dma/dma.h"
#include "nt/driver/card_instance.h"
#include "nt/driver/interrupt.h"
#include "nt/driver/timer.h"
#include "nt/wdm/service_group.h"
#include "nt/wdm/subdevice.h"

namespace {

template <typename Object>
void Replace(Object*& slot, Object* value) {
    // The new reference comes first, so setting the object already in the slot cannot free it
    // between the two steps. The slot reads null while the old occupant is released.
    if (value) value->NonDelegatingAddRef();
    if (Object* previous = slot) {
        slot = nullptr;
        previous->NonDelegatingRelease();
    }
    slot = value;
}

// A registered subdevice's port holds the subdevice as its miniport, and the
// subdevice holds its port: unregistering breaks that pair, so neither
// outlives the card. A reference is kept across the call (a MIDI port drops
// its own link while it is disabled).
void Unregister(CSubdevice* subdevice) {
    // Skipping an unregistered subdevice also makes a second pass through Detach harmless.
    if (!subdevice || !subdevice->Registered) return;
    subdevice->NonDelegatingAddRef();
    subdevice->DisableSubdevice();
    subdevice->NonDelegatingRelease();
}

}  // namespace

CardAdapter::CardAdapter(PUNKNOWN outer_unknown, PDEVICE_OBJECT fdo, PRESOURCELIST resources, CardInstance* instance)
    : PcObject(outer_unknown),
      m_Fdo(fdo),
      m_ResourceList(resources),
      m_Instance(instance),
      m_PowerState(PowerDeviceD0) {
    if (m_ResourceList) m_ResourceList->AddRef();
}

CardAdapter::~CardAdapter() {
    // Does nothing more if removal has already detached the adapter, since the links are null by
    // then.
    Detach();
    if (m_ResourceList) m_ResourceList->Release();
    if (m_ServiceGroupInterface) m_ServiceGroupInterface->Release();
    if (m_ServiceGroup) m_ServiceGroup->NonDelegatingRelease();
}

CardAdapter* CardAdapter::Create(PDEVICE_OBJECT fdo, PRESOURCELIST resources, CardInstance* instance) {
    auto* adapter = new (NonPagedPool) CardAdapter(nullptr, fdo, resources, instance);
    if (!adapter) return nullptr;
    PVOID group_interface = nullptr;
    adapter->m_ServiceGroup = ServiceGroup::Create(nullptr);
    // The query adds a second reference to the same group, so the destructor releases both the
    // object and its interface. On failure the destructor copes with whichever is still null.
    if (!adapter->m_ServiceGroup ||
        !NT_SUCCESS(adapter->m_ServiceGroup->NonDelegatingQueryInterface(IID_IServiceGroup, &group_interface))) {
        adapter->NonDelegatingRelease();
        return nullptr;
    }
    adapter->m_ServiceGroupInterface = static_cast<IServiceGroup*>(group_interface);
    return adapter;
}

CardAdapter* CardAdapter::OfInstance(CardInstance* instance) {
    if (!instance || !instance->Adapter) return nullptr;
    // The instance keeps the IAdapterPowerManagement base pointer, stored by CreateCardAdapter.
    // With two bases the cast must go back through that same interface to reach the start of the
    // object.
    return static_cast<CardAdapter*>(static_cast<IAdapterPowerManagement*>(instance->Adapter));
}

CardAdapter* CardAdapter::OfCard(CardObject* card) { return card ? OfInstance(card->Instance) : nullptr; }

PVOID CardAdapter::FindInterface(REFIID interface_id) {
    if (interface_id == IID_IAdapterPowerManagement) return static_cast<IAdapterPowerManagement*>(this);
    return nullptr;
}

void CardAdapter::PowerChangeState(POWER_STATE NewState) {
    PAGED_CODE();
    const DEVICE_POWER_STATE next = NewState.DeviceState;
    // The framework's value comes from a request; anything but D0..D3 is
    // not a state this card can be put in.
    if (next == m_PowerState || next < PowerDeviceD0 || next > PowerDeviceD3) return;
    CardObject* card = m_Instance ? m_Instance->Card : nullptr;
    // Work is done on crossing between D0 or D1 and D2 or D3. D0 to D1 and D2 to D3 just record
    // the new state.
    if (card && next == PowerDeviceD0 && m_PowerState >= PowerDeviceD2) {
        card->Dma.ResumeHold = 1;
        CardPowerUp(card);
        CardTimerResume(card);
        card->Dma.ResumeHold = 0;
    } else if (card && next >= PowerDeviceD2 && m_PowerState < PowerDeviceD2) {
        // The hold covers the whole sequence: power down, wait for deferred work to finish, then
        // hold the timer.
        card->Dma.SuspendHold = 1;
        CardPowerDown(card);
        WaitDeferredIdle(card);
        CardTimerHoldLocked(card);
        card->Dma.SuspendHold = 0;
    }
    m_PowerState = next;
}

NTSTATUS CardAdapter::QueryPowerChangeState(POWER_STATE NewStateQuery) {
    const DEVICE_POWER_STATE state = NewStateQuery.DeviceState;
    // The same range that PowerChangeState accepts, so a state approved here is not ignored there.
    return state >= PowerDeviceD0 && state <= PowerDeviceD3 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CardAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
    UNREFERENCED_PARAMETER(PowerDeviceCaps);
    return STATUS_SUCCESS;
}

void CardAdapter::SetMidiPort(ULONG index, CSubdevice* port) {
    // An index out of range is ignored and takes no reference.
    if (index < AdapterMidiPorts) Replace(MidiPorts[index], port);
}

void CardAdapter::SetStereoFilter(ULONG pair, CSubdevice* filter) {
    if (pair < MaxPairsPerDirection) Replace(m_StereoFilters[pair], filter);
}

void CardAdapter::SetMultichannelFilter(CSubdevice* filter) { Replace(m_MultichannelFilter, filter); }

void CardAdapter::Detach() {
    // Subdevices are unregistered while the links still hold them; the links are dropped after
    // that, each slot set to null.
    Unregister(m_MultichannelFilter);
    for (CSubdevice* filter : m_StereoFilters) Unregister(filter);
    for (CSubdevice* port : MidiPorts) Unregister(port);
    for (CSubdevice*& port : MidiPorts) Replace(port, static_cast<CSubdevice*>(nullptr));
    for (CSubdevice*& filter : m_StereoFilters) Replace(filter, static_cast<CSubdevice*>(nullptr));
    Replace(m_MultichannelFilter, static_cast<CSubdevice*>(nullptr));
    m_Instance = nullptr;
}

NTSTATUS CreateCardAdapter(CardInstance* instance) {
    PAGED_CODE();
    CardAdapter* adapter = CardAdapter::Create(instance->Fdo, instance->Resources, instance);
    if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
    if (instance->Adapter) instance->Adapter->Release();
    // The reference from Create passes to the instance. An adapter left from an earlier start was
    // released just above.
    instance->Adapter = static_cast<IAdapterPowerManagement*>(adapter);
    return PcRegisterAdapterPowerManagement(instance->Adapter, instance->Fdo);
}
