#pragma once
// Further controls (Delphi's ExtCtrls): panels, bevels and images.
#include <cstdint>

#include "vcl/controls.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

enum TBevelCut : uint8_t { bvNone, bvLowered, bvRaised, bvSpace };

// A windowed group of controls with a frame and a centred caption.
class TPanel : public TWinControl {
    VCL_CLASS(TPanel, TWinControl)
    explicit TPanel(TComponent* owner);
    TBevelCut BevelOuter = bvRaised;
    void Paint(TCanvas& canvas, const TRect& area) override;
};

enum TBevelShape : uint8_t { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine, bsSpacer };
enum TBevelStyle : uint8_t { bsLowered, bsRaised };

// A frame or line without a window.
class TBevel : public TGraphicControl {
    VCL_CLASS(TBevel, TGraphicControl)
    explicit TBevel(TComponent* owner);
    TBevelShape Shape = bsBox;
    TBevelStyle Style = bsLowered;
    void Paint(TCanvas& canvas, const TRect& area) override;
};

// A picture without a window, at its top-left corner or stretched over it.
class TImage : public TGraphicControl {
    VCL_CLASS(TImage, TGraphicControl)
    explicit TImage(TComponent* owner);
    TPicture& Picture() { return picture_; }
    bool Stretch = false;
    bool Transparent = false;
    void Paint(TCanvas& canvas, const TRect& area) override;

private:
    TPicture picture_;
};

#pragma GCC visibility pop
