// The multi-file logger type (net.zelvo.core.loggertype.multifile): the file type's buffering and queue, with the
// lines rotating over maxfilebuffer files of maxlinebuffer pieces each, named name_index.suffix beside the base
// Url. Entering a file again empties it; every run starts at index 0, whose old file Init deletes.
#include <algorithm>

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

struct MultiFileData
{
    void* self = nullptr;
    Int linesInFile = 0;
    Int32 fileIndex = 0;
    Int32 fileCount = 4;
    Int32 linesPerFile = 1000;
    Url baseUrl;
    Url currentUrl;
    LoggerTypeBuffer buffer{this, &FlushFiles, &PrintClosing};

    MultiFileData() = default;
    MultiFileData(const MultiFileData&) = delete;
    MultiFileData& operator=(const MultiFileData&) = delete;

    Url GetUrl() const;
    Result<void> OpenFor(Bool rotate);
    static Result<void> FlushFiles(void* context, Bool close);
    static void PrintClosing(const void* context);
};

MultiFileData& MultiOf(void* self)
{
    return *static_cast<MultiFileData*>(self);
}

Url MultiFileData::GetUrl() const
{
    String name = baseUrl.GetName();
    const String suffix = baseUrl.GetSuffix();
    // A one-character suffix stays in the name (a.b gives a.b_0.b), as does a missing one (log gives log_0.).
    if (suffix.GetLength() >= 2)
        name = name.GetPart(0, (name.GetLength() - suffix.GetLength() - 1) << 1);
    String file;
    Url url = baseUrl;
    if (!file.Append(name) || !file.Append(Utf32Char('_')) ||
        !file.Append(StringFromCString(std::to_string(fileIndex).c_str())) || !file.Append(Utf32Char('.')) ||
        !file.Append(suffix) || !url.SetName(file))
        return Url();
    return url;
}

void MultiFileData::PrintClosing(const void* context)
{
    PrintLoggerStreamLine("MultiFileLogger closes stream to ", static_cast<const MultiFileData*>(context)->currentUrl);
}

// Moves to the next file when the current one is full (emptying the one entered), or opens the current index's
// file when no stream is open.
Result<void> MultiFileData::OpenFor(Bool rotate)
{
    if (rotate)
    {
        // The close writes out what the stream still holds: when that fails, the lines are reported lost
        // rather than passed over for the next file (the stream is gone, so the next flush moves on).
        Result<void> closed = buffer.stream.Close();
        if (!closed)
            return closed;
        linesInFile = 0;
        fileIndex = (fileIndex + 1) % fileCount;
        currentUrl = GetUrl();
        Url file;
        if (currentUrl.IoDetectFollowingLinks(file) == IODETECT::FILE)
        {
            Result<void> deleted = file.IoDelete();
            if (!deleted)
                OutputText(OUTPUT::CRITICAL, "MultiFileLogger cannot empty the next file.", __LINE__, __FILE__);
        }
    }
    else if (!buffer.stream.IsOpen())
    {
        currentUrl = GetUrl();
    }
    else
    {
        return OK;
    }
    Result<void> opened =
        buffer.stream.Open(currentUrl, OPENSTREAMFLAGS::WRITE_DONT_TRUNCATE | OPENSTREAMFLAGS::SEEK_TO_END);
    if (opened && g_debugFileLogger)
        PrintLoggerStreamLine("MultiFileLogger opens stream to ", currentUrl);
    return opened;
}

Result<void> MultiFileData::FlushFiles(void* context, Bool close)
{
    MultiFileData& data = *static_cast<MultiFileData*>(context);
    LoggerTypeBuffer& buffer = data.buffer;
    BaseArray<String> taken = buffer.Take();
    if (taken.IsEmpty())
        return OK;
    BaseArray<Char> bytes;
    for (Int i = 0; i < taken.GetCount(); ++i)
    {
        const String& text = taken[i];
        const Int length = text.GetLength();
        for (Int start = 0; start < length;)
        {
            const Int lineBreak = text.FindIndex(Utf32Char('\n'), start);
            const Int end = lineBreak < 0 ? length : lineBreak + 1;
            Result<void> written = data.OpenFor(data.linesInFile >= data.linesPerFile);
            if (written)
                written = text.GetPart(start, end << 1).GetCString(bytes);
            if (written)
                written = buffer.stream.Write(bytes.GetFirst(), bytes.GetCount());
            if (!written)
            {
                // The rest of this text and the later ones wait for the next flush.
                taken[i] = text.GetPart(start, length << 1);
                buffer.ReturnToFront(taken, i);
                return written;
            }
            ++data.linesInFile;
            start = end;
        }
    }
    if (!close)
        return OK;
    Result<void> closed = buffer.CloseStream();
    if (closed)
        data.currentUrl = Url();
    return closed;
}

