#pragma once
// Full access for the current user to one registry key and its subtree,
// for as long as the grant lives; the key's saved access list is written
// back when it ends (when the key still exists). Nothing above the key
// keeps a changed access list.
#include <cstdint>
#include <string>
#include <vector>

#include "windows.h"

namespace coinst {

class KeyAccessGrant {
public:
    // `branch`, when given, is a key above `path` whose access list the user
    // may change when the key's own is not the user's to change.
    KeyAccessGrant(HKEY root, std::u16string path, std::u16string branch = {});
    ~KeyAccessGrant();
    KeyAccessGrant(const KeyAccessGrant&) = delete;
    KeyAccessGrant& operator=(const KeyAccessGrant&) = delete;

    // The key can now be opened for writing.
    bool Writable() const { return writable_; }

private:
    bool Grant();

    HKEY root_;
    std::u16string path_;
    bool writable_ = false;
    std::vector<uint8_t> saved_;  // the access list before the grant; empty: nothing changed
};

}  // namespace coinst
