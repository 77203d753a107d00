// Error values and a small result type (C++20 has no std::expected).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kivo {

// An error carries the complete text that will be shown: for platform errors
// that text names the domain, the code and the platform's message.
struct Error {
    std::string message;
};

// "<strerror text> (errno <NAME> <n>)": errno's message, name and number.
std::string errnoDescription(int err);

// A failed errno-style call: "<what>: <strerror> (errno <NAME> <n>)".
Error errnoError(std::string_view what, int err);
// The same, naming the path the call worked on: "<what> <path>: ...".
Error errnoError(std::string_view what, std::string_view path, int err);

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

inline Result<void> success() { return {}; }

}  // namespace kivo
