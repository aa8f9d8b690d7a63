// The Url operations that go to the scheme's IO handler without being slots of the Url itself: the file operations
// (each through a connection opened for the call), the recursive deletion of a directory tree, normalization, the
// query attribute id, and the serialization description of a Url.
#include "zelvo/allocator.h"
#include "zelvo/datadictionary.h"
#include "zelvo/dataregistration.h"
#include "zelvo/errorbase.h"
#include "zelvo/ioconnection.h"
#include "zelvo/iohandler.h"
#include "zelvo/url.h"

namespace zelvo
{

ZELVO_ATTRIBUTE_ID_REGISTER(g_urlAttributeQuery, "net.zelvo.url.query");

namespace
{

// The scheme's handler, else the one of "handler"; null without either.
IoHandlerRef NormalizingHandler(const Id& scheme)
{
    IoHandlerRef handler = GetHandlerForScheme(scheme);
    return handler ? handler : GetHandlerForScheme(URL_SCHEME_HANDLER);
}

} // namespace

Result<Url> Url::Normalize(NORMALIZEFLAGS flags) const
{
    IoHandlerRef handler = NormalizingHandler(GetScheme());
    if (!handler)
        return *this;
    return handler.Normalize(*this, flags);
}

Result<Url> Url::IoNormalize(NORMALIZEFLAGS flags) const
{
    IoHandlerRef handler = NormalizingHandler(GetScheme());
    if (!handler)
        return *this;
    return handler.IoNormalize(*this, flags);
}

// ---------------------------------------------------------------------------------------------------------
// The file operations
// ---------------------------------------------------------------------------------------------------------

Result<IoConnectionRef> Url::OpenConnection() const
{
    IoHandlerRef handler = GetHandlerForScheme(GetScheme());
    if (!handler)
        return IoConnectionRef();
    return handler.OpenConnection(*this);
}

namespace
{

// Opens the connection of url and calls operation on it; no connection is the null-return error.
template <typename T, typename OPERATION> Result<T> Forward(const Url& url, OPERATION&& operation)
{
    Result<IoConnectionRef> connection = url.OpenConnection();
    if (!connection)
        return connection.GetError();
    if (!connection.GetValue())
        return PrivateGetNullReturnError(0);
    return operation(connection.GetValue());
}

} // namespace

Result<IoBrowseRef> Url::GetBrowseIterator(Int flags) const
{
    return Forward<IoBrowseRef>(*this, [&](const IoConnectionRef& c) { return c.GetBrowseIterator(flags); });
}

Result<InputStreamRef> Url::OpenInputStream(OPENSTREAMFLAGS flags) const
{
    return Forward<InputStreamRef>(*this, [&](const IoConnectionRef& c) { return c.OpenInputStream(flags); });
}

Result<OutputStreamRef> Url::OpenOutputStream(OPENSTREAMFLAGS flags) const
{
    return Forward<OutputStreamRef>(*this, [&](const IoConnectionRef& c) { return c.OpenOutputStream(flags); });
}

Result<InOutputStreamRef> Url::OpenInOutputStream(OPENSTREAMFLAGS flags) const
{
    return Forward<InOutputStreamRef>(*this, [&](const IoConnectionRef& c) { return c.OpenInOutputStream(flags); });
}

Result<IOATTRIBUTES> Url::IoGetAttributes() const
{
    return Forward<IOATTRIBUTES>(*this, [&](const IoConnectionRef& c) { return c.IoGetAttributes(); });
}

Result<void> Url::IoSetAttributes(IOATTRIBUTES values, IOATTRIBUTES mask) const
{
    return Forward<void>(*this, [&](const IoConnectionRef& c) { return c.IoSetAttributes(values, mask); });
}

Result<UniversalDateTime> Url::IoGetTime(IOTIMEMODE mode) const
{
    return Forward<UniversalDateTime>(*this, [&](const IoConnectionRef& c) { return c.IoGetTime(mode); });
}

Result<void> Url::IoSetTime(IOTIMEMODE mode, const UniversalDateTime& time) const
{
    return Forward<void>(*this, [&](const IoConnectionRef& c) { return c.IoSetTime(mode, time); });
}

Result<void> Url::IoCreateDirectory(Bool createParents, BaseArray<Url>* created) const
{
    return Forward<void>(*this, [&](const IoConnectionRef& c) { return c.IoCreateDirectory(createParents, created); });
}

Result<void> Url::IoCopyFile(const Url& destination, Bool overwrite, Bool removeWriteProtection,
                             const CopyProgressDelegate& progress) const
{
    return Forward<void>(*this, [&](const IoConnectionRef& c)
                         { return c.IoCopyFileProgress(destination, overwrite, removeWriteProtection, progress); });
}

Result<void> Url::IoCopyFile(const Url& destination, Bool overwrite, Bool removeWriteProtection) const
{
    return IoCopyFile(destination, overwrite, removeWriteProtection, CopyProgressDelegate());
}

IODETECT Url::IoDetect() const
{
    Result<IoConnectionRef> connection = OpenConnection();
    if (!connection)
    {
        (void)SetCurrentErrorReadable(ZELVO_SOURCE_LOCATION, connection.GetError());
        return IODETECT::ERRORSTATE;
    }
    if (!connection.GetValue())
        return IODETECT::ERRORSTATE;
    return connection.GetValue().IoDetect();
}

IODETECT Url::IoDetectFollowingLinks(Url& target) const
{
    target = *this;
    const IODETECT detected = IoDetect();
    if (detected != IODETECT::LINK)
        return detected;
    // The resolution answers a link it could not follow as the link itself, a lack of memory included.
    const RefusedAllocationWatch refusals;
    Result<Url> resolved = IoNormalize(NORMALIZEFLAGS::NONE);
    if (resolved && refusals.Seen())
        resolved = CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    if (!resolved)
    {
        (void)SetCurrentErrorReadable(ZELVO_SOURCE_LOCATION, resolved.GetError());
        return IODETECT::ERRORSTATE;
    }
    if (resolved.GetValue().IsSameValue(*this))
        return IODETECT::LINK;
    target = std::move(resolved.GetValue());
    return target.IoDetect();
}

namespace
{

struct TreeEntry
{
    Url entry;
    Bool isDirectory = false;
};

// The entries of a directory are all listed before anything is deleted, so that deleting does not disturb the
// listing; each sub-directory goes with its contents, a link to a directory as one object, the directory last.
Result<void> DeleteTree(const Url& url, Bool removeWriteProtection)
{
    Result<Url> directory = Url::DirectoryOf(url);
    if (!directory)
        return directory.GetError();
    if (url.IsEmpty() || directory.GetValue().IsEmpty())
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "input path is empty");
    BaseArray<TreeEntry> entries;
    {
        Result<IoBrowseRef> browse = url.GetBrowseIterator(1);
        if (!browse)
            return browse.GetError();
        const IoBrowseRef& iterator = browse.GetValue();
        while (iterator.HasEntry())
        {
            const IOBROWSEFLAGS flags = iterator.IoGetFlags();
            const Bool directory = (flags & IOBROWSEFLAGS::IS_DIRECTORY) != IOBROWSEFLAGS::NONE &&
                                   (flags & IOBROWSEFLAGS::IS_LINK) == IOBROWSEFLAGS::NONE;
            if (!entries.Append(TreeEntry{iterator.GetCurrentPath(), directory}))
                return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
            Result<void> next = iterator.GetNext();
            if (!next)
                return next;
        }
    }
    for (const TreeEntry& entry : entries)
    {
        Result<void> deleted =
            entry.isDirectory ? DeleteTree(entry.entry, removeWriteProtection)
                              : Forward<void>(entry.entry, [&](const IoConnectionRef& c)
                                              { return c.IoDelete(removeWriteProtection); });
        if (!deleted)
            return deleted;
    }
    return Forward<void>(url, [&](const IoConnectionRef& c) { return c.IoDelete(removeWriteProtection); });
}

} // namespace

