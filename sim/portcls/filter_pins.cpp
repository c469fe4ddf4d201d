// The framework's pin property set and its data-format rules: what a
// filter answers from its descriptor about its pins, the intersection of a
// client's data ranges with a pin's, and the sizes a pin format must have.
#include <algorithm>
#include <cstring>

#include "ksmedia.h"
#include "wave_filter.h"

namespace sim::portcls {
namespace {

// Answers the read-only pin properties from a filter's descriptor and works out formats that a
// client and a pin both accept. PinProperty checks the set, id, verb and pin index, then passes
// the request to a plain ULONG reply, the list of data ranges or the intersection. The
// intersection pairs ranges by their GUIDs and asks the miniport first, with DefaultIntersection
// as the fallback. An empty output buffer is a size query: STATUS_BUFFER_OVERFLOW comes back with
// the size needed. CheckFormatSize separately checks the sizes of a finished format. No state is
// kept between calls.
constexpr GUID kWildcard = {};

bool GuidsMatch(const GUID& a, const GUID& b) { return a == b || a == kWildcard || b == kWildcard; }

// Rounds up to a multiple of 8: 82 becomes 88, and 64 stays 64.
ULONG Align8(ULONG size) { return (size + 7) & ~ULONG(7); }

NTSTATUS UlongReply(const KsBuffers& buffers, ULONG value, ULONG_PTR* information) {
    *information = sizeof(ULONG);
    // This status is a warning rather than an error, and *information keeps the size needed. A
    // buffer of 1 to 3 bytes is an error instead and reports 0.
    if (buffers.output_size == 0) return STATUS_BUFFER_OVERFLOW;
    if (buffers.output_size < sizeof(ULONG) || !buffers.output) {
        *information = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffers.output, &value, sizeof value);
    return STATUS_SUCCESS;
}

// A KSMULTIPLE_ITEM with the pin's data ranges, each padded to 8 bytes:
// 0 bytes ask for the size, 4 bytes get it, the whole size gets the list.
NTSTATUS DataRanges(const KSPIN_DESCRIPTOR& pin, const KsBuffers& buffers, ULONG_PTR* information) {
    // The total counts the header and each range's padding: ranges of 82 and 64 bytes give 8 + 88
    // + 64 = 160.
    ULONG total = sizeof(KSMULTIPLE_ITEM);
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) total += Align8(pin.DataRanges[i]->FormatSize);
    *information = total;
    if (buffers.output_size == 0) return STATUS_BUFFER_OVERFLOW;
    if (!buffers.output) return STATUS_INVALID_PARAMETER;
    // This must come before the check against the total, which would refuse a four-byte buffer as
    // too small.
    if (buffers.output_size == sizeof(ULONG)) {
        std::memcpy(buffers.output, &total, sizeof total);
        *information = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (buffers.output_size < total) {
        *information = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* out = static_cast<UCHAR*>(buffers.output);
    const KSMULTIPLE_ITEM header{total, pin.DataRangesCount};
    std::memcpy(out, &header, sizeof header);
    ULONG offset = sizeof header;
    for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
        const ULONG size = pin.DataRanges[i]->FormatSize;
        std::memcpy(out + offset, pin.DataRanges[i], size);
        // The padding is part of the reply, so it is cleared rather than left with whatever the
        // buffer held.
        std::memset(out + offset + size, 0, Align8(size) - size);
        offset += Align8(size);
    }
    return STATUS_SUCCESS;
}

// KSP_PIN, then a KSMULTIPLE_ITEM of the client's ranges (each padded to 8
// bytes). The first client range, in order, that one of the pin's ranges
// matches gives the answer: the miniport's, or the framework's default when
// the miniport leaves it (STATUS_NOT_IMPLEMENTED). No pair answers
// STATUS_NO_MATCH.
NTSTATUS DataIntersection(const PCFILTER_DESCRIPTOR& filter, IMiniportWaveCyclic* miniport, ULONG pin_id,
                          const KsBuffers& buffers, ULONG_PTR* information) {
    if (buffers.input_size < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
    const UCHAR* list = static_cast<const UCHAR*>(buffers.input) + sizeof(KSP_PIN);
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, list, sizeof header);
    // From here on header.Size bounds every read of the list, so it must fit in the input behind
    // the KSP_PIN. The subtraction cannot wrap, as the length check above has passed.
    if (header.Size < sizeof header || header.Size > buffers.input_size - sizeof(KSP_PIN))
        return STATUS_INVALID_BUFFER_SIZE;
    const KSPIN_DESCRIPTOR& pin = PinAt(filter, pin_id).KsPinDescriptor;
    ULONG offset = sizeof header;
    for (ULONG i = 0; i < header.Count; ++i) {
        // Every client range is whole: at least its header, inside the list.
        if (header.Size - offset < sizeof(KSDATARANGE)) return STATUS_INVALID_BUFFER_SIZE;
        auto* client = reinterpret_cast<KSDATARANGE*>(const_cast<UCHAR*>(list) + offset);
        if (client->FormatSize < sizeof(KSDATARANGE) || client->FormatSize > header.Size - offset)
            return STATUS_INVALID_BUFFER_SIZE;
        // The last range may come without its padding. With a list size of 90 and one 82-byte
        // range at offset 8, the step is 82 and not 88, so offset stops at 90. If Count promises
        // another range, the 0 bytes left fail the next header check instead of wrapping.
        offset += std::min(Align8(client->FormatSize), header.Size - offset);
        for (ULONG r = 0; r < pin.DataRangesCount; ++r) {
            KSDATARANGE* own = pin.DataRanges[r];
            if (!own || !RangesMatch(*client, *own)) continue;
            ULONG size = 0;
            NTSTATUS status =
                miniport->DataRangeIntersection(pin_id, client, own, buffers.output_size, buffers.output, &size);
            if (status == STATUS_NOT_IMPLEMENTED)
                status = DefaultIntersection(*client, *own, buffers.output_size, buffers.output, &size);
            // Only STATUS_NO_MATCH moves on to the next pair; any other status, errors included,
            // ends the search.
            if (status == STATUS_NO_MATCH) continue;
            // Only a success is held to the buffer's length. A size query with an empty buffer
            // rightly reports a size larger than the buffer, under a status that is not a success.
            if (NT_SUCCESS(status) && size > buffers.output_size)
                nt::BugCheck(0xC4, "PORTCLS_INTERSECTION_OVERRUN",
                             "an intersection answered more bytes than the buffer holds", size, buffers.output_size);
            *information = size;
            return status;
        }
    }
    return STATUS_NO_MATCH;
}

}  // namespace

// Compares the three GUIDs only, a wildcard on either side matching anything. Channels, sample
// sizes and rates are left to the miniport or DefaultIntersection, so a matching pair can still
// end in STATUS_NO_MATCH.
bool RangesMatch(const KSDATARANGE& a, const KSDATARANGE& b) {
    return GuidsMatch(a.MajorFormat, b.MajorFormat) && GuidsMatch(a.SubFormat, b.SubFormat) &&
           GuidsMatch(a.Specifier, b.Specifier);
}

// The wave part is checked only for the two specifiers that carry one. For WAVEFORMATEX the format
// needs 64 + 18 = 82 bytes, or 64 + 40 = 104 when the tag is WAVE_FORMAT_EXTENSIBLE. The fixed
// header must be readable before the call, since FormatSize is read first.
NTSTATUS CheckFormatSize(const KSDATAFORMAT& format, ULONG available) {
    if (format.FormatSize < sizeof(KSDATAFORMAT) || format.FormatSize > available) return STATUS_INVALID_BUFFER_SIZE;
    ULONG wave_offset;
    if (format.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)
        wave_offset = sizeof(KSDATAFORMAT);
    else if (format.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND)
        wave_offset = sizeof(KSDATAFORMAT) + offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx);
    else
        return STATUS_SUCCESS;
    if (format.FormatSize < wave_offset + sizeof(WAVEFORMATEX)) return STATUS_INVALID_BUFFER_SIZE;
    WAVEFORMATEX wave;
    std::memcpy(&wave, reinterpret_cast<const UCHAR*>(&format) + wave_offset, sizeof wave);
    if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.FormatSize < wave_offset + sizeof(WAVEFORMATEXTENSIBLE))
        return STATUS_INVALID_BUFFER_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS DefaultIntersection(const KSDATARANGE& client, const KSDATARANGE& own, ULONG output_size, PVOID output,
                             ULONG* size) {
    *size = 0;
    // Such a format is the header alone, so any bytes of the pin's range beyond it are dropped and
    // FormatSize is set to match.
    if (own.Specifier == KSDATAFORMAT_SPECIFIER_NONE) {
        *size = sizeof(KSDATAFORMAT);
        if (output_size == 0) return STATUS_BUFFER_OVERFLOW;
        if (output_size < *size || !output) return STATUS_BUFFER_TOO_SMALL;
        KSDATAFORMAT format = own;
        format.FormatSize = sizeof format;
        std::memcpy(output, &format, sizeof format);
        return STATUS_SUCCESS;
    }
    if (own.Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) return STATUS_NO_MATCH;
    // Both must be audio ranges; the answer is the most each allows.
    if (client.FormatSize < sizeof(KSDATARANGE_AUDIO) || own.FormatSize < sizeof(KSDATARANGE_AUDIO))
        return STATUS_NO_MATCH;
    const auto& a = reinterpret_cast<const KSDATARANGE_AUDIO&>(client);
    const auto& b = reinterpret_cast<const KSDATARANGE_AUDIO&>(own);
    const ULONG channels = std::min(a.MaximumChannels, b.MaximumChannels);
    const ULONG bits = std::min(a.MaximumBitsPerSample, b.MaximumBitsPerSample);
    const ULONG rate = std::min(a.MaximumSampleFrequency, b.MaximumSampleFrequency);
    // The smaller maximum must still reach the larger minimum. Rates of 8000-96000 and 44100-48000
    // give 48000; a client that stops at 22050 falls below 44100 and gets no match. The channel
    // count must also fit the 16-bit field of WAVEFORMATEX.
    if (channels == 0 || bits < std::max(a.MinimumBitsPerSample, b.MinimumBitsPerSample) || bits == 0 ||
        rate < std::max(a.MinimumSampleFrequency, b.MinimumSampleFrequency) || rate == 0 || channels > 0xFFFF ||
        bits > 32)
        return STATUS_NO_MATCH;
    // The compiler may pad this struct at its end, so the reply is copied by *size, 82 bytes, and
    // not by sizeof.
    struct Result {
        KSDATAFORMAT format;
        WAVEFORMATEX wave;
    };
    *size = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
    if (output_size == 0) return STATUS_BUFFER_OVERFLOW;
    if (output_size < *size || !output) return STATUS_BUFFER_TOO_SMALL;
    Result result{};
    // Samples take whole bytes: 20 bits need 3, so a stereo block is 6 bytes, 48000 Hz gives
    // 288000 bytes a second, and the format reports 24 bits.
    const ULONG container = (bits + 7) / 8;
    const ULONG block = channels * container;
    result.format = own;
    result.format.FormatSize = *size;
    result.format.SampleSize = block;
    result.wave = {WAVE_FORMAT_PCM, USHORT(channels), rate, rate * block, USHORT(block), USHORT(container * 8), 0};
    std::memcpy(output, &result, *size);
    return STATUS_SUCCESS;
}

