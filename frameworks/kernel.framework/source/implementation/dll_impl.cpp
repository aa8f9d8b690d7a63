// Library records: DllImpl behind net.zelvo.interface.dll (loading, symbols, the binary record check, the path of
// a module of any process, closing), the kernel's own file as a record, the data type of zelvo::DllRef and the
// unit's configuration switch.
#include <dlfcn.h>
#include <unistd.h>

#include <new>
#include <string>

#include "sys_posix/zelvo/posix_dll.h"
#include "sys_posix/zelvo/posix_path.h"
#include "zelvo/application.h"
#include "zelvo/configinit.h"
#include "zelvo/configuration.h"
#include "zelvo/datatype.h"
#include "zelvo/dll.h"
#include "zelvo/errorbase.h"
#include "zelvo/errorhelpers.h"
#include "zelvo/errortypes.h"
#include "zelvo/formatargs.h"
#include "zelvo/ioerror.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/module.h"
#include "zelvo/objectsystem.h"
#include "zelvo/output.h"
#include "zelvo/registrybase.h"
#include "zelvo/spinlock.h"
#include "zelvo/stacktrace.h"
#include "zelvo/stringconversion.h"
#include "sys_posix/zelvo/posix_error.h"
#include "zelvo/system.h"
#include "zelvo/systemerror.h"

ZELVO_CONFIG_BOOL(g_disablePowerThrottling, true, zelvo::Int32(zelvo::CONFIGURATION_CATEGORY::DEV),
                  "Disable PowerThrottling (maximum speed)");

namespace zelvo
{

namespace
{

constexpr Int32 DEFAULT_DLOPEN_FLAGS = RTLD_NOW | RTLD_LOCAL;

Bool FrameworkRunning()
{
    return GetObjectSystemState() != 0;
}

// The kernel's folders as the library layer asks for them: the application object's answer for the kernel module
// while its record exists, else (kernel programs without the application object, or an empty answer) the
// executable of the process and the kernel's folder hook.
Result<Url> GetKernelUrl(APPLICATION_URLTYPE kind)
{
    if (GetApplicationRecord())
    {
        Result<Url> url = PrivateGetUrl(kind, "net.zelvo.kernel", &g_zelvo);
        if (url && !url.GetValue().IsEmpty())
            return url;
    }
    if (kind == APPLICATION_URLTYPE::APP_EXECUTABLE)
    {
        const std::string executable = PosixExecutablePath();
        if (executable.empty())
            return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "The executable cannot be determined.");
        return EarlyUrlFromSystemPath(executable.c_str());
    }
    return GetKernelFolderUrl(kind);
}

// Appends the names to url, each checked.
Result<void> AppendNames(Url& url, std::initializer_list<const Char*> names)
{
    for (const Char* name : names)
    {
        Result<void> appended = url.Append(name);
        if (!appended)
            return appended;
    }
    return OK;
}

// The last name of a system path ("" for one ending in "/").
std::string LastNameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The one extra library folder of a library: <resources>/modules/<base>/libs/linux64, else (for a module outside
// "corelibs") <its folder>/res/libs/linux64; the empty Url when neither is a folder. path is the file's system
// path as LoadDll opens it (with a "/"): the candidates are tested as system paths, and only a folder that is
// there is made a Url.
Result<Url> ChooseExtraFolder(const Url& file, const std::string& path, Bool isModule)
{
    // The base name is the file's name without its last suffix.
    std::string baseName = LastNameOf(path);
    const size_t dot = baseName.rfind('.');
    if (dot != std::string::npos)
        baseName.erase(dot);
    Result<Url> resources = GetKernelUrl(APPLICATION_URLTYPE::RESOURCE_DIR);
    if (!resources)
        return resources.GetError();
    std::string resourcePath;
    Result<Bool> hasPath = GetSystemPathIfAny(resources.GetValue(), resourcePath);
    if (!hasPath)
        return hasPath.GetError();
    if (hasPath.GetValue() && IsFolderPath(resourcePath + "/modules/" + baseName + "/libs/linux64"))
    {
        Url candidate = resources.GetValue();
        Result<void> appended = AppendNames(candidate, {"modules", baseName.c_str(), "libs", "linux64"});
        if (!appended)
            return appended.GetError();
        return candidate;
    }
    if (!isModule)
        return Url();
    const std::string directoryPath = path.substr(0, path.rfind('/'));
    if (LastNameOf(directoryPath) == "corelibs" || !IsFolderPath(directoryPath + "/res/libs/linux64"))
        return Url();
    Url directory = file;
    Result<void> changed = directory.RemoveName();
    if (changed)
        changed = AppendNames(directory, {"res", "libs", "linux64"});
    if (!changed)
        return changed.GetError();
    return directory;
}

DllImpl* AllocRecord()
{
    void* block = System::Alloc(Int(sizeof(DllImpl)), ZELVO_SOURCE_LOCATION);
    if (!block)
        return nullptr;
    auto* record = new (block) DllImpl();
    SetReferenceCountWord(record, REFERENCE_ONE);
    return record;
}

void DestroyRecord(void* block)
{
    auto* record = static_cast<DllImpl*>(block);
    DllImpl::Destruct(record);
    record->~DllImpl();
}

// Takes node out of the attribute list of binary (walked from its head through the next words).
void UnlinkAttributeNode(BinaryRecord& binary, AttributeId& node)
{
    AttributeId* head = binary.attributeHead.load(std::memory_order_acquire);
    if (head == &node)
    {
        binary.attributeHead.store(node._next, std::memory_order_release);
        return;
    }
    for (AttributeId* at = head; at; at = at->_next)
        if (at->_next == &node)
        {
            at->_next = node._next;
            return;
        }
}

} // namespace

void FreeDllImpl(DllImpl* record)
{
    DllInterface::Free(record);
}

void DllImpl::Free(DllImpl* record)
{
    if (record)
        System::PrivateFreeWithDestructor(record, &DestroyRecord);
}

void DllImpl::Destruct(DllImpl* record)
{
    if (record->_handle && !record->_notOwned)
    {
        Result<void> freed = FreeHandle(record, true);
        if (!freed)
            ZELVO_OUTPUT(OUTPUT::CRITICAL | OUTPUT::HEADER, "Unload Dll failed: @", ErrorToString(freed.GetError()));
    }
    record->_path.Reset();
}

Result<void> DllImpl::FreeHandle(DllImpl* record, Bool unload)
{
    if (!record->_handle)
        return FrameworkRunning() ? Result<void>(CreateNullptrError(ZELVO_SOURCE_LOCATION)) : Result<void>(OK);
    if (!unload)
        return OK;
    if (record->_binary && record->_linked)
    {
        UnlinkAttributeNode(*record->_binary, record->_link);
        record->_linked = 0;
    }
    std::string error;
    const Bool closed = PosixDlClose(record->_handle, error);
    record->_handle = nullptr;
    if (!closed && FrameworkRunning())
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, record->_path, "Error closing dll.",
                              CreateErrorWithMessage(ZELVO_SOURCE_LOCATION, error.c_str()));
    return OK;
}

