// Crypto keys: the immutable container of what a cipher needs, the algorithm id, the block size, up to two keys of
// any bit length, flags and a callback. This kernel makes, reads, prints and frees keys; the ciphers that use them,
// and so the meaning of the flags and of the callback, belong to other modules.
//
// A key is a counted block (CryptoKeyImpl) behind the static interface "net.zelvo.interface.cryptokey";
// zelvo::CryptoKey is a counted reference to one. A key buffer holds (bits + 7) / 8 bytes, the fewest whole bytes
// that hold the bits; a bit size of 0 has no buffer. Alloc answers null as a whole when the block or a buffer cannot
// be made, or when a bit size is negative, so a key with a positive bit size always has its buffer. The buffers
// are cleared before they are freed: key material does not stay behind in freed memory. ToString shows where the
// keys lie, never their bytes.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/delegate.h"
#include "zelvo/id.h"
#include "zelvo/refcount.h"
#include "zelvo/registration.h"
#include "zelvo/sourcelocation.h"
#include "zelvo/string.h"

namespace zelvo
{

class CryptoKey;
class FormatStatement;
struct CryptoKeyImpl;
struct DataTypeImpl;

// The callback a key carries for the cipher that uses it.
using CryptoKeyCallback = Delegate<Result<void>(const CryptoKey& key)>;

#define ZELVO_CRYPTOKEY_METHODS(METHOD)                                                                                \
    METHOD(Free, 0, "", void(::zelvo::CryptoKeyImpl*))                                                                 \
    METHOD(Alloc, 0, "",                                                                                               \
           ::zelvo::CryptoKeyImpl*(const ::zelvo::SourceLocation&, const ::zelvo::Id&, ::zelvo::Int,                   \
                                   const ::zelvo::UChar*, ::zelvo::Int, const ::zelvo::UChar*, ::zelvo::Int,           \
                                   ::zelvo::UInt64, ::zelvo::CryptoKeyCallback&&))                                     \
    METHOD(GetCryptoAlgorithm, 0, "", const ::zelvo::Id&(const ::zelvo::CryptoKeyImpl*))                               \
    METHOD(GetBlockBitSize, 0, "", ::zelvo::Int(const ::zelvo::CryptoKeyImpl*))                                        \
    METHOD(GetKey1, 0, "", const ::zelvo::UChar*(const ::zelvo::CryptoKeyImpl*))                                       \
    METHOD(GetKey1BitSize, 0, "", ::zelvo::Int(const ::zelvo::CryptoKeyImpl*))                                         \
    METHOD(GetKey2, 0, "", const ::zelvo::UChar*(const ::zelvo::CryptoKeyImpl*))                                       \
    METHOD(GetKey2BitSize, 0, "", ::zelvo::Int(const ::zelvo::CryptoKeyImpl*))                                         \
    METHOD(GetFlags, 0, "", ::zelvo::UInt64(const ::zelvo::CryptoKeyImpl*))                                            \
    METHOD(GetCallbackFunction, 0, "", const ::zelvo::CryptoKeyCallback&(const ::zelvo::CryptoKeyImpl*))               \
    METHOD(ToString, 0, "", ::zelvo::String(const ::zelvo::CryptoKeyImpl*, const ::zelvo::FormatStatement*))

// "net.zelvo.interface.cryptokey".
ZELVO_STATIC_INTERFACE(CryptoKeyInterface, ZELVO_CRYPTOKEY_METHODS);

// The key record: a counted block, made only by Alloc (one reference, the caller's).
struct CryptoKeyImpl
{
    Id _cryptoAlgorithm = {};
    Int _blockSizeBits = 0;
    UChar* _key1 = nullptr;
    Int _key1BitSize = 0;
    UChar* _key2 = nullptr;
    Int _key2BitSize = 0;
    UInt64 _flags = 0;
    CryptoKeyCallback _callback;

