#pragma once
// The run-time library's exception classes the panel's units raise and
// catch: the standard exception class with its message, and the library's
// own descendants. Messages are UTF-8.
#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message(std::move(message)) {}
    const char* what() const noexcept override { return Message.c_str(); }

    std::string Message;
};

// A text that is not the number, date or value asked for.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// An operation the object does not support, or not in its state.
class EInvalidOperation : public Exception {
public:
    using Exception::Exception;
};

class EStreamError : public Exception {
public:
    using Exception::Exception;
};

// A file stream could not open its file.
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
