// The start-up files of the application layer: the executable's own path and the files in the "resource"
// folder beside it (or under a start-up path override).
#pragma once

#include <cstdio>

#include "zelvo/apibase.h"

namespace zelvo
{

// The room every start-up path is built in.
inline constexpr Int STARTUP_PATH_CAPACITY = 4096;
// A folder and name of this many characters or more are refused.
inline constexpr Int STARTUP_PATH_LIMIT = 4087;

// The normalization of an executable path in place: while the text holds separator ".." separator, the
// parent step and the part before it are removed (it stops when no separator stands before the step after
// position 0); then while it holds separator "." separator after position 0, the "." step is removed.
void NormalizeExecutablePath(Char* text, Char separator);

// The executable's path (the link /proc/self/exe, normalized), zero-terminated in capacity bytes; false when
// it cannot be read.
Bool GetExecutablePath(Char* buffer, Int capacity);

// Opens "resource/" + name for reading bytes in the start-up folder: the override (UTF-8) when not null, else
// the executable's folder. Null when it cannot be opened, and after the warning "Startup path is too long."
// when folder and name reach STARTUP_PATH_LIMIT characters.
std::FILE* OpenStartupResourceFile(const Char* name, const Char* startupPathOverride);

// Stores the process's arguments (the program first) for the application record; the caller keeps them.
void SetCommandLineArguments(Int32 count, const Utf16Char* const* vector);
// The start-up path override of the application record (a copy of at most STARTUP_PATH_CAPACITY - 1 units; null
// or empty: the configuration database's, else none). Its system path replaces the start-up folder's.
void SetStartupPathOverride(const Utf16Char* text);

} // namespace zelvo
