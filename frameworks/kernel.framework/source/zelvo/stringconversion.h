// The string conversion service net.zelvo.interface.stringconversion: number texts, memory sizes, the "@" format
// engine with its per-placeholder options (FormatStatement) and per-argument formatters, reading numbers from
// text, scanning text by a format, and the front ends the rest of the kernel calls (ToString of the number
// types, FormattedString access, pointer and id texts).
//
// Format text: "@" takes the next argument, "@3" argument 3, "@@" writes one "@". "@{options}" hands the options
// to the argument's formatter: entries separated by "|", each "key:value" or a bare value (the empty key), so
// "@{x}" and "@{int:x|float:2}" both mean lower-case hexadecimal to an integer. "@{?0:none?1:one?many}" picks a
// text by an integer argument: the first alternative whose bound is not below the value, else the last.
#pragma once

#include <atomic>
#include <limits>
#include <type_traits>

#include "zelvo/apibase.h"
#include "zelvo/block.h"
#include "zelvo/cstring.h"
#include "zelvo/formatargs.h"
#include "zelvo/registration.h"
#include "zelvo/result.h"
#include "zelvo/string.h"

namespace zelvo
{

struct Id;

// The options of one placeholder: a small hash map from 8-bit keys to 8-bit values. A lookup of a key that is
// absent answers the entry of the empty key when there is one. A null statement pointer means "no options".
class FormatStatement
{
public:
    FormatStatement() noexcept = default;
    FormatStatement(const FormatStatement&) = delete;
    FormatStatement& operator=(const FormatStatement&) = delete;
    FormatStatement(FormatStatement&& other) noexcept : _record(other._record) { other._record = nullptr; }
    FormatStatement& operator=(FormatStatement&& other) noexcept;
    ~FormatStatement() { Free(*this); }

    // Makes the statement's (empty) table when it has none; out of memory writes a "Stop: " line and leaves it
    // without one (Set makes it on demand all the same).
    static void Create(FormatStatement& statement);
    // Sets key (null: the empty key) to value (null: empty), replacing an earlier value of the key. The
    // out-of-memory error when the entry cannot be made; the statement is unchanged then.
    [[nodiscard]] static Result<void> Set(FormatStatement& statement, const Char* key, const Char* value);
    [[nodiscard]] static Result<void> Set(FormatStatement& statement, const Char* key, const CString& value);
    // The same with counted texts; a null key pointer is the empty key.
    [[nodiscard]] static Result<void> Set(FormatStatement& statement, Block<const Char> key, Block<const Char> value);
    // The value of key (null: the empty key), else that of the empty key, else the null string; also for a null
    // statement.
    static CString Find(const FormatStatement* statement, const Char* key);
    // The same without a copy: the value's bytes (zero-terminated, valid while the entry is), or a block with a
    // null pointer when there is none.
    static Block<const Char> FindText(const FormatStatement* statement, const Char* key);
    // Frees the entries and the table; the statement is empty afterwards.
    static void Free(FormatStatement& statement);

    Int GetCount() const;
    Bool IsEmpty() const { return GetCount() == 0; }

