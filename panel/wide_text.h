#pragma once
// The panel's texts are UTF-8; the platform's wide routines take UTF-16.
#include <string>

#include "vcl/sysutils.h"

std::u16string WideOf(const String& text);
String Utf8Of(const std::u16string& text);
