// The binary stream: turns values into bytes on a byte stream and back.
//
//     KyrWVltBinaryStream out;
//     out.BindToMemoryStream(nullptr, -1);       // a growable memory block
//     out.WriteInt(7).WriteString(name).WriteDouble(2.5);
//     if (FAILED(out.GetState())) ...
//
// The same object writes and reads; a writer and a reader that use the same
// compatibility mode and byte order exchange data exactly. Every primitive is
// one call of the byte stream (a length-prefixed value two), so the stream
// adds no buffering of its own.
//
// Errors: the first failure is recorded (OnError is called once) and kept
// until SetState; later calls go on calling the byte stream but change
// nothing else. A reader changes its destination only while the state is a
// success: after a failure, numbers, strings, keys, identifiers and blocks
// keep the value they had (ReadBytes fills its destination with zero bytes,
// and a failed array read leaves the array empty). Lengths and counts read
// from the stream are checked against the bytes a memory stream still holds
// before anything is allocated for them; other streams are read in steps
// whose room grows only with the bytes that arrive.
#pragma once

#include "KyrBinary.h"
#include "KyrIVltBinaryStream.h"
#include "KyrIVltBinaryStreamDictionary.h"
#include "KyrUnicodeString.h"
#include "KyrUuid.h"
#include "KyrVltArray.h"
#include "KyrVltMemoryStream.h"
#include "KyrVltSR.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

class KyrILockBytes2;
class KyrStream;
class KyrVltKeyString;
class KyrVltUTF8String;
class _SEQUENCE_octet;

enum KyrVltEndianness { vlt_big_endian = 0, vlt_little_endian = 1, vlt_unknown_endian = 2 };

// The historical byte forms; each differs from the default only as noted.
enum KyrVltCompatibilityMode {
    vlt_compat_default = 0,
    // Every byte of a string's UTF-8 text is shifted by a fixed amount.
    vlt_compat_shifted_strings = 1,
    // String lengths are 16 bits, or 32 bits when a wide length is asked.
    vlt_compat_fixed_string_length = 2,
    // As 2, and the length of a KyrBinary is a fixed 32-bit value.
    vlt_compat_fixed_lengths = 3,
    // 16, 32 and 64-bit integers are variable-length (zigzag when signed);
    // the doubles 0, 1 and -1 take one byte.
    vlt_compat_compact = 4,
};

// Reverses the order of the size bytes at data (nothing below 2).
void KyrVltSwitchEndianness(void* data, int size);

class KyrWVltBinaryStream
{
public:
    // Binds stream (one reference is taken), or the null stream.
    explicit KyrWVltBinaryStream(KyrIVltBinaryStream* stream = nullptr);
    // Releases the byte stream and the dictionary; never flushes.
    virtual ~KyrWVltBinaryStream();
    KyrWVltBinaryStream(const KyrWVltBinaryStream&) = delete;
    KyrWVltBinaryStream& operator=(const KyrWVltBinaryStream&) = delete;

    // --- binding -------------------------------------------------------------
    // Binds another byte stream (null: the null stream); the state is kept.
    void SetStream(KyrIVltBinaryStream* stream);
    // The bound stream, or null for the null stream.
    KyrIVltBinaryStream* GetStream() const noexcept { return m_null ? nullptr : m_stream; }

    // Each builds a backend and binds it. On failure the failure is recorded
    // (E_FAIL for a backend that could not be made, the open's code for a
    // file) and the null stream is bound.
    // A memory stream on buffer (see KyrVltMemoryStream::Create; size -1 for
    // a growable block).
    KyrWVltBinaryStream& BindToMemoryStream(char* buffer, int64_t size);
    KyrWVltBinaryStream& BindToMemoryStream(char* buffer, int64_t size, unsigned char ownsBuffer);
    // The file at path opened with mode, which must hold "b".
    KyrWVltBinaryStream& BindToFile(const KyrUnicodeString& path, const char* mode);
    // The storage's statistics give the size; mode non-zero closes the
    // storage when the byte stream goes.
    KyrWVltBinaryStream& BindToILockBytes2(KyrILockBytes2& storage, int mode);
    // See KyrVltKyrStream::Create.
    KyrWVltBinaryStream& BindToKyrStream(KyrStream& stream, int64_t size, int64_t bufferSize);

