// Panels, bevels and images, and how each is drawn.
#include "vcl/extctrls.h"

namespace {

// A frame of two shades: light on the top and left for raised, dark there
// for lowered.
void PaintCut(TCanvas& canvas, const TRect& area, bool raised) {
    const TColor light = clWhite, dark = clGray;
    canvas.Pen.Width = 1;
    // The pen starts at the bottom left and runs up and then right, which draws the left and top
    // edges in the first shade. Right and Bottom lie just outside the area, hence the - 1.
    canvas.Pen.Color = raised ? light : dark;
    canvas.MoveTo(area.Left, area.Bottom - 1);
    canvas.LineTo(area.Left, area.Top);
    canvas.LineTo(area.Right - 1, area.Top);
    // Only the colour changes here: the pen is still at the top right corner, and the next two
    // lines carry on from there down and back to the start.
    canvas.Pen.Color = raised ? dark : light;
    canvas.LineTo(area.Right - 1, area.Bottom - 1);
    canvas.LineTo(area.Left, area.Bottom - 1);
}

}  // namespace

TClass TPanel::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TPanel>("TPanel", TWinControl::ClassInfo())
            .Property<String, const String&>("Caption", mvPublished, &TPanel::Caption, &TPanel::SetCaption)
            .Build();
    return &info;
}
TClass TBevel::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TBevel>("TBevel", TGraphicControl::ClassInfo()).Build();
    return &info;
}
TClass TImage::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TImage>("TImage", TGraphicControl::ClassInfo())
                                       .Field("Stretch", mvPublished, &TImage::Stretch)
                                       .Build();
    return &info;
}

TPanel::TPanel(TComponent* owner) : TWinControl(owner) {
    width_ = 185;
    height_ = 41;
}

void TPanel::Paint(TCanvas& canvas, const TRect& area) {
    // The order matters: the base paints first, then the frame goes over it, and the caption comes
    // last so that nothing covers it.
    TWinControl::Paint(canvas, area);
    if (BevelOuter == bvRaised || BevelOuter == bvLowered) PaintCut(canvas, area, BevelOuter == bvRaised);
    canvas.Font.Assign(&Font);
    canvas.Brush.Style = bsClear;
    // A text 45 wide in a panel 185 wide starts at (185 - 45) / 2 = 70. The height is measured on
    // a fixed letter, so the line sits equally high for every caption.
    canvas.TextOut(area.Left + (area.Width() - canvas.TextWidth(text_)) / 2,
                   area.Top + (area.Height() - canvas.TextHeight("X")) / 2, text_);
}

TBevel::TBevel(TComponent* owner) : TGraphicControl(owner) {
    width_ = 50;
    height_ = 50;
}

void TBevel::Paint(TCanvas& canvas, const TRect& area) {
    const bool raised = Style == bsRaised;
    switch (Shape) {
    case bsBox: PaintCut(canvas, area, raised); break;
    case bsFrame:
        PaintCut(canvas, area, raised);
        // The second frame lies one pixel inside the first with the shades swapped, so the two
        // together look like a ridge or a groove.
        PaintCut(canvas, {area.Left + 1, area.Top + 1, area.Right - 1, area.Bottom - 1}, !raised);
        break;
    // A strip two pixels thick puts the cut's two long edges on neighbouring rows, which gives one
    // light and one dark line. The other three line shapes work the same way.
    case bsTopLine: PaintCut(canvas, {area.Left, area.Top, area.Right, area.Top + 2}, raised); break;
    case bsBottomLine: PaintCut(canvas, {area.Left, area.Bottom - 2, area.Right, area.Bottom}, raised); break;
    case bsLeftLine: PaintCut(canvas, {area.Left, area.Top, area.Left + 2, area.Bottom}, raised); break;
    case bsRightLine: PaintCut(canvas, {area.Right - 2, area.Top, area.Right, area.Bottom}, raised); break;
    case bsSpacer: break;
    }
}

TImage::TImage(TComponent* owner) : TGraphicControl(owner) {
    width_ = 105;
    height_ = 105;
}

void TImage::Paint(TCanvas& canvas, const TRect& area) {
    // Without a picture the control paints nothing, so whatever is behind it stays visible.
    if (picture_.Bitmap().Empty()) return;
    if (Stretch)
        canvas.StretchDraw(area, picture_.Bitmap());
    else
        canvas.Draw(area.Left, area.Top, picture_.Bitmap());
}
