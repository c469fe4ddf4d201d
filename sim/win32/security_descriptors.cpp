// Security descriptors, access lists and identifiers in their memory forms
// (little-endian; an identifier's authority is big-endian), the access
// lists built from named entries, and the access check of registry keys.
#include "security_descriptors.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "aclapi.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

// Converts security descriptors between their byte forms and the registry's RegAce entries with
// textual identifiers, and decides key access from those entries. SidText and SidBinary convert
// identifiers; ParseAcl and AclBytes build on them for lists, and ParseDescriptor and
// SelfRelativeDescriptor build on those for whole descriptors. GrantedKeyRights walks a chain of
// key securities, nearest first, using InheritedAt, CallerHolds and MapGenericKeyRights on each
// entry. The exported calls edit lists by parsing them, changing the entries and writing new
// bytes, or work directly on a descriptor in the caller's memory.
constexpr DWORD kKeyRead = 0x20019;
constexpr DWORD kKeyWrite = 0x20006;
constexpr DWORD kKeyAll = 0xF003F;
constexpr DWORD kGenericRead = 0x80000000;
constexpr DWORD kGenericWrite = 0x40000000;
constexpr DWORD kGenericExecute = 0x20000000;
constexpr DWORD kGenericAll = 0x10000000;
constexpr uint8_t kInheritedAce = 0x10;

// Eight fixed bytes, then four for each sub-authority counted in byte 1: S-1-5-32-544 has two and
// takes 16 bytes.
size_t SidLength(const uint8_t* sid) { return 8 + 4 * size_t(sid[1]); }

}  // namespace

std::string SidText(const void* sid, size_t room) {
    const auto* bytes = static_cast<const uint8_t*>(sid);
    // The order matters: room for the fixed part is checked before the revision and count are
    // read, and the count before the length it gives is compared with the room.
    if (!bytes || room < 8 || bytes[0] != 1 || bytes[1] > 15 || SidLength(bytes) > room) return {};
    uint64_t authority = 0;
    // The six authority bytes are read most significant first, so 00 00 00 00 00 05 gives 5. The
    // sub-authorities below are copied in the machine's little-endian order.
    for (int i = 2; i < 8; ++i) authority = authority << 8 | bytes[i];
    std::string text = "S-1-" + std::to_string(authority);
    for (int i = 0; i < bytes[1]; ++i) {
        uint32_t sub;
        std::memcpy(&sub, bytes + 8 + 4 * i, 4);
        text += "-" + std::to_string(sub);
    }
    return text;
}

std::vector<uint8_t> SidBinary(const std::string& text) {
    if (text.rfind("S-1-", 0) != 0) return {};
    std::vector<uint64_t> numbers;
    std::stringstream in(text.substr(4));
    for (std::string part; std::getline(in, part, '-');) {
        // Digits only, because strtoull by itself would accept signs and leading spaces.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return {};
        numbers.push_back(std::strtoull(part.c_str(), nullptr, 10));
    }
    // One authority, which must fit 48 bits, and up to 15 sub-authorities.
    if (numbers.empty() || numbers.size() > 16 || numbers[0] >= (uint64_t(1) << 48)) return {};
    std::vector<uint8_t> sid(8 + 4 * (numbers.size() - 1));
    sid[0] = 1;
    sid[1] = uint8_t(numbers.size() - 1);
    for (int i = 0; i < 6; ++i) sid[2 + i] = uint8_t(numbers[0] >> (8 * (5 - i)));
    for (size_t i = 1; i < numbers.size(); ++i) {
        // A number too long for 64 bits comes back from strtoull as the largest value, so it is
        // rejected here as well.
        if (numbers[i] > 0xFFFFFFFFu) return {};
        const uint32_t sub = uint32_t(numbers[i]);
        std::memcpy(sid.data() + 8 + 4 * (i - 1), &sub, 4);
    }
    return sid;
}

