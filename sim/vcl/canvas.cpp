// Pens, brushes, the canvas over cairo, bitmaps and pictures
// (vcl/canvas.h). Bitmaps are cairo image surfaces of 24-bit colour;
// shapes are drawn without antialiasing at pixel centres, as GDI draws
// them, text with cairo's own font rendering.
#include "vcl/canvas.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstring>
#include <string>

#include "disk.h"
#include "vcl/classes.h"
#include "vcl/format.h"

// The type record is built on the first call, after the base class's own, and later calls return
// the same address. The four functions below work the same way.
TClass TPen::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TPen>("TPen", TPersistent::ClassInfo()).Build();
    return &info;
}
TClass TBrush::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TBrush>("TBrush", TPersistent::ClassInfo()).Build();
    return &info;
}
TClass TCanvas::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TCanvas>("TCanvas", TPersistent::ClassInfo()).Build();
    return &info;
}
TClass TBitmap::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TBitmap>("TBitmap", TPersistent::ClassInfo()).Build();
    return &info;
}
TClass TPicture::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TPicture>("TPicture", TPersistent::ClassInfo()).Build();
    return &info;
}

namespace {

// cairo's font faces and fontconfig's configuration live until the process
// ends; once text was drawn they are released then, after every bitmap.
struct FontCaches {
    // Cairo's font caches hold fontconfig objects, so cairo has to let go of them before FcFini
    // tears fontconfig down.
    ~FontCaches() {
        cairo_debug_reset_static_data();
        FcFini();
    }
};

// The static is constructed on the first call, which registers its destructor for process exit; a
// process that never selects a font never runs that cleanup.
void KeepFontCachesUntilExit() { static FontCaches caches; }

}  // namespace

// --- canvas -------------------------------------------------------------------

TCanvas::~TCanvas() {
    if (context_) cairo_destroy(context_);
}

// Creates the context on first use and keeps it until the canvas goes or TBitmap::Replace drops
// it. The result is null while the bitmap has no surface, so drawing methods check it. The square
// cap extends a line by half its width, so a line that starts at a pixel centre covers that whole
// pixel.
cairo_t* TCanvas::Context() {
    if (!context_ && bitmap_.surface_) {
        context_ = cairo_create(bitmap_.surface_);
        cairo_set_antialias(context_, CAIRO_ANTIALIAS_NONE);
        cairo_set_line_cap(context_, CAIRO_LINE_CAP_SQUARE);
    }
    return context_;
}

// Uses context_ directly, so the caller must have had a non-null Context() first. TColor keeps red
// in the low byte: 0x0000FF gives red 1.0, green 0 and blue 0. The source colour is shared by
// fills, strokes and text, so each sets it just before drawing.
void TCanvas::SetColor(TColor color) {
    const TColor rgb = ColorToRGB(color);
    cairo_set_source_rgb(context_, (rgb & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, ((rgb >> 16) & 0xFF) / 255.0);
}

void TCanvas::MoveTo(int32_t x, int32_t y) { PenPos = {x, y}; }

void TCanvas::LineTo(int32_t x, int32_t y) {
    cairo_t* cr = Context();
    const TPoint from = PenPos;
    // The pen moves even when nothing is drawn, so a following LineTo starts from the right place.
    // The test below also rules out equal points, which keeps steps at 1 or more for the
    // divisions.
    PenPos = {x, y};
    if (!cr || Pen.Style == psClear || (from.X == x && from.Y == y)) return;
    // The end point is not drawn: stop one pixel short along the major axis.
    const int32_t dx = x - from.X, dy = y - from.Y;
    // From (0,0) to (4,2), steps is 4 and the line ends at (3,1.5), three quarters of the way; the
    // 0.5 added later moves both ends to pixel centres.
    const int32_t steps = std::abs(dx) > std::abs(dy) ? std::abs(dx) : std::abs(dy);
    const double end_x = from.X + dx * double(steps - 1) / steps;
    const double end_y = from.Y + dy * double(steps - 1) / steps;
    SetColor(Pen.Color);
    cairo_set_line_width(cr, Pen.Width < 1 ? 1 : Pen.Width);
    cairo_move_to(cr, from.X + 0.5, from.Y + 0.5);
    cairo_line_to(cr, end_x + 0.5, end_y + 0.5);
    cairo_stroke(cr);
}

void TCanvas::FillRect(const TRect& rect) {
    cairo_t* cr = Context();
    if (!cr || Brush.Style == bsClear || rect.Width() <= 0 || rect.Height() <= 0) return;
    SetColor(Brush.Color);
    cairo_rectangle(cr, rect.Left, rect.Top, rect.Width(), rect.Height());
    cairo_fill(cr);
}

// Draws the outline in the brush's colour, not the pen's, and does so whatever the brush style is.
void TCanvas::FrameRect(const TRect& rect) {
    cairo_t* cr = Context();
    if (!cr || rect.Width() <= 0 || rect.Height() <= 0) return;
    SetColor(Brush.Color);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, rect.Left + 0.5, rect.Top + 0.5, rect.Width() - 1, rect.Height() - 1);
    cairo_stroke(cr);
}

