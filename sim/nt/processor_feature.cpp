// The processor features the system reports: those of the processor the
// stand-in runs on, as the compiler's run-time check reads them.
#include "km/irql.h"

extern "C" BOOLEAN NTAPI ExIsProcessorFeaturePresent(ULONG ProcessorFeature) {
    switch (ProcessorFeature) {
#if defined(__x86_64__) || defined(__i386__)
    case PF_SSSE3_INSTRUCTIONS_AVAILABLE: return __builtin_cpu_supports("ssse3") ? TRUE : FALSE;
    case PF_AVX2_INSTRUCTIONS_AVAILABLE: return __builtin_cpu_supports("avx2") ? TRUE : FALSE;
#endif
    default: return FALSE;
    }
}
