#include "product_windows.h"

#include <string>

#include "text.h"

namespace coinst {

namespace {

constexpr char16_t kProductName[] = u"nixora k4";
constexpr int kTitleChars = 512;
constexpr int kRounds = 10;
constexpr DWORD kRoundMs = 1000;

bool HasProductTitle(HWND window) {
    WCHAR title[kTitleChars + 1] = {};
    const int length = GetWindowTextW(window, title, kTitleChars + 1);
    return IsProductWindowTitle(std::u16string_view(title, size_t(length > 0 ? length : 0)));
}

BOOL CALLBACK PostCloseToProductWindow(HWND window, LPARAM) {
    if (HasProductTitle(window)) PostMessageW(window, WM_CLOSE, 0, 0);
    return TRUE;
}

BOOL CALLBACK FindProductWindow(HWND window, LPARAM found) {
    if (!HasProductTitle(window)) return TRUE;
    *reinterpret_cast<bool*>(found) = true;
    return FALSE;
}

}  // namespace

bool IsProductWindowTitle(std::u16string_view title) {
    if (title.size() > size_t(kTitleChars)) title = title.substr(0, kTitleChars);
    return StartsWithNoCase(Trimmed(title), kProductName);
}

bool CloseProductWindows(const std::function<void(DWORD)>& sleep) {
    EnumWindows(PostCloseToProductWindow, 0);
    for (int round = 0; round < kRounds; ++round) {
        bool found = false;
        EnumWindows(FindProductWindow, reinterpret_cast<LPARAM>(&found));
        if (!found) return true;
        // Asked again each round: a panel that the previous setup step
        // started may make its window only after the first request, and a
        // window that was asked already ignores the repeat.
        EnumWindows(PostCloseToProductWindow, 0);
        sleep(kRoundMs);
    }
    return false;
}

}  // namespace coinst