void TCanvas::Rectangle(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    cairo_t* cr = Context();
    if (!cr || right <= left || bottom <= top) return;
    // FillRect does its own check for a clear brush, and it leaves the brush colour as the source,
    // so the pen colour is set after it.
    FillRect(Rect(left, top, right, bottom));
    if (Pen.Style == psClear) return;
    SetColor(Pen.Color);
    cairo_set_line_width(cr, 1);
    // Right and bottom are exclusive. With left 0 and right 10 the outline runs from 0.5 to 9.5,
    // so its one-pixel stroke covers columns 0 to 9.
    cairo_rectangle(cr, left + 0.5, top + 0.5, right - left - 1, bottom - top - 1);
    cairo_stroke(cr);
}

void TCanvas::Ellipse(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    cairo_t* cr = Context();
    if (!cr || right <= left || bottom <= top) return;
    // Builds a unit circle stretched to the box: for 0 to 10 the centre is 5 and the radius 4.5.
    // The path survives cairo_restore while the scaling does not, so the later stroke keeps an
    // even width of one pixel. Filling consumes the path, so the outline builds it again.
    auto path = [&] {
        cairo_save(cr);
        cairo_translate(cr, (left + right) / 2.0, (top + bottom) / 2.0);
        cairo_scale(cr, (right - left - 1) / 2.0, (bottom - top - 1) / 2.0);
        cairo_arc(cr, 0, 0, 1, 0, 2 * 3.14159265358979323846);
        cairo_restore(cr);
    };
    if (Brush.Style != bsClear) {
        path();
        SetColor(Brush.Color);
        cairo_fill(cr);
    }
    if (Pen.Style != psClear) {
        path();
        SetColor(Pen.Color);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    }
}

