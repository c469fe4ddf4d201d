#pragma once
// Test control of bug checks. By default a bug check prints the code, the
// rule's name and the detail, and ends the process (as the machine stops).
#include <stdexcept>
#include <string>

#include "ntdef.h"

namespace sim {

struct BugCheckError : std::runtime_error {
    BugCheckError(ULONG bug_code, std::string broken_rule, const std::string& what)
        : std::runtime_error(what), code(bug_code), rule(std::move(broken_rule)) {}
    ULONG code;
    std::string rule;  // e.g. "SPIN_LOCK_NOT_OWNED", "POOL_LEAK_AT_UNLOAD"
};

// While an instance lives, a bug check raised on any thread throws
// BugCheckError instead of ending the process. Scopes nest and may follow
// one another; when one ends, its thread's IRQL and held-lock counts return
// to what they were when it began (a thrown bug check leaves its caller
// half-way).
class ThrowOnBugCheck {
public:
    ThrowOnBugCheck();
    ~ThrowOnBugCheck();
    ThrowOnBugCheck(const ThrowOnBugCheck&) = delete;
    ThrowOnBugCheck& operator=(const ThrowOnBugCheck&) = delete;
};

}  // namespace sim