namespace
{

// The error of a library the loader refused: the missing dependencies when the file exists and any are found,
// else the loader's text as the cause.
Error LoadFailure(const Url& file, const std::string& systemPath, const std::string& path, const Url& extraFolder,
                  const std::string& loaderText)
{
    const Error cause = CreateErrorWithMessage(ZELVO_SOURCE_LOCATION, loaderText.c_str());
    BaseArray<String> texts;
    if (access(path.c_str(), F_OK) == 0)
    {
        Result<String> name = GetStringOfUtf8(systemPath);
        if (!name)
            return name.GetError();
        BaseArray<String> visited;
        Result<void> walked = FindMissingDependencies(name.GetValue(), name.GetValue(), visited, texts, extraFolder);
        if (!walked)
            return walked.GetError();
    }
    if (texts.GetCount() == 0)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, file, "Could not load dll.", cause);
    std::string details;
    for (const String& text : texts)
    {
        std::string line;
        Result<void> converted = GetUtf8Text(text, line);
        if (!converted)
            return converted.GetError();
        details += "\n  " + line;
    }
    Result<String> message = GetStringOfUtf8("Could not load dll because of " + details + ".");
    if (!message)
        return message.GetError();
    return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, file, message.GetValue(), cause);
}

// Steps of LoadDll after the folders: the dependencies found in the registered folders, the record, dlopen, the
// loaded-library list and the binding.
Result<DllRef> OpenAndBind(const Url& file, const std::string& systemPath, const std::string& path,
                           const Url& extraFolder, Bool addToModuleList, Bool isModule, Int64 loadFlags,
                           BaseArray<void*>& preloaded)
{
    Result<void> dependencies = PreloadDllPathDependencies(systemPath, preloaded);
    if (!dependencies)
        return dependencies.GetError();
    DllImpl* record = AllocRecord();
    if (!record)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    DllRef library = DllRef::Adopt(record);
    const int flags = loadFlags == -1 ? DEFAULT_DLOPEN_FLAGS : int(UInt32(UInt64(loadFlags) & 0xFFFFFFFFu));
    std::string loaderText;
    void* handle = PosixDlOpen(path.c_str(), flags, loaderText);
    if (!handle)
        return LoadFailure(file, systemPath, path, extraFolder, loaderText);
    record->_handle = handle;
    record->_base = PosixDlImageBase(handle);
    record->_path = file;
    Result<void> bound = LoadedDllList::Append(record);
    if (bound)
        bound = BindModuleDll(record, addToModuleList, isModule);
    if (!bound)
        return bound.GetError();
    return library;
}

} // namespace

