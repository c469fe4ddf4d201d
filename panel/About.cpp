/*
 * Builds the about dialog in code: the constructor creates the controls and fixes their sizes,
 * while the texts and the centring that depends on them wait for the OnCreate handler.
 */
#include "About.h"

#include "Tools.h"

TAboutBox* AboutBox = nullptr;

TClass TAboutBox::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TAboutBox>("TAboutBox", TForm::ClassInfo()).Build();
    return &info;
}

TAboutBox::TAboutBox(TComponent* Owner) : TForm(Owner) {
    SetCaption("Info");
    Position = poScreenCenter;
    SetBounds(0, 0, 298, 180);
    Panel1 = new TPanel(this);
    Panel1->SetParent(this);
    Panel1->SetBounds(8, 8, 281, 121);
    ProductName = new TLabel(this);
    ProductName->SetParent(Panel1);
    ProductName->SetTop(16);
    Version = new TLabel(this);
    Version->SetParent(Panel1);
    Version->SetTop(48);
    Comments = new TLabel(this);
    Comments->SetParent(Panel1);
    Comments->SetTop(80);
    OKButton = new TButton(this);
    OKButton->SetParent(this);
    OKButton->SetCaption("OK");
    // A button with a modal result ends a modal dialog by itself, so it needs no click handler.
    OKButton->ModalResult = mrOk;
    OKButton->SetBounds(111, 138, 75, 25);
    OnCreate = [this](TObject*) { FormCreate(); };
}

void TAboutBox::FormCreate() {
    ProductName->SetCaption("Nixora K4");
    Version->SetCaption("Version " + PackageVersion);
    Comments->SetCaption("for Windows(tm) XP...10");
    Centre(ProductName);
    Centre(Version);
    Centre(Comments);
}

// Uses the label's current width, so FormCreate sets the captions first. A client width of 281 and
// a label of 101 give a left edge of 90.
void TAboutBox::Centre(TLabel* Label) { Label->SetLeft((Panel1->ClientWidth() - Label->Width()) / 2); }
