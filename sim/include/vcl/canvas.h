#pragma once
// Drawing (Delphi's Graphics): pens, brushes, the canvas and the bitmap it
// draws on, and the picture that holds a bitmap. The canvas draws with
// cairo into the bitmap's pixels, so whatever is drawn can be written to a
// PNG file. Coordinates are pixels; a rectangle's right and bottom edges
// are outside it, and a line does not draw its end point, as on Windows.
#include <cstdint>
#include <memory>

#include "vcl/graphics.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

struct _cairo;
struct _cairo_surface;

struct TPoint {
    int32_t X = 0, Y = 0;
};
struct TRect {
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    int32_t Width() const { return Right - Left; }
    int32_t Height() const { return Bottom - Top; }
};
inline TRect Rect(int32_t left, int32_t top, int32_t right, int32_t bottom) { return {left, top, right, bottom}; }

enum TPenStyle : uint8_t { psSolid, psClear };
enum TBrushStyle : uint8_t { bsSolid, bsClear };

class TPen : public TPersistent {
    VCL_CLASS(TPen, TPersistent)
    TColor Color = clBlack;
    int32_t Width = 1;
    TPenStyle Style = psSolid;
};

class TBrush : public TPersistent {
    VCL_CLASS(TBrush, TPersistent)
    TColor Color = clWhite;
    TBrushStyle Style = bsSolid;
};

class TBitmap;

class TCanvas : public TPersistent {
    VCL_CLASS(TCanvas, TPersistent)
    ~TCanvas() override;

    TFont Font;
    TPen Pen;
    TBrush Brush;
    TPoint PenPos;

    void MoveTo(int32_t x, int32_t y);
    void LineTo(int32_t x, int32_t y);
    // Outline with the pen, inside with the brush.
    void Rectangle(int32_t left, int32_t top, int32_t right, int32_t bottom);
    void Ellipse(int32_t left, int32_t top, int32_t right, int32_t bottom);
    // With the brush only.
    void FillRect(const TRect& rect);
    // With the brush's colour, one pixel wide.
    void FrameRect(const TRect& rect);
    // The text's cell begins at (x, y); a solid brush fills it first.
    void TextOut(int32_t x, int32_t y, const String& text);
    int32_t TextWidth(const String& text);
    int32_t TextHeight(const String& text);
    void Draw(int32_t x, int32_t y, const TBitmap& bitmap);
    void StretchDraw(const TRect& rect, const TBitmap& bitmap);
    // A pixel's colour; outside the bitmap -1 (CLR_INVALID), and setting
    // one there does nothing.
    TColor Pixel(int32_t x, int32_t y);
    void SetPixel(int32_t x, int32_t y, TColor color);

private:
    friend class TBitmap;
    explicit TCanvas(TBitmap& bitmap) : bitmap_(bitmap) {}
    _cairo* Context();
    void SetColor(TColor color);
    void SelectFont();
    TBitmap& bitmap_;
    _cairo* context_ = nullptr;
};

class TBitmap : public TPersistent {
    VCL_CLASS(TBitmap, TPersistent)
    TBitmap();
    TBitmap(int32_t width, int32_t height);
    ~TBitmap() override;
    void Assign(const TPersistent* source) override;

    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    // The picture keeps its top-left part; new pixels are white.
    void SetSize(int32_t width, int32_t height);
    TCanvas& Canvas() { return *canvas_; }
    bool Empty() const { return width_ == 0 || height_ == 0; }

    // A PNG file of the C: drive. EFCreateError / EFOpenError on failure.
    void SaveToPNG(const String& file_name) const;
    void LoadFromPNG(const String& file_name);
    // Inside the library: paints the picture onto another cairo context at
    // its origin (a window's device context).
    void PaintOnto(_cairo* target) const;

private:
    friend class TCanvas;
    void Replace(_cairo_surface* surface, int32_t width, int32_t height);
    _cairo_surface* surface_ = nullptr;
    int32_t width_ = 0, height_ = 0;
    std::unique_ptr<TCanvas> canvas_;
};

// A picture: here always a bitmap, loaded from and saved to PNG files.
class TPicture : public TPersistent {
    VCL_CLASS(TPicture, TPersistent)
    TBitmap& Bitmap() { return bitmap_; }
    int32_t Width() const { return bitmap_.Width(); }
    int32_t Height() const { return bitmap_.Height(); }
    void LoadFromFile(const String& file_name) { bitmap_.LoadFromPNG(file_name); }
    void SaveToFile(const String& file_name) const { bitmap_.SaveToPNG(file_name); }

private:
    TBitmap bitmap_;
};

#pragma GCC visibility pop
