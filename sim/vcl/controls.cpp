// Controls and windowed controls: places, texts, visibility and enabling,
// the window of a windowed control (its class named as the control's class,
// registered once per process), child controls, the keyboard focus, keys,
// clicks, alignment, and drawing on WM_PRINTCLIENT.
#include "vcl/controls.h"

#include "vcl/format.h"
#include "win32/device_context.h"
#include "win32/user_mode.h"

namespace {

// Ties a tree of controls to native windows and keeps places, visibility, enabling and texts the
// same in both. Fields hold the state, and a window is made from them when one is needed, so
// controls can be set up before any window exists. Messages enter at WindowProcedure, which finds
// the object through the window's user data and passes them to WndProc for clicks, keys and
// drawing. Graphic controls have no window: their windowed parent paints them and hands them
// clicks. Changes of place or visibility lead to AlignControls, which divides the parent's area
// among aligned children.
std::u16string Wide(const String& text) { return sim::win32::Utf8ToUtf16(text); }

// GetKeyState returns a negative number while a key is down, as of the message being handled.
TShiftState ShiftNow() {
    TShiftState shift;
    if (GetKeyState(VK_SHIFT) < 0) shift.Include(ssShift);
    if (GetKeyState(VK_CONTROL) < 0) shift.Include(ssCtrl);
    if (GetKeyState(VK_MENU) < 0) shift.Include(ssAlt);
    return shift;
}

}  // namespace

const TTypeInfo* TTypeOf<TAlign>::Get() {
    static const TTypeInfo& type = EnumType("TAlign", {"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient"});
    return &type;
}

TClass TControl::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TControl>("TControl", TComponent::ClassInfo())
                                       .Property("Left", mvPublished, &TControl::Left, &TControl::SetLeft)
                                       .Property("Top", mvPublished, &TControl::Top, &TControl::SetTop)
                                       .Property("Width", mvPublished, &TControl::Width, &TControl::SetWidth)
                                       .Property("Height", mvPublished, &TControl::Height, &TControl::SetHeight)
                                       .Property("Align", mvPublished, &TControl::Align, &TControl::SetAlign)
                                       .Property("Visible", mvPublished, &TControl::Visible, &TControl::SetVisible)
                                       .Property("Enabled", mvPublished, &TControl::Enabled, &TControl::SetEnabled)
                                       .Property("Color", mvPublished, &TControl::Color, &TControl::SetColor)
                                       .Field("Hint", mvPublished, &TControl::Hint)
                                       .Field("ShowHint", mvPublished, &TControl::ShowHint)
                                       .Build();
    return &info;
}

TClass TGraphicControl::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TGraphicControl>("TGraphicControl", TControl::ClassInfo()).Build();
    return &info;
}

TClass TWinControl::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TWinControl>("TWinControl", TControl::ClassInfo()).Build();
    return &info;
}

// --- TControl -----------------------------------------------------------------

TControl::TControl(TComponent* owner) : TComponent(owner) {}

TControl::~TControl() {
    DestroyComponents();  // while the control is whole
    if (parent_) parent_->RemoveControl(this);
}

// RemoveControl and InsertControl set parent_ and realign the old and the new parent; this method
// only orders the two steps.
void TControl::SetParent(TWinControl* parent) {
    if (parent == parent_) return;
    if (parent_) parent_->RemoveControl(this);
    if (parent) parent->InsertControl(this);
}

void TControl::SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) {
    left_ = left;
    top_ = top;
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    // For an aligned control the parent has the last word: an alTop child given width 50 in a
    // parent 200 wide gets its 200 back, while its new height stays.
    RequestAlign();
}

void TControl::SetAlign(TAlign value) {
    align_ = value;
    RequestAlign();
}

void TControl::RequestAlign() {
    if (parent_ && align_ != alNone) parent_->AlignControls();
}

// A hidden control takes no space in the alignment, so its siblings have to be placed again.
void TControl::SetVisible(bool value) {
    visible_ = value;
    RequestAlign();
}

// True only if the control and each parent above it are visible; visible_ alone says nothing about
// the parents.
bool TControl::Showing() const {
    if (!visible_) return false;
    return parent_ ? parent_->Showing() : true;
}

