// Menus of a process (popup menus with items, check marks, states and
// submenus) and TrackPopupMenu, which shows one on the desktop and waits
// in the thread's modal loop for the person's choice.
#include <algorithm>

#include "control/popup_menus.h"
#include "desktop.h"
#include "nt/process.h"
#include "user_mode.h"

namespace sim::win32 {
namespace {

// Keeps menus in the desktop's map by handle and runs a popup as a meeting of two sides, with the
// desktop lock guarding all of it. The tracking thread publishes an OpenMenu and waits in a modal
// loop; the person's side reads it through OpenPopupMenu and ends it through ChooseMenuItem or
// CancelPopupMenu, which record the result and wake the waiting thread. Helpers ending in Locked
// expect the caller to hold the lock, while Insert and Close take it themselves and must be called
// without it. Edits report themselves with Changed.
Desktop& D() { return TheDesktop(); }

// Null means the handle was never a menu or has been destroyed. The shared pointer keeps the menu
// alive for the caller even if its map entry is erased meanwhile.
std::shared_ptr<Menu> MenuOfLocked(HMENU menu) {
    auto it = D().menus.find(menu);
    return it == D().menus.end() ? nullptr : it->second;
}

// The item by position or by command id (searching submenus too).
MenuItem* ItemLocked(HMENU menu, UINT item, bool by_position, HMENU* holder = nullptr, size_t* index = nullptr) {
    // The pointer returned leads into the menu's item vector, so it is good only while the lock is
    // held and no item is inserted or erased. The two outputs are written only when an item is
    // found.
    auto m = MenuOfLocked(menu);
    if (!m) return nullptr;
    if (by_position) {
        if (item >= m->items.size()) return nullptr;
        if (holder) *holder = menu;
        if (index) *index = item;
        return &m->items[item];
    }
    // Search by id goes depth first in item order: with a submenu holding id 5 ahead of a plain
    // item with id 5, the nested one wins.
    for (size_t i = 0; i < m->items.size(); ++i) {
        // An item that opens a submenu is never matched by id; it can be reached by position only.
        if (m->items[i].id == item && !m->items[i].submenu) {
            if (holder) *holder = menu;
            if (index) *index = i;
            return &m->items[i];
        }
        // A submenu handle that is no longer a menu finds nothing, and the search goes on with the
        // next item.
        if (m->items[i].submenu)
            if (MenuItem* found = ItemLocked(m->items[i].submenu, item, false, holder, index)) return found;
    }
    return nullptr;
}

MenuItem ItemOfFlags(UINT flags, UINT_PTR id, LPCWSTR text) {
    MenuItem item;
    item.type = flags & (MF_SEPARATOR | MF_OWNERDRAW | MF_RADIOCHECK);
    item.state = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_DEFAULT);
    // A disabled item is stored as grayed too, so both bits are set for it.
    if (item.state & MF_DISABLED) item.state |= MF_GRAYED;
    // With MF_POPUP the id argument carries the submenu's handle, and the item keeps its default
    // id.
    if (flags & MF_POPUP)
        item.submenu = reinterpret_cast<HMENU>(id);
    else
        item.id = UINT(id);
    // For separators and owner-drawn items the pointer need not be a string, so it is not read as
    // one.
    if (!(flags & (MF_SEPARATOR | MF_OWNERDRAW)) && text) item.text = text;
    return item;
}

bool ApplyInfo(MenuItem& item, const MENUITEMINFOW& info) {
    // MIIM_TYPE sets type and text together, while MIIM_FTYPE and MIIM_STRING below set one each.
    // Fields the mask does not name keep their values.
    if (info.fMask & MIIM_TYPE) {
        item.type = info.fType;
        item.text = (!(info.fType & (MFT_SEPARATOR | MFT_OWNERDRAW)) && info.dwTypeData) ? info.dwTypeData : u"";
    }
    if (info.fMask & MIIM_FTYPE) item.type = info.fType;
    if (info.fMask & MIIM_STRING) item.text = info.dwTypeData ? info.dwTypeData : u"";
    if (info.fMask & MIIM_STATE) item.state = info.fState;
    if (info.fMask & MIIM_ID) item.id = info.wID;
    if (info.fMask & MIIM_SUBMENU) {
        // Needs the desktop lock for the lookup. A null handle is accepted and detaches the
        // submenu.
        if (info.hSubMenu && !MenuOfLocked(info.hSubMenu)) return false;
        item.submenu = info.hSubMenu;
    }
    if (info.fMask & MIIM_DATA) item.data = info.dwItemData;
    if (info.fMask & MIIM_BITMAP) item.bitmap = info.hbmpItem;
    return true;
}

bool Insert(HMENU menu, UINT position, bool by_position, MenuItem item) {
    std::lock_guard guard(D().lock);
    if (item.submenu && !MenuOfLocked(item.submenu)) return Fail(ERROR_INVALID_MENU_HANDLE);
    HMENU holder = menu;
    size_t index = 0;
    // UINT(-1) asks for the end whichever way the position is meant: with 3 items the minimum of
    // 4294967295 and 3 gives index 3. Any position past the end appends in the same way.
    if (by_position || position == UINT(-1)) {
        auto m = MenuOfLocked(menu);
        if (!m) return Fail(ERROR_INVALID_MENU_HANDLE);
        index = std::min<size_t>(position, m->items.size());
    } else if (!ItemLocked(menu, position, false, &holder, &index)) {
        auto m = MenuOfLocked(menu);
        if (!m) return Fail(ERROR_INVALID_MENU_HANDLE);
        holder = menu;
        index = m->items.size();  // an unknown command id appends, as Windows does
    }
    // An id found in a submenu makes that submenu the holder, so the new item goes in front of the
    // match there and not into the menu the caller named.
    auto m = MenuOfLocked(holder);
    m->items.insert(m->items.begin() + ptrdiff_t(index), std::move(item));
    Changed(D());
    return true;
}

void DestroyLocked(HMENU menu) {
    auto m = MenuOfLocked(menu);
    if (!m) return;
    // The entry goes before the submenus are visited. A menu reached a second time, through a
    // shared or circular submenu, is then no longer found and the recursion stops. The local
    // pointer keeps the items alive for the loop.
    D().menus.erase(menu);
    for (auto& item : m->items)
        if (item.submenu) DestroyLocked(item.submenu);
}

BOOL Track(HMENU hMenu, UINT uFlags, int x, int y, HWND hWnd) {
    CallingProcess("TrackPopupMenu");
    auto queue = CurrentQueue();
    // Shared between this thread and whoever closes the menu, so it outlives its place in the
    // desktop.
    auto open = std::make_shared<OpenMenu>(hMenu, hWnd, queue->thread_id, POINT{x, y});
    {
        std::lock_guard guard(D().lock);
        // All checks and the publishing happen under one lock, so two threads cannot both open a
        // popup. Nothing is changed until every check has passed, and the owner window must belong
        // to the calling thread.
        if (!MenuOfLocked(hMenu)) return Fail(ERROR_INVALID_MENU_HANDLE);
        auto window = WindowOf(D(), hWnd);
        if (!window) return Fail(ERROR_INVALID_WINDOW_HANDLE);
        if (window->thread_id != queue->thread_id) return Fail(ERROR_WINDOW_OF_OTHER_THREAD);
        if (D().open_menu) return Fail(ERROR_POPUP_ALREADY_ACTIVE);
        D().open_menu = open;
        Changed(D());
    }
    // Sent with the lock released, since the window procedure may call menu functions that take
    // it, for example to enable items.
    if (!(uFlags & TPM_NONOTIFY)) SendMessageW(hWnd, WM_INITMENUPOPUP, reinterpret_cast<WPARAM>(hMenu), 0);
    RunModalLoop([&] { return open->closed; });
    {
        std::lock_guard guard(D().lock);
        // Close has usually cleared the slot already and another popup may have taken it since, so
        // it is cleared only if it still holds this one. This also covers a loop that ended
        // without a choice.
        if (D().open_menu == open) D().open_menu = nullptr;
        open->closed = true;
        Changed(D());
    }
    // The caller gets the command id itself, 0 if the menu was cancelled, and no WM_COMMAND is
    // posted.
    if (uFlags & TPM_RETURNCMD) return BOOL(open->chosen);
    // Without TPM_RETURNCMD the choice arrives later as a posted message. A cancelled menu posts
    // nothing but still returns TRUE.
    if (open->chosen) PostMessageW(hWnd, WM_COMMAND, MAKEWPARAM(open->chosen, 0), 0);
    return TRUE;
}

}  // namespace
}  // namespace sim::win32

