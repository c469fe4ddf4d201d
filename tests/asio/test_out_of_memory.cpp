// Memory that runs out inside an IASIO slot: a host written against the
// published interface gets the interface's error code and the memory
// message, never an exception, and the object stays usable.
//
// This test program replaces the global allocation functions (the forms a
// program may replace, all over malloc and free) so that a test thread can
// make its next allocation fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "asio_driver_fixture.h"
#include "asio_if.h"
#include "support/replaced_new.h"

namespace {

// Allocations this thread lets pass before one fails; -1 never fails.
thread_local long t_allocations_before_failure = -1;
thread_local bool t_allocation_failed = false;

// The next allocation on this thread fails.
void FailNextAllocation() {
    t_allocation_failed = false;
    t_allocations_before_failure = 0;
}

// Allocations pass again; true when the armed one failed.
bool StopFailingAllocations() {
    t_allocations_before_failure = -1;
    return t_allocation_failed;
}

}  // namespace

void* test::Allocate(std::size_t bytes) {
    if (t_allocations_before_failure >= 0 && t_allocations_before_failure-- == 0) {
        t_allocation_failed = true;
        return nullptr;
    }
    return std::malloc(bytes ? bytes : 1);
}

namespace {

using test::AsioDriverTest;
using test::HostRecorder;

std::string ErrorMessage(IASIO* driver) {
    char message[ASIOErrorMessageBytes] = {};
    driver->getErrorMessage(message);
    return message;
}

// The first allocation of the slot's own code fails (init's settings key
// name; the ids of the devices createBuffers claims): the slot answers its
// memory error with the memory message, and the same call succeeds once
// memory is back.
TEST_F(AsioDriverTest, OutOfMemoryInASlotReachesTheHostAsAnErrorCodeNotAnException) {
    std::vector<ASIOBufferInfo> pair = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASIOCallbacks* callbacks = &HostRecorder::Get().callbacks;
    struct Case {
        const char* label;
        bool init_first;     // the slot needs an initialized object
        bool makes_buffers;  // disposed of after the case
        int32_t no_memory;
        int32_t done;
        int32_t (*slot)(IASIO*, ASIOBufferInfo*, ASIOCallbacks*);
    };
    const Case cases[] = {
        {"init", false, false, ASIOFalse, ASIOTrue,
         [](IASIO* x, ASIOBufferInfo*, ASIOCallbacks*) { return int32_t(x->init(nullptr)); }},
        {"createBuffers claiming the channels' devices", true, true, ASE_NoMemory, ASE_OK,
         [](IASIO* x, ASIOBufferInfo* infos, ASIOCallbacks* c) { return int32_t(x->createBuffers(infos, 2, 128, c)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        IASIO* driver = CreateDriver();
        ASSERT_NE(driver, nullptr);
        if (c.init_first) {
            ASSERT_EQ(driver->init(nullptr), ASIOTrue);
        }
        int32_t answer = 0;
        bool escaped = false;
        FailNextAllocation();
        try {
            answer = c.slot(driver, pair.data(), callbacks);
        } catch (const std::bad_alloc&) {
            escaped = true;
        }
        ASSERT_TRUE(StopFailingAllocations()) << "the slot allocated nothing";
        EXPECT_FALSE(escaped) << "out-of-memory reached the host";
        EXPECT_EQ(answer, c.no_memory);
        EXPECT_EQ(ErrorMessage(driver), "Error allocating PC memory (Not enough memory).");
        EXPECT_EQ(c.slot(driver, pair.data(), callbacks), c.done) << "once memory is back";
        if (c.makes_buffers) {
            EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        }
    }
}

}  // namespace
