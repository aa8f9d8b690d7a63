// UuidImpl: version-4 UUIDs from the system's random bytes, their text form, order and hashes, the copy-on-write
// handle zelvo::Uuid, the data type of the values and the registration of net.zelvo.interface.uuid.
#include <cstring>
#include <new>

#include "zelvo/datatype.h"
#include "zelvo/errorbase.h"
#include "zelvo/module.h"
#include "zelvo/secure_random.h"
#include "zelvo/system.h"
#include "zelvo/uuid.h"

namespace zelvo
{

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(UuidInterface, "net.zelvo.interface.uuid", ZELVO_UUID_METHODS, UuidImpl);

namespace
{

constexpr Char HEX_DIGITS[] = "0123456789ABCDEF";
// The places of the "-" in the text form, and the byte each group starts with.
constexpr Int DASH_PLACES[] = {8, 13, 18, 23};

Result<void> PrepareHelperClassNotImplemented(void*, Int)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

Bool HoldsError(const UuidImpl* self)
{
    return !self || bool(self->_error);
}

// Stores the error in the object and answers it.
Result<void> Store(UuidImpl* self, Error error)
{
    self->_error = error;
    return error;
}

Int HexValue(Utf32Char c)
{
    if (c >= '0' && c <= '9')
        return Int(c - '0');
    if (c >= 'a' && c <= 'f')
        return Int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return Int(c - 'A' + 10);
    return -1;
}

// Reads the 36 characters of a text form into 16 bytes; false for any other text.
Bool ParseText(const String& text, UChar* bytes)
{
    if (text.GetLength() != UUID_TEXT_LENGTH)
        return false;
    Char ascii[UUID_TEXT_LENGTH];
    for (Int i = 0; i < UUID_TEXT_LENGTH; ++i)
    {
        const Utf32Char c = text.GetChar(i);
        if (c > 127)
            return false;
        ascii[i] = Char(c);
    }
    Int dash = 0;
    Int byte = 0;
    for (Int i = 0; i < UUID_TEXT_LENGTH;)
    {
        if (dash < 4 && i == DASH_PLACES[dash])
        {
            if (ascii[i] != '-')
                return false;
            ++dash;
            ++i;
            continue;
        }
        const Int high = HexValue(Utf32Char(UChar(ascii[i])));
        const Int low = HexValue(Utf32Char(UChar(ascii[i + 1])));
        if (high < 0 || low < 0)
            return false;
        bytes[byte++] = UChar(high * 16 + low);
        i += 2;
    }
    return byte == UUID_BYTES;
}

void WriteText(const UChar* bytes, Char* text)
{
    Int at = 0;
    Int dash = 0;
    for (Int byte = 0; byte < UUID_BYTES; ++byte)
    {
        if (dash < 4 && at == DASH_PLACES[dash])
        {
            text[at++] = '-';
            ++dash;
        }
        text[at++] = HEX_DIGITS[bytes[byte] >> 4];
        text[at++] = HEX_DIGITS[bytes[byte] & 15];
    }
    text[at] = 0;
}

// 16 random bytes made a version-4 UUID of the RFC 4122 variant.
Bool Generate(UChar* bytes)
{
    if (!PrivateGetSystemRandomBytes(bytes, UUID_BYTES))
        return false;
    bytes[6] = UChar((bytes[6] & 0x0F) | 0x40);
    bytes[8] = UChar((bytes[8] & 0x3F) | 0x80);
    return true;
}

UInt64 Word(const UChar* bytes, Bool bigEndian)
{
    UInt64 word = 0;
    for (Int i = 0; i < 8; ++i)
        word |= UInt64(bytes[i]) << (bigEndian ? 8 * (7 - i) : 8 * i);
    return word;
}

UInt64 Mix(UInt64 x)
{
    x ^= x >> 32;
    x ^= (x >> 20) ^ (x >> 12);
    x ^= (x >> 7) ^ (x >> 4);
    return x;
}

void DestroyUuid(void* block)
{
    static_cast<UuidImpl*>(block)->~UuidImpl();
}

// A new object without a reference; null when memory is short.
UuidImpl* NewObject(const SourceLocation& location)
{
    void* block = System::AllocClear(Int(sizeof(UuidImpl)), location);
    if (!block)
        return nullptr;
    SetReferenceCountWord(block, 0);
    return new (block) UuidImpl();
}

const UuidImpl& NilObject()
{
    static const UuidImpl nil{};
    return nil;
}

} // namespace

constinit std::atomic<PrepareHelperClassFn> g_prepareHelperClassHook{&PrepareHelperClassNotImplemented};

void UuidImpl::Free(UuidImpl* self)
{
    if (self)
        System::PrivateFreeWithDestructor(self, &DestroyUuid);
}

void FreeUuidRecord(UuidImpl* record)
{
    UuidInterface::Free(record);
}

UuidImpl* UuidImpl::Alloc(const SourceLocation& location)
{
    UuidImpl* self = NewObject(location);
    if (self)
        (void)CreateId(self);
    return self;
}

UuidImpl* UuidImpl::AllocCopy(const SourceLocation& location, const Uuid& source)
{
    UuidImpl* self = NewObject(location);
    if (!self)
        return nullptr;
    const UuidImpl* from = source.Get() ? source.Get() : &NilObject();
    std::memcpy(self->_bytes, from->_bytes, sizeof(self->_bytes));
    self->_error = from->_error;
    return self;
}

UuidImpl* UuidImpl::AllocFromString(const SourceLocation& location, const String& text)
{
    UuidImpl* self = NewObject(location);
    if (self)
        (void)SetString(self, text);
    return self;
}

UuidImpl* UuidImpl::AllocFromBytes(const SourceLocation& location, const UChar* bytes, Int length)
{
    UuidImpl* self = NewObject(location);
    if (self)
        (void)SetBytes(self, bytes, length);
    return self;
}

Bool UuidImpl::IsEmpty(const UuidImpl* self)
{
    if (HoldsError(self))
        return true;
    for (UChar byte : self->_bytes)
    {
        if (byte)
            return false;
    }
    return true;
}

Result<void> UuidImpl::CreateId(UuidImpl* self)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (!Generate(self->_bytes))
        return Store(self, CreateIllegalStateError(ZELVO_SOURCE_LOCATION));
    self->_error = Error();
    return OK;
}

