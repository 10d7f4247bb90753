// Compact integers and repeated strings over a binary stream.
#include "KyrBmxStream.h"

#include <new>

namespace {
// One leading byte tells lengths from references: 0 to 49 opens a text written in full, 50 to 253
// a back reference. The ranges must not overlap, since ReadString picks its branch from that byte
// alone.
constexpr int kRefBase = 50;
constexpr int kRefSmall = 204;
constexpr int kLengthSmall = 50;
} // namespace

void KyrBmxStream::WriteInt(KyrWVltBinaryStream& s, int v, int base, int small, int large)
{
    // Three forms share the byte range from base. With base 50 and small 204, value 1 is the
    // single byte 52; 202 is the last to fit, as 253; 203 takes the marker byte 50 and then the
    // full integer. With large 0 the two-byte form is not used.
    if (v >= 0 && v <= small - 2) {
        s.WriteByte(static_cast<unsigned char>(base + 1 + v));
    } else if (v >= 0 && v < large * 256) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(base + small + (v >> 8)),
                                        static_cast<unsigned char>(v & 0xFF)};
        s.WriteBytes(bytes, 2);
    } else {
        s.WriteByte(static_cast<unsigned char>(base));
        s.WriteInt(v);
    }
}

HRESULT KyrBmxStream::ReadInt(KyrWVltBinaryStream& s, int& v, int base, int small, int large)
{
    unsigned char b = 0;
    s.ReadByte(b);
    if (FAILED(s.GetState())) return s.GetState();
    // Undoes WriteInt, so base, small and large must equal the writer's. A byte below base makes d
    // negative and ends in E_FAIL.
    const int d = b - base;
    if (d == 0) {
        int32_t wide = 0;
        s.ReadInt(wide);
        v = wide;
    } else if (d >= 1 && d <= small - 1) {
        v = d - 1;
    } else if (d >= small && d < small + large) {
        unsigned char low = 0;
        s.ReadByte(low);
        v = ((d - small) << 8) + low;
    } else {
        v = 0;
        return E_FAIL;
    }
    return s.GetState();
}

int KyrBmxStream::WriteCUS(KyrWVltBinaryStream& s, const KyrUnicodeString& text)
{
    const int length = text.GetLengthInByte();
    WriteInt(s, length, 0, kLengthSmall, 0);
    if (length > 0) s.WriteBytes(text.CastToCharPtr(), length);
    return length;
}

HRESULT KyrBmxStream::ReadCUS(KyrWVltBinaryStream& s, KyrUnicodeString& text, int& length)
{
    length = 0;
    if (FAILED(s.GetState())) return s.GetState();
    unsigned char b = 0;
    s.ReadByte(b);
    if (FAILED(s.GetState())) return s.GetState();
    // Byte 0 announces a full integer; 1 to 49 carry lengths 0 to 48, so 6 means five bytes.
    if (b == 0) {
        int32_t wide = 0;
        s.ReadInt(wide);
        if (FAILED(s.GetState())) return s.GetState();
        length = wide;
    } else if (b < kLengthSmall) {
        length = b - 1;
    } else {
        return E_FAIL;
    }
    // A wide length may be zero or negative; both read as the empty text.
    if (length < 1) {
        text = KyrUnicodeString();
        return S_OK;
    }
    // The length is checked against what the stream holds before the read.
    s.ReadUTF8(text, static_cast<uint32_t>(length));
    return FAILED(s.GetState()) ? s.GetState() : S_OK;
}

int KyrBmxStream::WriteString(KyrWVltBinaryStream& s, const KyrUnicodeString& text)
{
    const int length = text.GetLengthInByte();
    if (length > 0) {
        std::string key(text.CastToCharPtr(), static_cast<size_t>(length));
        auto found = m_index.find(key);
        if (found != m_index.end()) {
            WriteInt(s, found->second, kRefBase, kRefSmall, 0);
            // Returns the index of the earlier text and leaves m_count alone, because the reader
            // adds nothing for a reference.
            return found->second;
        }
        WriteCUS(s, text);
        // The reader registers every text it meets: the index is taken even
        // when the text cannot be remembered (it is then written again).
        ++m_count;
        try {
            m_index.emplace(static_cast<std::string&&>(key), m_count);
        } catch (const std::bad_alloc&) {
        }
        return m_count;
    }
    // Empty texts take no index on either side: ReadString registers only lengths of at least 1.
    WriteCUS(s, text);
    return m_count;
}

HRESULT KyrBmxStream::ReadString(KyrWVltBinaryStream& s, KyrUnicodeString& text)
{
    unsigned char b = 0;
    s.ReadByte(b);
    if (FAILED(s.GetState())) return s.GetState();
    // The byte was only peeked at; ReadInt or ReadCUS must meet it again.
    s.Seek(vlt_seek_current, -1);
    if (FAILED(s.GetState())) return s.GetState();
    if (b >= kRefBase && b <= 253) {
        int index = 0;
        const HRESULT hr = ReadInt(s, index, kRefBase, kRefSmall, 0);
        if (FAILED(hr)) return hr;
        // Indexes count from 1, so index 1 is m_read[0].
        if (index < 1 || static_cast<size_t>(index) > m_read.size()) return E_FAIL;
        text = m_read[static_cast<size_t>(index) - 1];
        return S_OK;
    }
    if (b < kRefBase) {
        int length = 0;
        KyrUnicodeString read;
        const HRESULT hr = ReadCUS(s, read, length);
        if (FAILED(hr)) return hr;
        if (length >= 1) {
            try {
                m_read.push_back(read);
            } catch (const std::bad_alloc&) {
                // Going on without the entry would shift every later index by one.
                return E_OUTOFMEMORY;
            }
        }
        text = read;
        return S_OK;
    }
    return E_FAIL;
}
