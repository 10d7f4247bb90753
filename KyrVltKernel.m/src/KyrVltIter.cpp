// Iterators: the base operations, the block cache, the tuple, single, couple,
// concatenation and interface-query iterators, and the holders.
#include "KyrVltBaseIter.h"

#include "KyrVltAssert.h"
#include "KyrVltBaseTuple.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

// Walks collections through one interface in which Next returns null at the end and an empty
// sequence is usually a null iterator. The factories pick an iterator for a tuple, one or two
// items, or an interface query, and the holder joins two iterators into a concatenation. Each
// iterator keeps its own hold on what it walks: a tuple count, copied items or references to inner
// iterators. Managers are kept by address only, so they must outlive the iterators. Small
// iterators draw their memory from a shared cache of blocks that threads exchange atomically.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltIter";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineSize = 204;
constexpr int kLineClone = 205;

// ---------------------------------------------------------------------------
// Base operations and the block cache

int KyrVltBaseIter::Size()
{
    // Reaching this body means a class without its own Size was asked for one: it is reported, and
    // 0 is returned.
    VLTASSERT_TL(0, "0", kLineSize);
    return 0;
}

KyrVltBaseIter* KyrVltBaseIter::Clone()
{
    VLTASSERT_TL(0, "0", kLineClone);
    return nullptr;
}

bool KyrVltBaseIter::Run(KyrVltIterRun&)
{
    // False tells the caller that there is no array to walk directly, so it has to use Next.
    return false;
}

namespace {
constexpr size_t kCachedBlock = 64;
std::atomic<void*> s_blockCache[3];
} // namespace

// Being noexcept, a null result makes the new expression yield null without running the
// constructor, which is why code here tests new for null.
void* KyrVltBaseIter::operator new(size_t size) noexcept
{
    if (size > kCachedBlock) return KyrVltCheckMalloc(std::malloc(size), size);
    for (std::atomic<void*>& slot : s_blockCache) {
        void* block = slot.load(std::memory_order_acquire);
        // The exchange is what takes ownership: of two threads that loaded the same block only one
        // succeeds, and the other moves on to the next slot.
        if (block != nullptr && slot.compare_exchange_strong(block, nullptr, std::memory_order_acq_rel))
            return block;
    }
    // Small requests get the full 64 bytes whatever their size: the block may later sit in the
    // cache and serve another iterator class of up to 64 bytes.
    return KyrVltCheckMalloc(std::malloc(kCachedBlock), kCachedBlock);
}

void KyrVltBaseIter::operator delete(void* block, size_t size) noexcept
{
    if (block == nullptr) return;
    // The same size limit as in operator new: a larger block was never rounded to 64 bytes and
    // must not enter the cache. When the three slots are taken, a small block is freed as well.
    if (size <= kCachedBlock) {
        for (std::atomic<void*>& slot : s_blockCache) {
            void* empty = nullptr;
            if (slot.load(std::memory_order_relaxed) == nullptr &&
                slot.compare_exchange_strong(empty, block, std::memory_order_acq_rel))
                return;
        }
    }
    std::free(block);
}

// ---------------------------------------------------------------------------
// Tuple iterators: they hold one count of the tuple, so a change of the
// container copies on write and leaves the iteration alone.

