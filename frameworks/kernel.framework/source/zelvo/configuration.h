// The configuration interface "net.zelvo.interface.configuration": typed queries of the configuration database
// by key, help records for the command-line help, and broadcasts into every registered copy of a variable.
// Origins and states are those of the database entry; help texts are 8-bit texts the caller keeps alive.
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/string.h"

namespace zelvo
{

// Lists the configuration operations once, as a macro that applies METHOD to each entry, so the
// interface declared below takes its names and signatures from this one list. Queries hand back
// the value and two Int32 details through reference parameters, while the Result<void> carries
// only success or an error. Broadcasts take just a key and the new value. Signatures spell out
// ::zelvo:: so that they resolve wherever the list is expanded. Commas inside a signature's
// parentheses do not split METHOD's arguments, but angle brackets give no such protection: a
// return type like Pair<A, B> would arrive as two arguments. Each line but the last needs its
// trailing backslash.
#define ZELVO_CONFIGURATION_METHODS(METHOD)                                                                            \
    METHOD(QueryBool, 0, "",                                                                                           \
           ::zelvo::Result<void>(const ::zelvo::String&, ::zelvo::Bool&, ::zelvo::Int32&, ::zelvo::Int32&))            \
    METHOD(QueryInt, 0, "",                                                                                            \
           ::zelvo::Result<void>(const ::zelvo::String&, ::zelvo::Int64&, ::zelvo::Int32&, ::zelvo::Int32&))           \
    METHOD(QueryFloat, 0, "",                                                                                          \
           ::zelvo::Result<void>(const ::zelvo::String&, ::zelvo::Float64&, ::zelvo::Int32&, ::zelvo::Int32&))         \
    METHOD(QueryString, 0, "",                                                                                         \
           ::zelvo::Result<void>(const ::zelvo::String&, ::zelvo::String&, ::zelvo::Int32&, ::zelvo::Int32&))          \
    METHOD(AddHelpForBool, 0, "",                                                                                      \
           ::zelvo::Result<void>(const ::zelvo::String&, ::zelvo::Bool, ::zelvo::Int32, const ::zelvo::Char*))         \
    METHOD(AddHelpForInt, 0, "",                                                                                       \
           ::zelvo::Result<void>(const ::zelvo::String&, ::zelvo::Int64, ::zelvo::Int64, ::zelvo::Int64,               \
                                 ::zelvo::Int32, const ::zelvo::Char*))                                                \
    METHOD(AddHelpForFloat, 0, "",                                                                                     \
           ::zelvo::Result<void>(const ::zelvo::String&, ::zelvo::Float64, ::zelvo::Float64, ::zelvo::Float64,         \
                                 ::zelvo::Int32, const ::zelvo::Char*))                                                \
    METHOD(AddHelpForString, 0, "",                                                                                    \
           ::zelvo::Result<void>(const ::zelvo::String&, const ::zelvo::String&, ::zelvo::Int32, const ::zelvo::Char*)) \
    METHOD(AddHelpForOption, 0, "",                                                                                    \
           ::zelvo::Result<void>(const ::zelvo::String&, const ::zelvo::String&, ::zelvo::Bool, ::zelvo::Bool,         \
                                 ::zelvo::Int32, const ::zelvo::Char*))                                                \
    METHOD(BroadcastBool, 0, "", ::zelvo::Result<void>(const ::zelvo::String&, ::zelvo::Bool))                         \
    METHOD(BroadcastInt, 0, "", ::zelvo::Result<void>(const ::zelvo::String&, ::zelvo::Int64))                         \
    METHOD(BroadcastFloat, 0, "", ::zelvo::Result<void>(const ::zelvo::String&, ::zelvo::Float64))                     \
    METHOD(BroadcastString, 0, "", ::zelvo::Result<void>(const ::zelvo::String&, const ::zelvo::String&))

// "net.zelvo.interface.configuration"
ZELVO_STATIC_INTERFACE(ConfigurationInterface, ZELVO_CONFIGURATION_METHODS);

} // namespace zelvo
