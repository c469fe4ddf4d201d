#pragma once
// A reference-counted registry of objects: the engine keeps its instances
// and its clients in one each. An entry holds one reference from its
// addition; removal drops it, and an entry that is still in use (locked)
// becomes a zombie: invisible to look-ups, snapshots and further removals,
// destroyed (its release routine run) when its last user unlocks it.
//
// Contract: the registry mutex guards the list and every entry's counters;
// it is recursive, as a Windows mutex is, so a thread holding it may call
// the registry again. Each entry has its own recursive mutex, taken by
// lock() after the registry mutex was released: the registry never waits
// for an entry while it holds its own mutex. No client code runs under
// either mutex.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

enum registry_result : uint32_t {
    registry_ok = 0,
    registry_present = 1,  // add: the object is already there
    registry_unknown = 2,  // not found, or a zombie
};

template <class T>
class ref_registry {
public:
    using release_routine = void (*)(T* object);

    explicit ref_registry(release_routine release) : release_(release) {}
    ref_registry(const ref_registry&) = delete;
    ref_registry& operator=(const ref_registry&) = delete;
    // Forgets the remaining entries; no release routine runs.
    ~ref_registry() = default;

    // A new entry with one reference, appended.
    uint32_t add(T* object) {
        std::lock_guard guard(mutex_);
        if (find(object)) return registry_present;
        entries_.push_back(std::make_unique<entry>(object));
        return registry_ok;
    }

    // Drops the entry's own reference: the release routine runs at 0, else
    // the entry turns zombie. A zombie is not found: nothing changes.
    uint32_t remove(T* object) {
        std::lock_guard guard(mutex_);
        entry* found = live(object);
        if (!found) return registry_unknown;
        found->zombie = true;
        drop(*found);
        return registry_ok;
    }

    // One more reference on a live entry, then its mutex (with the
    // registry mutex released). 0 locked; 2 unknown or zombie.
    uint32_t lock(T* object) {
        return lock_first([object](const T* candidate) { return candidate == object; }) ? registry_ok
                                                                                        : registry_unknown;
    }
    // As lock() for the first live object that `match` accepts (it runs
    // under the registry mutex): that object, or none (nothing taken).
    template <class Match>
    T* lock_first(Match match) {
        entry* found = nullptr;
        {
            std::lock_guard guard(mutex_);
            for (const auto& e : entries_)
                if (!e->zombie && match(static_cast<const T*>(e->object))) {
                    found = e.get();
                    break;
                }
            if (!found) return nullptr;
            ++found->references;
        }
        found->mutex.lock();  // the reference keeps the entry
        return found->object;
    }
    // The entry's mutex released and the reference dropped; the release
    // routine runs when it was the last. Only after lock() gave 0.
    uint32_t unlock(T* object) {
        std::lock_guard guard(mutex_);
        entry* found = find(object);
        if (!found) return registry_unknown;
        found->mutex.unlock();
        drop(*found);
        return registry_ok;
    }

    // The live objects in insertion order, zombies left out. Taken under
    // the mutex and handed out with it released.
    std::vector<T*> snapshot() {
        std::lock_guard guard(mutex_);
        return snapshot_locked();
    }
    // The first live object that `match` accepts, or null. `match` runs under
    // the registry mutex, where no object can go: it only reads the object.
    template <class Match>
    T* find_if(Match&& match) {
        std::lock_guard guard(mutex_);
        for (const auto& e : entries_)
            if (!e->zombie && match(*e->object)) return e->object;
        return nullptr;
    }
    // As snapshot(), for a caller that holds mutex() already.
    std::vector<T*> snapshot_locked() const {
        std::vector<T*> objects;
        for (const auto& e : entries_)
            if (!e->zombie) objects.push_back(e->object);
        return objects;
    }

    // Forgets every entry (no release routine runs).
    uint32_t clear() {
        std::lock_guard guard(mutex_);
        entries_.clear();
        return registry_ok;
    }

    // For a look-up and an addition that must be one step.
    std::recursive_mutex& mutex() { return mutex_; }

private:
    struct entry {
        explicit entry(T* o) : object(o) {}
        T* object;
        uint32_t references = 1;
        bool zombie = false;
        std::recursive_mutex mutex;
    };

    entry* find(const T* object) const {
        for (const auto& e : entries_)
            if (e->object == object) return e.get();
        return nullptr;
    }
    entry* live(const T* object) const {
        entry* found = find(object);
        return found && !found->zombie ? found : nullptr;
    }
    void drop(entry& e) {
        if (--e.references > 0) return;
        T* object = e.object;
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->get() == &e) {
                entries_.erase(it);
                break;
            }
        release_(object);
    }

    std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<entry>> entries_;
    const release_routine release_;
};