namespace {

class TupleIterBase : public KyrVltBaseIter
{
public:
    TupleIterBase(const KyrVltBaseTuple* tuple, const KyrVltCollecManager& mgr, int pos) noexcept
        : m_tuple(const_cast<KyrVltBaseTuple*>(tuple)), m_mgr(&mgr), m_pos(pos)
    {
        // Taken here and given back in the destructor through the same manager; the const_cast
        // above exists because counting changes the tuple.
        m_tuple->IncrementCRef();
    }
    ~TupleIterBase() override { m_tuple->_DecrementCRef(*m_mgr); }
    int Size() override { return m_tuple->Size(); }

protected:
    KyrVltBaseTuple* m_tuple;
    const KyrVltCollecManager* m_mgr;
    int m_pos;
};

class TupleItemIterator final : public TupleIterBase
{
public:
    using TupleIterBase::TupleIterBase;
    // At the end the position stays at Size instead of growing, so repeated calls ask for the same
    // index.
    void* Next() override { return m_tuple->_GetPtr(m_pos < m_tuple->Size() ? m_pos++ : m_pos); }
    KyrVltBaseIter* Clone() override { return new TupleItemIterator(m_tuple, *m_mgr, m_pos); }
    // The counted tuple never changes under the iterator: whoever writes to
    // it copies it first.
    bool Run(KyrVltIterRun& run) override
    {
        int size = 0;
        run.items = static_cast<char*>(m_tuple->GetInfos(size));
        run.size = size;
        run.width = m_mgr->SizeOf();
        // The run shares the iterator's own position, so elements taken through it and through
        // Next form one sequence. It points into this object and its tuple, and is usable only
        // while the iterator lives.
        run.position = &m_pos;
        return true;
    }
};

// For tuples whose elements are pointers: Next yields the stored pointer, not its address, and
// passes over nulls because null means the end. Size still counts them: {a, null, b} yields a and
// b but has Size 3.
class TuplePointerIterator final : public TupleIterBase
{
public:
    using TupleIterBase::TupleIterBase;
    void* Next() override
    {
        int size = 0;
        void* const* items = static_cast<void* const*>(m_tuple->GetInfos(size));
        while (m_pos < size) {
            void* p = items[m_pos++];
            if (p != nullptr) return p;
        }
        return nullptr;
    }
    KyrVltBaseIter* Clone() override { return new TuplePointerIterator(m_tuple, *m_mgr, m_pos); }
};

// Single and couple iterators copy their 8-byte items into themselves with
// the manager's assignment over zeroed items.
class SingleItemIterator final : public KyrVltBaseIter
{
public:
    SingleItemIterator(void* item, const KyrVltCollecManager& mgr, bool done) noexcept
        : m_item(nullptr), m_mgr(&mgr), m_done(done)
    {
        mgr.SetVect(&m_item, &item, 1);
    }
    ~SingleItemIterator() override { m_mgr->UnsetVect(&m_item, 1); }
    void* Next() override
    {
        if (!m_done) {
            m_done = true;
            return m_item;
        }
        // The second call lets go of the item, so the pointer from the first call is covered by
        // this iterator only until then. Clearing the field keeps the destructor from unsetting
        // the item twice, and a clone made now is spent too.
        m_mgr->UnsetVect(&m_item, 1);
        m_item = nullptr;
        return nullptr;
    }
    int Size() override { return 1; }
    KyrVltBaseIter* Clone() override { return new SingleItemIterator(m_item, *m_mgr, m_done); }

private:
    void* m_item;
    const KyrVltCollecManager* m_mgr;
    bool m_done;
};

// Both items are held until destruction, so a clone can copy the pair and carry on from the same
// position.
class CoupleItemIterator final : public KyrVltBaseIter
{
public:
    CoupleItemIterator(void* const* items, const KyrVltCollecManager& mgr, int pos) noexcept
        : m_items{nullptr, nullptr}, m_mgr(&mgr), m_pos(pos)
    {
        mgr.SetVect(m_items, items, 2);
    }
    ~CoupleItemIterator() override { m_mgr->UnsetVect(m_items, 2); }
    void* Next() override { return m_pos < 2 ? m_items[m_pos++] : nullptr; }
    int Size() override { return 2; }
    KyrVltBaseIter* Clone() override { return new CoupleItemIterator(m_items, *m_mgr, m_pos); }

private:
    void* m_items[2];
    const KyrVltCollecManager* m_mgr;
    int m_pos;
};

// The elements of the first part, then those of the second.
class ConcatIterator final : public KyrVltBaseIter
{
public:
    // Takes over both references; neither is null.
    ConcatIterator(KyrVltBaseIter* first, KyrVltBaseIter* second) noexcept : m_first(first), m_second(second)
    {
    }
    ~ConcatIterator() override
    {
        if (m_first) m_first->Release();
        if (m_second) m_second->Release();
    }
    void* Next() override
    {
        // When the first part runs out, the second moves into m_first and m_second becomes null,
        // so the loop tries it at once. When that one is spent too, m_first is null and the
        // iteration stays ended.
        while (m_first != nullptr) {
            if (void* p = m_first->Next()) return p;
            // The first part is spent: the second takes its place.
            KyrVltBaseIter* spent = std::exchange(m_first, std::exchange(m_second, nullptr));
            spent->Release();
        }
        return nullptr;
    }
    int Size() override
    {
        // A spent part no longer counts: parts of 3 and 2 give 5 at the start, and 2 once the
        // second has taken over.
        int size = m_first ? m_first->Size() : 0;
        return m_second ? size + m_second->Size() : size;
    }
    KyrVltBaseIter* Clone() override
    {
        KyrVltBaseIter* first = m_first ? m_first->Clone() : nullptr;
        KyrVltBaseIter* second = m_second ? m_second->Clone() : nullptr;
        // After the second part has moved up there is only one to clone, and its clone is returned
        // without a wrapper.
        if (first == nullptr) return second;
        if (second == nullptr) return first;
        KyrVltBaseIter* both = new ConcatIterator(first, second);
        if (both == nullptr) {
            first->Release();
            second->Release();
        }
        return both;
    }

private:
    KyrVltBaseIter* m_first;
    KyrVltBaseIter* m_second;
};

// Yields the elements of a source that answer a given interface query, skipping the others. It
// holds one reference to the interface last returned, so that pointer is covered only until the
// next call of Next or the destructor; a caller that needs it longer must add its own.
class QIIterator final : public KyrVltBaseIter
{
public:
    QIIterator(KyrVltBaseIter* source, const IID& iid, bool queried) noexcept
        : m_source(source), m_held(nullptr), m_iid(iid), m_queried(queried)
    {
        // Unlike the concatenation, this takes its own reference and leaves the caller's with the
        // caller.
        m_source->AddRef();
    }
    ~QIIterator() override
    {
        Drop();
        if (m_source) m_source->Release();
    }
    void* Next() override
    {
        Drop();
        while (m_source != nullptr) {
            IUnknown* p = static_cast<IUnknown*>(m_source->Next());
            if (p == nullptr) return nullptr;
            if (m_queried) {
                // Already the queried interfaces (collected by Size).
                p->AddRef();
                m_held = p;
                return p;
            }
            void* out = nullptr;
            if (SUCCEEDED(p->QueryInterface(m_iid, &out)) && out != nullptr) {
                m_held = static_cast<IUnknown*>(out);
                return out;
            }
        }
        return nullptr;
    }
    // Queries what remains once, keeps the results and yields their number.
    int Size() override
    {
        if (m_source == nullptr) return 0;
        if (m_queried) return m_source->Size();
        const KyrVltCollecManager& mgr = com_manager();
        const int hint = m_source->Size();
        KyrVltBaseTuple* results = KyrVltBaseTuple::_CreateEmpty();
        // Set aside because Next starts with Drop, which would release the interface the caller
        // may still be using.
        IUnknown* held = m_held;
        m_held = nullptr;
        for (void* p; (p = Next()) != nullptr;) {
            results = results->_QuickAppend(&p, hint, mgr);
            // Gives back the reference of the query; from here on the tuple's own keeps the
            // interface.
            Drop();
        }
        m_held = held;
        const int count = results->Size();
        // The new iterator takes its own count of the tuple, so the local one can go. With no
        // results it is null, which Next and Size read as the end. Example: of 5 elements one has
        // been taken and 2 of the other 4 answer, so the count is 2 and the walk continues over
        // those 2.
        KyrVltBaseIter* collected = KyrVltBaseIter::TuplePointerIter(results, mgr);
        results->_DecrementCRef(mgr);
        m_source->Release();
        m_source = collected;
        m_queried = true;
        return count;
    }
    // The clone continues from the same position on its own, so it works on a
    // clone of the source (sharing it would let both take each other's elements).
    KyrVltBaseIter* Clone() override
    {
        KyrVltBaseIter* source = m_source ? m_source->Clone() : nullptr;
        if (source == nullptr) return nullptr;
        KyrVltBaseIter* clone = new QIIterator(source, m_iid, m_queried);
        // The clone added its own reference, so the local one is released whether or not the
        // allocation succeeded.
        source->Release();
        return clone;
    }

private:
    void Drop() noexcept
    {
        if (m_held) std::exchange(m_held, nullptr)->Release();
    }