using namespace sim::win32;

extern "C" {

HMENU WINAPI CreatePopupMenu(void) {
    PEPROCESS process = CallingProcess("CreatePopupMenu");
    std::lock_guard guard(D().lock);
    // Taking and advancing the counter under one lock keeps two threads from getting the same
    // handle.
    auto handle = reinterpret_cast<HMENU>(D().next_handle);
    D().next_handle += 2;
    auto menu = std::make_shared<Menu>();
    menu->process_id = process->Id;
    D().menus[handle] = menu;
    return handle;
}

BOOL WINAPI DestroyMenu(HMENU hMenu) {
    CallingProcess("DestroyMenu");
    std::lock_guard guard(D().lock);
    // Checked here because DestroyLocked passes over an unknown handle in silence.
    if (!MenuOfLocked(hMenu)) return Fail(ERROR_INVALID_MENU_HANDLE);
    DestroyLocked(hMenu);
    Changed(D());
    return TRUE;
}

BOOL WINAPI IsMenu(HMENU hMenu) {
    std::lock_guard guard(D().lock);
    return MenuOfLocked(hMenu) != nullptr;
}

BOOL WINAPI AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
    CallingProcess("AppendMenuW");
    // By position with UINT(-1), which Insert cuts down to the end of the menu.
    return Insert(hMenu, UINT(-1), true, ItemOfFlags(uFlags, uIDNewItem, lpNewItem));
}

