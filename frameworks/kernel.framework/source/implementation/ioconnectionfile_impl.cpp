// The connection of "file" Urls: the connection base with the file-system operations of the POSIX layer for
// detection, attributes, times, deletion, folders (with their parents), copies, moves, renames and volume space,
// and the RAM-disk redirect of the reading operations; the three file streams over the connection's file stream
// state; showing or opening the file through the desktop programs; folder listings by the file iterator.
#include <atomic>
#include <iterator>

#include "sys_posix/zelvo/posix_browse_files.h"
#include "sys_posix/zelvo/posix_error.h"
#include "sys_posix/zelvo/posix_fileio.h"
#include "zelvo/componentobject.h"
#include "zelvo/errorbase.h"
#include "zelvo/errortypes.h"
#include "zelvo/ioconnectionfile.h"
#include "zelvo/ioerror.h"
#include "zelvo/iofilestream.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/registrybase.h"
#include "zelvo/streamconversion.h"

namespace zelvo
{

// Serves file Urls through registered components whose functions get a pointer to their
// component's data and are called through tables of plain function pointers. Opening a connection
// stores the Url both in the connection and in its stream state, and may attach a second
// connection found by the RAM-disk hook; detection, listing, reading and copying then forward to
// that one, while writing, deleting and renaming act on the original Url. A stream holds a counted
// reference to its connection and a raw pointer to the state inside it, so the streams of one
// connection share one position. The unit's start installs the notification for refused opens and
// its end removes it.
ZELVO_ATTRIBUTE_ID_REGISTER(g_urlFlagNoRamDiskRedirect, "net.zelvo.urlflags.noramdiskredirect");

namespace
{

// Null until SetRamDiskRedirectHook stores a hook. It is atomic because connections may be opened
// on one thread while another sets the hook.
std::atomic<RamDiskRedirectHook> g_ramDiskRedirectHook{nullptr};

// Brings functions of different signatures to one pointer type so that they fit in one table. The
// signature is lost here, so the compiler cannot notice an entry that does not match the interface
// method at its position.
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

// The data behind the "at" pointer of the File functions. self has to stay the first member,
// because SetupFileConnection gives 0 as the offset of the self pointer.
struct FileConnectionData
{
    void* self = nullptr;
    // A second copy lives in state.url; both are set together when the connection is made.
    Url url;
    // Empty unless a redirect target was found when the connection was made. The choice is made
    // once, so a file that appears on or leaves the RAM disk later does not change it.
    IoConnectionRef redirect;
    // The file of the streams this connection opened.
    FileStreamState state;
};

const IoConnectionRef& RedirectOf(const void* at)
{
    return static_cast<const FileConnectionData*>(at)->redirect;
}

const Url& UrlOf(const void* at)
{
    return static_cast<const FileConnectionData*>(at)->url;
}

// Makes a counted reference from the raw self pointer, so that whoever receives it keeps the
// connection, and with it the Url and the stream state, alive.
IoConnectionRef ConnectionOf(const void* at)
{
    return IoConnectionRef(ObjectRef::Share(static_cast<const FileConnectionData*>(at)->self));
}

// The address test comes first because a Url is equal to itself without a full comparison.
Bool IsSameUrl(const Url& a, const Url& b)
{
    return &a == &b || a.Compare(b, URLCOMPARE::DEFAULT) == COMPARERESULT::EQUAL;
}

const Url& FileGetUrl(const void* at)
{
    return UrlOf(at);
}

Result<IoBrowseRef> FileBrowse(void* at, Int flags)
{
    if (const IoConnectionRef& redirect = RedirectOf(at))
        return redirect.GetBrowseIterator(flags);
    // The iterator receives a counted reference to the connection and not the bare data pointer.
    return CreateFileBrowse(ConnectionOf(at), flags);
}

// Declared early because the three open functions need it, while its body needs the stream
// components that are registered further down.
Result<ObjectRef> OpenFileStream(void* at, Int32 mode, OPENSTREAMFLAGS flags);

Result<InputStreamRef> FileOpenInput(void* at, OPENSTREAMFLAGS flags)
{
    // Only pure reading follows the redirect. The output and in/out variants below open the
    // original Url, so that written bytes arrive there.
    if (const IoConnectionRef& redirect = RedirectOf(at))
        return redirect.OpenInputStream(flags);
    Result<ObjectRef> stream = OpenFileStream(at, FILESTREAM_MODE_READ, flags);
    if (!stream)
        return stream.GetError();
    // The generic object reference is moved, not copied, into the typed one, so the stream's count
    // stays as it is.
    return InputStreamRef(std::move(stream.GetValue()));
}

Result<OutputStreamRef> FileOpenOutput(void* at, OPENSTREAMFLAGS flags)
{
    Result<ObjectRef> stream = OpenFileStream(at, FILESTREAM_MODE_WRITE, flags);
    if (!stream)
        return stream.GetError();
    return OutputStreamRef(std::move(stream.GetValue()));
}

Result<InOutputStreamRef> FileOpenInOutput(void* at, OPENSTREAMFLAGS flags)
{
    Result<ObjectRef> stream = OpenFileStream(at, FILESTREAM_MODE_READWRITE, flags);
    if (!stream)
        return stream.GetError();
    return InOutputStreamRef(std::move(stream.GetValue()));
}

// Finds the length by opening an input stream and asking what is left to read before anything has
// been consumed. A file of 500 bytes at position 0 gives 500 - 0 = 500.
Result<Int64> FileContentLength(void* at)
{
    if (const IoConnectionRef& redirect = RedirectOf(at))
        return redirect.GetContentLength();
    // The open goes through the connection's interface and so uses the stream state of this
    // connection, like a stream opened by a caller.
    Result<InputStreamRef> input = ConnectionOf(at).OpenInputStream(OPENSTREAMFLAGS::NONE);
    if (!input)
        return input.GetError();
    // The number has to be taken while the stream is open. The result of the close is ignored,
    // since the length is already known by then.
    Result<Int64> length = input.GetValue().BytesAvailable();
    (void)input.GetValue().Close();
    return length;
}

IODETECT FileDetect(void* at)
{
    if (const IoConnectionRef& redirect = RedirectOf(at))
        return redirect.IoDetect();
    Result<IODETECT> detected = SysDetect(UrlOf(at));
    if (detected)
        return detected.GetValue();
    // Only a name that leads nowhere (no entry, or a file where the path needs a folder) is missing; one that
    // cannot be examined (a loop of links, a name too long, no memory) is not, so that no caller creates or
    // replaces it on that word.
    const Int64 code = GetErrorObjectCode(GetErrorCause(detected.GetError()));
    // The test looks at the code of the error's cause, not at the returned error itself, and it
    // compares with Windows numbers on POSIX too. The layer below must keep reporting missing
    // files in that form, or they would come out as ERRORSTATE.
    if (code == WindowsError::FILE_NOT_FOUND || code == WindowsError::PATH_NOT_FOUND)
        return IODETECT::NONEXISTENT;
    (void)SetCurrentErrorReadable(ZELVO_SOURCE_LOCATION, detected.GetError());
    // This function returns a plain value and no Result, so the reason is left behind as the
    // current error for the caller to pick up.
    return IODETECT::ERRORSTATE;
}

Result<IOATTRIBUTES> FileGetAttributes(void* at)
{
    if (const IoConnectionRef& redirect = RedirectOf(at))
        return redirect.IoGetAttributes();
    return SysGetAttributes(UrlOf(at));
}

Result<void> FileSetAttributes(void* at, IOATTRIBUTES values, IOATTRIBUTES mask)
{
    // Unlike reading the attributes, setting them does not go through the redirect; the change is
    // made to the Url itself.
    return SysSetAttributes(UrlOf(at), values, mask);
}

Result<UniversalDateTime> FileGetTime(void* at, IOTIMEMODE mode)
{
    if (const IoConnectionRef& redirect = RedirectOf(at))
        return redirect.IoGetTime(mode);
    return SysGetTime(UrlOf(at), mode);
}

Result<void> FileSetTime(void* at, IOTIMEMODE mode, const UniversalDateTime& time)
{
    // Times are also read through the redirect but written to the original Url.
    return SysSetTime(UrlOf(at), mode, time);
}

Result<void> FileDelete(void* at, Bool removeWriteProtection)
{
    return SysDelete(UrlOf(at), removeWriteProtection);
}

// A missing parent is made first through the Url layer (which reaches this operation again for it), so the whole
// chain is made and the array lists parents before their children. A parent that is a link counts as a folder:
// the system call decides whether it leads to one.
Result<void> FileCreateDirectory(void* at, Bool createParents, BaseArray<Url>* created)
{
    const Url& url = UrlOf(at);
    // The folder that has to exist before the last part of the Url can be made.
    Result<Url> directory = Url::DirectoryOf(url);
    if (!directory)
        return directory.GetError();
    const Url& parent = directory.GetValue();
    // This ends the climb through the parents: a Url with nothing above it is reported as an error
    // instead of being tried.
    if (parent.IsEmpty())
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "IoCreateDirectory empty path");
    // A parent that cannot be examined counts as missing, unless memory failed.
    Result<IODETECT> detected = SysDetect(parent);
    // Running out of memory says nothing about the parent, so it is returned rather than taken as
    // a sign that the folder is missing.
    if (!detected && IsOutOfMemory(detected.GetError()))
        return detected.GetError();
    const IODETECT kind = detected ? detected.GetValue() : IODETECT::NONEXISTENT;
    // Everything that is neither a folder nor a link is handled as absent, including an existing
    // entry of another kind.
    if (kind != IODETECT::DIRECTORY && kind != IODETECT::LINK)
    {
        if (!createParents)
        {
            String message = StringFromCString("Directory ");
            (void)message.Append(parent.ToString());
            (void)message.AppendUtf8(" does not exist");
            // The error carries the Url of the missing parent, not of the folder that was asked
            // for, so the caller sees which level is absent.
            return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, parent, message);
        }
        // Passing the same array down gives the order of the list. With a present and a/b/c
        // wanted, the call for c first asks for b; b finds its parent, is made and appended, and
        // then c follows, so the array holds a/b and then a/b/c. When this fails, the folder
        // itself is not attempted.
        Result<void> parents = parent.IoCreateDirectory(true, created);
        if (!parents)
            return parents;
    }
    Result<void> made = SysCreateDirectory(url);
    if (!made)
        return made;
    // The array is optional. The folder is already on disk when it is listed, so an out-of-memory
    // error from here does not mean that nothing was made.
    if (created && !created->Append(url))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return OK;
}

