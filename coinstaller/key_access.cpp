#include "key_access.h"

#include <vector>

#include "aclapi.h"
#include "reg_key.h"

namespace coinst {

namespace {

// The key's access list as a self-relative descriptor; empty when it
// cannot be read.
std::vector<uint8_t> ReadAccessList(HKEY key) {
    DWORD bytes = 0;
    if (RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &bytes) != ERROR_INSUFFICIENT_BUFFER || bytes == 0)
        return {};
    std::vector<uint8_t> descriptor(bytes);
    if (RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor.data(), &bytes) != ERROR_SUCCESS) return {};
    descriptor.resize(bytes);
    return descriptor;
}

// Adds full access for the current user, inherited by subkeys and values.
bool GrantCurrentUser(HKEY key, std::vector<uint8_t>& saved) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL old_list = nullptr;
    if (!GetSecurityDescriptorDacl(saved.data(), &present, &old_list, &defaulted)) return false;
    EXPLICIT_ACCESS_W entry{};
    WCHAR trustee[] = u"CURRENT_USER";
    BuildExplicitAccessWithNameW(&entry, trustee, GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT);
    PACL new_list = nullptr;
    if (SetEntriesInAclW(1, &entry, present ? old_list : nullptr, &new_list) != ERROR_SUCCESS) return false;
    SECURITY_DESCRIPTOR descriptor{};
    bool written = InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                   SetSecurityDescriptorDacl(&descriptor, TRUE, new_list, FALSE) &&
                   RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor) == ERROR_SUCCESS;
    LocalFree(new_list);
    return written;
}

}  // namespace

KeyAccessGrant::KeyAccessGrant(HKEY root, std::u16string path, std::u16string branch)
    : root_(root), path_(RelativePath(path)) {
    if (!Grant() && !branch.empty()) {
        // The key's access list is not ours to change: for a moment the
        // branch above it (whose owner the user is) lets the user in, and
        // gets its own list back at once.
        const KeyAccessGrant through(root, std::move(branch));
        Grant();
    }
    RegKey writable;
    writable_ = writable.Open(root_, path_, KEY_ALL_ACCESS) == ERROR_SUCCESS;
}

bool KeyAccessGrant::Grant() {
    RegKey key;
    if (key.Open(root_, path_, READ_CONTROL | WRITE_DAC) != ERROR_SUCCESS) return false;
    std::vector<uint8_t> saved = ReadAccessList(key.Handle());
    if (saved.empty() || !GrantCurrentUser(key.Handle(), saved)) return false;
    saved_ = std::move(saved);
    return true;
}

KeyAccessGrant::~KeyAccessGrant() {
    if (saved_.empty()) return;
    // A key that was deleted meanwhile has nothing to restore.
    RegKey key;
    if (key.Open(root_, path_, READ_CONTROL | WRITE_DAC) != ERROR_SUCCESS) return;
    RegSetKeySecurity(key.Handle(), DACL_SECURITY_INFORMATION, saved_.data());
}

}  // namespace coinst