Result<void> UuidImpl::SetString(UuidImpl* self, const String& text)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    UChar bytes[UUID_BYTES];
    if (!ParseText(text, bytes))
    {
        std::memset(self->_bytes, 0, sizeof(self->_bytes));
        return Store(self, CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION));
    }
    std::memcpy(self->_bytes, bytes, sizeof(bytes));
    self->_error = Error();
    return OK;
}

Result<void> UuidImpl::SetBytes(UuidImpl* self, const UChar* bytes, Int length)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    // A negative length would reach the copy as a huge count.
    if (length < 0 || length > UUID_BYTES || (length > 0 && !bytes))
        return Store(self, CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION));
    if (length > 0)
        std::memcpy(self->_bytes, bytes, size_t(length));
    self->_error = Error();
    return OK;
}

Result<void> UuidImpl::Get(const UuidImpl* self, UChar* bytes, Int length)
{
    if (!self)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (self->_error)
        return self->_error;
    if (length < 0 || length > UUID_BYTES || (length > 0 && !bytes))
        return CreateIllegalArgumentError(ZELVO_SOURCE_LOCATION);
    if (length > 0)
        std::memcpy(bytes, self->_bytes, size_t(length));
    return OK;
}

String UuidImpl::ToString(const UuidImpl* self, const FormatStatement*)
{
    if (HoldsError(self))
        return String();
    Char text[UUID_TEXT_LENGTH + 1];
    WriteText(self->_bytes, text);
    String result;
    if (!result.SetCString(text, UUID_TEXT_LENGTH))
        return String();
    return result;
}

