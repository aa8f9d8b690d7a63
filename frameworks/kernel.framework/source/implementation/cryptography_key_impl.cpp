// Crypto keys: CryptoKeyImpl behind net.zelvo.interface.cryptokey, its buffers and callback, its text, and the
// static data type of the interface, which the reflection unit's reference type of constant keys is made over.
#include <cstring>
#include <new>
#include <utility>

#include "zelvo/cryptography_key.h"
#include "zelvo/datatype.h"
#include "zelvo/formatargs.h"
#include "zelvo/module.h"
#include "zelvo/registrybase.h"
#include "zelvo/stringconversion.h"
#include "zelvo/system.h"

namespace zelvo
{

namespace
{

const Id g_noAlgorithm = {};
const CryptoKeyCallback g_noCallback{};

void FreeKeyBuffer(UChar*& buffer, Int bits)
{
    if (!buffer)
        return;
    // The key material must not stay behind in freed memory.
    explicit_bzero(buffer, size_t(CryptoKeyBufferSize(bits)));
    System::Free(buffer);
    buffer = nullptr;
}

// A buffer of the key's bytes: null for no bits; otherwise (bits + 7) / 8 bytes, zeroed, the key copied in when
// there is one. False when it cannot be allocated.
Bool MakeKeyBuffer(UChar*& buffer, const UChar* key, Int bits, const SourceLocation& location)
{
    buffer = nullptr;
    if (bits == 0)
        return true;
    buffer = static_cast<UChar*>(System::AllocClear(CryptoKeyBufferSize(bits), location));
    if (!buffer)
        return false;
    if (key)
        std::memcpy(buffer, key, size_t(CryptoKeyBufferSize(bits)));
    return true;
}

void DestroyKey(void* block)
{
    auto* key = static_cast<CryptoKeyImpl*>(block);
    FreeKeyBuffer(key->_key1, key->_key1BitSize);
    FreeKeyBuffer(key->_key2, key->_key2BitSize);
    key->_callback.Destroy();
    Id::ReleaseText(key->_cryptoAlgorithm);
    key->~CryptoKeyImpl();
}

} // namespace

void CryptoKeyImpl::Free(CryptoKeyImpl* key)
{
    if (key)
        System::PrivateFreeWithDestructor(key, &DestroyKey);
}

CryptoKeyImpl* CryptoKeyImpl::Alloc(const SourceLocation& location, const Id& cryptoAlgorithm, Int blockSizeBits,
                                    const UChar* key1, Int key1BitSize, const UChar* key2, Int key2BitSize,
                                    UInt64 flags, CryptoKeyCallback&& callback)
{
    if (key1BitSize < 0 || key2BitSize < 0)
        return nullptr;
    void* block = System::Alloc(Int(sizeof(CryptoKeyImpl)), location);
    if (!block)
        return nullptr;
    auto* key = new (block) CryptoKeyImpl();
    SetReferenceCountWord(key, REFERENCE_ONE);
    key->_key1BitSize = key1BitSize;
    key->_key2BitSize = key2BitSize;
    // A key without its buffer would be read past null by anyone who trusts its bit size: no key then.
    if (!MakeKeyBuffer(key->_key1, key1, key1BitSize, location) ||
        !MakeKeyBuffer(key->_key2, key2, key2BitSize, location))
    {
        Free(key);
        return nullptr;
    }
    Id::AddTextReference(cryptoAlgorithm);
    key->_cryptoAlgorithm = cryptoAlgorithm;
    key->_blockSizeBits = blockSizeBits;
    key->_flags = flags;
    // The move leaves the caller's delegate empty.
    key->_callback = std::move(callback);
    return key;
}

const Id& CryptoKeyImpl::GetCryptoAlgorithm(const CryptoKeyImpl* key)
{
    return key ? key->_cryptoAlgorithm : g_noAlgorithm;
}

const CryptoKeyCallback& CryptoKeyImpl::GetCallbackFunction(const CryptoKeyImpl* key)
{
    return key ? key->_callback : g_noCallback;
}

String CryptoKeyImpl::ToString(const CryptoKeyImpl* key, const FormatStatement*)
{
    if (!key)
        return String();
    // The string conversion's formatter: the early one knows no "y".
    static const Char* const format =
        "Type: @, Block Size: @ bits, Key1: 0x@{y} (@ bits), Key2: 0x@{y} (@ bits), Flags: 0x@{y}";
    String algorithm;
    (void)Id::ToString(key->_cryptoAlgorithm, algorithm);
    return FormattedStringToString(FormatString(
        StringFromCString(format), algorithm, key->_blockSizeBits, UInt64(reinterpret_cast<UIntPtr>(key->_key1)),
        key->_key1BitSize, UInt64(reinterpret_cast<UIntPtr>(key->_key2)), key->_key2BitSize, key->_flags));
}

// ---------------------------------------------------------------------------------------------------------
// The static data type of the interface
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr VALUEKIND CRYPTOKEY_VALUEKIND =
    VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT;

constexpr DataTypeImpl UninitializedRecord()
{
    DataTypeImpl record{};
    record._id = Id::FromLiteral("uninitialized");
    return record;
}

constinit StaticDataTypeStorage g_cryptoKeyType{
    {0, 0}, MarkedWithSourceName(UninitializedRecord()), CRYPTOKEY_TYPE_NAME, &g_kernelModule};

void ReleaseCryptoKeyInstance(const DataTypeImpl*, const void* instance)
{
    CryptoKeyInterface::Free(static_cast<CryptoKeyImpl*>(const_cast<void*>(instance)));
}

String CryptoKeyValueToString(const DataTypeImpl*, const void* value, const FormatStatement* format)
{
    return CryptoKeyInterface::ToString(static_cast<const CryptoKeyImpl*>(value), format);
}

Result<void*> NewCryptoKeyInstance(const DataTypeImpl*)
{
    CryptoKeyImpl* key =
        CryptoKeyInterface::Alloc(ZELVO_SOURCE_LOCATION, Id{}, 0, nullptr, 0, nullptr, 0, 0, CryptoKeyCallback());
    if (!key)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return static_cast<void*>(key);
}

constexpr HandleTypeOperations CRYPTOKEY_TYPE_OPERATIONS{
    &ReleaseCryptoKeyInstance, &CryptoKeyValueToString,        &UndefinedHandleIsEqual,    &UndefinedHandleCompare,
    &UndefinedHandleHashCode,  &UndefinedHandleUniqueHashCode, &UndefinedHandleDescribeIO, &NewCryptoKeyInstance};

Result<void> MakeCryptoKeyType(void* staticDataType, const EntityBase& declaration, UInt64 first, UInt64 second)
{
    return MakeHandleDataType(*static_cast<DataTypeImpl*>(staticDataType), declaration, first, second,
                              CRYPTOKEY_VALUEKIND, CRYPTOKEY_TYPE_OPERATIONS);
}

void DestructCryptoKeyType()
{
    DataTypeImpl::DestructStatic(g_cryptoKeyType.Get());
}

// The unit's initialization: the data type, when its maker could not enter it yet.
Result<void> InitCryptoKeyUnit()
{
    if (g_cryptoKeyType.Get()._valueKind != CRYPTOKEY_VALUEKIND)
        return OK;
    return PrivateRegisterDataTypeOnce(g_cryptoKeyType.Get(), false);
}

} // namespace

