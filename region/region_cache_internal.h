// Region cache internals that only the tests reach besides region_cache.cpp.
#pragma once

#include "base/hash_table.h"

// The allocator that a new cache's table uses (null: malloc; blocks are released with free, so a
// hook must hand out malloc blocks). The program never sets it; tests set it to make the cache or
// its growth fail and see the region handed out uncached.
extern Tarvo_AllocHook Tarvo_RegionCache_AllocHook;
