// Hidden utility windows for non-visual objects (vcl/classes.h): a
// message-only window of one class per process whose procedure hands every
// message to the object's method.
#include "vcl/classes.h"

namespace {

const char16_t kUtilWindowClass[] = u"TPUtilWindow";

LRESULT CALLBACK UtilWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto* method = reinterpret_cast<TWndMethod*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages of the window's creation come before it has its method.
    if (!method) return DefWindowProcW(hwnd, msg, wparam, lparam);
    TMessage message{msg, wparam, lparam, 0};
    (*method)(message);
    if (msg == WM_NCDESTROY) {
        // The window's last message: the method goes with it.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        delete method;
    }
    return message.Result;
}

}  // namespace

HWND AllocateHWnd(TWndMethod Method) {
    // Classes belong to the registering process: the first window of each
    // process registers it, the others find it there.
    WNDCLASSW wc{};
    wc.lpfnWndProc = UtilWindowProc;
    wc.lpszClassName = kUtilWindowClass;
    if (!RegisterClassW(&wc) && GetLastError() != DWORD(ERROR_CLASS_ALREADY_EXISTS)) return nullptr;
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kUtilWindowClass, u"", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
    if (hwnd) SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new TWndMethod(std::move(Method))));
    return hwnd;
}

void DeallocateHWnd(HWND Wnd) { DestroyWindow(Wnd); }
