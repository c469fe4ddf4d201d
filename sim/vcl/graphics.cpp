// Colours and fonts (vcl/graphics.h).
#include "vcl/graphics.h"

const TTypeInfo* TTypeOf<TFontStyle>::Get() {
    static const TTypeInfo& type = EnumType("TFontStyle", {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"});
    return &type;
}

TColor ColorToRGB(TColor color) {
    // All bits of the system marker must be set. Any other colour is taken as plain, and its top
    // byte is dropped.
    if ((color & clSystemColor) != clSystemColor) return color & 0xFFFFFF;
    switch (color & 0xFF) {
    case 5: return clWhite;    // window
    case 8: return clBlack;    // window text
    case 15: return 0xF0F0F0;  // button face
    default: return clSilver;
    }
}

TClass TFont::ClassInfo() {
    // Height and Size share one stored value, height_, so whichever is set last decides both.
    static const TTypeInfo& info = TClassDecl<TFont>("TFont", TPersistent::ClassInfo())
                                       .Property("Charset", mvPublished, &TFont::GetCharset, &TFont::SetCharset)
                                       .Property("Color", mvPublished, &TFont::GetColor, &TFont::SetColor)
                                       .Property("Height", mvPublished, &TFont::GetHeight, &TFont::SetHeight)
                                       .Property("Name", mvPublished, &TFont::GetName, &TFont::SetName)
                                       .Property("Size", mvPublished, &TFont::GetSize, &TFont::SetSize)
                                       .Property("Style", mvPublished, &TFont::GetStyle, &TFont::SetStyle)
                                       .Build();
    return &info;
}

void TFont::Assign(const TPersistent* source) {
    // A null source or one that is not a font fails the cast and is left to the base class.
    if (const auto* font = dynamic_cast<const TFont*>(source)) {
        name_ = font->name_;
        height_ = font->height_;
        color_ = font->color_;
        style_ = font->style_;
        charset_ = font->charset_;
        return;
    }
    TPersistent::Assign(source);
}

// Points from pixels at 96 per inch, rounded as MulDiv rounds.
int32_t TFont::GetSize() const {
    // Half the divisor is added to the magnitude, which rounds halves away from zero. Height -13
    // gives (936 + 48) / 96, so size 10. The 64-bit product cannot overflow.
    const int64_t pixels = -int64_t(height_) * 72;
    return int32_t(pixels >= 0 ? (pixels + 48) / 96 : -((-pixels + 48) / 96));
}

void TFont::SetSize(int32_t value) {
    // The sign is flipped, so a positive size is stored as a negative height: 10 gives (960 + 36)
    // / 72 = 13, stored as -13, which GetSize turns back into 10.
    const int64_t pixels = int64_t(value) * 96;
    height_ = -int32_t(pixels >= 0 ? (pixels + 36) / 72 : -((-pixels + 36) / 72));
}