    // Factories of backends; each new stream carries one reference for the
    // caller. Null when it cannot be made.
    static KyrIVltBinaryStream* CreateMemoryStream(char* buffer, int64_t size);
    static KyrIVltBinaryStream* CreateVltStreamOnKyrStream(KyrStream& stream, int64_t size,
                                                           int64_t bufferSize);
    // Null for a null file.
    static KyrIVltBinaryStream* CreateFileStream(FILE* file, unsigned char ownsFile);
    // S_OK and a stream owning the opened file, or the open's failure code.
    static HRESULT CreateFileStream(const KyrUnicodeString& path, const char* mode,
                                    KyrVltSR<KyrIVltBinaryStream>& result);
    // A window (KyrVltBoundedStream) of size bytes (-1: no limit) from start.
    // E_INVALIDARG for a null stream, a negative start or a size below -1.
    static HRESULT CreateBoundedStream(KyrIVltBinaryStream* stream, int64_t start, int64_t size,
                                       KyrVltSR<KyrIVltBinaryStream>& result);

    // Bytes from the current position to the end; the position is restored.
    static HRESULT GetSize(KyrIVltBinaryStream* stream, int64_t& size);
    // A memory stream's buffer and size; with detach the caller owns the
    // buffer (free it with free). E_FAIL (null, 0) for another stream.
    static HRESULT GetMemoryStreamBuffer(KyrIVltBinaryStream* stream, unsigned char detach, char*& buffer,
                                         int64_t& size);
    HRESULT GetMemoryStreamBuffer(unsigned char detach, char*& buffer, int64_t& size);
    // "VLT_KYRSTREAM_BUFFER_SIZE", 131072 by default.
    static int GetOptimalBufferSize();

    // --- state ---------------------------------------------------------------
    HRESULT GetState() const noexcept { return m_state; }
    operator HRESULT() const noexcept { return m_state; }
    // Sets the state directly (OnError is not called).
    void SetState(HRESULT hr) noexcept { m_state = hr; }
    // Records hr as the first failure: calls OnError and sets the state,
    // unless the state already is a failure.
    KyrWVltBinaryStream& ReturnFailure(HRESULT hr, const char* message);

    // Used by archives.
    unsigned char GetArchiveFlag() const noexcept { return m_archive; }
    void SetArchiveFlag(unsigned char on) noexcept { m_archive = on; }

    // The dictionary that key strings and identifiers go through (shared;
    // null removes it).
    KyrWVltBinaryStream& SetDictionary(KyrIVltBinaryStreamDictionary* dictionary)
    {
        m_dictionary = dictionary;
        return *this;
    }
    KyrIVltBinaryStreamDictionary* GetDictionary() const noexcept { return m_dictionary.Get(); }
    // Sets a new streaming dictionary (KyrIVltBinaryStreamDictionary::Create);
    // the stream must have none.
    KyrWVltBinaryStream& EnableDictionary();

