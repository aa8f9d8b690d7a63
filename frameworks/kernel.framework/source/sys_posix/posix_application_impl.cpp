// The application's folders on Linux: the executable path from /proc/self/exe and the resource files beside it,
// the fixed folders and the arguments of the application record, the folder kinds that depend on the system (the
// private temporary folder, the preferences below the user's configuration folder, the user's folders, the
// working folder), the name of the installation and the long-path rule of wide paths.
#include "zelvo/posix_application.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "application/configdatabase.h"
#include "sys_posix/zelvo/posix_folders.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/allocator.h"
#include "zelvo/application.h"
#include "zelvo/buildonce.h"
#include "zelvo/crc32c.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/module.h"
#include "zelvo/output.h"
#include "zelvo/registration.h"
#include "zelvo/stringconversion.h"

namespace zelvo
{

void NormalizeExecutablePath(Char* text, Char separator)
{
    const Char parent[] = {separator, '.', '.', separator, 0};
    const Char current[] = {separator, '.', separator, 0};
    while (Char* step = std::strstr(text, parent))
    {
        const Int i = step - text;
        Int k = i - 1;
        while (k >= 0 && text[k] != separator)
            --k;
        if (k <= 0)
            break;
        // Everything from the separator that ends the step moves to the separator before the part.
        std::memmove(text + k, text + i + 3, std::strlen(text + i + 3) + 1);
    }
    for (;;)
    {
        Char* step = std::strstr(text, current);
        if (!step || step == text)
            break;
        std::memmove(step, step + 2, std::strlen(step + 2) + 1);
    }
}

Bool GetExecutablePath(Char* buffer, Int capacity)
{
    if (!buffer || capacity <= 0)
        return false;
    Char path[STARTUP_PATH_CAPACITY];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
    {
        buffer[0] = 0;
        return false;
    }
    path[length] = 0;
    std::strncpy(buffer, path, static_cast<size_t>(capacity));
    buffer[capacity - 1] = 0;
    NormalizeExecutablePath(buffer, '/');
    return true;
}

std::FILE* OpenStartupResourceFile(const Char* name, const Char* startupPathOverride)
{
    Char folder[STARTUP_PATH_CAPACITY];
    if (startupPathOverride)
    {
        std::strncpy(folder, startupPathOverride, sizeof(folder) - 1);
        folder[sizeof(folder) - 1] = 0;
        const size_t length = std::strlen(folder);
        if (length + 1 < sizeof(folder))
        {
            folder[length] = '/';
            folder[length + 1] = 0;
        }
    }
    else
    {
        if (!GetExecutablePath(folder, sizeof(folder)))
            return nullptr;
        Char* slash = std::strrchr(folder, '/');
        if (slash)
            slash[1] = 0;
        else
            folder[0] = 0;
    }
    const Int folderLength = static_cast<Int>(std::strlen(folder));
    const Int nameLength = static_cast<Int>(std::strlen(name));
    if (folderLength + nameLength >= STARTUP_PATH_LIMIT)
    {
        OutputText(OUTPUT::WARNING | OUTPUT::HEADER, "Startup path is too long.", __LINE__, __FILE__);
        return nullptr;
    }
    Char path[STARTUP_PATH_CAPACITY + 16];
    std::memcpy(path, folder, static_cast<size_t>(folderLength));
    std::memcpy(path + folderLength, "resource/", 9);
    std::memcpy(path + folderLength + 9, name, static_cast<size_t>(nameLength) + 1);
    return std::fopen(path, "rb");
}

// ---------------------------------------------------------------------------------------------------------
// The application record's folders
// ---------------------------------------------------------------------------------------------------------

ZELVO_CONFIG_INT(g_windowsSupportLongPathNames, 1, 0, 2, 1,
                 "Support long path names > 260 characters on Windows. 0: off, 1: only path > 260, 2: always");

namespace
{

constexpr Id KERNEL_MODULE_ID = Id::FromLiteral("net.zelvo.kernel");
constexpr Id APPLICATION_URLTYPE_ENUMERATION = Id::FromLiteral("net.zelvo.datatype.enum.application_urltype");
constexpr Id IODETECT_ENUMERATION = Id::FromLiteral("net.zelvo.datatype.enum.iodetect");
constexpr Id EXCHANGE_LIBRARY_ID = Id::FromLiteral("net.zelvo.application.brisklet_dll");

// The arguments handed over by SetCommandLineArguments (the caller keeps them), and the start-up path override.
struct CommandLineArguments
{
    Int32 count = 0;
    const Utf16Char* const* vector = nullptr;
};
constinit CommandLineArguments g_commandLineArguments{};
constinit Utf16Char g_startupPathOverride[STARTUP_PATH_CAPACITY] = {};

Result<Url> KernelUrl(APPLICATION_URLTYPE kind)
{
    return PrivateGetUrl(kind, KERNEL_MODULE_ID.GetText(), &g_zelvo);
}

// The Url of a path text made by the folder rules (UTF-8, absolute): through the "file" handler once it is
// registered, else the same Url made directly (the application object starts while the classes are made).
Result<Url> UrlOfPathText(const Char* text)
{
    return EarlyUrlFromSystemPath(text);
}

// A cached field determined under its state word (see ApplicationRecord): determine() fills the field and answers
// whether it stays determined (false: asked for again next time); keepFailure keeps a failed determination (the
// field stays empty then).
template <typename DETERMINE>
Result<Url> DetermineOnce(std::atomic<Int32>& state, Url& field, Bool keepFailure, DETERMINE&& determine)
{
    Result<Url> answer = Url();
    Result<Bool> built = BuildOnce(state, keepFailure,
                                   [&]() -> Result<Bool>
                                   {
                                       Result<Bool> determined = determine();
                                       // Taken before the state word lets other threads in.
                                       if (determined)
                                           answer = field;
                                       return determined;
                                   });
    if (!built)
        return built.GetError();
    return built.GetValue() ? std::move(answer) : Result<Url>(field);
}

// The system path of a Url as the OS layer forms it (the handlers may not be made yet): its bytes counted, the
// zero byte behind them.
Result<void> SystemPathOf(const Url& url, BaseArray<Char>& path)
{
    Result<void> located = EarlySystemPath(url, path);
    if (located && !path.IsEmpty() && path.GetLast() == 0)
        (void)path.Resize(path.GetCount() - 1);
    return located;
}

const Char* NameOf(const Id& enumeration, Int64 value)
{
    const Char* name = GetKernelEnumerationName(enumeration, UInt64(value));
    return name ? name : "";
}

// What a path names, as IoDetect answers it; asked of the system directly, since the application object starts
// before the IO handlers are made.
IODETECT DetectPath(const Char* path)
{
    struct stat info;
    if (::lstat(path, &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? IODETECT::NONEXISTENT : IODETECT::ERRORSTATE;
    if (S_ISDIR(info.st_mode))
        return IODETECT::DIRECTORY;
    if (S_ISREG(info.st_mode))
        return IODETECT::FILE;
    if (S_ISLNK(info.st_mode))
        return IODETECT::LINK;
    return IODETECT::UNKNOWN;
}

// Creates the folder with its missing parents (the last one with mode 0700, the parents with the umask's).
Result<void> CreateFolderWithParents(BaseArray<Char>& path)
{
    Char* text = path.GetFirst();
    const Int count = path.GetCount();
    for (Int at = 1; at <= count; ++at)
    {
        if (at < count && text[at] != '/')
            continue;
        const Char kept = text[at];
        text[at] = 0;
        const Bool last = at == count;
        const int made = ::mkdir(text, last ? 0700 : 0777);
        const int failure = errno;
        text[at] = kept;
        if (made != 0 && failure != EEXIST)
            return CreateErrnoError(ZELVO_SOURCE_LOCATION, failure);
        if (made == 0 && last)
            // The mode of a new folder passes through the umask; the owner keeps every right.
            (void)::chmod(text, 0700);
    }
    return DetectPath(text) == IODETECT::DIRECTORY ? Result<void>(OK)
                                                   : CreateErrnoError(ZELVO_SOURCE_LOCATION, ENOTDIR);
}

// The temporary folder: the private folder below $TMPDIR, created with its parents when missing; when that
// fails, "temp" in the preferences folder.
Result<Bool> DetermineTempFolder(Url& field)
{
    BaseArray<Char> path;
    if (!GetPrivateTempFolderPath(path))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Result<Url> folder = UrlOfPathText(path.GetFirst());
    if (!folder)
        return folder.GetError();
    field = std::move(folder.GetValue());
    IODETECT kind = DetectPath(path.GetFirst());
    if (kind == IODETECT::DIRECTORY && IsPrivateFolder(path.GetFirst()))
        return true;
    if (kind == IODETECT::NONEXISTENT)
    {
        Result<void> created = CreateFolderWithParents(path);
        if (created)
            return true;
        ZELVO_OUTPUT(OUTPUT::WARNING | OUTPUT::HEADER,
                     "creating temp directory failed: @, @. create temp dir in prefs.", field.ToString(),
                     ErrorToString(created.GetError()));
        Result<Url> inPrefs = AppendToUrlResult(KernelUrl(APPLICATION_URLTYPE::PREFS_DIR), "temp");
        if (!inPrefs)
        {
            field.Reset();
            return inPrefs.GetError();
        }
        field = std::move(inPrefs.GetValue());
        Result<void> located = SystemPathOf(field, path);
        created = located ? CreateFolderWithParents(path) : located;
        if (created)
            return true;
        ZELVO_OUTPUT(OUTPUT::CRITICAL | OUTPUT::HEADER, "Error: creating temp directory in prefs failed: @, @",
                     field.ToString(), ErrorToString(created.GetError()));
        field.Reset();
        return created.GetError();
    }
    // A folder that others may change, or one of another user, is no place for private files.
    const Char* kindName = NameOf(IODETECT_ENUMERATION, Int64(kind));
    ZELVO_OUTPUT(OUTPUT::CRITICAL | OUTPUT::HEADER, "Error: type of temp directory is wrong: @ @", field.ToString(),
                 kindName);
    String message;
    if (FormattedString* text = FormatText("Error: type of temp directory is wrong: @ @", field.ToString(), kindName))
        message = FormattedStringToString(text);
    field.Reset();
    return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, message);
}

// The preferences folder: the user's configuration folder + "Zelvo" + name "_" 8 hexadecimal digits and the
// suffix part (withSuffix). An empty configuration folder is the answer (no folder, no error).
Result<Url> PreferencesFolder(Bool withSuffix)
{
    Result<Url> base = GetAppDataUrl();
    if (!base || base.GetValue().IsEmpty())
        return base;
    String name;
    UInt32 checksum = 0;
    Result<void> named = GetInstallationName(name, checksum);
    if (!named)
        return named.GetError();
    Char digits[16];
    std::snprintf(digits, sizeof(digits), "_%08X", static_cast<unsigned>(checksum));
    Result<void> made = name.AppendUtf8(digits);
    const Char* suffix = withSuffix ? System::GetPreferencesPathSuffix() : nullptr;
    if (made && suffix && suffix[0])
    {
        made = name.AppendUtf8("_");
        if (made)
            made = name.AppendUtf8(suffix);
    }
    if (!made)
        return made.GetError();
    return AppendToUrlResult(AppendToUrlCopy(base.GetValue(), "Zelvo"), name);
}

// A user folder of a folder rule; errno's error when the rule has none.
template <typename RULE> Result<Url> UserFolder(RULE&& rule)
{
    Char path[4096];
    errno = 0;
    if (!rule(path, Int(sizeof(path))))
        return CreateErrnoError(ZELVO_SOURCE_LOCATION, errno ? errno : ENOENT);
    return UrlOfPathText(path);
}

Result<Url> CurrentWorkingFolder()
{
    BaseArray<Char> buffer;
    for (Int size = 256;; size *= 2)
    {
        if (!buffer.Resize(size))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
        if (::getcwd(buffer.GetFirst(), size_t(size)))
            break;
        if (errno != ERANGE)
            return CreateErrnoError(ZELVO_SOURCE_LOCATION, errno);
    }
    // A text that does not decode gives the Url of the empty text.
    Result<Url> folder = UrlOfPathText(buffer.GetFirst());
    return folder ? std::move(folder) : Result<Url>(Url());
}

Result<void> InitDependency(EntityDefinition&)
{
    return OK;
}

constinit EntityDefinition g_applicationImplDependency{};

} // namespace

void SetCommandLineArguments(Int32 count, const Utf16Char* const* vector)
{
    g_commandLineArguments = CommandLineArguments{vector ? count : 0, vector};
}

void SetStartupPathOverride(const Utf16Char* text)
{
    Int length = 0;
    while (text && text[length] && length < STARTUP_PATH_CAPACITY - 1)
    {
        g_startupPathOverride[length] = text[length];
        ++length;
    }
    g_startupPathOverride[length] = 0;
}

Result<void> InitApplicationPaths(ApplicationRecord& record)
{
    Char executablePath[STARTUP_PATH_CAPACITY];
    if (!GetExecutablePath(executablePath, STARTUP_PATH_CAPACITY))
        return CreateErrnoError(ZELVO_SOURCE_LOCATION, errno ? errno : ENOENT);
    for (Int32 index = 1; index < g_commandLineArguments.count; ++index)
    {
        String argument;
        const Utf16Char* text = g_commandLineArguments.vector[index];
        Result<void> made = argument.SetUtf16(text ? text : u"");
        if (!made)
            return made;
        if (!record.arguments.Append(std::move(argument)))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    Result<Url> executable = UrlOfPathText(executablePath);
    if (executable)
        record.executable = std::move(executable.GetValue());
    Url startup = record.executable.GetDirectory();
    const Utf16Char* override =
        g_startupPathOverride[0] ? g_startupPathOverride : GetConfigurationStartupPathOverride();
    if (override && override[0])
    {
        // The override's system path replaces the start-up folder's.
        Char text[STARTUP_PATH_CAPACITY];
        ConfigurationUtf16ToUtf8(override, text, STARTUP_PATH_CAPACITY);
        Result<Url> folder = UrlOfPathText(text);
        if (!folder)
            return folder.GetError();
        startup = std::move(folder.GetValue());
    }
    record.startupFolder = std::move(startup);
    Result<Url> resource = AppendToUrlCopy(record.startupFolder, "resource");
    if (!resource)
        return resource.GetError();
    Result<Url> coreLibs = AppendToUrlCopy(record.startupFolder, "corelibs");
    if (!coreLibs)
        return coreLibs.GetError();
    record.resourceFolder = std::move(resource.GetValue());
    record.coreLibsFolder = std::move(coreLibs.GetValue());
    return OK;
}

Result<Url> GetApplicationUrl(APPLICATION_URLTYPE kind, const Char*, const BinaryRecord*)
{
    ApplicationRecord* record = GetApplicationRecord();
    switch (kind)
    {
    case APPLICATION_URLTYPE::TEMP_DIR:
        if (!record)
            break;
        return DetermineOnce(record->tempState, record->tempFolder, true,
                             [record] { return DetermineTempFolder(record->tempFolder); });
    case APPLICATION_URLTYPE::PREFS_DIR:
        if (!record)
            break;
        return DetermineOnce(record->prefsState, record->prefsFolder, false,
                             [record]() -> Result<Bool>
                             {
                                 Result<Url> folder = PreferencesFolder(true);
                                 if (!folder)
                                     return folder.GetError();
                                 record->prefsFolder = std::move(folder.GetValue());
                                 // An empty answer (no configuration folder) is asked for again next time.
                                 return !record->prefsFolder.IsEmpty();
                             });
    case APPLICATION_URLTYPE::PREFS_DIR_STATIC:
        return PreferencesFolder(false);
    case APPLICATION_URLTYPE::DESKTOP_DIR:
        if (!record)
            break;
        return DetermineOnce(record->desktopState, record->desktopFolder, false,
                             [record]() -> Result<Bool>
                             {
                                 Result<Url> folder = UserFolder(
                                     [](Char* path, Int size)
                                     { return PosixGetDesktopFolder(path, size) != POSIX_FOLDER_SOURCE::NONE; });
                                 if (!folder)
                                     return folder.GetError();
                                 record->desktopFolder = std::move(folder.GetValue());
                                 return true;
                             });
    case APPLICATION_URLTYPE::USER_HOME_DIR:
    case APPLICATION_URLTYPE::USER_DOCUMENTS_DIR:
        return UserFolder([](Char* path, Int size)
                          { return PosixGetDocumentsFolder(path, size) != POSIX_FOLDER_SOURCE::NONE; });
    case APPLICATION_URLTYPE::SYSTEM_PROGRAMS_DIR:
        return UrlOfPathText("/opt");
    case APPLICATION_URLTYPE::CURRENT_WORKING_DIR:
        return CurrentWorkingFolder();
    default:
        break;
    }
    OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Stop", __LINE__, __FILE__);
    const Char* name = NameOf(APPLICATION_URLTYPE_ENUMERATION, Int64(kind));
    String message;
    if (FormattedString* text = FormatText("pathType @(@) unsupported", name, Int32(kind)))
        message = FormattedStringToString(text);
    return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION, message);
}

Result<Url> GetAppDataUrl()
{
    Char path[4096];
    if (!PosixGetConfigFolder(path, Int(sizeof(path))))
        return Url();
    return UrlOfPathText(path);
}

Result<void> GetInstallationName(String& name, UInt32& checksum)
{
    const Bool library = System::GetApplicationId() == EXCHANGE_LIBRARY_ID;
    Result<Url> startup = KernelUrl(APPLICATION_URLTYPE::STARTUP_DIR);
    if (!startup)
        return startup.GetError();
    Result<Url> reference = library ? KernelUrl(APPLICATION_URLTYPE::APPLICATION) : startup;
    if (!reference)
        return reference.GetError();
    // The system path as the OS layer forms it (the handlers may not be made yet).
    BaseArray<Char> pathBytes;
    Result<void> located = SystemPathOf(reference.GetValue(), pathBytes);
    if (!located)
        return located;
    String path;
    Result<void> decoded = path.SetCString(pathBytes.GetFirst(), pathBytes.GetCount());
    if (!decoded)
        return decoded;
    // The lower-cased text and the folder's name answer empty when memory runs out: the name would then come
    // from a checksum of nothing, and name another folder.
    const RefusedAllocationWatch watch;
    Utf32CharArray characters;
    decoded = path.ToLower().GetUtf32(characters);
    if (!decoded)
        return decoded;
    if (watch.Seen())
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    // Each character as its code point in four bytes, least significant first.
    BaseArray<UChar> bytes;
    if (!bytes.Resize(characters.GetCount() * 4))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    for (Int index = 0; index < characters.GetCount(); ++index)
    {
        const UInt32 c = UInt32(characters[index]);
        for (Int b = 0; b < 4; ++b)
            bytes[index * 4 + b] = UChar(c >> (8 * b));
    }
    checksum = Crc32c(bytes.GetFirst(), bytes.GetCount());
    name = startup.GetValue().GetName();
    if (watch.Seen())
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    Result<Int> replaced = name.Replace(U':', U'_');
    if (!replaced)
        return replaced.GetError();
    return OK;
}

Result<void> PrivateTerminateWideBuffer(BaseArray<Utf16Char>& buffer)
{
    const Int count = buffer.GetCount();
    if (!buffer.SetCapacityHint(count + 1))
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    buffer.GetFirst()[count] = 0;
    return OK;
}

Result<void> ApplyLongPathPrefix(BaseArray<Utf16Char>& path, Int setting)
{
    const Int count = path.GetCount();
    if (!(setting == 2 || (setting == 1 && count >= 240)) || count < 2)
        return OK;
    const Utf16Char first = path[0];
    const Bool letter = (first >= u'a' && first <= u'z') || (first >= u'A' && first <= u'Z');
    if (letter && path[1] == u':')
    {
        static constexpr Utf16Char PREFIX[] = u"\\\\?\\";
        if (!path.Insert(0, Block<const Utf16Char>(PREFIX, 4)))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    else if (first == u'\\' && path[1] == u'\\')
    {
        static constexpr Utf16Char PREFIX[] = u"\\\\?\\UNC\\";
        // The two leading units stay as the first two of the prefix; the other six go in behind them.
        if (!path.Insert(2, Block<const Utf16Char>(PREFIX + 2, 6)))
            return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    }
    else
        return OK;
    return PrivateTerminateWideBuffer(path);
}

Result<Url> AppendToUrlCopy(const Url& url, const String& name)
{
    Url copy = url;
    Result<void> appended = copy.Append(name);
    if (!appended)
        return appended.GetError();
    return copy;
}

Result<Url> AppendToUrlResult(Result<Url> url, const String& name)
{
    if (!url)
        return url;
    return AppendToUrlCopy(url.GetValue(), name);
}

Result<Url> AppendToUrlCopy(const Url& url, const Char* name)
{
    String text;
    Result<void> made = text.SetCString(name);
    if (!made)
        return made.GetError();
    return AppendToUrlCopy(url, text);
}

Result<Url> AppendToUrlResult(Result<Url> url, const Char* name)
{
    if (!url)
        return url;
    return AppendToUrlCopy(url.GetValue(), name);
}

ZELVO_DETAIL_STATIC_INIT(::zelvo::InitEntityDefinition(::zelvo::g_applicationImplDependency,
                                                       ::zelvo::EntityBase::TYPE::DEPENDENCY,
                                                       ::zelvo::Id::FromLiteral(".ApplicationImplDependency"),
                                                       ::zelvoFileRegistration.unit, __FILE__, 0);
                         ::zelvo::g_applicationImplDependency._maker = &::zelvo::InitDependency)

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, nullptr, nullptr)
