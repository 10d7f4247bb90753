// Compression of byte arrays behind a header, over the one-shot codec.
#include "KyrVltZip.h"

#include "KyrVltAssert.h"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltZip";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineZipLevel = 14;
constexpr int kLineZipResult = 33;

namespace {

constexpr int kSizeField = 4;
// Deflate cannot expand a payload by more than this (plus the stream's own
// framing), so a recorded size above it is a lie, refused before allocating.
constexpr uint64_t kMaxExpansion = 1032;
constexpr uint64_t kFramingSlack = 1024;

HRESULT CodecResult(int z) noexcept
{
    switch (z) {
    case Z_OK:
        return S_OK;
    case Z_MEM_ERROR:
        return E_OUTOFMEMORY;
    default:
        return E_FAIL;
    }
}

HRESULT KyrSysCompressBound(uint64_t size, uint64_t& bound) noexcept
{
    bound = compressBound(static_cast<uLong>(size));
    return S_OK;
}

HRESULT KyrSysCompress2(unsigned char* dst, uint64_t& dstLength, const unsigned char* src, uint64_t srcLength,
                        int level) noexcept
{
    uLongf length = static_cast<uLongf>(dstLength);
    int z = compress2(dst, &length, src, static_cast<uLong>(srcLength), level);
    dstLength = length;
    return CodecResult(z);
}

HRESULT KyrSysUncompress(unsigned char* dst, uint64_t& dstLength, const unsigned char* src,
                         uint64_t srcLength) noexcept
{
    uLongf length = static_cast<uLongf>(dstLength);
    int z = uncompress(dst, &length, src, static_cast<uLong>(srcLength));
    dstLength = length;
    return CodecResult(z);
}

// Frees a work buffer when it goes out of scope.
struct WorkBuffer
{
    explicit WorkBuffer(size_t n) noexcept : data(static_cast<unsigned char*>(std::malloc(n ? n : 1))) {}
    ~WorkBuffer() { std::free(data); }
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    unsigned char* data;
};

} // namespace

HRESULT KyrVltZipWithHeader(KyrVltArray<unsigned char>& bytes, const void* header, int headerLength,
                            int level)
{
    if (!VLTASSERT_TL(level >= 0 && level <= 9, "iZipLevel>=0 && iZipLevel<=9", kLineZipLevel))
        return E_INVALIDARG;
    if (!VLTASSERT(headerLength >= 0 && (headerLength == 0 || header != nullptr))) return E_INVALIDARG;

    const int size = bytes.Size();
    uint64_t bound = 0;
    KyrSysCompressBound(static_cast<uint64_t>(size), bound);
    const uint64_t total = static_cast<uint64_t>(headerLength) + kSizeField + bound;
    if (!KyrVltFitsIn<int>(total)) {
        // Reported; the truncated size would not hold the block.
        KyrVltCheckedCast<int>(total);
        return E_OUTOFMEMORY;
    }
    WorkBuffer work(static_cast<size_t>(total));
    if (KyrVltCheckMalloc(work.data, static_cast<size_t>(total)) == nullptr) return E_OUTOFMEMORY;

    if (headerLength > 0) std::memcpy(work.data, header, static_cast<size_t>(headerLength));
    unsigned char* sizeField = work.data + headerLength;
    const uint32_t recorded = static_cast<uint32_t>(size);
    for (int k = 0; k < kSizeField; ++k)
        sizeField[k] = static_cast<unsigned char>(recorded >> (8 * k));

    uint64_t compressed = bound;
    HRESULT hr = KyrSysCompress2(sizeField + kSizeField, compressed, bytes.GetArray(),
                                 static_cast<uint64_t>(size), level);
    if (!VLTASSERT_TL(SUCCEEDED(hr), "SUCCEEDED(hr)", kLineZipResult)) return hr;

    bytes.BuildFromCArray(work.data,
                          static_cast<int>(static_cast<uint64_t>(headerLength) + kSizeField + compressed));
    return S_OK;
}

HRESULT KyrVltUnzipWithHeader(KyrVltArray<unsigned char>& bytes, const void* header, int headerLength)
{
    if (headerLength < 0 || (headerLength > 0 && header == nullptr)) return E_INVALIDARG;
    const int size = bytes.Size();
    const unsigned char* block = bytes.GetArray();
    if (static_cast<int64_t>(size) < static_cast<int64_t>(headerLength) + kSizeField)
        return STG_E_INVALIDHEADER;
    if (headerLength > 0 && std::memcmp(block, header, static_cast<size_t>(headerLength)) != 0)
        return STG_E_INVALIDHEADER;

    const unsigned char* sizeField = block + headerLength;
    uint32_t recorded = 0;
    for (int k = 0; k < kSizeField; ++k)
        recorded |= static_cast<uint32_t>(sizeField[k]) << (8 * k);
    if (recorded > static_cast<uint32_t>(INT_MAX)) return STG_E_INVALIDHEADER;
    if (recorded == 0) {
        bytes.RemoveAll();
        return S_OK;
    }

    const unsigned char* payload = sizeField + kSizeField;
    const uint64_t payloadLength = static_cast<uint64_t>(size - headerLength - kSizeField);
    // Never allocate on the word of the size field alone.
    if (recorded > payloadLength * kMaxExpansion + kFramingSlack) return STG_E_INVALIDHEADER;

    WorkBuffer out(recorded);
    if (out.data == nullptr) return E_OUTOFMEMORY;
    uint64_t produced = recorded;
    HRESULT hr = KyrSysUncompress(out.data, produced, payload, payloadLength);
    if (FAILED(hr)) return hr;
    // A complete stream shorter than recorded: the size field lies.
    if (produced != recorded) return STG_E_INVALIDHEADER;

    bytes.BuildFromCArray(out.data, static_cast<int>(recorded));
    return S_OK;
}
