/*
 * Finds a type's row by searching the table from its front.
 */
#include "control_types.h"

const control_type_row* control_type_of(int32_t id) {
    for (const control_type_row& row : control_types)
        if (row.id == id) return &row;
    return nullptr;
}
