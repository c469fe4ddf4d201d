/*
 * Gives the card-window classes their run-time class data and keeps a table from class to the
 * function that makes its window. A unit that builds windows registers through
 * SetCardWindowConstructor; CreateCardWindow then looks the class up and runs what it finds. One
 * mutex guards the table for both. The base window also owns its list of cards, from SetCards
 * until the destructor.
 */
#include "frm_Root.h"

#include <map>
#include <mutex>

#include "Formutil.h"
#include "cfghdl.h"

namespace {

// Class -> constructor; filled by the units that build the windows.
struct Constructors {
    std::mutex lock;
    std::map<TClass, TCardWindowConstructor> table;
};
// Built on first use, so a unit may register from its own static initialiser whatever order the
// units start in.
Constructors& Table() {
    static Constructors constructors;
    return constructors;
}

}  // namespace

TClass TfrmRoot::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TfrmRoot>("TfrmRoot", TForm::ClassInfo()).Build();
    return &info;
}
TClass TfrmStates::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TfrmStates>("TfrmStates", TfrmRoot::ClassInfo()).Build();
    return &info;
}
TClass TfrmMixer::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TfrmMixer>("TfrmMixer", TfrmRoot::ClassInfo()).Build();
    return &info;
}
TClass TfrmOutputs::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TfrmOutputs>("TfrmOutputs", TfrmRoot::ClassInfo()).Build();
    return &info;
}
TClass TfrmMixer_Vis::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TfrmMixer_Vis>("TfrmMixer_Vis", TfrmMixer::ClassInfo()).Build();
    return &info;
}
TClass TfrmOutputs_Vis::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TfrmOutputs_Vis>("TfrmOutputs_Vis", TfrmOutputs::ClassInfo()).Build();
    return &info;
}

TfrmRoot::TfrmRoot(TComponent* Owner) : TForm(Owner) {}

TfrmRoot::~TfrmRoot() { delete flstCards; }

// Giving the list already held must change nothing, as the delete would free the very list being
// stored.
void TfrmRoot::SetCards(TList* Value) {
    if (Value == flstCards) return;
    delete flstCards;
    flstCards = Value;
}

void TfrmRoot::SetAlwaysOnTop(bool Value) {
    fAlwaysOnTop = Value;
    SetStayOnTop(this, Value);
}

void TfrmRoot::ReadSettings(TConfig&) {}
void TfrmRoot::WriteSettings(TConfig&) {}

void SetCardWindowConstructor(TClass Cls, TCardWindowConstructor Constructor) {
    std::lock_guard guard(Table().lock);
    if (Constructor)
        Table().table[Cls] = std::move(Constructor);
    else
        Table().table.erase(Cls);
}

TfrmRoot* CreateCardWindow(TClass Cls, TComponent* Owner) {
    TCardWindowConstructor constructor;
    {
        std::lock_guard guard(Table().lock);
        // The match is exact: a constructor for TfrmMixer does not serve TfrmMixer_Vis.
        auto found = Table().table.find(Cls);
        if (found == Table().table.end()) return nullptr;
        constructor = found->second;
    }
    // Runs on a copy after the lock is released, so a constructor may itself use the table without
    // deadlocking.
    return constructor(Owner);
}
