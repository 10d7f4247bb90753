// The platform's byte stream: sequential reads and writes with a position,
// statistics and an optional buffered mode. CreateOnMemory gives the form
// kept in memory that this layer provides.
#pragma once

#include "KyrBaseUnknown.h"

#include <cstdint>

// Statistics of a stream or a storage object. Only the size is kept here;
// the name is never filled.
struct KyrStatStg
{
    uint64_t cbSize = 0;
};

// Flags of Stat: 1 asks for the statistics without the name.
enum { KYR_STATFLAG_DEFAULT = 0, KYR_STATFLAG_NONAME = 1 };

// Origins of KyrStream::Seek.
enum { KYR_STREAM_SEEK_SET = 0, KYR_STREAM_SEEK_CUR = 1, KYR_STREAM_SEEK_END = 2 };

// Types of a stream: 2 is the buffered mode.
enum { KyrStreamTypeDirect = 1, KyrStreamTypeBuffered = 2 };

class KyrStream : public KyrBaseUnknown
{
public:
    // Reads up to count bytes at the position and advances it; *read (when
    // not null) receives the number read, fewer at the end.
    virtual HRESULT Read(void* bytes, ULONG count, ULONG* read) = 0;
    // Writes count bytes at the position, growing the stream as needed;
    // *written (when not null) receives the number written.
    virtual HRESULT Write(const void* bytes, ULONG count, ULONG* written) = 0;
    // Moves to offset from the origin (KYR_STREAM_SEEK_*); *newPosition (when
    // not null) receives the new position. A position before 0 is refused.
    virtual HRESULT Seek(int64_t offset, int origin, uint64_t* newPosition) = 0;
    virtual HRESULT Stat(KyrStatStg* stats, int flag) = 0;
    // The stream's type (KyrStreamType*).
    virtual HRESULT GetType(int* type) = 0;
    // Switches the type; bufferSize is the buffer of the buffered mode.
    virtual HRESULT SetType(int type, int64_t bufferSize) = 0;

    // A new, empty stream in memory (count 1): direct type, position 0. Its
    // buffered mode only records the buffer size, memory needing no buffer.
    // Null when memory is short.
    static KyrStream* CreateOnMemory();

protected:
    ~KyrStream() override = default;
};