    // --- arrays -----------------------------------------------------------------
    // The raw form: the count as a size, then the items' bytes in one write,
    // each item reversed when switching byte order (the caller's array is not
    // touched). Reading needs items copied as plain bytes (E_INVALIDARG
    // otherwise). A failed read empties the array.
    KyrWVltBinaryStream& WriteArray(const KyrVltBaseArray& a, KyrVltCollecManagerLocator locator);
    KyrWVltBinaryStream& ReadArray(KyrVltBaseArray& a, KyrVltCollecManagerLocator locator);
    KyrWVltBinaryStream& WriteByteArray(const KyrVltArray<unsigned char>& a);
    KyrWVltBinaryStream& ReadByteArray(KyrVltArray<unsigned char>& a);
    // Raw, or in compact mode the count and each item in its compact form.
    KyrWVltBinaryStream& WriteIntArray(const KyrVltArray<int>& a);
    KyrWVltBinaryStream& ReadIntArray(KyrVltArray<int>& a);
    KyrWVltBinaryStream& WriteInt64Array(const KyrVltArray<int64_t>& a);
    KyrWVltBinaryStream& ReadInt64Array(KyrVltArray<int64_t>& a);
    KyrWVltBinaryStream& WriteDoubleArray(const KyrVltArray<double>& a);
    KyrWVltBinaryStream& ReadDoubleArray(KyrVltArray<double>& a);
    // The count, then each item as WriteString (narrow length) writes it.
    KyrWVltBinaryStream& WriteStringArray(const KyrVltArray<KyrUnicodeString>& a);
    KyrWVltBinaryStream& ReadStringArray(KyrVltArray<KyrUnicodeString>& a);
    // The count, then each key as WriteKeyString writes it.
    KyrWVltBinaryStream& WriteKeyStringArray(const KyrVltArray<KyrVltKeyString>& a);
    KyrWVltBinaryStream& ReadKeyStringArray(KyrVltArray<KyrVltKeyString>& a);
    // Raw 16-byte items without a dictionary (reversed when switching, unlike
    // a single identifier); the count and each one through the dictionary
    // otherwise.
    KyrWVltBinaryStream& WriteUuidArray(const KyrVltArray<KyrUuid>& a);
    KyrWVltBinaryStream& ReadUuidArray(KyrVltArray<KyrUuid>& a);

    // --- archives and copies --------------------------------------------------
    // An archive: the bytes "B", the archive flag, 1 with a dictionary (else
    // 0) and 1; with a dictionary, the 32-bit little-endian position of its
    // section follows, and the section (0x91, the key count, then each index
    // and key text) is written by EndWriteArchive after the records, whose
    // keys are indices only. The byte order becomes little endian. The
    // stream must have no dictionary. Each returns the state.
    HRESULT BeginWriteArchive(int withDictionary);
    HRESULT EndWriteArchive();
    // A bad header gives E_FAIL without recording it; a bad dictionary
    // section records E_FAIL.
    HRESULT BeginReadArchive();
    HRESULT EndReadArchive();
    // Appends everything from the source's position to its end, raw.
    KyrWVltBinaryStream& WriteStream(KyrIVltBinaryStream& source);
    KyrWVltBinaryStream& WriteStream(KyrWVltBinaryStream& source);

    // --- byte order and mode -------------------------------------------------
    // vlt_unknown_endian is a broken invariant.
    void SetEndianness(KyrVltEndianness e);
    // True: big endian; false: little endian.
    KyrWVltBinaryStream& SetConversion(unsigned char convert);
    KyrVltEndianness GetStreamEndianness() const noexcept { return m_endianness; }
    static KyrVltEndianness GetOSEndianness() noexcept { return vlt_little_endian; }
    unsigned char MustSwitchEndianness() const noexcept { return m_switch; }
    void SetCompatibilityMode(KyrVltCompatibilityMode mode) noexcept { m_mode = mode; }
    KyrVltCompatibilityMode GetCompatibilityMode() const noexcept { return m_mode; }

    // --- positioning ---------------------------------------------------------
    KyrWVltBinaryStream& Seek(int origin, int64_t offset);
    KyrWVltBinaryStream& AbsoluteSeek(int64_t position) { return Seek(vlt_seek_begin, position); }
    KyrWVltBinaryStream& Flush();
    // The byte stream's position, or -1 after recording the failure.
    int64_t GetCurrentPosition();
    // Makes a bound memory stream hold at least size bytes; nothing for
    // another stream.
    KyrWVltBinaryStream& Reallocate(int64_t size);
    // The bytes left after the position when the stream can tell without a
    // call (a memory stream), else -1. Readers of counts check them here
    // before they allocate.
    int64_t KnownRemaining() const noexcept { return m_memory ? m_memory->Remaining() : -1; }
    // Reads one byte: when it equals value it stays consumed (true);
    // otherwise the stream steps back (false). A failed read is recorded and
    // gives false without moving back.
    unsigned char PeekValue(unsigned char value);

    // --- byte runs and single bytes ------------------------------------------
    KyrWVltBinaryStream& WriteBytes(const void* bytes, int64_t count)
    {
        WriteRaw(bytes, count);
        return *this;
    }
    // Fills the whole destination with zero bytes when the read fails.
    KyrWVltBinaryStream& ReadBytes(void* bytes, int64_t count);
    KyrWVltBinaryStream& WriteUChar(const void* bytes, int64_t count) { return WriteBytes(bytes, count); }
    KyrWVltBinaryStream& ReadUChar(void* bytes, int64_t count) { return ReadBytes(bytes, count); }

