// The byte stream under a binary stream: a platform object that reads,
// writes and positions bytes. Positions and counts are signed 64-bit.
#pragma once

#include "KyrBaseUnknown.h"

#include <cstdint>

// Origins of Seek.
enum KyrVltSeekOrigin { vlt_seek_begin = 1, vlt_seek_end = 2, vlt_seek_current = 4 };

class KyrIVltBinaryStream : public KyrBaseUnknown
{
public:
    // The interface identifier answered by every byte stream.
    static const IID& InterfaceId();

    // Moves to offset from origin (KyrVltSeekOrigin); what another origin
    // does depends on the backend. A position outside the stream is refused.
    virtual HRESULT Seek(int origin, int64_t offset) = 0;
    // Writes count bytes at the position; a writer grows the stream as needed.
    virtual HRESULT Write(int64_t count, const void* bytes) = 0;
    // Reads up to count bytes; *readCount receives the number read, fewer than
    // asked (down to 0) at the end.
    virtual HRESULT Read(int64_t count, void* bytes, int64_t* readCount) = 0;
    virtual HRESULT Tell(int64_t* position) = 0;
    virtual HRESULT Flush() = 0;

    // Answers InterfaceId() besides the base object's identifiers.
    HRESULT QueryInterface(const IID& iid, void** object) override;

protected:
    ~KyrIVltBinaryStream() override = default;
};