BOOL WINAPI InsertMenuW(HMENU hMenu, UINT uPosition, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
    CallingProcess("InsertMenuW");
    return Insert(hMenu, uPosition, (uFlags & MF_BYPOSITION) != 0, ItemOfFlags(uFlags, uIDNewItem, lpNewItem));
}

BOOL WINAPI InsertMenuItemW(HMENU hmenu, UINT item, BOOL fByPosition, LPCMENUITEMINFOW lpmi) {
    CallingProcess("InsertMenuItemW");
    if (!lpmi || lpmi->cbSize != sizeof(MENUITEMINFOW)) return Fail(ERROR_INVALID_PARAMETER);
    MenuItem entry;
    {
        // This block must end before Insert is called, because Insert takes the same lock. Insert
        // looks the submenu up again, as it could be destroyed in between.
        std::lock_guard guard(D().lock);
        if (!ApplyInfo(entry, *lpmi)) return Fail(ERROR_INVALID_MENU_HANDLE);
    }
    return Insert(hmenu, item, fByPosition != FALSE, std::move(entry));
}

BOOL WINAPI SetMenuItemInfoW(HMENU hmenu, UINT item, BOOL fByPositon, LPCMENUITEMINFOW lpmii) {
    CallingProcess("SetMenuItemInfoW");
    if (!lpmii || lpmii->cbSize != sizeof(MENUITEMINFOW)) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(D().lock);
    MenuItem* entry = ItemLocked(hmenu, item, fByPositon != FALSE);
    // Tells a missing item from a bad menu handle, so the caller gets the matching error.
    if (!entry) return Fail(MenuOfLocked(hmenu) ? ERROR_MENU_ITEM_NOT_FOUND : ERROR_INVALID_MENU_HANDLE);
    if (!ApplyInfo(*entry, *lpmii)) return Fail(ERROR_INVALID_MENU_HANDLE);
    Changed(D());
    return TRUE;
}

BOOL WINAPI GetMenuItemInfoW(HMENU hmenu, UINT item, BOOL fByPosition, LPMENUITEMINFOW lpmii) {
    if (!lpmii || lpmii->cbSize != sizeof(MENUITEMINFOW)) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard guard(D().lock);
    MenuItem* entry = ItemLocked(hmenu, item, fByPosition != FALSE);
    if (!entry) return Fail(MenuOfLocked(hmenu) ? ERROR_MENU_ITEM_NOT_FOUND : ERROR_INVALID_MENU_HANDLE);
    if (lpmii->fMask & (MIIM_TYPE | MIIM_FTYPE)) lpmii->fType = entry->type;
    if (lpmii->fMask & MIIM_STATE) lpmii->fState = entry->state;
    if (lpmii->fMask & MIIM_ID) lpmii->wID = entry->id;
    if (lpmii->fMask & MIIM_SUBMENU) lpmii->hSubMenu = entry->submenu;
    if (lpmii->fMask & MIIM_DATA) lpmii->dwItemData = entry->data;
    if (lpmii->fMask & MIIM_BITMAP) lpmii->hbmpItem = entry->bitmap;
    if (lpmii->fMask & (MIIM_TYPE | MIIM_STRING)) {
        if (lpmii->dwTypeData && lpmii->cch) {
            // Room is kept for the terminator, and cch then reports the characters copied: "Open"
            // with cch 4 becomes "Ope" and cch 3.
            const size_t count = std::min<size_t>(entry->text.size(), lpmii->cch - 1);
            std::copy_n(entry->text.begin(), count, lpmii->dwTypeData);
            lpmii->dwTypeData[count] = 0;
            lpmii->cch = UINT(count);
        } else {
            // Without a buffer only the length is reported, terminator not counted, so the caller
            // must add one when sizing its buffer.
            lpmii->cch = UINT(entry->text.size());
        }
    }
    return TRUE;
}

