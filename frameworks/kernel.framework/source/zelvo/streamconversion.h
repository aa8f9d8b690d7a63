// Stream conversions as the string operations use them: string encodings (characters to bytes) and string
// decodings (bytes to characters), the counted references that hold them, and the kernel's built-in UTF-8
// pair.
//
// A conversion step (ConvertImpl) takes a block of source elements, appends what it makes to a writable
// array, and returns how many source elements it consumed; it sets the output-finished flag once the
// conversion has ended. Elements it did not consume are handed to it again together with further input.
// Source elements come in whole batches of GetBatchSize.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/result.h"

namespace zelvo
{

class ArrayInterface;

// The option word the string operations hand to every conversion step.
inline constexpr Int STRING_CONVERSION_OPTION = 65536;

// The class of a conversion object. Its address is its identity (two objects convert alike when their
// classes are the same record); id names it in messages.
struct StreamConversionClass
{
    const Char* id;
    Int sourceElementSize;      // bytes per source element: 4 (code points) for encodings, 1 for decodings
    Int destinationElementSize; // bytes per destination element: 1 for encodings, 4 for decodings
};

class StreamConversionObject
{
public:
    // COUNTED objects are made with new and deleted after the last reference; STATIC ones belong to their
    // maker (a static, a stack object) and are never deleted by a release.
    enum class LIFETIME
    {
        COUNTED,
        STATIC,
    };

    explicit StreamConversionObject(const StreamConversionClass& conversionClass,
                                    LIFETIME lifetime = LIFETIME::COUNTED) noexcept
        : _class(&conversionClass), _lifetime(lifetime)
    {
    }
    StreamConversionObject(const StreamConversionObject&) = delete;
    StreamConversionObject& operator=(const StreamConversionObject&) = delete;
    virtual ~StreamConversionObject() = default;

    const StreamConversionClass& GetClass() const { return *_class; }
    Bool IsOfSameClass(const StreamConversionObject& other) const { return _class == other._class; }

    // The number of source elements that make one batch (at least 1 for a sound conversion).
    virtual Int GetBatchSize() const = 0;

    // One conversion step over count source elements of the class's source element size (see the top of
    // the file). Returns the number consumed (0 .. count) or an error.
    [[nodiscard]] virtual Result<Int> ConvertImpl(const void* source, Int count, ArrayInterface& destination,
                                                  Int option, Bool inputFinished, Bool& outputFinished) = 0;

    void AddReference() const noexcept { _references.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; a COUNTED object is deleted after the last one.
    void ReleaseReference() const noexcept
    {
        if (_references.fetch_sub(1, std::memory_order_acq_rel) == 1 && _lifetime == LIFETIME::COUNTED)
            delete this;
    }
    Int GetReferenceCount() const noexcept { return _references.load(std::memory_order_acquire); }

private:
    const StreamConversionClass* _class;
    mutable std::atomic<Int> _references{0};
    LIFETIME _lifetime;
};

// A counted reference to a conversion object; null holds none.
class StreamConversionRef
{
public:
    StreamConversionRef() noexcept = default;
    // Adds a reference to the object (a new COUNTED object starts without one).
    explicit StreamConversionRef(StreamConversionObject* object) noexcept : _object(object)
    {
        if (_object)
            _object->AddReference();
    }
    StreamConversionRef(const StreamConversionRef& other) noexcept : StreamConversionRef(other._object) {}
    StreamConversionRef(StreamConversionRef&& other) noexcept : _object(other._object) { other._object = nullptr; }
    StreamConversionRef& operator=(const StreamConversionRef& other) noexcept
    {
        if (other._object)
            other._object->AddReference();
        Drop();
        _object = other._object;
        return *this;
    }
    StreamConversionRef& operator=(StreamConversionRef&& other) noexcept
    {
        if (this != &other)
        {
            Drop();
            _object = other._object;
            other._object = nullptr;
        }
        return *this;
    }
    ~StreamConversionRef() { Drop(); }

    StreamConversionObject* Get() const { return _object; }
    StreamConversionObject* operator->() const { return _object; }
    explicit operator bool() const { return _object != nullptr; }

    // True when both hold objects of the same class.
    Bool IsOfSameClass(const StreamConversionRef& other) const
    {
        return _object && other._object && _object->IsOfSameClass(*other._object);
    }

    void Reset() noexcept
    {
        Drop();
        _object = nullptr;
    }

private:
    void Drop() noexcept
    {
        if (_object)
            _object->ReleaseReference();
    }

    StreamConversionObject* _object = nullptr;
};

// A counted reference to an encoding object (code points to bytes); null for "no encoding" (the low 8 bits
// of each character).
class StringEncodingRef : public StreamConversionRef
{
public:
    StringEncodingRef() noexcept = default;
    explicit StringEncodingRef(StreamConversionObject* object) noexcept : StreamConversionRef(object) {}
};

// A counted reference to a decoding object (bytes to code points); null for "no decoding" (each byte is
// one character).
class StringDecodingRef : public StreamConversionRef
{
public:
    StringDecodingRef() noexcept = default;
    explicit StringDecodingRef(StreamConversionObject* object) noexcept : StreamConversionRef(object) {}
};

// The kernel's UTF-8 encoding and decoding, built in until the registered conversions replace them. Batch
// size 1. The decoding leaves an incomplete sequence at the end of a block unconsumed unless the input is
// finished, and decodes each ill-formed sequence (its maximal valid prefix) as U+FFFD; the encoding writes a
// surrogate or a value above U+10FFFF as EF BF BD. Callers compare the class of a given coding with the
// class of these.
const StringEncodingRef& GetUtf8StringEncoding();
const StringDecodingRef& GetUtf8StringDecoding();

} // namespace zelvo
