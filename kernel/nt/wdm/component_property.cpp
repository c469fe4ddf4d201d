/*
 * Answers the kernel-streaming property and event requests that reach a filter's automation
 * tables. ComponentIdProperty selects by property set and id, then by verb, and hands the request
 * to one helper, either for basic support or for the value itself. Helpers that need the filter's
 * nodes or pins reach it through a NodeInterface made from the request's MajorTarget and held for
 * that one call. Reads share a size protocol: a zero-length buffer gets STATUS_BUFFER_OVERFLOW
 * with the length needed, and a successful read leaves ValueSize at the bytes written. Nothing is
 * kept between requests.
 */
#include "nt/wdm/component_property.h"

#include "ksmedia.h"
#include "nt/wdm/node_interface.h"

namespace {

constexpr ULONG AccessGetBasic = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;  // 0x201
constexpr ULONG AccessGetSetBasic = AccessGetBasic | KSPROPERTY_TYPE_SET;             // 0x203
constexpr ULONG PropertyTypeLong = 3;                                                 // VT_I4
constexpr LONG VolumeStep = 8192;                                                     // 0.125 dB in 16.16
// Nodes of this driver carry at most 128 channels per direction; a count
// beyond that (or 0) from a node interface is not trusted for a reply size.
constexpr ULONG MaxNodeChannels = 128;

// Memory layout of the constrained-ranges reply, copied out as one block: the header with both
// ranges directly behind it. The 184 bytes asserted below are 8 for the header plus 2 * 88 for the
// ranges.
struct ConstrainedRanges {
    KSMULTIPLE_ITEM Header;
    KSDATARANGE_AUDIO Ranges[2];
};
static_assert(sizeof(ConstrainedRanges) == 184);

// Builds a PCM range of at most 2 channels and 8 to 32 bits. The two closing zeros are the
// sample-rate limits, which ConstrainedDataRanges fills in per request from the pin.
constexpr KSDATARANGE_AUDIO ConstrainedRange(const GUID& specifier) {
    return {{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, specifier},
            2,
            8,
            32,
            0,
            0};
}
constexpr KSDATARANGE_AUDIO ConstrainedRangeTable[] = {ConstrainedRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX),
                                                       ConstrainedRange(KSDATAFORMAT_SPECIFIER_DSOUND)};
static_assert(sizeof(ConstrainedRangeTable) == sizeof(ConstrainedRanges::Ranges));

// The request's miniport's node interface, released when it goes.
class NodeInterface {
public:
    explicit NodeInterface(PPCPROPERTY_REQUEST request) : NodeInterface(request->MajorTarget) {}
    explicit NodeInterface(PUNKNOWN miniport) {
        // A null miniport or a refused query leaves m_Node null, so callers must test the object
        // before using the arrow operator, which does no check.
        PVOID found = nullptr;
        if (miniport && NT_SUCCESS(miniport->QueryInterface(IID_IWaveNodeInterface, &found)))
            m_Node = static_cast<IWaveNodeInterface*>(found);
    }
    ~NodeInterface() {
        if (m_Node) m_Node->Release();
    }
    // A copy would hold the same pointer without a reference of its own, and the interface would
    // be released twice.
    NodeInterface(const NodeInterface&) = delete;
    NodeInterface& operator=(const NodeInterface&) = delete;
    IWaveNodeInterface* operator->() const { return m_Node; }
    explicit operator bool() const { return m_Node != nullptr; }

private:
    IWaveNodeInterface* m_Node = nullptr;
};

// ValueSize is the caller's buffer length on entry and the result length on return, so a helper
// has to read the length before it replies.
NTSTATUS Reply(PPCPROPERTY_REQUEST request, NTSTATUS status, ULONG size) {
    request->ValueSize = size;
    return status;
}

template <typename Record>
NTSTATUS Write(PPCPROPERTY_REQUEST request, const Record& record) {
    // Copies without checking: the caller must already have ruled out a null Value and a buffer
    // shorter than the record.
    RtlCopyMemory(request->Value, &record, sizeof record);
    return Reply(request, STATUS_SUCCESS, sizeof record);
}

