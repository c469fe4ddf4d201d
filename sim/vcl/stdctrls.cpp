// Labels, edit fields, check boxes, buttons and combo boxes: their state,
// what the person's clicks and keys do to it, and how each is drawn.
#include "vcl/stdctrls.h"

#include "vcl/forms.h"

namespace {

// Leaves the canvas with this font and a clear brush, so code that fills afterwards must set the
// brush style again, as PaintBox does. The clear brush keeps TextOut from painting a background
// behind the letters.
void PaintText(TCanvas& canvas, const TFont& font, int32_t x, int32_t y, const String& text) {
    canvas.Font.Assign(&font);
    canvas.Brush.Style = bsClear;
    canvas.TextOut(x, y, text);
}

// The fill comes first because it covers the whole area, edge included; the frame is then drawn
// over its border. FrameRect draws with the brush, hence the second brush colour rather than a
// pen.
void PaintBox(TCanvas& canvas, const TRect& area, TColor fill, TColor frame) {
    canvas.Brush.Style = bsSolid;
    canvas.Brush.Color = fill;
    canvas.FillRect(area);
    canvas.Brush.Color = frame;
    canvas.FrameRect(area);
}

}  // namespace

// The type record is built once, on the first call, and the same address is returned afterwards.
// Building it calls the base class's ClassInfo, so the base record exists first. Caption is
// registered through its setter, so writing the property by name runs the setter too.
TClass TLabel::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TLabel>("TLabel", TGraphicControl::ClassInfo())
            .Property<String, const String&>("Caption", mvPublished, &TLabel::Caption, &TLabel::SetCaption)
            .Build();
    return &info;
}
TClass TEdit::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TEdit>("TEdit", TWinControl::ClassInfo())
            .Property<String, const String&>("Text", mvPublished, &TEdit::Text, &TEdit::SetText)
            .Build();
    return &info;
}
TClass TCheckBox::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TCheckBox>("TCheckBox", TWinControl::ClassInfo())
            .Property<String, const String&>("Caption", mvPublished, &TCheckBox::Caption, &TCheckBox::SetCaption)
            .Property("Checked", mvPublished, &TCheckBox::Checked, &TCheckBox::SetChecked)
            .Build();
    return &info;
}
TClass TButton::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TButton>("TButton", TWinControl::ClassInfo())
            .Property<String, const String&>("Caption", mvPublished, &TButton::Caption, &TButton::SetCaption)
            .Field("ModalResult", mvPublished, &TButton::ModalResult)
            .Build();
    return &info;
}
TClass TComboBox::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TComboBox>("TComboBox", TWinControl::ClassInfo())
            .Property("ItemIndex", mvPublished, &TComboBox::ItemIndex, &TComboBox::SetItemIndex)
            .Build();
    return &info;
}

// --- TLabel -------------------------------------------------------------------

TLabel::TLabel(TComponent* owner) : TGraphicControl(owner) {
    width_ = 65;
    height_ = 13;
}

// With AutoSize on, the label takes the size of its new text, measured in its own font on a
// throwaway 1 by 1 bitmap, so no window or paint canvas is needed.
void TLabel::SetTextBuf(const String& value) {
    TGraphicControl::SetTextBuf(value);
    if (!AutoSize) return;
    TBitmap measure(1, 1);
    measure.Canvas().Font.Assign(&Font);
    // An empty caption gives width 0 but is measured as "X" for the height, so the label keeps one
    // line's height.
    SetBounds(left_, top_, measure.Canvas().TextWidth(value), measure.Canvas().TextHeight(value.empty() ? "X" : value));
}

void TLabel::MouseUp(int32_t, int32_t) { Click(); }

void TLabel::Paint(TCanvas& canvas, const TRect& area) {
    // Fill and frame share one colour, so the box shows no border. A transparent label skips it
    // and leaves what is already drawn behind the text.
    if (!Transparent) PaintBox(canvas, area, ColorToRGB(color_), ColorToRGB(color_));
    PaintText(canvas, Font, area.Left, area.Top, text_);
}

// --- TEdit --------------------------------------------------------------------

TEdit::TEdit(TComponent* owner) : TWinControl(owner) {
    width_ = 121;
    height_ = 21;
    color_ = clWindow;
}

// Typed keys and assignments both come through here, so OnChange fires for either, but not when
// the same text is set again.
void TEdit::SetTextBuf(const String& value) {
    // Compared before the base call, because afterwards text_ may already hold the new value.
    const bool changed = value != text_;
    TWinControl::SetTextBuf(value);
    if (changed && OnChange) OnChange(this);
}

void TEdit::MouseUp(int32_t, int32_t) {
    if (CanFocus()) SetFocus();
}

void TEdit::KeyPress(char& key) {
    TWinControl::KeyPress(key);
    // The key is passed by reference, so the base call can swallow it by setting it to 0. A
    // read-only field still gets that call but ignores the key itself.
    if (key == 0 || ReadOnly) return;
    if (key == '\b') {
        // On an empty field backspace does nothing, so OnChange does not fire.
        if (!text_.empty()) SetTextBuf(text_.substr(0, text_.size() - 1));
    } else if (static_cast<unsigned char>(key) >= ' ') {
        // Characters go on the end, as there is no caret position. The unsigned cast in the test
        // lets bytes from 128 up through, which a signed char would show as negative.
        SetTextBuf(text_ + key);
    }
}

void TEdit::Paint(TCanvas& canvas, const TRect& area) {
    PaintBox(canvas, area, ColorToRGB(color_), clGray);
    // Centres a line taken to be 13 pixels high: in the default height of 21 the text starts (21 -
    // 13) / 2 = 4 pixels down.
    PaintText(canvas, Font, area.Left + 3, area.Top + (area.Height() - 13) / 2, text_);
}

