// zelvo::DelegateBase and zelvo::Delegate: the kernel's function object. A delegate holds a callable in 40 bytes
// of inline storage (or points at an outside context), with the object pointer the invoke function receives, the
// invoke function itself and a manager function that destroys (1), copies (2) and moves (3) the callable. A
// delegate may be empty; an empty delegate is never called. A callable larger than the inline storage is refused
// when the program is compiled.
#pragma once

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "zelvo/apibase.h"
#include "zelvo/errorbase.h"
#include "zelvo/result.h"

namespace zelvo
{

struct FormattedString;
struct Id;

enum class DELEGATE_OPERATION : Int
{
    DESTROY = 1, // target: destroy the callable in its storage (source null)
    COPY = 2,    // copy source's callable into target's raw storage; false when it cannot be copied
    MOVE = 3,    // move source's callable into target's raw storage; source's storage is raw afterwards
};

class DelegateBase
{
public:
    static constexpr Int STORAGE_SIZE = 40;
    static constexpr Int STORAGE_ALIGNMENT = 8;
    static constexpr SourceLocation LOCATION_COPY{"delegate", 1, nullptr};

    // The manager also sets target's object pointer (for a callable in the storage: the storage's address).
    using ManagerFunction = Bool (*)(DelegateBase* target, DelegateBase* source, DELEGATE_OPERATION operation);
    // The invoke function as stored; the typed delegate casts it back to its own signature.
    using AnyFunction = void (*)();

    constexpr DelegateBase() = default;
    DelegateBase(const DelegateBase&) = delete;
    DelegateBase& operator=(const DelegateBase&) = delete;
    DelegateBase(DelegateBase&& other) noexcept { TakeOver(other); }
    DelegateBase& operator=(DelegateBase&& other) noexcept
    {
        if (this != &other)
        {
            Destroy();
            TakeOver(other);
        }
        return *this;
    }
    ~DelegateBase() { Destroy(); }

    // No invoke function.
    Bool IsEmpty() const { return _invoke == nullptr; }
    explicit operator bool() const { return _invoke != nullptr; }

    // Destroys the callable (manager operation 1) and empties the delegate.
    void Destroy()
    {
        if (_manager)
            _manager(this, nullptr, DELEGATE_OPERATION::DESTROY);
        Clear();
    }
    // Makes this a copy of source (manager operation 2); OutOfMemoryError, with this left empty, when the
    // callable cannot be copied.
    [[nodiscard]] Result<void> CopyFrom(const DelegateBase& source)
    {
        if (&source == this)
            return OK;
        Destroy();
        if (source._manager)
        {
            if (!source._manager(this, const_cast<DelegateBase*>(&source), DELEGATE_OPERATION::COPY))
            {
                Clear();
                return CreateOutOfMemoryError(LOCATION_COPY);
            }
        }
        else
        {
            CopyStorage(source);
        }
        _invoke = source._invoke;
        _manager = source._manager;
        return OK;
    }

    void* GetObject() const { return _object; }
    AnyFunction GetInvoke() const { return _invoke; }
    ManagerFunction GetManager() const { return _manager; }
    void* GetStorage() { return _storage; }
    const void* GetStorage() const { return _storage; }

    // For managers: the object pointer of the callable they just put into the storage.
    void PrivateSetObject(void* object) { _object = object; }
    // Sets the three words of a callable the caller has put in place (or of an outside context without a
    // manager); whatever the delegate held is destroyed first.
    void PrivateSet(void* object, AnyFunction invoke, ManagerFunction manager)
    {
        Destroy();
        _object = object;
        _invoke = invoke;
        _manager = manager;
    }

protected:
    // Takes over other's callable and empties other. Without a manager the storage is trivially movable, and
    // an object pointer into other's storage is pointed into this one.
    void TakeOver(DelegateBase& other)
    {
        if (other._manager)
            other._manager(this, &other, DELEGATE_OPERATION::MOVE);
        else
            CopyStorage(other);
        _invoke = other._invoke;
        _manager = other._manager;
        other.Clear();
    }
    void CopyStorage(const DelegateBase& source)
    {
        if (source._object != source._storage)
        {
            _object = source._object;
            return;
        }
        std::memcpy(_storage, source._storage, sizeof(_storage));
        _object = _storage;
    }
    void Clear()
    {
        _object = nullptr;
        _invoke = nullptr;
        _manager = nullptr;
    }