// Basic support that answers the access flags only.
NTSTATUS AccessFlagsOnly(PPCPROPERTY_REQUEST request, ULONG access) {
    if (request->ValueSize == 0) return Reply(request, STATUS_BUFFER_OVERFLOW, sizeof(ULONG));
    if (request->ValueSize < sizeof(ULONG)) return Reply(request, STATUS_BUFFER_TOO_SMALL, 0);
    if (!request->Value) return Reply(request, STATUS_UNSUCCESSFUL, 0);
    return Write(request, access);
}

// With members 0 the description stands alone and size is its own length; otherwise size also
// covers the member lists that follow it.
KSPROPERTY_DESCRIPTION Description(ULONG access, ULONG size, ULONG members) {
    return {access, size, {KSPROPTYPESETID_General, PropertyTypeLong, 0}, members, 0};
}

// Basic support for a property without member lists. A buffer of 4 to 39 bytes gets just the
// access flags, and one of 40 or more gets the whole description.
NTSTATUS DescriptionReply(PPCPROPERTY_REQUEST request, ULONG access) {
    const ULONG size = request->ValueSize;
    if (size == 0) return Reply(request, STATUS_BUFFER_OVERFLOW, sizeof(KSPROPERTY_DESCRIPTION));
    if (size < sizeof(ULONG)) return Reply(request, STATUS_BUFFER_TOO_SMALL, 0);
    if (!request->Value) return Reply(request, STATUS_UNSUCCESSFUL, 0);
    if (size < sizeof(KSPROPERTY_DESCRIPTION)) return Write(request, access);
    return Write(request, Description(access, sizeof(KSPROPERTY_DESCRIPTION), 0));
}

// Volume and mute: a description with one members list of stepped ranges,
// one range per node channel.
NTSTATUS SteppedRangesReply(PPCPROPERTY_REQUEST request, bool volume) {
    NodeInterface node(request);
    if (!node) return Reply(request, STATUS_INVALID_DEVICE_REQUEST, 0);
    // The count comes before any size answer because the full length depends on it.
    const ULONG channels = node->NodeChannelCount(request->Node);
    if (channels == 0 || channels > MaxNodeChannels) return Reply(request, STATUS_UNSUCCESSFUL, 0);
    // For 2 channels this is 40 + 16 + 2 * 16 = 88 bytes; the limit of 128 channels gives 2104, so
    // the sum cannot overflow.
    const ULONG total =
        sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + channels * sizeof(KSPROPERTY_STEPPING_LONG);
    const ULONG size = request->ValueSize;
    if (size == 0) return Reply(request, STATUS_BUFFER_OVERFLOW, total);
    if (!request->Value) return Reply(request, STATUS_UNSUCCESSFUL, 0);
    // Exactly 4 bytes asks for the access flags; other lengths below the 40-byte description are
    // refused on the next line.
    if (size == sizeof(ULONG)) return Write(request, AccessGetSetBasic);
    if (size < sizeof(KSPROPERTY_DESCRIPTION)) return Reply(request, STATUS_BUFFER_TOO_SMALL, 0);
    const KSPROPERTY_DESCRIPTION description = Description(AccessGetSetBasic, total, 1);
    // A buffer with room for the description but not the ranges gets the description alone. Its
    // DescriptionSize holds the full total, from which the caller can size the next request.
    if (size < total) return Write(request, description);

    // These are the mute values: step 1 from 0 to 1. For volume the node replaces the bounds.
    KSPROPERTY_STEPPING_LONG range{1, 0, {0, 1}};
    if (volume) {
        const NTSTATUS status = node->VolumeRange(request->Node, &range);
        if (!NT_SUCCESS(status)) return Reply(request, status, 0);
        // Set after the node's answer, so the step reported is this constant whatever step
        // VolumeRange filled in.
        range.SteppingDelta = VolumeStep;
        range.Reserved = 0;
    }
    auto* out = static_cast<PUCHAR>(request->Value);
    RtlCopyMemory(out, &description, sizeof description);
    out += sizeof description;
    const KSPROPERTY_MEMBERSHEADER members{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), channels,
                                           KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
    RtlCopyMemory(out, &members, sizeof members);
    out += sizeof members;
    // Every channel gets the same range, since the node was asked once for the whole node and not
    // per channel.
    for (ULONG i = 0; i < channels; ++i, out += sizeof range) RtlCopyMemory(out, &range, sizeof range);
    return Reply(request, STATUS_SUCCESS, total);
}

