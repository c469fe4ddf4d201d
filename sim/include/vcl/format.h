#pragma once
// SysUtils.Format with the run-time library's rules: "%" [index ":"] ["-"]
// [width] ["." precision] type, width and precision may be "*" (taken from
// the next argument, an integer), "%%" is a percent sign. Types:
//   d  signed decimal (precision: at least that many digits)
//   u  unsigned decimal
//   x  upper-case hexadecimal (precision: at least that many digits)
//   e  scientific, precision significant digits (default 15), exponent
//      with a sign and at least three digits: "1.00000000000000E+000"
//   f  fixed, precision decimals (default 2)
//   g  general: the shorter of fixed and scientific, precision significant
//      digits (default 15), no trailing zeros
//   n  fixed with thousands separators, precision decimals (default 2)
//   m  money: "$" before the amount, precision decimals (default 2),
//      negative amounts in parentheses
//   p  pointer: the address in hexadecimal, two digits per byte
//   s  text (precision: at most that many characters)
// Decimal digits of a float are rounded half away from zero at the last
// place shown, from the value's 18 significant digits. An argument of the
// wrong kind raises EConvertError "Format '%s' invalid or incompatible with
// argument", a missing one "No argument for format '%s'".
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "vcl/sysutils.h"

// The library exports what it declares here.
#pragma GCC visibility push(default)

class TObject;

// One argument of an "array of const": its kind and value.
struct TVarRec {
    enum Kind { vtInteger, vtInt64, vtExtended, vtString, vtChar, vtWideChar, vtPointer, vtBoolean, vtObject };

    TVarRec(int32_t v) : VType(vtInteger), VInteger(v) {}
    TVarRec(uint32_t v) : VType(vtInt64), VInt64(int64_t(v)) {}
    TVarRec(int64_t v) : VType(vtInt64), VInt64(v) {}
    TVarRec(uint64_t v) : VType(vtInt64), VInt64(int64_t(v)) {}
    TVarRec(long long v) : VType(vtInt64), VInt64(int64_t(v)) {}
    TVarRec(unsigned long long v) : VType(vtInt64), VInt64(int64_t(v)) {}
    TVarRec(int16_t v) : VType(vtInteger), VInteger(v) {}
    TVarRec(uint16_t v) : VType(vtInteger), VInteger(v) {}
    TVarRec(uint8_t v) : VType(vtInteger), VInteger(v) {}
    TVarRec(double v) : VType(vtExtended), VExtended(v) {}
    TVarRec(float v) : VType(vtExtended), VExtended(v) {}
    TVarRec(long double v) : VType(vtExtended), VExtended(v) {}
    TVarRec(const String& v) : VType(vtString), VString(&v) {}
    TVarRec(const char* v) : VType(vtString), VPChar(v) {}
    TVarRec(char v) : VType(vtChar), VInteger(uint8_t(v)) {}
    TVarRec(char16_t v) : VType(vtWideChar), VInteger(v) {}
    TVarRec(bool v) : VType(vtBoolean), VInteger(v) {}
    TVarRec(const void* v) : VType(vtPointer), VPointer(v) {}
    TVarRec(std::nullptr_t) : VType(vtPointer), VPointer(nullptr) {}
    TVarRec(const TObject* v) : VType(vtObject), VPointer(v) {}
    // Any other pointer to an object of the library is an object; to
    // anything else a pointer.
    template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char> && !std::is_same_v<std::remove_cv_t<T>, void>) TVarRec(T* v)
        : TVarRec(Pick(v)) {}

    Kind VType;
    int32_t VInteger = 0;
    int64_t VInt64 = 0;
    long double VExtended = 0;
    const String* VString = nullptr;
    const char* VPChar = nullptr;
    const void* VPointer = nullptr;

private:
    template <class T>
    static TVarRec Pick(T* v) {
        if constexpr (std::is_base_of_v<TObject, T>)
            return TVarRec(static_cast<const TObject*>(v));
        else
            return TVarRec(static_cast<const void*>(v));
    }
};

String FormatArgs(const String& format, std::initializer_list<TVarRec> args);

template <class... Args>
String Format(const String& format, const Args&... args) {
    return FormatArgs(format, {TVarRec(args)...});
}

#pragma GCC visibility pop