void TControl::SetEnabled(bool value) { enabled_ = value; }

void TControl::SetTextBuf(const String& value) { text_ = value; }

void TControl::Click() {
    if (OnClick) OnClick(this);
}

void TControl::MouseUp(int32_t, int32_t) {}

void TControl::Paint(TCanvas&, const TRect&) {}

// --- TWinControl --------------------------------------------------------------

TWinControl::TWinControl(TComponent* owner) : TControl(owner) {}

TWinControl::~TWinControl() {
    // Owned controls take themselves out of controls_ as they are destroyed, so the loop below
    // frees only the children owned elsewhere and none twice. This must happen while controls_
    // still exists.
    DestroyComponents();
    while (!controls_.empty()) controls_.back()->Free();  // each takes itself out
    DestroyHandle();
}

// Returns null unless the window belongs to this process and uses WindowProcedure. Without both
// tests the user data could be a number or pointer that some other code put there, and the cast
// would be wrong.
TWinControl* TWinControl::FromHandle(HWND hwnd) {
    if (!hwnd || !IsWindow(hwnd)) return nullptr;
    DWORD process = 0;
    GetWindowThreadProcessId(hwnd, &process);
    if (process != GetCurrentProcessId() ||
        GetWindowLongPtrW(hwnd, GWLP_WNDPROC) != reinterpret_cast<LONG_PTR>(&TWinControl::WindowProcedure))
        return nullptr;
    return reinterpret_cast<TWinControl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// The window is made on first use. For a child window this throws if the control has no parent
// yet.
HWND TWinControl::Handle() {
    if (!handle_) CreateHandle();
    return handle_;
}

void TWinControl::CreateParams(DWORD& style, DWORD& ex_style) {
    style = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_TABSTOP;
    ex_style = 0;
}

void TWinControl::CreateHandle() {
    if (handle_) return;
    HWND parent_window = nullptr;
    DWORD style = 0, ex_style = 0;
    CreateParams(style, ex_style);
    // An override of CreateParams that leaves out WS_CHILD makes a top-level window, which needs
    // no parent.
    if (style & WS_CHILD) {
        if (!parent_) throw EInvalidOperation(Format("Control '%s' has no parent window", Name()));
        parent_window = parent_->Handle();
    }
    // The fields may have been set before there was a window, so they are turned into styles here.
    if (visible_) style |= WS_VISIBLE;
    if (!enabled_) style |= WS_DISABLED;
    // The class is the control's own, registered by the first window of it
    // in the process (a second registration is refused, and not needed).
    const std::u16string class_name = Wide(ClassName());
    WNDCLASSW window_class{};
    window_class.style = CS_DBLCLKS;
    window_class.lpfnWndProc = &TWinControl::WindowProcedure;
    window_class.lpszClassName = class_name.c_str();
    RegisterClassW(&window_class);
    const std::u16string title = Wide(text_);
    // Hidden first, so the window is whole (children made) before it shows.
    HWND hwnd = CreateWindowExW(ex_style, class_name.c_str(), title.c_str(), style & ~DWORD(WS_VISIBLE), left_, top_,
                                width_, height_, parent_window, nullptr, nullptr, this);
    if (!hwnd) throw EInvalidOperation(Format("Error creating window of %s", Name()));
    // Set only now, so messages sent during CreateWindowExW go to DefWindowProcW: WindowProcedure
    // wants handle_ to match the window.
    handle_ = hwnd;
    for (TControl* control : controls_)
        if (auto* windowed = dynamic_cast<TWinControl*>(control)) windowed->CreateHandle();
    // A child is shown without being activated; a top-level window is shown and activated.
    if (style & WS_VISIBLE) ShowWindow(hwnd, (style & WS_CHILD) ? SW_SHOWNA : SW_SHOW);
}

void TWinControl::DestroyHandle() {
    if (!handle_) return;
    // Destroying a window also destroys its child windows, so the child controls let go of theirs
    // first and keep no dead handles. The controls themselves live on and can get new windows.
    for (TControl* control : controls_)
        if (auto* windowed = dynamic_cast<TWinControl*>(control)) windowed->DestroyHandle();
    HWND hwnd = handle_;
    handle_ = nullptr;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);  // its last messages find no control
    DestroyWindow(hwnd);
}

