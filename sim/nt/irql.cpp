// IRQL: a number per thread. Raising it does not stop preemption here; it
// is what the verifier's checks (waits, paging, spin locks) read.
#include <string>

#include "bugcheck.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "thread.h"

extern "C" {

KIRQL NTAPI KeGetCurrentIrql(void) { return sim::nt::CurrentThread().Irql; }

VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    auto& thread = sim::nt::CurrentThread();
    if (NewIrql < thread.Irql || NewIrql > HIGH_LEVEL)
        sim::nt::BugCheck(IRQL_NOT_GREATER_OR_EQUAL, "IRQL_NOT_GREATER_OR_EQUAL",
                          "KeRaiseIrql to " + std::to_string(NewIrql) + " from " + std::to_string(thread.Irql), NewIrql,
                          thread.Irql);
    *OldIrql = thread.Irql;
    thread.Irql = NewIrql;
}

VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
    auto& thread = sim::nt::CurrentThread();
    if (NewIrql > thread.Irql)
        sim::nt::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL",
                          "KeLowerIrql to " + std::to_string(NewIrql) + " from " + std::to_string(thread.Irql), NewIrql,
                          thread.Irql);
    thread.Irql = NewIrql;
}

KIRQL NTAPI KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// PAGED_CODE(): pageable code must not run at DISPATCH_LEVEL or above.
void sim_paged_code_check(const char* Routine) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > APC_LEVEL)
        sim::nt::BugCheck(IRQL_NOT_LESS_OR_EQUAL, "PAGED_CODE_AT_DISPATCH",
                          std::string(Routine) + " is pageable and ran at IRQL " + std::to_string(irql), irql);
}

}  // extern "C"
