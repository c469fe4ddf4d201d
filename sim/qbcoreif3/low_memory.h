#pragma once
// The library's objects that a 32-bit field of its records points to live
// below 4 GiB (MAP_32BIT), so the field holds their real address, as the
// 32-bit library's own would.
#include <cstdint>
#include <new>

namespace qcif {

void* AllocateLow(std::size_t bytes);  // zeroed; null when no such memory is left
void FreeLow(void* block, std::size_t bytes);

template <class T>
T* NewLow() {
    void* block = AllocateLow(sizeof(T));
    return block ? new (block) T{} : nullptr;
}
template <class T>
void DeleteLow(T* object) {
    if (object) FreeLow(object, sizeof(T));
}
template <class T>
uint32_t LowAddress(const T* object) {
    return uint32_t(reinterpret_cast<uintptr_t>(object));
}

}  // namespace qcif
