// Arrays of the binary stream: the raw form and the per-item forms.
#include "KyrVltAssert.h"
#include "KyrVltKeyString.h"
#include "KyrWVltBinaryStream.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

// Writes and reads whole arrays, as a count followed by the items. The raw form moves the items as
// one block of memory and reverses each item's bytes when m_switch is set; the per-item form calls
// the stream's single-value methods. Numbers use the per-item form only in compact mode,
// identifiers only with a dictionary, and strings and key strings in all cases. The data does not
// say which form was used, so reader and writer must agree on mode and dictionary. A failed read
// leaves the array empty.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrWVltBinaryStreamArrays";

namespace {
// Items read per step when the stream cannot tell how many bytes it holds.
constexpr int64_t kStepBytes = 64 * 1024;
// The largest block of items an array holds.
constexpr uint64_t kMaxBytes = 0x7FFFFFFF;
} // namespace

// Reads an item count and tests it against the fewest bytes that many items can take. With
// minBytes of at least 1, a count that passes also fits an int, which the callers' casts rely on.
bool KyrWVltBinaryStream::ReadCount(uint32_t& count, uint64_t minBytes)
{
    count = 0;
    ReadSize(count);
    if (m_state < 0) return false;
    // The product is formed in 64 bits: 0x40000000 items of 4 bytes give 0x100000000, which 32
    // bits would turn into 0 and let through.
    return CheckLength(static_cast<uint64_t>(count) * minBytes, kMaxBytes);
}

// Reads a per-item array through the given reader. minBytes is the least an item can take in the
// stream, not its size in memory.
template <class T, class Read>
void KyrWVltBinaryStream::ReadItems(KyrVltArray<T>& a, uint64_t minBytes, Read read)
{
    a.RemoveAll();
    uint32_t count = 0;
    if (!ReadCount(count, minBytes)) return;
    // Room grows with the items that arrive, never on the count alone.
    const int64_t left = KnownRemaining();
    // With an unknown remainder, a count of 1,000,000 reserves room for 65,536 items at first;
    // Append does the rest.
    a.Reserve(static_cast<int>(left >= 0 ? count : std::min<uint64_t>(count, kStepBytes)));
    for (uint32_t i = 0; i < count && m_state >= 0; ++i) {
        T item{};
        read(item);
        // The state is tested again after the read, so an item that failed halfway is not added.
        if (m_state >= 0) a.Append(item);
    }
    if (m_state < 0) a.RemoveAll();
}