BOOL WINAPI RemoveMenu(HMENU hMenu, UINT uPosition, UINT uFlags) {
    CallingProcess("RemoveMenu");
    std::lock_guard guard(D().lock);
    HMENU holder;
    size_t index;
    if (!ItemLocked(hMenu, uPosition, (uFlags & MF_BYPOSITION) != 0, &holder, &index))
        return Fail(MenuOfLocked(hMenu) ? ERROR_MENU_ITEM_NOT_FOUND : ERROR_INVALID_MENU_HANDLE);
    // The item may sit in a submenu, so it is erased from the holder found. Its own submenu, if it
    // has one, stays a live menu, unlike in DeleteMenu.
    auto m = MenuOfLocked(holder);
    m->items.erase(m->items.begin() + ptrdiff_t(index));
    Changed(D());
    return TRUE;
}

BOOL WINAPI DeleteMenu(HMENU hMenu, UINT uPosition, UINT uFlags) {
    CallingProcess("DeleteMenu");
    std::lock_guard guard(D().lock);
    HMENU holder;
    size_t index;
    if (!ItemLocked(hMenu, uPosition, (uFlags & MF_BYPOSITION) != 0, &holder, &index))
        return Fail(MenuOfLocked(hMenu) ? ERROR_MENU_ITEM_NOT_FOUND : ERROR_INVALID_MENU_HANDLE);
    auto m = MenuOfLocked(holder);
    if (HMENU sub = m->items[index].submenu) DestroyLocked(sub);  // deleting destroys the submenu
    m->items.erase(m->items.begin() + ptrdiff_t(index));
    Changed(D());
    return TRUE;
}

int WINAPI GetMenuItemCount(HMENU hMenu) {
    std::lock_guard guard(D().lock);
    auto m = MenuOfLocked(hMenu);
    if (!m) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return int(m->items.size());
}

UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos) {
    std::lock_guard guard(D().lock);
    // A negative position is turned away before the cast.
    MenuItem* item = nPos < 0 ? nullptr : ItemLocked(hMenu, UINT(nPos), true);
    if (!item || item->submenu) return UINT(-1);
    return item->id;
}

HMENU WINAPI GetSubMenu(HMENU hMenu, int nPos) {
    std::lock_guard guard(D().lock);
    MenuItem* item = nPos < 0 ? nullptr : ItemLocked(hMenu, UINT(nPos), true);
    return item ? item->submenu : nullptr;
}

DWORD WINAPI CheckMenuItem(HMENU hMenu, UINT uIDCheckItem, UINT uCheck) {
    CallingProcess("CheckMenuItem");
    std::lock_guard guard(D().lock);
    MenuItem* item = ItemLocked(hMenu, uIDCheckItem, (uCheck & MF_BYPOSITION) != 0);
    if (!item) return DWORD(-1);
    const DWORD previous = item->state & MF_CHECKED;
    // Only the check bit is replaced: a grayed item (1) given MF_CHECKED (8) becomes 9, and the
    // return value is the old check bit.
    item->state = (item->state & ~UINT(MF_CHECKED)) | (uCheck & MF_CHECKED);
    Changed(D());
    return previous;
}

BOOL WINAPI EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable) {
    CallingProcess("EnableMenuItem");
    std::lock_guard guard(D().lock);
    MenuItem* item = ItemLocked(hMenu, uIDEnableItem, (uEnable & MF_BYPOSITION) != 0);
    if (!item) return -1;
    const BOOL previous = BOOL(item->state & (MF_GRAYED | MF_DISABLED));
    // MF_ENABLED is 0, so passing it clears both bits. A state of 3 becomes 0 and 3 is returned.
    item->state = (item->state & ~UINT(MF_GRAYED | MF_DISABLED)) | (uEnable & (MF_GRAYED | MF_DISABLED));
    Changed(D());
    return previous;
}

BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int nReserved, HWND hWnd, const RECT* prcRect) {
    (void)nReserved;
    (void)prcRect;
    return Track(hMenu, uFlags, x, y, hWnd);
}

