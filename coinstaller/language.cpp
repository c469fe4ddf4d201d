/*
 * Looks up translated texts in the registry; a failed open is not reported, as reads then yield
 * empty text.
 */
#include "language.h"

namespace coinst {

TTranslater::TTranslater() { reg_.Open(HKEY_LOCAL_MACHINE, u"software\\quobix\\translater", KEY_READ); }

std::u16string TTranslater::Get(std::u16string_view item) const { return reg_.ReadString(item).value_or(u""); }

std::u16string TTranslater::ShortGet(std::u16string_view item) { return TTranslater().Get(item); }

}  // namespace coinst
