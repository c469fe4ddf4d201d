#pragma once
// The interface and class ids of the test COM server.
#include "objbase.h"

// {6A0D3C1E-5B27-4F80-9E11-0C2D4B6A7F01}
inline constexpr GUID CLSID_TestWidget = {0x6A0D3C1E, 0x5B27, 0x4F80, {0x9E, 0x11, 0x0C, 0x2D, 0x4B, 0x6A, 0x7F, 0x01}};
// {6A0D3C1E-5B27-4F80-9E11-0C2D4B6A7F02}: registered to the server, which does not serve it.
inline constexpr GUID CLSID_TestUnserved = {
    0x6A0D3C1E, 0x5B27, 0x4F80, {0x9E, 0x11, 0x0C, 0x2D, 0x4B, 0x6A, 0x7F, 0x02}};
// {6A0D3C1E-5B27-4F80-9E11-0C2D4B6A7F10}
inline constexpr GUID IID_IWidget = {0x6A0D3C1E, 0x5B27, 0x4F80, {0x9E, 0x11, 0x0C, 0x2D, 0x4B, 0x6A, 0x7F, 0x10}};

struct IWidget : IUnknown {
    // The value the widget was made with (kWidgetValue).
    virtual LONG STDMETHODCALLTYPE Value() = 0;

protected:
    ~IWidget() = default;
};

inline constexpr LONG kWidgetValue = 4711;
