/*
 * Keeps one registry tree in memory behind a single mutex and answers requests on it with NT
 * status codes. Resolve turns a path into a starting key and a list of components, which OpenKey
 * and CreateKey walk through maps keyed by folded name before handing back a shared pointer to the
 * key reached. Later calls take that pointer. A removed key lives on while a caller holds it, so
 * its deleted flag, tested under the lock, is what turns such calls away. The helpers in the
 * unnamed namespace take no lock themselves; the exported routines do.
 */
#include "registry_tree.h"

#include <mutex>

#include "km/time.h"
#include "ntstatus.h"
#include "registry_names.h"

namespace sim::nt::registry {
namespace {

// Declared ahead of its body because the initializer of Tree::root calls it.
KeyPtr BuildRoots();

struct Tree {
    std::mutex lock;
    KeyPtr root = BuildRoots();
    bool logging = false;
    std::vector<std::string> log;
};

LONGLONG Now() {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// The caller must already know that the folded name is free: emplace keeps an existing entry, and
// the new key would then be returned without being linked into the tree.
KeyPtr AddChild(const KeyPtr& parent, std::u16string_view name, bool is_volatile) {
    auto key = std::make_shared<Key>();
    key->name = std::u16string(name);
    key->path = parent->path + u"\\" + key->name;
    key->parent = parent;
    key->is_volatile = is_volatile;
    key->last_write_time = Now();
    parent->subkeys.emplace(FoldName(name), key);
    parent->last_write_time = key->last_write_time;
    return key;
}

KeyPtr FindChild(const Key& parent, std::u16string_view name) {
    auto it = parent.subkeys.find(FoldName(name));
    return it == parent.subkeys.end() ? nullptr : it->second;
}

KeyPtr BuildRoots() {
    auto root = std::make_shared<Key>();
    root->name = u"REGISTRY";
    root->path = u"\\REGISTRY";
    root->is_hive_root = true;
    root->last_write_time = Now();
    AddChild(root, u"MACHINE", false)->is_hive_root = true;
    auto users = AddChild(root, u"USER", false);
    users->is_hive_root = true;
    // Cuts the users path and the separator after it, leaving the last component. AddChild does
    // not split names, so the current user's path must lie directly below the users path.
    auto sid = CurrentUserPath().substr(UsersPath().size() + 1);
    AddChild(users, sid, false)->is_hive_root = true;
    return root;
}

// Flags the whole subtree before dropping the links, since clearing subkeys destroys children that
// nobody else holds and leaves the others reachable through outside pointers alone.
void MarkDeleted(Key& key) {
    key.deleted = true;
    for (auto& [folded, child] : key.subkeys) MarkDeleted(*child);
    key.subkeys.clear();
}

// The tree is built on the first call. BuildRoots runs inside that initialization, so it and
// AddChild must not call TheTree.
Tree& TheTree() {
    static Tree tree;
    return tree;
}

// The key a path starts from and the components to walk from it.
NTSTATUS Resolve(const Tree& tree, const KeyPtr& base, std::u16string_view path, KeyPtr& start,
                 std::vector<std::u16string_view>& parts) {
    // OpenKey and CreateKey do not use LOCK_LIVE_KEY, so a deleted base is caught here. The parts
    // are views, so the text behind the path must outlive the walk.
    if (base) {
        if (base->deleted) return STATUS_KEY_DELETED;
        if (!path.empty() && path.front() == u'\\') return STATUS_OBJECT_NAME_INVALID;
        auto split = SplitPath(path);
        if (!split) return STATUS_OBJECT_NAME_INVALID;
        start = base;
        parts = std::move(*split);
        return STATUS_SUCCESS;
    }
    if (path.empty() || path.front() != u'\\') return STATUS_OBJECT_NAME_INVALID;
    auto split = SplitPath(path.substr(1));
    if (!split) return STATUS_OBJECT_NAME_INVALID;
    if (split->empty() || !NamesEqual(split->front(), tree.root->name)) return STATUS_OBJECT_PATH_NOT_FOUND;
    start = tree.root;
    // The root's own name is dropped, as start already stands for it: \REGISTRY\MACHINE\A leaves
    // MACHINE and A, and \REGISTRY alone leaves nothing to walk.
    parts.assign(split->begin() + 1, split->end());
    return STATUS_SUCCESS;
}

// Looks a key up for a routine that uses it: a deleted key is refused.
#define LOCK_LIVE_KEY(key)            \
    auto& tree = TheTree();           \
    std::lock_guard guard(tree.lock); \
    if (!(key) || (key)->deleted) return STATUS_KEY_DELETED

// The pointer goes into the key's vector, so it holds only under the lock and until a value is
// added or erased.
Value* FindValue(Key& key, std::u16string_view name) {
    for (auto& value : key.values)
        if (NamesEqual(value.name, name)) return &value;
    return nullptr;
}

}  // namespace

NTSTATUS OpenKey(const KeyPtr& base, std::u16string_view path, KeyPtr& out) {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    KeyPtr key;
    std::vector<std::u16string_view> parts;
    NTSTATUS status = Resolve(tree, base, path, key, parts);
    if (!NT_SUCCESS(status)) return status;
    for (auto part : parts) {
        key = FindChild(*key, part);
        if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    out = key;
    return STATUS_SUCCESS;
}

NTSTATUS CreateKey(const KeyPtr& base, std::u16string_view path, bool is_volatile, bool create_parents, KeyPtr& out,
                   bool* created) {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    KeyPtr key;
    std::vector<std::u16string_view> parts;
    NTSTATUS status = Resolve(tree, base, path, key, parts);
    if (!NT_SUCCESS(status)) return status;
    size_t found = 0;
    for (; found < parts.size(); ++found) {
        auto child = FindChild(*key, parts[found]);
        if (!child) break;
        key = child;
    }
    // Set before the checks below, so it means something only when the call succeeds.
    if (created) *created = found < parts.size();
    if (found == parts.size()) {
        out = key;
        return STATUS_SUCCESS;
    }
    // The configuration manager creates only the last component.
    if (parts.size() - found > 1 && !create_parents) return STATUS_OBJECT_NAME_NOT_FOUND;
    // All names are checked before the first AddChild, so a refusal leaves no half-created path
    // behind.
    for (size_t i = found; i < parts.size(); ++i)
        if (parts[i].size() > kMaxKeyNameChars) return STATUS_OBJECT_NAME_INVALID;
    // Here key is the deepest existing ancestor. The new keys share one flag, so this single test
    // covers the whole run of them.
    if (!is_volatile && key->is_volatile) return STATUS_CHILD_MUST_BE_VOLATILE;
    for (size_t i = found; i < parts.size(); ++i) key = AddChild(key, parts[i], is_volatile);
    out = key;
    return STATUS_SUCCESS;
}

NTSTATUS DeleteKey(const KeyPtr& key) {
    LOCK_LIVE_KEY(key);
    if (key->is_hive_root || !key->subkeys.empty()) return STATUS_CANNOT_DELETE;
    // A live key below the root is still linked from its parent, which keeps the parent alive, so
    // the lock yields a key. The caller's own pointer keeps this key alive past the erase.
    auto parent = key->parent.lock();
    parent->subkeys.erase(FoldName(key->name));
    parent->last_write_time = Now();
    key->deleted = true;
    return STATUS_SUCCESS;
}

NTSTATUS DeleteTree(const KeyPtr& key) {
    LOCK_LIVE_KEY(key);
    if (key->is_hive_root) return STATUS_CANNOT_DELETE;
    auto parent = key->parent.lock();
    parent->subkeys.erase(FoldName(key->name));
    parent->last_write_time = Now();
    MarkDeleted(*key);
    return STATUS_SUCCESS;
}

NTSTATUS SetValue(const KeyPtr& key, std::u16string_view name, ULONG type, const void* data, size_t size) {
    LOCK_LIVE_KEY(key);
    auto bytes = static_cast<const uint8_t*>(data);
    Value* value = FindValue(*key, name);
    if (!value) {
        key->values.push_back(Value{std::u16string(name), type, {}});
        value = &key->values.back();
    }
    value->type = type;
    value->data.assign(bytes, bytes + size);
    key->last_write_time = Now();
    // A rewritten value keeps the spelling of its first write, and that is what gets logged, once
    // per write.
    if (tree.logging) tree.log.push_back(DisplayPathOf(key->path) + "\\" + Utf16ToUtf8(value->name));
    return STATUS_SUCCESS;
}

NTSTATUS QueryValue(const KeyPtr& key, std::u16string_view name, Value& out) {
    LOCK_LIVE_KEY(key);
    Value* value = FindValue(*key, name);
    if (!value) return STATUS_OBJECT_NAME_NOT_FOUND;
    out = *value;
    return STATUS_SUCCESS;
}

NTSTATUS DeleteValue(const KeyPtr& key, std::u16string_view name) {
    LOCK_LIVE_KEY(key);
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (!NamesEqual(it->name, name)) continue;
        // Erasing invalidates the iterator, hence the immediate return. Later values move down one
        // index, so a caller that deletes index 0 finds the next value at 0 again.
        key->values.erase(it);
        key->last_write_time = Now();
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ValueAt(const KeyPtr& key, size_t index, Value& out) {
    LOCK_LIVE_KEY(key);
    if (index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
    out = key->values[index];
    return STATUS_SUCCESS;
}

NTSTATUS SubkeyAt(const KeyPtr& key, size_t index, std::u16string& name, LONGLONG& last_write_time) {
    LOCK_LIVE_KEY(key);
    if (index >= key->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    // Map iterators step one at a time, so the cost grows with the index. Adding or deleting a
    // subkey between calls can shift the positions.
    auto it = std::next(key->subkeys.begin(), static_cast<std::ptrdiff_t>(index));
    name = it->second->name;
    last_write_time = it->second->last_write_time;
    return STATUS_SUCCESS;
}

NTSTATUS AllValues(const KeyPtr& key, std::vector<Value>& out) {
    LOCK_LIVE_KEY(key);
    out = key->values;
    return STATUS_SUCCESS;
}

NTSTATUS SubkeyNames(const KeyPtr& key, std::vector<std::u16string>& out) {
    LOCK_LIVE_KEY(key);
    out.clear();
    for (const auto& [folded, child] : key->subkeys) out.push_back(child->name);
    return STATUS_SUCCESS;
}

NTSTATUS IsVolatile(const KeyPtr& key, bool& out) {
    LOCK_LIVE_KEY(key);
    out = key->is_volatile;
    return STATUS_SUCCESS;
}

NTSTATUS Touch(const KeyPtr& key) {
    LOCK_LIVE_KEY(key);
    // The liveness test in the macro is the whole work.
    return STATUS_SUCCESS;
}

NTSTATUS GetSecurity(const KeyPtr& key, std::shared_ptr<const RegKeySecurity>& out) {
    LOCK_LIVE_KEY(key);
    out = key->security;
    return STATUS_SUCCESS;
}

NTSTATUS SetSecurity(const KeyPtr& key, std::shared_ptr<const RegKeySecurity> security) {
    LOCK_LIVE_KEY(key);
    // Replaces the pointer, not the object, so a security handed out earlier stays as it was. Null
    // removes the key's own.
    key->security = std::move(security);
    return STATUS_SUCCESS;
}

NTSTATUS SecurityChain(const KeyPtr& key, std::vector<std::pair<int, std::shared_ptr<const RegKeySecurity>>>& out) {
    LOCK_LIVE_KEY(key);
    out.clear();
    int distance = 0;
    // Distance also counts keys without security: if the key has none but its parent and
    // grandparent do, the entries carry 1 and 2. The root's empty parent pointer ends the loop.
    for (KeyPtr at = key; at; at = at->parent.lock(), ++distance)
        if (at->security) out.emplace_back(distance, at->security);
    return STATUS_SUCCESS;
}

void VisitTree(const std::function<void(const Key&)>& visit) {
    auto& tree = TheTree();
    // The mutex is not recursive and stays held through the whole walk, so a visitor that calls an
    // exported routine would lock it twice.
    std::lock_guard guard(tree.lock);
    std::function<void(const Key&)> walk = [&](const Key& key) {
        visit(key);
        for (const auto& [folded, child] : key.subkeys) walk(*child);
    };
    walk(*tree.root);
}

void ResetTree() {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    // Must come before the root is replaced; otherwise keys still held outside would look live
    // though detached. The write log and its switch are left as they are.
    MarkDeleted(*tree.root);
    tree.root = BuildRoots();
}

void StartWriteLog() {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    tree.log.clear();
    tree.logging = true;
}

std::vector<std::string> StopWriteLog() {
    auto& tree = TheTree();
    std::lock_guard guard(tree.lock);
    tree.logging = false;
    // The move happens before the guard is released. StartWriteLog clears the vector, so what the
    // move leaves in it does not matter.
    return std::move(tree.log);
}

}  // namespace sim::nt::registry