Result<DllRef> DllImpl::LoadDll(const Url& file, Bool addToModuleList, Bool isModule, Int64 loadFlags)
{
    const Id& scheme = file.GetScheme();
    if (scheme != URL_SCHEME_FILE && scheme != URL_SCHEME_RELATIVE)
        return IoErrorWithUrl(ZELVO_SOURCE_LOCATION, file, "Url is neither URLSCHEME_FILESYSTEM nor URLSCHEME_RELATIVE.");
    std::string systemPath;
    if (Result<void> made = GetSystemPathText(file, systemPath); !made)
        return made.GetError();
    // A name without "/" would be searched in the loader's folders instead of being taken as a file.
    const std::string path = systemPath.find('/') == std::string::npos ? "./" + systemPath : systemPath;
    Result<Url> extra = ChooseExtraFolder(file, path, isModule);
    if (!extra)
        return extra.GetError();
    const Url& extraFolder = extra.GetValue();
    const Bool addedFolder = !extraFolder.IsEmpty();
    if (addedFolder)
    {
        Result<void> added = AddDllPath(extraFolder);
        if (!added)
            return added.GetError();
    }
    BaseArray<void*> preloaded;
    Result<DllRef> result =
        OpenAndBind(file, systemPath, path, extraFolder, addToModuleList, isModule, loadFlags, preloaded);
    ClosePreloadedDependencies(preloaded);
    if (addedFolder)
        (void)RemoveDllPath(extraFolder);
    return result;
}

Result<DllRef> DllImpl::GetModule(void* handle, UInt32 processId)
{
    DllImpl* record = AllocRecord();
    if (!record)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    record->_handle = handle;
    record->_base = handle;
    record->_processId = processId;
    record->_notOwned = 1;
    return DllRef::Adopt(record);
}

Result<DllRef> DllRef::Create(void* module, const Url& file, UInt32 processId)
{
    Result<DllRef> made = DllInterface::GetModule(module, processId);
    if (made)
        made.GetValue().GetPointer()->_path = file;
    return made;
}

Result<Bool> DllImpl::GetLoadedDlls(const DllReceiver& receiver)
{
    return LoadedDllList::Walk(receiver);
}

Result<void> DllImpl::Unload(const DllImpl* record)
{
    if ((!record || !record->_handle) && FrameworkRunning())
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    return OK;
}

Result<void> DllImpl::Release(DllImpl* record)
{
    if (record)
        record->_handle = nullptr;
    return OK;
}

Result<void*> DllImpl::FindSymbolPointer(const DllImpl* record, const Char* name)
{
    if (!name || name[0] == 0)
        return record ? record->_base : nullptr;
    if (!record || !record->_handle)
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION);
    void* address = nullptr;
    if (!record->_notOwned)
        address = PosixDlSym(record->_handle, name);
    else if (record->_processId == UInt32(::getpid()))
    {
        // A module of this process that the record does not own: a handle of its own for the lookup.
        std::string path;
        void* base = nullptr;
        std::string error;
        if (PosixObjectOfAddress(record->_base, path, &base) && base == record->_base)
            if (void* handle = PosixDlOpen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD, error))
            {
                address = PosixDlSym(handle, name);
                (void)PosixDlClose(handle, error);
            }
    }
    else
        return CreateIllegalStateError(ZELVO_SOURCE_LOCATION, "The module belongs to another process.");
    if (address)
        return address;
    return IllegalArgumentErrorWithMessage(ZELVO_SOURCE_LOCATION,
                                           FormattedStringToString(FormatText("symbol '@' is missing.", name)));
}

