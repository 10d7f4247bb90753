// The binary stream beside msgpack-cxx and a plain memcpy, on one million
// mixed values per iteration: int32, int64, double and short strings (5 to
// 20 bytes) in turn, written to a fresh growable memory block, and read back
// from it.
//   mixed          ours in the default mode (fixed-width numbers)
//   mixed_compact  ours in the compact mode (variable-length numbers)
// Peers: msgpack (msgpack::pack into an sbuffer; msgpack::unpack of each
// value with one zone, then converted to the C++ type, strings to
// std::string) and memcpy (one copy of our encoded bytes into a buffer of
// their size, the floor of any writer or reader).
//   bytes          one 1 MiB byte array written into a memory stream on a
//                  buffer of that size, beside memcpy of it.
#include "KyrVltUTF8String.h"
#include "KyrWVltBinaryStream.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>

#ifdef KYR_BENCH_MSGPACK
#include <msgpack.hpp>
#endif

namespace {

constexpr int kValues = 1000000;

struct Data
{
    std::vector<int32_t> ints;
    std::vector<int64_t> longs;
    std::vector<double> doubles;
    std::vector<std::string> texts;
    std::vector<KyrUnicodeString> strings;

    Data()
    {
        // Allocations of this size go back to the system otherwise, and are
        // faulted in again page by page in whichever case comes next.
        mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
        std::mt19937_64 random(42);
        for (int i = 0; i < kValues / 4; ++i) {
            ints.push_back(static_cast<int32_t>(random() % 2000001) - 1000000);
            longs.push_back(static_cast<int64_t>(random()) >> (random() % 48));
            doubles.push_back(i % 3 == 0 ? static_cast<double>(i % 7)
                                         : static_cast<double>(random() % 100000) / 7.0);
            std::string text;
            const int length = 5 + static_cast<int>(random() % 16);
            for (int c = 0; c < length; ++c)
                text.push_back(static_cast<char>('a' + random() % 26));
            texts.push_back(text);
            strings.push_back(KyrUnicodeString(text.c_str()));
        }
    }
};

const Data& TheData()
{
    static const Data data;
    return data;
}

void WriteOurs(KyrWVltBinaryStream& s, const Data& d)
{
    for (size_t i = 0; i < d.ints.size(); ++i)
        s.WriteInt(d.ints[i]).WriteInt64(d.longs[i]).WriteDouble(d.doubles[i]).WriteString(d.strings[i]);
}

// Our encoded bytes in the given mode.
std::vector<char> Encoded(KyrVltCompatibilityMode mode)
{
    KyrWVltBinaryStream s;
    s.BindToMemoryStream(nullptr, -1);
    s.SetCompatibilityMode(mode);
    WriteOurs(s, TheData());
    char* buffer = nullptr;
    int64_t size = 0;
    s.GetMemoryStreamBuffer(false, buffer, size);
    return std::vector<char>(buffer, buffer + size);
}

void Write(benchmark::State& state, KyrVltCompatibilityMode mode)
{
    const Data& d = TheData();
    for (auto _ : state) {
        KyrWVltBinaryStream s;
        s.BindToMemoryStream(nullptr, -1);
        s.SetCompatibilityMode(mode);
        WriteOurs(s, d);
        char* buffer = nullptr;
        int64_t size = 0;
        s.GetMemoryStreamBuffer(false, buffer, size);
        benchmark::DoNotOptimize(buffer);
        if (s.GetState() != S_OK) state.SkipWithError("write failed");
    }
}

void Read(benchmark::State& state, KyrVltCompatibilityMode mode)
{
    std::vector<char> bytes = Encoded(mode);
    const size_t n = TheData().ints.size();
    for (auto _ : state) {
        KyrWVltBinaryStream s;
        s.BindToMemoryStream(bytes.data(), static_cast<int64_t>(bytes.size()));
        s.SetCompatibilityMode(mode);
        int64_t sum = 0;
        size_t chars = 0;
        for (size_t i = 0; i < n; ++i) {
            int32_t a = 0;
            int64_t b = 0;
            double c = 0;
            KyrUnicodeString t;
            s.ReadInt(a).ReadInt64(b).ReadDouble(c).ReadString(t);
            sum += a + b + static_cast<int64_t>(c);
            chars += static_cast<size_t>(t.GetLengthInByte());
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(chars);
        if (s.GetState() != S_OK) state.SkipWithError("read failed");
    }
}

void WriteMixedOurs(benchmark::State& state)
{
    Write(state, vlt_compat_default);
}
void WriteCompactOurs(benchmark::State& state)
{
    Write(state, vlt_compat_compact);
}
void ReadMixedOurs(benchmark::State& state)
{
    Read(state, vlt_compat_default);
}
void ReadCompactOurs(benchmark::State& state)
{
    Read(state, vlt_compat_compact);
}

void Memcpy(benchmark::State& state, KyrVltCompatibilityMode mode)
{
    const std::vector<char> bytes = Encoded(mode);
    for (auto _ : state) {
        char* target = static_cast<char*>(std::malloc(bytes.size()));
        std::memcpy(target, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(target);
        benchmark::ClobberMemory();
        std::free(target);
    }
}
void MixedMemcpy(benchmark::State& state)
{
    Memcpy(state, vlt_compat_default);
}
void CompactMemcpy(benchmark::State& state)
{
    Memcpy(state, vlt_compat_compact);
}

#ifdef KYR_BENCH_MSGPACK
void PackMsgpack(msgpack::sbuffer& buffer, const Data& d)
{
    for (size_t i = 0; i < d.ints.size(); ++i) {
        msgpack::pack(buffer, d.ints[i]);
        msgpack::pack(buffer, d.longs[i]);
        msgpack::pack(buffer, d.doubles[i]);
        msgpack::pack(buffer, d.texts[i]);
    }
}

void WriteMsgpack(benchmark::State& state)
{
    const Data& d = TheData();
    for (auto _ : state) {
        msgpack::sbuffer buffer;
        PackMsgpack(buffer, d);
        benchmark::DoNotOptimize(buffer.data());
    }
}

void ReadMsgpack(benchmark::State& state)
{
    const Data& d = TheData();
    msgpack::sbuffer buffer;
    PackMsgpack(buffer, d);
    for (auto _ : state) {
        msgpack::zone zone;
        size_t offset = 0;
        int64_t sum = 0;
        size_t chars = 0;
        for (size_t i = 0; i < d.ints.size(); ++i) {
            const int32_t a = msgpack::unpack(zone, buffer.data(), buffer.size(), offset).as<int32_t>();
            const int64_t b = msgpack::unpack(zone, buffer.data(), buffer.size(), offset).as<int64_t>();
            const double c = msgpack::unpack(zone, buffer.data(), buffer.size(), offset).as<double>();
            const std::string t =
                msgpack::unpack(zone, buffer.data(), buffer.size(), offset).as<std::string>();
            sum += a + b + static_cast<int64_t>(c);
            chars += t.size();
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(chars);
    }
}
#endif

// A byte array written in one call, beside memcpy of it.
constexpr size_t kBlock = 1 << 20;

void BytesOurs(benchmark::State& state)
{
    const std::vector<char> source(kBlock, 'x');
    std::vector<char> target(kBlock);
    for (auto _ : state) {
        KyrWVltBinaryStream s;
        s.BindToMemoryStream(target.data(), static_cast<int64_t>(kBlock));
        s.WriteBytes(source.data(), static_cast<int64_t>(kBlock));
        benchmark::ClobberMemory();
        if (s.GetState() != S_OK) state.SkipWithError("write failed");
    }
}

void BytesMemcpy(benchmark::State& state)
{
    const std::vector<char> source(kBlock, 'x');
    std::vector<char> target(kBlock);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kBlock);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}

} // namespace

#define KYR_BINARY_BENCH(function, name) BENCHMARK(function)->Name(name)->Unit(benchmark::kMillisecond)

KYR_BINARY_BENCH(WriteMixedOurs, "write_mixed/ours");
KYR_BINARY_BENCH(MixedMemcpy, "write_mixed/memcpy");
KYR_BINARY_BENCH(WriteCompactOurs, "write_mixed_compact/ours");
KYR_BINARY_BENCH(CompactMemcpy, "write_mixed_compact/memcpy");
KYR_BINARY_BENCH(ReadMixedOurs, "read_mixed/ours");
KYR_BINARY_BENCH(MixedMemcpy, "read_mixed/memcpy");
KYR_BINARY_BENCH(ReadCompactOurs, "read_mixed_compact/ours");
KYR_BINARY_BENCH(CompactMemcpy, "read_mixed_compact/memcpy");
#ifdef KYR_BENCH_MSGPACK
KYR_BINARY_BENCH(WriteMsgpack, "write_mixed/msgpack");
KYR_BINARY_BENCH(WriteMsgpack, "write_mixed_compact/msgpack");
KYR_BINARY_BENCH(ReadMsgpack, "read_mixed/msgpack");
KYR_BINARY_BENCH(ReadMsgpack, "read_mixed_compact/msgpack");
#endif
BENCHMARK(BytesOurs)->Name("bytes/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BytesMemcpy)->Name("bytes/memcpy")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
