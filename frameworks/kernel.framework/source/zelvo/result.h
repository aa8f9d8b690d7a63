// zelvo::Result<T>: either a value or an error. Result<void> only tells success or the error.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "zelvo/error.h"

namespace zelvo
{

// The success marker for Result<void> and for results whose value is not needed.
struct ResultOkTag
{
};
inline constexpr ResultOkTag OK{};

// Tagged union: _hasValue tells which of _value and _error is alive. Each constructor builds
// exactly one of them by placement new, and Destroy ends that one.
template <typename T> class [[nodiscard]] Result
{
public:
    Result(const T& value) : _hasValue(true) { new (&_value) T(value); }
    Result(T&& value) : _hasValue(true) { new (&_value) T(std::move(value)); }
    Result(Error error) : _hasValue(false) { new (&_error) Error(std::move(error)); }
    // Takes whatever T can be built from, so a Result<T> function can return it directly. Error
    // and Result are excluded because U&& would otherwise beat the constructors meant for them,
    // for instance for a non-const Result when T accepts one.
    template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                      !std::is_same_v<std::decay_t<U>, Error> &&
                                                      !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& value) : _hasValue(true)
    {
        new (&_value) T(std::forward<U>(value));
    }
    Result(const Result& other) : _hasValue(other._hasValue)
    {
        if (_hasValue)
            new (&_value) T(other._value);
        else
            new (&_error) Error(other._error);
    }
    // The source keeps its flag and a moved-from member, which its own destructor still ends.
    Result(Result&& other) noexcept : _hasValue(other._hasValue)
    {
        if (_hasValue)
            new (&_value) T(std::move(other._value));
        else
            new (&_error) Error(std::move(other._error));
    }
    // The by-value parameter is complete before the old content goes, so self-assignment works on
    // a separate object and a throwing copy leaves this one unchanged.
    Result& operator=(Result other) noexcept
    {
        // Must precede the flag's change, since Destroy reads the old flag to choose the
        // destructor.
        Destroy();
        _hasValue = other._hasValue;
        if (_hasValue)
            new (&_value) T(std::move(other._value));
        else
            new (&_error) Error(std::move(other._error));
        return *this;
    }
    ~Result() { Destroy(); }

    Bool IsOk() const { return _hasValue; }
    explicit operator bool() const { return _hasValue; }

    // Only valid when IsOk().
    T& GetValue() & { return _value; }
    const T& GetValue() const& { return _value; }
    // Answers by value, so what is taken from a temporary result outlives it.
    T GetValue() && { return std::move(_value); }
    // The error; a null Error when IsOk().
    Error GetError() const { return _hasValue ? Error() : _error; }
    const Error* GetErrorPointer() const { return _hasValue ? nullptr : &_error; }

private:
    void Destroy()
    {
        if (_hasValue)
            _value.~T();
        else
            _error.~Error();
    }

    union {
        T _value;
        Error _error;
    };
    Bool _hasValue;
};

template <> class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    Result(ResultOkTag) {}
    // An unset error makes this a success, whereas Result<T> built from one still counts as
    // failed.
    Result(Error error) : _error(std::move(error)) {}

    Bool IsOk() const { return !_error.IsSet(); }
    explicit operator bool() const { return IsOk(); }
    Error GetError() const { return _error; }
    // Points into this result, so it must not be used after the result is gone.
    const Error* GetErrorPointer() const { return _error.IsSet() ? &_error : nullptr; }

private:
    Error _error;
};

} // namespace zelvo
