#include "key_access.h"

#include "reg_key.h"

namespace coinst {

KeyAccessGrant::KeyAccessGrant(HKEY root, std::u16string path) : root_(root), path_(RelativePath(path)) {
    // TODO: save the key's access list (RegGetKeySecurity), add an entry
    // granting "CURRENT_USER" GENERIC_ALL inherited by subkeys and values
    // and write it back (RegSetKeySecurity) once the platform stand-in
    // carries key security descriptors. Until then the key keeps its access
    // list and only the test for writing is made.
    RegKey key;
    writable_ = key.Open(root_, path_, KEY_ALL_ACCESS) == ERROR_SUCCESS;
}

KeyAccessGrant::~KeyAccessGrant() {
    // TODO: write the saved access list back when the key still exists
    // (nothing was changed yet, see the constructor).
}

}  // namespace coinst
