// Bytes in and out of binary streams bound to memory, for tests.
#pragma once

#include "KyrWVltBinaryStream.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kyrtest {

using Bytes = std::vector<unsigned char>;

// What a stream bound to memory holds.
inline Bytes Written(KyrWVltBinaryStream& s)
{
    char* buffer = nullptr;
    int64_t size = 0;
    s.GetMemoryStreamBuffer(false, buffer, size);
    return Bytes(buffer, buffer + size);
}

// Binds s to a memory stream on a copy of bytes, which the stream owns.
inline void BindTo(KyrWVltBinaryStream& s, const Bytes& bytes)
{
    char* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    s.BindToMemoryStream(copy, static_cast<int64_t>(bytes.size()), true);
}

} // namespace kyrtest