    KyrWVltBinaryStream& WriteByte(unsigned char v) { return WriteBytes(&v, 1); }
    KyrWVltBinaryStream& WriteByte(char v) { return WriteBytes(&v, 1); }
    KyrWVltBinaryStream& ReadByte(unsigned char& v) { return ReadFixed(v); }
    KyrWVltBinaryStream& ReadByte(char& v) { return ReadFixed(v); }
    KyrWVltBinaryStream& WriteChar(char v) { return WriteByte(v); }
    KyrWVltBinaryStream& WriteUChar(unsigned char v) { return WriteByte(v); }
    KyrWVltBinaryStream& ReadChar(char& v) { return ReadByte(v); }
    KyrWVltBinaryStream& ReadUChar(unsigned char& v) { return ReadByte(v); }
    // One byte, 1 or 0; any byte but 0 reads as true.
    KyrWVltBinaryStream& WriteBool(bool v) { return WriteByte(static_cast<unsigned char>(v ? 1 : 0)); }
    KyrWVltBinaryStream& ReadBool(bool& v);

    // --- integers ------------------------------------------------------------
    // Fixed width in the stream's byte order; variable-length in compact mode.
    KyrWVltBinaryStream& WriteShort(int16_t v) { return WriteSigned(v); }
    KyrWVltBinaryStream& ReadShort(int16_t& v) { return ReadSigned(v); }
    KyrWVltBinaryStream& WriteUShort(uint16_t v) { return WriteUnsigned(v); }
    KyrWVltBinaryStream& ReadUShort(uint16_t& v) { return ReadUnsigned(v); }
    KyrWVltBinaryStream& WriteInt(int32_t v) { return WriteSigned(v); }
    KyrWVltBinaryStream& ReadInt(int32_t& v) { return ReadSigned(v); }
    KyrWVltBinaryStream& WriteLong(int32_t v) { return WriteInt(v); }
    KyrWVltBinaryStream& ReadLong(int32_t& v) { return ReadInt(v); }
    KyrWVltBinaryStream& WriteUInt(uint32_t v) { return WriteUnsigned(v); }
    KyrWVltBinaryStream& ReadUInt(uint32_t& v) { return ReadUnsigned(v); }
    KyrWVltBinaryStream& WriteULong(uint32_t v) { return WriteUInt(v); }
    KyrWVltBinaryStream& ReadULong(uint32_t& v) { return ReadUInt(v); }
    KyrWVltBinaryStream& WriteInt64(int64_t v) { return WriteSigned(v); }
    KyrWVltBinaryStream& ReadInt64(int64_t& v) { return ReadSigned(v); }
    KyrWVltBinaryStream& WriteUInt64(uint64_t v) { return WriteUnsigned(v); }
    KyrWVltBinaryStream& ReadUInt64(uint64_t& v) { return ReadUnsigned(v); }

    // Sizes: variable-length in every mode. A group that would overflow the
    // width is a failure (E_FAIL).
    KyrWVltBinaryStream& WriteSize(uint32_t v) { return WriteVarint(v); }
    KyrWVltBinaryStream& ReadSize(uint32_t& v) { return ReadVarintInto(v); }
    KyrWVltBinaryStream& ReadSize(int32_t& v);
    KyrWVltBinaryStream& WriteSize64(uint64_t v) { return WriteVarint(v); }
    KyrWVltBinaryStream& ReadSize64(uint64_t& v) { return ReadVarintInto(v); }
    KyrWVltBinaryStream& ReadSize64(int64_t& v);