// Needs an existing context_, so callers get Context() first. The font is selected anew for each
// measurement or drawing, so changes to Font take effect at the next call.
void TCanvas::SelectFont() {
    KeepFontCachesUntilExit();
    const TFontStyles style = Font.GetStyle();
    cairo_select_font_face(context_, Font.GetName().c_str(),
                           style.Contains(fsItalic) ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           style.Contains(fsBold) ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    const int32_t height = Font.GetHeight();
    // The sign of the height is dropped, so -13 and 13 both give size 13; a height of 0 gives 11.
    cairo_set_font_size(context_, height < 0 ? -height : height > 0 ? height : 11);
}

int32_t TCanvas::TextWidth(const String& text) {
    if (!Context()) return 0;
    SelectFont();
    cairo_text_extents_t extents;
    cairo_text_extents(context_, text.c_str(), &extents);
    // The advance, unlike the inked width, counts trailing spaces. Adding 0.5 rounds to the
    // nearest pixel: 10.4 gives 10 and 10.6 gives 11.
    return int32_t(extents.x_advance + 0.5);
}

// The height comes from the font's ascent and descent alone, so it is the same for any text.
int32_t TCanvas::TextHeight(const String&) {
    if (!Context()) return 0;
    SelectFont();
    cairo_font_extents_t extents;
    cairo_font_extents(context_, &extents);
    return int32_t(extents.ascent + extents.descent + 0.5);
}

void TCanvas::TextOut(int32_t x, int32_t y, const String& text) {
    cairo_t* cr = Context();
    if (!cr) return;
    SelectFont();
    cairo_font_extents_t font;
    cairo_font_extents(cr, &font);
    const int32_t width = TextWidth(text);
    // The background is as wide as TextWidth and as high as TextHeight report. It is painted
    // before the text colour is set, because FillRect changes the source colour.
    if (Brush.Style != bsClear) FillRect(Rect(x, y, x + width, y + int32_t(font.ascent + font.descent + 0.5)));
    SetColor(Font.GetColor());
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    // Cairo places text by its baseline, while y is the top of the line, so the ascent is added.
    cairo_move_to(cr, x, y + font.ascent);
    cairo_show_text(cr, text.c_str());
    // cairo_show_text leaves a current point behind the text; without clearing it, the arc of a
    // later Ellipse would be joined to it by a line. The antialiasing is put back as well, since
    // the shape methods share this context.
    cairo_new_path(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    PenPos = {x + width, y};
}

void TCanvas::Draw(int32_t x, int32_t y, const TBitmap& bitmap) {
    cairo_t* cr = Context();
    if (!cr || !bitmap.surface_) return;
    // Saving and restoring brings back the previous source, so the context does not go on holding
    // the other bitmap's surface.
    cairo_save(cr);
    cairo_set_source_surface(cr, bitmap.surface_, x, y);
    cairo_paint(cr);
    cairo_restore(cr);
}

void TCanvas::StretchDraw(const TRect& rect, const TBitmap& bitmap) {
    cairo_t* cr = Context();
    if (!cr || !bitmap.surface_ || bitmap.Empty() || rect.Width() <= 0 || rect.Height() <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, rect.Left, rect.Top, rect.Width(), rect.Height());
    cairo_clip(cr);
    cairo_translate(cr, rect.Left, rect.Top);
    // A 10 by 10 bitmap drawn into a 20 by 30 rectangle is scaled by 2 and 3. The source is set
    // after this because cairo fixes a pattern to the transformation in force at that moment.
    cairo_scale(cr, double(rect.Width()) / bitmap.Width(), double(rect.Height()) / bitmap.Height());
    cairo_set_source_surface(cr, bitmap.surface_, 0, 0);
    // The filter belongs to the source pattern, so it can only be set once the source is. Nearest
    // keeps enlarged pixels sharp instead of blending them.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Returns -1 for a point outside the bitmap or when there is no surface. The flush completes
// pending drawing before the memory is read.
TColor TCanvas::Pixel(int32_t x, int32_t y) {
    if (!bitmap_.surface_ || x < 0 || y < 0 || x >= bitmap_.width_ || y >= bitmap_.height_) return -1;
    cairo_surface_flush(bitmap_.surface_);
    const unsigned char* row = cairo_image_surface_get_data(bitmap_.surface_) +
                               size_t(y) * size_t(cairo_image_surface_get_stride(bitmap_.surface_));
    uint32_t word = 0;
    std::memcpy(&word, row + size_t(x) * 4, 4);  // 0x00RRGGBB in the processor's order
    // Swaps red and blue, since TColor keeps red lowest: the word 0x00112233 becomes 0x332211.
    return TColor(((word >> 16) & 0xFF) | (word & 0xFF00) | ((word & 0xFF) << 16));
}

void TCanvas::SetPixel(int32_t x, int32_t y, TColor color) {
    if (!bitmap_.surface_ || x < 0 || y < 0 || x >= bitmap_.width_ || y >= bitmap_.height_) return;
    cairo_surface_flush(bitmap_.surface_);
    unsigned char* row = cairo_image_surface_get_data(bitmap_.surface_) +
                         size_t(y) * size_t(cairo_image_surface_get_stride(bitmap_.surface_));
    const TColor rgb = ColorToRGB(color);
    const uint32_t word = uint32_t(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF));
    std::memcpy(row + size_t(x) * 4, &word, 4);
    // Tells cairo that the pixels were changed behind its back, so that it drops anything it
    // cached from them.
    cairo_surface_mark_dirty(bitmap_.surface_);
}

// --- bitmaps ------------------------------------------------------------------

TBitmap::TBitmap() : canvas_(new TCanvas(*this)) {}

// Delegating to the default constructor creates canvas_ first, which Replace, called by SetSize,
// dereferences.
TBitmap::TBitmap(int32_t width, int32_t height) : TBitmap() { SetSize(width, height); }

TBitmap::~TBitmap() {
    canvas_.reset();
    if (surface_) cairo_surface_destroy(surface_);
}

// Takes ownership of the surface, which may be null for an empty bitmap. The canvas's context is
// bound to the old surface, so it is dropped and Context() makes a new one on demand; the canvas
// object with its pen, brush and font stays.
void TBitmap::Replace(cairo_surface_t* surface, int32_t width, int32_t height) {
    if (canvas_->context_) {
        cairo_destroy(canvas_->context_);
        canvas_->context_ = nullptr;
    }
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = surface;
    width_ = width;
    height_ = height;
}

// Negative sizes count as 0, and a bitmap with either side 0 has no surface. Otherwise the old
// picture is kept at the top left, cropped when shrinking, with white in the added area; it is
// copied before Replace destroys the old surface.
void TBitmap::SetSize(int32_t width, int32_t height) {
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    if (width == width_ && height == height_) return;
    cairo_surface_t* surface = nullptr;
    if (width > 0 && height > 0) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        if (surface_) {
            cairo_set_source_surface(cr, surface_, 0, 0);
            cairo_paint(cr);
        }
        cairo_destroy(cr);
    }
    Replace(surface, width, height);
}

void TBitmap::Assign(const TPersistent* source) {
    if (const auto* other = dynamic_cast<const TBitmap*>(source)) {
        // With the old surface gone, SetSize starts from plain white instead of copying the old
        // picture over.
        Replace(nullptr, 0, 0);
        SetSize(other->width_, other->height_);
        if (other->surface_) canvas_->Draw(0, 0, *other);
        return;
    }
    TPersistent::Assign(source);
}

namespace {

// PNG bytes to and from memory, so PNG files go through the library's file
// routines.
cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Refers to the bytes without copying them, so they must outlive the decoding.
struct PngSource {
    const std::string& bytes;
    size_t at = 0;
};

cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) {
    auto* source = static_cast<PngSource*>(closure);
    // A short read is an error, not a partial copy: with 10 bytes and at 8, a request for 4 fails
    // and at stays 8. Since at never passes the size, the subtraction cannot wrap.
    if (source->bytes.size() - source->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, source->bytes.data() + source->at, length);
    source->at += length;
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Paints at the target's origin under whatever transformation and clip it has, and gives it back
// its own source.
void TBitmap::PaintOnto(cairo_t* target) const {
    if (!surface_ || !target) return;
    cairo_surface_flush(surface_);
    cairo_save(target);
    cairo_set_source_surface(target, surface_, 0, 0);
    cairo_paint(target);
    cairo_restore(target);
}

void TBitmap::SaveToPNG(const String& file_name) const {
    std::string bytes;
    if (surface_) cairo_surface_flush(surface_);
    // The picture is encoded in memory first, so the file is not touched when encoding fails. An
    // empty bitmap has nothing to encode and raises the same exception.
    if (!surface_ || cairo_surface_write_to_png_stream(surface_, AppendPng, &bytes) != CAIRO_STATUS_SUCCESS ||
        !sim::vcl::WriteWholeFile(file_name, bytes))
        throw EFCreateError(Format("Cannot create file \"%s\"", file_name));
}

void TBitmap::LoadFromPNG(const String& file_name) {
    const auto bytes = sim::vcl::ReadWholeFile(file_name);
    cairo_surface_t* loaded = nullptr;
    if (bytes) {
        PngSource source{*bytes};
        loaded = cairo_image_surface_create_from_png_stream(ReadPng, &source);
    }
    // Cairo reports a decoding failure through an error surface, not a null one, so the status is
    // checked and that surface still released. The bitmap changes only after this test, so a
    // failed load leaves its picture as it was.
    if (!loaded || cairo_surface_status(loaded) != CAIRO_STATUS_SUCCESS) {
        if (loaded) cairo_surface_destroy(loaded);
        throw EFOpenError(Format("Cannot open file \"%s\"", file_name));
    }
    Replace(nullptr, 0, 0);
    SetSize(cairo_image_surface_get_width(loaded), cairo_image_surface_get_height(loaded));
    cairo_t* cr = cairo_create(surface_);
    // Painting over the white surface turns any image format into the bitmap's own, and
    // transparent parts come out white.
    cairo_set_source_surface(cr, loaded, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(loaded);
}
