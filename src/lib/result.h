/*
 * Carries either a value or an error text out of a function, with Err as the tag that selects the
 * error side. Callers test ok() before they touch value() or error().
 */
#pragma once
// A value or an error text. Errors are values here, never exceptions.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace app {

struct Err {
    std::string text;
};

inline Err err(std::string text) { return Err{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
public:
    // Built by index rather than by type, so that Result of std::string still keeps value and
    // error apart although both alternatives are strings.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Err e) : v_(std::in_place_index<1>, std::move(e.text)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(v_); }

private:
    std::variant<T, std::string> v_;
};

struct Unit {};

// Success or an error text.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Err e) : error_(std::move(e.text)) {}
    static Status success() { return Status(); }
    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Call this only after ok() returned false: on success the optional is empty and dereferencing
    // it is undefined, whereas Result::error() would throw std::bad_variant_access.
    const std::string& error() const { return *error_; }

private:
    std::optional<std::string> error_;
};

}  // namespace app