LRESULT CALLBACK TWinControl::WindowProcedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    // CreateHandle passes the control as the creation parameter, and this stores it with the
    // window for the messages that follow.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* control = reinterpret_cast<TWinControl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Covers messages that come before the control is stored, while the window is being created,
    // and after DestroyHandle has cut the link.
    if (!control || control->handle_ != hwnd) return DefWindowProcW(hwnd, message, wparam, lparam);
    return control->WndProc(message, wparam, lparam);
}

LRESULT TWinControl::WndProc(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_PRINTCLIENT: {
        if (width_ <= 0 || height_ <= 0) return 0;
        // The control is drawn on a bitmap of its own size first and then put onto the caller's
        // device context in one step. A bitmap needs a size, hence the return for an empty
        // control.
        TBitmap picture(width_, height_);
        PaintWindow(picture.Canvas());
        picture.PaintOnto(sim::win32::CairoOf(reinterpret_cast<HDC>(wparam)));
        return 0;
    }
    case WM_LBUTTONDOWN:
        if (CanFocus()) SetFocus();
        return 0;
    case WM_LBUTTONUP: {
        const int32_t x = GET_X_LPARAM(lparam), y = GET_Y_LPARAM(lparam);
        // A graphic child under the point (the top one) takes the click.
        for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
            TControl* child = *it;
            // Windowed children are skipped because the system sends them their own mouse
            // messages. The walk goes backwards since the child painted last lies on top.
            if (dynamic_cast<TWinControl*>(child) || !child->visible_ || !child->enabled_) continue;
            if (x >= child->left_ && x < child->left_ + child->width_ && y >= child->top_ &&
                y < child->top_ + child->height_) {
                // The child gets the point relative to itself: at (15, 22), a child placed at (10,
                // 20) receives (5, 2).
                child->MouseUp(x - child->left_, y - child->top_);
                return 0;
            }
        }
        MouseUp(x, y);
        return 0;
    }
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
        // The key is passed by reference; a handler that sets it to 0 swallows it, and the default
        // handling is skipped.
        auto key = uint16_t(wparam);
        KeyDown(key, ShiftNow());
        if (key == 0) return 0;
        break;
    }
    case WM_CHAR: {
        char key = char(wparam);
        // Only ASCII characters reach KeyPress, whose key is a single char.
        if (wparam < 0x80) KeyPress(key);
        return 0;
    }
    default: break;
    }
    return DefWindowProcW(handle_, message, wparam, lparam);
}

void TWinControl::KeyDown(uint16_t& key, TShiftState shift) {
    if (OnKeyDown) OnKeyDown(this, key, shift);
}

void TWinControl::KeyPress(char& key) {
    if (OnKeyPress) OnKeyPress(this, key);
}

void TWinControl::SetParent(TWinControl* parent) {
    if (parent == parent_) return;
    DestroyHandle();  // made again under the new parent
    TControl::SetParent(parent);
    // With no window on the new parent yet, this one waits until the parent's CreateHandle makes
    // its children's windows.
    if (parent && parent->HandleAllocated()) CreateHandle();
}

void TWinControl::SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) {
    TControl::SetBounds(left, top, width, height);
    // Uses the fields and not the arguments: sizes have been clamped at zero, and an aligned
    // control may already have been moved by its parent.
    if (handle_) MoveWindow(handle_, left_, top_, width_, height_, TRUE);
    AlignControls();
}

void TWinControl::SetVisible(bool value) {
    TControl::SetVisible(value);
    // SW_SHOWNA brings the control up without taking the activation from another window.
    if (handle_) ShowWindow(handle_, value ? SW_SHOWNA : SW_HIDE);
}

void TWinControl::SetEnabled(bool value) {
    TControl::SetEnabled(value);
    if (handle_) EnableWindow(handle_, value);
}

String TWinControl::GetTextBuf() const { return text_; }

