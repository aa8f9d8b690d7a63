// The table of configuration variables: every g_ variable registers itself here from its static
// initializer; the configuration database reads the table later and fills the variables.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// Help categories of a configuration variable.
enum class CONFIGURATION_CATEGORY : Int32
{
    HELP = 0,      // plain help
    DEV = 1,       // "dev"
    MODULE = 2,    // "module"
    EXTENSION = 3, // "extension"
    IMPL = 4,      // "impl"
    NEVER = 5,     // never listed
    LINKED = 6,    // takes the value of another registration under the same key
};

// Value types of a configuration variable.
enum class CONFIGURATION_TYPE : Int32
{
    BOOL = 0,
    INT = 1,
    FLOAT = 2,
    STRING = 3,      // default text is 8-bit
    STRING_UTF16 = 4 // default text is UTF-16
};

// One entry of the table: seven 8-byte fields.
struct ConfigInit
{
    const Char* key;
    const Char* help; // or null
    alignas(8) Int32 category;
    void* value; // Bool, Int, Float or a string handle (one pointer, null until the database registers it)
    alignas(8) Int32 type;
    union {
        Int intMinimum;
        Float floatMinimum;
        UInt64 firstRangeWord;
    };
    union {
        Int intMaximum;
        Float floatMaximum;
        const Char* defaultText;
        const Utf16Char* defaultTextUtf16;
        UInt64 secondRangeWord;
    };
};
static_assert(sizeof(ConfigInit) == 56, "ConfigInit is seven 8-byte fields");

// Every registration, in order. The entries stay where they are once appended (the first 256 in static
// storage, the rest in C-heap chunks), so a pointer to an entry stays valid.
Int GetConfigInitCount();
const ConfigInit* GetConfigInit(Int index);

// The table of one binary, as the binary record (zelvo/module.h) hands it to other binaries: the two functions
// above of that binary's own copy.
struct ConfigTableAccess
{
    Int (*getCount)();
    const ConfigInit* (*get)(Int index);
};
// This binary's table.
extern constinit const ConfigTableAccess g_configTableAccess;

// A string configuration variable: one pointer slot (a string handle), null until the database fills it.
using ConfigStringSlot = void*;

// Appends one whole entry (the key must be set); false when the table cannot grow.
Bool PrivateConfigInitAppend(const ConfigInit& entry);
Bool PrivateConfigInitBool(const Char* key, Bool* variable, Bool defaultValue, Int32 category, const Char* help);
Int PrivateConfigInitInt(const Char* key, Int* variable, Int defaultValue, Int minimum, Int maximum, Int32 category,
                         const Char* help);
Float PrivateConfigInitFloat(const Char* key, Float* variable, Float defaultValue, Float minimum, Float maximum,
                             Int32 category, const Char* help);
// The variable stays null (registration does not allocate); returns null.
ConfigStringSlot PrivateConfigInitString(const Char* key, ConfigStringSlot* variable, const Char* defaultText,
                                         Int32 category, const Char* help);
ConfigStringSlot PrivateConfigInitString(const Char* key, ConfigStringSlot* variable, const Utf16Char* defaultText,
                                         Int32 category, const Char* help);

} // namespace zelvo

// Definitions of configuration variables, one per line at namespace scope.
#define ZELVO_CONFIG_BOOL(name, defaultValue, category, help)                                                        \
    ::zelvo::Bool name = ::zelvo::PrivateConfigInitBool(#name, &name, defaultValue, category, help)
#define ZELVO_CONFIG_INT(name, defaultValue, minimum, maximum, category, help)                                       \
    ::zelvo::Int name = ::zelvo::PrivateConfigInitInt(#name, &name, defaultValue, minimum, maximum, category, help)
#define ZELVO_CONFIG_FLOAT(name, defaultValue, minimum, maximum, category, help)                                     \
    ::zelvo::Float name = ::zelvo::PrivateConfigInitFloat(#name, &name, defaultValue, minimum, maximum, category, help)
#define ZELVO_CONFIG_STRING(name, defaultText, category, help)                                                       \
    ::zelvo::ConfigStringSlot name = ::zelvo::PrivateConfigInitString(#name, &name, defaultText, category, help)
