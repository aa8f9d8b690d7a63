// The small helpers of apibase.h: the no-op, the empty triple, the static null value and the zero block.
#include "zelvo/apibase.h"

#include <cstring>

namespace zelvo
{

void PrivateNoOp()
{
}

void InitEmptyTriple(void* triple)
{
    std::memset(triple, 0, sizeof(Triple));
}

const UInt64 g_staticNullValue = 0;

alignas(64) const unsigned char g_staticZeroBlock[ZERO_BLOCK_SIZE] = {};

} // namespace zelvo