Result<BinaryRecord*> DllImpl::GetBinary(DllImpl* record)
{
    if (record && record->_binary)
        return record->_binary;
    Result<void*> symbol = FindSymbolPointer(record, "g_zelvo");
    if (!symbol)
        return symbol.GetError();
    auto* binary = static_cast<BinaryRecord*>(symbol.GetValue());
    if (binary->binaryVersion != ZELVO_BINARY_VERSION)
        return IllegalArgumentErrorWithMessage(
            ZELVO_SOURCE_LOCATION,
            FormattedStringToString(FormatText("@ has wrong binary version @, expected @.", record->_path.GetUrl(),
                                               UInt64(binary->binaryVersion), UInt64(ZELVO_BINARY_VERSION))));
    record->_binary = binary;
    return binary;
}

Result<void> DllImpl::UpdateSymbolData(const DllImpl* record)
{
    if (record && !record->_path.IsEmpty())
        StackTraceImpl::AddSymbolSearchPath(record->_path);
    return OK;
}

Result<Url> DllImpl::GetPath(const DllImpl* record)
{
    if (!record)
        return CreateNullptrError(ZELVO_SOURCE_LOCATION);
    if (!record->_path.IsEmpty())
        return record->_path;
    int errnoValue = 0;
    const UInt32 processId = record->_processId ? record->_processId : UInt32(::getpid());
    const std::string file = PosixMappedFileAt(processId, record->_base, errnoValue);
    if (errnoValue != 0)
        return MakeSystemError(ZELVO_SOURCE_LOCATION, Int64(WindowsErrorFromErrno(errnoValue)));
    if (file.empty())
        return CreateIoErrorWithCause(ZELVO_SOURCE_LOCATION, record->_path,
                                      MakeSystemError(ZELVO_SOURCE_LOCATION, Int64(WindowsError::INVALID_HANDLE)));
    Result<String> text = GetStringOfUtf8(file);
    if (!text)
        return text.GetError();
    Url url;
    Result<void> set = url.SetUrl(text.GetValue(), true);
    if (!set)
        return set.GetError();
    return url;
}

// ---------------------------------------------------------------------------------------------------------
// The kernel's own record
// ---------------------------------------------------------------------------------------------------------

namespace
{

DllRef& KernelDllSlot()
{
    static DllRef* slot = new DllRef; // outlives every static destructor
    return *slot;
}

} // namespace

Result<void> CreateKernelDllRef()
{
    DllImpl* record = AllocRecord();
    if (!record)
        return CreateOutOfMemoryError(ZELVO_SOURCE_LOCATION);
    DllRef library = DllRef::Adopt(record);
    record->_binary = &g_zelvo;
    std::string error;
    // The object that holds this code: the executable, or a module library that carries the kernel. The handle
    // is a counted one of the loaded object (RTLD_NOLOAD), given back when the record goes.
    std::string path;
    void* base = nullptr;
    void* program = PosixDlOpen(nullptr, RTLD_LAZY, error);
    void* programBase = program ? PosixDlImageBase(program) : nullptr;
    const Bool found = PosixObjectOfAddress(reinterpret_cast<const void*>(&CreateKernelDllRef), path, &base);
    const Bool inLibrary = found && base != programBase && path.find('/') != std::string::npos;
    if (inLibrary)
    {
        record->_handle = PosixDlOpen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD, error);
        std::string ignored;
        if (program)
            (void)PosixDlClose(program, ignored);
    }
    if (!record->_handle)
    {
        record->_handle = program;
        base = programBase;
    }
    record->_base = base;
    Result<Url> executable = GetKernelUrl(APPLICATION_URLTYPE::APP_EXECUTABLE);
    if (!executable)
        return executable.GetError();
    if (inLibrary)
    {
        Result<Url> file = EarlyUrlFromSystemPath(path.c_str());
        if (!file)
            return file.GetError();
        record->_path = file.GetValue();
    }
    else
        record->_path = executable.GetValue();
    KernelDllSlot() = library;
    return LoadedDllList::Append(record);
}

DllRef GetKernelDllRef()
{
    return KernelDllSlot();
}

// ---------------------------------------------------------------------------------------------------------
// The data type of zelvo::DllRef
// ---------------------------------------------------------------------------------------------------------

