// The built-in "@" formatting engine and the formatted-string front ends. The engine renders twice over the
// same code, once to measure and once into the block, so the text is made in one allocation.
#include "zelvo/formatargs.h"

#include <cstring>

#include "zelvo/corehooks.h"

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

// Appends bytes, or only counts them while out is null.
class Emitter
{
public:
    explicit Emitter(Char* out) : _out(out) {}
    void Put(const Char* bytes, Int count)
    {
        if (count <= 0)
            return;
        if (_out)
            std::memcpy(_out + _length, bytes, size_t(count));
        _length += count;
    }
    void PutSourceLocation(const SourceLocation& location)
    {
        Int count = SourceLocationText(location, nullptr, 0);
        // The terminating zero SourceLocationText adds lands inside the block (it has one byte more).
        if (_out && count > 0)
            SourceLocationText(location, _out + _length, count + 1);
        _length += count;
    }
    Int GetLength() const { return _length; }

private:
    Char* _out;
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
    }
}

// Options are separated by commas; only "x" has a meaning here.
Bool HasHexOption(const Char* begin, const Char* end)
{
    for (const Char* option = begin; option <= end;)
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

Int Render(const Char* format, Int argumentCount, const FormatArgument* arguments, Char* out)
{
    Emitter emitter(out);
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
                hex = HasHexOption(p + 1, close);
                p = close + 1;
            }
        }
        if (next < argumentCount)
            PutArgument(emitter, arguments[next++], hex);
        else
            emitter.Put(placeholder, Int(p - placeholder));
    }
    return emitter.GetLength();
}

} // namespace

FormattedString* AllocFormattedString(Int length)
{
    if (length < 0)
        return nullptr;
    auto* formatted =
        static_cast<FormattedString*>(HookAlloc(Int(sizeof(FormattedString)) + length + 1, false, nullptr));
    if (!formatted)
        return nullptr;
    formatted->length = length;
    formatted->GetText()[length] = 0;
    return formatted;
}

void FreeFormattedString(FormattedString* formatted)
{
    if (formatted)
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
    OutputTextWithLength(flags, formatted->GetText(), formatted->length, line, file);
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
    FormattedString* formatted = AllocFormattedString(Render(format, argumentCount, arguments, nullptr));
    if (formatted)
        Render(format, argumentCount, arguments, formatted->GetText());
    return formatted;
}

} // namespace CoreHookDefaults

} // namespace zelvo
