// The text of a source location.
#include "zelvo/sourcelocation.h"

#include <cstring>

namespace zelvo
{

const Char* FileNameWithoutDirectories(const Char* path)
{
    if (!path)
        return nullptr;
    const Char* slash = std::strrchr(path, '/');
    if (!slash)
        slash = std::strrchr(path, '\\');
    return slash ? slash + 1 : path;
}

Int SourceLocationText(const SourceLocation& location, Char* buffer, Int size)
{
    const Char* file = location.file;
    if (!file || std::strcmp(file, "unknown") == 0)
    {
        if (buffer && size > 0)
            buffer[0] = 0;
        return 0;
    }
    const Char* name = FileNameWithoutDirectories(file);
    Int nameLength = Int(std::strlen(name));

    Char digits[8];
    Int digitCount = 0;
    UInt32 line = UInt32(location.GetLine());
    do
    {
        digits[digitCount++] = Char('0' + line % 10);
        line /= 10;
    } while (line != 0);

    Int length = nameLength + digitCount + 2;
    if (!buffer || size <= 0)
        return length;

    Int at = 0;
    auto put = [&](Char c)
    {
        if (at < size - 1)
            buffer[at++] = c;
    };
    for (Int i = 0; i < nameLength; ++i)
        put(name[i]);
    put('(');
    while (digitCount > 0)
        put(digits[--digitCount]);
    put(')');
    buffer[at] = 0;
    return length;
}

} // namespace zelvo
