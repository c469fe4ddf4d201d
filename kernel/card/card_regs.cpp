/*
 * Gives the card core bounds-checked access to the control registers through a shadow per
 * register. Writes store the value in the shadow first and then send it to the card, while reads
 * go straight to the hardware. CardInitRegisters has to run first; without a mapped window, writes
 * still update the shadow but reach no hardware.
 */
#include "card/card_regs.h"

#include "card/card.h"

void CardInitRegisters(CardObject* card, PUCHAR window) {
    for (ULONG i = 0; i < CardRegisterCount; ++i) {
        RegisterShadow& shadow = card->Registers[i];
        shadow.Address = window ? reinterpret_cast<PULONG>(window + 4 * i) : nullptr;
        shadow.Value = 0;
        shadow.Requested = 0;
        shadow.Mask = 0xFFFFFFFF;
    }
}

ULONG CardReadReg(CardObject* card, ULONG reg) {
    if (!card || reg >= CardRegisterCount || !card->Registers[reg].Address) return 0xFFFFFFFF;
    return READ_REGISTER_ULONG(card->Registers[reg].Address);
}

static void WriteShadow(CardObject* card, ULONG reg) {
    RegisterShadow& shadow = card->Registers[reg];
    if (shadow.Address) WRITE_REGISTER_ULONG(shadow.Address, shadow.Value);
}

void CardWriteReg(CardObject* card, ULONG reg, ULONG value) {
    if (!card || reg >= CardRegisterCount) return;
    card->Registers[reg].Value = value;
    WriteShadow(card, reg);
}

void CardSetRegBits(CardObject* card, ULONG reg, ULONG bits) {
    if (!card || reg >= CardRegisterCount) return;
    // The old bits come from the shadow, not the card, because some register numbers mean
    // something else when read.
    CardWriteReg(card, reg, card->Registers[reg].Value | bits);
}

void CardClearRegBits(CardObject* card, ULONG reg, ULONG bits) {
    if (!card || reg >= CardRegisterCount) return;
    CardWriteReg(card, reg, card->Registers[reg].Value & ~bits);
}

// Keeps the unmasked request too: requested 0xF with mask 0x3 writes 0x3 but remembers 0xF.
void CardWriteMasked(CardObject* card, ULONG reg, ULONG requested) {
    if (!card || reg >= CardRegisterCount) return;
    RegisterShadow& shadow = card->Registers[reg];
    shadow.Requested = requested;
    shadow.Value = requested & shadow.Mask;
    WriteShadow(card, reg);
}

ULONG CardShadowValue(const CardObject* card, ULONG reg) {
    if (!card || reg >= CardRegisterCount) return 0;
    return card->Registers[reg].Value;
}
