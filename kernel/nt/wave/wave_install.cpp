/*
 * Creates a card's wave filters and joins each to a WaveCyclic port. CreateWaveFilters walks the
 * stereo pairs by index, then takes the multichannel group, and passes each new filter to
 * CreatePort, which binds it and, for code 1, enables it. The first failure ends the walk, and
 * filters made before it are not undone here.
 */
#include "nt/wave/wave_install.h"

#include "card/card.h"
#include "nt/wave/daw_filter.h"
#include "nt/wave/multichannel_filter.h"
#include "nt/wdm/adapter.h"

NTSTATUS CreatePort(REFCLSID class_id, CSubdevice* subdevice, CardAdapter* adapter, LONG code) {
    PAGED_CODE();
    if (!subdevice || !adapter) return STATUS_UNSUCCESSFUL;
    PPORT port = nullptr;
    NTSTATUS status = PcNewPort(&port, class_id);
    if (!NT_SUCCESS(status)) return status;
    status = subdevice->BindPort(port);
    if (NT_SUCCESS(status) && code == 1) status = subdevice->EnableSubdevice();
    // The creation reference is dropped on success and failure alike, so the port lives on only
    // through references taken by others.
    port->Release();
    return status;
}

NTSTATUS CreateWaveFilters(CardAdapter* adapter, CardObject* card, LONG code) {
    PAGED_CODE();
    if (!adapter || !card) return STATUS_UNSUCCESSFUL;
    if (const StreamGroup* stereo = card->StereoGroup) {
        // The larger count is used so that unpaired inputs or outputs get a filter too: 4 inputs
        // and 2 outputs make 4 filters, the last two capture only.
        ULONG count = stereo->PairCount[DirectionInput] > stereo->PairCount[DirectionOutput]
                          ? stereo->PairCount[DirectionInput]
                          : stereo->PairCount[DirectionOutput];
        if (count > MaxPairsPerDirection) count = MaxPairsPerDirection;
        for (ULONG i = 0; i < count; ++i) {
            Channel* input = i < stereo->PairCount[DirectionInput] ? stereo->Pairs[DirectionInput][i] : nullptr;
            Channel* output = i < stereo->PairCount[DirectionOutput] ? stereo->Pairs[DirectionOutput][i] : nullptr;
            if (!input && !output) continue;
            auto* filter = new (NonPagedPool) CDawFilter(nullptr, adapter, input, output);
            if (!filter) return STATUS_INSUFFICIENT_RESOURCES;
            const NTSTATUS status = CreatePort(CLSID_PortWaveCyclic, filter, adapter, code);
            filter->NonDelegatingRelease();  // the adapter keeps its own
            if (!NT_SUCCESS(status)) return status;
        }
    }
    if (StreamGroup* group = card->MultiGroup) {
        auto* filter = new (NonPagedPool) CMultiChannelFilter(nullptr, adapter, group);
        if (!filter) return STATUS_INSUFFICIENT_RESOURCES;
        const NTSTATUS status = CreatePort(CLSID_PortWaveCyclic, filter, adapter, code);
        filter->NonDelegatingRelease();  // the group and the adapter keep theirs
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}
