// zelvo::Uuid: 16 bytes in the order of the text form (RFC 4122 network order), made from the system's random
// bytes as version 4, with the text form of 36 upper-case hexadecimal digits in groups of 8-4-4-4-12, an order,
// hashes and a serialization. It is the static interface "net.zelvo.interface.uuid" (UuidImpl) and a registered
// data type ("zelvo::Uuid", short name "Uuid").
//
// A UuidImpl is a counted block: the 16 bytes and a stored error. A write that fails stores its error in the
// object (and the bytes of a failed parse become zero); the reads then answer that error, an empty text, 0 as
// hash, and IsEmpty true, until a later successful write clears it. A zelvo::Uuid is a copy-on-write handle:
// copies share the object, a write to a shared one copies it first. The null handle reads as the nil UUID.
#pragma once

#include <atomic>

#include "zelvo/apibase.h"
#include "zelvo/errorbase.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/string.h"
#include "zelvo/uniquehash.h"

namespace zelvo
{

class FormatStatement;
struct DataTypeImpl;

inline constexpr Int UUID_BYTES = 16;
inline constexpr Int UUID_TEXT_LENGTH = 36;
inline constexpr const Char* UUID_TYPE_NAME = "zelvo::Uuid";
inline constexpr const Char* UUID_TYPE_SHORT_NAME = "Uuid";

class Uuid;

// The UUID object; made only by the interface's Alloc operations, which hand it out without a reference (the
// count word 0): Uuid::Adopt gives it its first.
struct UuidImpl
{
    UChar _bytes[UUID_BYTES] = {};
    Error _error;

    static void Free(UuidImpl* self);
    // A newly generated UUID (a failure stays stored); null when memory is short.
    static UuidImpl* Alloc(const SourceLocation& location);
    // A copy: the bytes and a reference to the stored error.
    static UuidImpl* AllocCopy(const SourceLocation& location, const Uuid& source);
    // Set from the text form (a failure stays stored).
    static UuidImpl* AllocFromString(const SourceLocation& location, const String& text);
    // The first length bytes copied unchanged, the rest zero; a length below 0 or above 16 stores an
    // IllegalArgumentError instead (all bytes zero).
    static UuidImpl* AllocFromBytes(const SourceLocation& location, const UChar* bytes, Int length);
    // True for a null object, one holding an error, or 16 zero bytes.
    static Bool IsEmpty(const UuidImpl* self);
    // Replaces the value by a newly generated UUID; an IllegalStateError (stored) when the system gives no
    // random bytes.
    [[nodiscard]] static Result<void> CreateId(UuidImpl* self);
    // Parses the text form: 36 characters, hexadecimal digits of either case, "-" at 8, 13, 18 and 23. Any
    // other text is an IllegalArgumentError, stored, with the bytes set to zero.
    [[nodiscard]] static Result<void> SetString(UuidImpl* self, const String& text);
    // Copies length bytes unchanged over the start of the value and clears the error; a length below 0 or above
    // 16 (or a null pointer with bytes to copy) stores and answers an IllegalArgumentError, the bytes kept.
    [[nodiscard]] static Result<void> SetBytes(UuidImpl* self, const UChar* bytes, Int length);
    // The stored error when there is one; else the first length bytes copied out; a length below 0 or above 16
    // is an IllegalArgumentError.
    [[nodiscard]] static Result<void> Get(const UuidImpl* self, UChar* bytes, Int length);
    // The text form; "" for a null object or one holding an error.
    static String ToString(const UuidImpl* self, const FormatStatement* format);
    // -1, 0 or 1 by the bytes as unsigned values; an object holding an error (or missing, for b) sorts first.
    static Int Compare(const UuidImpl* a, const UuidImpl* b);
    // The two 64-bit words mixed; 0 for an object holding an error or a null one.
    static UInt64 GetHashCode(const UuidImpl* self);
    // The unique hash of the 16 bytes; zero for an object holding an error or a null one.
    static UniqueHash GetUniqueHashCode(const UuidImpl* self);
    // Describes the value as a helper object holding one String, the element "_uuid".
    [[nodiscard]] static Result<void> DescribeIO(void* describer);
    // The text form of a newly generated UUID.
    [[nodiscard]] static Result<String> CreateUuidString();
    // Writes a newly generated UUID into the 16 bytes.
    [[nodiscard]] static Result<void> CreateUuid(UChar* bytes);
};

#define ZELVO_UUID_METHODS(METHOD)                                                                                     \
    METHOD(Free, 0, "", void(::zelvo::UuidImpl*))                                                                      \
    METHOD(Alloc, 0, "", ::zelvo::UuidImpl*(const ::zelvo::SourceLocation&))                                           \
    METHOD(AllocCopy, 0, "", ::zelvo::UuidImpl*(const ::zelvo::SourceLocation&, const ::zelvo::Uuid&))                 \
    METHOD(AllocFromString, 0, "", ::zelvo::UuidImpl*(const ::zelvo::SourceLocation&, const ::zelvo::String&))         \
    METHOD(AllocFromBytes, 0, "",                                                                                      \
           ::zelvo::UuidImpl*(const ::zelvo::SourceLocation&, const ::zelvo::UChar*, ::zelvo::Int))                   \
    METHOD(IsEmpty, 0, "", ::zelvo::Bool(const ::zelvo::UuidImpl*))                                                    \
    METHOD(CreateId, 0, "", ::zelvo::Result<void>(::zelvo::UuidImpl*))                                                 \
    METHOD(SetString, 0, "", ::zelvo::Result<void>(::zelvo::UuidImpl*, const ::zelvo::String&))                        \
    METHOD(SetBytes, 0, "", ::zelvo::Result<void>(::zelvo::UuidImpl*, const ::zelvo::UChar*, ::zelvo::Int))            \
    METHOD(Get, 0, "", ::zelvo::Result<void>(const ::zelvo::UuidImpl*, ::zelvo::UChar*, ::zelvo::Int))                 \
    METHOD(ToString, 0, "", ::zelvo::String(const ::zelvo::UuidImpl*, const ::zelvo::FormatStatement*))                \
    METHOD(Compare, 0, "", ::zelvo::Int(const ::zelvo::UuidImpl*, const ::zelvo::UuidImpl*))                           \
    METHOD(GetHashCode, 0, "", ::zelvo::UInt64(const ::zelvo::UuidImpl*))                                              \
    METHOD(GetUniqueHashCode, 0, "", ::zelvo::UniqueHash(const ::zelvo::UuidImpl*))                                    \
    METHOD(DescribeIO, 0, "", ::zelvo::Result<void>(void*))                                                            \
    METHOD(CreateUuidString, 0, "", ::zelvo::Result<::zelvo::String>())                                                \
    METHOD(CreateUuid, 0, "", ::zelvo::Result<void>(::zelvo::UChar*))

// "net.zelvo.interface.uuid": bound from the start.
ZELVO_STATIC_INTERFACE(UuidInterface, ZELVO_UUID_METHODS);

void FreeUuidRecord(UuidImpl* record);

// The copy-on-write handle. Reads of a null handle see the nil UUID; writes make an object first.
class Uuid : public CountedRef<UuidImpl, FreeOnLastRelease<UuidImpl, &FreeUuidRecord>>
{
public:
    using CountedRef::CountedRef;
    // The object (null for the null handle); Get with bytes reads the value.
    using CountedRef::Get;