Int UuidImpl::Compare(const UuidImpl* a, const UuidImpl* b)
{
    if (HoldsError(b))
        return HoldsError(a) ? 0 : 1;
    if (HoldsError(a))
        return -1;
    for (Int half = 0; half < 2; ++half)
    {
        const UInt64 x = Word(a->_bytes + 8 * half, true);
        const UInt64 y = Word(b->_bytes + 8 * half, true);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

UInt64 UuidImpl::GetHashCode(const UuidImpl* self)
{
    if (HoldsError(self))
        return 0;
    const UInt64 a = Word(self->_bytes, false);
    const UInt64 b = Word(self->_bytes + 8, false);
    return (Mix(a) + 1) * 0xBF58476D1CE4E5B9ULL + Mix(b) + 1;
}

UniqueHash UuidImpl::GetUniqueHashCode(const UuidImpl* self)
{
    if (HoldsError(self))
        return UniqueHash{0, 0};
    return ComputeUniqueHash(self->_bytes, UUID_BYTES);
}

Result<void> UuidImpl::DescribeIO(void* describer)
{
    Result<void> prepared = g_prepareHelperClassHook.load(std::memory_order_acquire)(describer, Int(sizeof(String)));
    if (!prepared)
        return prepared;
    Result<DataType> stringType = GetDataType(Id::FromLiteral("net.zelvo.interface.string"));
    if (!stringType)
        return stringType.GetError();
    return g_dataTypeHooks.describeElement.load(std::memory_order_acquire)(describer, "_uuid", stringType.GetValue(),
                                                                            0, 0);
}

Result<String> UuidImpl::CreateUuidString()
{
    UChar bytes[UUID_BYTES];
    if (!Generate(bytes))
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    Char text[UUID_TEXT_LENGTH + 1];
    WriteText(bytes, text);
    String result;
    Result<void> set = result.SetCString(text, UUID_TEXT_LENGTH);
    if (!set)
        return set.GetError();
    return result;
}

Result<void> UuidImpl::CreateUuid(UChar* bytes)
{
    if (!bytes)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (!Generate(bytes))
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    return OK;
}

// ---------------------------------------------------------------------------------------------------------
// The handle
// ---------------------------------------------------------------------------------------------------------

Uuid Uuid::Adopt(UuidImpl* record)
{
    if (record)
        SetReferenceCountWord(record, REFERENCE_ONE);
    Uuid result;
    result.PrivateAdopt(record);
    return result;
}

Uuid Uuid::Create(const SourceLocation& location)
{
    return Adopt(UuidInterface::Alloc(location));
}

Uuid Uuid::FromString(const String& text, const SourceLocation& location)
{
    return Adopt(UuidInterface::AllocFromString(location, text));
}

Uuid Uuid::FromBytes(const UChar* bytes, Int length, const SourceLocation& location)
{
    return Adopt(UuidInterface::AllocFromBytes(location, bytes, length));
}

const UuidImpl* Uuid::Read() const
{
    return Get() ? Get() : &NilObject();
}

UuidImpl* Uuid::Write()
{
    UuidImpl* record = Get();
    if (record && !IsShared(record))
        return record;
    Uuid copy = Adopt(UuidInterface::AllocCopy(ZELVO_SOURCE_LOCATION, *this));
    if (!copy)
        return nullptr;
    *this = std::move(copy);
    return Get();
}

Result<void> Uuid::CreateId()
{
    UuidImpl* record = Write();
    if (!record)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return UuidInterface::CreateId(record);
}

Result<void> Uuid::Set(const String& text)
{
    UuidImpl* record = Write();
    if (!record)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return UuidInterface::SetString(record, text);
}

Result<void> Uuid::Set(const UChar* bytes, Int length)
{
    UuidImpl* record = Write();
    if (!record)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return UuidInterface::SetBytes(record, bytes, length);
}

// ---------------------------------------------------------------------------------------------------------
// The data type of the values
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr VALUEKIND UUID_VALUEKIND = VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS |
                                     VALUEKIND::ABSTRACT | VALUEKIND::ORDERED;

constexpr DataTypeImpl UninitializedRecord()
{
    DataTypeImpl record{};
    record._id = Id::FromLiteral("uninitialized");
    return record;
}

constinit StaticDataTypeStorage g_uuidType{
    {0, 0}, MarkedWithSourceName(UninitializedRecord()), UUID_TYPE_NAME, &g_kernelModule};

const UuidImpl* UuidOf(const void* value)
{
    return static_cast<const UuidImpl*>(value);
}

void ReleaseUuidInstance(const DataTypeImpl*, const void* instance)
{
    if (instance && ReleaseReference(instance))
        UuidInterface::Free(const_cast<UuidImpl*>(UuidOf(instance)));
}

String UuidValueToString(const DataTypeImpl*, const void* value, const FormatStatement* format)
{
    return UuidInterface::ToString(UuidOf(value), format);
}

Bool UuidValuesEqual(const DataTypeImpl*, const void* a, const void* b, EQUALITY)
{
    return UuidInterface::Compare(UuidOf(a), UuidOf(b)) == 0;
}

COMPARERESULT CompareUuidValues(const DataTypeImpl*, const void* a, const void* b)
{
    return COMPARERESULT(UuidInterface::Compare(UuidOf(a), UuidOf(b)));
}

UInt UuidValueHashCode(const DataTypeImpl*, const void* value)
{
    return UInt(UuidInterface::GetHashCode(UuidOf(value)));
}

UniqueHash UuidValueUniqueHashCode(const DataTypeImpl*, const void* value)
{
    return UuidInterface::GetUniqueHashCode(UuidOf(value));
}

Result<void> DescribeUuidType(const DataTypeImpl*, void* describer)
{
    return UuidInterface::DescribeIO(describer);
}

Result<void*> NewUuidInstance(const DataTypeImpl*)
{
    UuidImpl* record = UuidInterface::Alloc(ZELVO_SOURCE_LOCATION);
    if (!record)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // An instance carries one reference, its maker's.
    SetReferenceCountWord(record, REFERENCE_ONE);
    return static_cast<void*>(record);
}

constexpr HandleTypeOperations UUID_TYPE_OPERATIONS{&ReleaseUuidInstance,  &UuidValueToString,
                                                    &UuidValuesEqual,      &CompareUuidValues,
                                                    &UuidValueHashCode,    &UuidValueUniqueHashCode,
                                                    &DescribeUuidType,     &NewUuidInstance};

Result<void> MakeUuidType(void* staticDataType, const EntityBase& declaration, UInt64 first, UInt64 second)
{
    return MakeHandleDataType(*static_cast<DataTypeImpl*>(staticDataType), declaration, first, second, UUID_VALUEKIND,
                              UUID_TYPE_OPERATIONS);
}

void DestructUuidType()
{
    DataTypeImpl::DestructStatic(g_uuidType.Get());
}

// The unit's initialization: the data type, when its maker could not enter it yet.
Result<void> InitUuidUnit()
{
    if (g_uuidType.Get()._valueKind != UUID_VALUEKIND)
        return OK;
    return PrivateRegisterDataTypeOnce(g_uuidType.Get(), false);
}

} // namespace

const DataTypeImpl* UuidType()
{
    return &g_uuidType.Get();
}

#define ZELVO_DETAIL_FILL_UUID_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &UuidImpl::NAME;
void FillUuidMethodTable(UuidInterface::MTable& table)
{
    ZELVO_UUID_METHODS(ZELVO_DETAIL_FILL_UUID_SLOT)
}
#undef ZELVO_DETAIL_FILL_UUID_SLOT

constinit ImplementationDefinition g_uuidImplementation{};

// The registry the data type is entered into.
ZELVO_DECLARATION_REGISTER(g_uuidDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");

ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_uuidImplementation, UuidInterface::_record, ::zelvoFileRegistration.unit, __FILE__, 0);
    g_uuidImplementation._implementationName = "UuidImpl";
    g_uuidImplementation._filler = &detail::FillMethodTable<UuidInterface, &FillUuidMethodTable>;
    g_uuidImplementation._makeDataType = &MakeUuidType; g_uuidImplementation._staticDataType = &g_uuidType.Get())

static AtBinaryExit g_destructUuidType{&DestructUuidType};

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitUuidUnit, nullptr,
                      {zelvo::g_uuidDataTypeRegistry, "zelvo/registrybase.h"})