    // The table (opaque outside the service).
    struct Record;

private:
    Record* _record = nullptr;
};

// Scanning reads values out of a text by a format: "@" reads the next argument with its scanner, "@{options}"
// hands the options (lower-cased) to it, "@@" matches one "@", any other character matches itself. The scan
// ends where the input ends; format text left over then is not compared.
//
// Reads one value of a text-scanning placeholder (variable, remaining input, used count, options, failed flag).
using ArgumentScanner = void (*)(void* variable, Block<const Utf32Char> input, Int& used, const String& options,
                                 Bool& failed);

// The operations of net.zelvo.interface.stringconversion, in slot order. Float texts take (value, characters
// before the point, characters after it, exponent form, fill, statement); integers (target, value, size of the
// caller's type in bytes, statement); hexadecimal (value, "0x" prefix, all digits, statement).
#define ZELVO_STRINGCONVERSION_METHODS(METHOD)                                                                         \
    METHOD(FloatToString32, 0, "", String(Float32, Int, Int, Bool, Utf32Char, const FormatStatement*))                 \
    METHOD(FloatToString64, 0, "", String(Float64, Int, Int, Bool, Utf32Char, const FormatStatement*))                 \
    METHOD(AppendInt, 0, "", Result<void>(String&, Int64, Int, const FormatStatement*))                                \
    METHOD(AppendUInt, 0, "", Result<void>(String&, UInt64, Int, const FormatStatement*))                              \
    METHOD(AppendIntC, 0, "", Result<void>(CString&, Int64, Int, const FormatStatement*))                              \
    METHOD(AppendUIntC, 0, "", Result<void>(CString&, UInt64, Int, const FormatStatement*))                            \
    METHOD(MemorySizeToString, 0, "", String(Int, Bool))                                                               \
    METHOD(HexToString32, 0, "", String(UInt32, Bool, Bool, const FormatStatement*))                                   \
    METHOD(HexToString64, 0, "", String(UInt64, Bool, Bool, const FormatStatement*))                                   \
    METHOD(ToFloat32, 0, "", Result<Float32>(Block<const Utf32Char>, Bool))                                            \
    METHOD(ToFloat64, 0, "", Result<Float64>(Block<const Utf32Char>, Bool))                                            \
    METHOD(ToInt64, 0, "", Result<Int64>(Block<const Utf32Char>, Bool))                                                \
    METHOD(ToInt32, 0, "", Result<Int32>(Block<const Utf32Char>, Bool))                                                \
    METHOD(ToUInt64, 0, "", Result<UInt64>(Block<const Utf32Char>, Bool))                                              \
    METHOD(ToUInt32, 0, "", Result<UInt32>(Block<const Utf32Char>, Bool))                                              \
    METHOD(StringToFloat, 0, "", Result<Float64>(Block<const Utf32Char>, Int&))                                        \
    METHOD(StringToInteger, 0, "", Result<UInt64>(Block<const Utf32Char>, UInt, Bool, Bool, Int&))                     \
    METHOD(GetLineEnd, 0, "", String())                                                                                \
    METHOD(GetLineEndC, 0, "", CString())                                                                              \
    METHOD(FormatXArgs, 0, "", FormattedString*(const String&, Int, const void* const*, const ArgumentFormatter*))     \
    METHOD(ScanStringXArgs, 0, "",                                                                                     \
           Bool(const String&, const String&, Int*, Int, void* const*, const ArgumentScanner*))                        \
    METHOD(ScanParameterBasic, 0, "", Int64(Block<const Utf32Char>, Bool, Int&, const String&, Bool&))

// "net.zelvo.interface.stringconversion". Bound to the kernel's implementation from the first static
// initializer on, so conversions and formatting work before the object system starts.
ZELVO_STATIC_INTERFACE(StringConversionInterface, ZELVO_STRINGCONVERSION_METHODS);

// The forwarders: StringConversion::FormatXArgs(...) and the others call the slot of the same name.
using StringConversion = StringConversionInterface;

// Text to numbers. The readers take the text as code points and answer the number or an IllegalArgumentError
// (the number is 0 then); nothing is printed. StringToInteger reads digits of the base (2..36; "0x" switches to
// base 16 when accepted), StringToFloat what strtod reads in the "C" locale with "," also taken as the decimal
// point; both report how many code points they used, leading blanks included. The validating readers ToInt64,
// ToInt32, ToUInt64, ToUInt32, ToFloat64 and ToFloat32 refuse unused trailing characters unless asked not to,
// and values beyond their type. Their failures are shared errors with these messages:
inline constexpr const Char* STRING_TO_FLOAT_FAILED_MESSAGE = "StringToFloat conversion failed.";
inline constexpr const Char* ADDITIONAL_CHARACTERS_MESSAGE = "ToInt/ToFloat: String contains additional characters.";
inline constexpr const Char* FLOAT32_TOO_LARGE_MESSAGE = "Value too large for Float32.";
inline constexpr const Char* STRING_TO_INT_FAILED_MESSAGE = "StringToInt conversion failed.";
inline constexpr const Char* NUMBER_MUST_BE_UNSIGNED_MESSAGE = "StringToInt: Number must be unsigned.";
inline constexpr const Char* NUMBER_TOO_LARGE_MESSAGE = "StringToInt: Number too large.";
// A base outside 2..36 (a new error at each call).
inline constexpr const Char* ILLEGAL_BASE_MESSAGE = "Illegal base.";

// The line end of this platform, what GetLineEnd and GetLineEndC answer (the same cached string every time).
inline constexpr Char LINE_END[] = "\n";

// The configuration text lookup behind the scanner's message suppression: true and the value in value when the
// key has a text value, false when it has none, the out-of-memory error when the value cannot be copied (which
// is no answer that the key is absent). Scanning asks it for "g_runUnitTests" each time a message is due and stays silent (all
// messages but the one on unread arguments) when the value is not empty. The default reads the process
// environment variable of the key's name; the configuration database replaces it, tests set their own.
using QueryConfigurationStringFn = Result<Bool> (*)(const Char* key, String& value);
extern constinit std::atomic<QueryConfigurationStringFn> g_queryConfigurationString;
namespace StringConversionHookDefaults
{
[[nodiscard]] Result<Bool> QueryConfigurationString(const Char* key, String& value);
} // namespace StringConversionHookDefaults

// The ArgumentScanner of an integer type: ScanParameterBasic with the type's signedness ("@{x}" hexadecimal,
// "@{c}" the character's code), failing for a value beyond the type.
template <typename T>
void ScanIntegerArgument(void* variable, Block<const Utf32Char> input, Int& used, const String& options, Bool& failed)
{
    static_assert(std::is_integral_v<T>, "ScanIntegerArgument reads integers");
    Int64 value = StringConversionInterface::ScanParameterBasic(input, std::is_signed_v<T>, used, options, failed);
    if (failed)
        return;
    if constexpr (std::is_signed_v<T>)
    {
        if (value < Int64(std::numeric_limits<T>::min()) || value > Int64(std::numeric_limits<T>::max()))
        {
            failed = true;
            return;
        }
    }
    else if constexpr (sizeof(T) < sizeof(UInt64))
    {
        if (UInt64(value) > UInt64(std::numeric_limits<T>::max()))
        {
            failed = true;
            return;
        }
    }
    *static_cast<T*>(variable) = T(value);
}

// ScanStringXArgs over integer variables: ScanString(input, "@,@", &used, a, b); used may be null.
template <typename... ARGS> Bool ScanString(const String& input, const String& format, Int* used, ARGS&... variables)
{
    if constexpr (sizeof...(ARGS) == 0)
    {
        return StringConversion::ScanStringXArgs(input, format, used, 0, nullptr, nullptr);
    }
    else
    {
        void* const pointers[] = {static_cast<void*>(&variables)...};
        const ArgumentScanner scanners[] = {&ScanIntegerArgument<ARGS>...};
        return StringConversion::ScanStringXArgs(input, format, used, Int(sizeof...(ARGS)), pointers, scanners);
    }
}

// Widths, fill runs and "s" blank runs of integer and float statements above this are refused with the
// "Illegal formatting statement detected" warning, and the text is built without them.
inline constexpr Int FORMAT_STATEMENT_WIDTH_LIMIT = 4096;

// The registration of the kernel's implementation of the interface: its table filler writes the same
// functions in the same order as InitStringConversionMethodTable.
inline constexpr const Char* STRINGCONVERSION_IMPLEMENTATION_NAME = "StringConversionImpl";
extern constinit ImplementationDefinition g_stringConversionImplementation;
void FillStringConversionMethodTable(StringConversionInterface::MTable& table);

// Writes the string conversion table in slot order (also done at static initialization); true.
[[nodiscard]] Result<void> InitStringConversionMethodTable();

// The text of a FormattedString (a new reference, decoded from its bytes when it holds no string), freeing the
// object; the null string for null.
String FormattedStringToString(FormattedString* formatted);
// The same as UTF-8 bytes.
CString FormattedStringToCString(FormattedString* formatted);

// The ArgumentFormatter of zelvo::String arguments (declared in zelvo/formatargs.h): the string itself (a new
// reference); options are ignored. ToStringFormatter<T> (also there) formats a T through ToString(T, statement);
// it exists for the integer, character and float types.
// The ArgumentFormatter of zero-terminated UTF-8 texts (value points at the const Char*; null is "").
void FormatTextArgument(String& result, const void* value, const FormatStatement* statement);
// The same where value is the text itself (a character array).
void FormatInlineTextArgument(String& result, const void* value, const FormatStatement* statement);

// Number texts with options. Integers: through AppendInt (signed) or AppendUInt with the type's size; Char and
// UChar without options give the character (the byte decoded as UTF-8), with options their number. Floats: at
// most three fraction digits without trailing zeros (with a statement: the statement's defaults and settings).
String ToString(Char value, const FormatStatement* statement = nullptr);
String ToString(UChar value, const FormatStatement* statement = nullptr);
String ToString(Int16 value, const FormatStatement* statement = nullptr);
String ToString(UInt16 value, const FormatStatement* statement = nullptr);
String ToString(Int32 value, const FormatStatement* statement = nullptr);
String ToString(UInt32 value, const FormatStatement* statement = nullptr);
String ToString(Int64 value, const FormatStatement* statement = nullptr);
String ToString(UInt64 value, const FormatStatement* statement = nullptr);
String ToString(Utf16Char value, const FormatStatement* statement = nullptr);
String ToString(Utf32Char value, const FormatStatement* statement = nullptr);
String ToString(Float32 value, const FormatStatement* statement = nullptr);
String ToString(Float64 value, const FormatStatement* statement = nullptr);
// Reads a float number format ("2'0'.1": characters before the point, a quoted fill, characters after it; "*" the
// shortest form) into the three values, as a statement's "float" entry is read; an illegal character ends the
// reading with the statement warning, what was read stays.
void PrivateReadFloatFormat(Block<const Char> format, Int& charsBefore, Int& charsAfter, Utf32Char& fill);

// The number under the statement's integer option, 16 lower-case hexadecimal digits when it has none.
String ToHexStringWithIntFormat(UInt64 value, const FormatStatement* statement);
// "0x" and 16 upper-case hexadecimal digits.
String PointerToString(const void* pointer);
// The id's text, "@", then the address as PointerToString writes it.
String IdAtAddressToString(const Id& id, const void* address);

// The formatter the engine uses for a value of type T.
template <typename T> constexpr ArgumentFormatter ArgumentFormatterOf()
{
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, String>)
        return &FormatStringArgument;
    else if constexpr (std::is_same_v<U, const Char*> || std::is_same_v<U, Char*>)
        return &FormatTextArgument;
    else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, Char>)
        return &FormatInlineTextArgument;
    else if constexpr (std::is_same_v<U, long long>)
        return &ToStringFormatter<Int64>;
    else if constexpr (std::is_same_v<U, unsigned long long>)
        return &ToStringFormatter<UInt64>;
    else if constexpr (std::is_same_v<U, signed char>)
        return &ToStringFormatter<Char>;
    else
        return &ToStringFormatter<U>;
}

// FormatXArgs over C++ values (each formatted by ArgumentFormatterOf): FormatString(format, name, 3).
template <typename... ARGS> [[nodiscard]] FormattedString* FormatString(const String& format, const ARGS&... values)
{
    if constexpr (sizeof...(ARGS) == 0)
    {
        return StringConversion::FormatXArgs(format, 0, nullptr, nullptr);
    }
    else
    {
        const void* const pointers[] = {static_cast<const void*>(&values)...};
        const ArgumentFormatter formatters[] = {ArgumentFormatterOf<ARGS>()...};
        return StringConversion::FormatXArgs(format, Int(sizeof...(ARGS)), pointers, formatters);
    }
}

} // namespace zelvo
