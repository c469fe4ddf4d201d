/*
 * Maps ranges of the arena's file a second time, at addresses of their own, and records each
 * mapping in the owning process's Views list. Lookups and unmapping go by containment, so an
 * address inside a view finds it as well as its base does. ViewsLock guards the list throughout.
 */
#include "view.h"

#include <sys/mman.h>

#include <algorithm>

#include "arena.h"
#include "bugcheck.h"

namespace sim::nt {
namespace {

bool Holds(const sim::UserView& view, const void* address) {
    auto at = reinterpret_cast<uintptr_t>(address);
    auto base = reinterpret_cast<uintptr_t>(view.address);
    // Subtracting after the base check avoids overflow in base + length. The end is exclusive: a
    // view at 0x1000 of length 0x1000 holds 0x1FFF but not 0x2000.
    return at >= base && at - base < view.length;
}

}  // namespace

void* MapView(PEPROCESS process, size_t arena_offset, size_t length, ULONG protection, ViewKind kind) {
    if (Arena::Instance().IsForkedCopy()) NotModelled("user views in a child made by fork()");
    std::lock_guard guard(process->ViewsLock);
    if (process->Ended) return nullptr;
    int prot = protection == PAGE_READONLY ? PROT_READ : PROT_READ | PROT_WRITE;
    // MAP_SHARED lets stores through the view show in the arena; a private mapping would copy the
    // page.
    void* address = mmap(nullptr, length, prot, MAP_SHARED, Arena::Instance().File(), off_t(arena_offset));
    if (address == MAP_FAILED) return nullptr;
    process->Views.push_back(
        ProcessView{sim::UserView{address, length, protection, Arena::kPhysicalBase + arena_offset}, kind});
    return address;
}

std::optional<ProcessView> FindView(PEPROCESS process, const void* address) {
    std::lock_guard guard(process->ViewsLock);
    for (const auto& view : process->Views)
        if (Holds(view.view, address)) return view;
    return std::nullopt;
}

bool UnmapView(PEPROCESS process, const void* address, ViewKind kind) {
    std::lock_guard guard(process->ViewsLock);
    auto it = std::find_if(process->Views.begin(), process->Views.end(),
                           [&](const ProcessView& view) { return view.kind == kind && Holds(view.view, address); });
    if (it == process->Views.end()) return false;
    munmap(it->view.address, it->view.length);
    process->Views.erase(it);
    return true;
}

void UnmapAllViews(PEPROCESS process) {
    std::lock_guard guard(process->ViewsLock);
    for (const auto& view : process->Views) munmap(view.view.address, view.view.length);
    process->Views.clear();
}

void* KernelAddressOfView(PEPROCESS process, const void* address) {
    auto view = FindView(process, address);
    if (!view) return nullptr;
    // The view's arena offset plus the distance into the view: offset 0x3000, address 0x10 past
    // the view's start, gives Base() + 0x3010.
    size_t offset = size_t(view->view.physical - Arena::kPhysicalBase) +
                    size_t(static_cast<const uint8_t*>(address) - static_cast<const uint8_t*>(view->view.address));
    return Arena::Instance().Base() + offset;
}

}  // namespace sim::nt
