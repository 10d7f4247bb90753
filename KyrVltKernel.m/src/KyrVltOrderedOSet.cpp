// The ordered table (creation, lookup, insertion, removal, rebuild, release,
// iteration) and the untyped insertion-ordered set of inline items.
#include "KyrVltBaseOrderedOSet.h"
#include "KyrVltBaseSetInternal.h"

#include "KyrVltAllocHooks.h"
#include "KyrVltAssert.h"
#include "KyrVltManagers.h"

#include <cstdlib>
#include <cstring>
#include <new>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltOrderedOSet";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineRemove = 210;
constexpr int kLineRebuildTarget = 258;
constexpr int kLineRebuildRoom = 259;
constexpr int kLineRebuildInsert = 260;
constexpr int kLineRebuildTop = 261;
constexpr int kLineRebuildSourceCount = 287;
constexpr int kLineRebuildTargetCount = 288;
constexpr int kLineRebuildCounts = 293;
constexpr int kLineRebuildTopBound = 294;
constexpr int kLineRebuildInsertBound = 295;
constexpr int kLineDestructor = 392;
constexpr int kLineLocateByHashKey = 486;
constexpr int kLineMapIterator = 488;
constexpr int kLineMapBaseIterator = 532;
constexpr int kLineOSetBaseIterator = 537;

using Table = KyrVltBaseOrderedOSetInternal;

namespace {

constexpr size_t kHeaderSize = 16;

// The index arrays of a table whose entries are of type E (uint8_t below 256
// slots, uint32_t otherwise). Wide entries may be unaligned after items of odd
// widths, hence the byte copies (plain loads on this platform).
template <class E> struct Index
{
    unsigned char* next;
    unsigned char* buckets;

    Index(const Table* t, unsigned int width) noexcept
    {
        next = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(t)) + kHeaderSize +
               static_cast<size_t>(t->m_size) * width;
        buckets = next + static_cast<size_t>(t->m_size) * sizeof(E);
    }
    static uint32_t Load(const unsigned char* a, uint32_t i) noexcept
    {
        E v;
        std::memcpy(&v, a + static_cast<size_t>(i) * sizeof(E), sizeof(E));
        return v;
    }
    static void Store(unsigned char* a, uint32_t i, uint32_t v) noexcept
    {
        const E e = static_cast<E>(v);
        std::memcpy(a + static_cast<size_t>(i) * sizeof(E), &e, sizeof(E));
    }
    uint32_t Next(uint32_t k) const noexcept { return Load(next, k - 1); }
    void SetNext(uint32_t k, uint32_t v) noexcept { Store(next, k - 1, v); }
    uint32_t Bucket(uint32_t b) const noexcept { return Load(buckets, b); }
    void SetBucket(uint32_t b, uint32_t v) noexcept { Store(buckets, b, v); }
};

inline char* Items(const Table* t) noexcept
{
    return const_cast<char*>(reinterpret_cast<const char*>(t)) + kHeaderSize;
}

using Walk = Table::Walk;
using ByManager = Table::ManagerMatch;
template <class W> using ByValue = Table::ValueMatch<W>;

enum class Policy { Manager, Value4, Value8 };

inline Policy PolicyOf(const KyrVltCollecManager& m) noexcept
{
    const KyrVltCollecManager* const* fast = Table::s_valueManagers;
    if (&m == fast[0] || &m == fast[1]) return Policy::Value4;
    if (&m == fast[2] || &m == fast[3]) return Policy::Value8;
    return Policy::Manager;
}

// Calls f.template operator()<E, P>() for the table's entry type and the
// manager's policy.
template <class F> inline auto Dispatch(const Table* t, const KyrVltCollecManager& m, F f)
{
    const bool small = t->m_size < 256;
    switch (PolicyOf(m)) {
    case Policy::Value4:
        return small ? f.template operator()<uint8_t, ByValue<uint32_t>>()
                     : f.template operator()<uint32_t, ByValue<uint32_t>>();
    case Policy::Value8:
        return small ? f.template operator()<uint8_t, ByValue<uint64_t>>()
                     : f.template operator()<uint32_t, ByValue<uint64_t>>();
    default:
        return small ? f.template operator()<uint8_t, ByManager>()
                     : f.template operator()<uint32_t, ByManager>();
    }
}

