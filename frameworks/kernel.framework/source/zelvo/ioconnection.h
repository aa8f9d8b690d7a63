// IO connections: the open handle on one Url that its scheme's handler makes, with the nineteen operations every
// file operation of a Url goes through; the value types of those operations (time slots, attributes, the file
// manager's actions); the abstract connection base whose defaults concrete connections inherit (a copy through
// streams, a move built on copy and delete, "not implemented" for the rest); and the observable asked when a file
// cannot be opened for writing.
//
// A connection is used by one thread at a time unless its class says otherwise; the base keeps no state.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/datadictionary.h"
#include "zelvo/datetime.h"
#include "zelvo/delegate.h"
#include "zelvo/iobrowse.h"
#include "zelvo/iostream.h"
#include "zelvo/objectbase.h"
#include "zelvo/result.h"
#include "zelvo/url.h"

namespace zelvo
{

// The time slot of IoGetTime/IoSetTime ("net.zelvo.datatype.enum.iotimemode").
enum class IOTIMEMODE : Int32
{
    CREATED = 0,
    MODIFIED = 1,
    ACCESSED = 2,
};

// The attributes of a file or folder ("net.zelvo.datatype.enum.ioattributes"). The permission bits name the
// owner, group and public read, write and execute rights one by one.
enum class IOATTRIBUTES : UInt64
{
    NONE = 0,
    READONLY = 0x1,
    HIDDEN = 0x2,
    ARCHIVE = 0x4,
    LOCKED = 0x10,
    OWNER_R = 0x100,
    OWNER_W = 0x200,
    OWNER_X = 0x400,
    GROUP_R = 0x800,
    GROUP_W = 0x1000,
    GROUP_X = 0x2000,
    PUBLIC_R = 0x4000,
    PUBLIC_W = 0x8000,
    PUBLIC_X = 0x10000,
    RW_MASK = 0xDB00,
    RWX_MASK = 0x1FF00,
    MASK_ALL = 0xFFFFFFFF,
};
ZELVO_FLAG_ENUM_OPERATORS(IOATTRIBUTES)

// What IoShowInOS does ("net.zelvo.datatype.enum.ioshowinosflags").
enum class IOSHOWINOSFLAGS : Int32
{
    NONE = 0,
    SHOW_IN_EXPLORER = 1,
    OPEN_IN_EXPLORER = 2,
};
ZELVO_FLAG_ENUM_OPERATORS(IOSHOWINOSFLAGS)

// The progress of a copy: (bytes copied so far, total bytes).
using CopyProgressDelegate = Delegate<void(Int64, Int64)>;

// "net.zelvo.interface.ioconnection": the nineteen operations in slot order. GetUrl and IoDetect answer plain
// values; every other operation a result.
#define ZELVO_IOCONNECTION_METHODS(METHOD)                                                                             \
    METHOD(GetUrl, 0, "", const ::zelvo::Url&(const void*))                                                            \
    METHOD(GetBrowseIterator, 0, "", ::zelvo::Result<::zelvo::IoBrowseRef>(void*, ::zelvo::Int))                       \
    METHOD(OpenInputStream, 0, "", ::zelvo::Result<::zelvo::InputStreamRef>(void*, ::zelvo::OPENSTREAMFLAGS))          \
    METHOD(OpenOutputStream, 0, "", ::zelvo::Result<::zelvo::OutputStreamRef>(void*, ::zelvo::OPENSTREAMFLAGS))        \
    METHOD(OpenInOutputStream, 0, "", ::zelvo::Result<::zelvo::InOutputStreamRef>(void*, ::zelvo::OPENSTREAMFLAGS))    \
    METHOD(GetContentLength, 0, "", ::zelvo::Result<::zelvo::Int64>(void*))                                            \
    METHOD(IoDetect, 0, "", ::zelvo::IODETECT(void*))                                                                  \
    METHOD(IoGetAttributes, 0, "", ::zelvo::Result<::zelvo::IOATTRIBUTES>(void*))                                      \
    METHOD(IoSetAttributes, 0, "", ::zelvo::Result<void>(void*, ::zelvo::IOATTRIBUTES, ::zelvo::IOATTRIBUTES))         \
    METHOD(IoGetTime, 0, "", ::zelvo::Result<::zelvo::UniversalDateTime>(void*, ::zelvo::IOTIMEMODE))                  \
    METHOD(IoSetTime, 0, "", ::zelvo::Result<void>(void*, ::zelvo::IOTIMEMODE, const ::zelvo::UniversalDateTime&))     \
    METHOD(IoDelete, 0, "", ::zelvo::Result<void>(void*, ::zelvo::Bool))                                               \
    METHOD(IoCreateDirectory, 0, "", ::zelvo::Result<void>(void*, ::zelvo::Bool, ::zelvo::BaseArray<::zelvo::Url>*))   \
    METHOD(IoCopyFile, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::Url&, ::zelvo::Bool, ::zelvo::Bool))         \
    METHOD(IoCopyFileProgress, 0, "",                                                                                  \
           ::zelvo::Result<void>(void*, const ::zelvo::Url&, ::zelvo::Bool, ::zelvo::Bool,                             \
                                 const ::zelvo::CopyProgressDelegate&))                                                \
    METHOD(IoMove, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::Url&))                                           \
    METHOD(IoRename, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::Url&))                                         \
    METHOD(IoGetFreeVolumeSpace, 0, "", ::zelvo::Result<void>(void*, ::zelvo::Int64&, ::zelvo::Int64&))                \
    METHOD(IoShowInOS, 0, "", ::zelvo::Result<void>(void*, ::zelvo::IOSHOWINOSFLAGS))