// The entries read before a failure stay in the output, so use them only when the result is true.
// A list with no entries is valid and gives an empty vector.
bool ParseAcl(const ACL* acl, std::vector<RegAce>* entries) {
    entries->clear();
    if (!acl || acl->AclSize < sizeof(ACL)) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(acl);
    size_t at = sizeof(ACL);
    for (WORD i = 0; i < acl->AceCount; ++i) {
        if (at + sizeof(ACE_HEADER) > acl->AclSize) return false;
        ACE_HEADER header;
        std::memcpy(&header, bytes + at, sizeof(header));
        // The lower bound makes every step move forward; the upper one keeps the entry inside the
        // list's declared size.
        if (header.AceSize < sizeof(ACE_HEADER) || at + header.AceSize > acl->AclSize) return false;
        if (header.AceType == ACCESS_ALLOWED_ACE_TYPE || header.AceType == ACCESS_DENIED_ACE_TYPE) {
            // Eight bytes of header and mask plus the eight of the shortest identifier. Entries of
            // other types are stepped over and do not appear in the output.
            if (header.AceSize < 8 + 8) return false;
            RegAce entry;
            entry.allow = header.AceType == ACCESS_ALLOWED_ACE_TYPE;
            std::memcpy(&entry.mask, bytes + at + 4, 4);
            // The inherited mark is dropped: the entry is kept as if set directly, and inheritance
            // is worked out from the chain instead.
            entry.flags = uint8_t(header.AceFlags & ~kInheritedAce);
            entry.sid = SidText(bytes + at + 8, header.AceSize - 8);
            if (entry.sid.empty()) return false;
            entries->push_back(entry);
        }
        at += header.AceSize;
    }
    return true;
}

// Writes the entries in the order given, which matters to the access check. One entry for S-1-1-0
// takes 8 + 12 = 20 bytes, so the list is 28 with its header.
std::vector<uint8_t> AclBytes(const std::vector<RegAce>& entries) {
    std::vector<uint8_t> bytes(sizeof(ACL));
    for (const RegAce& entry : entries) {
        const std::vector<uint8_t> sid = SidBinary(entry.sid);
        ACE_HEADER header{};
        header.AceType = entry.allow ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE;
        header.AceFlags = entry.flags;
        header.AceSize = WORD(8 + sid.size());
        const size_t at = bytes.size();
        bytes.resize(at + header.AceSize);
        std::memcpy(bytes.data() + at, &header, sizeof(header));
        std::memcpy(bytes.data() + at + 4, &entry.mask, 4);
        std::memcpy(bytes.data() + at + 8, sid.data(), sid.size());
    }
    ACL acl{};
    acl.AclRevision = ACL_REVISION;
    acl.AclSize = WORD(bytes.size());
    acl.AceCount = WORD(entries.size());
    // The list header goes in last, once the total size is known; its space was reserved at the
    // start.
    std::memcpy(bytes.data(), &acl, sizeof(acl));
    return bytes;
}

bool ParseDescriptor(const void* descriptor, ParsedDescriptor* parsed) {
    *parsed = {};
    if (!descriptor) return false;
    const auto* bytes = static_cast<const uint8_t*>(descriptor);
    if (bytes[0] != SECURITY_DESCRIPTOR_REVISION) return false;
    SECURITY_DESCRIPTOR_CONTROL control;
    // Revision and control lie at the same offsets in both forms, so they can be read before the
    // form is known.
    std::memcpy(&control, bytes + 2, sizeof(control));
    const void* owner = nullptr;
    const ACL* dacl = nullptr;
    if (control & SE_SELF_RELATIVE) {
        SECURITY_DESCRIPTOR_RELATIVE relative;
        std::memcpy(&relative, bytes, sizeof(relative));
        // In the self-relative form these are offsets from the start of the descriptor, with 0 for
        // a missing part; the absolute form holds pointers.
        if (relative.Owner) owner = bytes + relative.Owner;
        if (relative.Dacl) dacl = reinterpret_cast<const ACL*>(bytes + relative.Dacl);
    } else {
        SECURITY_DESCRIPTOR absolute;
        std::memcpy(&absolute, bytes, sizeof(absolute));
        owner = absolute.Owner;
        dacl = absolute.Dacl;
    }
    if (owner) {
        // The descriptor gives no length for the owner, so the room is that of the longest
        // identifier, 8 + 4 * 15 = 68 bytes.
        parsed->owner = SidText(owner, 8 + 4 * 15);
        if (parsed->owner->empty()) return false;
    }
    parsed->dacl_present = (control & SE_DACL_PRESENT) != 0;
    if (!parsed->dacl_present) return true;
    // The entry made here also inherits to subkeys. A list that is there but has no entries goes
    // to ParseAcl instead and grants nobody anything.
    if (!dacl) {  // a null list: everyone may do everything
        parsed->dacl.push_back({true, kEveryoneSid, kGenericAll, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE});
        return true;
    }
    return ParseAcl(dacl, &parsed->dacl);
}