inline void* LocateWalk(const Table* t, const KyrVltCollecManager& m, const void* item, Walk& w) noexcept
{
    return Table::Locate(t, m, item, &w);
}

// Copies item into slot m_top + 1 and links it at the end of the walk's chain.
template <class E> void AppendIn(Table* t, const KyrVltCollecManager& m, const void* item, const Walk& w)
{
    const unsigned int width = m.SizeOf();
    Index<E> ix(t, width);
    const uint32_t k = t->m_top + 1;
    m.InitVect(Items(t) + static_cast<size_t>(k - 1) * width, item, 1);
    t->m_top = k;
    if (w.prev != 0)
        ix.SetNext(w.prev, k);
    else
        ix.SetBucket(w.bucket, k);
    ix.SetNext(k, k);
    ++t->m_insert;
}

// Links slots 1 to count, in slot order within each bucket. Walking backwards
// and linking each slot at the head of its chain gives the chains that
// appending the slots one by one would.
template <class E, class P> void LinkAll(Table* t, const KyrVltCollecManager& m, uint32_t count)
{
    const unsigned int width = m.SizeOf();
    Index<E> ix(t, width);
    char* const items = Items(t);
    for (uint32_t k = count; k >= 1; --k) {
        const uint32_t b = P::Hash(&m, items + static_cast<size_t>(k - 1) * width) % t->m_size;
        const uint32_t head = ix.Bucket(b);
        ix.SetNext(k, head != 0 ? head : k);
        ix.SetBucket(b, k);
    }
}

// Unlinks the walk's slot, marks it as a hole and gives back trailing holes.
template <class E> void UnlinkIn(Table* t, unsigned int width, const Walk& w) noexcept
{
    Index<E> ix(t, width);
    const uint32_t k = w.slot;
    const uint32_t next = ix.Next(k);
    if (w.prev != 0)
        ix.SetNext(w.prev, next == k ? w.prev : next);
    else
        ix.SetBucket(w.bucket, next == k ? 0 : next);
    ix.SetNext(k, 0);
    --t->m_insert;
    while (t->m_top > 0 && ix.Next(t->m_top) == 0)
        --t->m_top;
}

// Calls f(first slot, count) for each run of consecutive live slots.
template <class F> void ForEachLiveRun(const Table* t, unsigned int width, F f)
{
    uint32_t k = 1;
    const uint32_t top = t->m_top;
    while (k <= top) {
        if (!t->IsLive(k, width)) {
            ++k;
            continue;
        }
        const uint32_t first = k;
        while (k <= top && t->IsLive(k, width))
            ++k;
        f(first, k - first);
    }
}

// An iterator over a table's live items in slot order. It holds a reference
// to the table, so every holder copies the table before writing it and the
// table never changes under the iterator: its extent is read once.
class TableIterator final : public KyrVltBaseIter
{
public:
    TableIterator(const Table* t, const KyrVltCollecManager& m, bool pointers, uint32_t cursor) noexcept
        : m_table(t), m_mgr(&m),
          m_next(reinterpret_cast<const unsigned char*>(t->Slot(t->m_size + 1, m.SizeOf()))),
          m_cursor(cursor), m_top(t->m_top), m_width(m.SizeOf()), m_wide(t->m_size >= 256),
          m_pointers(pointers)
    {
        t->AddRef();
    }
    ~TableIterator() override { const_cast<Table*>(m_table)->Release(*m_mgr); }