    // Clears and frees the buffers, destroys the callback, releases the algorithm id and frees the block.
    static void Free(CryptoKeyImpl* key);
    // A new key with copies of the keys (a null pointer with a positive bit size gives a zeroed buffer) and the
    // callback moved in (the caller's is empty afterwards). Null when the block or a buffer cannot be allocated or
    // a bit size is negative; the callback is then left with the caller.
    static CryptoKeyImpl* Alloc(const SourceLocation& location, const Id& cryptoAlgorithm, Int blockSizeBits,
                                const UChar* key1, Int key1BitSize, const UChar* key2, Int key2BitSize, UInt64 flags,
                                CryptoKeyCallback&& callback);
    // The reads answer the empty id, 0, null or an empty callback for a null key.
    static const Id& GetCryptoAlgorithm(const CryptoKeyImpl* key);
    static Int GetBlockBitSize(const CryptoKeyImpl* key) { return key ? key->_blockSizeBits : 0; }
    static const UChar* GetKey1(const CryptoKeyImpl* key) { return key ? key->_key1 : nullptr; }
    static Int GetKey1BitSize(const CryptoKeyImpl* key) { return key ? key->_key1BitSize : 0; }
    static const UChar* GetKey2(const CryptoKeyImpl* key) { return key ? key->_key2 : nullptr; }
    static Int GetKey2BitSize(const CryptoKeyImpl* key) { return key ? key->_key2BitSize : 0; }
    static UInt64 GetFlags(const CryptoKeyImpl* key) { return key ? key->_flags : 0; }
    static const CryptoKeyCallback& GetCallbackFunction(const CryptoKeyImpl* key);
    // "Type: <id>, Block Size: <n> bits, Key1: 0x<address> (<n> bits), Key2: 0x<address> (<n> bits), Flags:
    // 0x<flags>", addresses and flags in lower-case hexadecimal without leading zeros.
    static String ToString(const CryptoKeyImpl* key, const FormatStatement* format);
};

// A counted reference to a key, or null.
class CryptoKey : public CountedRef<CryptoKeyImpl, FreeOnLastRelease<CryptoKeyImpl, CryptoKeyInterface::Free>>
{
public:
    using CountedRef::CountedRef;

    // A new key (see CryptoKeyImpl::Alloc); null when it cannot be made.
    static CryptoKey Create(const Id& cryptoAlgorithm, Int blockSizeBits, const UChar* key1, Int key1BitSize,
                            const UChar* key2, Int key2BitSize, UInt64 flags, CryptoKeyCallback&& callback,
                            const SourceLocation& location = ZELVO_SOURCE_LOCATION)
    {
        return Adopt(CryptoKeyInterface::Alloc(location, cryptoAlgorithm, blockSizeBits, key1, key1BitSize, key2,
                                               key2BitSize, flags, std::move(callback)));
    }
    // Takes over one reference the caller holds.
    static CryptoKey Adopt(CryptoKeyImpl* key)
    {
        CryptoKey ref;
        ref.PrivateAdopt(key);
        return ref;
    }

    const Id& GetCryptoAlgorithm() const { return CryptoKeyInterface::GetCryptoAlgorithm(Get()); }
    Int GetBlockBitSize() const { return CryptoKeyInterface::GetBlockBitSize(Get()); }
    const UChar* GetKey1() const { return CryptoKeyInterface::GetKey1(Get()); }
    Int GetKey1BitSize() const { return CryptoKeyInterface::GetKey1BitSize(Get()); }
    const UChar* GetKey2() const { return CryptoKeyInterface::GetKey2(Get()); }
    Int GetKey2BitSize() const { return CryptoKeyInterface::GetKey2BitSize(Get()); }
    UInt64 GetFlags() const { return CryptoKeyInterface::GetFlags(Get()); }
    const CryptoKeyCallback& GetCallbackFunction() const { return CryptoKeyInterface::GetCallbackFunction(Get()); }
    String ToString(const FormatStatement* format = nullptr) const
    {
        return CryptoKeyInterface::ToString(Get(), format);
    }

    CryptoKeyImpl* GetPointer() const { return Get(); }
};

// The bytes of a key buffer of that many bits: (bits + 7) / 8, 0 for no bits.
constexpr Int CryptoKeyBufferSize(Int bits)
{
    return bits > 0 ? (bits + 7) / 8 : 0;
}

inline constexpr const Char* CRYPTOKEY_TYPE_NAME = "zelvo::CryptoKey";
// The static data type of the interface (its handle values), made when the object system starts; its id reads
// "uninitialized" before that.
const DataTypeImpl* CryptoKeyType();

} // namespace zelvo