    KyrVltBaseIter* m_source;
    IUnknown* m_held;
    IID m_iid;
    bool m_queried;
};

} // namespace

KyrVltBaseIter* KyrVltBaseIter::SingleItemIter(void* item, const KyrVltCollecManager& mgr)
{
    if (item == nullptr) return nullptr;
    if (!VLTASSERT(mgr.SizeOf() == sizeof(void*))) return nullptr;
    return new SingleItemIterator(item, mgr, false);
}

KyrVltBaseIter* KyrVltBaseIter::CoupleItemIter(void* const* items, const KyrVltCollecManager& mgr)
{
    if (items == nullptr) return nullptr;
    // A null item would read as the end, so a couple with one null becomes a single iterator over
    // the other; with two nulls SingleItemIter returns null.
    if (items[0] == nullptr) return SingleItemIter(items[1], mgr);
    if (items[1] == nullptr) return SingleItemIter(items[0], mgr);
    if (!VLTASSERT(mgr.SizeOf() == sizeof(void*))) return nullptr;
    return new CoupleItemIterator(items, mgr, 0);
}

KyrVltBaseIter* KyrVltBaseIter::TupleItemIter(const KyrVltBaseTuple* tuple, const KyrVltCollecManager& mgr)
{
    if (tuple == nullptr || tuple->Size() == 0) return nullptr;
    return new TupleItemIterator(tuple, mgr, 0);
}

