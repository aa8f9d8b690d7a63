// Reading a type name out of a compiler's function signature text.
#include "zelvo/typenamehelper.h"

#include <cstring>

namespace zelvo
{

namespace
{

Bool IsOpening(Char c)
{
    return c == '<' || c == '(' || c == '[' || c == '{';
}

Bool IsClosing(Char c)
{
    return c == '>' || c == ')' || c == ']' || c == '}';
}

Bool IsBlank(Char c)
{
    return c == ' ' || c == '\t';
}

void Store(void* record, const Char* name, Int length)
{
    // Only words 3 and 4 are ours; the record may be a larger structure that begins this way.
    Char* words = static_cast<Char*>(record);
    std::memcpy(words + 2 * sizeof(void*), &name, sizeof(name));
    std::memcpy(words + 3 * sizeof(void*), &length, sizeof(length));
}

// The clause between begin and end: "A = int; X = ...; B = int" (separator ';') or "A = int, X = ..., B = int"
// (separator ','). Finds the value of the second assignment at nesting depth 0.
Bool SecondValue(const Char* begin, const Char* end, Char separator, const Char** name, Int* length)
{
    Int index = 0;
    const Char* part = begin;
    Int depth = 0;
    for (const Char* p = begin; p <= end; ++p)
    {
        Bool atEnd = p == end;
        if (!atEnd && IsOpening(*p))
        {
            ++depth;
            continue;
        }
        if (!atEnd && IsClosing(*p))
        {
            // '>' of an operator such as "->" inside a value does not close anything.
            if (*p == '>' && p > begin && p[-1] == '-')
                continue;
            if (depth > 0)
                --depth;
            continue;
        }
        if (!atEnd && (*p != separator || depth != 0))
            continue;
        if (index == 1)
        {
            // "X = value": the value starts after the first " = " at depth 0.
            Int innerDepth = 0;
            for (const Char* q = part; q + 1 < p; ++q)
            {
                if (IsOpening(*q))
                    ++innerDepth;
                else if (IsClosing(*q) && innerDepth > 0)
                    --innerDepth;
                else if (innerDepth == 0 && *q == '=' && q > part && IsBlank(q[-1]) && IsBlank(q[1]))
                {
                    const Char* first = q + 1;
                    const Char* last = p;
                    while (first < last && IsBlank(*first))
                        ++first;
                    while (last > first && IsBlank(last[-1]))
                        --last;
                    if (first == last)
                        return false;
                    *name = first;
                    *length = Int(last - first);
                    return true;
                }
            }
            return false;
        }
        ++index;
        part = p + 1;
    }
    return false;
}

} // namespace

void ParseTypeNameHelperSignature(void* record, const Char* signature)
{
    const Char* name = nullptr;
    Int length = -1;
    if (signature)
    {
        const Char* textEnd = signature + std::strlen(signature);
        const Char* with = std::strstr(signature, "[with ");
        if (with)
        {
            // g++: the clause runs to its matching ']'.
            const Char* begin = with + 6;
            const Char* end = begin;
            Int depth = 0;
            while (end < textEnd && !(depth == 0 && *end == ']'))
            {
                if (IsOpening(*end))
                    ++depth;
                else if (IsClosing(*end) && !(*end == '>' && end > begin && end[-1] == '-') && depth > 0)
                    --depth;
                ++end;
            }
            if (end < textEnd && !SecondValue(begin, end, ';', &name, &length))
            {
                name = nullptr;
                length = -1;
            }
        }
        else if (textEnd > signature && textEnd[-1] == ']')
        {
            // clang: the trailing bracket clause, found from its end backwards.
            const Char* end = textEnd - 1;
            const Char* p = end;
            Int depth = 0;
            while (p > signature)
            {
                --p;
                if (*p == ']')
                    ++depth;
                else if (*p == '[')
                {
                    if (depth == 0)
                        break;
                    --depth;
                }
            }
            if (*p == '[' && p > signature && IsBlank(p[-1]) && !SecondValue(p + 1, end, ',', &name, &length))
            {
                name = nullptr;
                length = -1;
            }
        }
    }
    Store(record, name, length);
}

} // namespace zelvo
