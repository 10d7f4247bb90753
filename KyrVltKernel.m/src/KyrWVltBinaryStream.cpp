// The binary stream: state, byte order, positioning and the primitives.
#include "KyrWVltBinaryStream.h"

#include "KyrFileSystem.h"
#include "KyrOmy/_SEQUENCE_octet.h"
#include "KyrVltAssert.h"
#include "KyrVltBinaryStreamOnILB2.h"
#include "KyrVltBoundedStream.h"
#include "KyrVltEnv.h"
#include "KyrVltErrorLogHooks.h"
#include "KyrVltFileStream.h"
#include "KyrVltKeyString.h"
#include "KyrVltKyrStream.h"
#include "KyrVltUTF8String.h"

#include <cerrno>
#include <cstdlib>
#include <new>

// Reads and writes primitives, texts, ids and byte blocks on a bound stream, and holds the
// factories that create such streams. A bind call installs a stream, or a shared null stream when
// there is none, so later calls can use m_stream without a null check. The first failure is kept
// in m_state, and readers leave most destinations alone once it is set. The mode and byte order
// decide the layout, so a reader must use the settings the writer had. Texts pass through a length
// prefix, a check of that length, then the bytes, with a shortcut into the buffer of a memory
// stream.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrWVltBinaryStream";

namespace {

// Compact tags of doubles.
constexpr unsigned char kDoubleZero = 15;
constexpr unsigned char kDoubleOne = 8;
constexpr unsigned char kDoubleMinusOne = 19;
// The one tag that is followed by the eight bytes of the value; the other three stand for the
// whole number.
constexpr unsigned char kDoubleOther = 80;

// The longest text a platform string holds.
constexpr uint32_t kMaxTextLength = 0x7FFFFFBF;
// Bytes read per step when the stream cannot tell how many it holds: the
// buffer grows with what actually arrives, never on a length alone.
constexpr int64_t kReadStep = 64 * 1024;

// A zero byte counts as not ASCII, so a key holding one takes the decoding path in ReadKeyString.
// An empty range gives true.
bool IsAscii(const char* bytes, int64_t length)
{
    for (int64_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0 || c >= 0x80) return false;
    }
    return true;
}

// Undoes, in place, the shift WriteText adds to each byte; the result wraps within a byte, so the
// round trip is exact. The buffer must be one the caller may change.
void Unshift(char* bytes, int64_t length)
{
    for (int64_t i = 0; i < length; ++i)
        bytes[i] =
            static_cast<char>(static_cast<unsigned char>(bytes[i]) - KyrWVltBinaryStream::kStringShift);
}

} // namespace