namespace
{

constexpr VALUEKIND DLL_VALUEKIND = VALUEKIND::NONVIRTUAL_INTERFACE | VALUEKIND::INT_SIZE_OR_LESS | VALUEKIND::ABSTRACT;

constexpr DataTypeImpl UninitializedRecord()
{
    DataTypeImpl record{};
    record._id = Id::FromLiteral("uninitialized");
    return record;
}

constinit StaticDataTypeStorage g_dllType{
    {0, 0}, MarkedWithSourceName(UninitializedRecord()), DLLREF_TYPE_NAME, &g_kernelModule};

void ReleaseDllInstance(const DataTypeImpl*, const void* instance)
{
    DllInterface::Free(static_cast<DllImpl*>(const_cast<void*>(instance)));
}

String DllValueToString(const DataTypeImpl*, const void* value, const FormatStatement*)
{
    const auto* record = static_cast<const DllImpl*>(value);
    return record ? record->_path.GetUrl() : String();
}

Result<void*> NewDllInstance(const DataTypeImpl*)
{
    return CreateFunctionNotImplementedError(ZELVO_SOURCE_LOCATION);
}

constexpr HandleTypeOperations DLL_TYPE_OPERATIONS{
    &ReleaseDllInstance,      &DllValueToString,              &UndefinedHandleIsEqual,    &UndefinedHandleCompare,
    &UndefinedHandleHashCode, &UndefinedHandleUniqueHashCode, &UndefinedHandleDescribeIO, &NewDllInstance};

Result<void> MakeDllType(void* staticDataType, const EntityBase& declaration, UInt64 first, UInt64 second)
{
    return MakeHandleDataType(*static_cast<DataTypeImpl*>(staticDataType), declaration, first, second, DLL_VALUEKIND,
                              DLL_TYPE_OPERATIONS);
}

void DestructDllType()
{
    DataTypeImpl::DestructStatic(g_dllType.Get());
}

// The unit's start: the power setting has no counterpart on this system (the scheduler does not throttle a
// process's execution speed on its own), so the switch is read and nothing else happens; the data type when its
// maker could not enter it yet; the kernel's record.
Result<void> InitDllUnit()
{
    (void)g_disablePowerThrottling;
    if (g_dllType.Get()._valueKind == DLL_VALUEKIND)
    {
        Result<void> registered = PrivateRegisterDataTypeOnce(g_dllType.Get(), false);
        if (!registered)
            return registered;
    }
    return CreateKernelDllRef();
}

// The unit's end, when the kernel's globals are freed at shutdown: the folders left, the kernel's record and the
// weak references of the loaded-library list.
void FreeDllUnit()
{
    FreeDllPathTable();
    KernelDllSlot().Reset();
    LoadedDllList::Free();
}

} // namespace

const DataTypeImpl* DllRefType()
{
    return &g_dllType.Get();
}

ZELVO_STATIC_INTERFACE_DEFINE_BOUND(DllInterface, "net.zelvo.interface.dll", ZELVO_DLL_METHODS, DllImpl);

#define ZELVO_DETAIL_FILL_DLL_SLOT(NAME, FLAGS, TEXT, ...) table.NAME = &DllImpl::NAME;
void FillDllMethodTable(DllInterface::MTable& table)
{
    ZELVO_DLL_METHODS(ZELVO_DETAIL_FILL_DLL_SLOT)
}
#undef ZELVO_DETAIL_FILL_DLL_SLOT

constinit ImplementationDefinition g_dllImplementation{};

// The registry the data type is entered into.
ZELVO_DECLARATION_REGISTER(g_dllDataTypeRegistry, REGISTRY, "net.zelvo.registry.datatypes");

ZELVO_DETAIL_STATIC_INIT(
    InitEntityDefinitionFor(g_dllImplementation, DllInterface::_record, ::zelvoFileRegistration.unit, __FILE__, 0);
    g_dllImplementation._implementationName = "DllImpl";
    g_dllImplementation._filler = &detail::FillMethodTable<DllInterface, &FillDllMethodTable>;
    g_dllImplementation._makeDataType = &MakeDllType;
    g_dllImplementation._staticDataType = &g_dllType.Get())

static AtBinaryExit g_destructDllType{&DestructDllType};

} // namespace zelvo

ZELVO_STATIC_REGISTER(zelvo::g_kernelModule, &zelvo::InitDllUnit, &zelvo::FreeDllUnit,
                      {zelvo::g_dllDataTypeRegistry, "zelvo/registrybase.h"})