// Appends each part and records the offset where it starts. With owner S-1-5-32-544 and a list,
// the header takes 20 bytes, the owner starts at 20 and the list at 36.
std::vector<uint8_t> SelfRelativeDescriptor(const RegKeySecurity& security, SECURITY_INFORMATION parts) {
    SECURITY_DESCRIPTOR_RELATIVE header{};
    header.Revision = SECURITY_DESCRIPTOR_REVISION;
    header.Control = SE_SELF_RELATIVE;
    std::vector<uint8_t> bytes(sizeof(header));
    if ((parts & OWNER_SECURITY_INFORMATION) && !security.owner.empty()) {
        const std::vector<uint8_t> sid = SidBinary(security.owner);
        header.Owner = DWORD(bytes.size());
        bytes.insert(bytes.end(), sid.begin(), sid.end());
    }
    if (parts & DACL_SECURITY_INFORMATION) {
        const std::vector<uint8_t> acl = AclBytes(security.dacl);
        header.Control |= SE_DACL_PRESENT;
        header.Dacl = DWORD(bytes.size());
        bytes.insert(bytes.end(), acl.begin(), acl.end());
    }
    // Copied last, because the offsets and control bits are filled in while the parts are
    // appended.
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

// The caller is the current user, an administrator and part of everyone. The system's identifier
// is not among them, so entries for it do not apply.
bool CallerHolds(const std::string& sid) {
    return sid == kCurrentUserSid || sid == kAdministratorsSid || sid == kEveryoneSid;
}

// Clears the four generic bits and adds the key rights they stand for; execute maps to the same
// rights as read. Generic read and write together give 0x20019 | 0x20006 = 0x2001F.
DWORD MapGenericKeyRights(DWORD mask) {
    DWORD mapped = mask & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
    if (mask & kGenericRead) mapped |= kKeyRead;
    if (mask & kGenericWrite) mapped |= kKeyWrite;
    if (mask & kGenericExecute) mapped |= kKeyRead;
    if (mask & kGenericAll) mapped |= kKeyAll;
    return mapped;
}

std::optional<DWORD> GrantedKeyRights(const SecurityChain& chain) {
    if (chain.empty()) return std::nullopt;
    DWORD granted = 0, denied = 0;
    for (const auto& [distance, security] : chain) {
        for (const RegAce& entry : security->dacl) {
            // On the key itself an inherit-only entry is skipped; on an ancestor the same entry
            // can apply, as InheritedAt does not look at that flag.
            const bool applies = distance == 0 ? !(entry.flags & INHERIT_ONLY_ACE) : InheritedAt(entry, distance);
            if (!applies || !CallerHolds(entry.sid)) continue;
            const DWORD rights = MapGenericKeyRights(entry.mask);
            // The first entry to mention a right settles it, and later ones cannot change it.
            // Denying 0x20006 and then allowing 0xF003F grants 0xD0039; in the opposite order all
            // of 0xF003F is granted. Entries of nearer keys therefore win over those further up.
            if (entry.allow)
                granted |= rights & ~denied;
            else
                denied |= rights & ~granted;
        }
    }
    // The owner may always read and change the access list.
    const std::string owner = KeyOwner(chain);
    // Added after the walk, so a deny entry cannot take these two rights from the owner.
    if (!owner.empty() && CallerHolds(owner)) granted |= READ_CONTROL | WRITE_DAC;
    return granted;
}

bool InheritedAt(const RegAce& entry, int distance) {
    // Distance 1 passes even with the no-propagate flag; from distance 2 on that flag stops the
    // entry.
    return (entry.flags & CONTAINER_INHERIT_ACE) && !(distance > 1 && (entry.flags & NO_PROPAGATE_INHERIT_ACE));
}

std::string KeyOwner(const SecurityChain& chain) {
    if (chain.empty()) return kAdministratorsSid;
    // The chain starts at the nearest key that has security. A first distance other than 0 means
    // the key itself has none, whatever owner the ancestor names.
    return chain.front().first == 0 ? chain.front().second->owner : kLocalSystemSid;
}

}  // namespace sim::win32

