#pragma once
// card_inst: the panel's object per card the core-interface library
// reports (TCardInst: the library's card record and the card's settings
// record), and the lookups the main window makes in its card lists. The
// library owns the card record; the panel never frees it.
#include <cstdint>

#include "qbcoreif3.h"
#include "shared/card_config.h"
#include "vcl/classes.h"

class TCardInst : public TObject {
    VCL_CLASS(TCardInst, TObject)
    explicit TCardInst(TCardIfc* CardIfc) : fCardIfc(CardIfc) {}
    ~TCardInst() override = default;

    TCardIfc* CardIfc() const { return fCardIfc; }
    TCardConfig Cfg{};                // read from the driver (IOCTL_CARD_GET_CONFIG)
    TStrings* lstKeyValue = nullptr;  // nothing in the panel creates one
    bool bPublished = false;          // listed among the active cards

private:
    TCardIfc* fCardIfc;
};

// The card's name: the record's length byte and up to 255 characters.
String CardName(const TCardIfc* Card);
// Ordinal, case-sensitive comparison of the two cards' names.
int CompareCardNames(const TCardInst* A, const TCardInst* B);
// The first TCardInst of the list whose card record is `Card`, or null.
TCardInst* FindCardInst(const TCardIfc* Card, const TList& List);
// The list's TCardInst that is `Inst` itself, or null: a pointer that came
// from outside is used only when it is one of the list's own.
TCardInst* OwnCardInst(const void* Inst, const TList& List);
// Behind `After` (from the start when null), the first card whose state is
// running (3) or running for a firmware update (2).
TCardInst* NextActiveCard(const TList& List, const TCardInst* After);
