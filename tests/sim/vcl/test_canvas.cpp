// The canvas draws into a bitmap's pixels as GDI would place them, and a
// bitmap goes to a PNG file and back.
#include <gtest/gtest.h>

#include "vcl/canvas.h"
#include "vcl_fixture.h"

namespace {

// The expectations pair pixels just inside an edge with pixels just outside it, so a shape that is
// one pixel too large or too small gives a wrong colour.
TEST(VclCanvas, ShapesLandOnThePixelsWindowsDraws) {
    TBitmap bitmap(20, 10);
    TCanvas& c = bitmap.Canvas();
    EXPECT_EQ(c.Pixel(0, 0), clWhite);  // a new bitmap is white
    c.Brush.Color = clRed;
    // Covers x 2 to 4 and y 2 to 3, so (4, 3) is the last red pixel while (5, 3) and (4, 4) stay
    // white.
    c.FillRect(Rect(2, 2, 5, 4));  // right and bottom edges outside
    struct Row {
        int x, y;
        TColor color;
    } const fill[] = {{2, 2, clRed}, {4, 3, clRed}, {5, 3, clWhite}, {4, 4, clWhite}, {1, 2, clWhite}};
    for (const auto& row : fill) {
        SCOPED_TRACE(::testing::Message() << row.x << "," << row.y);
        EXPECT_EQ(c.Pixel(row.x, row.y), row.color);
    }
    c.Pen.Color = clBlue;
    c.MoveTo(0, 8);
    c.LineTo(10, 8);  // the end point is not drawn
    EXPECT_EQ(c.Pixel(0, 8), clBlue);
    EXPECT_EQ(c.Pixel(9, 8), clBlue);
    EXPECT_EQ(c.Pixel(10, 8), clWhite);
    EXPECT_EQ(c.PenPos.X, 10);
    c.Brush.Color = clLime;
    // The pen is still blue from the line above. The outline lies within the bounds, in columns 12
    // to 17 and rows 0 to 5, which makes (17, 5) its last corner.
    c.Rectangle(12, 0, 18, 6);
    EXPECT_EQ(c.Pixel(12, 0), clBlue);  // outline with the pen
    EXPECT_EQ(c.Pixel(17, 5), clBlue);
    EXPECT_EQ(c.Pixel(14, 3), clLime);  // inside with the brush
    EXPECT_EQ(c.Pixel(18, 3), clWhite);
    c.SetPixel(19, 9, clYellow);
    EXPECT_EQ(c.Pixel(19, 9), clYellow);
    // Column 20 is one past the last of 20 columns, and reading there gives -1 instead of raising.
    EXPECT_EQ(c.Pixel(20, 9), -1);
}

TEST(VclCanvas, TextIsDrawnInTheFontsColourOverTheBrush) {
    TBitmap bitmap(80, 20);
    TCanvas& c = bitmap.Canvas();
    c.Font.SetName("DejaVu Sans");
    c.Font.SetHeight(-12);
    c.Font.SetColor(clBlack);
    // With a clear brush the text leaves its background unpainted, so the dark pixels counted
    // below come from the glyphs.
    c.Brush.Style = bsClear;
    const int32_t width = c.TextWidth("Nixora K4");
    EXPECT_GT(width, 30);
    EXPECT_GT(c.TextHeight("Nixora K4"), 8);
    c.TextOut(2, 2, "Nixora K4");
    int dark = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 80; ++x)
            if ((ColorToRGB(c.Pixel(x, y)) & 0xFF) < 0x80) ++dark;
    EXPECT_GT(dark, 20);
    EXPECT_EQ(c.Pixel(79, 19), clWhite);
}

using VclBitmaps = vcltest::UserProcess;

TEST_F(VclBitmaps, ABitmapGoesToAPngAndBack) {
    TBitmap bitmap(4, 3);
    bitmap.Canvas().SetPixel(1, 2, clNavy);
    bitmap.SaveToPNG(WindowsPath("about.png"));
    // A PNG signature has one byte before the letters, hence the offset of 1.
    EXPECT_EQ(ReadHostFile("about.png").substr(1, 3), "PNG");
    TPicture picture;
    picture.LoadFromFile(WindowsPath("about.png"));
    EXPECT_EQ(picture.Width(), 4);
    EXPECT_EQ(picture.Height(), 3);
    EXPECT_EQ(picture.Bitmap().Canvas().Pixel(1, 2), clNavy);
    EXPECT_EQ(picture.Bitmap().Canvas().Pixel(0, 0), clWhite);
    // The failed load has to leave the earlier picture in place, because the copy below still
    // expects its navy pixel.
    EXPECT_THROW(picture.LoadFromFile(WindowsPath("missing.png")), EFOpenError);
    EXPECT_THROW(TBitmap().SaveToPNG(WindowsPath("empty.png")), EFCreateError);
    TBitmap copy;
    copy.Assign(&picture.Bitmap());
    EXPECT_EQ(copy.Canvas().Pixel(1, 2), clNavy);
    copy.SetSize(6, 6);  // keeps its top-left part, new pixels white
    EXPECT_EQ(copy.Canvas().Pixel(1, 2), clNavy);
    EXPECT_EQ(copy.Canvas().Pixel(5, 5), clWhite);
    TBitmap big(8, 6);
    // Both sides double, so source pixel (1, 2) fills x 2 to 3 and y 4 to 5.
    big.Canvas().StretchDraw(Rect(0, 0, 8, 6), picture.Bitmap());
    EXPECT_EQ(big.Canvas().Pixel(2, 4), clNavy);
}

}  // namespace