    void* Next() override
    {
        while (m_cursor < m_top) {
            const uint32_t k = ++m_cursor;
            if (m_wide ? Index<uint32_t>::Load(m_next, k - 1) != 0 : m_next[k - 1] != 0) {
                void* slot = Items(m_table) + static_cast<size_t>(k - 1) * m_width;
                return m_pointers ? *static_cast<void**>(slot) : slot;
            }
        }
        return nullptr;
    }
    int Size() override { return static_cast<int>(m_table->m_insert); }
    KyrVltBaseIter* Clone() override { return new TableIterator(m_table, *m_mgr, m_pointers, m_cursor); }
    // The live slots from the cursor on up to the first dead one: Next yields
    // exactly them in turn, the cursor counting the slots passed. An item
    // iterator only; the run ends where a removed item left a hole.
    bool Run(KyrVltIterRun& run) override
    {
        if (m_pointers) return false;
        uint32_t end = m_cursor;
        if (end < m_top && (m_wide ? Index<uint32_t>::Load(m_next, end) != 0 : m_next[end] != 0))
            end = m_table->RunLast(end + 1, m_width);
        run.items = Items(m_table);
        run.size = static_cast<int>(end);
        run.width = m_width;
        run.position = reinterpret_cast<int*>(&m_cursor);
        return true;
    }

private:
    const Table* m_table;
    const KyrVltCollecManager* m_mgr;
    const unsigned char* m_next; // the next array
    uint32_t m_cursor;
    uint32_t m_top;
    unsigned int m_width;
    bool m_wide;
    bool m_pointers;
};
static_assert(sizeof(TableIterator) <= 64, "iterators fit the iterator block cache");

// Yields the inner iterator's elements moved by an offset (couple keys or values).
class OffsetIterator final : public KyrVltBaseIter
{
public:
    // Takes over the inner iterator's reference.
    OffsetIterator(KyrVltBaseIter* inner, uint64_t offset) noexcept : m_inner(inner), m_offset(offset) {}
    ~OffsetIterator() override { m_inner->Release(); }

    void* Next() override
    {
        void* p = m_inner->Next();
        return p ? static_cast<char*>(p) + m_offset : nullptr;
    }
    int Size() override { return m_inner->Size(); }
    KyrVltBaseIter* Clone() override
    {
        KyrVltBaseIter* inner = m_inner->Clone();
        if (inner == nullptr) return nullptr;
        KyrVltBaseIter* clone = new OffsetIterator(inner, m_offset);
        if (clone == nullptr) inner->Release();
        return clone;
    }

private:
    KyrVltBaseIter* m_inner;
    uint64_t m_offset;
};

} // namespace

// ---------------------------------------------------------------------------
// The table

const KyrVltCollecManager* const Table::s_valueManagers[4] = {
    &KyrVltDefaultCollecManager<int>::manager(), &KyrVltDefaultCollecManager<unsigned int>::manager(),
    &naive_manager(), &com_manager()};

// Capacities follow the bucket counts of hash sets: odd, with no factor up to 37.
uint64_t Table::RoundCapacity(uint64_t n) noexcept
{
    // Beyond the int range the size check of the caller refuses the table.
    if (n > 0x7FFFFFFFu) return n;
    return KyrVltBaseSetInternal::RoundBucketCount(static_cast<unsigned int>(n));
}

uint64_t Table::GrowCapacity(uint64_t size) noexcept
{
    const uint64_t grown = RoundCapacity(size * 14 / 10);
    return grown > size ? grown : size + 1;
}

Table* Table::Create(uint64_t capacity, unsigned int width)
{
    if (capacity == 0) capacity = 1;
    // Sizes and counts of containers are 32-bit signed.
    if (!KyrVltFitsIn<int32_t>(capacity)) {
        KyrVltOnIntegerOverflow(&capacity, 2u * sizeof(capacity));
        return nullptr;
    }
    const uint64_t bytes = BlockSize(capacity, width);
    void* block = KyrVltCheckMalloc(KyrVltMalloc(bytes), bytes);
    if (block == nullptr) return nullptr;
    Table* t = ::new (block) Table(static_cast<uint32_t>(capacity));
    std::memset(Items(t) + capacity * width, 0, 2 * capacity * t->EntryWidth());
    return t;
}

void Table::Release(const KyrVltCollecManager& m) noexcept
{
    if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const unsigned int width = m.SizeOf();
    ForEachLiveRun(this, width,
                   [&](uint32_t first, uint32_t count) { m.UnsetVect(Slot(first, width), count); });
    this->~Table();
    std::free(this);
}