KyrVltBaseIter* KyrVltBaseIter::TuplePointerIter(const KyrVltBaseTuple* tuple, const KyrVltCollecManager& mgr)
{
    // Only the tuple's size is tested: a tuple holding nothing but nulls gets an iterator whose
    // first Next returns null.
    if (tuple == nullptr || tuple->Size() == 0) return nullptr;
    return new TuplePointerIterator(tuple, mgr, 0);
}

KyrVltBaseIter* KyrVltQIIterator(KyrVltBaseIter* source, const IID& iid)
{
    if (source == nullptr) return nullptr;
    return new QIIterator(source, iid, false);
}

// ---------------------------------------------------------------------------
// Holders

void KyrVltBaseIterVar::AppendIterator(const KyrVltBaseIterVar& other)
{
    if (m_iter == nullptr) {
        m_iter = other.PrivateCopy();
        return;
    }
    if (other.m_iter == nullptr) return;
    KyrVltBaseIter* second = other.PrivateCopy();
    // The concatenation takes over the reference in m_iter, so m_iter is overwritten below without
    // a Release. If the allocation fails the constructor has not run, and m_iter still owns its
    // iterator.
    KyrVltBaseIter* both = new ConcatIterator(m_iter, second);
    if (both == nullptr) {
        // Out of memory (reported): keep the own elements.
        second->Release();
        return;
    }
    m_iter = both;
}

void KyrVltBaseIterVar::CloneIterator(const KyrVltBaseIterVar& other)
{
    Steal(other.m_iter ? other.m_iter->Clone() : nullptr);
}

KyrVltBaseIter* KyrVltInterfaceIter(IUnknown* p)
{
    return KyrVltBaseIter::SingleItemIter(p, com_manager());
}
