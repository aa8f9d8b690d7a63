// zelvo::Error: a counted reference to an error object. A null reference means success.
#pragma once

#include <utility>

#include "zelvo/apibase.h"

namespace zelvo
{

// The error object an Error points at: a counted block (count word in front). Its layout belongs to the
// error implementation; callers only hold, compare and pass it.
struct ErrorObject;

// Adds or drops one reference of an error object; the last release destroys it (the static fallback
// errors are never destroyed).
void PrivateAddErrorReference(ErrorObject* error);
void PrivateReleaseErrorReference(ErrorObject* error);

class [[nodiscard]] Error
{
public:
    constexpr Error() = default;
    constexpr Error(std::nullptr_t) {}
    // Takes over one reference that the caller holds.
    static Error Adopt(ErrorObject* error)
    {
        Error result;
        result._object = error;
        return result;
    }
    // Adds a reference of its own.
    static Error Share(ErrorObject* error)
    {
        if (error)
            PrivateAddErrorReference(error);
        return Adopt(error);
    }

    Error(const Error& other) : _object(other._object)
    {
        if (_object)
            PrivateAddErrorReference(_object);
    }
    Error(Error&& other) noexcept : _object(std::exchange(other._object, nullptr)) {}
    Error& operator=(const Error& other)
    {
        if (this != &other)
        {
            Error copy(other);
            std::swap(_object, copy._object);
        }
        return *this;
    }
    Error& operator=(Error&& other) noexcept
    {
        if (this != &other)
        {
            Error old(std::move(*this));
            _object = std::exchange(other._object, nullptr);
        }
        return *this;
    }
    ~Error()
    {
        if (_object)
            PrivateReleaseErrorReference(_object);
    }

    // True when this holds an error (a failure).
    explicit operator bool() const { return _object != nullptr; }
    Bool IsSet() const { return _object != nullptr; }
    ErrorObject* GetObject() const { return _object; }
    // Gives up the reference without releasing it.
    ErrorObject* Disconnect() { return std::exchange(_object, nullptr); }

    friend Bool operator==(const Error& a, const Error& b) { return a._object == b._object; }

private:
    ErrorObject* _object = nullptr;
};

} // namespace zelvo
