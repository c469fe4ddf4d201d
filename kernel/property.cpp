#include "property.h"

ULONG CardPropertyHandler(CardObject* card, ULONG code, PVOID input, ULONG input_length, PVOID output,
                          ULONG output_length, PULONG reply_length, PULONG handled) {
    // TODO: the card-property handler answers the numbered card properties;
    // until it exists no property is handled, so the request fails.
    UNREFERENCED_PARAMETER(card);
    UNREFERENCED_PARAMETER(code);
    UNREFERENCED_PARAMETER(input);
    UNREFERENCED_PARAMETER(input_length);
    UNREFERENCED_PARAMETER(output);
    UNREFERENCED_PARAMETER(output_length);
    if (reply_length) *reply_length = 0;
    if (handled) *handled = 0;
    return 1;
}