    // --- floating point ------------------------------------------------------
    // The 4 IEEE bytes in every mode.
    KyrWVltBinaryStream& WriteFloat(float v) { return WriteFixed(v); }
    KyrWVltBinaryStream& ReadFloat(float& v) { return ReadFixed(v); }
    // The 8 IEEE bytes; in compact mode 0 (either sign), 1 and -1 are one tag
    // byte (15, 8, 19) and anything else the tag 80 and the 8 bytes.
    KyrWVltBinaryStream& WriteDouble(double v)
    {
        if (m_mode != vlt_compat_compact) return WriteFixed(v);
        if (m_memory) {
            // Tag and value stored at once; the tag alone counts for 0, 1, -1.
            if (char* room = m_memory->WriteWindow(9)) {
                unsigned char tag = v == 0.0 ? 15 : 80;
                tag = v == 1.0 ? 8 : tag;
                tag = v == -1.0 ? 19 : tag;
                room[0] = static_cast<char>(tag);
                std::memcpy(room + 1, &v, 8);
                if (m_switch) KyrVltSwitchEndianness(room + 1, 8);
                m_memory->Wrote(tag == 80 ? 9 : 1);
                return *this;
            }
        }
        return WriteCompactDouble(v);
    }
    // An unknown compact tag is a failure; the destination is kept.
    KyrWVltBinaryStream& ReadDouble(double& v);
    // size bytes in the stream's byte order (the caller's bytes are not changed).
    KyrWVltBinaryStream& WriteNumeric(const void* data, uint64_t size);
    KyrWVltBinaryStream& ReadNumeric(void* data, uint64_t size);

    // --- strings and other values --------------------------------------------
    // The UTF-8 text after its length: a size, or in the fixed-length modes
    // 16 bits (32 with wideLength). A length that does not fit 16 bits there
    // is a broken invariant of the caller: nothing is written and the state
    // becomes E_INVALIDARG.
    KyrWVltBinaryStream& WriteString(const KyrUnicodeString& s, unsigned char wideLength = false);
    // Text that is not UTF-8 is kept with U+FFFD in place of the bad bytes.
    KyrWVltBinaryStream& ReadString(KyrUnicodeString& s, unsigned char wideLength = false);
    // length bytes of UTF-8 text without a length before them (and never
    // shifted); a length beyond what the stream holds is a failure.
    KyrWVltBinaryStream& ReadUTF8(KyrUnicodeString& s, uint32_t length);
    KyrWVltBinaryStream& WriteUnicode(const KyrUnicodeString& s) { return WriteString(s, false); }
    KyrWVltBinaryStream& ReadUnicode(KyrUnicodeString& s) { return ReadString(s, false); }
    // The same framing for a UTF-8 byte string; its bytes are read as they are.
    KyrWVltBinaryStream& WriteString(const KyrVltUTF8String& s, unsigned char wideLength = false);
    KyrWVltBinaryStream& ReadString(KyrVltUTF8String& s, unsigned char wideLength = false);
    // As a string with a narrow length (through the dictionary when there is
    // one); length 0 reads as the null key string.
    KyrWVltBinaryStream& WriteKeyString(const KyrVltKeyString& key);
    KyrWVltBinaryStream& ReadKeyString(KyrVltKeyString& key);
    // The 16 bytes as stored, never reordered (through the dictionary when
    // there is one).
    KyrWVltBinaryStream& WriteUuid(const KyrUuid& id);
    KyrWVltBinaryStream& ReadUuid(KyrUuid& id);
    // The length (a size, or 32 bits in vlt_compat_fixed_lengths) and the bytes.
    KyrWVltBinaryStream& WriteBinary(const KyrBinary& b);
    KyrWVltBinaryStream& ReadBinary(KyrBinary& b);
    // The length as WriteUInt and the bytes.
    KyrWVltBinaryStream& WriteSequence(const _SEQUENCE_octet& s);
    KyrWVltBinaryStream& ReadSequence(_SEQUENCE_octet& s);

