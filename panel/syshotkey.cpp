#include "syshotkey.h"

#include "vcl/format.h"
#include "wide_text.h"

uintptr_t RegisterSystemHotKey(HWND Wnd, const String& Descriptor, uint32_t Modifiers, uint32_t Key) {
    // The atom is the identifier: string atoms lie in 0xC000..0xFFFF, the
    // range Windows leaves to shared hot-key identifiers.
    const ATOM atom = GlobalAddAtomW(WideOf(Descriptor).c_str());
    if (atom && RegisterHotKey(Wnd, int(atom), Modifiers, Key)) return atom;
    if (atom) GlobalDeleteAtom(atom);
    throw EHotKey(Format("Could not register system hotkey for %s%s%sAlready registerred by another application?",
                         "\r\n", Descriptor, "\r\n"));
}

void UnregisterSystemHotKey(HWND Wnd, uintptr_t SysID) {
    UnregisterHotKey(Wnd, int(SysID));
    // Each registration added the atom once; this releases that reference.
    GlobalDeleteAtom(ATOM(SysID));
}