Result<void> MultiWrite(void* self, const String& text, const SourceLocation&, WRITEMETA)
{
    return MultiOf(self).buffer.Write(text);
}

Result<void> MultiFlush(void* self)
{
    return MultiOf(self).buffer.Flush();
}

Result<void> MultiInit(void* self, const Url& url)
{
    MultiFileData& data = MultiOf(self);
    if (url.IsEmpty())
        return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, "The Url is empty.");
    LoggerTypeRef type(ObjectRef::Share(data.self));
    // Below 1 neither setting has a meaning (the rotation would divide by 0, or never stay in a file).
    const Int32 fileCount = std::max(GetLoggerTypeSetting(type, LOGGERTYPEFLAGS_MAXFILEBUFFER, 4), Int32(1));
    const Int32 linesPerFile = std::max(GetLoggerTypeSetting(type, LOGGERTYPEFLAGS_MAXLINEBUFFER, 1000), Int32(1));
    Result<void> started = data.buffer.Init(type, "MultiFileLoggerType",
                                            [&]
                                            {
                                                data.fileCount = fileCount;
                                                data.linesPerFile = linesPerFile;
                                                data.fileIndex = 0;
                                                data.linesInFile = 0;
                                                data.baseUrl = url;
                                                data.currentUrl = Url();
                                            });
    if (!started)
        return started;
    // A log file that is a link stays one: the file it leads to goes.
    const Url first = data.GetUrl();
    Url file;
    if (first.IoDetectFollowingLinks(file) == IODETECT::FILE)
        return file.IoDelete();
    return OK;
}

// The file of the current index.
Url MultiGetUrl(const void* self)
{
    MultiFileData& data = MultiOf(const_cast<void*>(self));
    return data.buffer.ReadUnderFlushLock([&] { return data.GetUrl(); });
}

template <typename F> const void* Fn(F function)
{
    return reinterpret_cast<const void*>(function);
}

const void* const g_multiFunctions[] = {Fn(&MultiWrite), Fn(&MultiFlush), nullptr};
const void* const g_multiInitFunctions[] = {Fn(&MultiInit), Fn(&MultiGetUrl)};
const ComponentMethods g_multiMethods[] = {{&LoggerTypeInterface::_declaration, g_multiFunctions, 3},
                                           {&FileLoggerTypeInterface::_declaration, g_multiInitFunctions, 2}};
const EntityBase* const g_multiInterfaces[] = {&LoggerTypeInterface::_declaration,
                                               &FileLoggerTypeInterface::_declaration};

void SetupMultiFileLoggerType(ComponentDefinition& component)
{
    SetComponentMethods(component, g_multiInterfaces, 2, &BindComponentMethods<g_multiMethods, 2>);
    SetComponentDataOperations<MultiFileData>(component);
    component._selfPtrOffset = 0;
}

} // namespace

ZELVO_COMPONENT_REGISTER(g_multiFileLoggerTypeComponent, "net.zelvo.core.loggertype.multifile",
                         &SetupMultiFileLoggerType);

namespace
{
Result<void> MakeMultiFileEntry(EntityDefinition& definition)
{
    return MakeLoggerTypeEntry(definition, g_multiFileLoggerTypeComponent);
}
} // namespace

ZELVO_REGISTRY_ENTRY_REGISTER(g_multiFileLoggerTypeEntry, "net.zelvo.core.registry.loggertypes",
                              "net.zelvo.core.loggertype.multifile", &MakeMultiFileEntry);

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr, {zelvo::g_classRegistryDefinition, "zelvo/objectbase.h"},
                      {zelvo::g_loggerTypeBaseClassDefinition, "zelvo/logger.h"})
