// Dictionaries of binary streams: the plain forms and the library's own.
#include "KyrVltBinaryStreamDictionary.h"

#include "KyrUuid.h"
#include "KyrVltAssert.h"
#include "KyrWVltBinaryStream.h"

#include <new>

// Replaces repeated keys in a stream by small numbers and shrinks identifiers to differences from
// the one before. Writer and reader each hold a dictionary and must make matching calls in the
// same order, because both build the same key list and the same previous identifier as they go. In
// streaming mode a new key's text follows its first number; otherwise the keys go into a table at
// the end of an archive, which the reader loads before the content.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltBinaryStreamDictionary";

namespace {

const IID kDictionaryId = {0x9A39F415, 0x7DAE, 0x4132, {0xAA, 0x6A, 0x3B, 0x31, 0xE8, 0x2C, 0xE1, 0xE0}};

constexpr unsigned char kIdHead = 0x40;
// Has a bit outside kIdHead and the four low flag bits, so it can't be mistaken for the head byte
// of a compressed identifier.
constexpr unsigned char kIdZero = 0x50;
constexpr int32_t kIdSmall = 65534;
constexpr unsigned char kSectionMark = 0x91;

// Folds the sign into the lowest bit, so that small negative differences become small numbers too:
// 1 becomes 2, -1 becomes 1, -2 becomes 3. The shift and the mask work on unsigned values, where
// wrapping is well defined.
uint32_t Zigzag(uint32_t d)
{
    return (d << 1) ^ (0u - (d >> 31));
}

// Exact inverse of Zigzag: 3 gives 1 xor 0xFFFFFFFF, which is -2 as a signed value.
uint32_t Unzigzag(uint32_t c)
{
    return (c >> 1) ^ (0u - (c & 1u));
}

} // namespace

// --- plain forms -------------------------------------------------------------

void KyrIVltBinaryStreamDictionary::WriteKeyString(KyrWVltBinaryStream& stream, const KyrVltKeyString& key)
{
    stream.WriteString(key.asCUS(), false);
}

void KyrIVltBinaryStreamDictionary::ReadKeyString(KyrWVltBinaryStream& stream, KyrVltKeyString& key)
{
    KyrUnicodeString text;
    stream.ReadString(text, false);
    // A failed read leaves the caller's key as it was. A null text maps to the null key rather
    // than to a key built from it.
    if (SUCCEEDED(stream.GetState())) key = text.IsNull() ? KyrVltKeyString::Null() : KyrVltKeyString(text);
}

HRESULT KyrIVltBinaryStreamDictionary::GetKeys(KyrVltArray<KyrVltKeyString>&)
{
    return E_NOTIMPL;
}

void KyrIVltBinaryStreamDictionary::WriteUuid(KyrWVltBinaryStream& stream, const KyrUuid& id)
{
    unsigned char bytes[16];
    id.get(bytes);
    stream.WriteBytes(bytes, 16);
}

void KyrIVltBinaryStreamDictionary::ReadUuid(KyrWVltBinaryStream& stream, KyrUuid& id)
{
    unsigned char bytes[16];
    stream.ReadBytes(bytes, 16);
    if (SUCCEEDED(stream.GetState())) id.set(bytes);
}

KyrVltSR<KyrIVltBinaryStreamDictionary>
KyrIVltBinaryStreamDictionary::Create(const KyrIVltBinaryStreamDictionary* inherited)
{
    KyrVltBinaryStreamDictionary* parent = nullptr;
    if (inherited) {
        parent = KyrVltBinaryStreamDictionary::From(inherited);
        // Only a dictionary of the library's own class can be a parent, since numbering needs its
        // key count and lookup. Any other yields a null result.
        if (!VLTASSERT_T(parent, "inherited")) return nullptr;
    }
    KyrVltSR<KyrIVltBinaryStreamDictionary> result;
    result.Steal(KyrVltCheckNew(new KyrVltBinaryStreamDictionary(parent, true, true)));
    return result;
}

