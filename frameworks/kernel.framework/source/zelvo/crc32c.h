// CRC-32C (Castagnoli polynomial 0x82F63B78, reflected): initial value all ones, result complemented. Two
// paths give the same numbers: the processor's SSE4.2 crc32 instruction, and a slicing-by-8 table for
// processors without it. Crc32c chooses by the cached SSE4.2 flag.
#pragma once

#include "zelvo/apibase.h"

namespace zelvo
{

// The checksum of size bytes at data (size 0 gives 0).
UInt32 Crc32c(const void* data, Int size);

// The two paths, each usable on its own (the hardware path only when the processor has SSE4.2).
UInt32 Crc32cHardware(const void* data, Int size);
UInt32 Crc32cTable(const void* data, Int size);

// The checksum of UTF-16 code units, each taken as two little-endian bytes (the configuration key hash).
UInt32 Crc32cUtf16(const Utf16Char* units, Int count);

} // namespace zelvo
