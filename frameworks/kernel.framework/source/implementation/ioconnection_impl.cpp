// IO connections and directory iterators: the connection and browse interfaces with their references, the abstract
// connection base with its defaults (the copy through streams and the move built on copy and delete), the browse
// base, the stream copy with progress and the observable asked when a file cannot be opened for writing.
#include <atomic>
#include <iterator>

#include "implementation/iocall_p.h"
#include "zelvo/atomicref.h"
#include "zelvo/errorbase.h"
#include "zelvo/ioconnection.h"
#include "zelvo/ioerror.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"
#include "zelvo/system.h"

namespace zelvo
{

using iocall::Fn;
using iocall::NotImplemented;
using iocall::NullReturn;
using iocall::SelfOf;

// ---------------------------------------------------------------------------------------------------------
// The connection reference
// ---------------------------------------------------------------------------------------------------------

#define ZELVO_DETAIL_CONNECTION_CALL(NAME, ...)                                                                        \
    ZELVO_IO_CALL(IoConnectionInterface, NAME, GetPointer(), NullReturn() __VA_OPT__(, ) __VA_ARGS__)

// The slot must return a reference, so the fallback has to be an object that outlives the call;
// GetEmptyUrl() is that, where a local Url() would dangle. Callers get an empty Url and no error
// from a null reference.
const Url& IoConnectionRef::GetUrl() const
{
    ZELVO_IO_CALL(IoConnectionInterface, GetUrl, GetPointer(), GetEmptyUrl());
}
Result<IoBrowseRef> IoConnectionRef::GetBrowseIterator(Int flags) const
{
    // The macro expands to the return statements themselves, so a statement placed after it would
    // never run. The null error converts into whichever Result type the method returns.
    ZELVO_DETAIL_CONNECTION_CALL(GetBrowseIterator, flags);
}
Result<InputStreamRef> IoConnectionRef::OpenInputStream(OPENSTREAMFLAGS flags) const
{
    ZELVO_DETAIL_CONNECTION_CALL(OpenInputStream, flags);
}
Result<OutputStreamRef> IoConnectionRef::OpenOutputStream(OPENSTREAMFLAGS flags) const
{
    ZELVO_DETAIL_CONNECTION_CALL(OpenOutputStream, flags);
}
Result<InOutputStreamRef> IoConnectionRef::OpenInOutputStream(OPENSTREAMFLAGS flags) const
{
    ZELVO_DETAIL_CONNECTION_CALL(OpenInOutputStream, flags);
}
Result<Int64> IoConnectionRef::GetContentLength() const
{
    ZELVO_DETAIL_CONNECTION_CALL(GetContentLength);
}
// The answer is a plain enum with no room for an error, so ERRORSTATE stands for a null reference
// as well as for a class without the slot. Code that only compares with NONEXISTENT therefore
// treats such a connection as present.
IODETECT IoConnectionRef::IoDetect() const
{
    ZELVO_IO_CALL(IoConnectionInterface, IoDetect, GetPointer(), IODETECT::ERRORSTATE);
}
Result<IOATTRIBUTES> IoConnectionRef::IoGetAttributes() const
{
    ZELVO_DETAIL_CONNECTION_CALL(IoGetAttributes);
}
Result<void> IoConnectionRef::IoSetAttributes(IOATTRIBUTES values, IOATTRIBUTES mask) const
{
    ZELVO_DETAIL_CONNECTION_CALL(IoSetAttributes, values, mask);
}
Result<UniversalDateTime> IoConnectionRef::IoGetTime(IOTIMEMODE mode) const
{
    ZELVO_DETAIL_CONNECTION_CALL(IoGetTime, mode);
}
Result<void> IoConnectionRef::IoSetTime(IOTIMEMODE mode, const UniversalDateTime& time) const
{
    ZELVO_DETAIL_CONNECTION_CALL(IoSetTime, mode, time);
}
Result<void> IoConnectionRef::IoDelete(Bool removeWriteProtection) const
{
    ZELVO_DETAIL_CONNECTION_CALL(IoDelete, removeWriteProtection);
}
// The array is handed to the slot as a plain pointer, so ownership stays with the caller. Nothing
// here tests it for null; that is left to the class.
Result<void> IoConnectionRef::IoCreateDirectory(Bool createParents, BaseArray<Url>* created) const
{
    ZELVO_DETAIL_CONNECTION_CALL(IoCreateDirectory, createParents, created);
}
Result<void> IoConnectionRef::IoCopyFile(const Url& destination, Bool overwrite, Bool removeWriteProtection) const
{
    ZELVO_DETAIL_CONNECTION_CALL(IoCopyFile, destination, overwrite, removeWriteProtection);
}
Result<void> IoConnectionRef::IoCopyFileProgress(const Url& destination, Bool overwrite, Bool removeWriteProtection,
                                                 const CopyProgressDelegate& progress) const
{
    ZELVO_DETAIL_CONNECTION_CALL(IoCopyFileProgress, destination, overwrite, removeWriteProtection, progress);
}
Result<void> IoConnectionRef::IoMove(const Url& destination) const
{
    ZELVO_DETAIL_CONNECTION_CALL(IoMove, destination);
}
Result<void> IoConnectionRef::IoRename(const Url& destination) const
{
    ZELVO_DETAIL_CONNECTION_CALL(IoRename, destination);
}
// Both numbers travel back through the references. On a null object nothing writes to them, so
// check the result before reading them.
Result<void> IoConnectionRef::IoGetFreeVolumeSpace(Int64& available, Int64& total) const
{
    ZELVO_DETAIL_CONNECTION_CALL(IoGetFreeVolumeSpace, available, total);
}
Result<void> IoConnectionRef::IoShowInOS(IOSHOWINOSFLAGS flags) const
{
    ZELVO_DETAIL_CONNECTION_CALL(IoShowInOS, flags);
}

#undef ZELVO_DETAIL_CONNECTION_CALL

// ---------------------------------------------------------------------------------------------------------
// The stream copy
// ---------------------------------------------------------------------------------------------------------

Result<void> CopyStreamProgress(const InputStreamRef& input, const OutputStreamRef& output,
                                const CopyProgressDelegate& progress)
{
    // One block is 1,048,576 bytes. If reads fill the block, an input of 2,500,000 bytes goes over
    // as 1,048,576, 1,048,576 and 402,848 bytes, with progress at 1,048,576, 2,097,152 and
    // 2,500,000, and a further read of 0 ends the loop.
    constexpr Int BLOCK_SIZE = 1 << 20;
    Result<Int64> available = input.BytesAvailable();
    // The total is only information for the progress delegate. An input that cannot tell its
    // length is still copied, with -1 as the total, so a delegate must not divide by it unchecked.
    const Int64 total = available ? available.GetValue() : -1;
    Char* buffer = static_cast<Char*>(System::Alloc(BLOCK_SIZE, ZELVO_SOURCE_LOCATION));
    if (!buffer)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Int64 copied = 0;
    Result<void> result = OK;
    for (;;)
    {
        // The read may deliver less than a block without ending the copy; only a count of zero or
        // below does. An input that is empty from the start returns OK with no write and no
        // progress call.
        Result<Int64> read = input.ReadEOS(Block<Char>(buffer, BLOCK_SIZE));
        if (!read)
        {
            // Failures leave the loop by break instead of return, because the buffer is a raw
            // allocation that is freed once, below the loop.
            result = read.GetError();
            break;
        }
        if (read.GetValue() <= 0)
            break;
        // Only the bytes just read are written, since the rest of the buffer may hold data of an
        // earlier block. The count is bounded by BLOCK_SIZE, so narrowing it to Int loses nothing.
        result = output.Write(Block<const Char>(buffer, Int(read.GetValue())));
        if (!result)
            break;
        copied += read.GetValue();
        // The report follows the write, so it never counts a block whose write failed. An empty
        // delegate is allowed and skipped; BaseCopyFile passes one.
        if (progress)
            progress(copied, total);
    }
    // Neither stream is closed here, on success or on failure. That is the caller's task, and a
    // caller that needs to know the data arrived must also check the output's Close.
    System::Free(buffer);
    return result;
}

// ---------------------------------------------------------------------------------------------------------
// The defaults of the connection base
// ---------------------------------------------------------------------------------------------------------

namespace
{

Bool IsSameUrl(const Url& a, const Url& b)
{
    // The address test spares the comparison when both sides are the same object; otherwise two
    // separate Url objects that compare as equal count as the same.
    return &a == &b || a.Compare(b, URLCOMPARE::DEFAULT) == COMPARERESULT::EQUAL;
}

} // namespace

namespace IoConnectionDefaults
{

Result<void> IoCopyFileProgress(const IoConnectionRef& source, const Url& destination, Bool,
                                Bool removeWriteProtection, const CopyProgressDelegate& progress)
{
    const Url& sourceUrl = source.GetUrl();
    // This must come before any stream is opened: writing to the file being read could destroy its
    // content. Copying a file onto itself is thus a success that does nothing, unless the source
    // does not exist.
    if (IsSameUrl(destination, sourceUrl))
    {
        if (source.IoDetect() == IODETECT::NONEXISTENT)
            return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, sourceUrl, "Url does not exist.");
        return OK;
    }
    Result<IoConnectionRef> target = destination.OpenConnection();
    if (!target)
        return target.GetError();
    if (!target.GetValue())
        return NullReturn();
    // A reference into the Result above, not a new connection, so target has to stay alive for the
    // rest of the function.
    const IoConnectionRef& out = target.GetValue();
    // The source is opened before the destination, so a source that is missing or unreadable fails
    // while the destination has not yet been opened for writing.
    Result<InputStreamRef> input = source.OpenInputStream(OPENSTREAMFLAGS::NONE);
    if (!input)
        return input.GetError();
    // The flag is the only use of removeWriteProtection here; whether and how the protection goes
    // is up to the destination's class.
    Result<OutputStreamRef> output = out.OpenOutputStream(
        removeWriteProtection ? OPENSTREAMFLAGS::ASK_FOR_REMOVE_WRITE_PROTECTION : OPENSTREAMFLAGS::NONE);
    if (!output)
        return output.GetError();