// The rebuild: a new table of the given capacity takes copies of the live
// items, then replaces t, whose reference goes. Without holes and with the
// same capacity the slots are copied as one run and both index arrays as
// they are (the chains are the same). Otherwise the live items are copied
// run by run into slots 1 to n, holes left out, which keeps insertion
// order, and LinkAll rebuilds every chain from the items' hashes. A new
// table that cannot be made leaves t as it was.
bool Table::Rebuild(Table*& t, const KyrVltCollecManager& m, uint64_t capacity)
{
    Table* const from = t;
    const unsigned int width = m.SizeOf();
    Table* const to = Create(capacity, width);
    if (to == nullptr) return false;
    VLTASSERT_TL(to != from, "hash != &iFrom", kLineRebuildTarget);
    if (!VLTASSERT_TL(to->m_size >= from->m_insert, "hash->m_size >= iFrom.m_insert", kLineRebuildRoom)) {
        to->Release(m);
        return false;
    }
    VLTASSERT_TL(to->m_insert == 0, "hash->m_insert == 0", kLineRebuildInsert);
    VLTASSERT_TL(to->m_top == 0, "hash->m_top == 0", kLineRebuildTop);

    if (from->m_top == from->m_insert && to->m_size == from->m_size) {
        // No holes, same capacity: the slots and both index arrays stay as they are.
        if (from->m_top > 0) m.InitVect(Items(to), Items(from), from->m_top);
        std::memcpy(Items(to) + static_cast<size_t>(to->m_size) * width,
                    Items(from) + static_cast<size_t>(from->m_size) * width,
                    2 * static_cast<size_t>(from->m_size) * from->EntryWidth());
        to->m_top = from->m_top;
        to->m_insert = from->m_insert;
    } else {
        // The live items in slot order, the holes left out: runs of live
        // slots are copied in one call each, then every slot is linked.
        uint32_t ct = 0;
        ForEachLiveRun(from, width, [&](uint32_t first, uint32_t count) {
            if (count > to->m_size - ct) count = to->m_size - ct;
            if (count == 0) return;
            m.InitVect(Items(to) + static_cast<size_t>(ct) * width, from->Slot(first, width), count);
            ct += count;
        });
        VLTASSERT_TL(from->m_insert == ct, "iFrom.m_insert == ct", kLineRebuildSourceCount);
        Dispatch(to, m, [&]<class E, class P>() { LinkAll<E, P>(to, m, ct); });
        to->m_top = ct;
        to->m_insert = ct;
        VLTASSERT_TL(to->m_insert == ct, "hash->m_insert == ct", kLineRebuildTargetCount);
    }
    VLTASSERT_TL(to->m_insert == from->m_insert, "hash->m_insert == iFrom.m_insert", kLineRebuildCounts);
    VLTASSERT_TL(to->m_top <= from->m_size, "hash->m_top <= iFrom.m_size", kLineRebuildTopBound);
    VLTASSERT_TL(to->m_insert <= from->m_top, "hash->m_insert <= iFrom.m_top", kLineRebuildInsertBound);
    t = to;
    from->Release(m);
    return true;
}

void* Table::Insert(Table*& t, const KyrVltCollecManager& m, const void* item, int replace)
{
    if (t == nullptr) {
        t = Create(3, m.SizeOf());
        if (t == nullptr) return nullptr;
    }
    Walk w;
    void* found = LocateWalk(t, m, item, w);
    if (found != nullptr) {
        if (!replace) return found;
        if (!t->Unshared()) {
            if (!Rebuild(t, m, t->m_size)) return nullptr;
            found = LocateWalk(t, m, item, w);
            if (found == nullptr) return nullptr;
        }
        m.SetVect(found, item, 1);
        return found;
    }
    if (t->m_top == t->m_size) {
        if (!Rebuild(t, m, GrowCapacity(t->m_size))) return nullptr;
        LocateWalk(t, m, item, w);
    } else if (!t->Unshared()) {
        if (!Rebuild(t, m, t->m_size)) return nullptr;
        LocateWalk(t, m, item, w);
    }
    if (t->m_size < 256)
        AppendIn<uint8_t>(t, m, item, w);
    else
        AppendIn<uint32_t>(t, m, item, w);
    return nullptr;
}

