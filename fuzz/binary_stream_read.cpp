// Fuzz target: the binary stream's readers over hostile bytes. The first
// byte picks the compatibility mode, the byte order and the backend (memory,
// platform stream, window); the second the number of reader choices that
// follow; the rest is the stream's content. Every choice runs one reader
// (arrays, archive headers and dictionaries among them).
// Checks: no crash, no position past the content, the first failure is kept,
// a reader that fails leaves its destination as it was, and an array reader
// that fails leaves its array empty.
#include "KyrBmxStream.h"
#include "KyrOmy/_SEQUENCE_octet.h"
#include "KyrStream.h"
#include "KyrVltBinaryStreamDictionary.h"
#include "KyrVltErrorLogHooks.h"
#include "KyrVltKeyString.h"
#include "KyrVltUTF8String.h"
#include "KyrWVltBinaryStream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the input into a short program of reader calls and runs it on one stream. The bytes are
// split into two header bytes, a run of choices and the content; the content is bound through one
// of three backends, then the loop executes one choice at a time. Sentinel and Emptied wrap
// readers whose destination is checked after a failure. After each choice the loop compares the
// stream's state with the first failure seen and checks the position. Check and NoAbend abort, so
// a broken rule shows up as a crash.
void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "binary_stream_read: %s\n", what);
        std::abort();
    }
}

void NoAbend(const char* message, const char*, int)
{
    std::fprintf(stderr, "binary_stream_read: abend %s\n", message);
    std::abort();
}

// Runs a reader on a sentinel value; a failure must leave the sentinel.
template <class T, class F> void Sentinel(KyrWVltBinaryStream& s, T sentinel, F read)
{
    // The state is sampled before the read because a stream that had already failed must leave the
    // value alone too. The memcmp compares raw bytes, so T must be a plain type without padding.
    T v = sentinel;
    const bool before = SUCCEEDED(s.GetState());
    read(v);
    if (!before || FAILED(s.GetState()))
        Check(std::memcmp(&v, &sentinel, sizeof v) == 0, "failed read changed");
}

