#pragma once
// frm_Root: what the main window needs of the per-card window base: a card
// window is a form owned by the main window, bound to one card (its Card),
// with the list of active cards it may switch between (its lstCards, which
// it owns), its tick unit, its stay-on-top switch and its part of a setup
// file. The classes the main window opens are declared here: the States
// window, the Mixer and Routing bases and the visual style's Mixer and
// Routing windows.
//
// A card window must never outlive its card's TCardInst: the main window
// closes or re-targets every window bound to a card before it frees the
// card's instance (SetCard to another card, or CloseCardWindow). A window
// that keeps a TCardInst anywhere else (a frame, a dialog it opened) must
// take it from Card() again whenever SetCard runs, and let go of it when it
// closes.
//
// TODO: the windows themselves (their frames, settings, geometry and
// snapshots) come with the card-window base. Until a class has a
// constructor (SetCardWindowConstructor), CreateCardWindow answers none
// for it and the main window opens no window of it.
#include <cstdint>
#include <functional>

#include "vcl/forms.h"

class TCardInst;
class TConfig;

class TfrmRoot : public TForm {
    VCL_CLASS(TfrmRoot, TForm)
    explicit TfrmRoot(TComponent* Owner);
    // Frees its list of cards.
    ~TfrmRoot() override;

    TCardInst* Card() const { return fCard; }
    virtual void SetCard(TCardInst* Value) { fCard = Value; }
    // The active cards the window accepts; the window owns the list and
    // frees the previous one when a new one is given.
    TList* lstCards() const { return flstCards; }
    void SetCards(TList* Value);

    int32_t TickUnitMs = 0;
    bool Initialized = false;

    bool AlwaysOnTop() const { return fAlwaysOnTop; }
    // Keeps the flag and moves the window into the topmost band or out of it.
    virtual void SetAlwaysOnTop(bool Value);

    // The window's section of a setup file (nothing until the windows are built).
    virtual void ReadSettings(TConfig& Cfg);
    virtual void WriteSettings(TConfig& Cfg);
    // Forgets the stored geometry (nothing until the windows are built).
    virtual void ResetWindowPosition() {}

private:
    TCardInst* fCard = nullptr;
    TList* flstCards = nullptr;
    bool fAlwaysOnTop = false;
};

class TfrmStates : public TfrmRoot {
    VCL_CLASS(TfrmStates, TfrmRoot)
    using TfrmRoot::TfrmRoot;
};
class TfrmMixer : public TfrmRoot {
    VCL_CLASS(TfrmMixer, TfrmRoot)
    using TfrmRoot::TfrmRoot;
};
class TfrmOutputs : public TfrmRoot {
    VCL_CLASS(TfrmOutputs, TfrmRoot)
    using TfrmRoot::TfrmRoot;
};
class TfrmMixer_Vis : public TfrmMixer {
    VCL_CLASS(TfrmMixer_Vis, TfrmMixer)
    using TfrmMixer::TfrmMixer;
};
class TfrmOutputs_Vis : public TfrmOutputs {
    VCL_CLASS(TfrmOutputs_Vis, TfrmOutputs)
    using TfrmOutputs::TfrmOutputs;
};

// Makes a window of a card-window class for its owner.
using TCardWindowConstructor = std::function<TfrmRoot*(TComponent* Owner)>;
// The class's constructor, given by the unit that builds the class (an
// empty one takes it away again).
void SetCardWindowConstructor(TClass Cls, TCardWindowConstructor Constructor);
// A new window of the class, or null when the class has no constructor.
TfrmRoot* CreateCardWindow(TClass Cls, TComponent* Owner);
