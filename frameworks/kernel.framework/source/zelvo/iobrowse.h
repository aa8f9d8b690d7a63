// Directory iterators: the IoBrowse interface that a connection's GetBrowseIterator answers, its reference, the
// flags of an entry and the browse base class whose defaults concrete iterators inherit. An iterator is
// initialized with Init, positioned with Reset and advanced with GetNext while HasEntry answers true; the base
// itself never has an entry.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/datetime.h"
#include "zelvo/objectbase.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/url.h"

namespace zelvo
{

class IoConnectionRef;
enum class IOATTRIBUTES : UInt64;
enum class IOTIMEMODE : Int32;

// What an entry is ("net.zelvo.datatype.enum.iobrowseflags").
enum class IOBROWSEFLAGS : Int32
{
    NONE = 0,
    IS_DIRECTORY = 0x1,
    IS_BUNDLE = 0x2,
    IS_READONLY = 0x4,
    IS_HIDDEN = 0x8,
    SUPPORT_REVISIONS = 0x10,
    IS_LINK = 0x20,
    IS_ENCRYPTED = 0x40,
    IS_DELETED = 0x80,
    IS_INVISIBLE = 0x100,
};
ZELVO_FLAG_ENUM_OPERATORS(IOBROWSEFLAGS)

// "net.zelvo.interface.iobrowse". The flags word of Init is the iterator's own (the file iterator reads bit 0 as
// "an unreadable folder is an empty listing").
#define ZELVO_IOBROWSE_METHODS(METHOD)                                                                                 \
    METHOD(Init, 0, "", ::zelvo::Result<void>(void*, const ::zelvo::IoConnectionRef&, ::zelvo::Int))                   \
    METHOD(GetBasePath, 0, "", const ::zelvo::Url&(const void*))                                                       \
    METHOD(Reset, 0, "", ::zelvo::Result<void>(void*))                                                                 \
    METHOD(GetNext, 0, "", ::zelvo::Result<void>(void*))                                                               \
    METHOD(HasEntry, 0, "", ::zelvo::Bool(const void*))                                                                \
    METHOD(GetCurrentPath, 0, "", ::zelvo::Url(const void*))                                                           \
    METHOD(IoGetFlags, 0, "", ::zelvo::IOBROWSEFLAGS(const void*))                                                     \
    METHOD(IoGetAttributes, 0, "", ::zelvo::Result<::zelvo::IOATTRIBUTES>(const void*))                                \
    METHOD(IoGetTime, 0, "", ::zelvo::Result<::zelvo::UniversalDateTime>(const void*, ::zelvo::IOTIMEMODE))            \
    METHOD(GetSize, 0, "", ::zelvo::Int64(const void*))                                                                \
    METHOD(GetExtraData, 0, "", ::zelvo::String(const void*))

ZELVO_INTERFACE(IoBrowseInterface, ZELVO_IOBROWSE_METHODS);

// A counted reference to an iterator; null for none. A null reference answers the null-return NullptrError, false,
// the empty Url, NONE, -1 or the empty String.
class IoBrowseRef
{
public:
    IoBrowseRef() noexcept = default;
    explicit IoBrowseRef(ObjectRef object) noexcept : _object(std::move(object)) {}

    explicit operator bool() const { return bool(_object); }
    const ObjectRef& GetObject() const { return _object; }
    void* GetPointer() const { return _object.GetPointer(); }
    void Reset() { _object.Reset(); }

    [[nodiscard]] Result<void> Init(const IoConnectionRef& connection, Int flags) const;
    const Url& GetBasePath() const;
    [[nodiscard]] Result<void> ResetIterator() const;
    [[nodiscard]] Result<void> GetNext() const;
    Bool HasEntry() const;
    Url GetCurrentPath() const;
    IOBROWSEFLAGS IoGetFlags() const;
    [[nodiscard]] Result<IOATTRIBUTES> IoGetAttributes() const;
    [[nodiscard]] Result<UniversalDateTime> IoGetTime(IOTIMEMODE mode) const;
    Int64 GetSize() const;
    String GetExtraData() const;
    // The object's ToString ("IoBrowseRef[basePath=@, currentPath=@]" for the base).
    String ToString() const;

private:
    ObjectRef _object;
};

inline constexpr Id IOBROWSEBASE_CLASS_ID = Id::FromLiteral("net.zelvo.class.iobrowsebase");
extern constinit ComponentDefinition g_ioBrowseBaseComponent;
extern constinit ClassDefinition g_ioBrowseBaseClassDefinition;

} // namespace zelvo
