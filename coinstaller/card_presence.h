#pragma once
// Which cards of the package are still installed on the machine.
#include <string>
#include <vector>

namespace coinst {

// The device instances ("PCI\VEN_...\...", upper case) of the cards with
// either of the package's PCI identifiers that Windows has installed.
std::vector<std::u16string> CardInstancesOnMachine();

// Another card remains besides `removed` (an instance path; when empty,
// the card being removed is taken to be one of those found).
bool OtherCardsRemain(const std::u16string& removed);

}  // namespace coinst
