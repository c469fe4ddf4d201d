/*
 * Looks up cards in the panel's lists, by library record, by object identity or by running state,
 * and compares them by name. List items are cast to TCardInst without a check, so nothing else may
 * be put into these lists.
 */
#include "card_inst.h"

TClass TCardInst::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TCardInst>("TCardInst", TObject::ClassInfo()).Build();
    return &info;
}

String CardName(const TCardIfc* Card) {
    if (!Card) return {};
    // Name[0] is the length, so a name of length 3 is taken from Name[1] to Name[3].
    return String(reinterpret_cast<const char*>(Card->Name + 1), Card->Name[0]);
}

int CompareCardNames(const TCardInst* A, const TCardInst* B) {
    return CardName(A->CardIfc()).compare(CardName(B->CardIfc()));
}

TCardInst* FindCardInst(const TCardIfc* Card, const TList& List) {
    for (int i = 0; i < List.Count(); ++i) {
        auto* inst = static_cast<TCardInst*>(List.Items(i));
        if (inst->CardIfc() == Card) return inst;
    }
    return nullptr;
}

TCardInst* OwnCardInst(const void* Inst, const TList& List) {
    if (!Inst) return nullptr;
    const int index = List.IndexOf(Inst);
    return index < 0 ? nullptr : static_cast<TCardInst*>(List.Items(index));
}

TCardInst* NextActiveCard(const TList& List, const TCardInst* After) {
    // IndexOf gives -1 for a stranger, so i becomes 0.
    int i = After ? List.IndexOf(After) + 1 : 0;
    if (After && i == 0) return nullptr;  // `After` is not in the list
    for (; i < List.Count(); ++i) {
        auto* inst = static_cast<TCardInst*>(List.Items(i));
        const uint32_t state = inst->CardIfc()->InitInfo.State;
        if (state == qcif_cis_Active || state == qcif_cis_ActiveForUpdate) return inst;
    }
    return nullptr;
}
