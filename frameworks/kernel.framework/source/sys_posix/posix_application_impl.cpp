// The start-up files on Linux: the executable path from /proc/self/exe and the resource files beside it.
#include "zelvo/posix_application.h"

#include <unistd.h>

#include <cstring>

#include "zelvo/output.h"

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
        std::strncpy(folder, startupPathOverride, sizeof(folder));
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

} // namespace zelvo
