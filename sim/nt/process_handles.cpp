// Handle tables of user processes, and their closing when a process ends.
#include "process_handles.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "bugcheck.h"
#include "control/process.h"
#include "control/user_handles.h"

namespace sim::nt {
namespace {

struct Table {
    ULONG_PTR next = 4;
    std::map<ULONG_PTR, std::shared_ptr<ProcessObject>> objects;  // in order of opening
};

struct Tables {
    std::mutex lock;
    std::unordered_map<PEPROCESS, Table> tables;
};

Tables& TheTables() {
    static Tables* tables = new Tables;  // processes may end during static teardown
    return *tables;
}

ULONG_PTR Value(HANDLE handle) { return reinterpret_cast<ULONG_PTR>(handle); }

}  // namespace

HANDLE InsertProcessHandle(PEPROCESS process, std::shared_ptr<ProcessObject> object) {
    RequireNonNull(process, "InsertProcessHandle", "process");
    auto& tables = TheTables();
    std::lock_guard guard(tables.lock);
    if (sim::ProcessHasEnded(process)) return nullptr;
    Table& table = tables.tables[process];
    const ULONG_PTR value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<ProcessObject> LookupProcessHandle(PEPROCESS process, HANDLE handle) {
    auto& tables = TheTables();
    std::lock_guard guard(tables.lock);
    auto table = tables.tables.find(process);
    if (table == tables.tables.end()) return nullptr;
    auto it = table->second.objects.find(Value(handle));
    return it == table->second.objects.end() ? nullptr : it->second;
}

std::shared_ptr<ProcessObject> RemoveProcessHandle(PEPROCESS process, HANDLE handle) {
    auto& tables = TheTables();
    std::lock_guard guard(tables.lock);
    auto table = tables.tables.find(process);
    if (table == tables.tables.end()) return nullptr;
    auto it = table->second.objects.find(Value(handle));
    if (it == table->second.objects.end()) return nullptr;
    auto object = std::move(it->second);
    table->second.objects.erase(it);
    return object;
}

// As Windows runs a process down: the threads' requests are cancelled as
// the threads end, then the handle table is closed, and only then does the
// address space go (so a driver's cleanup can still unmap its views).
void CloseProcessHandles(PEPROCESS process) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "CloseProcessHandles");
    std::vector<std::shared_ptr<ProcessObject>> objects;
    {
        auto& tables = TheTables();
        std::lock_guard guard(tables.lock);
        auto table = tables.tables.find(process);
        if (table == tables.tables.end()) return;
        for (auto& [value, object] : table->second.objects) objects.push_back(std::move(object));
        tables.tables.erase(table);
    }
    sim::ProcessScope scope(process);
    for (auto& object : objects) object->RunDown();
    for (auto& object : objects) object->Closed();
}

}  // namespace sim::nt

namespace sim {

size_t ProcessHandleCount(PEPROCESS process) {
    auto& tables = nt::TheTables();
    std::lock_guard guard(tables.lock);
    auto table = tables.tables.find(process);
    return table == tables.tables.end() ? 0 : table->second.objects.size();
}

}  // namespace sim
