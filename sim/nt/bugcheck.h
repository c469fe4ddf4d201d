#pragma once
// Inside the stand-in: the verifier's checks end here.
#include <string>

#include "km/bugcheck.h"
#include "ntdef.h"

namespace sim::nt {

// Stops the machine with a bug-check code and the name of the rule that was
// broken (or throws sim::BugCheckError under sim::ThrowOnBugCheck). Callers
// check before they change state, so a thrown bug check leaves the object as
// it was.
[[noreturn]] void BugCheck(ULONG code, const char* rule, const std::string& detail, ULONG_PTR p1 = 0, ULONG_PTR p2 = 0,
                           ULONG_PTR p3 = 0, ULONG_PTR p4 = 0);

// A platform routine (or a case of one) that the stand-in does not model:
// fails loudly with its name.
[[noreturn]] void NotModelled(const char* routine);
[[noreturn]] void NotModelled(const std::string& routine);

// Bug-checks IRQL_NOT_LESS_OR_EQUAL when the caller runs above `max_irql`.
void RequireIrqlAtMost(UCHAR max_irql, const char* routine);
// Bug-checks IRQL_NOT_GREATER_OR_EQUAL when the caller runs below `min_irql`.
void RequireIrqlAtLeast(UCHAR min_irql, const char* routine);

// A null pointer where the routine dereferences one: on Windows a page
// fault in the caller's context; here a bug check naming the argument.
void RequireNonNull(const void* pointer, const char* routine, const char* argument);

}  // namespace sim::nt
