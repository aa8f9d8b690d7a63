// The value types of the IO connections: what a connection reports about the resource it names and what it is
// asked to change (time slots, attributes, the file manager's actions).
#pragma once

#include "zelvo/apibase.h"
#include "zelvo/url.h"

namespace zelvo
{

// The time slot of IoGetTime/IoSetTime ("net.zelvo.datatype.enum.iotimemode").
enum class IOTIMEMODE : Int32
{
    CREATED = 0,
    MODIFIED = 1,
    ACCESSED = 2,
};

// The attributes of a file or folder ("net.zelvo.datatype.enum.ioattributes"). The permission bits name the
// owner, group and public read, write and execute rights one by one.
enum class IOATTRIBUTES : UInt64
{
    NONE = 0,
    READONLY = 0x1,
    HIDDEN = 0x2,
    ARCHIVE = 0x4,
    LOCKED = 0x10,
    OWNER_R = 0x100,
    OWNER_W = 0x200,
    OWNER_X = 0x400,
    GROUP_R = 0x800,
    GROUP_W = 0x1000,
    GROUP_X = 0x2000,
    PUBLIC_R = 0x4000,
    PUBLIC_W = 0x8000,
    PUBLIC_X = 0x10000,
    RW_MASK = 0xDB00,
    RWX_MASK = 0x1FF00,
    MASK_ALL = 0xFFFFFFFF,
};
ZELVO_FLAG_ENUM_OPERATORS(IOATTRIBUTES)

// What IoShowInOS does ("net.zelvo.datatype.enum.ioshowinosflags").
enum class IOSHOWINOSFLAGS : Int32
{
    NONE = 0,
    SHOW_IN_EXPLORER = 1,
    OPEN_IN_EXPLORER = 2,
};
ZELVO_FLAG_ENUM_OPERATORS(IOSHOWINOSFLAGS)

} // namespace zelvo
