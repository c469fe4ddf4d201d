#pragma once
// Full access for the current user to one registry key and its subtree,
// for as long as the grant lives; the key's saved access list is written
// back when it ends (when the key still exists).
#include <cstdint>
#include <string>
#include <vector>

#include "windows.h"

namespace coinst {

class KeyAccessGrant {
public:
    KeyAccessGrant(HKEY root, std::u16string path);
    ~KeyAccessGrant();
    KeyAccessGrant(const KeyAccessGrant&) = delete;
    KeyAccessGrant& operator=(const KeyAccessGrant&) = delete;

    // The key can now be opened for writing.
    bool Writable() const { return writable_; }

private:
    HKEY root_;
    std::u16string path_;
    bool writable_ = false;
    std::vector<uint8_t> saved_;  // the access list before the grant; empty: nothing changed
};

}  // namespace coinst
