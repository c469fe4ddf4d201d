#pragma once
// Inside the user-mode layer: security descriptors in their memory forms,
// read into and written from the registry's key security, and the access
// check of a key for the calling user.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/registry.h"
#include "windows.h"

namespace sim::win32 {

// "S-1-5-32-544" from its binary form; empty when `sid` is not one within
// `room` bytes.
std::string SidText(const void* sid, size_t room);
// The binary form; empty for a text that is not an identifier.
std::vector<uint8_t> SidBinary(const std::string& text);

// A descriptor of either form read: the owner when it has one, the access
// list when present (a null list reads as everyone's full access). False
// for what is not a descriptor.
struct ParsedDescriptor {
    std::optional<std::string> owner;
    bool dacl_present = false;
    std::vector<RegAce> dacl;
};
bool ParseDescriptor(const void* descriptor, ParsedDescriptor* parsed);
// An access list's entries; false when it is not one.
bool ParseAcl(const ACL* acl, std::vector<RegAce>* entries);
// A self-relative descriptor with the parts asked (OWNER_/DACL_SECURITY_INFORMATION).
std::vector<uint8_t> SelfRelativeDescriptor(const RegKeySecurity& security, SECURITY_INFORMATION parts);
std::vector<uint8_t> AclBytes(const std::vector<RegAce>& entries);

// The identifiers a user-mode caller holds.
bool CallerHolds(const std::string& sid);
// The key rights the caller is granted by a chain of securities (nearest
// first, with distances); none when the chain is empty (no checks). The
// owner of the key's own security gets READ_CONTROL and WRITE_DAC; a key
// without one is the system's.
using SecurityChain = std::vector<std::pair<int, std::shared_ptr<const RegKeySecurity>>>;
std::optional<DWORD> GrantedKeyRights(const SecurityChain& chain);
// Whether an entry of an ancestor's security `distance` levels up (1: the
// parent) reaches the key: a container-inheritable entry, unless it stops
// at the ancestor's children.
bool InheritedAt(const RegAce& entry, int distance);
// The owner of the key at the head of a chain: that of its own security;
// the system's, which made it, for a key without; the administrators' when
// no key above has security either.
std::string KeyOwner(const SecurityChain& chain);
// Generic rights as key rights.
DWORD MapGenericKeyRights(DWORD mask);

}  // namespace sim::win32
