#pragma once
// The part of every wave filter and MIDI port that its port-class port
// binds to: the port and its unregister and event interfaces, the names,
// and whether the device is initialised, registered and to be offered.
//
// Contract: a subdevice is created unbound, bound once by CreatePort,
// registered by EnableSubdevice while Present, unregistered by
// DisableSubdevice, and can be enabled again. All of it runs at
// PASSIVE_LEVEL, from device start or under the driver mutex.
#include "ksmedia.h"
#include "nt/wdm/pc_object.h"

class CardAdapter;
struct Channel;

constexpr ULONG SubdeviceNameChars = 64;

class CSubdevice : public PcObject {
public:
    // References the adapter (may be null for a subdevice made without one).
    CSubdevice(PUNKNOWN outer_unknown, CardAdapter* adapter);
    ~CSubdevice() override;

    virtual PCWSTR ReferenceString() { return m_ReferenceString; }
    virtual PCWSTR FriendlyName() { return m_FriendlyName; }
    virtual PCWSTR CaptureName() = 0;
    virtual PCWSTR RenderName() = 0;
    virtual BOOLEAN HasCapture() = 0;
    virtual BOOLEAN HasRender() = 0;
    // The MIDI port's input poll; nothing for the others.
    virtual void Poll() {}
    // The card is freeing a channel pair: a wave filter no longer names it;
    // nothing for the others.
    virtual void ForgetPair(const Channel* pair) { UNREFERENCED_PARAMETER(pair); }
    virtual NTSTATUS BindPort(PPORT port);
    virtual NTSTATUS EnableSubdevice();
    virtual NTSTATUS DisableSubdevice();
    virtual NTSTATUS GetDefaultFormat(WAVEFORMATEXTENSIBLE* format);

    CardAdapter* Adapter() const { return m_Adapter; }
    PPORT Port() const { return m_Port; }
    PPORTEVENTS PortEvents() const { return m_PortEvents; }

    ULONG Initialised = 0;  // the miniport's Init succeeded
    ULONG Registered = 0;   // registered with the framework
    ULONG Present = 0;      // the device is to be offered

protected:
    CardAdapter* m_Adapter;                       // referenced
    PPORT m_Port = nullptr;                       // referenced
    PUNREGISTERSUBDEVICE m_Unregister = nullptr;  // referenced
    PPORTEVENTS m_PortEvents = nullptr;           // referenced
    WCHAR m_ReferenceString[SubdeviceNameChars];
    WCHAR m_FriendlyName[SubdeviceNameChars];
};

// Registers the subdevice's device interfaces on the card's physical device
// object (reference string: the subdevice's) with their endpoint values:
// the audio category with the friendly name, the render category with the
// render name when it has a render channel, the capture category with the
// capture name when it has a capture channel. The first failure.
NTSTATUS RegisterSubdeviceInterfaces(CardAdapter* adapter, CSubdevice* subdevice);

// The endpoint values under a registered interface: "CLSID", "FriendlyName"
// and, in the "EP\0" subkey, the endpoint GUID and the default format (when
// `format` is given; else the subkey stays empty).
NTSTATUS WriteEndpointValues(PUNICODE_STRING link, PCWSTR friendly_name, const WAVEFORMATEXTENSIBLE* format);

// The node-change event of `node` on the subdevice's port.
void RaiseNodeChangeEvent(CSubdevice* subdevice, ULONG node);

// The blob the endpoint's default-format value holds: the property-variant
// type of a blob, its size, then the format.
struct EndpointFormatBlob {
    ULONG VariantType;  // 65: a blob
    ULONG Size;         // 40
    WAVEFORMATEXTENSIBLE Format;
};
static_assert(sizeof(EndpointFormatBlob) == 48);
static_assert(offsetof(EndpointFormatBlob, Format) == 8);
