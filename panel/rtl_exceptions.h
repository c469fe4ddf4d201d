#pragma once
// The run-time library's exception classes the panel's units raise and
// catch: those of the library's SysUtils and Classes units.
#include "vcl/classes.h"
#include "vcl/sysutils.h"