KyrVltSR<KyrIVltBinaryStreamDictionary>
KyrIVltBinaryStreamDictionary::CreateWithKnownKeys(const KyrVltArray<KyrVltKeyString>& keys)
{
    KyrVltBinaryStreamDictionary* dictionary =
        KyrVltCheckNew(new KyrVltBinaryStreamDictionary(nullptr, true, true));
    KyrVltSR<KyrIVltBinaryStreamDictionary> result;
    result.Steal(dictionary);
    if (!dictionary) return result;
    // The arrays count from 1. A key given twice stops the loop, and the dictionary is returned
    // with the keys added up to then.
    for (int i = 1; i <= keys.Size(); ++i)
        if (!VLTASSERT_T(dictionary->AddKnownKey(keys[i]), "inserted")) break;
    return result;
}

// --- the library's dictionary --------------------------------------------------

const IID& KyrVltBinaryStreamDictionary::ClassId()
{
    return kDictionaryId;
}

// Uses a private interface identifier as a type check: only an object that answers to it may be
// cast. The reference gained by the query is given back at once, so the result is borrowed and
// lives only as long as the caller's own hold on the dictionary.
KyrVltBinaryStreamDictionary*
KyrVltBinaryStreamDictionary::From(const KyrIVltBinaryStreamDictionary* dictionary) noexcept
{
    if (!dictionary) return nullptr;
    void* self = nullptr;
    auto* d = const_cast<KyrIVltBinaryStreamDictionary*>(dictionary);
    if (FAILED(d->QueryInterface(kDictionaryId, &self)) || !self) return nullptr;
    d->Release();
    return static_cast<KyrVltBinaryStreamDictionary*>(self);
}

// m_base freezes the parent's key count at this moment. With a parent of 3 keys, numbers 1 to 3
// mean the parent's keys and this dictionary's own start at 4, even if the parent grows later.
KyrVltBinaryStreamDictionary::KyrVltBinaryStreamDictionary(KyrVltBinaryStreamDictionary* inherited,
                                                           bool streaming, bool compressIds)
    : m_inherited(inherited), m_base(inherited ? static_cast<uint32_t>(inherited->KeyCount()) : 0),
      m_streamingMode(streaming), m_compressIds(compressIds)
{
    // Only one level of inheritance is supported: a parent may not have a parent itself.
    VLTASSERT_T(!inherited || !inherited->m_inherited, "!m_inherited || !m_inherited->m_inherited");
}

HRESULT KyrVltBinaryStreamDictionary::QueryInterface(const IID& iid, void** out)
{
    if (out && iid == kDictionaryId) {
        AddRef();
        *out = this;
        return S_OK;
    }
    return KyrVltSharable::QueryInterface(iid, out);
}

// Numbers start at 1, which leaves 0 free to mean that the key is unknown.
uint32_t KyrVltBinaryStreamDictionary::Find(const KyrVltKeyString& key) const
{
    auto own = m_map.find(key);
    if (own != m_map.end()) return own->second;
    if (m_inherited) {
        // A parent that gained keys after this dictionary was made: those
        // keys are not ours to name, since a reader would take their indices
        // for keys of its own.
        const uint32_t parent = m_inherited->Find(key);
        if (parent != 0 && parent <= m_base) return parent;
    }
    return 0;
}

void KyrVltBinaryStreamDictionary::Add(const KyrVltKeyString& key)
{
    // The append must come first, because the number stored in the map is taken from the new array
    // size. With m_base 3, the first own key gets 4.
    m_array.Append(key);
    try {
        m_map.emplace(key, m_base + static_cast<uint32_t>(m_array.Size()));
    } catch (const std::bad_alloc&) {
        // Found by position still; a later write of the key repeats it.
    }
}