    // The amount every string byte is shifted by in vlt_compat_shifted_strings.
    static constexpr unsigned char kStringShift = 0x2A;

protected:
    // Called once, at the first failure; does nothing by default. The
    // library's own calls pass a null message.
    virtual void OnError(HRESULT hr, const char* message);

private:
    // One Write of the byte stream; a failure is recorded.
    bool WriteRaw(const void* bytes, int64_t count)
    {
        const HRESULT hr = m_memory ? m_memory->WriteInline(count, bytes) : m_stream->Write(count, bytes);
        if (__builtin_expect(FAILED(hr), 0)) {
            ReturnFailure(hr, nullptr);
            return false;
        }
        return true;
    }
    // One Read of exactly count bytes; a failure or a short read is recorded.
    bool ReadRaw(void* bytes, int64_t count)
    {
        int64_t got = 0;
        const HRESULT hr =
            m_memory ? m_memory->ReadInline(count, bytes, &got) : m_stream->Read(count, bytes, &got);
        if (__builtin_expect(FAILED(hr) || got != count, 0)) {
            ReturnFailure(FAILED(hr) ? hr : E_FAIL, nullptr);
            return false;
        }
        return true;
    }

    template <class T> KyrWVltBinaryStream& WriteFixed(T v)
    {
        if (m_switch) KyrVltSwitchEndianness(&v, sizeof v);
        WriteRaw(&v, sizeof v);
        return *this;
    }
    template <class T> KyrWVltBinaryStream& ReadFixed(T& v)
    {
        T t;
        if (ReadRaw(&t, sizeof t) && m_state >= 0) {
            if (m_switch) KyrVltSwitchEndianness(&t, sizeof t);
            v = t;
        }
        return *this;
    }
    // Encodes v at out (10 bytes of room); returns the bytes used.
    template <class U> static int EncodeVarint(U v, unsigned char* out)
    {
        int n = 0;
        while (v >= 0x80) {
            out[n++] = static_cast<unsigned char>(v | 0x80);
            v >>= 7;
        }
        out[n++] = static_cast<unsigned char>(v);
        return n;
    }
    // The same bytes without a branch per byte: every group is stored and
    // the count says how many count; needs room for the longest form.
    template <class U> static int EncodeVarintWide(U v, unsigned char* out)
    {
        constexpr int kMax = (static_cast<int>(sizeof(U)) * 8 + 6) / 7;
        const uint64_t w = static_cast<uint64_t>(v);
        const int n = (64 - __builtin_clzll(w | 1) + 6) / 7;
        for (int i = 0; i < kMax; ++i)
            out[i] = static_cast<unsigned char>(((w >> (7 * i)) & 0x7F) | (i + 1 < n ? 0x80 : 0));
        return n;
    }
    template <class U> KyrWVltBinaryStream& WriteVarint(U v)
    {
        if (m_memory) {
            if (char* room = m_memory->WriteWindow(10)) {
                m_memory->Wrote(EncodeVarintWide(v, reinterpret_cast<unsigned char*>(room)));
                return *this;
            }
        }
        unsigned char bytes[10];
        WriteRaw(bytes, EncodeVarint(v, bytes));
        return *this;
    }
    // The value, or 0 after a failure (recorded) or with a failed state.
    template <class U> U ReadVarint();
    template <class U> KyrWVltBinaryStream& ReadVarintInto(U& v)
    {
        const U t = ReadVarint<U>();
        if (m_state >= 0) v = t;
        return *this;
    }
    template <class U> KyrWVltBinaryStream& WriteUnsigned(U v)
    {
        return m_mode == vlt_compat_compact ? WriteVarint(v) : WriteFixed(v);
    }
    template <class U> KyrWVltBinaryStream& ReadUnsigned(U& v)
    {
        return m_mode == vlt_compat_compact ? ReadVarintInto(v) : ReadFixed(v);
    }
    template <class S> KyrWVltBinaryStream& WriteSigned(S v)
    {
        typedef std::make_unsigned_t<S> U;
        if (m_mode != vlt_compat_compact) return WriteFixed(v);
        // 2v for v >= 0, 2 * ~v + 1 below, without a branch on the sign.
        const U u = static_cast<U>(v);
        const U sign = static_cast<U>(v >> (sizeof(S) * 8 - 1));
        return WriteVarint(static_cast<U>(static_cast<U>(u << 1) ^ sign));
    }
    template <class S> KyrWVltBinaryStream& ReadSigned(S& v)
    {
        typedef std::make_unsigned_t<S> U;
        if (m_mode != vlt_compat_compact) return ReadFixed(v);
        const U c = ReadVarint<U>();
        if (m_state >= 0) v = static_cast<S>(static_cast<U>(c >> 1) ^ static_cast<U>(0u - (c & 1u)));
        return *this;
    }