// --- the raw form ------------------------------------------------------------------

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteArray(const KyrVltBaseArray& a,
                                                     KyrVltCollecManagerLocator locator)
{
    const int count = a.Size();
    const unsigned int width = locator().SizeOf();
    WriteSize(static_cast<uint32_t>(count));
    // An empty array is its count alone; ReadPlainArray likewise reads no item bytes for a count
    // of 0.
    if (count == 0 || width == 0) return *this;
    const char* items = static_cast<const char*>(a.GetArray());
    const int64_t bytes = static_cast<int64_t>(count) * width;
    // Items of one byte have no order to reverse, so they take the direct path whatever m_switch
    // says.
    if (!m_switch || width < 2) {
        WriteRaw(items, bytes);
        return *this;
    }
    // Reversed through a scratch buffer: the array may be shared with other
    // holders, whose bytes must not change even for a while.
    char scratch[4096];
    // Only whole items go into the buffer, since each must be reversed in one piece. Items of 8
    // bytes go 512 at a time, so 1000 of them take two writes, 512 and then 488. Items wider than
    // the buffer give 0, which is refused below.
    const unsigned int perChunk =
        width <= sizeof scratch ? static_cast<unsigned int>(sizeof scratch) / width : 0;
    if (perChunk == 0) {
        VLTASSERT_T(width <= sizeof scratch, "width <= sizeof scratch");
        ReturnFailure(E_INVALIDARG, nullptr);
        return *this;
    }
    for (int done = 0; done < count;) {
        const int n = count - done < static_cast<int>(perChunk) ? count - done : static_cast<int>(perChunk);
        std::memcpy(scratch, items + static_cast<int64_t>(done) * width, static_cast<size_t>(n) * width);
        for (int i = 0; i < n; ++i)
            KyrVltSwitchEndianness(scratch + static_cast<size_t>(i) * width, static_cast<int>(width));
        if (!WriteRaw(scratch, static_cast<int64_t>(n) * width)) break;
        done += n;
    }
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadArray(KyrVltBaseArray& a, KyrVltCollecManagerLocator locator)
{
    if (!locator().PlainCopies()) {
        // Bytes from a stream cannot make items that own something.
        a.RemoveAll(false, locator);
        ReturnFailure(E_INVALIDARG, nullptr);
        return *this;
    }
    return ReadPlainArray(a, locator);
}

// Fills the array's memory straight from the stream. The caller must have made sure that the items
// are plain bytes; this method does not ask the manager.
KyrWVltBinaryStream& KyrWVltBinaryStream::ReadPlainArray(KyrVltBaseArray& a,
                                                         KyrVltCollecManagerLocator locator)
{
    const unsigned int width = locator().SizeOf();
    a.RemoveAll(false, locator);
    if (width == 0) {
        ReturnFailure(E_INVALIDARG, nullptr);
        return *this;
    }
    uint32_t count = 0;
    if (!ReadCount(count, width)) return *this;
    // Whole when the bytes are known to be there, else in steps that grow
    // with what arrives.
    const int64_t step = KnownRemaining() >= 0 ? count : std::max<int64_t>(1, kStepBytes / width);
    int64_t have = 0;
    while (have < count && m_state >= 0) {
        // Each step at least doubles what is there. For 100,000 items of 4 bytes with an unknown
        // remainder, the array grows to 16,384, 32,768, 65,536 and then 100,000, so a false count
        // costs little memory before the bytes run out.
        const int64_t next = std::min<int64_t>(count, have + std::max<int64_t>(step, have));
        a.Resize(static_cast<int>(next), locator);
        // Resize reports nothing here; a size other than the one asked for is how a failed
        // allocation shows.
        if (a.Size() != next) {
            ReturnFailure(E_OUTOFMEMORY, nullptr);
            break;
        }
        // Taken anew in each step, as the pointer from before Resize must not be used after it.
        char* items = static_cast<char*>(a.GetArrayW(locator));
        if (!ReadRaw(items + have * width, (next - have) * width)) break;
        have = next;
    }
    if (m_state < 0) {
        a.RemoveAll(false, locator);
        return *this;
    }
    // Reversed only once all the items are in, so no item is reversed twice or in part.
    if (m_switch && width >= 2 && count > 0) {
        char* items = static_cast<char*>(a.GetArrayW(locator));
        for (uint32_t i = 0; i < count; ++i)
            KyrVltSwitchEndianness(items + static_cast<size_t>(i) * width, static_cast<int>(width));
    }
    return *this;
}

// --- typed arrays --------------------------------------------------------------------

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteByteArray(const KyrVltArray<unsigned char>& a)
{
    return WriteArray(a, &KyrVltDefaultCollecManager<unsigned char>::manager);
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadByteArray(KyrVltArray<unsigned char>& a)
{
    return ReadArray(a, &KyrVltDefaultCollecManager<unsigned char>::manager);
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteIntArray(const KyrVltArray<int>& a)
{
    // Compact mode writes int by int through WriteInt. ReadIntArray makes the same choice from its
    // own m_mode, so both ends must be set alike.
    if (m_mode != vlt_compat_compact) return WriteArray(a, &KyrVltDefaultCollecManager<int>::manager);
    WriteSize(static_cast<uint32_t>(a.Size()));
    // These arrays count from 1, unlike the pointers that GetArray returns.
    for (int i = 1; i <= a.Size() && m_state >= 0; ++i)
        WriteInt(a[i]);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadIntArray(KyrVltArray<int>& a)
{
    if (m_mode != vlt_compat_compact) return ReadArray(a, &KyrVltDefaultCollecManager<int>::manager);
    // The least size of 1 and not 4, because an int in compact mode may take fewer bytes than in
    // memory.
    ReadItems(a, 1, [this](int& v) { ReadInt(v); });
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteInt64Array(const KyrVltArray<int64_t>& a)
{
    if (m_mode != vlt_compat_compact) return WriteArray(a, &KyrVltDefaultCollecManager<int64_t>::manager);
    WriteSize(static_cast<uint32_t>(a.Size()));
    for (int i = 1; i <= a.Size() && m_state >= 0; ++i)
        WriteInt64(a[i]);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadInt64Array(KyrVltArray<int64_t>& a)
{
    if (m_mode != vlt_compat_compact) return ReadArray(a, &KyrVltDefaultCollecManager<int64_t>::manager);
    ReadItems(a, 1, [this](int64_t& v) { ReadInt64(v); });
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteDoubleArray(const KyrVltArray<double>& a)
{
    if (m_mode != vlt_compat_compact) return WriteArray(a, &KyrVltDefaultCollecManager<double>::manager);
    WriteSize(static_cast<uint32_t>(a.Size()));
    for (int i = 1; i <= a.Size() && m_state >= 0; ++i)
        WriteDouble(a[i]);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadDoubleArray(KyrVltArray<double>& a)
{
    if (m_mode != vlt_compat_compact) return ReadArray(a, &KyrVltDefaultCollecManager<double>::manager);
    ReadItems(a, 1, [this](double& v) { ReadDouble(v); });
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteStringArray(const KyrVltArray<KyrUnicodeString>& a)
{
    WriteSize(static_cast<uint32_t>(a.Size()));
    // The false must match the one that ReadStringArray passes to ReadString.
    for (int i = 1; i <= a.Size() && m_state >= 0; ++i)
        WriteString(a[i], false);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadStringArray(KyrVltArray<KyrUnicodeString>& a)
{
    ReadItems(a, 1, [this](KyrUnicodeString& v) { ReadString(v, false); });
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteKeyStringArray(const KyrVltArray<KyrVltKeyString>& a)
{
    WriteSize(static_cast<uint32_t>(a.Size()));
    for (int i = 1; i <= a.Size() && m_state >= 0; ++i)
        WriteKeyString(a[i]);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadKeyStringArray(KyrVltArray<KyrVltKeyString>& a)
{
    ReadItems(a, 1, [this](KyrVltKeyString& v) { ReadKeyString(v); });
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteUuidArray(const KyrVltArray<KyrUuid>& a)
{
    // The dictionary decides here and not the mode: with one, each identifier goes through
    // WriteUuid; without one, they go as a raw block.
    if (!m_dictionary) return WriteArray(a, &KyrVltDefaultCollecManager<KyrUuid>::manager);
    WriteSize(static_cast<uint32_t>(a.Size()));
    for (int i = 1; i <= a.Size() && m_state >= 0; ++i)
        WriteUuid(a[i]);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadUuidArray(KyrVltArray<KyrUuid>& a)
{
    // Identifiers are plain bytes, though their manager copies them itself.
    static_assert(std::is_trivially_copyable_v<KyrUuid>);
    // Goes past the PlainCopies test of ReadArray, straight to ReadPlainArray; the assertion above
    // is what makes that allowed.
    if (!m_dictionary) return ReadPlainArray(a, &KyrVltDefaultCollecManager<KyrUuid>::manager);
    ReadItems(a, 1, [this](KyrUuid& v) { ReadUuid(v); });
    return *this;
}
