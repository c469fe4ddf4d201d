/*
 * Keeps one table, keyed by object address, that holds the reference count and deleter of each
 * registered object. A single mutex guards every lookup and count change. Registration starts an
 * entry at one reference, referencing and dereferencing move the count, and the drop to zero
 * removes the entry before its deleter runs.
 */
#include "object.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bugcheck.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/memory.h"

namespace sim::nt {
namespace {

struct Entry {
    LONG_PTR references;
    const char* type_name;
    std::function<void()> deleter;
};

struct Objects {
    std::mutex lock;
    std::unordered_map<const void*, Entry> entries;
};

Objects& TheObjects() {
    static Objects* objects = new Objects;  // objects may be dereferenced during static teardown
    return *objects;
}

// Both callers get here with the table's lock held, so this must not look anything up in the
// table.
[[noreturn]] void UnknownObject(const void* object, const char* routine) {
    char text[128];
    std::snprintf(text, sizeof text, "%s of %p, which is not a kernel object (or was deleted)", routine, object);
    BugCheck(REFERENCE_BY_POINTER, "OB_UNKNOWN_OBJECT", text, ULONG_PTR(object));
}

}  // namespace

void ObRegisterObject(void* object, const char* type_name, std::function<void()> deleter) {
    auto& objects = TheObjects();
    std::lock_guard guard(objects.lock);
    // Registering an address that is still in the table replaces its entry: the count returns to 1
    // and the earlier deleter is dropped without being run.
    objects.entries.insert_or_assign(object, Entry{1, type_name, std::move(deleter)});
}

// The answer is a snapshot; another thread may drop the last reference as soon as the lock is
// released.
bool ObIsObject(const void* object) { return ObReferenceCount(object) != 0; }

LONG_PTR ObReferenceCount(const void* object) {
    auto& objects = TheObjects();
    std::lock_guard guard(objects.lock);
    auto it = objects.entries.find(object);
    return it == objects.entries.end() ? 0 : it->second.references;
}

}  // namespace sim::nt

extern "C" {

LONG_PTR NTAPI ObReferenceObject(PVOID Object) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "ObReferenceObject");
    auto& objects = sim::nt::TheObjects();
    std::lock_guard guard(objects.lock);
    auto it = objects.entries.find(Object);
    if (it == objects.entries.end()) sim::nt::UnknownObject(Object, "ObReferenceObject");
    return ++it->second.references;
}

LONG_PTR NTAPI ObDereferenceObject(PVOID Object) {
    sim::nt::RequireIrqlAtMost(DISPATCH_LEVEL, "ObDereferenceObject");
    std::function<void()> deleter;
    {
        auto& objects = sim::nt::TheObjects();
        std::lock_guard guard(objects.lock);
        auto it = objects.entries.find(Object);
        if (it == objects.entries.end()) sim::nt::UnknownObject(Object, "ObDereferenceObject");
        LONG_PTR left = --it->second.references;
        if (left > 0) return left;
        // The deleter is moved out first because erasing the entry destroys it. With a count of 1,
        // the address is already unknown to the table when the deleter runs.
        deleter = std::move(it->second.deleter);
        objects.entries.erase(it);
    }
    // Outside the lock: deleting an object may dereference others.
    if (deleter) deleter();
    return 0;
}

}  // extern "C"
