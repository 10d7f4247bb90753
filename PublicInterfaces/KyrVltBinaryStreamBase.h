// The common base of the library's byte streams, and the null stream.
//
// Every backend counts as a live byte stream from its construction to its
// destruction, for the platform's leak tracker (class "KyrVltBinaryStreamBase")
// and for LiveCount. Each backend has a meta class named after it, derived
// from the base's.
#pragma once

#include "KyrIVltBinaryStream.h"

#include <atomic>

class KyrVltBinaryStreamBase : public KyrIVltBinaryStream
{
public:
    // Byte streams alive in the process.
    static int LiveCount() noexcept;
    // The meta object "KyrVltBinaryStreamBase".
    static const KyrMetaClass* BaseMetaObject();
    const KyrMetaClass* GetMetaObject() const override;

protected:
    // An uncounted stream (the null stream) stays out of LiveCount and the tracker.
    explicit KyrVltBinaryStreamBase(bool counted = true) noexcept;
    KyrVltBinaryStreamBase(const KyrVltBinaryStreamBase&) = delete;
    KyrVltBinaryStreamBase& operator=(const KyrVltBinaryStreamBase&) = delete;
    ~KyrVltBinaryStreamBase() override;

    // A meta object named name under the base's, made once per call site
    // (the caller keeps it in a function-local static).
    static const KyrMetaClass* MakeMetaObject(const char* name);

    // The position that origin and offset name, from 0, size or current:
    // S_OK and *target; E_INVALIDARG for another origin; E_FAIL when the
    // position lies outside 0 to size.
    static HRESULT SeekTarget(int origin, int64_t offset, int64_t current, int64_t size,
                              int64_t* target) noexcept;

    // Moves count bytes in pieces that a 32-bit count carries: step(done,
    // piece, &moved) for each, until one fails (its code) or moves less than
    // its piece (S_FALSE). *total receives the bytes moved.
    template <class Step> static HRESULT InPieces(int64_t count, int64_t* total, Step step)
    {
        constexpr int64_t kPiece = 0x7FFFF000;
        *total = 0;
        while (*total < count) {
            const int64_t piece = count - *total < kPiece ? count - *total : kPiece;
            ULONG moved = 0;
            const HRESULT hr = step(*total, static_cast<ULONG>(piece), &moved);
            *total += moved;
            if (FAILED(hr)) return hr;
            if (moved < piece) return S_FALSE;
        }
        return S_OK;
    }

private:
    bool m_counted;
};

// The stream bound when there is none: each operation records an abend
// "NULL stream access" and answers STG_E_INVALIDHANDLE, reading nothing.
class KyrVltNullBinaryStream final : public KyrVltBinaryStreamBase
{
public:
    // The process-wide null stream (no reference is added); made once.
    static KyrVltNullBinaryStream* Get();

    HRESULT Seek(int origin, int64_t offset) override;
    HRESULT Write(int64_t count, const void* bytes) override;
    HRESULT Read(int64_t count, void* bytes, int64_t* readCount) override;
    HRESULT Tell(int64_t* position) override;
    HRESULT Flush() override;
    const KyrMetaClass* GetMetaObject() const override;
    // The null stream is never destroyed: counting has no effect.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    int IsNull() const override { return 1; }

private:
    KyrVltNullBinaryStream() noexcept : KyrVltBinaryStreamBase(false) {}
    ~KyrVltNullBinaryStream() override = default;
};