ZELVO_INTERFACE(IoConnectionInterface, ZELVO_IOCONNECTION_METHODS);

// A counted reference to a connection; null for none. Each operation calls the object's entry of its slot; a null
// reference answers the null-return NullptrError (GetUrl the empty Url, IoDetect ERRORSTATE).
class IoConnectionRef
{
public:
    IoConnectionRef() noexcept = default;
    explicit IoConnectionRef(ObjectRef object) noexcept : _object(std::move(object)) {}

    explicit operator bool() const { return bool(_object); }
    const ObjectRef& GetObject() const { return _object; }
    void* GetPointer() const { return _object.GetPointer(); }
    void Reset() { _object.Reset(); }
    friend Bool operator==(const IoConnectionRef& a, const IoConnectionRef& b) { return a._object == b._object; }

    const Url& GetUrl() const;
    [[nodiscard]] Result<IoBrowseRef> GetBrowseIterator(Int flags) const;
    [[nodiscard]] Result<InputStreamRef> OpenInputStream(OPENSTREAMFLAGS flags) const;
    [[nodiscard]] Result<OutputStreamRef> OpenOutputStream(OPENSTREAMFLAGS flags) const;
    [[nodiscard]] Result<InOutputStreamRef> OpenInOutputStream(OPENSTREAMFLAGS flags) const;
    [[nodiscard]] Result<Int64> GetContentLength() const;
    IODETECT IoDetect() const;
    [[nodiscard]] Result<IOATTRIBUTES> IoGetAttributes() const;
    [[nodiscard]] Result<void> IoSetAttributes(IOATTRIBUTES values, IOATTRIBUTES mask) const;
    [[nodiscard]] Result<UniversalDateTime> IoGetTime(IOTIMEMODE mode) const;
    [[nodiscard]] Result<void> IoSetTime(IOTIMEMODE mode, const UniversalDateTime& time) const;
    [[nodiscard]] Result<void> IoDelete(Bool removeWriteProtection) const;
    [[nodiscard]] Result<void> IoCreateDirectory(Bool createParents, BaseArray<Url>* created) const;
    [[nodiscard]] Result<void> IoCopyFile(const Url& destination, Bool overwrite, Bool removeWriteProtection) const;
    [[nodiscard]] Result<void> IoCopyFileProgress(const Url& destination, Bool overwrite, Bool removeWriteProtection,
                                                  const CopyProgressDelegate& progress) const;
    [[nodiscard]] Result<void> IoMove(const Url& destination) const;
    [[nodiscard]] Result<void> IoRename(const Url& destination) const;
    [[nodiscard]] Result<void> IoGetFreeVolumeSpace(Int64& available, Int64& total) const;
    [[nodiscard]] Result<void> IoShowInOS(IOSHOWINOSFLAGS flags) const;

private:
    ObjectRef _object;
};

// The abstract connection base "net.zelvo.class.ioconnectionbase" (the empty dictionary object and a component
// without data): slots 1 to 18 with their defaults; GetUrl is the concrete class's.
inline constexpr Id IOCONNECTIONBASE_CLASS_ID = Id::FromLiteral("net.zelvo.class.ioconnectionbase");
extern constinit ComponentDefinition g_ioConnectionBaseComponent;
extern constinit ClassDefinition g_ioConnectionBaseClassDefinition;

// The defaults of the base, for connections that override a slot and still want the base's rule for some cases.
namespace IoConnectionDefaults
{
// Copy through streams: the destination's connection and output stream (ASK_FOR_REMOVE_WRITE_PROTECTION when
// asked), all bytes with the progress, then the source's attributes (unless NONE) and its three times; a copy
// that fails on the way deletes the destination. Onto the source itself: nothing, or "Url does not exist." when
// the source is missing. overwrite is left to the destination's output stream.
[[nodiscard]] Result<void> IoCopyFileProgress(const IoConnectionRef& source, const Url& destination, Bool overwrite,
                                              Bool removeWriteProtection, const CopyProgressDelegate& progress);
// Copy and delete when the destination does not exist; onto the source itself nothing; onto anything else that
// exists (or cannot be detected) "Destination file already exists.".
[[nodiscard]] Result<void> IoMove(const IoConnectionRef& source, const Url& destination);
} // namespace IoConnectionDefaults

// The static part of connections ("IoConnectionBaseImpl"): the process-wide observable notified when a file cannot
// be opened for writing and the open flags ask to remove write protection ("ObservableErrorOpenFileDelegate"). With
// create false null until one was made; concurrent first calls make one that stays until the unit ends.
struct IoConnectionBaseImpl
{
    static ObservableRef ObservableErrorOpenFile(Bool create);
};

// What the observers of ObservableErrorOpenFile receive (through Notify's argument): the Url and the open flags of
// the refused open. The observable's observers answer a Bool (ConnectBool) and run until one answers false; the
// combined answer (true when no observer is connected) is the open's: false lets the open be tried once more,
// true stops that retry.
struct ErrorOpenFileNotification
{
    const Url* url = nullptr;
    OPENSTREAMFLAGS flags = OPENSTREAMFLAGS::NONE;
};

// Copies all bytes of input to output in 1 MiB blocks, calling progress after each block with (copied, total),
// total being BytesAvailable at the start (-1 when that fails); the first error is answered.
[[nodiscard]] Result<void> CopyStreamProgress(const InputStreamRef& input, const OutputStreamRef& output,
                                              const CopyProgressDelegate& progress);

} // namespace zelvo