// Onto itself nothing happens (an error when the file is missing); the caller goes on otherwise.
Result<Bool> HandledAsSameUrl(const void* at, const Url& destination)
{
    const Url& url = UrlOf(at);
    // Three outcomes are possible: false tells the caller to do the real work, true tells it that
    // nothing is left to do, and an error ends the operation.
    if (!IsSameUrl(destination, url))
        return false;
    // Existence is judged where reading would take place, so a redirected file is looked for at
    // its redirect. IoDetect gives a plain value and is wrapped to match the Result of SysDetect.
    Result<IODETECT> detected = RedirectOf(at) ? Result<IODETECT>(RedirectOf(at).IoDetect()) : SysDetect(url);
    if (!detected || detected.GetValue() == IODETECT::NONEXISTENT || detected.GetValue() == IODETECT::ERRORSTATE)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, url, "Url does not exist.");
    return true;
}

Result<void> FileCopyFileProgress(void* at, const Url& destination, Bool overwrite, Bool removeWriteProtection,
                                  const CopyProgressDelegate& progress)
{
    // With a redirect the whole copy is handed over, including the question whether source and
    // destination are the same; the checks below are only reached without one.
    if (const IoConnectionRef& redirect = RedirectOf(at))
        return redirect.IoCopyFileProgress(destination, overwrite, removeWriteProtection, progress);
    const Url& url = UrlOf(at);
    Result<Bool> same = HandledAsSameUrl(at, destination);
    // Turns the Bool answer into the void result of this operation: an error is passed on, and
    // true becomes OK without a byte being copied.
    if (!same || same.GetValue())
        return same ? Result<void>(OK) : Result<void>(same.GetError());
    // Between two file Urls the system layer copies directly. For another scheme the general
    // implementation takes over and is given the connection as its source.
    if (destination.GetScheme() == URL_SCHEME_FILE)
        return SysCopyFile(url, destination, overwrite, removeWriteProtection, progress);
    return IoConnectionDefaults::IoCopyFileProgress(ConnectionOf(at), destination, overwrite, removeWriteProtection,
                                                    progress);
}

