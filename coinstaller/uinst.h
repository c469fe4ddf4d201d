#pragma once
// Removal of the package's registry entries and files when device setup
// removes a card. The package-wide entries go with the last card only;
// while another card with one of the package's PCI identifiers remains,
// only the removed card's own entries go.
#include <string>
#include <string_view>
#include <vector>

#include "reg_key.h"
#include "vcl/sysutils.h"

namespace coinst {

// A removal step that cannot go on (codes 1 to 8). It ends the registry
// cleanup but never fails the removal.
class ERemoveError : public Exception {
public:
    explicit ERemoveError(int code, std::u16string_view name = {});
    int Code;
};
// "Error while removing Nixora K4 components. " and the code's text.
String RemoveErrorMessage(int code, std::u16string_view name);

// The card being removed.
struct RemovalTarget {
    // Its device instance ("PCI\VEN_...&REV_..\<instance>"); empty when unknown.
    std::u16string instance_id;
    // Another device with either of the card's PCI identifiers remains.
    bool other_cards_remain = false;
};

// What a removal left behind.
struct RemovalOutcome {
    int error_code = 0;        // the ERemoveError that ended the registry cleanup
    int keys_not_deleted = 0;  // from Windows version code 8 on
    int enum_keys_kept = 0;    // Enum\PCI keys of the card found and left to Windows
    std::vector<std::u16string> files_not_deleted;
};

// CleanupRegistry, then RemoveDriverFiles (both only for the last card).
RemovalOutcome UninstallComponents(const RemovalTarget& target);
void CleanupRegistry(const RemovalTarget& target, RemovalOutcome& outcome);
void RemoveDriverFiles(RemovalOutcome& outcome);

// Clears the read-only, hidden and system attributes and deletes the
// file; ERemoveError 7 when it cannot be deleted.
void DeleteDriverFile(const std::u16string& path);

}  // namespace coinst