NTSTATUS ComponentId(PPCPROPERTY_REQUEST request) {
    // Unlike the other replies, a short buffer is treated like an empty one: both get
    // STATUS_BUFFER_OVERFLOW and the full size.
    if (request->ValueSize < sizeof(KSCOMPONENTID))
        return Reply(request, STATUS_BUFFER_OVERFLOW, sizeof(KSCOMPONENTID));
    if (!request->Value) return Reply(request, STATUS_UNSUCCESSFUL, 0);
    const KSCOMPONENTID id{MakerComponentGuid, ProductComponentGuid, {}, {}, ComponentVersion, ComponentRevision};
    return Write(request, id);
}

// Answers in stages by buffer length: 4 to 7 bytes get the total of 184, 8 to 183 get the header
// with size and count, and 184 or more get the ranges. Only the last stage needs a pin id and the
// filter, so size queries succeed without them.
NTSTATUS ConstrainedDataRanges(PPCPROPERTY_REQUEST request) {
    constexpr ULONG total = sizeof(ConstrainedRanges);
    const ULONG size = request->ValueSize;
    if (size == 0) return Reply(request, STATUS_BUFFER_OVERFLOW, total);
    if (size < sizeof(ULONG)) return Reply(request, STATUS_BUFFER_TOO_SMALL, 0);
    if (!request->Value) return Reply(request, STATUS_UNSUCCESSFUL, 0);
    if (size < sizeof(KSMULTIPLE_ITEM)) return Write(request, total);
    const KSMULTIPLE_ITEM header{total, 2};
    if (size < total) return Write(request, header);

    // The pin id is the instance (what follows the KSPROPERTY of a KSP_PIN).
    if (!request->Instance || request->InstanceSize < sizeof(ULONG)) return Reply(request, STATUS_BUFFER_TOO_SMALL, 0);
    NodeInterface node(request);
    if (!node) return Reply(request, STATUS_INVALID_DEVICE_REQUEST, 0);
    ULONG minimum = 0, maximum = 0;
    Channel* pair = nullptr;
    const NTSTATUS status = node->GetPinRateRange(*static_cast<PULONG>(request->Instance), &minimum, &maximum, &pair);
    if (!NT_SUCCESS(status)) return Reply(request, status, 0);
    ConstrainedRanges reply{header, {ConstrainedRangeTable[0], ConstrainedRangeTable[1]}};
    // The local copy is patched because the table is constant; both specifiers report the same
    // rate limits for the pin.
    for (KSDATARANGE_AUDIO& range : reply.Ranges) {
        range.MinimumSampleFrequency = minimum;
        range.MaximumSampleFrequency = maximum;
    }
    return Write(request, reply);
}

enum class AudioValue { ChannelConfig, Volume, Mute, CpuResources };

// Get and set of a 4-byte audio property value.
NTSTATUS AudioValueRequest(PPCPROPERTY_REQUEST request, AudioValue which, bool get) {
    // Comes before the instance check, so a length query works without naming a channel.
    if (request->ValueSize == 0) return Reply(request, STATUS_BUFFER_OVERFLOW, sizeof(ULONG));
    // Volume and mute name their channel in a LONG that travels as the request's instance data;
    // the other two values have none.
    const bool per_channel = which == AudioValue::Volume || which == AudioValue::Mute;
    if (request->ValueSize < sizeof(ULONG) ||
        (per_channel && (!request->Instance || request->InstanceSize < sizeof(LONG))))
        return Reply(request, STATUS_BUFFER_TOO_SMALL, 0);
    if (!request->Value) return Reply(request, STATUS_UNSUCCESSFUL, 0);
    auto* value = static_cast<PULONG>(request->Value);
    // A constant answer that needs no node, so it returns before the filter is looked up. It is
    // read-only.
    if (which == AudioValue::CpuResources) {
        if (!get) return STATUS_INVALID_DEVICE_REQUEST;
        *value = KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU;
        return Reply(request, STATUS_SUCCESS, sizeof(ULONG));
    }
    NodeInterface node(request);
    // Failed sets return the bare status and leave ValueSize alone; only reads have a result
    // length to clear.
    if (!node) return get ? Reply(request, STATUS_INVALID_DEVICE_REQUEST, 0) : STATUS_INVALID_DEVICE_REQUEST;
    const LONG side = per_channel ? *static_cast<PLONG>(request->Instance) : -1;
    const ULONG target = request->Node;
    NTSTATUS status;
    switch (which) {
    case AudioValue::ChannelConfig:
        status = get ? node->GetChannelConfig(value) : node->SetChannelConfig(*value);
        break;
    case AudioValue::Volume:
        status = get ? node->GetVolume(target, side, reinterpret_cast<PLONG>(value))
                     : node->SetVolume(target, side, LONG(*value));
        break;
    // Only mute can arrive here, because CPU resources returned above and the other two have their
    // own cases.
    default: status = get ? node->GetMute(target, side, value) : node->SetMute(target, side, *value); break;
    }
    // A failed read must report 0 bytes, or the caller could take the untouched buffer for a
    // value.
    if (get) request->ValueSize = NT_SUCCESS(status) ? sizeof(ULONG) : 0;
    return status;
}

}  // namespace

