#pragma once
// Controls (Delphi's Controls): a control has a place in its parent, a
// caption, visibility, enabling, a font and a colour, and an OnClick; a
// windowed control is a window of the desktop (class "T" + its class's
// name without the T, as the class is named) with its child controls and
// the keyboard focus; a graphic control has no window and is drawn by its
// parent. Controls belong to the thread that created their windows.
//
// Drawing is on demand: a windowed control draws itself, its graphic
// children and nothing else when its window gets WM_PRINTCLIENT
// (sim/control/render.h draws a window with its children to a PNG file).
#include <cstdint>
#include <functional>
#include <vector>

#include "vcl/canvas.h"
#include "vcl/classes.h"
#include "vcl/graphics.h"
#include "windows.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

using TNotifyEvent = std::function<void(TObject* sender)>;

using TKeyEvent = std::function<void(TObject* sender, uint16_t& key, TShiftState shift)>;
using TKeyPressEvent = std::function<void(TObject* sender, char& key)>;

// A child placed against an edge of its parent's client area, or filling
// what the others leave (in order: top, bottom, left, right, client).
enum TAlign : uint8_t { alNone, alTop, alBottom, alLeft, alRight, alClient };
template <>
struct TTypeOf<TAlign> {
    static const TTypeInfo* Get();
};

class TWinControl;

class TControl : public TComponent {
    VCL_CLASS(TControl, TComponent)
    explicit TControl(TComponent* owner);
    ~TControl() override;

    TWinControl* Parent() const { return parent_; }
    virtual void SetParent(TWinControl* parent);

    int32_t Left() const { return left_; }
    int32_t Top() const { return top_; }
    int32_t Width() const { return width_; }
    int32_t Height() const { return height_; }
    void SetLeft(int32_t value) { SetBounds(value, top_, width_, height_); }
    void SetTop(int32_t value) { SetBounds(left_, value, width_, height_); }
    void SetWidth(int32_t value) { SetBounds(left_, top_, value, height_); }
    void SetHeight(int32_t value) { SetBounds(left_, top_, width_, value); }
    virtual void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height);
    TRect BoundsRect() const { return {left_, top_, left_ + width_, top_ + height_}; }
    // No control here has a frame: the client area is the whole control.
    int32_t ClientWidth() const { return width_; }
    int32_t ClientHeight() const { return height_; }
    void SetClientWidth(int32_t value) { SetWidth(value); }
    void SetClientHeight(int32_t value) { SetHeight(value); }
    TRect ClientRect() const { return {0, 0, width_, height_}; }

    TAlign Align() const { return align_; }
    void SetAlign(TAlign value);

    bool Visible() const { return visible_; }
    virtual void SetVisible(bool value);
    void Show() { SetVisible(true); }
    void Hide() { SetVisible(false); }
    // Visible with every parent up to a form.
    bool Showing() const;
    bool Enabled() const { return enabled_; }
    virtual void SetEnabled(bool value);

    // Caption and Text are one text, as in Delphi.
    String Caption() const { return GetTextBuf(); }
    void SetCaption(const String& value) { SetTextBuf(value); }
    String Text() const { return GetTextBuf(); }
    void SetText(const String& value) { SetTextBuf(value); }
    String Hint;
    bool ShowHint = false;
    TFont Font;
    TColor Color() const { return color_; }
    void SetColor(TColor value) { color_ = value; }

    TNotifyEvent OnClick;
    // Runs OnClick.
    virtual void Click();

    // Draws the control onto `canvas` with its top-left corner at `area`'s
    // (a windowed control's own picture, or its parent's for a graphic one).
    virtual void Paint(TCanvas& canvas, const TRect& area);

protected:
    // The text as the control keeps it (a windowed control's is also its
    // window's title).
    virtual String GetTextBuf() const { return text_; }
    virtual void SetTextBuf(const String& value);
    // The mouse: client coordinates; a left button up inside the control
    // clicks the ones that are clicked (buttons, check boxes, labels).
    virtual void MouseUp(int32_t x, int32_t y);
    void RequestAlign();

    TWinControl* parent_ = nullptr;
    int32_t left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    TAlign align_ = alNone;
    bool visible_ = true;
    bool enabled_ = true;
    String text_;
    TColor color_ = clBtnFace;

    friend class TWinControl;
};

// A control without a window (labels, bevels, images).
class TGraphicControl : public TControl {
    VCL_CLASS(TGraphicControl, TControl)
    using TControl::TControl;
};

class TWinControl : public TControl {
    VCL_CLASS(TWinControl, TControl)
    explicit TWinControl(TComponent* owner);
    // Frees the owned components and the child controls, then the window.
    ~TWinControl() override;

    // The window, created when first needed (a child's with its parent's).
    HWND Handle();
    bool HandleAllocated() const { return handle_ != nullptr; }
    // The control of a window of this thread's library, or null.
    static TWinControl* FromHandle(HWND hwnd);

    void SetParent(TWinControl* parent) override;
    void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) override;
    void SetVisible(bool value) override;
    void SetEnabled(bool value) override;

    int ControlCount() const { return int(controls_.size()); }
    TControl* Controls(int index) const;

    void SetFocus();
    bool Focused() const;
    virtual bool CanFocus() const;

    TKeyEvent OnKeyDown;
    TKeyPressEvent OnKeyPress;

    void Paint(TCanvas& canvas, const TRect& area) override;
    // Places the children that have an Align.
    void AlignControls();

protected:
    // The window's styles; the class name is the control's class name.
    virtual void CreateParams(DWORD& style, DWORD& ex_style);
    virtual void CreateHandle();
    void DestroyHandle();
    // The control's messages; the default does what every control does.
    virtual LRESULT WndProc(UINT message, WPARAM wparam, LPARAM lparam);
    virtual void KeyDown(uint16_t& key, TShiftState shift);
    virtual void KeyPress(char& key);
    String GetTextBuf() const override;
    void SetTextBuf(const String& value) override;
    // Draws the window's own picture: its background, itself, then its
    // graphic children.
    void PaintWindow(TCanvas& canvas);

    HWND handle_ = nullptr;

private:
    friend class TControl;
    static LRESULT CALLBACK WindowProcedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    void InsertControl(TControl* control);
    void RemoveControl(TControl* control);
    std::vector<TControl*> controls_;
};

#pragma GCC visibility pop
