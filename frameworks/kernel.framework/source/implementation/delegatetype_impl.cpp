// Delegate types of the data type library: one DelegateTypeImpl per signature (return type and parameter types),
// kept in the delegate-type set; the call of a delegate through its type; delegate values around a heap block
// that holds the callable, with the block manager that copies, moves and destroys them; and the signature of a
// delegate type.
#include <cstring>
#include <new>
#include <utility>

#include "zelvo/basearray.h"
#include "zelvo/corehooks.h"
#include "zelvo/datatypelib.h"
#include "zelvo/entityreference.h"
#include "zelvo/errorbase.h"
#include "zelvo/formatargs.h"
#include "zelvo/hashmap.h"
#include "zelvo/madetypes.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/parametric_type.h"
#include "zelvo/refcount.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

// The base of every delegate type (its size, alignment and operations).
ZELVO_DECLARATION_REGISTER(g_delegateBaseDeclaration, DATATYPE, "net.zelvo.datatype.delegatebase");

namespace
{

SourceLocation Here(Int line)
{
    return SourceLocation{__FILE__, line, nullptr};
}

Error IllegalArgument(const Char* condition, Int line)
{
    return IllegalArgumentCondition(Here(line), condition);
}

constexpr Id DELEGATE_BASE_ID = Id::FromLiteral("net.zelvo.datatype.delegatebase");
// The getter of the return type hands out a reference, so it needs an object that outlives the
// call for the case without an answer.
const DataType g_noType;

// ---------------------------------------------------------------------------------------------------------
// The set
// ---------------------------------------------------------------------------------------------------------

constinit detail::MadeTypeSet<1024> g_delegateTypes;

// The set deals in DataTypeImpl pointers. The cast back relies on _type standing at the very start
// of DelegateTypeImpl.
DelegateTypeImpl& AsDelegate(DataTypeImpl* type)
{
    return *reinterpret_cast<DelegateTypeImpl*>(type);
}

// The set chains its entries through a field in the records themselves; this tells it where that
// field is.
DataTypeImpl** DelegateLink(DataTypeImpl* type)
{
    return &AsDelegate(type)._link;
}

// Hashes the addresses of the type records, not their names, which fits SignatureMatches, where
// types are equal when their records are the same. Without parameters the sequence stays 0 and the
// result is the return type's hash times the multiplier, plus 1.
UInt64 SignatureHash(const DataTypeImpl* returnType, Block<const DataType> parameterTypes)
{
    UInt64 sequence = 0;
    for (const DataType& parameter : parameterTypes)
        sequence = CombineHash(sequence, PointerHash(parameter.GetPointer()));
    return PointerHash(returnType) * HASH_FOLD_MULTIPLIER + sequence + 1;
}

Bool SignatureMatches(const DataTypeImpl* candidate, UInt64 hash, const DataTypeImpl* returnType,
                      Block<const DataType> parameterTypes)
{
    const DelegateTypeImpl& type = *reinterpret_cast<const DelegateTypeImpl*>(candidate);
    // The cheap test first; a different hash rules the candidate out, while an equal one still
    // needs the full comparison.
    if (type._hash != hash)
        return false;
    const TypeArguments* arguments = type._type.GetTypeArguments();
    Int n = parameterTypes.GetCount();
    // The type arguments hold the return type at 0 and the parameters after it. For R(A,B) the
    // count is 3, with R at 0, A at 1 and B at 2.
    if (!arguments || arguments->_count != n + 1)
        return false;
    const Member* members = arguments->GetMembers();
    if (members[0].type.GetPointer() != returnType)
        return false;
    for (Int i = n; i >= 1; --i)
    {
        // Member i belongs to parameter i - 1, because of the return type in front.
        if (members[i].type.GetPointer() != parameterTypes[i - 1].GetPointer())
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

DelegateTypeImpl* AllocDelegateType(UInt64 hash, DelegateInvoker invoker, UInt64 userWord)
{
    SourceLocation location = Here(__LINE__);
    void* block = HookAlloc(Int(sizeof(DelegateTypeImpl)), true, &location);
    if (!block)
        return nullptr;
    auto* type = static_cast<DelegateTypeImpl*>(block);
    new (&type->_type) DataTypeImpl{};
    type->_type._id = UNINITIALIZED_TYPE_ID;
    type->_invoker = invoker;
    type->_userWord = userWord;
    type->_parameters = nullptr;
    type->_parameterCount = 0;
    type->_parameterCapacity = 0;
    type->_link = nullptr;
    type->_hash = hash;
    // Starts with one reference, the one that GetDelegateTypeImpl hands to its caller through
    // Adopt in the end.
    SetReferenceCountWord(type, REFERENCE_ONE);
    return type;
}

void DestroyDelegateType(DelegateTypeImpl* type)
{
    DelegateTypeImpl::ReleaseContent(*type);
    HookFree(type);
}

Bool AppendText(BaseArray<Char>& text, const Char* zeroTerminated)
{
    return AppendBytes(text, zeroTerminated, Int(std::strlen(zeroTerminated)));
}

// "R(A,B)"; "R()" without parameters.
Bool BuildSignatureId(BaseArray<Char>& text, const DataTypeImpl& returnType, Block<const DataType> parameterTypes)
{
    if (!AppendText(text, DataTypeImpl::NameOf(&returnType)) || !text.Append('('))
        return false;
    for (const DataType& parameter : parameterTypes)
    {
        if (!AppendText(text, DataTypeImpl::NameOf(parameter.GetPointer())) || !text.Append(','))
            return false;
    }
    if (parameterTypes.GetCount() > 0)
    {
        // Each parameter was followed by a comma, so the last one is overwritten: "R(A,B," becomes
        // "R(A,B)". Without parameters the text is "R(" and there is no comma to replace, so the
        // parenthesis is appended.
        text.GetLast() = ')';
        return true;
    }
    return text.Append(')') != nullptr;
}

// The delegate base: the bound declaration, else the registered type of its id.
Result<DataType> GetDelegateBaseType()
{
    void* value = g_delegateBaseDeclaration.LoadReference();
    // A declaration not bound yet is resolved on demand, except when the object system has
    // stopped.
    if (!value && GetObjectSystemState() != Int32(OBJECT_SYSTEM_STATE::STOPPED))
        value = EntityReference::ResolveValue(g_delegateBaseDeclaration, nullptr);
    const DataType* handle = static_cast<const DataType*>(value);
    // An empty handle or the invalid type record doesn't count as bound; the lookup by id then
    // decides and also supplies the error.
    if (handle && *handle && handle->GetPointer() != &GetInvalidTypeRecord())
        return *handle;
    return GetDataType(DELEGATE_BASE_ID);
}

// A message with the type's text in place of "@" and the counts; the UTF-8 text, zero-terminated.
Bool FormatMessage(BaseArray<Char>& text, FormattedString* formatted)
{
    String message = FormattedStringToString(formatted);
    // Callers pass the first character on as a C string, hence the zero at the end. False means
    // the text couldn't be built, which they report as out of memory.
    return message.GetCString(text) && text.Append(0);
}

// ---------------------------------------------------------------------------------------------------------
// The block manager of delegate values
// ---------------------------------------------------------------------------------------------------------

DelegateBlock* ReadBlock(const DelegateBase* value)
{
    DelegateBlock* block;
    // The delegate's storage is raw bytes that hold a single pointer to the heap block; copying
    // the bytes reads it without treating the storage as a pointer object. Null means that there
    // is no block.
    std::memcpy(&block, value->GetStorage(), sizeof(block));
    return block;
}

void WriteBlock(DelegateBase* value, DelegateBlock* block)
{
    std::memcpy(value->GetStorage(), &block, sizeof(block));
}

void FreeBlock(DelegateBlock* block)
{
    // The memory comes from HookAlloc, so the destructor, which lets go of the type and the
    // callable, is run by hand before the memory is given back.
    block->~DelegateBlock();
    HookFree(block);
}

DelegateBlock* NewBlock(const DataType& type)
{
    SourceLocation location = Here(__LINE__);
    void* memory = HookAlloc(Int(sizeof(DelegateBlock)), false, &location);
    if (!memory)
        return nullptr;
    // The callable starts out empty; the caller fills it in, by copy in ManageBlock or by move in
    // CreateDelegateImpl.
    return new (memory) DelegateBlock{type, {}};
}

// Each delegate value owns its block alone: a copy gets a new block, a move hands the block over.
// The address of this function also marks a value as one of this kind, see GetDelegateBlock.
Bool ManageBlock(DelegateBase* target, DelegateBase* source, DELEGATE_OPERATION operation)
{
    switch (operation)
    {
    case DELEGATE_OPERATION::DESTROY:
        if (DelegateBlock* block = ReadBlock(target))
            FreeBlock(block);
        // With the pointer cleared, a second destroy finds no block and frees nothing.
        WriteBlock(target, nullptr);
        return true;
    case DELEGATE_OPERATION::COPY:
    {
        DelegateBlock* from = ReadBlock(source);
        DelegateBlock* copy = nullptr;
        if (from)
        {
            copy = NewBlock(from->type);
            if (!copy)
                return false;
            if (!copy->callable.CopyFrom(from->callable))
            {
                // The half-made block is freed here, since the target's storage hasn't been
                // written yet and nothing else refers to it.
                FreeBlock(copy);
                return false;
            }
        }
        WriteBlock(target, copy);
        // The value's object pointer refers to its own storage. It has to be aimed at the
        // target's, or the copy would call through the storage of the source.
        target->PrivateSetObject(target->GetStorage());
        return true;
    }
    case DELEGATE_OPERATION::MOVE:
        // The block changes hands: the source must not free it any more.
        WriteBlock(target, ReadBlock(source));
        WriteBlock(source, nullptr);
        target->PrivateSetObject(target->GetStorage());
        return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Delegate types
// ---------------------------------------------------------------------------------------------------------

DelegateTypeImpl* DelegateTypeImpl::From(const DataTypeImpl* type)
{
    // The kind alone isn't enough for the cast: const-qualified and parametric types are turned
    // away too. Callers that accept const delegate types strip the qualifier first.
    if (!type || !type->HasKind(VALUEKIND::DELEGATE) || type->HasKind(VALUEKIND::CONST_QUALIFIED) ||
        type->_parametricType)
        return nullptr;
    return reinterpret_cast<DelegateTypeImpl*>(const_cast<DataTypeImpl*>(type));
}

void DelegateTypeImpl::ReleaseContent(DelegateTypeImpl& type)
{
    DataTypeImpl::FreeDefaultValue(type._type);
    if (type._parameters)
    {
        // Releases just the elements counted so far, which may be fewer than the capacity while
        // the array is still being filled.
        ReleaseDataTypeArray(type._parameters, type._parameterCount);
        HookFree(std::exchange(type._parameters, nullptr));
    }
    type._parameterCount = 0;
    type._parameterCapacity = 0;
    DataTypeImpl::DestructStatic(type._type);
}

void DelegateTypeImpl::DrainSet(void (*leaking)(DataTypeImpl* type))
{
    g_delegateTypes.Drain(&DelegateLink,
                          [leaking](DataTypeImpl* type)
                          {
                              // A type still referenced goes to the callback and isn't destroyed
                              // here. Without a callback, it is destroyed whatever its count.
                              if (ReferenceCountWord(type) >= REFERENCE_ONE && leaking)
                                  leaking(type);
                              else
                                  DestroyDelegateType(&AsDelegate(type));
                          });
}

MadeTypeSetInfo DelegateTypeImpl::GetSetInfo()
{
    return g_delegateTypes.GetInfo(&DelegateLink);
}

// Looks the signature up first and builds a record only if there is none. The invoker and the user
// word aren't part of the key: for a known signature the existing type is returned with the ones
// it was created with.
Result<DataType> GetDelegateTypeImpl(const DataType& returnType, Block<const DataType> parameterTypes,
                                     const void* invoker, UInt64 userWord)
{
    if (!invoker)
        return IllegalArgument("function", __LINE__);
    if (!returnType)
        return IllegalArgument("_type", __LINE__);
    Int n = parameterTypes.GetCount();
    if (n < 0 || (n > 0 && !parameterTypes.GetFirst()))
        return IllegalArgument("_types", __LINE__);
    for (const DataType& parameter : parameterTypes)
    {
        if (!parameter)
            return IllegalArgument("_types[i]", __LINE__);
    }
    const DataTypeImpl* result = returnType.GetPointer();
    UInt64 hash = SignatureHash(result, parameterTypes);
    auto matches = [&](const DataTypeImpl* candidate)
    { return SignatureMatches(candidate, hash, result, parameterTypes); };
    if (DataTypeImpl* found = g_delegateTypes.Find(hash, &DelegateLink, matches))
        return DataType(found);

    auto call = reinterpret_cast<DelegateInvoker>(const_cast<void*>(invoker));
    DelegateTypeImpl* type = AllocDelegateType(hash, call, userWord);
    if (!type)
        return CreateOutOfMemoryError(Here(__LINE__));
    if (n > 0)
    {
        SourceLocation location = Here(__LINE__);
        // The bound on n keeps the multiplication from overflowing; a larger count is treated like
        // a failed allocation.
        void* storage = n < (Int(1) << 40) ? HookAlloc(n * Int(sizeof(DataType)), true, &location) : nullptr;
        if (!storage)
        {
            DestroyDelegateType(type);
            return CreateOutOfMemoryError(Here(__LINE__));
        }
        type->_parameters = static_cast<DataType*>(storage);
        type->_parameterCapacity = n;
        for (Int i = 0; i < n; ++i)
        {
            new (&type->_parameters[i]) DataType(parameterTypes[i]);
            // The count follows each constructed element, so it always matches what ReleaseContent
            // would have to release.
            type->_parameterCount = i + 1;
        }
    }

    BaseArray<Char> text;
    Id id{};
    if (!BuildSignatureId(text, *result, parameterTypes) || !Id::Init(id, text.GetFirst(), text.GetCount(), true))
    {
        DestroyDelegateType(type);
        return CreateOutOfMemoryError(Here(__LINE__));
    }
    Result<DataType> base = GetDelegateBaseType();
    // A successful lookup that returns an empty type is a failure too; it is reported as an
    // unregistered type.
    if (!base || !base.GetValue())
    {
        Id::ReleaseText(id);
        DestroyDelegateType(type);
        if (!base)
            return base.GetError();
        return CreateUnregisteredDataTypeError(Here(__LINE__), DELEGATE_BASE_ID);
    }
    InitDataTypeFromUnderlying(type->_type, *base.GetValue(), id, VALUEKIND::DELEGATE, VALUEKIND::NONE);
    // The id was needed only to initialise the record, so its text is released here; the failure
    // path above has to do the same.
    Id::ReleaseText(id);

    Result<TypeArguments*> made = DataTypeLib::CreateTypeArguments(n + 1);
    if (!made)
    {
        DestroyDelegateType(type);
        return CreateOutOfMemoryError(Here(__LINE__));
    }
    TypeArguments* arguments = made.GetValue();
    Member* members = arguments->GetMembers();
    // The return type goes first and parameter i to i + 1, the layout that SignatureMatches, the
    // invocation and the return type getter rely on.
    members[0].type = returnType;
    for (Int i = 0; i < n; ++i)
        members[i + 1].type = parameterTypes[i];
    if (!DataTypeLib::FinalizeTypeArguments(arguments))
    {
        // The arguments don't belong to the record before SetTypeArguments, so destroying the
        // record wouldn't release them.
        ReleaseTypeArguments(arguments);
        DestroyDelegateType(type);
        return CreateOutOfMemoryError(Here(__LINE__));
    }
    DataTypeImpl::SetTypeArguments(type->_type, arguments);

    // The record enters the set when it is complete, because others can find it from then on. The
    // match function goes along since an equal type may have been inserted after the search above.
    DataTypeImpl* inserted = g_delegateTypes.Insert(&type->_type, hash, &DelegateLink, matches);
    if (!inserted)
    {
        DestroyDelegateType(type);
        return CreateOutOfMemoryError(Here(__LINE__));
    }
    // Another record for the same signature was there first. Ours is dropped, so that one
    // signature keeps one record and types can be compared by address.
    if (inserted != &type->_type)
    {
        DestroyDelegateType(type);
        return DataType(inserted);
    }
    return DataType::Adopt(inserted);
}

// Unwraps the results and passes the plain types on. The first error ends the work, with the
// return type looked at before the parameters, which go in order.
Result<DataType> GetDelegateTypeFromResultsImpl(const Result<DataType>& returnType,
                                                Block<const Result<DataType>> parameterTypes, const void* invoker,
                                                UInt64 userWord)
{
    if (!returnType)
        return returnType.GetError();
    if (parameterTypes.GetCount() > 0 && !parameterTypes.GetFirst())
        return IllegalArgument("_types", __LINE__);
    BaseArray<DataType> types;
    for (const Result<DataType>& parameter : parameterTypes)
    {
        if (!parameter)
            return parameter.GetError();
        if (!types.Append(parameter.GetValue()))
            return CreateOutOfMemoryError(Here(__LINE__));
    }
    return DataTypeLib::GetDelegateType(returnType.GetValue(),
                                        static_cast<const BaseArray<DataType>&>(types).GetBlock(), invoker, userWord);
}

// Checks the shape of the call before the invoker runs. Just the number of arguments is compared,
// so the caller has to make sure that each pointer refers to a value of the right type.
Result<void> InvokeDelegateImpl(const DataType& type, const void* delegate, void* result, Block<void* const> arguments)
{
    const DelegateTypeImpl* d = DelegateTypeImpl::From(StripConstQualifiers(type.GetPointer()));
    const TypeArguments* signature = d ? d->_type.GetTypeArguments() : nullptr;
    if (!signature || signature->_count < 1 || !d->_invoker)
        return IllegalArgument("type is a delegate type", __LINE__);
    // The return type is one of the members: a delegate with two parameters has a count of 3 and
    // expects 2 arguments.
    Int n = signature->_count - 1;
    if (arguments.GetCount() != n)
    {
        BaseArray<Char> text;
        if (!FormatMessage(text, FormatText("Delegate @ expects @ arguments, but @ arguments provided.", type, n,
                                            arguments.GetCount())))
            return CreateOutOfMemoryError(Here(__LINE__));
        return IllegalArgumentErrorWithMessage(Here(__LINE__), text.GetFirst());
    }
    const DataTypeImpl* returned = StripConstQualifiers(signature->GetMembers()[0].type.GetPointer());
    // A null result pointer is accepted for a void return type alone, where the invoker has
    // nothing to store.
    if (!result && !(returned && returned->HasKind(VALUEKIND::VOID_TYPE)))
    {
        BaseArray<Char> text;
        if (!FormatMessage(text, FormatText("nullptr provided for pointer to result value of delegate @.", type)))
            return CreateOutOfMemoryError(Here(__LINE__));
        return NullptrError::Create(Here(__LINE__), text.GetFirst());
    }
    d->_invoker(delegate, result, arguments);
    return OK;
}

// Consumes the callable despite the const pointer, which must refer to a DelegateBase. If one of
// the two tests fails, it is still intact. The block returned belongs to the caller.
Result<void*> CreateDelegateImpl(const DataType& type, const void* callable)
{
    if (!callable)
        return IllegalArgument("callable", __LINE__);
    if (!DelegateTypeImpl::From(StripConstQualifiers(type.GetPointer())))
        return IllegalArgument("type is a delegate type", __LINE__);
    // Moved out first, so that the caller's callable is empty whatever happens below.
    DelegateBase moved(std::move(*static_cast<DelegateBase*>(const_cast<void*>(callable))));
    DelegateBlock* block = NewBlock(type);
    if (!block)
        return CreateOutOfMemoryError(Here(__LINE__));
    block->callable = std::move(moved);
    return static_cast<void*>(block);
}

const DataType& GetDelegateReturnTypeImpl(const DataType& type)
{
    const DelegateTypeImpl* d = DelegateTypeImpl::From(StripConstQualifiers(type.GetPointer()));
    const TypeArguments* signature = d ? d->_type.GetTypeArguments() : nullptr;
    // Anything but a delegate type gives the empty type. Otherwise the reference points into the
    // type's own arguments and is good for as long as that type lives.
    if (!signature || signature->_count < 1)
        return g_noType;
    return signature->GetMembers()[0].type;
}

Block<const DataType> GetDelegateParameterTypesImpl(const DataType& type)
{
    const DelegateTypeImpl* d = DelegateTypeImpl::From(StripConstQualifiers(type.GetPointer()));
    return d ? d->GetParameterTypes() : Block<const DataType>();
}

// ---------------------------------------------------------------------------------------------------------
// Delegate values
// ---------------------------------------------------------------------------------------------------------

Result<void> CreateDelegateValue(DelegateBase& target, const DataType& type, DelegateBase& callable)
{
    // The old content goes first, so it isn't restored when the creation below fails.
    target.Destroy();
    Result<void*> made = DataTypeLib::CreateDelegate(type, &callable);
    if (!made)
        return made.GetError();
    const DelegateTypeImpl* d = DelegateTypeImpl::From(StripConstQualifiers(type.GetPointer()));
    auto* block = static_cast<DelegateBlock*>(made.GetValue());
    WriteBlock(&target, block);
    // Three parts make the value callable: the storage with the block pointer as its object, the
    // type's user word as the function to call, and ManageBlock for copies, moves and destruction.
    // The user word thus has to hold a function that finds the block through that storage.
    target.PrivateSet(target.GetStorage(), reinterpret_cast<DelegateBase::AnyFunction>(d ? d->_userWord : 0),
                      &ManageBlock);
    return OK;
}

DelegateBlock* GetDelegateBlock(const DelegateBase& value)
{
    // A delegate with another manager may keep something else in its storage, so the bytes are
    // read as a block pointer only after this test.
    if (value.GetManager() != &ManageBlock)
        return nullptr;
    return ReadBlock(&value);
}

} // namespace zelvo


ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr)
