// Page controls and their tab sheets: the pages in order, the one shown,
// the person's click on a caption, and the row of captions drawn.
#include "vcl/comctrls.h"

#include "vcl/format.h"

// Keeps tab sheets in order and shows one at a time by making the others invisible. A sheet joins
// or leaves through SetPageControl, which edits the control's pages_ and makes the sheet its
// child, placed below the strip of captions. Switching goes through SetActivePage, whether it
// comes from code or from a click. MouseUp and Paint both take the captions' places from TabRects,
// so a click lands on the caption that is drawn there.
TClass TTabSheet::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TTabSheet>("TTabSheet", TWinControl::ClassInfo())
            .Property<String, const String&>("Caption", mvPublished, &TTabSheet::Caption, &TTabSheet::SetCaption)
            .Build();
    return &info;
}

TClass TPageControl::ClassInfo() {
    static const TTypeInfo& info =
        TClassDecl<TPageControl>("TPageControl", TWinControl::ClassInfo())
            .Property("ActivePageIndex", mvPublished, &TPageControl::ActivePageIndex, &TPageControl::SetActivePageIndex)
            .Build();
    return &info;
}

// --- TTabSheet ----------------------------------------------------------------

TTabSheet::TTabSheet(TComponent* owner) : TWinControl(owner) { visible_ = false; }

// Leaves the page control while the sheet is still complete, so pages_ keeps no dead pointer and
// another page can become active.
TTabSheet::~TTabSheet() { SetPageControl(nullptr); }

void TTabSheet::SetPageControl(TPageControl* control) {
    if (control == page_control_) return;
    if (page_control_) {
        TPageControl* old = page_control_;
        std::erase(old->pages_, this);
        page_control_ = nullptr;
        // The sheet is already out of pages_, so the front page is one that stays. With none left,
        // no page is active.
        if (old->active_ == this) old->SetActivePage(old->pages_.empty() ? nullptr : old->pages_.front());
    }
    page_control_ = control;
    if (!control) return;
    control->pages_.push_back(this);
    SetParent(control);
    // Becoming a child does not size the sheet, so it is fitted under the captions here.
    control->PlacePage(this);
    // The first sheet to arrive becomes the active one; later ones start hidden and leave the
    // shown page alone.
    if (!control->active_)
        control->SetActivePage(this);
    else
        SetVisible(false);
}

int32_t TTabSheet::PageIndex() const {
    if (!page_control_) return -1;
    for (size_t i = 0; i < page_control_->pages_.size(); ++i)
        if (page_control_->pages_[i] == this) return int32_t(i);
    return -1;
}

// --- TPageControl -------------------------------------------------------------

TPageControl::TPageControl(TComponent* owner) : TWinControl(owner) {
    width_ = 289;
    height_ = 193;
}

// A page's destructor calls SetPageControl(nullptr), which would reach into pages_ after that
// member is gone. With page_control_ already null it returns at once.
TPageControl::~TPageControl() {
    // The pages, freed as children after this, no longer refer to it.
    for (TTabSheet* page : pages_) page->page_control_ = nullptr;
    pages_.clear();
    active_ = nullptr;
}

TTabSheet* TPageControl::Pages(int32_t index) const {
    if (index < 0 || index >= PageCount()) throw EListError(Format("List index out of bounds (%d)", index));
    return pages_[size_t(index)];
}

void TPageControl::SetActivePage(TTabSheet* page) {
    // A sheet that belongs to another page control is ignored. Null is accepted and hides all
    // pages.
    if (page && page->page_control_ != this) return;
    active_ = page;
    for (TTabSheet* each : pages_) each->SetVisible(each == page);
}

int32_t TPageControl::ActivePageIndex() const { return active_ ? active_->PageIndex() : -1; }

// An index out of range leaves no page active, where Pages would throw. OnChange is not called for
// changes made from code.
void TPageControl::SetActivePageIndex(int32_t index) {
    SetActivePage(index >= 0 && index < PageCount() ? pages_[size_t(index)] : nullptr);
}

void TPageControl::PlacePage(TTabSheet* page) {
    page->SetBounds(0, kTabHeight, width_, std::max(height_ - kTabHeight, 0));
}

void TPageControl::SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) {
    TWinControl::SetBounds(left, top, width, height);
    // Hidden pages are sized as well, so switching to one needs only a change of visibility.
    for (TTabSheet* page : pages_) PlacePage(page);
}

// Captions measuring 30 and 40 pixels give tabs from 0 to 42 and from 42 to 94: the 12 extra
// pixels are the 6 that Paint leaves before the text and as many after it. The small bitmap only
// lends a canvas to measure on, with the control's font.
std::vector<TRect> TPageControl::TabRects() {
    std::vector<TRect> rects;
    TBitmap measure(1, 1);
    measure.Canvas().Font.Assign(&Font);
    int32_t x = 0;
    for (TTabSheet* page : pages_) {
        const int32_t width = measure.Canvas().TextWidth(page->Caption()) + 12;
        rects.push_back({x, 0, x + width, kTabHeight});
        x += width;
    }
    return rects;
}

void TPageControl::MouseUp(int32_t x, int32_t y) {
    const auto rects = TabRects();
    for (size_t i = 0; i < rects.size(); ++i) {
        // Right and bottom edges are outside, so a point on the border of two tabs belongs to the
        // second only.
        if (x < rects[i].Left || x >= rects[i].Right || y < rects[i].Top || y >= rects[i].Bottom) continue;
        if (pages_[i] == active_) return;
        SetActivePage(pages_[i]);
        // Called after the switch, so the handler reads the new page. A click on the page already
        // shown returns earlier, without a call.
        if (OnChange) OnChange(this);
        return;
    }
}

void TPageControl::Paint(TCanvas& canvas, const TRect& area) {
    TWinControl::Paint(canvas, area);
    const auto rects = TabRects();
    canvas.Font.Assign(&Font);
    for (size_t i = 0; i < rects.size(); ++i) {
        const TRect& tab = rects[i];
        // Set again for each tab, because the previous round ended with bsClear.
        canvas.Brush.Style = bsSolid;
        canvas.Brush.Color = pages_[i] == active_ ? clWhite : clSilver;
        canvas.FillRect(tab);
        canvas.Brush.Color = clGray;
        canvas.FrameRect(tab);
        // A clear brush keeps the text from painting its own background over the tab. The height
        // of "X" stands for all captions, which puts them on one line.
        canvas.Brush.Style = bsClear;
        canvas.TextOut(tab.Left + 6, tab.Top + (kTabHeight - canvas.TextHeight("X")) / 2, pages_[i]->Caption());
    }
}