using namespace sim::win32;

namespace {

// A trustee's identifier, or empty when it names nobody.
std::string TrusteeSid(const TRUSTEE_W& trustee) {
    // With this form the name field holds a pointer to a binary identifier, not to text.
    if (trustee.TrusteeForm == TRUSTEE_IS_SID) return SidText(trustee.ptstrName, 8 + 4 * 15);
    if (trustee.TrusteeForm != TRUSTEE_IS_NAME || !trustee.ptstrName) return {};
    std::string name = Utf16ToUtf8(trustee.ptstrName);
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (lower == "current_user") return sim::kCurrentUserSid;
    if (lower == "system") return sim::kLocalSystemSid;
    if (lower == "administrators") return sim::kAdministratorsSid;
    if (lower == "everyone") return sim::kEveryoneSid;
    // Besides the four known names, an identifier written as text is accepted if SidBinary can
    // parse it.
    return SidBinary(name).empty() ? std::string() : name;
}

}  // namespace

extern "C" {

void WINAPI BuildExplicitAccessWithNameW(PEXPLICIT_ACCESS_W pExplicitAccess, LPWSTR pTrusteeName,
                                         DWORD AccessPermissions, ACCESS_MODE AccessMode, DWORD Inheritance) {
    if (!pExplicitAccess) return;
    *pExplicitAccess = {};
    pExplicitAccess->grfAccessPermissions = AccessPermissions;
    pExplicitAccess->grfAccessMode = AccessMode;
    pExplicitAccess->grfInheritance = Inheritance;
    pExplicitAccess->Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    pExplicitAccess->Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    pExplicitAccess->Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    // Only the pointer is stored, so the name must stay valid until SetEntriesInAclW has read it.
    pExplicitAccess->Trustee.ptstrName = pTrusteeName;
}

// Returns its error code directly and does not use the last error. The new list is allocated only
// after every change has been applied, so a failure leaves *NewAcl null, and OldAcl itself is not
// modified.
DWORD WINAPI SetEntriesInAclW(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_W pListOfExplicitEntries, PACL OldAcl,
                              PACL* NewAcl) {
    if (!NewAcl || (cCountOfExplicitEntries && !pListOfExplicitEntries)) return ERROR_INVALID_PARAMETER;
    *NewAcl = nullptr;
    std::vector<sim::RegAce> entries;
    if (OldAcl && !ParseAcl(OldAcl, &entries)) return ERROR_INVALID_ACL;
    for (ULONG i = 0; i < cCountOfExplicitEntries; ++i) {
        const EXPLICIT_ACCESS_W& change = pListOfExplicitEntries[i];
        const std::string sid = TrusteeSid(change.Trustee);
        // Checked before the mode, so even an unused entry must name a valid trustee.
        if (sid.empty()) return ERROR_NONE_MAPPED;
        // Keeps the four inheritance flags and drops higher bits, such as the inherited mark.
        const uint8_t flags = uint8_t(change.grfInheritance & 0x0F);
        auto of_trustee = [&](const sim::RegAce& entry) { return entry.sid == sid; };
        switch (change.grfAccessMode) {
        case NOT_USED_ACCESS: break;
        case GRANT_ACCESS: entries.push_back({true, sid, change.grfAccessPermissions, flags}); break;
        case SET_ACCESS:
            // Setting replaces the trustee's allow entries and leaves its deny entries, while
            // granting adds another allow entry beside the old ones.
            std::erase_if(entries, [&](const sim::RegAce& e) { return of_trustee(e) && e.allow; });
            entries.push_back({true, sid, change.grfAccessPermissions, flags});
            break;
        // Denials go to the front, because the first entry to mention a right wins. From one allow
        // entry for a trustee, deny gives deny, allow; revoke then removes both.
        case DENY_ACCESS: entries.insert(entries.begin(), {false, sid, change.grfAccessPermissions, flags}); break;
        case REVOKE_ACCESS: std::erase_if(entries, of_trustee); break;
        default: return ERROR_INVALID_PARAMETER;
        }
    }
    const std::vector<uint8_t> bytes = AclBytes(entries);
    // Allocated with malloc because the program releases the list through LocalFree, which calls
    // free; the two must stay matched.
    void* copy = std::malloc(bytes.size());
    if (!copy) return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(copy, bytes.data(), bytes.size());
    *NewAcl = static_cast<PACL>(copy);
    return ERROR_SUCCESS;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
    if (!pSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
    if (dwRevision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_SECURITY_DESCR);
    // The result is the absolute form with no owner and no list. Its revision is what the two list
    // calls below test first.
    SECURITY_DESCRIPTOR empty{};
    empty.Revision = SECURITY_DESCRIPTOR_REVISION;
    std::memcpy(pSecurityDescriptor, &empty, sizeof(empty));
    return TRUE;
}

// Two outputs separate the cases: not present, present with a null list, and present with a list.
// The list is not copied; the pointer leads into the descriptor or to wherever it points.
BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                                      LPBOOL lpbDaclDefaulted) {
    if (!pSecurityDescriptor || !lpbDaclPresent || !pDacl || !lpbDaclDefaulted) return Fail(ERROR_INVALID_PARAMETER);
    auto* bytes = static_cast<uint8_t*>(pSecurityDescriptor);
    if (bytes[0] != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_SECURITY_DESCR);
    SECURITY_DESCRIPTOR_CONTROL control;
    std::memcpy(&control, bytes + 2, sizeof(control));
    *lpbDaclPresent = (control & SE_DACL_PRESENT) ? TRUE : FALSE;
    *lpbDaclDefaulted = FALSE;
    *pDacl = nullptr;
    if (!*lpbDaclPresent) return TRUE;
    if (control & SE_SELF_RELATIVE) {
        SECURITY_DESCRIPTOR_RELATIVE relative;
        std::memcpy(&relative, bytes, sizeof(relative));
        *pDacl = relative.Dacl ? reinterpret_cast<PACL>(bytes + relative.Dacl) : nullptr;
    } else {
        *pDacl = static_cast<PISECURITY_DESCRIPTOR>(pSecurityDescriptor)->Dacl;
    }
    return TRUE;
}

// Stores the caller's pointer, so the list must outlive the descriptor's use. Present with a null
// pointer is kept as such, and ParseDescriptor reads it as full access for everyone.
BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                                      BOOL bDaclDefaulted) {
    (void)bDaclDefaulted;
    if (!pSecurityDescriptor) return Fail(ERROR_INVALID_PARAMETER);
    auto* descriptor = static_cast<PISECURITY_DESCRIPTOR>(pSecurityDescriptor);
    if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) return Fail(ERROR_INVALID_SECURITY_DESCR);
    // A self-relative descriptor holds offsets in a shorter header, so a pointer cannot be stored
    // in it.
    if (descriptor->Control & SE_SELF_RELATIVE) return Fail(ERROR_INVALID_SECURITY_DESCR);
    if (bDaclPresent) {
        descriptor->Control |= SE_DACL_PRESENT;
        descriptor->Dacl = pDacl;
    } else {
        descriptor->Control &= ~SECURITY_DESCRIPTOR_CONTROL(SE_DACL_PRESENT);
        descriptor->Dacl = nullptr;
    }
    return TRUE;
}

}  // extern "C"