int Table::Remove(Table*& t, const KyrVltCollecManager& m, const void* item, void* removed)
{
    if (t == nullptr || t->m_insert == 0) return 0;
    const unsigned int width = m.SizeOf();
    Walk w;
    void* found = LocateWalk(t, m, item, w);
    if (found == nullptr) return 0;
    if (t->m_insert == 1) {
        if (removed) std::memcpy(removed, found, width);
        Table* const old = t;
        t = nullptr;
        old->Release(m);
        return 1;
    }
    if (!t->Unshared()) {
        if (!Rebuild(t, m, t->m_size)) return 0;
        found = LocateWalk(t, m, item, w);
        if (!VLTASSERT_TL(w.slot != 0, "index", kLineRemove)) return 0;
    }
    if (t->m_size < 256)
        UnlinkIn<uint8_t>(t, width, w);
    else
        UnlinkIn<uint32_t>(t, width, w);
    if (removed) std::memcpy(removed, found, width);
    m.UnsetVect(found, 1);
    if (t->m_insert >= 12 && 2ull * t->m_insert < t->m_size) Rebuild(t, m, uint64_t{t->m_insert} * 11 / 10);
    return 1;
}

KyrVltBaseIter* Table::MakeIterator(const Table* t, const KyrVltCollecManager& m, bool pointers)
{
    if (t == nullptr || t->m_insert == 0) return nullptr;
    return new TableIterator(t, m, pointers, 0);
}

// ---------------------------------------------------------------------------
// The set

KyrVltBaseOrderedOSet::KyrVltBaseOrderedOSet(const KyrVltCollecManager& m, unsigned int n)
    : m_datas(n > 0 ? Table::Create(n, m.SizeOf()) : nullptr)
{
}

KyrVltBaseOrderedOSet::~KyrVltBaseOrderedOSet()
{
    VLTASSERT_TL(m_datas == NULL, "m_datas == NULL", kLineDestructor);
}

const void* KyrVltBaseOrderedOSet::InsertItem(const KyrVltCollecManager& m, const void* item)
{
    return Table::Insert(m_datas, m, item, 0);
}

const void* KyrVltBaseOrderedOSet::InsertItem(const KyrVltCollecManager& m, const void* item, int replace,
                                              int /*allowDuplicate*/)
{
    return Table::Insert(m_datas, m, item, replace);
}

int KyrVltBaseOrderedOSet::InsertItems(const KyrVltCollecManager& m, KyrVltBaseIterVar iter)
{
    if (iter.IsEmpty()) return 0;
    const int n = iter.Size();
    const int live = Size();
    if (n > 1 && n >= live) MutateSet(m, Table::RoundCapacity(static_cast<uint64_t>(n) + live));
    int added = 0;
    while (const void* item = iter.nextItem()) {
        const uint32_t before = m_datas ? m_datas->m_insert : 0;
        Table::Insert(m_datas, m, item, 0);
        if (m_datas && m_datas->m_insert > before) ++added;
    }
    return added;
}

void* KyrVltBaseOrderedOSet::LocateItemForWrite(const KyrVltCollecManager& m, const void* item)
{
    Table::Unshare(m_datas, m);
    // The copy could not be made (reported): a shared table is never written.
    if (m_datas != nullptr && !m_datas->Unshared()) return nullptr;
    return Table::Locate(m_datas, m, item);
}

void KyrVltBaseOrderedOSet::RemoveAll(const KyrVltCollecManager& m) noexcept
{
    if (m_datas == nullptr) return;
    Table* const t = m_datas;
    m_datas = nullptr;
    t->Release(m);
}