// --- TCheckBox ----------------------------------------------------------------

TCheckBox::TCheckBox(TComponent* owner) : TWinControl(owner) {
    width_ = 97;
    height_ = 17;
}

// A change made by code runs Click just as the person's click does. Setting the present state
// returns early, so a Click handler that assigns the same value again does not recurse.
void TCheckBox::SetChecked(bool value) {
    const TCheckBoxState state = value ? cbChecked : cbUnchecked;
    if (state == state_) return;
    state_ = state;
    Click();
}

void TCheckBox::MouseUp(int32_t x, int32_t y) {
    // A release outside the box's bounds cancels the click; the right and bottom edges are already
    // outside.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    if (CanFocus()) SetFocus();
    SetChecked(!Checked());
}

void TCheckBox::KeyPress(char& key) {
    TWinControl::KeyPress(key);
    if (key == ' ') SetChecked(!Checked());
}

void TCheckBox::Paint(TCanvas& canvas, const TRect& area) {
    TWinControl::Paint(canvas, area);
    const int32_t top = area.Top + (area.Height() - 13) / 2;
    const TRect box{area.Left, top, area.Left + 13, top + 13};
    // The grayed state gets a silver fill and, since it is not cbUnchecked, the cross as well.
    PaintBox(canvas, box, state_ == cbGrayed ? clSilver : clWhite, clBlack);
    if (state_ != cbUnchecked) {  // a cross
        canvas.Pen.Color = clBlack;
        canvas.Pen.Width = 2;
        canvas.MoveTo(box.Left + 3, box.Top + 3);
        canvas.LineTo(box.Right - 3, box.Bottom - 3);
        canvas.MoveTo(box.Right - 3, box.Top + 3);
        canvas.LineTo(box.Left + 3, box.Bottom - 3);
        // Puts the width back to 1 so that later drawing on this canvas does not inherit the thick
        // pen.
        canvas.Pen.Width = 1;
    }
    PaintText(canvas, Font, box.Right + 4, area.Top + (area.Height() - 13) / 2, text_);
}

// --- TButton ------------------------------------------------------------------

TButton::TButton(TComponent* owner) : TWinControl(owner) {
    width_ = 75;
    height_ = 25;
}

void TButton::Click() {
    // The base Click runs first, so a ModalResult changed during it is the one read below.
    TWinControl::Click();
    if (ModalResult == mrNone) return;
    // Climbs through panels and other containers to the nearest enclosing form and sets the result
    // there. Without a form above the button nothing happens.
    for (TWinControl* at = parent_; at; at = at->Parent())
        if (auto* form = dynamic_cast<TCustomForm*>(at)) {
            form->ModalResult = ModalResult;
            break;
        }
}

void TButton::MouseUp(int32_t x, int32_t y) {
    if (x >= 0 && y >= 0 && x < width_ && y < height_) Click();
}

void TButton::KeyPress(char& key) {
    TWinControl::KeyPress(key);
    if (key == ' ' || key == '\r') Click();
}

void TButton::Paint(TCanvas& canvas, const TRect& area) {
    PaintBox(canvas, area, ColorToRGB(clBtnFace), clBlack);
    // The font must be on the canvas before measuring, or the text would be centred by another
    // font's widths.
    canvas.Font.Assign(&Font);
    const int32_t x = area.Left + (area.Width() - canvas.TextWidth(text_)) / 2;
    // Measures "X" rather than the caption, so the vertical position does not depend on the text.
    const int32_t y = area.Top + (area.Height() - canvas.TextHeight("X")) / 2;
    PaintText(canvas, Font, x, y, text_);
}

// --- TComboBox ----------------------------------------------------------------

TComboBox::TComboBox(TComponent* owner) : TWinControl(owner) {
    width_ = 145;
    height_ = 21;
    color_ = clWindow;
}

// Checked again on reading because the list may have shrunk since the index was set: index 4 with
// three items left reads as -1.
int32_t TComboBox::ItemIndex() const { return item_index_ < items_.Count() ? item_index_ : -1; }

void TComboBox::SetItemIndex(int32_t value) {
    // An index outside the list becomes -1, no selection, instead of an error.
    if (value < -1 || value >= items_.Count()) value = -1;
    item_index_ = value;
    TWinControl::SetTextBuf(GetTextBuf());
}

// The selected item's string takes precedence; text_ is the answer when nothing is selected.
String TComboBox::GetTextBuf() const { return ItemIndex() >= 0 ? items_.Strings(ItemIndex()) : text_; }

void TComboBox::KeyDown(uint16_t& key, TShiftState shift) {
    TWinControl::KeyDown(key, shift);
    const int32_t step = key == VK_DOWN ? 1 : key == VK_UP ? -1 : 0;
    if (step == 0) return;
    const int32_t next = ItemIndex() + step;
    // From -1, Down selects item 0. Up on item 0 would give -1 and is ignored, so the arrows
    // cannot clear a selection.
    if (next < 0 || next >= items_.Count()) return;
    SetItemIndex(next);
    // OnChange fires here and not in SetItemIndex, so assigning the index from code does not raise
    // it.
    if (OnChange) OnChange(this);
}

void TComboBox::Paint(TCanvas& canvas, const TRect& area) {
    PaintBox(canvas, area, ColorToRGB(color_), clGray);
    PaintText(canvas, Font, area.Left + 3, area.Top + (area.Height() - 13) / 2, GetTextBuf());
    canvas.Brush.Color = clBlack;  // the drop-down arrow's box
    canvas.FrameRect({area.Right - 17, area.Top, area.Right, area.Bottom});
}