// The move works on the original Url even when a redirect exists; the redirect is only asked
// whether the file exists, and only when both Urls are equal.
Result<void> FileMove(void* at, const Url& destination)
{
    const Url& url = UrlOf(at);
    Result<Bool> same = HandledAsSameUrl(at, destination);
    if (!same || same.GetValue())
        return same ? Result<void>(OK) : Result<void>(same.GetError());
    // The destination's scheme decides: a file Url goes to the system layer, and other schemes go
    // to the general implementation.
    if (destination.GetScheme() == URL_SCHEME_FILE)
        return SysMoveFile(url, destination);
    return IoConnectionDefaults::IoMove(ConnectionOf(at), destination);
}

// There is no general fallback here as there is for a move, so a destination of another scheme is
// refused as not implemented. A rename onto the same Url is passed on to the system layer.
Result<void> FileRename(void* at, const Url& destination)
{
    if (destination.GetScheme() == URL_SCHEME_FILE)
        return SysRename(UrlOf(at), destination);
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

Result<void> FileFreeVolumeSpace(void* at, Int64& available, Int64& total)
{
    if (const IoConnectionRef& redirect = RedirectOf(at))
        return redirect.IoGetFreeVolumeSpace(available, total);
    return SysGetFreeVolumeSpace(UrlOf(at), available, total);
}

// Opening wins over showing; neither is not implemented.
Result<void> FileShowInOS(void* at, IOSHOWINOSFLAGS flags)
{
    // With both flags set only the open takes place, because each branch returns.
    if (HasAny(flags, IOSHOWINOSFLAGS::OPEN_IN_EXPLORER))
        return SysOpenFileInFinder(UrlOf(at));
    if (HasAny(flags, IOSHOWINOSFLAGS::SHOW_IN_EXPLORER))
        return SysShowInFinder(UrlOf(at));
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

// Methods are found by position, so the order has to follow IoConnectionInterface exactly; two
// swapped entries would still compile. The nullptr after FileCreateDirectory holds the place of a
// method this component does not supply.
const void* const g_fileConnectionFunctions[] = {Fn(&FileGetUrl),           Fn(&FileBrowse),
                                                 Fn(&FileOpenInput),        Fn(&FileOpenOutput),
                                                 Fn(&FileOpenInOutput),     Fn(&FileContentLength),
                                                 Fn(&FileDetect),           Fn(&FileGetAttributes),
                                                 Fn(&FileSetAttributes),    Fn(&FileGetTime),
                                                 Fn(&FileSetTime),          Fn(&FileDelete),
                                                 Fn(&FileCreateDirectory),  nullptr,
                                                 Fn(&FileCopyFileProgress), Fn(&FileMove),
                                                 Fn(&FileRename),           Fn(&FileFreeVolumeSpace),
                                                 Fn(&FileShowInOS)};
// Catches a method added to the interface without an entry here. It checks the count only, not the
// order.
static_assert(std::size(g_fileConnectionFunctions) == IoConnectionInterface::METHOD_COUNT);
const ComponentMethods g_fileConnectionMethods[] = {
    {&IoConnectionInterface::_declaration, g_fileConnectionFunctions, IoConnectionInterface::METHOD_COUNT}};
const EntityBase* const g_fileConnectionInterfaces[] = {&IoConnectionInterface::_declaration};

void SetupFileConnection(ComponentDefinition& component)
{
    // The two counts of 1 stand for the single interface and the single method table above and
    // have to grow with them.
    SetComponentMethods(component, g_fileConnectionInterfaces, 1, &BindComponentMethods<g_fileConnectionMethods, 1>);
    SetComponentDataOperations<FileConnectionData>(component);
    // Offset of FileConnectionData::self, which is the first member.
    component._selfPtrOffset = 0;
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_ioConnectionFileComponent, "net.zelvo.class.ioconnectionfile", &SetupFileConnection);

namespace
{
// The list ends with nullptr. The file component stands after the base components whose methods it
// builds on.
ComponentDefinition* const g_fileConnectionClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_ioConnectionBaseComponent, &g_ioConnectionFileComponent, nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_ioConnectionFileClassDefinition, "net.zelvo.class.ioconnectionfile", CLASS_KIND::NORMAL,
                     g_fileConnectionClassComponents);

// ---------------------------------------------------------------------------------------------------------
// The file streams: the connection (counted) and its state; every operation works on the state
// ---------------------------------------------------------------------------------------------------------

namespace
{

// The data of all three stream classes. As in the connection, self has to stay first because its
// offset is given as 0.
struct FileStreamData
{
    void* self = nullptr;
    // Keeps the connection alive as long as the stream, even if the caller has dropped its own
    // reference. Without it the state pointer below would dangle.
    ObjectRef connection;
    // Points into the connection's data and is not owned. It is null until OpenFileStream sets it.
    FileStreamState* state = nullptr;
};

// Needs a stream that came from OpenFileStream, because the pointer is followed without a test.
// StreamClose does its own test for this reason.
FileStreamState& StateOf(void* at)
{
    return *static_cast<FileStreamData*>(at)->state;
}

Result<Int64> StreamLength(void* at)
{
    return StateOf(at).GetStreamLength();
}
Result<Int64> StreamPosition(void* at)
{
    return StateOf(at).position;
}
// A stream whose Init never ran has no state and nothing to close.
Result<void> StreamClose(void* at)
{
    FileStreamData& data = *static_cast<FileStreamData*>(at);
    return data.state ? data.state->Close() : Result<void>(OK);
}
Bool StreamSeekSupported(const void*)
{
    // Answers without touching the state, so it also works on a stream that has not been opened.
    return true;
}
Result<void> StreamSeek(void* at, Int64 position)
{
    return StateOf(at).Seek(position);
}
void StreamDisableBuffering(void* at)
{
    StateOf(at).DisableBuffering();
}
// The length is asked for anew at each call, so growth of the file shows up if the state reports
// it. With a length of 500 and a position of 120 the answer is 380.
Result<Int64> StreamBytesAvailable(void* at)
{
    FileStreamState& state = StateOf(at);
    Result<Int64> length = state.GetStreamLength();
    if (!length)
        return length;
    return length.GetValue() - state.position;
}
Result<Int64> StreamReadEOS(void* at, const Block<Char>& bytes)
{
    return StateOf(at).ReadEOS(bytes);
}
Result<void> StreamSkip(void* at, Int64 count)
{
    return StateOf(at).Skip(count);
}
Result<void> StreamWrite(void* at, const Block<const Char>& bytes)
{
    return StateOf(at).Write(bytes);
}
Result<void> StreamFlush(void* at)
{
    return StateOf(at).FlushBuffer();
}
// The in/out stream leaves its bytes to the C runtime's buffer until Close.
Result<void> StreamFlushNotImplemented(void*)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

// Shared by the input, output and in/out streams, since these operations do not depend on the
// mode.
const void* const g_fileBaseStreamFunctions[] = {Fn(&StreamLength), Fn(&StreamPosition),
                                                 Fn(&StreamClose),  Fn(&StreamSeekSupported),
                                                 Fn(&StreamSeek),   Fn(&StreamDisableBuffering)};
static_assert(std::size(g_fileBaseStreamFunctions) == BaseStreamInterface::METHOD_COUNT);
const void* const g_fileInputFunctions[] = {Fn(&StreamBytesAvailable), Fn(&StreamReadEOS), Fn(&StreamSkip)};
static_assert(std::size(g_fileInputFunctions) == InputStreamInterface::METHOD_COUNT);
const void* const g_fileOutputFunctions[] = {Fn(&StreamWrite), Fn(&StreamFlush)};
static_assert(std::size(g_fileOutputFunctions) == OutputStreamInterface::METHOD_COUNT);
// Differs from the output table only in the flush entry.
const void* const g_fileInOutputFunctions[] = {Fn(&StreamWrite), Fn(&StreamFlushNotImplemented)};

const ComponentMethods g_fileInputMethods[] = {
    {&BaseStreamInterface::_declaration, g_fileBaseStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&InputStreamInterface::_declaration, g_fileInputFunctions, InputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_fileInputInterfaces[] = {&BaseStreamInterface::_declaration,
                                                   &InputStreamInterface::_declaration};
const ComponentMethods g_fileOutputMethods[] = {
    {&BaseStreamInterface::_declaration, g_fileBaseStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&OutputStreamInterface::_declaration, g_fileOutputFunctions, OutputStreamInterface::METHOD_COUNT}};
const EntityBase* const g_fileOutputInterfaces[] = {&BaseStreamInterface::_declaration,
                                                    &OutputStreamInterface::_declaration};
// The in/out stream reuses the input table unchanged. Its own interface adds no methods and is
// listed with a null table and a count of 0, so that the object can still be recognised by it.
const ComponentMethods g_fileInOutputMethods[] = {
    {&BaseStreamInterface::_declaration, g_fileBaseStreamFunctions, BaseStreamInterface::METHOD_COUNT},
    {&InputStreamInterface::_declaration, g_fileInputFunctions, InputStreamInterface::METHOD_COUNT},
    {&OutputStreamInterface::_declaration, g_fileInOutputFunctions, OutputStreamInterface::METHOD_COUNT},
    {&InOutputStreamInterface::_declaration, nullptr, 0}};
const EntityBase* const g_fileInOutputInterfaces[] = {
    &BaseStreamInterface::_declaration, &InputStreamInterface::_declaration, &OutputStreamInterface::_declaration,
    &InOutputStreamInterface::_declaration};

// The arrays are template arguments, so each stream kind gets its own binding function at compile
// time. COUNT has to equal the length of both arrays.
template <const EntityBase* const* INTERFACES, const ComponentMethods* METHODS, Int COUNT>
void SetupFileStream(ComponentDefinition& component)
{
    SetComponentMethods(component, INTERFACES, COUNT, &BindComponentMethods<METHODS, COUNT>);
    SetComponentDataOperations<FileStreamData>(component);
    component._selfPtrOffset = 0;
}
// A plain name for the template instance: the registration macro could not take the expression
// directly, because the commas between the template arguments would split it into several macro
// arguments.
constexpr void (*g_setupFileInputStream)(ComponentDefinition&) =
    &SetupFileStream<g_fileInputInterfaces, g_fileInputMethods, 2>;
constexpr void (*g_setupFileOutputStream)(ComponentDefinition&) =
    &SetupFileStream<g_fileOutputInterfaces, g_fileOutputMethods, 2>;
constexpr void (*g_setupFileInOutputStream)(ComponentDefinition&) =
    &SetupFileStream<g_fileInOutputInterfaces, g_fileInOutputMethods, 4>;

} // namespace

ZELVO_COMPONENT_REGISTER(g_ioFileInputStreamComponent, "net.zelvo.class.iofileinputstream", g_setupFileInputStream);
ZELVO_COMPONENT_REGISTER(g_ioFileOutputStreamComponent, "net.zelvo.class.iofileoutputstream", g_setupFileOutputStream);
ZELVO_COMPONENT_REGISTER(g_ioFileInOutputStreamComponent, "net.zelvo.class.iofileinoutputstream",
                         g_setupFileInOutputStream);

namespace
{
ComponentDefinition* const g_fileInputStreamClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_inputStreamBaseComponent, &g_ioFileInputStreamComponent, nullptr};
ComponentDefinition* const g_fileOutputStreamClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_outputStreamBaseComponent, &g_ioFileOutputStreamComponent, nullptr};
// Takes the input base as well as the in/out base, where the other two classes take one stream
// base each.
ComponentDefinition* const g_fileInOutputStreamClassComponents[] = {
    &g_dataDictionaryObjectComponent, &g_inputStreamBaseComponent, &g_inOutputStreamBaseComponent,
    &g_ioFileInOutputStreamComponent, nullptr};
} // namespace

ZELVO_CLASS_REGISTER(g_ioFileInputStreamClassDefinition, "net.zelvo.class.iofileinputstream", CLASS_KIND::NORMAL,
                     g_fileInputStreamClassComponents);
ZELVO_CLASS_REGISTER(g_ioFileOutputStreamClassDefinition, "net.zelvo.class.iofileoutputstream", CLASS_KIND::NORMAL,
                     g_fileOutputStreamClassComponents);
ZELVO_CLASS_REGISTER(g_ioFileInOutputStreamClassDefinition, "net.zelvo.class.iofileinoutputstream", CLASS_KIND::NORMAL,
                     g_fileInOutputStreamClassComponents);

namespace
{

// Makes the stream object of the mode, then opens the connection's file in that mode; a failed open releases the
// new stream.
Result<ObjectRef> OpenFileStream(void* at, Int32 mode, OPENSTREAMFLAGS flags)
{
    FileConnectionData& connection = *static_cast<FileConnectionData*>(at);
    // Class and component have to be chosen by the same rule, since the data pointer is looked up
    // for that component within an object of that class. A mode that is neither read nor write
    // gives the in/out stream.
    const Id& classId = mode == FILESTREAM_MODE_READ    ? IOFILEINPUTSTREAM_CLASS_ID
                        : mode == FILESTREAM_MODE_WRITE ? IOFILEOUTPUTSTREAM_CLASS_ID
                                                        : IOFILEINOUTPUTSTREAM_CLASS_ID;
    ComponentDefinition& component = mode == FILESTREAM_MODE_READ    ? g_ioFileInputStreamComponent
                                     : mode == FILESTREAM_MODE_WRITE ? g_ioFileOutputStreamComponent
                                                                     : g_ioFileInOutputStreamComponent;
    // Will point into the new object; the stream reference owns that memory.
    FileStreamData* data = nullptr;
    Result<ObjectRef> stream = CreateWithComponent(classId, component, data);
    if (!stream)
        return stream;
    // The counted reference is set before the state pointer, so the pointer is never present
    // without the object that holds its target.
    data->connection = ObjectRef::Share(connection.self);
    if (!data->connection)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    data->state = &connection.state;
    // Opens the state inside the connection, not one private to the stream.
    Result<void> opened = connection.state.Open(mode, flags);
    // Returning here destroys the local stream reference, which frees the new stream and its
    // reference to the connection.
    if (!opened)
        return opened.GetError();
    return stream;
}

// The refused-open notification: the observable is not made here.
Result<Data> NotifyErrorOpenFile(const Url& url, OPENSTREAMFLAGS flags, Bool& hasObservable)
{
    ObservableRef observable = IoConnectionBaseImpl::ObservableErrorOpenFile(false);
    // Tells the caller whether there was an observable at all, which an empty answer alone would
    // not show.
    hasObservable = bool(observable);
    Data answer;
    if (!observable)
        return answer;
    // Holds the address of the caller's Url, so an observer may use it only during the
    // notification.
    const ErrorOpenFileNotification notification{&url, flags};
    Result<Bool> combined = observable.NotifyBoolTyped(notification);
    if (!combined)
        return combined.GetError();
    // The observers' combined Bool is packed into a Data, the form in which the caller of the hook
    // receives its answer.
    if (!SetDataValue<Bool>(answer, combined.GetValue()))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    return answer;
}

Result<void> InitFileConnectionUnit()
{
    SetErrorOpenFileNotify(&NotifyErrorOpenFile);
    return OK;
}

void FreeFileConnectionUnit()
{
    // Takes the pointer back so that no open calls into this unit after it has been shut down.
    SetErrorOpenFileNotify(nullptr);
}

} // namespace

namespace
{
// Only a stored Bool of true switches the redirect off. A key that cannot be made, a missing
// attribute or a value that does not read as Bool all count as false, so the redirect stays
// allowed.
Bool NoRamDiskRedirect(const Url& url)
{
    Result<Data> key = MakeAttributeKey(g_urlFlagNoRamDiskRedirect);
    if (!key)
        return false;
    Result<Data> value = url.GetData(key.GetValue());
    const void* flag = value ? Data::GetPtr(value.GetValue(), &GetBoolDataType()) : nullptr;
    return flag && *static_cast<const Bool*>(flag);
}
} // namespace

Result<IoConnectionRef> OpenFileConnection(const Url& url)
{
    return PrivateOpenFileConnectionOfClass(IOCONNECTIONFILE_CLASS_ID, url);
}

// Makes the connection for a given class, so that class must contain the file connection
// component; the data pointer is looked up through it.
Result<IoConnectionRef> PrivateOpenFileConnectionOfClass(const Id& classId, const Url& url)
{
    FileConnectionData* made = nullptr;
    Result<ObjectRef> object = CreateWithComponent(classId, g_ioConnectionFileComponent, made);
    if (!object)
        return object.GetError();
    FileConnectionData& data = *made;
    data.url = url;
    // The stream state opens the file by its own copy of the Url, so both have to be set before
    // the connection is handed out.
    data.state.url = url;
    if (!NoRamDiskRedirect(url))
    {
        Result<Url> redirect = PrivateFindRamDiskRedirect(url);
        // An error from the hook is treated like an empty Url: the connection simply works on the
        // original file.
        if (redirect && !redirect.GetValue().IsEmpty())
        {
            Result<IoConnectionRef> opened = redirect.GetValue().OpenConnection();
            // Once a redirect has been named, failing to open its connection fails the whole call,
            // with no return to the original file.
            if (!opened)
                return opened.GetError();
            // The redirect is dropped only if its target does not exist. A target in the error
            // state is kept, and its errors then reach the caller.
            if (opened.GetValue().IoDetect() != IODETECT::NONEXISTENT)
                data.redirect = std::move(opened.GetValue());
        }
    }
    return IoConnectionRef(std::move(object.GetValue()));
}

// Takes effect for connections opened afterwards; those already open keep their choice. Null
// switches the redirect off.
void SetRamDiskRedirectHook(RamDiskRedirectHook hook)
{
    g_ramDiskRedirectHook.store(hook, std::memory_order_release);
}

Result<Url> PrivateFindRamDiskRedirect(const Url& url)
{
    RamDiskRedirectHook hook = g_ramDiskRedirectHook.load(std::memory_order_acquire);
    // Without a hook the result is an empty Url, which the caller reads as no redirect.
    return hook ? hook(url) : Result<Url>(Url());
}

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitFileConnectionUnit, &zelvo::FreeFileConnectionUnit,
                      {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"})
