// net.zelvo.interface.application: what the kernel and the modules ask of the application that carries them:
// its folders, the command-line arguments, the machine information, the application mode and features, the
// version, the application-message observable and the subsystem. The executable's application class fills the
// sixteen slots; in a binary without one the interface stays unbound and its stubs answer.
//
// The mode only moves forward (DONTWAIT -> KEEPRUNNING -> SHUTDOWN); the feature word is set once at start.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/basearray.h"
#include "zelvo/datadictionary.h"
#include "zelvo/kernelfolders.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/string.h"
#include "zelvo/system.h"
#include "zelvo/url.h"

namespace zelvo
{

struct BinaryRecord;
class LanguageRef;

// The feature bits of the application.
enum class APPLICATIONFEATURE : UInt32
{
    NONE = 0,
    COMMANDLINE = 1,   // the process runs without a user interface
    LIBRARY = 2,       // the process is the exchange library
    USERINTERFACE = 4, // the process has a user interface (neither of the other two)
};
ZELVO_FLAG_ENUM_OPERATORS(APPLICATIONFEATURE)

// The request of PrivateSetApplicationMode to release the installation lock (never stored as a mode).
inline constexpr Int32 APPLICATIONMODE_RELEASE_INSTALLATION_LOCK = 0x40000000;

// clang-format off
#define ZELVO_APPLICATION_METHODS(METHOD)                                                                              \
    METHOD(GetTempUrl, 0, "", ::zelvo::Result<::zelvo::Url>(const ::zelvo::Url&))                                      \
    METHOD(GetModulePaths, 0, "", ::zelvo::Result<::zelvo::BaseArray<::zelvo::Url>>())                                 \
    METHOD(GetCommandLineArgCount, 0, "", ::zelvo::Int())                                                              \
    METHOD(GetCommandLineArg, 0, "", ::zelvo::String(::zelvo::Int))                                                    \
    METHOD(GetMachineInfo, 0, "", ::zelvo::Result<::zelvo::DataDictionary>())                                          \
    METHOD(GetApplicationMode, 0, "", ::zelvo::APPLICATIONMODE())                                                      \
    METHOD(SetApplicationMode, 0, "", ::zelvo::Bool(::zelvo::APPLICATIONMODE))                                         \
    METHOD(GetFeature, 0, "", ::zelvo::Bool(::zelvo::APPLICATIONFEATURE))                                              \
    METHOD(SetFeature, 0, "", ::zelvo::APPLICATIONFEATURE(::zelvo::APPLICATIONFEATURE, ::zelvo::Bool))                 \
    METHOD(GetVersion, 0, "", ::zelvo::Result<void>(::zelvo::Int64&, ::zelvo::String&))                                \
    METHOD(FormatVersionString, 0, "", ::zelvo::String(::zelvo::Int64))                                                \
    METHOD(GetWindowsSubsystem, 0, "", ::zelvo::SUBSYSTEM())                                                           \
    METHOD(ObservableApplicationMessage, 0, "", ::zelvo::ObservableRef(::zelvo::Bool))                                 \
    METHOD(RegisterSystemUrlSchemeHandler, 0, "", ::zelvo::Result<void>(const ::zelvo::String&, ::zelvo::Bool))        \
    METHOD(CheckSystemUrlSchemeHandlerIsCurrent, 0, "", ::zelvo::Bool(const ::zelvo::String&))                         \
    METHOD(PrivateGetUrl, 0, "", ::zelvo::Result<::zelvo::Url>(::zelvo::APPLICATION_URLTYPE, const ::zelvo::Char*,      \
                                                               const ::zelvo::BinaryRecord*))
// clang-format on

// "net.zelvo.interface.application"; its record is defined by the executable's application class.
ZELVO_STATIC_INTERFACE(Application, ZELVO_APPLICATION_METHODS);

// The process's subsystem, set once by the entry function (UNDEFINED until then).
SUBSYSTEM GetProcessSubsystem();
void SetProcessSubsystem(SUBSYSTEM subsystem);

// The id of a language: its identifier; null gives the default language's (Resource GetDefaultLanguage), and
// the empty id when there is no language at all.
Id GetLanguageId(const LanguageRef* language);

} // namespace zelvo