    // From here on every way out closes what is still held and, unless the copy completed, deletes the destination.
    struct CleanUp
    {
        // These refer to the values inside the two Results above, so closing or resetting through
        // this struct acts on the same streams. Being declared after them, cleanUp is destroyed
        // first, while they still exist.
        InputStreamRef& input;
        OutputStreamRef& output;
        const Url& destination;
        Bool complete = false;
        // The caller's error is already stored in the return value when this runs, so the outcomes
        // of the cleanup are dropped and cannot replace it.
        ~CleanUp()
        {
            if (input)
                (void)input.Close();
            if (output)
                (void)output.Close();
            // Both streams are closed and let go before the delete, since some platforms refuse to
            // delete a file that is still open.
            input.Reset();
            output.Reset();
            if (!complete)
                (void)destination.IoDelete(false, false);
        }
    } cleanUp{input.GetValue(), output.GetValue(), destination};

    Result<void> copied = CopyStreamProgress(cleanUp.input, cleanUp.output, progress);
    if (!copied)
        return copied;
    // Closed by hand because buffered data may be written only now, and the destructor would
    // swallow the error. It also comes before the attributes and times are set, so that a late
    // write cannot alter the modified time again.
    Result<void> closed = cleanUp.output.Close();
    if (!closed)
        return closed;
    // An empty reference tells the destructor that this stream is done, which avoids a second
    // Close.
    cleanUp.output.Reset();
    // Attributes are carried over as far as possible: a source that cannot report them, or reports
    // NONE, leaves the destination's as they are, and a failure to set them does not fail the
    // copy.
    Result<IOATTRIBUTES> attributes = source.IoGetAttributes();
    if (attributes && attributes.GetValue() != IOATTRIBUTES::NONE)
        (void)out.IoSetAttributes(attributes.GetValue(), IOATTRIBUTES::MASK_ALL);
    // Each time is handled by itself. If the source knows only MODIFIED, the other two are skipped
    // and that one is still set; a destination that refuses a time does not fail the copy.
    for (IOTIMEMODE mode : {IOTIMEMODE::CREATED, IOTIMEMODE::ACCESSED, IOTIMEMODE::MODIFIED})
    {
        Result<UniversalDateTime> time = source.IoGetTime(mode);
        if (time)
            (void)out.IoSetTime(mode, time.GetValue());
    }
    // A failing close of the input fails the whole copy too: complete is still false, so the
    // destination is deleted although its data was written.
    closed = cleanUp.input.Close();
    if (!closed)
        return closed;
    cleanUp.input.Reset();
    // Has to remain the last step before the successful return, since an exit before it makes the
    // destructor delete the destination.
    cleanUp.complete = true;
    return OK;
}

// Works through the source's own slots, so a class that overrides IoCopyFile or IoDelete has its
// versions used. With the base's versions, the copy runs through BaseCopyFile,
// BaseCopyFileProgress and the stream copy.
Result<void> IoMove(const IoConnectionRef& source, const Url& destination)
{
    const Url& sourceUrl = source.GetUrl();
    // Any state but NONEXISTENT blocks the move, ERRORSTATE included. The same-Url case sits
    // inside this test, so moving an existing file onto itself returns OK, while a missing one
    // goes on to the copy, whose base version reports that the Url does not exist.
    if (destination.IoDetect() != IODETECT::NONEXISTENT)
    {
        if (IsSameUrl(destination, sourceUrl))
            return OK;
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, destination, "Destination file already exists.");
    }
    Result<void> copied = source.IoCopyFile(destination, false, false);
    if (!copied)
        return copied;
    // The source is deleted only after the copy has fully succeeded, so a failure up to this point
    // leaves it in place.
    Result<void> deleted = source.IoDelete(false);
    if (deleted)
        return OK;
    // The copy may be removed only while the source is known to be there. In any other state, such
    // as NONEXISTENT or ERRORSTATE, the copy could be the last one left, so it is kept and an
    // error is returned.
    if (source.IoDetect() == IODETECT::FILE)
    {
        // The copy is taken back; the move still fails with the delete's error, since nothing was moved.
        (void)destination.IoDelete(false, true);
        return deleted;
    }
    return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, sourceUrl, "Couldn't delete source file.");
}

} // namespace IoConnectionDefaults

