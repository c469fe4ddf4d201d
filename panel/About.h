#pragma once
// About: the panel's about box, a fixed dialog captioned "Info" with the
// product's name, the package version and the systems it is for, closed
// with its "OK" button.
#include "vcl/extctrls.h"
#include "vcl/forms.h"
#include "vcl/stdctrls.h"

class TAboutBox : public TForm {
    VCL_CLASS(TAboutBox, TForm)
    explicit TAboutBox(TComponent* Owner);

    TPanel* Panel1;
    TLabel* ProductName;
    TLabel* Version;
    TLabel* Comments;
    TButton* OKButton;

private:
    void FormCreate();
    // Places a label in the middle of the panel.
    void Centre(TLabel* Label);
};

// The one about box of the program (made at start, freed with the
// application's forms).
extern TAboutBox* AboutBox;
