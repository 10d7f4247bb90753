// The mask of a key-value block's entry, shared by the plain and described
// block tests.
#pragma once

#include "KyrVltAny.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"

#include <gtest/gtest.h>

namespace kyrtest {

// The mask stored with key; a failed read is a test failure (and gives 0xDEAD).
inline unsigned int MaskOf(const KyrVltKeyValueBlock& b, const char* key)
{
    KyrVltAny v;
    unsigned int mask = 0xDEADu;
    EXPECT_EQ(b.GetValueAndMask(KyrVltKeyString(key), v, mask), S_OK) << key;
    return mask;
}

} // namespace kyrtest
