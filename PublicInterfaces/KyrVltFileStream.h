// The byte stream over a standard-library file, with 64-bit positions.
//
// A short read is a success only at the end of the file. The stream may read
// right after writing and the reverse: it repositions the file in between, as
// the C library requires. One stream belongs to one thread (the file is used
// without its lock).
#pragma once

#include "KyrVltBinaryStreamBase.h"

#include <cstdio>

class KyrVltFileStream final : public KyrVltBinaryStreamBase
{
public:
    // A null file is a broken invariant (null result). Null when memory is
    // short; an owned file is then closed.
    static KyrVltFileStream* Create(FILE* file, bool ownsFile);

    HRESULT Seek(int origin, int64_t offset) override;
    HRESULT Write(int64_t count, const void* bytes) override;
    HRESULT Read(int64_t count, void* bytes, int64_t* readCount) override;
    HRESULT Tell(int64_t* position) override;
    HRESULT Flush() override;
    const KyrMetaClass* GetMetaObject() const override;

    FILE* GetFile() const noexcept { return m_file; }

private:
    KyrVltFileStream(FILE* file, bool ownsFile) noexcept : m_file(file), m_ownsFile(ownsFile) {}
    // Closes an owned file; a failing close is an abend.
    ~KyrVltFileStream() override;
    // Repositions the file when the direction changes.
    bool Turn(int direction);

    FILE* m_file;
    bool m_ownsFile;
    int m_direction = 0; // 0 none yet, 1 reading, 2 writing
};
