#pragma once
// The translated texts that setup leaves under the local machine's
// "software\quobix\translater" key, one string value per item.
#include <string>
#include <string_view>

#include "reg_key.h"

namespace coinst {

class TTranslater {
public:
    // Opens the key read-only; without the key every text is empty.
    TTranslater();
    // The item's text; empty when there is no key or no such value.
    std::u16string Get(std::u16string_view item) const;
    // The same with a reader of its own for this one item.
    static std::u16string ShortGet(std::u16string_view item);

private:
    RegKey reg_;
};

}  // namespace coinst