// Runs an array reader; a failure must leave the array empty.
template <class T, class F> void Emptied(KyrWVltBinaryStream& s, F read)
{
    KyrVltArray<T> a;
    // Starts with one item, so that an array the reader never touched has size 1 and is told apart
    // from one it emptied.
    a.Append(T{});
    read(a);
    if (FAILED(s.GetState())) Check(a.Size() == 0, "failed array read kept items");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static initializer installs the hook once, on the first input.
    static const bool hooked = (KyrVltSetAbendFunction(&NoAbend), true);
    (void)hooked;
    if (size < 2) return 0;
    const unsigned config = data[0];
    // Gives 0 to 64 choices, cut to the bytes available. With size 10 and data[1] = 200, ops is
    // 200 % 65 = 5 and 3 bytes remain as content.
    size_t ops = data[1] % 65;
    if (ops > size - 2) ops = size - 2;
    const uint8_t* choices = data + 2;
    const uint8_t* content = choices + ops;
    const int64_t length = static_cast<int64_t>(size - 2 - ops);

    KyrWVltBinaryStream s;
    // The settings draw on overlapping bits of one byte: 0x18 gives backend 1, big endian and, as
    // 24 % 5, mode 4.
    const unsigned backend = (config >> 4) % 3;
    if (backend == 0) {
        // The extra byte keeps the allocation nonzero when there is no content.
        char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
        std::memcpy(copy, content, static_cast<size_t>(length));
        s.BindToMemoryStream(copy, length, true);
    } else {
        KyrStream* platform = KyrStream::CreateOnMemory();
        platform->Write(content, static_cast<ULONG>(length), nullptr);
        // Writing leaves the position at the end, so without this the readers would start past the
        // content.
        platform->Seek(0, KYR_STREAM_SEEK_SET, nullptr);
        if (backend == 1) {
            s.BindToKyrStream(*platform, -1, 0);
        } else {
            // The window covers bytes 0 to length of an inner stream over the same platform
            // stream, so reads pass through two layers.
            KyrVltSR<KyrIVltBinaryStream> inner, window;
            inner.Steal(KyrWVltBinaryStream::CreateVltStreamOnKyrStream(*platform, -1, 0));
            KyrWVltBinaryStream::CreateBoundedStream(inner, 0, length, window);
            s.SetStream(window);
        }
        // Gives up the reference from CreateOnMemory. The platform stream is still read below, so
        // the binding has to hold a reference of its own.
        platform->Release();
    }
    s.SetCompatibilityMode(static_cast<KyrVltCompatibilityMode>(config % 5));
    s.SetEndianness((config & 8) ? vlt_big_endian : vlt_little_endian);
    KyrBmxStream bmx;

    // Holds the first failure since the start or since the last reset in case 25; S_OK means none
    // yet.
    HRESULT first = S_OK;
    bool archive = false;
    for (size_t i = 0; i < ops; ++i) {
        // Several byte values pick the same reader, and some cases take an argument from the same
        // byte. Both 12 and 160 pick case 12, but only 160 has the 0x80 bit set and passes a
        // nonzero flag.
        switch (choices[i] % 37) {
        case 0:
            Sentinel(s, static_cast<unsigned char>(0xA5), [&](auto& v) { s.ReadByte(v); });
            break;
        case 1:
            Sentinel(s, true, [&](auto& v) { s.ReadBool(v); });
            break;
        case 2:
            Sentinel(s, int16_t{-7}, [&](auto& v) { s.ReadShort(v); });
            break;
        case 3:
            Sentinel(s, uint16_t{7}, [&](auto& v) { s.ReadUShort(v); });
            break;
        case 4:
            Sentinel(s, int32_t{-7}, [&](auto& v) { s.ReadInt(v); });
            break;
        case 5:
            Sentinel(s, uint32_t{7}, [&](auto& v) { s.ReadUInt(v); });
            break;
        case 6:
            Sentinel(s, int64_t{-7}, [&](auto& v) { s.ReadInt64(v); });
            break;
        case 7:
            Sentinel(s, uint64_t{7}, [&](auto& v) { s.ReadUInt64(v); });
            break;
        case 8:
            Sentinel(s, uint32_t{7}, [&](auto& v) { s.ReadSize(v); });
            break;
        case 9:
            Sentinel(s, int64_t{7}, [&](auto& v) { s.ReadSize64(v); });
            break;
        case 10:
            Sentinel(s, 1.5f, [&](auto& v) { s.ReadFloat(v); });
            break;
        case 11:
            Sentinel(s, 2.5, [&](auto& v) { s.ReadDouble(v); });
            break;
        case 12: {
            // A string object can't be checked by its raw bytes as Sentinel does, so this case
            // repeats that logic with ==.
            KyrUnicodeString t("sentinel");
            const bool before = SUCCEEDED(s.GetState());
            s.ReadString(t, choices[i] & 0x80);
            if (!before || FAILED(s.GetState())) Check(t == KyrUnicodeString("sentinel"), "string changed");
            break;
        }
        case 13: {
            KyrVltUTF8String t;
            s.ReadString(t, choices[i] & 0x80);
            break;
        }
        case 14: {
            KyrVltKeyString k;
            s.ReadKeyString(k);
            break;
        }
        case 15: {
            KyrUuid id;
            s.ReadUuid(id);
            break;
        }
        case 16: {
            KyrBinary b;
            s.ReadBinary(b);
            break;
        }
        case 17: {
            _SEQUENCE_octet q;
            s.ReadSequence(q);
            break;
        }
        case 18: {
            unsigned char run[40];
            // The count is 0 to 40 and so fits run: byte 55 picks this case and asks for 55 % 41 =
            // 14 bytes.
            s.ReadBytes(run, choices[i] % 41);
            break;
        }
        case 19: {
            unsigned char numeric[16];
            s.ReadNumeric(numeric, choices[i] % 17);
            break;
        }
        case 20:
            s.PeekValue(choices[i]);
            break;
        case 21:
            // The cast makes the offset signed, so seeks go both ways: 58 moves forward by 58, 132
            // back by 124.
            s.Seek(vlt_seek_current, static_cast<int8_t>(choices[i]));
            break;
        case 22: {
            KyrUnicodeString t;
            bmx.ReadString(s, t);
            break;
        }
        case 23: {
            int v = 0;
            KyrBmxStream::ReadInt(s, v, choices[i] % 8, 50, 2);
            break;
        }
        case 24: {
            KyrUnicodeString t;
            int n = 0;
            KyrBmxStream::ReadCUS(s, t, n);
            break;
        }
        case 25:
            // Clears the failure so that later choices read again. first must be reset with it, or
            // the check after the switch would still expect the old failure.
            s.SetState(S_OK);
            first = S_OK;
            break;
        case 26:
            // An archive header and its dictionary section where the stream is.
            if (archive) {
                s.EndReadArchive();
                archive = false;
            } else if (!s.GetDictionary()) {
                s.BeginReadArchive();
                // Set only if a dictionary is now in place, so EndReadArchive runs only after a
                // start that produced one. A dictionary enabled by case 27 keeps this branch from
                // being entered.
                archive = s.GetDictionary() != nullptr;
            }
            break;
        case 27:
            // Key strings and identifiers through a streaming dictionary.
            if (!s.GetDictionary()) s.EnableDictionary();
            break;
        // Cases 28 and 29 repeat 14 and 15, so key strings and uuids are picked more often, with
        // or without a dictionary.
        case 28: {
            KyrVltKeyString k;
            s.ReadKeyString(k);
            break;
        }
        case 29: {
            KyrUuid id;
            s.ReadUuid(id);
            break;
        }
        case 30:
            // The item type is spelled out because the compiler can't deduce it from a generic
            // lambda.
            Emptied<unsigned char>(s, [&](auto& a) { s.ReadByteArray(a); });
            break;
        case 31:
            Emptied<int>(s, [&](auto& a) { s.ReadIntArray(a); });
            break;
        case 32:
            Emptied<int64_t>(s, [&](auto& a) { s.ReadInt64Array(a); });
            break;
        case 33:
            Emptied<double>(s, [&](auto& a) { s.ReadDoubleArray(a); });
            break;
        case 34:
            Emptied<KyrUnicodeString>(s, [&](auto& a) { s.ReadStringArray(a); });
            break;
        case 35:
            Emptied<KyrVltKeyString>(s, [&](auto& a) { s.ReadKeyStringArray(a); });
            break;
        case 36:
            Emptied<KyrUuid>(s, [&](auto& a) { s.ReadUuidArray(a); });
            break;
        }
        const HRESULT state = s.GetState();
        // Compared before first is updated: once a failure is recorded, later choices must leave
        // exactly that code in the stream until case 25 clears it.
        if (FAILED(first)) Check(state == first, "first failure replaced");
        if (FAILED(state) && SUCCEEDED(first)) first = state;
        const int64_t at = s.GetCurrentPosition();
        // The platform stream may be positioned past its end (reads there
        // give nothing); the other backends refuse it.
        if (at >= 0 && backend != 1) Check(at <= length, "read past the content");
    }
    return 0;
}