Result<void> Url::IoDelete(Bool removeWriteProtection, Bool recursive) const
{
    Result<IoConnectionRef> connection = OpenConnection();
    if (!connection)
        return connection.GetError();
    if (!connection.GetValue())
        return PrivateGetNullReturnError(0);
    if (recursive)
    {
        // The detection's answer cannot carry a lack of memory: a folder whose examination had an allocation
        // refused may come back as missing or as a file, and deleting it as a file would fail with the system's
        // "not empty" error instead.
        const RefusedAllocationWatch refusals;
        if (connection.GetValue().IoDetect() == IODETECT::DIRECTORY)
            return DeleteTree(*this, removeWriteProtection);
        if (refusals.Seen())
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    return connection.GetValue().IoDelete(removeWriteProtection);
}

Result<void> Url::DescribeIO(void* describer)
{
    auto describe = g_dataTypeHooks.describeElement.load(std::memory_order_acquire);
    if (!describe)
        return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
    const DataTypeImpl* url = GetUrlDataType();
    Result<void> step = describe(describer, "_scheme", DataType(GetIdDataTypeOrNull()), Int(offsetof(UrlImpl, _scheme)), 0);
    if (step)
        step = describe(describer, "_path", PrivateGetCOWRefDataType(COWREF_TYPE::STRING), Int(offsetof(UrlImpl, _path)), 0);
    if (step)
        step = describe(describer, "_authority", DataType(url), Int(offsetof(UrlImpl, _authority)), 0);
    if (step)
        step = describe(describer, "_data", DataType(&GetDataDictionaryDataType()), Int(offsetof(UrlImpl, _data)), 0);
    return step;
}

} // namespace zelvo
