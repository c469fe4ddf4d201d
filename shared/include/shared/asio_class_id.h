#pragma once
// The class id of the Nixora K4's ASIO driver: what hosts create through
// COM, what the installation registers (CLSID and ASIO keys), and what the
// driver's product table names its product row with. The text is the form
// the registry and the product table carry; the driver's product table is a
// wide string resource, which takes the text by literal concatenation
// (u"" NXK4_ASIO_CLASS_ID_TEXT ";...").
#include "guiddef.h"

#define NXK4_ASIO_CLASS_ID_TEXT "{BD10595A-ED63-4ee4-AF76-9C567C1DA484}"

inline constexpr CLSID CLSID_NixoraK4Asio = {
    0xBD10595A, 0xED63, 0x4ee4, {0xAF, 0x76, 0x9C, 0x56, 0x7C, 0x1D, 0xA4, 0x84}};
inline constexpr char NixoraK4AsioClassIdText[] = NXK4_ASIO_CLASS_ID_TEXT;
