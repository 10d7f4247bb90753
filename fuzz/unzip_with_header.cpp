// Fuzz target: KyrVltUnzipWithHeader over arbitrary blocks. A block is either
// refused with a result code and left exactly as it was, or it unzips to the
// size its header records and zips back to a block that unzips the same.
// Every input is also zipped and unzipped as plain data. Any mismatch aborts.
#include "KyrVltZip.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char kHeader[] = "KVZ1";
constexpr int kHeaderLength = 4;

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "unzip_with_header: %s\n", what);
        std::abort();
    }
}

bool Same(const KyrVltArray<unsigned char>& a, const uint8_t* data, size_t size)
{
    return static_cast<size_t>(a.Size()) == size && (size == 0 || std::memcmp(a.GetArray(), data, size) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    const int n = static_cast<int>(size);

    KyrVltArray<unsigned char> block(data, n);
    KyrVltArray<unsigned char> shared(block);
    const HRESULT hr = KyrVltUnzipWithHeader(block, kHeader, kHeaderLength);
    Check(Same(shared, data, size), "a shared copy changed");
    if (FAILED(hr)) {
        Check(hr == STG_E_INVALIDHEADER || hr == E_FAIL || hr == E_OUTOFMEMORY, "unexpected result code");
        Check(Same(block, data, size), "a refused block changed");
    } else {
        Check(hr == S_OK, "success other than S_OK");
        uint32_t recorded = 0;
        for (int k = 0; k < 4; ++k)
            recorded |= static_cast<uint32_t>(data[kHeaderLength + k]) << (8 * k);
        Check(static_cast<uint32_t>(block.Size()) == recorded, "unzipped size differs from the header");
        KyrVltArray<unsigned char> plain(block);
        Check(KyrVltZipWithHeader(block, kHeader, kHeaderLength, 6) == S_OK, "zip failed");
        Check(KyrVltUnzipWithHeader(block, kHeader, kHeaderLength) == S_OK, "rezipped block refused");
        Check(block.Compare(plain) == 0, "rezipped block unzips differently");
    }

    // The input as plain data, at a level taken from its first byte.
    KyrVltArray<unsigned char> raw(data, n);
    const int level = size > 0 ? data[0] % 10 : 6;
    Check(KyrVltZipWithHeader(raw, kHeader, kHeaderLength, level) == S_OK, "zip of plain data failed");
    Check(KyrVltUnzipWithHeader(raw, kHeader, kHeaderLength) == S_OK, "zipped plain data refused");
    Check(Same(raw, data, size), "plain data does not round-trip");
    return 0;
}
