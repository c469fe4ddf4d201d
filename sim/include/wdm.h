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

#define PAGED_CODE() ::sim_paged_code_check(__func__)
extern "C" void sim_paged_code_check(const char* Routine);