const DataTypeImpl* CryptoKeyType()
{
    return &g_cryptoKeyType.Get();
}

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(CryptoKeyInterface, "net.zelvo.interface.cryptokey", ZELVO_CRYPTOKEY_METHODS,
                                    CryptoKeyImpl);

#define ZELVO_DETAIL_FILL_CRYPTOKEY_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &CryptoKeyImpl::NAME;
void FillCryptoKeyMethodTable(CryptoKeyInterface::MTable& table)
{
    ZELVO_CRYPTOKEY_METHODS(ZELVO_DETAIL_FILL_CRYPTOKEY_SLOT)
}
#undef ZELVO_DETAIL_FILL_CRYPTOKEY_SLOT

constinit ImplementationDefinition g_cryptoKeyImplementation{};

// The registry the data type is entered into.
ZELVO_DECLARATION_REGISTER(g_cryptoKeyDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");

ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_cryptoKeyImplementation, CryptoKeyInterface::_record, ::zelvoFileRegistration.unit,
                            __FILE__, 0);
    g_cryptoKeyImplementation._implementationName = "CryptoKeyImpl";
    g_cryptoKeyImplementation._filler = &detail::FillMethodTable<CryptoKeyInterface, &FillCryptoKeyMethodTable>;
    g_cryptoKeyImplementation._makeDataType = &MakeCryptoKeyType;
    g_cryptoKeyImplementation._staticDataType = &g_cryptoKeyType.Get())

static AtBinaryExit g_destructCryptoKeyType{&DestructCryptoKeyType};

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitCryptoKeyUnit, nullptr,
                      {zelvo::g_cryptoKeyDataTypeRegistry, "zelvo/registrybase.h"})
