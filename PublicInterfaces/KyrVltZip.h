// Compression of a byte array behind a caller's header. Layout:
//     header (headerLength bytes) | uncompressed size (4 bytes, unsigned,
//     little-endian) | the bytes compressed at the given level.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltArray.h"

// Replaces the bytes by their compressed block (level 0 to 9). On failure
// (reported) the bytes are left as they were and a failure code is returned.
HRESULT KyrVltZipWithHeader(KyrVltArray<unsigned char>& bytes, const void* header, int headerLength,
                            int level);

// Replaces a block made by KyrVltZipWithHeader with the same header by the
// original bytes. A block that is not such a block (short, another header, a
// size the payload cannot hold or does not produce) gives STG_E_INVALIDHEADER;
// a payload the codec refuses gives its failure code. The bytes are then left
// as they were.
HRESULT KyrVltUnzipWithHeader(KyrVltArray<unsigned char>& bytes, const void* header, int headerLength);
