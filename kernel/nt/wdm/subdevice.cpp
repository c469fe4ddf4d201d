/*
 * Ties a miniport to its port driver and publishes it as a device interface. BindPort has to come
 * first: it stores the port and the port's optional interfaces, which EnableSubdevice and
 * DisableSubdevice then use to register and unregister the filter. Registered records the outcome,
 * so repeated calls do nothing, while the port stays bound across a disable and can be enabled
 * again. Separately, RegisterSubdeviceInterfaces creates the category interfaces on the physical
 * device object and writes the registry values that describe each endpoint.
 */
#include "nt/wdm/subdevice.h"

#include "nt/driver/card_instance.h"
#include "nt/driver/device_header.h"
#include "nt/wdm/adapter.h"
#include "settings/registry.h"

namespace {

// The kernel-streaming proxy that user mode opens the driver's filters
// through.
constexpr WCHAR KsProxyClsid[] = u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}";
// This name and the next have property-key form: a format GUID, a comma and the property number.
constexpr WCHAR EndpointGuidValue[] = u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},2";
constexpr WCHAR EndpointFormatValue[] = u"{E4870E26-3CC5-4CD2-BA46-CA0A9A70ED04},3";
constexpr WCHAR NullGuidText[] = u"{00000000-0000-0000-0000-000000000000}";
constexpr ULONG VariantTypeBlob = 65;

// Length leaves out the terminator, but REG_SZ data includes it: a two-character string gives 4 +
// 2 = 6 bytes.
ULONG StringBytes(PCWSTR text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string.Length + sizeof(WCHAR);
}

template <typename Interface>
void ReleaseInterface(Interface*& slot) {
    // The slot is cleared before the Release, so code that runs during the release finds null and
    // not a dying pointer. An empty slot is left alone.
    if (Interface* held = slot) {
        slot = nullptr;
        held->Release();
    }
}

// Registers one category interface and writes its endpoint values.
NTSTATUS RegisterCategory(PDEVICE_OBJECT pdo, const GUID& category, CSubdevice* subdevice, PCWSTR name,
                          const WAVEFORMATEXTENSIBLE* format) {
    UNICODE_STRING reference, link{};
    // The same reference string is the name given to PcRegisterSubdevice in EnableSubdevice; the
    // two must agree for the interface to lead to this filter.
    RtlInitUnicodeString(&reference, subdevice->ReferenceString());
    NTSTATUS status = IoRegisterDeviceInterface(pdo, &category, &reference, &link);
    if (!NT_SUCCESS(status)) return status;
    status = WriteEndpointValues(&link, name, format);
    // IoRegisterDeviceInterface allocated the link's buffer, so it is freed whether or not the
    // values could be written.
    RtlFreeUnicodeString(&link);
    return status;
}

}  // namespace

CSubdevice::CSubdevice(PUNKNOWN outer_unknown, CardAdapter* adapter) : PcObject(outer_unknown), m_Adapter(adapter) {
    // Keeps the adapter alive as long as the subdevice; the destructor gives this reference back
    // last, after the port interfaces.
    if (m_Adapter) m_Adapter->NonDelegatingAddRef();
}

CSubdevice::~CSubdevice() {
    ReleaseInterface(m_PortEvents);
    ReleaseInterface(m_Unregister);
    ReleaseInterface(m_Port);
    if (CardAdapter* adapter = m_Adapter) {
        m_Adapter = nullptr;
        adapter->NonDelegatingRelease();
    }
}

NTSTATUS CSubdevice::BindPort(PPORT port) {
    PAGED_CODE();
    if (!port) return STATUS_UNSUCCESSFUL;
    // The new reference is taken before the old port is released, so binding the same port again
    // cannot destroy it in between.
    port->AddRef();
    ReleaseInterface(m_Port);
    m_Port = port;
    PVOID unregister = nullptr, events = nullptr;
    NTSTATUS status = port->QueryInterface(IID_IUnregisterSubdevice, &unregister);
    if (NT_SUCCESS(status) && unregister) {
        ReleaseInterface(m_Unregister);
        m_Unregister = static_cast<PUNREGISTERSUBDEVICE>(unregister);
    }
    status = port->QueryInterface(IID_IPortEvents, &events);
    if (NT_SUCCESS(status) && events) {
        ReleaseInterface(m_PortEvents);
        m_PortEvents = static_cast<PPORTEVENTS>(events);
    }
    return status;
}