bool KyrVltBinaryStreamDictionary::AddKnownKey(const KyrVltKeyString& key)
{
    // Only a repeat among this dictionary's own keys is refused with false; the parent's keys are
    // covered by the assertion alone.
    if (m_map.count(key) != 0) return false;
    VLTASSERT_T(!m_inherited || !m_inherited->Find(key),
                "!m_inherited || !m_inherited->m_map.Locate(m_array[i])");
    Add(key);
    return true;
}

HRESULT KyrVltBinaryStreamDictionary::GetKeys(KyrVltArray<KyrVltKeyString>& keys)
{
    keys = m_array;
    return S_OK;
}

// Writes a known key as its number alone. A new key is added first, and in streaming mode its text
// follows the number, which is how the reader learns it. Outside streaming mode no text is written
// here, so the reader must already have the key from the archive's table.
void KyrVltBinaryStreamDictionary::WriteKeyString(KyrWVltBinaryStream& stream, const KyrVltKeyString& key)
{
    uint32_t index = Find(key);
    const bool fresh = index == 0;
    if (fresh) {
        Add(key);
        index = m_base + static_cast<uint32_t>(m_array.Size());
    }
    stream.WriteSize(index);
    if (fresh && m_streamingMode) stream.WriteString(key.asCUS(), false);
}

void KyrVltBinaryStreamDictionary::ReadKeyString(KyrWVltBinaryStream& stream, KyrVltKeyString& key)
{
    uint32_t index = 0;
    stream.ReadSize(index);
    if (FAILED(stream.GetState())) return;
    const uint32_t size = static_cast<uint32_t>(m_array.Size());
    // With m_base 3 and two own keys, 4 and 5 are looked up here, 6 announces a new key in
    // streaming mode, and 7 is corrupt. Numbers 1 to 3 go to the parent, and 0 is refused.
    if (index > m_base) {
        const uint32_t j = index - m_base;
        if (j <= size) {
            key = m_array[static_cast<int>(j)];
            return;
        }
        if (m_streamingMode && j == size + 1) {
            KyrUnicodeString text;
            stream.ReadString(text, false);
            if (FAILED(stream.GetState())) return;
            const KyrVltKeyString fresh = text.IsNull() ? KyrVltKeyString::Null() : KyrVltKeyString(text);
            if (m_map.count(fresh) == 0) {
                Add(fresh);
                key = fresh;
                return;
            }
        }
    } else if (index > 0 && m_inherited && static_cast<int>(index) <= m_inherited->KeyCount()) {
        key = m_inherited->KeyAt(static_cast<int>(index));
        return;
    }
    stream.ReturnFailure(E_FAIL, nullptr);
    // The caller still gets a recognisable key, but the stream's failed state is what marks the
    // read as bad.
    key = KyrVltKeyString("corrupted string");
}

// Splits the identifier into four big-endian words and writes each as its difference from the same
// word of the previous identifier. A head byte tells which differences are in short form. The
// all-zero identifier takes a single byte and leaves m_previous alone, as ReadUuid does too.
void KyrVltBinaryStreamDictionary::WriteUuid(KyrWVltBinaryStream& stream, const KyrUuid& id)
{
    if (!m_compressIds) {
        KyrIVltBinaryStreamDictionary::WriteUuid(stream, id);
        return;
    }
    unsigned char bytes[16];
    id.get(bytes);
    uint32_t words[4];
    for (int k = 0; k < 4; ++k)
        words[k] = static_cast<uint32_t>(bytes[4 * k]) << 24 | static_cast<uint32_t>(bytes[4 * k + 1]) << 16 |
                   static_cast<uint32_t>(bytes[4 * k + 2]) << 8 | bytes[4 * k + 3];
    if ((words[0] | words[1] | words[2] | words[3]) == 0) {
        stream.WriteByte(kIdZero);
        return;
    }
    uint32_t d[4];
    unsigned char head = kIdHead;
    for (int k = 0; k < 4; ++k) {
        // Unsigned subtraction wraps, and the reader's addition wraps back, so every pair of words
        // survives. From 10 to 7 the difference is -3, which Zigzag writes as 5.
        d[k] = words[k] - m_previous[k];
        const int32_t signedD = static_cast<int32_t>(d[k]);
        // Bit k of the head marks word k as short. If only words 0 and 2 are close to their
        // predecessors, the head is 0x45.
        if (signedD >= -kIdSmall && signedD <= kIdSmall) head |= static_cast<unsigned char>(1u << k);
    }
    stream.WriteByte(head);
    for (int k = 0; k < 4; ++k) {
        if (head & (1u << k))
            stream.WriteSize(Zigzag(d[k]));
        else
            stream.WriteNumeric(&d[k], 4);
        m_previous[k] = words[k];
    }
}