NTSTATUS NTAPI ComponentIdProperty(PPCPROPERTY_REQUEST request) {
    PAGED_CODE();
    if (!request || !request->PropertyItem || !request->PropertyItem->Set) return STATUS_INVALID_DEVICE_REQUEST;
    const GUID& set = *request->PropertyItem->Set;
    const ULONG id = request->PropertyItem->Id;
    // A verb can carry several flags, so the three tests form a priority: basic support first,
    // then get, then set. At most one of them is true below.
    const bool basic = request->Verb & KSPROPERTY_TYPE_BASICSUPPORT;
    const bool get = !basic && (request->Verb & KSPROPERTY_TYPE_GET);
    const bool put = !basic && !get && (request->Verb & KSPROPERTY_TYPE_SET);

    if (set == KSPROPSETID_General && id == KSPROPERTY_GENERAL_COMPONENTID) {
        if (basic) return AccessFlagsOnly(request, AccessGetBasic);
        if (get) return ComponentId(request);
    } else if (set == KSPROPSETID_Pin && id == KSPROPERTY_PIN_CONSTRAINEDDATARANGES) {
        if (basic) return DescriptionReply(request, AccessGetBasic);
        if (get) return ConstrainedDataRanges(request);
    } else if (set == KSPROPSETID_Audio) {
        switch (id) {
        case KSPROPERTY_AUDIO_CHANNEL_CONFIG:
            if (basic) return DescriptionReply(request, AccessGetSetBasic);
            if (get || put) return AudioValueRequest(request, AudioValue::ChannelConfig, get);
            break;
        case KSPROPERTY_AUDIO_VOLUMELEVEL:
            if (basic) return SteppedRangesReply(request, true);
            if (get || put) return AudioValueRequest(request, AudioValue::Volume, get);
            break;
        case KSPROPERTY_AUDIO_MUTE:
            if (basic) return SteppedRangesReply(request, false);
            if (get || put) return AudioValueRequest(request, AudioValue::Mute, get);
            break;
        case KSPROPERTY_AUDIO_CPU_RESOURCES:
            if (basic) return AccessFlagsOnly(request, AccessGetBasic);
            if (get || put) return AudioValueRequest(request, AudioValue::CpuResources, get);
            break;
        default: break;
        }
    }
    // Also reached by a known property with an unsupported verb, such as a set of the component
    // id.
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS NTAPI PortEventHandler(PPCEVENT_REQUEST request) {
    PAGED_CODE();
    if (!request) return STATUS_INVALID_PARAMETER;
    switch (request->Verb) {
    case PCEVENT_VERB_ADD: {
        if (!request->EventEntry) return STATUS_UNSUCCESSFUL;
        NodeInterface node(request->MajorTarget);
        // GetPortEvents hands over a reference of its own, separate from the one NodeInterface
        // holds, hence the explicit Release below.
        PPORTEVENTS events = node ? node->GetPortEvents() : nullptr;
        if (!events) return STATUS_UNSUCCESSFUL;
        events->AddEventToEventList(request->EventEntry);
        events->Release();
        return STATUS_SUCCESS;
    }
    case PCEVENT_VERB_REMOVE:
    // Neither verb needs work from this handler; success to the support query tells the caller
    // that the event is available.
    case PCEVENT_VERB_SUPPORT: return STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
    }
}