    // A handle on a new object with a freshly generated UUID; null when memory is short.
    static Uuid Create(const SourceLocation& location = ZELVO_SOURCE_LOCATION);
    // A handle on a new object set from the text or from length bytes (a failure is stored in it).
    static Uuid FromString(const String& text, const SourceLocation& location = ZELVO_SOURCE_LOCATION);
    static Uuid FromBytes(const UChar* bytes, Int length, const SourceLocation& location = ZELVO_SOURCE_LOCATION);
    // Takes an object as the Alloc operations return it and gives it its first reference.
    static Uuid Adopt(UuidImpl* record);

    Bool IsEmpty() const { return UuidInterface::IsEmpty(Read()); }
    [[nodiscard]] Result<void> CreateId();
    [[nodiscard]] Result<void> Set(const String& text);
    [[nodiscard]] Result<void> Set(const UChar* bytes, Int length);
    [[nodiscard]] Result<void> Get(UChar* bytes, Int length) const { return UuidInterface::Get(Read(), bytes, length); }
    String ToString(const FormatStatement* format = nullptr) const { return UuidInterface::ToString(Read(), format); }
    Int Compare(const Uuid& other) const { return UuidInterface::Compare(Read(), other.Read()); }
    UInt64 GetHashCode() const { return UuidInterface::GetHashCode(Read()); }
    UniqueHash GetUniqueHashCode() const { return UuidInterface::GetUniqueHashCode(Read()); }
    // The stored error (empty when there is none).
    const Error& GetError() const { return Read()->_error; }

    [[nodiscard]] static Result<String> CreateUuidString() { return UuidInterface::CreateUuidString(); }
    [[nodiscard]] static Result<void> CreateUuid(UChar* bytes) { return UuidInterface::CreateUuid(bytes); }

private:
    const UuidImpl* Read() const;
    // The object made writable: a new one for a null handle, a copy of a shared one; null when memory is short.
    UuidImpl* Write();
};

// The data type of the UUID values (a Uuid handle), made when the object system starts; its id reads
// "uninitialized" before that.
const DataTypeImpl* UuidType();

// Until the serializer exists, DescribeIO's helper class goes through this hook (the describer, the helper's
// size); by default it answers FunctionNotImplementedError and nothing is declared.
using PrepareHelperClassFn = Result<void> (*)(void* describer, Int helperSize);
extern constinit std::atomic<PrepareHelperClassFn> g_prepareHelperClassHook;

} // namespace zelvo
