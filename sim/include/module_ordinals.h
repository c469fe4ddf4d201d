#pragma once
// Exports by ordinal. A shared object has only named exports, so a module
// that exports by ordinal (what a module-definition file's "name @n" lines
// say) also exports this table under the name ModuleOrdinals, ended by a row
// of ordinal 0; GetProcAddress with an ordinal (a "name" below 0x10000)
// answers the export the table names for it.
struct ModuleOrdinal {
    unsigned short ordinal;
    const char* name;
};

#define MODULE_ORDINALS_EXPORT "ModuleOrdinals"