    alignas(STORAGE_ALIGNMENT) unsigned char _storage[STORAGE_SIZE];
    void* _object = nullptr;
    AnyFunction _invoke = nullptr;
    ManagerFunction _manager = nullptr;
};
static_assert(sizeof(DelegateBase) == 64 && alignof(DelegateBase) == 8, "a delegate is 64 bytes, aligned to 8");

// A callable that a delegate can hold inline.
template <typename F>
concept DelegateStorable = sizeof(std::decay_t<F>) <= size_t(DelegateBase::STORAGE_SIZE) &&
                           alignof(std::decay_t<F>) <= size_t(DelegateBase::STORAGE_ALIGNMENT) &&
                           std::is_nothrow_move_constructible_v<std::decay_t<F>>;

template <typename SIGNATURE> class Delegate;

template <typename R, typename... ARGS> class Delegate<R(ARGS...)> : public DelegateBase
{
public:
    using InvokeFunction = R (*)(void* object, ARGS... arguments);

    constexpr Delegate() = default;
    Delegate(Delegate&&) noexcept = default;
    Delegate& operator=(Delegate&&) noexcept = default;

    // A delegate holding a copy of (or the moved) callable.
    template <typename F>
    requires(!std::is_base_of_v<DelegateBase, std::decay_t<F>> && std::is_invocable_r_v<R, std::decay_t<F>&, ARGS...> &&
             DelegateStorable<F>) Delegate(F&& callable)
    {
        Init(std::forward<F>(callable));
    }
    // A delegate of a plain function with an outside context that it does not own.
    Delegate(InvokeFunction function, void* context)
    {
        PrivateSet(context, reinterpret_cast<AnyFunction>(function), nullptr);
    }

    template <typename F>
    requires(!std::is_base_of_v<DelegateBase, std::decay_t<F>> && std::is_invocable_r_v<R, std::decay_t<F>&, ARGS...> &&
             DelegateStorable<F>) void Init(F&& callable)
    {
        using C = std::decay_t<F>;
        Destroy();
        new (_storage) C(std::forward<F>(callable));
        _object = _storage;
        _invoke = reinterpret_cast<AnyFunction>(&Call<C>);
        _manager = std::is_trivially_copyable_v<C> ? nullptr : &Manage<C>;
    }

    // Calls the callable. An empty delegate calls nothing and answers for a result type the null-pointer error,
    // otherwise the value-initialised result.
    R Invoke(ARGS... arguments) const
    {
        if (IsEmpty())
        {
            if constexpr (std::is_void_v<R>)
                return;
            else if constexpr (std::is_constructible_v<R, Error> && !std::is_arithmetic_v<R>)
                return R(PrivateGetNullReturnError(0));
            else
                return R{};
        }
        return reinterpret_cast<InvokeFunction>(_invoke)(_object, std::forward<ARGS>(arguments)...);
    }
    R operator()(ARGS... arguments) const { return Invoke(std::forward<ARGS>(arguments)...); }

private:
    template <typename C> static R Call(void* object, ARGS... arguments)
    {
        return (*static_cast<C*>(object))(std::forward<ARGS>(arguments)...);
    }

    template <typename C> static Bool Manage(DelegateBase* target, DelegateBase* source, DELEGATE_OPERATION operation)
    {
        switch (operation)
        {
        case DELEGATE_OPERATION::DESTROY:
            static_cast<C*>(target->GetStorage())->~C();
            return true;
        case DELEGATE_OPERATION::COPY:
            if constexpr (std::is_copy_constructible_v<C>)
            {
                new (target->GetStorage()) C(*static_cast<const C*>(source->GetStorage()));
                target->PrivateSetObject(target->GetStorage());
                return true;
            }
            else
            {
                return false;
            }
        case DELEGATE_OPERATION::MOVE:
        {
            C* from = static_cast<C*>(source->GetStorage());
            new (target->GetStorage()) C(std::move(*from));
            from->~C();
            target->PrivateSetObject(target->GetStorage());
            return true;
        }
        }
        return false;
    }
};

// The text of a delegate's argument count error: format (for example "Delegate @ expects @ arguments, but @
// arguments provided.") with the name, the expected and the given count. Null when memory runs out; the caller
// frees it (FreeFormattedString) or writes it (OutputFormattedString).
[[nodiscard]] FormattedString* FormatArgumentCountError(const Char* format, const Char* name, Int expected, Int given);
[[nodiscard]] FormattedString* FormatArgumentCountError(const Char* format, const Id& name, Int expected, Int given);

} // namespace zelvo
