/*
 * Maps numeric handle values to shared objects in one process-wide table, guarded by a single
 * mutex. Inserting stores a reference under a fresh value, lookup hands out another, and removal
 * drops the table's own, so an object lives on while a caller still holds it.
 */
#include "handles.h"

#include <mutex>
#include <unordered_map>

#include "ntstatus.h"
#include "km/object.h"

namespace sim::nt {
namespace {

struct HandleTable {
    std::mutex lock;
    std::unordered_map<ULONG_PTR, std::shared_ptr<HandleObject>> objects;
    ULONG_PTR next = 0x80000004;  // kernel handles have the top bit set, as on Windows
};

HandleTable& Table() {
    static HandleTable table;
    return table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> object) {
    auto& table = Table();
    std::lock_guard guard(table.lock);
    ULONG_PTR value = table.next;
    // Values go up in steps of 4, 0x80000004 then 0x80000008, and removal does not give one back.
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE handle) {
    auto& table = Table();
    std::lock_guard guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    return it == table.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle) {
    // Declared before the guard, so it is destroyed after the guard has released the mutex; a
    // destructor that uses handles would otherwise deadlock.
    std::shared_ptr<HandleObject> object;  // destroyed outside the table lock
    auto& table = Table();
    std::lock_guard guard(table.lock);
    auto it = table.objects.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == table.objects.end()) return false;
    object = std::move(it->second);
    table.objects.erase(it);
    return true;
}

size_t OpenHandleCount() {
    auto& table = Table();
    std::lock_guard guard(table.lock);
    return table.objects.size();
}

}  // namespace sim::nt

extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    return sim::nt::RemoveHandle(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}
