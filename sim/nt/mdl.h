#pragma once
// Inside the stand-in: what bug-check texts say about an MDL.
#include <cstdio>
#include <string>

#include "km/memory.h"

namespace sim::nt {

inline std::string DescribeMdl(const MDL* mdl) {
    char text[96];
    std::snprintf(text, sizeof text, "MDL %p (%u bytes at %p)", static_cast<const void*>(mdl), mdl->ByteCount,
                  MmGetMdlVirtualAddress(mdl));
    return text;
}

}  // namespace sim::nt
