#pragma once
// Colours and fonts (Delphi's Graphics): TColor as $00BBGGRR (a system
// colour has the high byte $FF), the clXxx constants, and TFont with its
// published properties.
#include <cstdint>

#include "vcl/classes.h"
#include "vcl/rtti.h"
#include "vcl/sets.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

using TColor = int32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clSystemColor = int32_t(0xFF000000);
constexpr TColor clBtnFace = clSystemColor | 15;
constexpr TColor clWindow = clSystemColor | 5;
constexpr TColor clWindowText = clSystemColor | 8;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;

// The RGB colour of a colour ($00BBGGRR): system colours as a classic
// Windows desktop shows them.
TColor ColorToRGB(TColor color);

enum TFontStyle : uint8_t { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = TSet<TFontStyle>;
template <>
struct TTypeOf<TFontStyle> {
    static const TTypeInfo* Get();
};

using TFontCharset = uint8_t;
constexpr TFontCharset ANSI_CHARSET = 0;
constexpr TFontCharset DEFAULT_CHARSET = 1;

// Height is the character height in pixels, negative as the library keeps
// it; Size is points at 96 pixels per inch (Height = -Size * 96 / 72).
class TFont : public TPersistent {
    VCL_CLASS(TFont, TPersistent)
    TFont() = default;
    void Assign(const TPersistent* source) override;

    const String& GetName() const { return name_; }
    void SetName(const String& value) { name_ = value; }
    int32_t GetHeight() const { return height_; }
    void SetHeight(int32_t value) { height_ = value; }
    int32_t GetSize() const;
    void SetSize(int32_t value);
    TColor GetColor() const { return color_; }
    void SetColor(TColor value) { color_ = value; }
    TFontStyles GetStyle() const { return style_; }
    void SetStyle(TFontStyles value) { style_ = value; }
    TFontCharset GetCharset() const { return charset_; }
    void SetCharset(TFontCharset value) { charset_ = value; }

private:
    String name_ = "Tahoma";
    int32_t height_ = -11;
    TColor color_ = clWindowText;
    TFontStyles style_;
    TFontCharset charset_ = DEFAULT_CHARSET;
};

#pragma GCC visibility pop
