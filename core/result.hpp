// One result type for operations that can fail, and error values that callers recognise by
// identity rather than by their text.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tw::core {

// A fixed error value. Errors made from it, or wrapping it, compare equal to it by address.
struct ErrorKind {
    std::string_view text;
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, const ErrorKind* kind = nullptr)
        : message_(std::move(message)), kind_(kind) {}

    // The fixed error itself, with its own text.
    static Error of(const ErrorKind& kind) { return Error(std::string(kind.text), &kind); }
    // An error with its own text that still matches `kind`.
    static Error wrapping(const ErrorKind& kind, std::string message) {
        return Error(std::move(message), &kind);
    }
    // "prefix" + this error's text, keeping what it matches.
    Error prefixed(std::string_view prefix) const {
        return Error(std::string(prefix) + message_, kind_);
    }

    const std::string& message() const { return message_; }
    bool is(const ErrorKind& kind) const { return kind_ == &kind; }
    const ErrorKind* kind() const { return kind_; }

private:
    std::string message_;
    const ErrorKind* kind_ = nullptr;
};

template <class T>
class [[nodiscard]] Result {
public:
    // An empty result is a failure; it exists for APIs that need default-constructible values.
    Result() : v_(std::in_place_index<1>, Error("no result")) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(v_);
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(failed_);
        return error_;
    }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace tw::core
