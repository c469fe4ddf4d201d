#pragma once
// The card's adapter object: one per started card, made by
// InstallSubdevices. It answers the framework's adapter power management,
// keeps the card's service group, the MIDI ports the periodic timer polls,
// and the links from the card's channel pairs to their WDM filters.
#include "channel/stream.h"
#include "nt/wdm/pc_object.h"

struct CardInstance;
class CSubdevice;
class ServiceGroup;

constexpr ULONG AdapterMidiPorts = 4;

class CardAdapter final : public IAdapterPowerManagement, public PcObject {
public:
    CardAdapter(PUNKNOWN outer_unknown, PDEVICE_OBJECT fdo, PRESOURCELIST resources, CardInstance* instance);
    ~CardAdapter() override;

    // A new adapter in D0 with its service group, one reference held by the
    // caller; null without pool.
    static CardAdapter* Create(PDEVICE_OBJECT fdo, PRESOURCELIST resources, CardInstance* instance);
    // The adapter an instance keeps (its primary interface), or null.
    static CardAdapter* OfInstance(CardInstance* instance);
    static CardAdapter* OfCard(CardObject* card);

    PC_DELEGATING_UNKNOWN

    // PASSIVE_LEVEL, from the framework's power handling.
    void STDMETHODCALLTYPE PowerChangeState(POWER_STATE NewState) override;
    NTSTATUS STDMETHODCALLTYPE QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    NTSTATUS STDMETHODCALLTYPE QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    PDEVICE_OBJECT Fdo() const { return m_Fdo; }
    PRESOURCELIST Resources() const { return m_ResourceList; }
    CardInstance* Instance() const { return m_Instance; }
    DEVICE_POWER_STATE PowerState() const { return m_PowerState; }
    IServiceGroup* GetServiceGroup() const { return m_ServiceGroupInterface; }

    // MIDI ports of the periodic timer's poll (referenced; a previous
    // occupant is released).
    void SetMidiPort(ULONG index, CSubdevice* port);
    CSubdevice* MidiPort(ULONG index) const { return index < AdapterMidiPorts ? MidiPorts[index] : nullptr; }

    // The WDM filter of stereo pair index `pair` (input pair and output pair
    // of that index), and of the multichannel group; referenced, a previous
    // one released. The wave filters link themselves when they are made.
    void SetStereoFilter(ULONG pair, CSubdevice* filter);
    void SetMultichannelFilter(CSubdevice* filter);
    CSubdevice* StereoFilter(ULONG pair) const { return pair < MaxPairsPerDirection ? m_StereoFilters[pair] : nullptr; }
    CSubdevice* MultichannelFilter() const { return m_MultichannelFilter; }

    // Card removal: unregisters the linked subdevices that are registered,
    // drops the MIDI ports and filter links (they hold the adapter, so the
    // adapter could not go while it held them) and forgets the instance,
    // which is freed after this.
    void Detach();

protected:
    PVOID FindInterface(REFIID interface_id) override;

private:
    PDEVICE_OBJECT m_Fdo;
    PRESOURCELIST m_ResourceList;  // referenced
    CardInstance* m_Instance;
    DEVICE_POWER_STATE m_PowerState;
    CSubdevice* MidiPorts[AdapterMidiPorts];  // referenced
    ServiceGroup* m_ServiceGroup;
    IServiceGroup* m_ServiceGroupInterface;
    CSubdevice* m_StereoFilters[MaxPairsPerDirection];  // referenced
    CSubdevice* m_MultichannelFilter;                   // referenced
};

// Device start: the card's adapter, kept in the instance and registered
// for adapter power management. STATUS_INSUFFICIENT_RESOURCES or the
// framework's status. PASSIVE_LEVEL.
NTSTATUS CreateCardAdapter(CardInstance* instance);