NTSTATUS CSubdevice::EnableSubdevice() {
    PAGED_CODE();
    if (!m_Adapter || !m_Port) return STATUS_UNSUCCESSFUL;
    // A subdevice that is not Present counts as success, so it does not stop a caller that enables
    // a whole set.
    if (Registered || !Present) return STATUS_SUCCESS;
    // The port calls the miniport's Init, which marks it Initialised. A port
    // already bound by an earlier enable answers STATUS_INVALID_DEVICE_STATE:
    // the miniport is initialised then, and only the registration is redone.
    NTSTATUS status = m_Port->Init(m_Adapter->Fdo(), nullptr, OuterUnknown(), nullptr, m_Adapter->Resources());
    // The invalid-state answer is accepted only with Initialised set; without it the miniport was
    // never set up and must not be registered.
    if (!NT_SUCCESS(status) && !(status == STATUS_INVALID_DEVICE_STATE && Initialised)) return status;
    status = PcRegisterSubdevice(m_Adapter->Fdo(), ReferenceString(), m_Port);
    Registered = NT_SUCCESS(status);
    return status;
}

NTSTATUS CSubdevice::DisableSubdevice() {
    PAGED_CODE();
    if (!m_Adapter || !m_Port) return STATUS_UNSUCCESSFUL;
    if (!Registered) return STATUS_SUCCESS;
    if (!m_Unregister) return STATUS_UNSUCCESSFUL;
    const NTSTATUS status = m_Unregister->UnregisterSubdevice(m_Adapter->Fdo(), m_Port);
    // On failure Registered stays set, so a later disable tries again and an enable does not
    // register twice.
    if (NT_SUCCESS(status)) Registered = 0;
    return status;
}

// The base answer is that no default format is known; a subdevice that has one overrides this.
NTSTATUS CSubdevice::GetDefaultFormat(WAVEFORMATEXTENSIBLE* format) {
    UNREFERENCED_PARAMETER(format);
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS WriteEndpointValues(PUNICODE_STRING link, PCWSTR friendly_name, const WAVEFORMATEXTENSIBLE* format) {
    PAGED_CODE();
    HANDLE key = nullptr;
    NTSTATUS status = IoOpenDeviceInterfaceRegistryKey(link, KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status)) return status;
    status = SetKeyValue(key, u"CLSID", REG_SZ, KsProxyClsid, sizeof KsProxyClsid);
    if (NT_SUCCESS(status))
        status = SetKeyValue(key, u"FriendlyName", REG_SZ, friendly_name, StringBytes(friendly_name));
    // Both handles start null so that the cleanup below closes just the keys that were opened when
    // an earlier step fails.
    HANDLE ep = nullptr, ep0 = nullptr;
    if (NT_SUCCESS(status)) status = CreateKey(key, u"EP", &ep);
    if (NT_SUCCESS(status)) status = CreateKey(ep, u"0", &ep0);
    if (NT_SUCCESS(status) && format) {
        status = SetKeyValue(ep0, EndpointGuidValue, REG_SZ, NullGuidText, sizeof NullGuidText);
        // The value is a serialized variant: the type, the byte count (40 for this structure),
        // then the format itself.
        EndpointFormatBlob blob{VariantTypeBlob, sizeof(WAVEFORMATEXTENSIBLE), *format};
        if (NT_SUCCESS(status)) status = SetKeyValue(ep0, EndpointFormatValue, REG_BINARY, &blob, sizeof blob);
    }
    if (ep0) ZwClose(ep0);
    if (ep) ZwClose(ep);
    ZwClose(key);
    return status;
}

NTSTATUS RegisterSubdeviceInterfaces(CardAdapter* adapter, CSubdevice* subdevice) {
    PAGED_CODE();
    if (!adapter || !subdevice || !adapter->Instance() || !adapter->Instance()->Header) return STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pdo = adapter->Instance()->Header->Pdo;
    // A subdevice without a default format gets its endpoint values
    // without the format rather than a made-up one.
    WAVEFORMATEXTENSIBLE format{};
    const WAVEFORMATEXTENSIBLE* known = NT_SUCCESS(subdevice->GetDefaultFormat(&format)) ? &format : nullptr;
    // The audio category is registered for each subdevice, render and capture only where it has
    // that direction, so one with both gets three interfaces. The first failure ends the sequence,
    // and interfaces registered before it remain.
    NTSTATUS status = RegisterCategory(pdo, KSCATEGORY_AUDIO, subdevice, subdevice->FriendlyName(), known);
    if (NT_SUCCESS(status) && subdevice->HasRender())
        status = RegisterCategory(pdo, KSCATEGORY_RENDER, subdevice, subdevice->RenderName(), known);
    if (NT_SUCCESS(status) && subdevice->HasCapture())
        status = RegisterCategory(pdo, KSCATEGORY_CAPTURE, subdevice, subdevice->CaptureName(), known);
    return status;
}

void RaiseNodeChangeEvent(CSubdevice* subdevice, ULONG node) {
    // The event is matched by node: the pin flag is FALSE, so the pin number of -1 is a filler.
    // Without a subdevice or an events interface nothing is raised.
    if (PPORTEVENTS events = subdevice ? subdevice->PortEvents() : nullptr)
        events->GenerateEventList(nullptr, KSEVENT_CONTROL_CHANGE, FALSE, ULONG(-1), TRUE, node);
}
