// A place in the source: file, line with flags, and a name; carried by errors and diagnostics.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

struct SourceLocation
{
    static constexpr Int64 LINE_MASK = 0xFFFFFF;

    const Char* file = "unknown";
    Int64 _lineAndFlags = 0; // line in bits 0-23, flags above
    const Char* name = nullptr;

    Int32 GetLine() const { return Int32(_lineAndFlags & LINE_MASK); }
};

// The part of a path after its last '/', or when there is none after its last '\\'; the whole text when
// neither occurs. Null stays null.
const Char* FileNameWithoutDirectories(const Char* path);

// The text of a location: the file name without directories and the line in parentheses, "b.cpp(12)";
// empty when the file is null or "unknown". Writes at most size - 1 bytes and a terminating zero (nothing
// when size is 0) and returns the length of the whole text, so a call with size 0 measures it.
Int SourceLocationText(const SourceLocation& location, Char* buffer, Int size);

} // namespace zelvo

#define ZELVO_SOURCE_LOCATION (::zelvo::SourceLocation{__FILE__, __LINE__, nullptr})