void KyrVltBinaryStreamDictionary::ReadUuid(KyrWVltBinaryStream& stream, KyrUuid& id)
{
    if (!m_compressIds) {
        KyrIVltBinaryStreamDictionary::ReadUuid(stream, id);
        return;
    }
    unsigned char head = 0;
    stream.ReadByte(head);
    if (FAILED(stream.GetState())) return;
    if (head == kIdZero) {
        id = KyrUuid();
        return;
    }
    // A valid head has the kIdHead bit and, besides it, only the four word flags. Anything else
    // means the data is corrupt or the reader is out of step.
    if (!(head & kIdHead) || (head & ~(kIdHead | 0x0F))) {
        stream.ReturnFailure(E_FAIL, nullptr);
        id = KyrUuid();
        return;
    }
    uint32_t words[4];
    for (int k = 0; k < 4; ++k) {
        uint32_t d = 0;
        if (head & (1u << k)) {
            uint32_t c = 0;
            stream.ReadSize(c);
            d = Unzigzag(c);
        } else {
            stream.ReadNumeric(&d, 4);
        }
        // Works on a local copy, so m_previous stays unchanged while the four words are still
        // being read.
        words[k] = m_previous[k] + d;
    }
    // Only a whole identifier moves the previous one.
    if (FAILED(stream.GetState())) return;
    unsigned char bytes[16];
    for (int k = 0; k < 4; ++k) {
        m_previous[k] = words[k];
        bytes[4 * k] = static_cast<unsigned char>(words[k] >> 24);
        bytes[4 * k + 1] = static_cast<unsigned char>(words[k] >> 16);
        bytes[4 * k + 2] = static_cast<unsigned char>(words[k] >> 8);
        bytes[4 * k + 3] = static_cast<unsigned char>(words[k]);
    }
    id.set(bytes);
}

// --- archives --------------------------------------------------------------------

bool KyrVltBinaryStreamDictionary::CanBeginArchive() const noexcept
{
    return !m_inherited && !m_streamingMode && m_dictionaryPositionPosition == kNoArchive &&
           m_array.Size() == 0 && m_map.empty();
}

// Reserves four bytes at the current position for the place of the key table, which is known only
// once the content has been written. EndWriteArchive fills them in.
void KyrVltBinaryStreamDictionary::BeginWriteArchive(KyrWVltBinaryStream& stream)
{
    if (!VLTASSERT_T(CanBeginArchive(),
                     "!m_inherited && !m_streamingMode && m_dictionaryPositionPosition==0xFFFFFFFF "
                     "&& !m_array.Size() && !m_map.Size()"))
        return;
    const int64_t position = stream.GetCurrentPosition();
    // kNoArchive itself is refused too, because storing it would look like no archive being open.
    if (position < 0 || position >= kNoArchive) {
        // Beyond what the 32-bit field can name.
        stream.ReturnFailure(E_FAIL, nullptr);
        return;
    }
    m_dictionaryPositionPosition = static_cast<uint32_t>(position);
    const uint32_t placeholder = 0xFFFFFFFEu;
    stream.WriteNumeric(&placeholder, 4);
}

