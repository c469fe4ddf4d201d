#pragma once
// A card's initialisation progress, kept in its device header and written to
// the "State" key of its control device interface.
#include "shared/product_info.h"
#include "wdm.h"

// Identification results.
enum : ULONG {
    IdentPending = 1,  // before identification; afterwards an exact match
    IdentNotSupported = 2,
    IdentRevisionMismatch = 3,  // vendor and device match, the revision does not
};

struct InitStatus {
    ULONG CardId;  // card number once the instance exists; at device addition the number of card objects
    ULONG IdentResult;
    PRODUCT_INFO ProductInfo;
    PCWSTR DisplayName;  // the card's model name
    ULONG InitStage;     // steps passed; only grows
    LONG InitMajor;      // kernel status of the step that failed, 0 after success
    LONG InitMinor;      // the card's CardInitCode
    PCWSTR InitMsg;      // constant text naming the step and its outcome
};
