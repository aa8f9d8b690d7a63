// CRC-32C: the SSE4.2 instruction path (compiled for that target only, so the rest of the build stays at
// the baseline instruction set) and the slicing-by-8 table path, chosen once by the processor's flags.
#include "zelvo/crc32c.h"

#include <cstring>

#include "zelvo/cpuid.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace zelvo
{

namespace
{

constexpr UInt32 CASTAGNOLI_REFLECTED = 0x82F63B78u;

struct Crc32cTables
{
    UInt32 t[8][256];
};

constexpr Crc32cTables MakeTables()
{
    Crc32cTables tables{};
    for (UInt32 i = 0; i < 256; ++i)
    {
        UInt32 crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ CASTAGNOLI_REFLECTED : crc >> 1;
        tables.t[0][i] = crc;
    }
    for (UInt32 i = 0; i < 256; ++i)
        for (int k = 1; k < 8; ++k)
            tables.t[k][i] = (tables.t[k - 1][i] >> 8) ^ tables.t[0][tables.t[k - 1][i] & 0xFF];
    return tables;
}

constinit const Crc32cTables g_crc32cTables = MakeTables();

// crc is the running (uncomplemented) register.
UInt32 TableUpdate(UInt32 crc, const UChar* p, Int size)
{
    const auto& t = g_crc32cTables.t;
    while (size >= 8)
    {
        UInt32 low;
        UInt32 high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + 4, 4);
        low ^= crc;
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
        p += 8;
        size -= 8;
    }
    while (size-- > 0)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) UInt32 HardwareUpdate(UInt32 crc, const UChar* p, Int size)
{
    UInt64 wide = crc;
    while (size >= 8)
    {
        UInt64 word;
        std::memcpy(&word, p, 8);
        wide = _mm_crc32_u64(wide, word);
        p += 8;
        size -= 8;
    }
    crc = static_cast<UInt32>(wide);
    if (size >= 4)
    {
        UInt32 word;
        std::memcpy(&word, p, 4);
        crc = _mm_crc32_u32(crc, word);
        p += 4;
        size -= 4;
    }
    while (size-- > 0)
        crc = _mm_crc32_u8(crc, *p++);
    return crc;
}
#endif

// Little-endian byte order is the machine's own here, so the units can be hashed in place.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the key hash reads UTF-16 units as little-endian bytes");

} // namespace

UInt32 Crc32cTable(const void* data, Int size)
{
    if (size <= 0)
        return 0;
    return ~TableUpdate(0xFFFFFFFFu, static_cast<const UChar*>(data), size);
}

UInt32 Crc32cHardware(const void* data, Int size)
{
#if defined(__x86_64__)
    if (size <= 0)
        return 0;
    return ~HardwareUpdate(0xFFFFFFFFu, static_cast<const UChar*>(data), size);
#else
    return Crc32cTable(data, size);
#endif
}

UInt32 Crc32c(const void* data, Int size)
{
    static const Bool hardware = GetCpuFeatures().sse42;
    return hardware ? Crc32cHardware(data, size) : Crc32cTable(data, size);
}

UInt32 Crc32cUtf16(const Utf16Char* units, Int count)
{
    return Crc32c(units, count * 2);
}

} // namespace zelvo