// The text is kept in text_ as well, because CreateHandle takes the title from there when the
// window is made later.
void TWinControl::SetTextBuf(const String& value) {
    text_ = value;
    if (handle_) SetWindowTextW(handle_, Wide(value).c_str());
}

TControl* TWinControl::Controls(int index) const {
    if (index < 0 || index >= int(controls_.size())) throw EListError(Format("List index out of bounds (%d)", index));
    return controls_[size_t(index)];
}

// Does not take the control out of a former parent; SetParent has done that before calling.
// parent_ is set before aligning.
void TWinControl::InsertControl(TControl* control) {
    controls_.push_back(control);
    control->parent_ = this;
    AlignControls();
}

void TWinControl::RemoveControl(TControl* control) {
    std::erase(controls_, control);
    control->parent_ = nullptr;
    AlignControls();
}

void TWinControl::SetFocus() {
    // Throws here, so callers that only want to try, such as the mouse handling in WndProc, ask
    // CanFocus first.
    if (!CanFocus()) throw EInvalidOperation("Cannot focus a disabled or invisible window");
    ::SetFocus(Handle());
}

// Tests handle_ directly, because Handle() would create a window just to answer.
bool TWinControl::Focused() const { return handle_ && GetFocus() == handle_; }

bool TWinControl::CanFocus() const { return Showing() && enabled_; }

// Each aligned control cuts its strip from what is left, side by side in the order of the list
// below. In an area of 200 by 100, an alTop child 20 high takes the full width, an alLeft child 50
// wide then gets a height of 80, and alClient the remaining 150 by 80. alClient does not shrink
// the rest, so several such children share one place. alNone is not in the list and stays where it
// is.
void TWinControl::AlignControls() {
    TRect rest = ClientRect();
    for (TAlign align : {alTop, alBottom, alLeft, alRight, alClient}) {
        for (TControl* control : controls_) {
            if (control->align_ != align || !control->visible_) continue;
            TRect place = rest;
            switch (align) {
            case alTop:
                place.Bottom = rest.Top + control->height_;
                rest.Top = place.Bottom;
                break;
            case alBottom:
                place.Top = rest.Bottom - control->height_;
                rest.Bottom = place.Top;
                break;
            case alLeft:
                place.Right = rest.Left + control->width_;
                rest.Left = place.Right;
                break;
            case alRight:
                place.Left = rest.Right - control->width_;
                rest.Right = place.Left;
                break;
            default: break;
            }
            // A control already in its place is left alone, which saves moving its window and
            // aligning everything below it.
            if (place.Left == control->left_ && place.Top == control->top_ && place.Width() == control->width_ &&
                place.Height() == control->height_)
                continue;
            // Set directly: the child's own SetBounds would align again.
            control->left_ = place.Left;
            control->top_ = place.Top;
            // Children larger than the area can turn the rest inside out: two alTop children of 60
            // in a height of 100 leave -20, stored as 0.
            control->width_ = std::max(place.Width(), 0);
            control->height_ = std::max(place.Height(), 0);
            if (auto* windowed = dynamic_cast<TWinControl*>(control)) {
                if (windowed->handle_)
                    MoveWindow(windowed->handle_, place.Left, place.Top, place.Width(), place.Height(), TRUE);
                // The child's size may have changed, so its own aligned children have to follow.
                windowed->AlignControls();
            }
        }
    }
}

void TWinControl::Paint(TCanvas& canvas, const TRect& area) {
    canvas.Brush.Style = bsSolid;
    canvas.Brush.Color = ColorToRGB(color_);
    canvas.FillRect(area);
}

// Background first, then graphic children in list order, later ones on top. They receive their
// bounds in this control's coordinates, unlike MouseUp, where the point is relative to the child.
// Windowed children are left out, as they draw themselves on their own WM_PRINTCLIENT.
void TWinControl::PaintWindow(TCanvas& canvas) {
    Paint(canvas, ClientRect());
    for (TControl* control : controls_)
        if (!dynamic_cast<TWinControl*>(control) && control->visible_) control->Paint(canvas, control->BoundsRect());
}
