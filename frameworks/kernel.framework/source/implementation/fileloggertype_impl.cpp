// The file logger type (net.zelvo.core.loggertype.file): lines appended to one file, buffered and written in
// batches (every write with alwaysflush, else at 32 line breaks or 4096 characters), by a job queue of its own
// with enqueuewrite. The file holds UTF-8, whatever width the strings store their characters in.
#include "implementation/loggertypebase_p.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/logger.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"

namespace zelvo
{

namespace
{

struct FileData
{
    void* self = nullptr;
    Url url;
    LoggerTypeBuffer buffer{this, &FlushFile, &PrintClosing};

    FileData() = default;
    FileData(const FileData&) = delete;
    FileData& operator=(const FileData&) = delete;

    static Result<void> FlushFile(void* context, Bool close);
    static void PrintClosing(const void* context);
};

FileData& FileOf(void* self)
{
    return *static_cast<FileData*>(self);
}

void FileData::PrintClosing(const void* context)
{
    PrintLoggerStreamLine("FileLogger closes stream to ", static_cast<const FileData*>(context)->url);
}

Result<void> FileData::FlushFile(void* context, Bool close)
{
    FileData& data = *static_cast<FileData*>(context);
    LoggerTypeBuffer& buffer = data.buffer;
    if (!buffer.stream.IsOpen())
    {
        // A failed open leaves the texts pending.
        Result<void> opened =
            buffer.stream.Open(data.url, OPENSTREAMFLAGS::WRITE_DONT_TRUNCATE | OPENSTREAMFLAGS::SEEK_TO_END);
        if (!opened)
            return opened;
    }
    BaseArray<String> taken = buffer.Take();
    BaseArray<Char> bytes;
    for (Int i = 0; i < taken.GetCount(); ++i)
    {
        Result<void> written = taken[i].GetCString(bytes);
        if (written)
            written = buffer.stream.Write(bytes.GetFirst(), bytes.GetCount());
        if (!written)
        {
            buffer.ReturnToFront(taken, i);
            return written;
        }
    }
    // The stream keeps what fits its buffer: the texts count as written once the system has them. A failed
    // write-out drops the buffered bytes, so the texts wait for the next flush again.
    Result<void> flushed = buffer.stream.Flush();
    if (!flushed)
    {
        buffer.ReturnToFront(taken, 0);
        return flushed;
    }
    if (close)
        return buffer.CloseStream();
    return OK;
}

Result<void> FileWrite(void* self, const String& text, const SourceLocation&, WRITEMETA)
{
    return FileOf(self).buffer.Write(text);
}

Result<void> FileFlush(void* self)
{
    return FileOf(self).buffer.Flush();
}

Result<void> FileInit(void* self, const Url& url)
{
    FileData& data = FileOf(self);
    if (url.IsEmpty())
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The Url is empty.");
    Result<void> started =
        data.buffer.Init(LoggerTypeRef(ObjectRef::Share(data.self)), "FileLoggerType", [&] { data.url = url; });
    if (!started)
        return started;
    // Every run of the program starts the log file empty; a log file that is a link stays one, and the file it
    // leads to goes (the first write makes it again through the link).
    Url file;
    if (url.IoDetectFollowingLinks(file) == IODETECT::FILE)
        return file.IoDelete();
    return OK;
}

Url FileGetUrl(const void* self)
{
    return FileOf(const_cast<void*>(self)).url;
}
template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

const void* const g_fileFunctions[] = {Fn(&FileWrite), Fn(&FileFlush), nullptr};
const void* const g_fileInitFunctions[] = {Fn(&FileInit), Fn(&FileGetUrl)};
const ComponentMethods g_fileMethods[] = {{&LoggerTypeInterface::_declaration, g_fileFunctions, 3},
                                          {&FileLoggerTypeInterface::_declaration, g_fileInitFunctions, 2}};
const EntityBase* const g_fileInterfaces[] = {&LoggerTypeInterface::_declaration,
                                              &FileLoggerTypeInterface::_declaration};

void SetupFileLoggerType(ComponentDefinition& component)
{
    SetComponentMethods(component, g_fileInterfaces, 2, &BindComponentMethods<g_fileMethods, 2>);
    SetComponentDataOperations<FileData>(component);
    component._selfPtrOffset = 0;
}

const MethodEntry* FileEntry(const void* object, Int index)
{
    const MethodEntry* entry = GetObjectMethodEntry(object, FileLoggerTypeInterface::_declaration, index);
    return entry && entry->function ? entry : nullptr;
}

} // namespace

ZELVO_INTERFACE_DECLARE(FileLoggerTypeInterface, "net.zelvo.interface.fileloggertype", &ObjectInterface::_declaration);
ZELVO_INTERFACE_DEFINE(g_fileLoggerTypeInterfaceDefinition, FileLoggerTypeInterface,
                       "net.zelvo.interface.fileloggertype", 0);
ZELVO_COMPONENT_REGISTER(g_fileLoggerTypeComponent, "net.zelvo.core.loggertype.file", &SetupFileLoggerType);

Result<void> InitFileLoggerType(const LoggerTypeRef& type, const Url& url)
{
    void* object = type.GetPointer();
    const MethodEntry* entry = object ? FileEntry(object, FileLoggerTypeInterface::Init) : nullptr;
    if (!entry)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    return MethodFunction<FileLoggerTypeInterface::InitFn>(*entry)(static_cast<Char*>(object) + entry->adjustment, url);
}

Url GetFileLoggerTypeUrl(const LoggerTypeRef& type)
{
    const void* object = type.GetPointer();
    const MethodEntry* entry = object ? FileEntry(object, FileLoggerTypeInterface::GetUrl) : nullptr;
    if (!entry)
        return Url();
    return MethodFunction<FileLoggerTypeInterface::GetUrlFn>(*entry)(static_cast<const Char*>(object) +
                                                                     entry->adjustment);
}

namespace
{
Result<void> MakeFileEntry(EntityDefinition& definition)
{
    return MakeLoggerTypeEntry(definition, g_fileLoggerTypeComponent);
}
} // namespace

ZELVO_REGISTRY_ENTRY_REGISTER(g_fileLoggerTypeEntry, "net.zelvo.core.registry.loggertypes",
                              "net.zelvo.core.loggertype.file", &MakeFileEntry);

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_loggerTypeBaseClassDefinition, "zelvo/logger.h"})
