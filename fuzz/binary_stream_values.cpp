// Fuzz target: typed values read from hostile bytes. The first byte picks the
// compatibility mode, the byte order, the backend (memory or platform stream)
// and whether a streaming dictionary is set; the second the number of reader
// choices that follow; the rest is the stream's content. Each choice reads a
// variant value, a CORBA value, a map or a block.
// Checks: no crash, no broken invariant, a failed read leaves its
// destination as it was, and a variant value read whole is written and read
// back equal.
#include "KyrOmy/CORBAAny.h"
#include "KyrStream.h"
#include "KyrVltErrorLogHooks.h"
#include "KyrWVltBinaryStream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "binary_stream_values: %s\n", what);
        std::abort();
    }
}

void NoAbend(const char* message, const char*, int)
{
    std::fprintf(stderr, "binary_stream_values: abend %s\n", message);
    std::abort();
}

// A value read whole goes out and back in the same form.
void RoundTrip(const KyrVltAny& v, KyrVltCompatibilityMode mode, KyrVltEndianness order)
{
    KyrWVltBinaryStream out;
    out.BindToMemoryStream(nullptr, -1);
    out.SetCompatibilityMode(mode);
    out.SetEndianness(order);
    out.WriteAny(v);
    // Texts whose bad bytes were replaced may no longer fit a 16-bit length.
    if (FAILED(out.GetState())) return;
    char* bytes = nullptr;
    int64_t size = 0;
    out.GetMemoryStreamBuffer(true, bytes, size);
    KyrWVltBinaryStream in;
    in.BindToMemoryStream(bytes, size, true);
    in.SetCompatibilityMode(mode);
    in.SetEndianness(order);
    KyrVltAny back;
    in.ReadAny(back);
    Check(SUCCEEDED(in.GetState()), "written value not readable");
    Check(back == v, "value changed on the way back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool hooked = (KyrVltSetAbendFunction(&NoAbend), true);
    (void)hooked;
    if (size < 2) return 0;
    const unsigned config = data[0];
    size_t ops = data[1] % 33;
    if (ops > size - 2) ops = size - 2;
    const uint8_t* choices = data + 2;
    const uint8_t* content = choices + ops;
    const int64_t length = static_cast<int64_t>(size - 2 - ops);

    KyrWVltBinaryStream s;
    if ((config & 0x10) == 0) {
        char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
        std::memcpy(copy, content, static_cast<size_t>(length));
        s.BindToMemoryStream(copy, length, true);
    } else {
        KyrStream* platform = KyrStream::CreateOnMemory();
        platform->Write(content, static_cast<ULONG>(length), nullptr);
        platform->Seek(0, KYR_STREAM_SEEK_SET, nullptr);
        s.BindToKyrStream(*platform, -1, 0);
        platform->Release();
    }
    const KyrVltCompatibilityMode mode = static_cast<KyrVltCompatibilityMode>(config % 5);
    const KyrVltEndianness order = (config & 8) ? vlt_big_endian : vlt_little_endian;
    s.SetCompatibilityMode(mode);
    s.SetEndianness(order);
    if (config & 0x20) s.EnableDictionary();

    for (size_t i = 0; i < ops; ++i) {
        const bool before = SUCCEEDED(s.GetState());
        switch (choices[i] % 6) {
        case 0:
        case 1: {
            const KyrVltAny sentinel("sentinel");
            KyrVltAny v = sentinel;
            s.ReadAny(v);
            if (!before || FAILED(s.GetState()))
                Check(v == sentinel, "failed value read changed");
            else
                RoundTrip(v, mode, order);
            break;
        }
        case 2: {
            CORBAAny v(-7);
            s.ReadCORBAAny(v);
            if (!before || FAILED(s.GetState())) Check(v == CORBAAny(-7), "failed CORBA read changed");
            break;
        }
        case 3: {
            KyrVltOMap<KyrVltKeyString, KyrVltAny> m;
            m.Insert(KyrVltKeyString("sentinel"), KyrVltAny(1));
            s.ReadMap(m, choices[i] & 0x80);
            if (!before || FAILED(s.GetState())) Check(m.Size() == 1, "failed map read changed");
            break;
        }
        case 4: {
            KyrVltKeyValueBlock b;
            b.SetValue(KyrVltKeyString("sentinel"), KyrVltAny(1));
            s.ReadBlock(b);
            if (!before || FAILED(s.GetState())) Check(b.Size() == 1, "failed block read changed");
            break;
        }
        case 5:
            // Goes on after a failure, as a reader that reports and skips would.
            s.SetState(S_OK);
            break;
        }
    }
    return 0;
}
