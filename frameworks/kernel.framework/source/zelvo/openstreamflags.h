// The options every stream-opening operation takes.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// The options of opening a stream ("net.zelvo.datatype.enum.openstreamflags").
enum class OPENSTREAMFLAGS : Int32
{
    NONE = 0,
    // Opening for writing keeps the existing content; not allowed for reading.
    WRITE_DONT_TRUNCATE = 0x1,
    // Other openers may read and write meanwhile: no cached length is trusted. For writing it requires
    // WRITE_DONT_TRUNCATE.
    ALLOW_SHARED_READ_WRITE_ACCESS = 0x2,
    // After opening, the position is the end of the file.
    SEEK_TO_END = 0x4,
    // Not used by file streams.
    FULL_DUPLEX = 0x8,
    // When opening for writing is refused with EACCES, observers are asked and the open is tried once more.
    ASK_FOR_REMOVE_WRITE_PROTECTION = 0x10,
};
ZELVO_FLAG_ENUM_OPERATORS(OPENSTREAMFLAGS)

} // namespace zelvo
