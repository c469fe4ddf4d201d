#pragma once
// The kernel-mode platform the driver is written against.
#include "ntdef.h"
#include "ntstatus.h"
#include "km/bugcheck.h"
#include "km/dispatcher.h"
#include "km/dma.h"
#include "km/csq.h"
#include "km/dpc.h"
#include "km/hal.h"
#include "km/interrupt.h"
#include "km/io.h"
#include "km/irql.h"
#include "km/memory.h"
#include "km/object.h"
#include "km/pnp.h"
#include "km/pool.h"
#include "km/registry.h"
#include "km/rtl.h"
#include "km/seh.h"
#include "km/thread.h"
#include "km/time.h"
#include "km/timer.h"
#include "km/xstate.h"

#define PAGED_CODE() ::sim_paged_code_check(__func__)
extern "C" void sim_paged_code_check(const char* Routine);

// The pause of a processor that spins on a lock. A thread of the stand-in
// can be preempted at any IRQL, unlike a processor at DISPATCH_LEVEL, so the
// spinner here also leaves the host processor now and then: a preempted
// holder gets to run and release.
#define YieldProcessor() ::sim_yield_processor()
extern "C" void sim_yield_processor(void);