BOOL WINAPI TrackPopupMenuEx(HMENU hMenu, UINT uFlags, int x, int y, HWND hwnd, LPTPMPARAMS lptpm) {
    (void)lptpm;
    return Track(hMenu, uFlags, x, y, hwnd);
}

}  // extern "C"

namespace sim {
namespace {

std::vector<MenuItemShown> ItemsLocked(HMENU menu, int depth) {
    std::vector<MenuItemShown> list;
    auto m = win32::MenuOfLocked(menu);
    // The depth limit ends the copy when submenus form a circle; menus at depths 0 to 16 are
    // listed, deeper ones come out empty.
    if (!m || depth > 16) return list;
    for (const auto& item : m->items) {
        MenuItemShown shown{win32::Utf16ToUtf8(item.text),
                            item.id,
                            (item.type & MFT_SEPARATOR) != 0,
                            (item.state & MFS_CHECKED) != 0,
                            !(item.state & (MF_GRAYED | MF_DISABLED)),
                            (item.state & MFS_DEFAULT) != 0,
                            item.submenu != nullptr,
                            {}};
        if (item.submenu) shown.submenu = ItemsLocked(item.submenu, depth + 1);
        list.push_back(std::move(shown));
    }
    return list;
}

bool Close(UINT chosen) {
    auto& desktop = win32::TheDesktop();
    std::shared_ptr<win32::ThreadQueue> queue;
    {
        std::lock_guard guard(desktop.lock);
        auto open = desktop.open_menu;
        // Only the first close counts; a later one returns false and leaves the recorded choice
        // alone.
        if (!open || open->closed) return false;
        open->chosen = chosen;
        open->closed = true;
        desktop.open_menu = nullptr;
        // The tracking thread may have no queue any more; the menu is still closed then, with
        // nobody to wake.
        queue = win32::QueueOfThread(desktop, open->thread_id);
        if (queue) ++queue->signal;
        win32::Changed(desktop);
    }
    // Woken after the lock is released, since the tracking thread needs that lock to finish.
    if (queue) win32::WakeQueue(*queue);
    return true;
}

}  // namespace

MenuShown OpenPopupMenu() {
    auto& desktop = win32::TheDesktop();
    std::lock_guard guard(desktop.lock);
    auto open = desktop.open_menu;
    if (!open) return MenuShown{false, nullptr, POINT{0, 0}, {}};
    return MenuShown{true, open->owner, open->at, ItemsLocked(open->menu, 0)};
}

std::string MenuItemLabel(const std::string& text) {
    std::string label;
    // Turns item text into what a person reads: the part from the tab on is dropped, a single & is
    // a mnemonic mark and vanishes, and a double one is a real &. "&Open\tCtrl+O" gives "Open",
    // "Save && Exit" gives "Save & Exit".
    for (size_t i = 0; i < text.size() && text[i] != '\t'; ++i) {
        if (text[i] != '&') {
            label += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '&') {
            label += '&';
            ++i;
        }
    }
    return label;
}

bool ChooseMenuItem(const std::vector<std::string>& path) {
    UINT chosen = 0;
    {
        auto& desktop = win32::TheDesktop();
        std::lock_guard guard(desktop.lock);
        if (!desktop.open_menu || path.empty()) return false;
        HMENU menu = desktop.open_menu->menu;
        for (size_t level = 0; level < path.size(); ++level) {
            auto m = win32::MenuOfLocked(menu);
            if (!m) return false;
            const win32::MenuItem* found = nullptr;
            // The first item with the label wins, even if it is grayed and a later one with the
            // same label is not.
            for (const auto& item : m->items)
                if (!(item.type & MFT_SEPARATOR) && MenuItemLabel(win32::Utf16ToUtf8(item.text)) == path[level]) {
                    found = &item;
                    break;
                }
            if (!found || (found->state & (MF_GRAYED | MF_DISABLED))) return false;
            const bool last = level + 1 == path.size();
            // The path must end on a command and pass through submenus before that. Stopping on a
            // submenu, or going on past a command, is refused.
            if (last != (found->submenu == nullptr)) return false;
            if (last) chosen = found->id;
            menu = found->submenu;
        }
    }
    // The lock is released by now, as Close takes it. Id 0 means cancelled, so an item with that
    // id cannot be chosen.
    return chosen != 0 && Close(chosen);
}

bool CancelPopupMenu() { return Close(0); }

}  // namespace sim