// Swaps bytes from both ends towards the middle, so 01 02 03 04 becomes 04 03 02 01 and the middle
// byte of an odd size stays put. Null data or a size below 2 changes nothing.
void KyrVltSwitchEndianness(void* data, int size)
{
    if (!data || size < 2) return;
    unsigned char* p = static_cast<unsigned char*>(data);
    for (int i = 0, j = size - 1; i < j; ++i, --j) {
        const unsigned char t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

// --- construction and binding -------------------------------------------------

KyrWVltBinaryStream::KyrWVltBinaryStream(KyrIVltBinaryStream* stream)
    : m_stream(nullptr), m_state(S_OK), m_archive(1), m_switch(0), m_null(1), m_endianness(vlt_little_endian),
      m_mode(vlt_compat_default), m_memory(nullptr)
{
    // m_null starts as 1, so SetStream does not take the initial null m_stream for a stream it has
    // to release.
    SetStream(stream);
}

KyrWVltBinaryStream::~KyrWVltBinaryStream()
{
    // With m_null set, m_stream is the shared null stream, on which SetStream took no reference,
    // so none is given back.
    if (m_stream && !m_null) m_stream->Release();
    m_stream = nullptr;
}

void KyrWVltBinaryStream::SetStream(KyrIVltBinaryStream* stream)
{
    // The new stream gains its reference before the old one loses its own. Binding the same stream
    // again would otherwise drop what may be its last reference while it is still needed.
    if (stream) stream->AddRef();
    KyrIVltBinaryStream* old = m_null ? nullptr : m_stream;
    m_null = stream == nullptr;
    m_stream = stream ? stream : KyrVltNullBinaryStream::Get();
    // The cast is done once per binding. The fast paths for texts test m_memory, so it must change
    // together with m_stream. m_state is not touched here: an earlier failure outlives a new
    // binding.
    m_memory = stream ? dynamic_cast<KyrVltMemoryStream*>(stream) : nullptr;
    if (old) old->Release();
}

// Takes over the reference that came with a newly created stream: SetStream adds one and the
// Release drops the creator's, leaving exactly one held here. A null stream binds the null stream
// and records the given failure.
void KyrWVltBinaryStream::BindNew(KyrIVltBinaryStream* stream, HRESULT failure)
{
    SetStream(stream);
    if (stream)
        stream->Release();
    else
        ReturnFailure(failure, nullptr);
}

KyrWVltBinaryStream& KyrWVltBinaryStream::BindToMemoryStream(char* buffer, int64_t size)
{
    return BindToMemoryStream(buffer, size, false);
}

KyrWVltBinaryStream& KyrWVltBinaryStream::BindToMemoryStream(char* buffer, int64_t size,
                                                             unsigned char ownsBuffer)
{
    BindNew(KyrVltMemoryStream::Create(buffer, size, ownsBuffer != 0), E_FAIL);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::BindToFile(const KyrUnicodeString& path, const char* mode)
{
    KyrVltSR<KyrIVltBinaryStream> file;
    const HRESULT hr = CreateFileStream(path, mode, file);
    if (FAILED(hr)) {
        // The former stream is let go even though the open failed, so later calls reach the null
        // stream and not the previous target.
        SetStream(nullptr);
        ReturnFailure(hr, nullptr);
    } else {
        SetStream(file);
    }
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::BindToILockBytes2(KyrILockBytes2& storage, int mode)
{
    KyrStatStg stats;
    const HRESULT hr = storage.Stat(&stats, KYR_STATFLAG_NONAME);
    if (FAILED(hr)) {
        SetStream(nullptr);
        ReturnFailure(hr, nullptr);
        return *this;
    }
    // The size from Stat is passed on at creation, which is why the storage is asked before
    // anything is bound.
    BindNew(KyrVltBinaryStreamOnILB2::Create(&storage, static_cast<int64_t>(stats.cbSize), mode), E_FAIL);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::BindToKyrStream(KyrStream& stream, int64_t size, int64_t bufferSize)
{
    BindNew(KyrVltKyrStream::Create(stream, size, bufferSize), E_FAIL);
    return *this;
}

KyrIVltBinaryStream* KyrWVltBinaryStream::CreateMemoryStream(char* buffer, int64_t size)
{
    return KyrVltMemoryStream::Create(buffer, size, false);
}

KyrIVltBinaryStream* KyrWVltBinaryStream::CreateVltStreamOnKyrStream(KyrStream& stream, int64_t size,
                                                                     int64_t bufferSize)
{
    return KyrVltKyrStream::Create(stream, size, bufferSize);
}

KyrIVltBinaryStream* KyrWVltBinaryStream::CreateFileStream(FILE* file, unsigned char ownsFile)
{
    if (!file) return nullptr;
    return KyrVltFileStream::Create(file, ownsFile != 0);
}

HRESULT KyrWVltBinaryStream::CreateFileStream(const KyrUnicodeString& path, const char* mode,
                                              KyrVltSR<KyrIVltBinaryStream>& result)
{
    // Cleared first, so that each failing return below leaves the result null.
    result = nullptr;
    // Without the 'b', some platforms translate line ends in the file, which would alter binary
    // data and shift positions.
    if (!VLTASSERT_T(mode && std::strchr(mode, 'b'), "strchr(iMode, 'b')")) return E_INVALIDARG;
    // The system's form of the path; one holding a NUL is refused, not cut short.
    KyrUnicodeString native;
    const HRESULT named = KyrGetSystemPath(path, native);
    if (FAILED(named)) return named;
    // fopen need not set errno on every failure, so a value left by an earlier call must not be
    // reported as the reason.
    errno = 0;
    FILE* file = std::fopen(native.CastToCharPtr(), mode);
    if (!file) {
        HRESULT hr = KyrConvertError(errno);
        // A failed open must not return a success code beside a null result, so a conversion that
        // yields success is replaced by E_FAIL.
        if (!VLTCHECK_T(FAILED(hr), "FAILED(hr)") || SUCCEEDED(hr)) hr = E_FAIL;
        return hr;
    }
    KyrIVltBinaryStream* stream = KyrVltFileStream::Create(file, true);
    if (!stream) return E_OUTOFMEMORY;
    result.Steal(stream);
    return S_OK;
}

HRESULT KyrWVltBinaryStream::CreateBoundedStream(KyrIVltBinaryStream* stream, int64_t start, int64_t size,
                                                 KyrVltSR<KyrIVltBinaryStream>& result)
{
    result = nullptr;
    // A size of -1 is let through as a special value and skips the range check that follows; other
    // negative sizes are refused.
    if (!stream || start < 0 || size < -1) return E_INVALIDARG;
    // Tests start + size against the largest offset without computing the sum, which could itself
    // overflow. With size 20, a start of INT64_MAX - 10 is refused, as it exceeds INT64_MAX - 20.
    if (size != -1 && start > INT64_MAX - size) return E_INVALIDARG;
    KyrIVltBinaryStream* window = KyrVltBoundedStream::Create(stream, start, size);
    if (!window) return E_OUTOFMEMORY;
    result.Steal(window);
    return S_OK;
}

// Gives the bytes from the current position to the end, not the whole length: a stream of 100
// bytes standing at 30 yields 70. The stream must be able to seek, and size is written only on
// success.
HRESULT KyrWVltBinaryStream::GetSize(KyrIVltBinaryStream* stream, int64_t& size)
{
    if (!stream) return E_INVALIDARG;
    int64_t current = 0, end = 0;
    HRESULT hr = stream->Tell(&current);
    if (FAILED(hr)) return hr;
    hr = stream->Seek(vlt_seek_end, 0);
    if (FAILED(hr)) return hr;
    hr = stream->Tell(&end);
    // The position is restored even when Tell at the end failed; that first error is then the one
    // returned.
    const HRESULT back = stream->Seek(vlt_seek_begin, current);
    if (FAILED(hr)) return hr;
    if (FAILED(back)) return back;
    size = end - current;
    return S_OK;
}

HRESULT KyrWVltBinaryStream::GetMemoryStreamBuffer(KyrIVltBinaryStream* stream, unsigned char detach,
                                                   char*& buffer, int64_t& size)
{
    // The outputs are cleared before the type check, so a null stream or one of another kind
    // leaves a null buffer and size 0 along with E_FAIL.
    buffer = nullptr;
    size = 0;
    KyrVltMemoryStream* memory = stream ? dynamic_cast<KyrVltMemoryStream*>(stream) : nullptr;
    if (!memory) return E_FAIL;
    memory->GetBuffer(detach != 0, &buffer, &size);
    return S_OK;
}

HRESULT KyrWVltBinaryStream::GetMemoryStreamBuffer(unsigned char detach, char*& buffer, int64_t& size)
{
    return GetMemoryStreamBuffer(GetStream(), detach, buffer, size);
}

int KyrWVltBinaryStream::GetOptimalBufferSize()
{
    return KyrVltEnv::GetStreamBufferSize();
}

// --- state, byte order, positioning -------------------------------------------

KyrWVltBinaryStream& KyrWVltBinaryStream::ReturnFailure(HRESULT hr, const char* message)
{
    // Only the first failure counts: later ones neither replace m_state nor reach OnError. OnError
    // runs before m_state changes, so during that call the state still reads as success.
    if (SUCCEEDED(m_state)) {
        OnError(hr, message);
        m_state = hr;
    }
    return *this;
}

void KyrWVltBinaryStream::OnError(HRESULT, const char*) {}

void KyrWVltBinaryStream::SetEndianness(KyrVltEndianness e)
{
    if (!VLTASSERT_T(e != vlt_unknown_endian, "iEndianness != vlt_unknown_endian")) return;
    m_endianness = e;
    // Bytes are swapped for each order but little endian, which means values in memory are taken
    // to be little endian already. m_endianness and m_switch must be changed together.
    m_switch = e != vlt_little_endian;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::SetConversion(unsigned char convert)
{
    SetEndianness(convert ? vlt_big_endian : vlt_little_endian);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::Seek(int origin, int64_t offset)
{
    // The call goes to the stream whatever m_state says, so positioning still takes place after an
    // earlier failure, and that failure stays recorded.
    const HRESULT hr = m_stream->Seek(origin, offset);
    if (FAILED(hr)) ReturnFailure(hr, nullptr);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::Flush()
{
    const HRESULT hr = m_stream->Flush();
    if (FAILED(hr)) ReturnFailure(hr, nullptr);
    return *this;
}

int64_t KyrWVltBinaryStream::GetCurrentPosition()
{
    int64_t position = 0;
    const HRESULT hr = m_stream->Tell(&position);
    if (FAILED(hr)) {
        ReturnFailure(hr, nullptr);
        // -1 cannot be mistaken for a real position, and the failure is recorded as well.
        return -1;
    }
    return position;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::Reallocate(int64_t size)
{
    // Only a memory stream has a buffer to reserve; for other streams the request is ignored and
    // is no failure.
    if (m_memory && FAILED(m_memory->Reserve(size))) ReturnFailure(E_OUTOFMEMORY, nullptr);
    return *this;
}

// Consumes the next byte if it equals the value and otherwise steps back, so a false result after
// a good read leaves the position as it was. The step back needs a stream that can seek.
unsigned char KyrWVltBinaryStream::PeekValue(unsigned char value)
{
    unsigned char b = 0;
    // A byte that was never read is not stepped back over.
    if (!ReadRaw(&b, 1)) return false;
    if (b == value) return true;
    Seek(vlt_seek_current, -1);
    return false;
}

// --- primitives ------------------------------------------------------------------

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadBytes(void* bytes, int64_t count)
{
    if (count <= 0) return *this;
    // After a failed read the whole destination is zeroed, including any part that did arrive, so
    // the caller sees no stale or half-read data.
    if (!ReadRaw(bytes, count) && bytes) std::memset(bytes, 0, static_cast<size_t>(count));
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadBool(bool& v)
{
    unsigned char b = 0;
    // Any byte other than zero reads as true. On failure v keeps its former value.
    if (ReadRaw(&b, 1) && m_state >= 0) v = b != 0;
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadSize(int32_t& v)
{
    const uint32_t t = ReadVarint<uint32_t>();
    // The bits are kept and only their sign is read anew, so 0xFFFFFFFF comes back as -1. Callers
    // that need a count have to check for negative values.
    if (m_state >= 0) v = static_cast<int32_t>(t);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadSize64(int64_t& v)
{
    const uint64_t t = ReadVarint<uint64_t>();
    if (m_state >= 0) v = static_cast<int64_t>(t);
    return *this;
}

// Writes 0, 1 and -1 as a lone tag and other values as tag 80 with eight bytes: 1.0 becomes the
// single byte 8, while 2.5 takes nine bytes. NaN equals none of the three, so it is written in
// full.
KyrWVltBinaryStream& KyrWVltBinaryStream::WriteCompactDouble(double v)
{
    unsigned char tag = kDoubleOther;
    if (v == 0.0)
        tag = kDoubleZero;
    else if (v == 1.0)
        tag = kDoubleOne;
    else if (v == -1.0)
        tag = kDoubleMinusOne;
    if (tag != kDoubleOther) return WriteByte(tag);
    // The tag and the value in one call.
    unsigned char bytes[9];
    bytes[0] = tag;
    std::memcpy(bytes + 1, &v, 8);
    // Only the eight value bytes are swapped; the tag must stay in front, because ReadDouble
    // decides by it how much follows.
    if (m_switch) KyrVltSwitchEndianness(bytes + 1, 8);
    WriteRaw(bytes, 9);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadDouble(double& v)
{
    // Tags are expected in the compact mode only. In the other modes the same bytes are read as a
    // plain eight-byte value.
    if (m_mode != vlt_compat_compact) return ReadFixed(v);
    unsigned char tag = 0;
    if (!ReadRaw(&tag, 1) || m_state < 0) return *this;
    switch (tag) {
    case kDoubleZero:
        v = 0.0;
        break;
    case kDoubleOne:
        v = 1.0;
        break;
    case kDoubleMinusOne:
        v = -1.0;
        break;
    case kDoubleOther:
        ReadFixed(v);
        break;
    default:
        // An unknown tag does not tell how many bytes belong to it, so reading cannot go on and
        // the stream is marked as failed.
        ReturnFailure(E_FAIL, nullptr);
        break;
    }
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteNumeric(const void* data, uint64_t size)
{
    if (size == 0) return *this;
    // The data counts as one number of the given size, not as an array: when swapping is on, the
    // order of all its bytes is reversed as a whole.
    if (!m_switch) {
        WriteRaw(data, static_cast<int64_t>(size));
        return *this;
    }
    // Reversed through a scratch buffer: the caller's bytes stay as they are.
    const unsigned char* p = static_cast<const unsigned char*>(data);
    unsigned char scratch[256];
    uint64_t done = 0;
    while (done < size) {
        // Each round takes the next piece from the end of the data. For 300 bytes the first round
        // writes p[299] down to p[44], the second p[43] down to p[0].
        const uint64_t n = size - done < sizeof scratch ? size - done : sizeof scratch;
        for (uint64_t i = 0; i < n; ++i)
            scratch[i] = p[size - 1 - done - i];
        if (!WriteRaw(scratch, static_cast<int64_t>(n))) break;
        done += n;
    }
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadNumeric(void* data, uint64_t size)
{
    if (size == 0) return *this;
    // Up to eight bytes go through a local copy, so on failure the caller's value is unchanged.
    // Larger values are read in place by ReadBytes and end up zeroed if the read fails.
    if (size <= 8) {
        unsigned char t[8];
        if (ReadRaw(t, static_cast<int64_t>(size)) && m_state >= 0) {
            if (m_switch) KyrVltSwitchEndianness(t, static_cast<int>(size));
            std::memcpy(data, t, size);
        }
        return *this;
    }
    ReadBytes(data, static_cast<int64_t>(size));
    if (m_switch && m_state >= 0) {
        unsigned char* p = static_cast<unsigned char*>(data);
        for (uint64_t i = 0, j = size - 1; i < j; ++i, --j) {
            const unsigned char t = p[i];
            p[i] = p[j];
            p[j] = t;
        }
    }
    return *this;
}

// --- strings --------------------------------------------------------------------

void KyrWVltBinaryStream::WriteText(const char* bytes, int64_t length, bool wideLength)
{
    // These two modes use a fixed prefix of four bytes, or two without wideLength. In the other
    // modes the prefix has a variable size and wideLength has no effect.
    if (m_mode == vlt_compat_fixed_string_length || m_mode == vlt_compat_fixed_lengths) {
        if (wideLength) {
            WriteFixed(static_cast<uint32_t>(length));
        } else {
            // Two bytes hold lengths up to 65535; a text of 65536 bytes is refused before anything
            // is written.
            if (!KyrVltFitsIn<uint16_t>(length)) {
                // A cut length would garble every later value: write nothing.
                KyrVltOnIntegerOverflow(&length, 2u * sizeof length + 1u);
                ReturnFailure(E_INVALIDARG, nullptr);
                return;
            }
            WriteFixed(static_cast<uint16_t>(length));
        }
    } else {
        // The length and the text straight into a memory stream's buffer.
        char* room =
            m_memory && m_mode != vlt_compat_shifted_strings ? m_memory->WriteWindow(5 + length) : nullptr;
        // The window was requested with five bytes beyond the text, enough for the longest prefix
        // of a 32-bit length at seven bits a byte. Without a window, the ordinary writes below do
        // the work.
        if (room) {
            const int n = EncodeVarint(static_cast<uint32_t>(length), reinterpret_cast<unsigned char*>(room));
            if (length > 0) std::memcpy(room + n, bytes, static_cast<size_t>(length));
            // Only the bytes really used are committed: a 3-byte text with a one-byte prefix
            // commits 4 of the 8 requested.
            m_memory->Wrote(n + length);
            return;
        }
        WriteVarint(static_cast<uint32_t>(length));
    }
    if (length == 0) return;
    if (m_mode != vlt_compat_shifted_strings) {
        WriteRaw(bytes, length);
        return;
    }
    // The shift is applied to a copy in pieces of up to 512 bytes, since the caller's text must
    // not change. The length prefix has already gone out unshifted.
    char scratch[512];
    for (int64_t done = 0; done < length;) {
        const int64_t n =
            length - done < static_cast<int64_t>(sizeof scratch) ? length - done : sizeof scratch;
        for (int64_t i = 0; i < n; ++i)
            scratch[i] = static_cast<char>(static_cast<unsigned char>(bytes[done + i]) + kStringShift);
        if (!WriteRaw(scratch, n)) return;
        done += n;
    }
}

bool KyrWVltBinaryStream::ReadTextLength(bool wideLength, uint32_t& length)
{
    // wideLength must match the value used for writing in the fixed modes, or the prefix is read
    // with the wrong width and everything after it is misplaced.
    length = 0;
    if (m_mode == vlt_compat_fixed_string_length || m_mode == vlt_compat_fixed_lengths) {
        if (wideLength) {
            ReadFixed(length);
        } else {
            uint16_t narrow = 0;
            ReadFixed(narrow);
            length = narrow;
        }
    } else {
        length = ReadVarint<uint32_t>();
    }
    if (m_state < 0) return false;
    return CheckLength(length, kMaxTextLength);
}

bool KyrWVltBinaryStream::CheckLength(uint64_t length, uint64_t limit)
{
    // A negative count means the stream cannot tell what is left; then only the limit applies and
    // ReadGrowing has to cope with a length that is too large.
    const int64_t left = KnownRemaining();
    if (length <= limit && (left < 0 || length <= static_cast<uint64_t>(left))) return true;
    ReturnFailure(E_FAIL, nullptr);
    // What is there is consumed, as a short read would.
    if (left > 0) m_memory->Seek(vlt_seek_end, 0);
    return false;
}

// A read buffer: inline below 256 bytes, else from the heap, grown as the
// bytes arrive.
struct KyrWVltBinaryStream::TextBuffer
{
    char m_inline[256];
    char* m_heap = nullptr;
    const char* m_bytes = nullptr; // the text (inline, heap or in a memory stream)
    TextBuffer() = default;
    // m_bytes may point into m_inline of the same object and m_heap is freed by the destructor, so
    // a copy would refer to the wrong buffer and free the block twice.
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer() { std::free(m_heap); }
};

template <class Resize> bool KyrWVltBinaryStream::ReadGrowing(uint32_t length, Resize resize)
{
    // A length checked against a memory stream's content is one block;
    // otherwise the block doubles as the bytes arrive.
    int64_t room = KnownRemaining() >= 0 ? static_cast<int64_t>(length) : kReadStep;
    int64_t have = 0;
    // resize must return the start of a block of at least room bytes that still holds the first
    // have bytes, or null. With 150000 bytes on a stream of unknown size, the block grows to
    // 65536, 131072 and then 150000, and each read fetches only the new part.
    while (have < length) {
        if (room > length) room = length;
        char* block = resize(room);
        if (!block) {
            ReturnFailure(E_OUTOFMEMORY, nullptr);
            return false;
        }
        if (!ReadRaw(block + have, room - have)) return false;
        have = room;
        room *= 2;
    }
    return true;
}

bool KyrWVltBinaryStream::ReadText(uint32_t length, TextBuffer& text, bool inPlace)
{
    if (inPlace && m_memory) {
        // The length was checked against the content.
        int64_t available = 0;
        // The text then points straight into the stream's buffer, so it must be used before that
        // stream is written to or released.
        text.m_bytes = m_memory->ReadWindow(&available);
        // A window shorter than the text cannot serve it; the bytes are then copied by one of the
        // paths below.
        if (available >= length) {
            m_memory->Consumed(length);
            return true;
        }
    }
    if (length < sizeof text.m_inline) {
        if (!ReadRaw(text.m_inline, length)) return false;
        text.m_bytes = text.m_inline;
        return true;
    }
    const bool read = ReadGrowing(length, [&](int64_t room) -> char* {
        char* grown = static_cast<char*>(std::realloc(text.m_heap, static_cast<size_t>(room) + 1));
        if (!grown) {
            KyrVltKernelAbendPrintf(VLT_SOURCE_NAME, __LINE__, "could not allocate %u bytes", length);
            return nullptr;
        }
        // Stored only on success: a failed realloc leaves the old block valid, and m_heap still
        // refers to it for the destructor to free.
        return text.m_heap = grown;
    });
    if (!read) return false;
    // Set after the last growth, because each realloc may move the block.
    text.m_bytes = text.m_heap;
    return true;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteString(const KyrUnicodeString& s, unsigned char wideLength)
{
    WriteText(s.CastToCharPtr(), s.GetLengthInByte(), wideLength != 0);
    return *this;
}

template <class Empty, class Build>
void KyrWVltBinaryStream::ReadFramed(bool wideLength, Empty empty, Build build)
{
    // Common path of the readers for prefixed texts. On failure neither callback runs, so the
    // caller's object keeps its value; a length of zero calls empty without reading further.
    uint32_t length = 0;
    if (!ReadTextLength(wideLength, length)) return;
    if (length == 0) {
        empty();
        return;
    }
    TextBuffer text;
    const bool shifted = m_mode == vlt_compat_shifted_strings;
    // Shifted texts are never taken in place, as undoing the shift would overwrite the memory
    // stream's own content. That also makes the const_cast valid: the bytes then lie in the local
    // TextBuffer.
    if (!ReadText(length, text, !shifted) || m_state < 0) return;
    if (shifted) Unshift(const_cast<char*>(text.m_bytes), length);
    // The bytes last only until this function returns, so build has to copy what it keeps.
    build(text.m_bytes, length);
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadString(KyrUnicodeString& s, unsigned char wideLength)
{
    ReadFramed(
        wideLength != 0, [&] { s = KyrUnicodeString(); },
        [&](const char* bytes, uint32_t length) { BuildText(bytes, length, s); });
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadUTF8(KyrUnicodeString& s, uint32_t length)
{
    // The length comes from the caller and no prefix is read. The bytes are taken as they are,
    // without undoing a shift, whatever the mode.
    if (length == 0) {
        if (m_state >= 0) s = KyrUnicodeString();
        return *this;
    }
    TextBuffer text;
    if (CheckLength(length, kMaxTextLength) && ReadText(length, text, true) && m_state >= 0)
        BuildText(text.m_bytes, length, s);
    return *this;
}

void KyrWVltBinaryStream::BuildText(const char* bytes, uint32_t length, KyrUnicodeString& s)
{
    KyrUnicodeString built;
    const HRESULT hr = built.BuildFromUTF8(bytes, length);
    // Lack of memory says nothing about the text, so it is reported as a failure and s is kept,
    // unlike bytes that are merely not UTF-8.
    if (hr == E_OUTOFMEMORY) {
        ReturnFailure(hr, nullptr);
        return;
    }
    // Bytes that are not UTF-8 are kept as replacement characters.
    if (FAILED(hr)) built = KyrUnicodeString(bytes, static_cast<int>(length));
    s = static_cast<KyrUnicodeString&&>(built);
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteString(const KyrVltUTF8String& s, unsigned char wideLength)
{
    WriteText(s.rawMeat(), s.length(), wideLength != 0);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadString(KyrVltUTF8String& s, unsigned char wideLength)
{
    ReadFramed(
        wideLength != 0, [&] { s = KyrVltUTF8String(); },
        [&](const char* bytes, uint32_t length) { s = KyrVltUTF8String(bytes, static_cast<int>(length)); });
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteKeyString(const KyrVltKeyString& key)
{
    // A dictionary takes over the whole encoding of the key, so the reading side needs a matching
    // one; ReadKeyString branches on the same test.
    if (m_dictionary) {
        m_dictionary->WriteKeyString(*this, key);
        return *this;
    }
    WriteText(key.asChar(), key.length(), false);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadKeyString(KyrVltKeyString& key)
{
    if (m_dictionary) {
        m_dictionary->ReadKeyString(*this, key);
        return *this;
    }
    ReadFramed(
        false, [&] { key = KyrVltKeyString::Null(); },
        [&](const char* bytes, uint32_t length) {
            // Plain ASCII needs no decoding, so the key is built directly from the bytes; other
            // keys go through a platform string first.
            if (IsAscii(bytes, length)) {
                key = KyrVltKeyString(bytes, static_cast<int>(length));
                return;
            }
            KyrUnicodeString decoded;
            if (FAILED(decoded.BuildFromUTF8(bytes, length)))
                decoded = KyrUnicodeString(bytes, static_cast<int>(length));
            key = KyrVltKeyString(decoded);
        });
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteUuid(const KyrUuid& id)
{
    if (m_dictionary) {
        m_dictionary->WriteUuid(*this, id);
        return *this;
    }
    unsigned char bytes[16];
    id.get(bytes);
    // The 16 bytes go out in the order get delivers them; the byte order setting does not apply,
    // and ReadUuid likewise does no swapping.
    WriteRaw(bytes, 16);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadUuid(KyrUuid& id)
{
    if (m_dictionary) {
        m_dictionary->ReadUuid(*this, id);
        return *this;
    }
    unsigned char bytes[16];
    if (ReadRaw(bytes, 16) && m_state >= 0) id.set(bytes);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteBinary(const KyrBinary& b)
{
    const int length = b.getLength();
    // Only this mode gives binary data a four-byte length. Under vlt_compat_fixed_string_length,
    // which fixes the prefix of texts, the length here still has a variable size.
    if (m_mode == vlt_compat_fixed_lengths)
        WriteFixed(static_cast<uint32_t>(length));
    else
        WriteVarint(static_cast<uint32_t>(length));
    if (length > 0) WriteRaw(b.getArray(), length);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadBinary(KyrBinary& b)
{
    uint32_t length = 0;
    if (m_mode == vlt_compat_fixed_lengths)
        ReadFixed(length);
    else
        length = ReadVarint<uint32_t>();
    if (m_state < 0 || !CheckLength(length, 0x7FFFFF00u)) return *this;
    // The data is gathered in a separate object, so b changes only once every byte has arrived.
    KyrBinary fresh;
    const bool read = ReadGrowing(length, [&](int64_t room) -> char* {
        return fresh.Resize(static_cast<int>(room)) == 0 ? reinterpret_cast<char*>(fresh.getArray())
                                                         : nullptr;
    });
    if (!read) return *this;
    if (m_state >= 0) b = static_cast<KyrBinary&&>(fresh);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteSequence(const _SEQUENCE_octet& s)
{
    const int length = s.length();
    // The length goes through WriteUInt and not through a prefix chosen here, so ReadSequence must
    // fetch it with ReadUInt.
    WriteUInt(static_cast<uint32_t>(length));
    if (length > 0) WriteRaw(s.data(), length);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadSequence(_SEQUENCE_octet& s)
{
    uint32_t length = 0;
    ReadUInt(length);
    if (m_state < 0 || !CheckLength(length, 0x7FFFFFFFu)) return *this;
    _SEQUENCE_octet fresh;
    const bool read = ReadGrowing(length, [&](int64_t room) -> char* {
        const int n = static_cast<int>(room);
        // Both the capacity and the length must have taken the new size before the buffer is used.
        // data() is asked again each time, as growing may have moved the bytes.
        return fresh.max(n) >= n && fresh.length(n) == n ? reinterpret_cast<char*>(fresh.data()) : nullptr;
    });
    if (!read) return *this;
    if (m_state >= 0) s = fresh;
    return *this;
}
