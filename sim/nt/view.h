#pragma once
// Inside the stand-in: user views, the user/kernel boundary. A view is a
// second mapping of arena pages at an address of its own, with the
// protection asked for enforced by the MMU; it belongs to one process.
#include <optional>

#include "process.h"

namespace sim::nt {

// Maps the arena pages [arena_offset, arena_offset + length) (both page
// aligned) into `process` with PAGE_READONLY or PAGE_READWRITE. Null when
// the process has ended or the mapping fails.
void* MapView(PEPROCESS process, size_t arena_offset, size_t length, ULONG protection, ViewKind kind);
// The view of `process` that holds `address`.
std::optional<ProcessView> FindView(PEPROCESS process, const void* address);
// Unmaps the view of that kind that holds `address`; false when there is none.
bool UnmapView(PEPROCESS process, const void* address, ViewKind kind);
void UnmapAllViews(PEPROCESS process);
// The arena address behind an address in a view of `process`; null otherwise.
void* KernelAddressOfView(PEPROCESS process, const void* address);

}  // namespace sim::nt
