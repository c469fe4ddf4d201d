#pragma once
// The run-time library's exceptions, conversions and rounding, as the
// panel's units use them (Delphi's System and SysUtils). Text is UTF-8 in a
// std::string (`String`); numbers are formatted with '.' as the decimal
// separator and ',' as the thousands separator (an English desktop).
#include <cstdint>
#include <exception>
#include <string>

// The library exports what it declares here.
#pragma GCC visibility push(default)

using String = std::string;

// The run-time library's exception class: a message and nothing else.
class Exception : public std::exception {
public:
    explicit Exception(String message) : Message(std::move(message)) {}
    ~Exception() override;
    const char* what() const noexcept override { return Message.c_str(); }

    String Message;
};

// The silent exception: it ends an operation, and the application's
// handler shows nothing for it.
class EAbort : public Exception {
public:
    using Exception::Exception;
};
// Raises EAbort ("Operation aborted").
[[noreturn]] void Abort();

// A text that is not the number, date or value asked for.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};
// A file operation that failed; ErrorCode is the Windows error.
class EInOutError : public Exception {
public:
    EInOutError(String message, int error_code) : Exception(std::move(message)), ErrorCode(error_code) {}
    int ErrorCode;
};
// An index or value outside its range.
class ERangeError : public Exception {
public:
    using Exception::Exception;
};
// Floating-point errors: an invalid operation (a NaN or an infinity
// rounded to an integer, for one).
class EMathError : public Exception {
public:
    using Exception::Exception;
};
class EInvalidOp : public EMathError {
public:
    using EMathError::EMathError;
};
// An operation the object does not support, or not in its state.
class EInvalidOperation : public Exception {
public:
    using Exception::Exception;
};
// A cast to a class the object is not.
class EInvalidCast : public Exception {
public:
    using Exception::Exception;
};

// Integers: decimal, or hexadecimal after '$' or "0x"; leading blanks and a
// sign are taken, nothing may follow. A hexadecimal text takes the full
// unsigned range of the type (so "$FFFFFFFF" is -1). StrToInt raises
// EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(const String& text);
int32_t StrToIntDef(const String& text, int32_t fallback);
int64_t StrToInt64(const String& text);
int64_t StrToInt64Def(const String& text, int64_t fallback);
bool TryStrToInt(const String& text, int32_t& value);
bool TryStrToInt64(const String& text, int64_t& value);
String IntToStr(int64_t value);
// Upper-case hexadecimal, at least `digits` digits (a negative 32-bit
// value gives its 8 digits).
String IntToHex(int64_t value, int digits);
String IntToHex(int32_t value, int digits);

// Floats: FloatToStr gives at most 15 significant digits, without trailing
// zeros, in scientific form ("1E20", "1E-5") when that is shorter in the
// library's sense. StrToFloat takes blanks around, a sign, digits with '.'
// and an exponent; it raises EConvertError "'%s' is not a valid floating
// point value".
String FloatToStr(long double value);
long double StrToFloat(const String& text);
long double StrToFloatDef(const String& text, long double fallback);
bool TryStrToFloat(const String& text, long double& value);
bool TryStrToFloat(const String& text, double& value);

// Blanks are the characters up to ' ' (control characters included).
String Trim(const String& text);
String TrimLeft(const String& text);
String TrimRight(const String& text);
// ASCII letters only, as the run-time library's UpperCase does.
String UpperCase(const String& text);
String LowerCase(const String& text);
// Compared without regard to ASCII case: <0, 0, >0.
int CompareText(const String& a, const String& b);
bool SameText(const String& a, const String& b);
int CompareStr(const String& a, const String& b);

// System.Round and Trunc: the nearest integer, halves to the even one (the
// processor's default rounding); a NaN, an infinity or a value outside
// 64 bits raises EInvalidOp.
int64_t Round(long double value);
int64_t Trunc(long double value);

// Files of the machine's C: drive (SysUtils): true for an existing file
// (not a folder). DeleteFile and RenameFile answer false on failure;
// RenameFile does not replace an existing file.
bool FileExists(const String& file_name);
bool DirectoryExists(const String& folder_name);
bool DeleteFile(const String& file_name);
bool RenameFile(const String& old_name, const String& new_name);
String ExtractFilePath(const String& file_name);  // up to and with the last '\' or ':'
String ExtractFileName(const String& file_name);

#pragma GCC visibility pop
