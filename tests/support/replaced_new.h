#pragma once
// The global allocation functions a program may replace, all over malloc and
// free, with one hook a test binary defines: test::Allocate(bytes) answers
// the memory or null (null makes the throwing forms throw std::bad_alloc).
// Include it in one file of the test binary only.
#include <cstdlib>
#include <new>

namespace test {
void* Allocate(std::size_t bytes);

inline void* AllocateOrThrow(std::size_t bytes) {
    if (void* memory = Allocate(bytes)) return memory;
    throw std::bad_alloc();
}
}  // namespace test

void* operator new(std::size_t bytes) { return test::AllocateOrThrow(bytes); }
void* operator new[](std::size_t bytes) { return test::AllocateOrThrow(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return test::Allocate(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return test::Allocate(bytes); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