// The input must already be known to hold a KSPROPERTY; only the longer KSP_PIN is checked here.
// STATUS_NOT_FOUND means an unknown set or id, as distinct from a known property asked with the
// wrong verb.
NTSTATUS PinProperty(const PCFILTER_DESCRIPTOR& filter, IMiniportWaveCyclic* miniport, const KsBuffers& buffers,
                     ULONG_PTR* information) {
    *information = 0;
    const auto* property = static_cast<const KSPROPERTY*>(buffers.input);
    if (property->Set != KSPROPSETID_Pin) return STATUS_NOT_FOUND;
    const ULONG id = property->Id;
    if (id != KSPROPERTY_PIN_CTYPES && id != KSPROPERTY_PIN_DATAFLOW && id != KSPROPERTY_PIN_COMMUNICATION &&
        id != KSPROPERTY_PIN_DATARANGES && id != KSPROPERTY_PIN_DATAINTERSECTION)
        return STATUS_NOT_FOUND;
    // These are read-only.
    if ((property->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT)) !=
        KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The pin count concerns the whole filter and needs no pin id, so it is answered before a
    // KSP_PIN is required.
    if (id == KSPROPERTY_PIN_CTYPES) return UlongReply(buffers, filter.PinCount, information);
    if (buffers.input_size < sizeof(KSP_PIN)) return STATUS_INVALID_BUFFER_SIZE;
    const ULONG pin = static_cast<const KSP_PIN*>(buffers.input)->PinId;
    // The index comes from the client and must be checked before PinAt uses it.
    if (pin >= filter.PinCount) return STATUS_INVALID_PARAMETER;
    const KSPIN_DESCRIPTOR& descriptor = PinAt(filter, pin).KsPinDescriptor;
    switch (id) {
    case KSPROPERTY_PIN_DATAFLOW: return UlongReply(buffers, descriptor.DataFlow, information);
    case KSPROPERTY_PIN_COMMUNICATION: return UlongReply(buffers, descriptor.Communication, information);
    case KSPROPERTY_PIN_DATARANGES: return DataRanges(descriptor, buffers, information);
    // Only KSPROPERTY_PIN_DATAINTERSECTION gets here, thanks to the id check above. An id added
    // there needs its own case, or it would be handled as an intersection.
    default: return DataIntersection(filter, miniport, pin, buffers, information);
    }
}

}  // namespace sim::portcls
