// Resource list objects: copies of a start's raw and translated resource
// lists, searched by descriptor type over the first full descriptor.
#include <cstring>

#include "framework.h"

namespace sim::portcls {
namespace {

// Bytes of a resource list: its full descriptors, each with its partial
// descriptors, laid out one after the other.
size_t ListSize(const CM_RESOURCE_LIST* list) {
    // The list must not be null. Full descriptors vary in length with their partial counts, so
    // List cannot be indexed past its first element; each one is found at the byte offset where
    // the one before it ended.
    const auto* bytes = reinterpret_cast<const UCHAR*>(list);
    size_t offset = offsetof(CM_RESOURCE_LIST, List);
    for (ULONG full = 0; full < list->Count; ++full) {
        const auto* descriptor = reinterpret_cast<const CM_FULL_RESOURCE_DESCRIPTOR*>(bytes + offset);
        // Both offsetof terms stop short of the declared one-element arrays, so a descriptor with
        // 3 partials adds its two headers plus exactly 3 partial descriptors, and one with none
        // adds the headers alone.
        offset += offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) +
                  offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) +
                  size_t(descriptor->PartialResourceList.Count) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    }
    return offset;
}

// A null list and a list without full descriptors both count as 0, which keeps the loops below
// from ever reaching List[0] of such a list. Full descriptors after the first are copied but not
// counted here.
ULONG PartialCount(const CM_RESOURCE_LIST* list) {
    return list && list->Count ? list->List[0].PartialResourceList.Count : 0;
}

// Owns the two pool copies it is built with and frees them with itself, so every descriptor or
// list pointer it hands out is good only while the object is referenced.
class ResourceList final : public IResourceList, public PoolObject<ResourceList> {
public:
    ResourceList(PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated)
        : translated_(translated), untranslated_(untranslated) {}
    ~ResourceList() {
        if (translated_) ExFreePoolWithTag(translated_, kResourceCopyTag);
        if (untranslated_) ExFreePoolWithTag(untranslated_, kResourceCopyTag);
    }

    NTSTATUS STDMETHODCALLTYPE QueryInterface(REFIID InterfaceId, PVOID* Object) override {
        if (!Object) return STATUS_INVALID_PARAMETER;
        if (InterfaceId == IID_IUnknown || InterfaceId == IID_IResourceList) {
            // The reference is the caller's, to be given back with Release.
            AddRef();
            *Object = static_cast<IResourceList*>(this);
            return STATUS_SUCCESS;
        }
        *Object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddReference(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseReference(); }

    // One count answers for both lists, since PcNewResourceList refuses a pair whose counts
    // differ.
    ULONG STDMETHODCALLTYPE NumberOfEntries() override { return PartialCount(translated_); }
    ULONG STDMETHODCALLTYPE NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) override {
        ULONG count = 0;
        for (ULONG i = 0; i < PartialCount(translated_); ++i)
            if (Partials(translated_)[i].Type == Type) ++count;
        return count;
    }
    // The result points into the object's own copy rather than at a new one, so the caller must
    // not free it.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE FindTranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override {
        return Find(translated_, Type, Index);
    }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR STDMETHODCALLTYPE FindUntranslatedEntry(CM_RESOURCE_TYPE Type,
                                                                            ULONG Index) override {
        return Find(untranslated_, Type, Index);
    }
    PCM_RESOURCE_LIST STDMETHODCALLTYPE TranslatedList() override { return translated_; }
    PCM_RESOURCE_LIST STDMETHODCALLTYPE UntranslatedList() override { return untranslated_; }

private:
    // The partial descriptors follow their list header; the declared array
    // of one stands for all of them.
    static PCM_PARTIAL_RESOURCE_DESCRIPTOR Partials(PCM_RESOURCE_LIST list) {
        return &list->List[0].PartialResourceList.PartialDescriptors[0];
    }
    // Index counts only entries of the wanted type, from 0: the decrement sits behind the type
    // test and runs on matches alone. With types A, B, A and a search for A at index 1, the first
    // A lowers index to 0, B leaves it alone, and the second A is returned.
    static PCM_PARTIAL_RESOURCE_DESCRIPTOR Find(PCM_RESOURCE_LIST list, CM_RESOURCE_TYPE type, ULONG index) {
        for (ULONG i = 0; i < PartialCount(list); ++i) {
            PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor = Partials(list) + i;
            if (descriptor->Type == type && index-- == 0) return descriptor;
        }
        // Reached for a null or empty list, a type that does not occur, and an index at or past
        // the number of matches.
        return nullptr;
    }

    // Either both are null or both are set, and both carry kResourceCopyTag, which the destructor
    // frees them by.
    PCM_RESOURCE_LIST translated_;
    PCM_RESOURCE_LIST untranslated_;
};

// A pool copy of the list, at least as large as the declared record so its
// fixed members can always be read.
PCM_RESOURCE_LIST CopyList(const CM_RESOURCE_LIST* list, POOL_TYPE pool_type) {
    const size_t size = ListSize(list);
    // A list with no full or no partial descriptors can come out shorter than the declared record,
    // which already includes one of each; the larger size is then used.
    const size_t capacity = size > sizeof(CM_RESOURCE_LIST) ? size : sizeof(CM_RESOURCE_LIST);
    auto* copy = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(pool_type, capacity, kResourceCopyTag));
    if (!copy) return nullptr;
    // Any room beyond the real list reads as zero, so List[0] of an empty list shows a partial
    // count of 0.
    std::memset(copy, 0, capacity);
    // Only the computed size is read from the source, which need not be as long as the capacity.
    std::memcpy(copy, list, size);
    return copy;
}

}  // namespace
}  // namespace sim::portcls

extern "C" NTSTATUS NTAPI PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                            PCM_RESOURCE_LIST TranslatedResources,
                                            PCM_RESOURCE_LIST UntranslatedResources) {
    using namespace sim::portcls;
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "PcNewResourceList");
    if (!OutResourceList) return STATUS_INVALID_PARAMETER;
    *OutResourceList = nullptr;
    if (OuterUnknown) sim::nt::NotModelled("PcNewResourceList (an outer unknown)");
    // The two lists describe the same resources side by side.
    if (!TranslatedResources != !UntranslatedResources) return STATUS_INVALID_PARAMETER;
    // Two null lists pass as well, with 0 on each side, and make a resource list without entries.
    if (PartialCount(TranslatedResources) != PartialCount(UntranslatedResources)) return STATUS_INVALID_PARAMETER;

    PCM_RESOURCE_LIST translated = nullptr;
    PCM_RESOURCE_LIST untranslated = nullptr;
    if (TranslatedResources) {
        translated = CopyList(TranslatedResources, PoolType);
        untranslated = translated ? CopyList(UntranslatedResources, PoolType) : nullptr;
        // A null untranslated copy stands for either failure; translated tells whether the first
        // copy was made and has to be freed.
        if (!untranslated) {
            if (translated) ExFreePoolWithTag(translated, kResourceCopyTag);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    ResourceList* list = ResourceList::New(PoolType, kResourceListTag, translated, untranslated);
    if (!list) {
        // No object took the copies over, so they are still this function's to free.
        if (translated) ExFreePoolWithTag(translated, kResourceCopyTag);
        if (untranslated) ExFreePoolWithTag(untranslated, kResourceCopyTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *OutResourceList = list;
    return STATUS_SUCCESS;
}