namespace
{

IoConnectionRef ConnectionOf(void* at)
{
    // Turns the this-pointer of a slot function back into a reference, so that the defaults call
    // through the slots again and reach what a derived class overrides, not just the functions
    // below.
    return IoConnectionRef(ObjectRef::Share(SelfOf(at)));
}

// The functions from here on are slot entries: their first parameter is the adjusted this-pointer
// that ZELVO_IO_CALL passes, and the rest must match the slot's signature exactly, because Fn
// erases the type.
Result<IoBrowseRef> BaseBrowse(void*, Int)
{
    return NotImplemented();
}
Result<InputStreamRef> BaseOpenInput(void*, OPENSTREAMFLAGS)
{
    return NotImplemented();
}
Result<OutputStreamRef> BaseOpenOutput(void*, OPENSTREAMFLAGS)
{
    return NotImplemented();
}
Result<InOutputStreamRef> BaseOpenInOutput(void*, OPENSTREAMFLAGS)
{
    return NotImplemented();
}
Result<Int64> BaseContentLength(void*)
{
    return NotImplemented();
}
IODETECT BaseDetect(void*)
{
    // Same answer as the reference gives for a null object, so callers cannot tell the two apart.
    return IODETECT::ERRORSTATE;
}
Result<IOATTRIBUTES> BaseGetAttributes(void*)
{
    return NotImplemented();
}
Result<void> BaseSetAttributes(void*, IOATTRIBUTES, IOATTRIBUTES)
{
    return NotImplemented();
}
Result<UniversalDateTime> BaseGetTime(void*, IOTIMEMODE)
{
    return NotImplemented();
}
Result<void> BaseSetTime(void*, IOTIMEMODE, const UniversalDateTime&)
{
    return NotImplemented();
}
Result<void> BaseDelete(void*, Bool)
{
    return NotImplemented();
}
Result<void> BaseCreateDirectory(void*, Bool, BaseArray<Url>*)
{
    return NotImplemented();
}
Result<void> BaseCopyFile(void* at, const Url& destination, Bool overwrite, Bool removeWriteProtection)
{
    // Calls the progress slot through the reference, so a class that overrides only
    // IoCopyFileProgress gets IoCopyFile with it. Such an override must not call IoCopyFile on the
    // same object, or the two would call each other without end.
    return ConnectionOf(at).IoCopyFileProgress(destination, overwrite, removeWriteProtection, CopyProgressDelegate());
}
Result<void> BaseCopyFileProgress(void* at, const Url& destination, Bool overwrite, Bool removeWriteProtection,
                                  const CopyProgressDelegate& progress)
{
    return IoConnectionDefaults::IoCopyFileProgress(ConnectionOf(at), destination, overwrite, removeWriteProtection,
                                                    progress);
}
Result<void> BaseMove(void* at, const Url& destination)
{
    return IoConnectionDefaults::IoMove(ConnectionOf(at), destination);
}
Result<void> BaseRename(void*, const Url&)
{
    // Rename does not fall back to IoMove; a class that can rename has to supply this slot itself.
    return NotImplemented();
}
Result<void> BaseFreeVolumeSpace(void*, Int64&, Int64&)
{
    return NotImplemented();
}
Result<void> BaseShowInOS(void*, IOSHOWINOSFLAGS)
{
    return NotImplemented();
}

// The position in this table is the slot index, so entries must follow the interface's order. The
// first one, GetUrl, is null: FindSlot takes a null function for a missing slot, and the reference
// then answers the empty Url unless a derived class provides its own.
const void* const g_connectionBaseFunctions[] = {nullptr,
                                                 Fn(&BaseBrowse),
                                                 Fn(&BaseOpenInput),
                                                 Fn(&BaseOpenOutput),
                                                 Fn(&BaseOpenInOutput),
                                                 Fn(&BaseContentLength),
                                                 Fn(&BaseDetect),
                                                 Fn(&BaseGetAttributes),
                                                 Fn(&BaseSetAttributes),
                                                 Fn(&BaseGetTime),
                                                 Fn(&BaseSetTime),
                                                 Fn(&BaseDelete),
                                                 Fn(&BaseCreateDirectory),
                                                 Fn(&BaseCopyFile),
                                                 Fn(&BaseCopyFileProgress),
                                                 Fn(&BaseMove),
                                                 Fn(&BaseRename),
                                                 Fn(&BaseFreeVolumeSpace),
                                                 Fn(&BaseShowInOS)};
// Catches a slot added to the interface but not to the table. It compares the count only: two
// swapped entries still compile and would be called with the wrong signature.
static_assert(std::size(g_connectionBaseFunctions) == IoConnectionInterface::METHOD_COUNT);
const ComponentMethods g_connectionBaseMethods[] = {
    {&IoConnectionInterface::_declaration, g_connectionBaseFunctions, IoConnectionInterface::METHOD_COUNT}};
const EntityBase* const g_connectionBaseInterfaces[] = {&IoConnectionInterface::_declaration};

void SetupConnectionBase(ComponentDefinition& component)
{
    // The count 1 appears as an argument and as a template argument; both must match the arrays
    // above when an interface is added.
    SetComponentMethods(component, g_connectionBaseInterfaces, 1, &BindComponentMethods<g_connectionBaseMethods, 1>);
}

// ---------------------------------------------------------------------------------------------------------
// The browse base
// ---------------------------------------------------------------------------------------------------------

Result<void> BrowseInit(void*, const IoConnectionRef&, Int)
{
    return NotImplemented();
}
const Url& BrowseBasePath(const void*)
{
    return GetEmptyUrl();
}
// Serves both Reset and GetNext, which share a signature without further arguments, and so appears
// twice in the table below.
Result<void> BrowseNotImplemented(void*)
{
    return NotImplemented();
}
Bool BrowseHasEntry(const void*)
{
    // With no entry reported, a loop that tests HasEntry before reading ends without touching the
    // other slots.
    return false;
}
Url BrowseCurrentPath(const void*)
{
    return Url();
}
IOBROWSEFLAGS BrowseFlags(const void*)
{
    return IOBROWSEFLAGS::NONE;
}
Result<IOATTRIBUTES> BrowseAttributes(const void*)
{
    return NotImplemented();
}
Result<UniversalDateTime> BrowseTime(const void*, IOTIMEMODE)
{
    return NotImplemented();
}
Int64 BrowseSize(const void*)
{
    // A size of zero is valid for a real file, so -1 marks the size as unknown. The reference
    // gives the same value for a null object.
    return -1;
}
String BrowseExtraData(const void*)
{
    return String();
}

String BrowseToString(const void* at, const FormatStatement*)
{
    // Reading through a reference gives the derived class's paths instead of the empty defaults
    // above. With base path P and a current path named N the text is "IoBrowseRef[basePath=P,
    // currentPath=N]".
    IoBrowseRef self(ObjectRef::Share(SelfOf(at)));
    String text = StringFromCString("IoBrowseRef[basePath=");
    (void)text.Append(self.GetBasePath().ToString());
    (void)text.AppendUtf8(", currentPath=");
    (void)text.Append(self.GetCurrentPath().GetName());
    (void)text.AppendUtf8("]");
    // Results of the appends are ignored, so a failed one shortens the text instead of failing the
    // call. The format statement is not used.
    return text;
}

// Ordered by slot index like the connection table: Init, GetBasePath, Reset, GetNext, HasEntry and
// so on up to GetExtraData. The check below guards the count, not the order.
const void* const g_browseBaseFunctions[] = {
    Fn(&BrowseInit),  Fn(&BrowseBasePath),  Fn(&BrowseNotImplemented), Fn(&BrowseNotImplemented),
    Fn(&BrowseHasEntry), Fn(&BrowseCurrentPath), Fn(&BrowseFlags),   Fn(&BrowseAttributes),
    Fn(&BrowseTime),  Fn(&BrowseSize),      Fn(&BrowseExtraData)};
static_assert(std::size(g_browseBaseFunctions) == IoBrowseInterface::METHOD_COUNT);
const void* const g_browseObjectFunctions[] = {Fn(&BrowseToString)};
// This component fills two interfaces: one function for ObjectInterface, the text, and the full
// browse table. The interface list below names the same two, and SetupBrowseBase repeats the count
// 2 twice.
const ComponentMethods g_browseBaseMethods[] = {
    {&ObjectInterface::_declaration, g_browseObjectFunctions, 1},
    {&IoBrowseInterface::_declaration, g_browseBaseFunctions, IoBrowseInterface::METHOD_COUNT}};
const EntityBase* const g_browseBaseInterfaces[] = {&ObjectInterface::_declaration, &IoBrowseInterface::_declaration};

void SetupBrowseBase(ComponentDefinition& component)
{
    SetComponentMethods(component, g_browseBaseInterfaces, 2, &BindComponentMethods<g_browseBaseMethods, 2>);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The browse reference
// ---------------------------------------------------------------------------------------------------------

Result<void> IoBrowseRef::Init(const IoConnectionRef& connection, Int flags) const
{
    ZELVO_IO_CALL(IoBrowseInterface, Init, GetPointer(), NullReturn(), connection, flags);
}
const Url& IoBrowseRef::GetBasePath() const
{
    ZELVO_IO_CALL(IoBrowseInterface, GetBasePath, GetPointer(), GetEmptyUrl());
}
// The slot behind this method is Reset; the other forwarding methods of this reference carry their
// slot's name.
Result<void> IoBrowseRef::ResetIterator() const
{
    ZELVO_IO_CALL(IoBrowseInterface, Reset, GetPointer(), NullReturn());
}
Result<void> IoBrowseRef::GetNext() const
{
    ZELVO_IO_CALL(IoBrowseInterface, GetNext, GetPointer(), NullReturn());
}
// False can mean the end of the iteration or a null reference, so a caller that needs the
// difference has to test the reference first.
Bool IoBrowseRef::HasEntry() const
{
    ZELVO_IO_CALL(IoBrowseInterface, HasEntry, GetPointer(), false);
}
Url IoBrowseRef::GetCurrentPath() const
{
    ZELVO_IO_CALL(IoBrowseInterface, GetCurrentPath, GetPointer(), Url());
}
IOBROWSEFLAGS IoBrowseRef::IoGetFlags() const
{
    ZELVO_IO_CALL(IoBrowseInterface, IoGetFlags, GetPointer(), IOBROWSEFLAGS::NONE);
}
Result<IOATTRIBUTES> IoBrowseRef::IoGetAttributes() const
{
    ZELVO_IO_CALL(IoBrowseInterface, IoGetAttributes, GetPointer(), NullReturn());
}
Result<UniversalDateTime> IoBrowseRef::IoGetTime(IOTIMEMODE mode) const
{
    ZELVO_IO_CALL(IoBrowseInterface, IoGetTime, GetPointer(), NullReturn(), mode);
}
Int64 IoBrowseRef::GetSize() const
{
    ZELVO_IO_CALL(IoBrowseInterface, GetSize, GetPointer(), Int64(-1));
}
String IoBrowseRef::GetExtraData() const
{
    ZELVO_IO_CALL(IoBrowseInterface, GetExtraData, GetPointer(), String());
}
String IoBrowseRef::ToString() const
{
    // Goes through the held object, not a browse slot, because the text belongs to
    // ObjectInterface, where the browse base registers BrowseToString.
    return _object.ToString();
}

// ---------------------------------------------------------------------------------------------------------
// The observable of refused opens
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr Id OBSERVABLE_ERROR_OPEN_FILE_NAME = Id::FromLiteral("ObservableErrorOpenFileDelegate");
// The slot holds the observable and the pointer below its owner. Both start empty, are filled when
// the observable is first requested with create set, and are emptied by FreeConnectionUnit.
LockedRefSlot g_errorOpenFileSlot{0};
std::atomic<void*> g_errorOpenFileOwner{nullptr};

void FreeConnectionUnit()
{
    // The observable was created with the owner, so it is dropped before the owner is released.
    PrivateResetLazyObservable(g_errorOpenFileSlot);
    // The exchange takes the pointer out and leaves null in one step, so a second call cannot
    // release the same owner again.
    PrivateReleaseObject(g_errorOpenFileOwner.exchange(nullptr, std::memory_order_acq_rel));
}

} // namespace

ObservableRef IoConnectionBaseImpl::ObservableErrorOpenFile(Bool create)
{
    // Without create no owner is made or looked up, which lets code that only wants to notify ask
    // for the observable without bringing it into being.
    ObjectRef owner = create ? GetOrCreateObserverOwner(g_errorOpenFileOwner) : ObjectRef();
    // An owner that could not be made ends in a null reference, so callers have to test the result
    // even when they pass create.
    if (create && !owner)
        return ObservableRef();
    return GetLazyObservable(g_errorOpenFileSlot, owner, OBSERVABLE_ERROR_OPEN_FILE_NAME, create,
                             OBSERVABLE_COMBINER::BOOL_UNTIL_FALSE);
}

// Both interfaces name ObjectInterface as their base. The identifier string is repeated in the
// matching definition line, and the two must stay equal.
ZELVO_INTERFACE_DECLARE(IoConnectionInterface, "net.zelvo.interface.ioconnection", &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_ioConnectionInterfaceDefinition, IoConnectionInterface, "net.zelvo.interface.ioconnection", 0);
ZELVO_INTERFACE_DECLARE(IoBrowseInterface, "net.zelvo.interface.iobrowse", &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_ioBrowseInterfaceDefinition, IoBrowseInterface, "net.zelvo.interface.iobrowse", 0);
// The component and the class registered further down use the same identifier string, as does the
// browse pair; these are separate registrations, tied together by the component lists below.
ZELVO_COMPONENT_REGISTER(g_ioConnectionBaseComponent, "net.zelvo.class.ioconnectionbase", &SetupConnectionBase);
ZELVO_COMPONENT_REGISTER(g_ioBrowseBaseComponent, "net.zelvo.class.iobrowsebase", &SetupBrowseBase);

namespace
{
// The lists carry no count, so the closing null has to stay last. The connection base also
// includes the data dictionary component; the browse base consists of its own component alone.
ComponentDefinition* const g_connectionBaseClassComponents[] = {&g_dataDictionaryObjectComponent,
                                                                &g_ioConnectionBaseComponent, nullptr};
ComponentDefinition* const g_browseBaseClassComponents[] = {&g_ioBrowseBaseComponent, nullptr};
} // namespace

// Registered as ABSTRACT, while the browse base below is NORMAL: the connection base leaves GetUrl
// empty, whereas each slot of the browse base has a function.
ZELVO_CLASS_REGISTER(g_ioConnectionBaseClassDefinition, "net.zelvo.class.ioconnectionbase", CLASS_KIND::ABSTRACT,
                     g_connectionBaseClassComponents);
ZELVO_CLASS_REGISTER(g_ioBrowseBaseClassDefinition, "net.zelvo.class.iobrowsebase", CLASS_KIND::NORMAL,
                     g_browseBaseClassComponents);

} // namespace zelvo

// Stands outside the namespace, hence the qualified names. There is no start function, as the
// observable is made on demand; only the freeing of its slot and owner is registered.
ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, &zelvo::FreeConnectionUnit,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
