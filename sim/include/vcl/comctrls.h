#pragma once
// Common controls (Delphi's ComCtrls): a page control shows one of its tab
// sheets at a time below a row of their captions; clicking a caption shows
// its page (with OnChange).
#include <cstdint>
#include <vector>

#include "vcl/controls.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

class TPageControl;

// A page: a windowed control whose parent is its page control.
class TTabSheet : public TWinControl {
    VCL_CLASS(TTabSheet, TWinControl)
    explicit TTabSheet(TComponent* owner);
    ~TTabSheet() override;
    TPageControl* PageControl() const { return page_control_; }
    // Becomes the last page of `control` (or of none).
    void SetPageControl(TPageControl* control);
    // Its place among the pages, -1 without a page control.
    int32_t PageIndex() const;

private:
    friend class TPageControl;
    TPageControl* page_control_ = nullptr;
};

class TPageControl : public TWinControl {
    VCL_CLASS(TPageControl, TWinControl)
    explicit TPageControl(TComponent* owner);
    ~TPageControl() override;
    int32_t PageCount() const { return int32_t(pages_.size()); }
    TTabSheet* Pages(int32_t index) const;
    TTabSheet* ActivePage() const { return active_; }
    // Shows `page` (one of the control's, or none) and hides the others.
    void SetActivePage(TTabSheet* page);
    // -1 when no page is active; setting an index outside the pages shows
    // none.
    int32_t ActivePageIndex() const;
    void SetActivePageIndex(int32_t index);
    TNotifyEvent OnChange;
    void Paint(TCanvas& canvas, const TRect& area) override;
    void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) override;
    // The height of the row of captions above the pages.
    static constexpr int32_t kTabHeight = 20;

protected:
    void MouseUp(int32_t x, int32_t y) override;

private:
    friend class TTabSheet;
    // The captions' places along the row.
    std::vector<TRect> TabRects();
    void PlacePage(TTabSheet* page);
    std::vector<TTabSheet*> pages_;
    TTabSheet* active_ = nullptr;
};

#pragma GCC visibility pop
