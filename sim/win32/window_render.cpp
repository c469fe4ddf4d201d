// Rendering a window and its children into a PNG file: each visible window
// draws its client area when sent WM_PRINTCLIENT with a device context
// clipped to it.
#include <cairo.h>

#include "control/desktop.h"
#include "control/render.h"
#include "device_context.h"

namespace sim {
namespace {

// Paints hwnd, then its visible children by recursion. Clips nest, so a child's drawing is also
// cut to the areas of its ancestors.
void DrawWindow(cairo_t* cr, HWND hwnd, POINT origin, int width, int height) {
    // Paired with the restore at the end, which gives the next sibling the parent's translation
    // and clip again.
    cairo_save(cr);
    cairo_translate(cr, origin.x, origin.y);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_clip(cr);
    HDC__ dc{cr};
    SendMessageW(hwnd, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(&dc), PRF_CLIENT);
    const auto children = ChildWindows(hwnd);
    // Runs backwards, so the first child of the list is painted last and ends on top.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if (!it->visible) continue;
        POINT child_origin{0, 0};
        ClientToScreen(it->hwnd, &child_origin);
        POINT parent_origin{0, 0};
        ClientToScreen(hwnd, &parent_origin);
        // The context is already moved to the parent, so the offset is relative: a child at (110,
        // 130) in a parent at (100, 100) gets {10, 30}.
        DrawWindow(cr, it->hwnd, {child_origin.x - parent_origin.x, child_origin.y - parent_origin.y},
                   int(it->rect.right - it->rect.left), int(it->rect.bottom - it->rect.top));
    }
    cairo_restore(cr);
}

}  // namespace

bool RenderWindowToPng(HWND hwnd, const std::string& host_path) {
    RECT rect{};
    if (!IsWindow(hwnd) || !GetWindowRect(hwnd, &rect)) return false;
    const int width = int(rect.right - rect.left), height = int(rect.bottom - rect.top);
    if (width <= 0 || height <= 0) return false;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    // The grey remains wherever no window draws.
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_paint(cr);
    DrawWindow(cr, hwnd, {0, 0}, width, height);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const bool written = cairo_surface_write_to_png(surface, host_path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written;
}

}  // namespace sim
