#pragma once
// Menus (Delphi's Menus): menu items with their sub-items, and the popup
// menu shown on the desktop through TrackPopupMenu. Each item has a
// command number of the process; the item the person chooses runs its
// OnClick. Hidden items are not shown; an item captioned "-" is a line.
#include <cstdint>
#include <vector>

#include "vcl/classes.h"
#include "vcl/controls.h"
#include "windows.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

class TMenuItem : public TComponent {
    VCL_CLASS(TMenuItem, TComponent)
    explicit TMenuItem(TComponent* owner);
    // Frees the sub-items too.
    ~TMenuItem() override;

    String Caption;
    bool Checked = false;
    bool Enabled = true;
    bool Visible = true;
    bool Default = false;
    bool RadioItem = false;
    TNotifyEvent OnClick;
    // Runs OnClick.
    virtual void Click();

    int Count() const { return int(items_.size()); }
    TMenuItem* Items(int index) const;
    TMenuItem* Parent() const { return parent_; }
    // The item becomes a sub-item (last, or at `index`) and is freed with
    // this one.
    void Add(TMenuItem* item);
    void Insert(int index, TMenuItem* item);
    // Takes the sub-item out without freeing it.
    void Remove(TMenuItem* item);
    // Frees the sub-item at `index`; Clear frees them all.
    void Delete(int index);
    void Clear();
    int IndexOf(const TMenuItem* item) const;
    int MenuIndex() const { return parent_ ? parent_->IndexOf(this) : -1; }
    bool IsLine() const { return Caption == "-"; }

    UINT Command() const { return command_; }
    // The item (this or below) with the command number, or null.
    TMenuItem* FindCommand(UINT command);

private:
    TMenuItem* parent_ = nullptr;
    std::vector<TMenuItem*> items_;
    UINT command_;
};

enum TPopupAlignment : uint8_t { paLeft, paRight, paCenter };

class TPopupMenu : public TComponent {
    VCL_CLASS(TPopupMenu, TComponent)
    explicit TPopupMenu(TComponent* owner);
    ~TPopupMenu() override;
    TMenuItem* Items() const { return items_; }
    TPopupAlignment Alignment = paLeft;
    TComponent* PopupComponent = nullptr;
    // Runs before the menu is shown.
    TNotifyEvent OnPopup;
    // Shows the menu at a point of the screen and waits for the person (the
    // thread's messages are served meanwhile); the chosen item's OnClick
    // runs before it returns.
    virtual void Popup(int32_t x, int32_t y);

private:
    TMenuItem* items_;
    HWND window_ = nullptr;
};

#pragma GCC visibility pop