    KyrWVltBinaryStream& WriteCompactDouble(double v);
    // ReadArray for items known to be plain bytes.
    KyrWVltBinaryStream& ReadPlainArray(KyrVltBaseArray& a, KyrVltCollecManagerLocator locator);
    // A count of items of at least minBytes each; false (recorded) when it
    // passes 32 bits or what a memory stream holds.
    bool ReadCount(uint32_t& count, uint64_t minBytes);
    // Reads count items with read(i) into a (emptied first); at a failure
    // the array is emptied.
    template <class T, class Read> void ReadItems(KyrVltArray<T>& a, uint64_t minBytes, Read read);
    // The framing of strings.
    void WriteText(const char* bytes, int64_t length, bool wideLength);
    // Reads a string's length; false (recorded) when it cannot be had or
    // exceeds what the stream holds.
    bool ReadTextLength(bool wideLength, uint32_t& length);
    // Reads length bytes into a growing buffer (see the source).
    struct TextBuffer;
    // With inPlace the text may stay in a memory stream's buffer (it must
    // then not be changed).
    bool ReadText(uint32_t length, TextBuffer& text, bool inPlace);
    // Reads length bytes into the block resize(n) gives (n bytes, content
    // kept; null when memory is short); false (recorded) on a failure.
    template <class Resize> bool ReadGrowing(uint32_t length, Resize resize);
    // False (recorded) when length passes what a memory stream holds.
    bool CheckLength(uint64_t length, uint64_t limit);
    // Reads a string's framing; an empty text calls empty, another build
    // with its bytes (shift undone).
    template <class Empty, class Build> void ReadFramed(bool wideLength, Empty empty, Build build);
    // The platform string of UTF-8 bytes (bad bytes become U+FFFD).
    void BuildText(const char* bytes, uint32_t length, KyrUnicodeString& s);
    // Binds a freshly made backend (its reference is taken over), or records
    // E_FAIL and binds the null stream when it is null.
    void BindNew(KyrIVltBinaryStream* stream, HRESULT failure);

    KyrIVltBinaryStream* m_stream;
    HRESULT m_state;
    unsigned char m_archive;
    unsigned char m_switch;
    unsigned char m_null;
    KyrVltSR<KyrIVltBinaryStreamDictionary> m_dictionary;
    KyrVltEndianness m_endianness;
    KyrVltCompatibilityMode m_mode;
    // The bound stream when it is a memory stream: its hot paths are inline.
    KyrVltMemoryStream* m_memory;
};

template <class U> U KyrWVltBinaryStream::ReadVarint()
{
    constexpr int kBits = sizeof(U) * 8;
    constexpr int kMaxBytes = (kBits + 6) / 7;
    if (m_memory) {
        // Decoded in place when even an overflowing form lies in the content.
        int64_t available = 0;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(m_memory->ReadWindow(&available));
        if (available > kMaxBytes) {
            U fast = 0;
            for (int i = 0, shift = 0;; ++i, shift += 7) {
                const unsigned char b = p[i];
                const U group = static_cast<U>(b & 0x7F);
                if (shift >= kBits || (shift > 0 && (group >> (kBits - shift)) != 0)) {
                    m_memory->Consumed(i + 1);
                    ReturnFailure(E_FAIL, nullptr);
                    return 0;
                }
                fast |= static_cast<U>(group << shift);
                if (!(b & 0x80)) {
                    m_memory->Consumed(i + 1);
                    break;
                }
            }
            return m_state >= 0 ? fast : 0;
        }
    }
    U sum = 0;
    for (int shift = 0;; shift += 7) {
        unsigned char b = 0;
        if (!ReadRaw(&b, 1)) b = 0;
        const U group = static_cast<U>(b & 0x7F);
        // A group with bits beyond the width, or a byte after the last group
        // the width allows, overflows.
        if (shift >= kBits || (shift > 0 && (group >> (kBits - shift)) != 0)) {
            ReturnFailure(E_FAIL, nullptr);
            return 0;
        }
        sum |= static_cast<U>(group << shift);
        if (!(b & 0x80)) break;
    }
    return m_state >= 0 ? sum : 0;
}
