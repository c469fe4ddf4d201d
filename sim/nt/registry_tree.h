#pragma once
// Inside the stand-in: the key tree of the machine's one registry. Every
// routine takes the tree's lock itself and hands out copies, so callers
// (Zw and Rtl routines, the control surface, persistence) never hold it
// while running code of their own.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/registry.h"
#include "ntdef.h"

namespace sim::nt::registry {

struct Value {
    std::u16string name;  // empty: the key's default value
    ULONG type = 0;
    std::vector<uint8_t> data;
};

struct Key {
    std::u16string name;  // as created
    std::u16string path;  // full kernel path, each component as created
    std::weak_ptr<Key> parent;
    bool is_volatile = false;
    bool is_hive_root = false;  // \REGISTRY, MACHINE, USER and the current user's hive cannot be deleted
    bool deleted = false;       // open handles to it refuse every use
    LONGLONG last_write_time = 0;
    std::shared_ptr<const RegKeySecurity> security;          // null: none of its own
    std::vector<Value> values;                               // in the order first written
    std::map<std::u16string, std::shared_ptr<Key>> subkeys;  // by folded name: enumeration order
};
using KeyPtr = std::shared_ptr<Key>;

// Opens `path` below `base`, or an absolute kernel path when `base` is null.
NTSTATUS OpenKey(const KeyPtr& base, std::u16string_view path, KeyPtr& out);

// Creates the last component of `path` (or every missing one with
// `create_parents`). An existing key is opened whatever `is_volatile` says.
NTSTATUS CreateKey(const KeyPtr& base, std::u16string_view path, bool is_volatile, bool create_parents, KeyPtr& out,
                   bool* created = nullptr);

// Deletes a key that has no subkeys; DeleteTree also removes the subkeys.
NTSTATUS DeleteKey(const KeyPtr& key);
NTSTATUS DeleteTree(const KeyPtr& key);

NTSTATUS SetValue(const KeyPtr& key, std::u16string_view name, ULONG type, const void* data, size_t size);
NTSTATUS QueryValue(const KeyPtr& key, std::u16string_view name, Value& out);
NTSTATUS DeleteValue(const KeyPtr& key, std::u16string_view name);
NTSTATUS ValueAt(const KeyPtr& key, size_t index, Value& out);  // STATUS_NO_MORE_ENTRIES past the end
NTSTATUS SubkeyAt(const KeyPtr& key, size_t index, std::u16string& name, LONGLONG& last_write_time);
NTSTATUS AllValues(const KeyPtr& key, std::vector<Value>& out);
NTSTATUS SubkeyNames(const KeyPtr& key, std::vector<std::u16string>& out);
NTSTATUS IsVolatile(const KeyPtr& key, bool& out);
NTSTATUS Touch(const KeyPtr& key);  // ZwFlushKey: the key must still exist
// The key's own security (null: none) and its setting.
NTSTATUS GetSecurity(const KeyPtr& key, std::shared_ptr<const RegKeySecurity>& out);
NTSTATUS SetSecurity(const KeyPtr& key, std::shared_ptr<const RegKeySecurity> security);
// The securities of the key and its ancestors that have one, nearest first,
// each with its distance (0: the key itself).
NTSTATUS SecurityChain(const KeyPtr& key, std::vector<std::pair<int, std::shared_ptr<const RegKeySecurity>>>& out);

// Walks every key, parents before children and children in enumeration
// order, under the tree's lock: `visit` must not call back into the tree.
void VisitTree(const std::function<void(const Key&)>& visit);

// Back to the bare roots; keys still open through handles read as deleted.
void ResetTree();

void StartWriteLog();
std::vector<std::string> StopWriteLog();

}  // namespace sim::nt::registry