void KyrVltBaseOrderedOSet::MutateSet(const KyrVltCollecManager& m, uint64_t n)
{
    if (m_datas == nullptr) {
        m_datas = Table::Create(n, m.SizeOf());
        return;
    }
    if (m_datas->Unshared() && m_datas->m_insert > n) return;
    Table::Rebuild(m_datas, m, m_datas->m_insert > n ? uint64_t{m_datas->m_insert} : n);
}

void KyrVltBaseOrderedOSet::Reserve(const KyrVltCollecManager& m, unsigned int n)
{
    MutateSet(m, Table::RoundCapacity(n));
}

void KyrVltBaseOrderedOSet::Pack(const KyrVltCollecManager& m)
{
    if (m_datas == nullptr) return;
    if (m_datas->m_insert == 0) {
        RemoveAll(m);
        return;
    }
    if (m_datas->m_insert < m_datas->m_size) MutateSet(m, m_datas->m_insert);
}

int KyrVltBaseOrderedOSet::Isolate(const KyrVltCollecManager& m)
{
    if (m_datas == nullptr || m_datas->Unshared()) return 0;
    Table::Rebuild(m_datas, m, m_datas->m_size);
    return 1;
}

void KyrVltBaseOrderedOSet::CopySet(const KyrVltCollecManager& m, const KyrVltBaseOrderedOSet& other) noexcept
{
    if (other.m_datas == m_datas) return;
    if (other.m_datas) other.m_datas->AddRef();
    Table* const old = m_datas;
    m_datas = other.m_datas;
    if (old) old->Release(m);
}

void KyrVltBaseOrderedOSet::CopyIter(const KyrVltCollecManager& m, KyrVltBaseIterVar iter)
{
    RemoveAll(m);
    if (iter.IsEmpty()) return;
    const int n = iter.Size();
    m_datas = Table::Create(n > 1 ? static_cast<uint64_t>(n) : 1u, m.SizeOf());
    if (m_datas == nullptr) return;
    while (const void* item = iter.nextItem())
        Table::Insert(m_datas, m, item, 0);
}

int KyrVltBaseOrderedOSet::IsEqual(const KyrVltBaseOrderedOSet& other, const KyrVltCollecManager& m,
                                   KyrVltSetCompareFunction compare) const
{
    if (Size() != other.Size()) return 0;
    if (m_datas == nullptr || (m_datas == other.m_datas && compare == nullptr)) return 1;
    const unsigned int width = m.SizeOf();
    for (uint32_t k = 1; k <= m_datas->m_top; ++k) {
        if (!m_datas->IsLive(k, width)) continue;
        const void* mine = m_datas->Slot(k, width);
        const void* theirs = other.LocateItem(m, mine);
        if (theirs == nullptr) return 0;
        if (compare != nullptr && compare(m, mine, theirs) != 0) return 0;
    }
    return 1;
}

KyrVltBaseIter* KyrVltBaseOrderedOSet::MapBaseIterator(const KyrVltCoupleCollecManager& m,
                                                       uint64_t offset) const
{
    if (m_datas == nullptr || m_datas->m_insert == 0) return nullptr;
    KyrVltBaseIter* inner = Table::MakeIterator(m_datas, m, false);
    if (!VLTASSERT_TL(inner, "iter->m_inner", kLineMapBaseIterator)) return nullptr;
    KyrVltBaseIter* iter = new OffsetIterator(inner, offset);
    if (iter == nullptr) inner->Release();
    return iter;
}

KyrVltBaseIter* KyrVltBaseOrderedOSet::LocateByHashKey(const KyrVltCollecManager&, unsigned int) const
{
    VLTASSERT_TL(0, "0", kLineLocateByHashKey);
    return nullptr;
}

KyrVltBaseIter* KyrVltBaseOrderedOSet::MapIterator(const KyrVltCollecManager&) const
{
    VLTASSERT_TL(0, "0", kLineMapIterator);
    return nullptr;
}

KyrVltBaseIter* KyrVltBaseOrderedOSet::OSetBaseIterator(const KyrVltCollecManager&) const
{
    VLTASSERT_TL(0, "0", kLineOSetBaseIterator);
    return nullptr;
}
