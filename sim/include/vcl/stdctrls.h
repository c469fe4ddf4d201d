#pragma once
// Standard controls (Delphi's StdCtrls): labels, edit fields, check boxes,
// buttons and combo boxes, each drawn plainly (a frame, its text, its
// state) so that a picture of a window reads as its controls.
#include <cstdint>

#include "vcl/controls.h"
#include "vcl/dialogs.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

// A caption without a window; clicking it runs OnClick.
class TLabel : public TGraphicControl {
    VCL_CLASS(TLabel, TGraphicControl)
    explicit TLabel(TComponent* owner);
    // The label takes its text's size when the caption changes.
    bool AutoSize = true;
    bool Transparent = true;
    void Paint(TCanvas& canvas, const TRect& area) override;

protected:
    void SetTextBuf(const String& value) override;
    void MouseUp(int32_t x, int32_t y) override;
};

// One line of text the person types into (characters add, Backspace takes
// the last one away); OnChange after each change of the text.
class TEdit : public TWinControl {
    VCL_CLASS(TEdit, TWinControl)
    explicit TEdit(TComponent* owner);
    bool ReadOnly = false;
    TNotifyEvent OnChange;
    void Paint(TCanvas& canvas, const TRect& area) override;

protected:
    void SetTextBuf(const String& value) override;
    void KeyPress(char& key) override;
    void MouseUp(int32_t x, int32_t y) override;
};

enum TCheckBoxState : uint8_t { cbUnchecked, cbChecked, cbGrayed };

// Clicking it (or Space while it has the focus) turns Checked over and
// runs OnClick; setting Checked to another value runs OnClick too.
class TCheckBox : public TWinControl {
    VCL_CLASS(TCheckBox, TWinControl)
    explicit TCheckBox(TComponent* owner);
    bool Checked() const { return state_ == cbChecked; }
    void SetChecked(bool value);
    TCheckBoxState State() const { return state_; }
    void Paint(TCanvas& canvas, const TRect& area) override;

protected:
    void MouseUp(int32_t x, int32_t y) override;
    void KeyPress(char& key) override;

private:
    TCheckBoxState state_ = cbUnchecked;
};

// Clicking it runs OnClick; a ModalResult other than mrNone then sets its
// form's.
class TButton : public TWinControl {
    VCL_CLASS(TButton, TWinControl)
    explicit TButton(TComponent* owner);
    TModalResult ModalResult = mrNone;
    void Click() override;
    void Paint(TCanvas& canvas, const TRect& area) override;

protected:
    void MouseUp(int32_t x, int32_t y) override;
    void KeyPress(char& key) override;
};

// A list of texts with one chosen (ItemIndex, -1 for none); the Up and Down
// keys choose the one before or after, with OnChange.
class TComboBox : public TWinControl {
    VCL_CLASS(TComboBox, TWinControl)
    explicit TComboBox(TComponent* owner);
    TStringList& Items() { return items_; }
    const TStringList& Items() const { return items_; }
    int32_t ItemIndex() const;
    void SetItemIndex(int32_t value);
    TNotifyEvent OnChange;
    void Paint(TCanvas& canvas, const TRect& area) override;

protected:
    String GetTextBuf() const override;
    void KeyDown(uint16_t& key, TShiftState shift) override;

private:
    TStringList items_;
    int32_t item_index_ = -1;
};

#pragma GCC visibility pop
