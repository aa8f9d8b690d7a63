// The built-in "@" formatting engine and the formatted-string front ends. The engine renders twice over the
// same code, once to measure and once into the block, so the text is made in one allocation. It serves until
// the string conversion service takes the format hook over, and afterwards for the formats that service
// refuses (so a message with a broken format is still written) and for the built-in argument forms.
#include "zelvo/formatargs.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "zelvo/allocator.h"
#include "zelvo/corehooks.h"
#include "zelvo/string.h"

namespace zelvo
{

namespace
{

// The two words of a zelvo::Id: text pointer and {length << 44 | owned bit 43 | hash}.
struct IdWords
{
    const Char* text;
    UInt64 word;
};
constexpr int ID_LENGTH_SHIFT = 44;

// Appends bytes, at most capacity of them, or only counts them while out is null.
class Emitter
{
public:
    explicit Emitter(Char* out, Int capacity = 0) : _out(out), _capacity(out ? capacity : 0) {}
    void Put(const Char* bytes, Int count)
    {
        if (count <= 0)
            return;
        if (_out && _length < _capacity)
            std::memcpy(_out + _length, bytes, size_t(std::min(count, _capacity - _length)));
        _length += count;
    }
    void PutSourceLocation(const SourceLocation& location)
    {
        Int count = SourceLocationText(location, nullptr, 0);
        // The terminating zero SourceLocationText adds lands inside the block (it has one byte more).
        if (_out && count > 0 && _length + count <= _capacity)
            SourceLocationText(location, _out + _length, count + 1);
        _length += count;
    }
    Int GetLength() const { return _length; }

private:
    Char* _out;
    Int _capacity;
    Int _length = 0;
};

void PutUnsigned(Emitter& emitter, UInt64 value, Bool hex)
{
    Char digits[20];
    Int count = 0;
    UInt64 base = hex ? 16 : 10;
    do
    {
        digits[sizeof(digits) - 1 - count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value != 0);
    emitter.Put(digits + sizeof(digits) - count, count);
}

void PutArgument(Emitter& emitter, const FormatArgument& argument, Bool hex)
{
    switch (argument.type)
    {
    case FORMAT_ARGUMENT_TYPE::TEXT:
        if (argument.text)
            emitter.Put(argument.text, Int(std::strlen(argument.text)));
        break;
    case FORMAT_ARGUMENT_TYPE::ID:
        if (argument.id)
        {
            IdWords words;
            std::memcpy(&words, static_cast<const void*>(argument.id), sizeof(words));
            if (words.text)
                emitter.Put(words.text, Int(words.word >> ID_LENGTH_SHIFT));
        }
        break;
    case FORMAT_ARGUMENT_TYPE::INT:
        if (hex)
        {
            PutUnsigned(emitter, UInt64(argument.intValue), true);
        }
        else
        {
            UInt64 magnitude = UInt64(argument.intValue);
            if (argument.intValue < 0)
            {
                emitter.Put("-", 1);
                magnitude = UInt64(0) - magnitude;
            }
            PutUnsigned(emitter, magnitude, false);
        }
        break;
    case FORMAT_ARGUMENT_TYPE::UINT:
        PutUnsigned(emitter, argument.uintValue, hex);
        break;
    case FORMAT_ARGUMENT_TYPE::POINTER:
    {
        Char text[18] = {'0', 'x'};
        UInt64 value = UInt64(reinterpret_cast<UIntPtr>(argument.pointer));
        for (int i = 17; i >= 2; --i, value >>= 4)
            text[i] = "0123456789ABCDEF"[value & 15];
        emitter.Put(text, sizeof(text));
        break;
    }
    case FORMAT_ARGUMENT_TYPE::SOURCELOCATION:
        if (argument.location)
            emitter.PutSourceLocation(*argument.location);
        break;
    case FORMAT_ARGUMENT_TYPE::OBJECT:
        break;
    }
}

// An OBJECT argument in its formatter's default form, as UTF-8.
void PutObject(Emitter& emitter, const FormatArgument& argument)
{
    if (!argument.formatter)
        return;
    String text;
    argument.formatter(text, argument.object, nullptr);
    BaseArray<Char> bytes;
    if (text.GetCString(bytes))
        emitter.Put(bytes.GetFirst(), bytes.GetCount());
}

Int Render(const Char* format, Int argumentCount, const FormatArgument* arguments, Char* out, Int capacity)
{
    Emitter emitter(out, capacity);
    Int next = 0;
    for (const Char* p = format; *p;)
    {
        if (*p != '@')
        {
            const Char* run = p;
            while (*p && *p != '@')
                ++p;
            emitter.Put(run, Int(p - run));
            continue;
        }
        if (p[1] == '@')
        {
            emitter.Put("@", 1);
            p += 2;
            continue;
        }
        const Char* placeholder = p++;
        Bool hex = false;
        if (*p == '{')
        {
            if (const Char* close = std::strchr(p, '}'))
            {
                hex = PrivateHasHexOption(p + 1, Int(close - (p + 1)));
                p = close + 1;
            }
        }
        if (next < argumentCount && arguments[next].type == FORMAT_ARGUMENT_TYPE::OBJECT)
            PutObject(emitter, arguments[next++]);
        else if (next < argumentCount)
            PutArgument(emitter, arguments[next++], hex);
        else
            emitter.Put(placeholder, Int(p - placeholder));
    }
    return emitter.GetLength();
}

} // namespace

Int PrivateBuiltInArgumentText(const FormatArgument& argument, Bool hex, Char* out)
{
    Emitter emitter(out, out ? PrivateBuiltInArgumentText(argument, hex, nullptr) : 0);
    PutArgument(emitter, argument, hex);
    return emitter.GetLength();
}

// Options are separated by commas; only "x" has a meaning here.
Bool PrivateHasHexOption(const Char* options, Int length)
{
    if (!options || length < 0)
        return false;
    const Char* end = options + length;
    for (const Char* option = options; option <= end;)
    {
        const Char* comma = option;
        while (comma < end && *comma != ',')
            ++comma;
        if (comma - option == 1 && *option == 'x')
            return true;
        option = comma + 1;
    }
    return false;
}

static_assert(sizeof(String) <= sizeof(FormattedString::stringStorage) && alignof(String) <= alignof(FormattedString));

String& FormattedString::GetString()
{
    return *std::launder(reinterpret_cast<String*>(stringStorage));
}

const String& FormattedString::GetString() const
{
    return *std::launder(reinterpret_cast<const String*>(stringStorage));
}

FormattedString* AllocFormattedString(Int length)
{
    if (length < 0 || length > Int(1) << 48)
        return nullptr;
    void* block = HookAlloc(Int(sizeof(FormattedString)) + length + 1, false, nullptr);
    if (!block)
        return nullptr;
    auto* formatted = static_cast<FormattedString*>(block);
    formatted->length = length;
    new (formatted->stringStorage) String();
    formatted->GetText()[length] = 0;
    return formatted;
}

FormattedString* AllocFormattedString(String&& string)
{
    void* block = HookAlloc(Int(sizeof(FormattedString)), false, nullptr);
    if (!block)
        return nullptr;
    auto* formatted = static_cast<FormattedString*>(block);
    formatted->length = -1;
    new (formatted->stringStorage) String(std::move(string));
    return formatted;
}

void FreeFormattedString(FormattedString* formatted)
{
    if (!formatted)
        return;
    formatted->GetString().~String();
    HookFree(formatted);
}

FormattedString* FormatWithArgs(const Char* format, Int argumentCount, const FormatArgument* arguments)
{
    return g_coreHooks.format.load(std::memory_order_acquire)(format, argumentCount, arguments);
}

void OutputFormattedString(OUTPUT flags, FormattedString* formatted, Int line, const Char* file)
{
    if (!formatted)
    {
        OutputText(OUTPUT::CRITICAL | OUTPUT::HEADER, "Console output failed", line, file);
        return;
    }
    if (formatted->HasText())
        OutputTextWithLength(flags, formatted->GetText(), formatted->length, line, file);
    else
        OutputString(flags, formatted->GetString(), line, file);
    FreeFormattedString(formatted);
}

namespace CoreHookDefaults
{

FormattedString* Format(const Char* format, Int argumentCount, const FormatArgument* arguments)
{
    if (!format)
        format = "";
    if (argumentCount < 0 || !arguments)
        argumentCount = 0;
    // An argument whose formatter could not make its text (it answers the empty one then) would be left out, or
    // be shorter in the second pass than in the measure: a refused allocation on the way gives no text at all.
    const RefusedAllocationWatch refusals;
    const Int length = Render(format, argumentCount, arguments, nullptr, 0);
    if (refusals.Seen())
        return nullptr;
    FormattedString* formatted = AllocFormattedString(length);
    if (!formatted)
        return nullptr;
    if (Render(format, argumentCount, arguments, formatted->GetText(), length) != length || refusals.Seen())
    {
        FreeFormattedString(formatted);
        return nullptr;
    }
    return formatted;
}

} // namespace CoreHookDefaults

} // namespace zelvo
