// Checks of a caller's memory: what a user-mode routine may read or write
// before it touches a record a caller handed it.
#include <gtest/gtest.h>

#include <cstdint>

#include "control/pool.h"
#include "control/process.h"
#include "km/pool.h"
#include "windows.h"

namespace {

TEST(MemoryChecks, RangesOutsideTheProcessOrUnmappedAreBad) {
    PEPROCESS process = sim::CreateProcess("checks.exe");
    {
        sim::ProcessScope scope(process);
        uint8_t own[64] = {};
        void* kernel = ExAllocatePoolWithTag(NonPagedPoolNx, 64, sim::Tag("Chks"));
        ASSERT_NE(kernel, nullptr);
        struct Case {
            const char* label;
            const void* address;
            UINT_PTR length;
            BOOL bad;
        };
        const Case cases[] = {
            {"own memory", own, sizeof own, FALSE},
            {"nothing at null", nullptr, 0, FALSE},
            {"null", nullptr, 4, TRUE},
            {"the first page", reinterpret_cast<const void*>(uintptr_t(16)), 52, TRUE},
            // The process's address space ends one page short of the user
            // half's end: that page is never mapped.
            {"an unmapped page", reinterpret_cast<const void*>((uintptr_t(1) << 47) - 4096), 52, TRUE},
            {"wrapping the address space", own, UINT_PTR(0) - 8, TRUE},
            {"above the user half", reinterpret_cast<const void*>(uintptr_t(1) << 47), 4, TRUE},
            {"kernel pool", kernel, 52, TRUE},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            EXPECT_EQ(IsBadReadPtr(c.address, c.length), c.bad);
            EXPECT_EQ(IsBadWritePtr(const_cast<void*>(c.address), c.length), c.bad);
        }
        ExFreePoolWithTag(kernel, sim::Tag("Chks"));
    }
    sim::EndProcess(process);
}

}  // namespace
