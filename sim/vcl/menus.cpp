// Menu items and popup menus: the items' tree, and the popup shown through
// TrackPopupMenu with the visible items, whose chosen one is clicked.
#include "vcl/menus.h"

#include <atomic>

#include "vcl/format.h"
#include "vcl/forms.h"
#include "win32/user_mode.h"

namespace {

// Command numbers of items, unique on the machine.
UINT NextCommand() {
    static std::atomic<UINT> next{1};
    UINT command = next.fetch_add(1);
    // After the counter wraps it yields 0, which TrackPopupMenu returns when nothing was chosen.
    // No item may have that number, so the next one is taken.
    if (command == 0) command = next.fetch_add(1);
    return command;
}

// Builds the native menu from the items below the given one, calling itself for submenus. The
// caller owns the returned handle; a submenu's handle passes to the menu it is appended to.
HMENU BuildMenu(const TMenuItem& items) {
    HMENU menu = CreatePopupMenu();
    for (int i = 0; i < items.Count(); ++i) {
        const TMenuItem& item = *items.Items(i);
        if (!item.Visible) continue;  // hidden items are not in the menu at all
        if (item.IsLine()) {
            // A separator gets no command, so it can't be the result of a popup.
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        UINT flags = MF_STRING;
        // The radio mark only changes the look of a check mark, so it is added for checked items
        // alone.
        if (item.Checked) flags |= MF_CHECKED | (item.RadioItem ? MF_RADIOCHECK : 0);
        if (!item.Enabled) flags |= MF_GRAYED;
        if (item.Default) flags |= MF_DEFAULT;
        const std::u16string caption = sim::win32::Utf8ToUtf16(item.Caption);
        // With MF_POPUP the number argument carries the submenu's handle. Such an item's own
        // command is therefore not in the menu, and a choice inside the submenu returns the
        // command of the inner item.
        if (item.Count() > 0)
            AppendMenuW(menu, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(BuildMenu(item)), caption.c_str());
        else
            AppendMenuW(menu, flags, item.Command(), caption.c_str());
    }
    return menu;
}

LRESULT CALLBACK PopupWindowProcedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

TClass TMenuItem::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TMenuItem>("TMenuItem", TComponent::ClassInfo())
                                       .Field("Caption", mvPublished, &TMenuItem::Caption)
                                       .Field("Checked", mvPublished, &TMenuItem::Checked)
                                       .Field("Enabled", mvPublished, &TMenuItem::Enabled)
                                       .Field("Visible", mvPublished, &TMenuItem::Visible)
                                       .Build();
    return &info;
}

TClass TPopupMenu::ClassInfo() {
    static const TTypeInfo& info = TClassDecl<TPopupMenu>("TPopupMenu", TComponent::ClassInfo()).Build();
    return &info;
}

TMenuItem::TMenuItem(TComponent* owner) : TComponent(owner), command_(NextCommand()) {}

// The children go first, then the item leaves its parent, so that the parent keeps no pointer to a
// destroyed item.
TMenuItem::~TMenuItem() {
    Clear();
    if (parent_) parent_->Remove(this);
}

void TMenuItem::Click() {
    if (OnClick) OnClick(this);
}

TMenuItem* TMenuItem::Items(int index) const {
    if (index < 0 || index >= int(items_.size())) throw EListError(Format("List index out of bounds (%d)", index));
    return items_[size_t(index)];
}

void TMenuItem::Add(TMenuItem* item) { Insert(int(items_.size()), item); }

// A null item is ignored. An index equal to the count appends, which is how Add uses it. An item
// that still has a parent is refused, since it would end up in two lists with one parent_ pointer;
// Remove it from the old parent first.
void TMenuItem::Insert(int index, TMenuItem* item) {
    if (!item) return;
    if (item->parent_) throw EInvalidOperation("Menu inserted twice");
    if (index < 0 || index > int(items_.size())) throw EListError(Format("List index out of bounds (%d)", index));
    items_.insert(items_.begin() + index, item);
    item->parent_ = this;
}

// Detaches the item without freeing it. Null or an item of another parent changes nothing.
void TMenuItem::Remove(TMenuItem* item) {
    std::erase(items_, item);
    if (item && item->parent_ == this) item->parent_ = nullptr;
}

void TMenuItem::Delete(int index) {
    TMenuItem* item = Items(index);
    // Detached before it is freed, so the item's destructor finds no parent and does not come back
    // to Remove.
    Remove(item);
    item->Free();
}

void TMenuItem::Clear() {
    while (!items_.empty()) Delete(int(items_.size()) - 1);
}

int TMenuItem::IndexOf(const TMenuItem* item) const {
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i] == item) return int(i);
    return -1;
}

// Searches depth first, the item itself before its children, and returns null when no item has the
// command.
TMenuItem* TMenuItem::FindCommand(UINT command) {
    if (command_ == command) return this;
    for (TMenuItem* item : items_)
        if (TMenuItem* found = item->FindCommand(command)) return found;
    return nullptr;
}

// The root item has no owner, so the destructor deletes it. It is not shown itself: only the items
// below it are.
TPopupMenu::TPopupMenu(TComponent* owner) : TComponent(owner), items_(new TMenuItem(nullptr)) {}

TPopupMenu::~TPopupMenu() {
    delete items_;
    if (window_) DestroyWindow(window_);
}

void TPopupMenu::Popup(int32_t x, int32_t y) {
    // The handler runs before the native menu is built, so items it adds, hides or disables show
    // up in this popup.
    if (OnPopup) OnPopup(this);
    if (!window_) {  // the menu's own message-only window owns it
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = PopupWindowProcedure;
        window_class.lpszClassName = u"TPopupMenuWindow";
        // The result is not checked: when another popup menu has registered the class already,
        // this call fails and the window is created from the existing class.
        RegisterClassW(&window_class);
        window_ = CreateWindowExW(0, u"TPopupMenuWindow", u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }
    // Built anew for each popup, from the items' state at this moment.
    HMENU menu = BuildMenu(*items_);
    const UINT align = Alignment == paRight ? TPM_RIGHTALIGN : Alignment == paCenter ? TPM_CENTERALIGN : TPM_LEFTALIGN;
    // TPM_RETURNCMD makes the call wait for the choice and return its command number, where it
    // would otherwise send WM_COMMAND to the window.
    const auto command =
        UINT(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTBUTTON | TPM_RIGHTBUTTON | align, x, y, 0, window_, nullptr));
    // Destroys the submenus too. Done before the click, so an exception from the handler does not
    // leave the menu behind.
    DestroyMenu(menu);
    if (command == 0) return;
    // The item is looked up by number after the menu has closed, so one removed from the tree
    // meanwhile is simply not found.
    if (TMenuItem* item = items_->FindCommand(command)) item->Click();
}
