#pragma once
// Value-or-error results. The error is a distinct type holding the one error text, so a text
// result can never be mistaken for an error, and its cause: code decides by the cause, never by the
// text, which is for people and may be reworded.
#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

// What an error comes from.
enum class ErrorKind {
    Other,      // nothing a caller decides by: only the text tells
    Os,         // a system call failed; Error::os_errno is its errno
    HomeInUse,  // another process owns the home this one was to take
    HomeLost,   // another process took the home over while this one ran
};

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::Other;
    int os_errno = 0;  // the errno of an Os error, 0 otherwise

    explicit Error(std::string t) : text(std::move(t)) {}
    Error(std::string t, ErrorKind k) : text(std::move(t)), kind(k) {}
    // A failed system call, shown as `t`.
    static Error os(int error_number, std::string t) {
        Error e(std::move(t), ErrorKind::Os);
        e.os_errno = error_number;
        return e;
    }

    bool is(ErrorKind k) const { return kind == k; }
    bool is_os(int error_number) const { return kind == ErrorKind::Os && os_errno == error_number; }
    // The same cause told as `prefix` followed by this text ("<path>: <system text>").
    Error prefixed(std::string_view prefix) const {
        Error e = *this;
        e.text.insert(0, prefix);
        return e;
    }
    bool operator==(const Error&) const = default;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_data(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_data(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_data.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(m_data); }
    const T& value() const& { assert(ok()); return std::get<0>(m_data); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(m_data)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(m_data); }
    const std::string& error_text() const { return error().text; }

    T release_value() { return std::move(std::get<0>(m_data)); }
    Error release_error() { return std::move(std::get<1>(m_data)); }

private:
    std::variant<T, Error> m_data;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }
    void release_value() const {}
    const Error& error() const { assert(m_failed); return m_error; }
    const std::string& error_text() const { return m_error.text; }
    Error release_error() { return std::move(m_error); }

private:
    Error m_error{std::string()};
    bool m_failed = false;
};

}  // namespace corvane

// TRY(expr): evaluates a Result; on error returns the error from the enclosing function,
// otherwise yields the value.
#define TRY(expr)                                                  \
    ({                                                             \
        auto _try_result = (expr);                                 \
        if (!_try_result.ok()) return _try_result.release_error(); \
        _try_result.release_value();                               \
    })
