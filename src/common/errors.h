// Failures in this program are exceptions that carry one message text; each entry
// point decides how the message reaches the user or the client.
#pragma once

#include <exception>
#include <string>

namespace x10 {

// The general error type that every entry point catches.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// A text that is not a whole number.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A read past the end of a list.
class EListError : public Exception {
public:
    using Exception::Exception;
    static EListError indexOutOfBounds(long long index);
};

}  // namespace x10