void KyrVltBinaryStreamDictionary::EndWriteArchive(KyrWVltBinaryStream& stream)
{
    if (!VLTASSERT_T(InArchive(),
                     "!m_inherited && !m_streamingMode && m_dictionaryPositionPosition!=0xFFFFFFFF"))
        return;
    const int64_t position64 = stream.GetCurrentPosition();
    const uint32_t position = static_cast<uint32_t>(position64);
    // The cast value equals the original only if the table starts within 32 bits, the width of the
    // reserved field.
    if (!VLTASSERT_T(position64 >= 0 && position == position64,
                     "dictionaryPosition == dictionaryPosition64")) {
        stream.ReturnFailure(E_FAIL, nullptr);
        return;
    }
    // The table is a mark, the key count, then each key's number and text in ascending order, the
    // form BeginReadArchive checks.
    stream.WriteByte(kSectionMark).WriteSize(static_cast<uint32_t>(m_array.Size()));
    for (int i = 1; i <= m_array.Size(); ++i)
        stream.WriteSize(static_cast<uint32_t>(i)).WriteString(m_array[i].asCUS(), false);
    const int64_t end = stream.GetCurrentPosition();
    // Goes back to fill in the reserved field, then returns to the end so that later writes don't
    // overwrite the content.
    stream.AbsoluteSeek(m_dictionaryPositionPosition).WriteNumeric(&position, 4).AbsoluteSeek(end);
}

// Loads the whole key table before the content is read, since the content refers to keys by number
// only. It follows the stored position to the table, adds the keys, and returns to just behind the
// position field.
void KyrVltBinaryStreamDictionary::BeginReadArchive(KyrWVltBinaryStream& stream)
{
    if (!VLTASSERT_T(CanBeginArchive(),
                     "!m_inherited && !m_streamingMode && m_dictionaryPositionPosition==0xFFFFFFFF "
                     "&& !m_array.Size() && !m_map.Size()"))
        return;
    // Any value but kNoArchive marks the archive as begun, so a second call is refused.
    m_dictionaryPositionPosition = 0;
    uint32_t position = 0;
    stream.ReadNumeric(&position, 4);
    const int64_t back = stream.GetCurrentPosition();
    if (FAILED(stream.GetState())) return;
    stream.AbsoluteSeek(position);
    unsigned char mark = 0;
    uint32_t count = 0;
    stream.ReadByte(mark);
    if (SUCCEEDED(stream.GetState()) && mark != kSectionMark) stream.ReturnFailure(E_FAIL, nullptr);
    stream.ReadSize(count);
    // Each key takes at least two bytes: a count beyond that is refused
    // before the loop, and the loop stops at the first failure.
    const int64_t left = stream.KnownRemaining();
    // With 10 bytes left, at most 5 keys are accepted. A negative remainder skips this test, and
    // then only read failures end the loop early.
    if (SUCCEEDED(stream.GetState()) && left >= 0 && count > left / 2) stream.ReturnFailure(E_FAIL, nullptr);
    for (uint32_t i = 1; i <= count && SUCCEEDED(stream.GetState()); ++i) {
        uint32_t index = 0;
        KyrUnicodeString text;
        stream.ReadSize(index).ReadString(text, false);
        if (FAILED(stream.GetState())) break;
        const KyrVltKeyString key = text.IsNull() ? KyrVltKeyString::Null() : KyrVltKeyString(text);
        // Keys are found by array position, so the stored numbers must run 1, 2, 3 without gaps. A
        // repeated key would give one text two numbers.
        if (index != i || m_map.count(key) != 0) {
            stream.ReturnFailure(E_FAIL, nullptr);
            break;
        }
        Add(key);
    }
    if (SUCCEEDED(stream.GetState())) stream.AbsoluteSeek(back);
}
