// Key-value blocks: the plain form over the insertion-ordered set, the
// described form through the struct family's operations, merging, equality
// and order, and the managers of entries and of blocks.
#include "KyrVltKeyValueBlock.h"

#include "KyrVltAnyConvert.h"
#include "KyrVltAssert.h"
#include "KyrVltStructInternal.h"

#include <atomic>
#include <new>
#include <vector>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltKeyValueBlock";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineDescribeEmpty = 121;
constexpr int kLineConstructor = 130;
constexpr int kLineShareFrom = 136;
constexpr int kLineDescribeEntry = 151;
constexpr int kLineUndescribeEntry = 162;
constexpr int kLineSetValueAndMask = 320;
constexpr int kLineMerge = 395;
constexpr int kLineCompare = 522;

namespace {

// Null until KyrVltSetStructOperations installs a table, so code that reads it has to cope with
// null. Constant initialisation means that a table installed by an early static initialiser is not
// overwritten later.
constinit std::atomic<const KyrVltStructOperations*> g_structOps{nullptr};

const KyrVltStructOperations* Ops() noexcept
{
    // The acquire pairs with the exchange in KyrVltSetStructOperations: a thread that sees the new
    // pointer also sees the table's contents as written before it was installed.
    return g_structOps.load(std::memory_order_acquire);
}

// Blocks as items: their own copy, assignment and destruction; no hash, no order.
class KyrVltKeyValueBlockManager final
    : public KyrVltTypedManager<KyrVltKeyValueBlock, KyrVltNoCompareManager>
{
public:
    constexpr KyrVltKeyValueBlockManager() noexcept : KyrVltTypedManager(0) {}
};

// A plain function in the shape KyrVltSetBlockCompareFunction takes, because a member function's
// address cannot be passed there.
int BlockCompare(const KyrVltKeyValueBlock& a, const KyrVltKeyValueBlock& b)
{
    return a.Compare(b);
}

// Map values order by their blocks from the moment the library is loaded.
const bool g_compareInstalled = (KyrVltSetBlockCompareFunction(&BlockCompare), true);

// The value side of two entries found under one key: mask first, then value.
int CompareEntryValues(const KyrVltCollecManager&, const void* a, const void* b)
{
    const KyrVltKeyValue* x = static_cast<const KyrVltKeyValue*>(a);
    const KyrVltKeyValue* y = static_cast<const KyrVltKeyValue*>(b);
    // Only zero or non-zero counts here. Differing masks give 1 whichever is larger, so this
    // function serves equality and cannot be used to sort; CompareSorted does that.
    if (x->m_mask != y->m_mask) return 1;
    return KyrVltAny::Compare(x->m_value, y->m_value);
}

// Brings any comparison result to -1, 0 or 1: 5 gives 1 - 0 = 1, and -3 gives 0 - 1 = -1.
int Sign(int c) noexcept
{
    return (c > 0) - (c < 0);
}

// The sort order of Compare: key text, then mask, then value. Keys of equal
// text from two namespaces thus sort the same way on both sides, whatever
// order the sort meets them in.
int CompareSorted(const KyrVltKeyValue* x, const KyrVltKeyValue* y) noexcept
{
    int c = KyrVltKeyString::StrCompare(x->m_key, y->m_key);
    if (c != 0) return c;
    if (x->m_mask != y->m_mask) return x->m_mask < y->m_mask ? -1 : 1;
    return Sign(KyrVltAny::Compare(x->m_value, y->m_value));
}

int SortCompare(void*, const void* a, const void* b)
{
    // The sorted array holds pointers to entries, so each argument is the address of a pointer and
    // is dereferenced once before comparing.
    return CompareSorted(*static_cast<const KyrVltKeyValue* const*>(a),
                         *static_cast<const KyrVltKeyValue* const*>(b));
}

void SortSwap(void*, void* a, void* b)
{
    // Only the pointers change places. The entries stay where they are, either in a table that may
    // be shared or in m_copies.
    const KyrVltKeyValue** x = static_cast<const KyrVltKeyValue**>(a);
    const KyrVltKeyValue** y = static_cast<const KyrVltKeyValue**>(b);
    const KyrVltKeyValue* t = *x;
    *x = *y;
    *y = t;
}

// The entries of a block, sorted for Compare. Plain entries are pointed at in
// the table the iterator holds; described ones are copied, because the
// struct's iterator rewrites one record at each step.
class SortedEntries
{
public:
    // Returns false when memory runs short or when the iterator yields more entries than there is
    // room for. The pointers it gathers are valid only as long as this object lives and is not
    // filled again.
    bool Fill(const KyrVltKeyValueBlock& block, bool copy)
    {
        // Kept as a member rather than a local, because for a plain block the gathered pointers
        // lead into the table this iterator keeps alive.
        m_iter = block.ConstIterator();
        try {
            const int n = block.Size();
            m_pointers.reserve(static_cast<size_t>(n));
            // Room for all copies is taken up front. If the vector grew later it would move its
            // elements, and the addresses already stored in m_pointers would dangle.
            if (copy) m_copies.reserve(static_cast<size_t>(n));
            while (const KyrVltKeyValue* e = m_iter.Next()) {
                if (copy) {
                    // Stops before a push that would reallocate. With a capacity of 3, a fourth
                    // entry ends the fill with false instead of moving the first three.
                    if (m_copies.size() == m_copies.capacity()) return false;
                    m_copies.push_back(*e);
                    e = &m_copies.back();
                }
                m_pointers.push_back(e);
            }
        } catch (const std::bad_alloc&) {
            _KyrVltCheckNewFailed();
            return false;
        }
        if (m_pointers.size() > 1)
            KyrVltQuickSort(m_pointers.data(), static_cast<int>(m_pointers.size()),
                            static_cast<int>(sizeof(void*)), nullptr, &SortSwap, nullptr, &SortCompare);
        return true;
    }

    const std::vector<const KyrVltKeyValue*>& Pointers() const noexcept { return m_pointers; }

private:
    KyrVltIter<const KyrVltKeyValue> m_iter;
    std::vector<KyrVltKeyValue> m_copies;
    std::vector<const KyrVltKeyValue*> m_pointers;
};

} // namespace

// --- managers -----------------------------------------------------------------

unsigned int KyrVltKVManager::Hash(const void* item) const
{
    // Only the key is hashed, so a probe entry with an empty value and a zero mask finds the
    // stored entry, as RemoveValue relies on.
    return static_cast<const KyrVltKeyValue*>(item)->m_key.Hash();
}

int KyrVltKVManager::Compare(const void* a, const void* b) const
{
    // Value and mask take no part: two entries with the same key are the same item to the set,
    // which is what keeps keys unique within a block.
    return KyrVltKeyString::Compare(static_cast<const KyrVltKeyValue*>(a)->m_key,
                                    static_cast<const KyrVltKeyValue*>(b)->m_key);
}

const KyrVltKVManager& KyrVltKVManager::Get() noexcept
{
    static constinit const KyrVltKVManager s_manager;
    return s_manager;
}

template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltKeyValue>::manager()
{
    return KyrVltKVManager::Get();
}

template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrVltKeyValueBlock>::manager()
{
    static constinit const KyrVltKeyValueBlockManager s_manager;
    return s_manager;
}

const KyrVltStructOperations* KyrVltSetStructOperations(const KyrVltStructOperations* operations) noexcept
{
    (void)g_compareInstalled;
    // The previous table is handed back, so a caller can restore it. Blocks that are already
    // described are served by the new table from their next call on.
    return g_structOps.exchange(operations, std::memory_order_acq_rel);
}

// --- construction ---------------------------------------------------------------

KyrVltKeyValueBlock::KyrVltKeyValueBlock(unsigned int n) : m_value_set()
{
    // With n of 0 no table is allocated and the word stays zero, which is the empty plain block.
    if (n > 0) {
        KyrVltBaseOrderedOSet set(KyrVltKVManager::Get(), n);
        static_cast<KyrVltBaseOrderedOSet&>(m_value_set) = std::move(set);
    }
    // The struct bit in the word tells the two forms apart: clear for a table's address, set for a
    // described struct. A block built here must start in the plain form.
    VLTASSERT_TL(!(m_value_set.Word() & VLT_STRUCT_BIT), "! (m_value_set & VLT_STRUCT_BIT)",
                 kLineConstructor);
}

KyrVltKeyValueBlock::KyrVltKeyValueBlock(const KyrVltKeyValueBlock& other) noexcept : m_value_set()
{
    // The word was set to empty first, so ShareFrom finds no old content to release.
    ShareFrom(other);
}

KyrVltKeyValueBlock::KyrVltKeyValueBlock(KyrVltKeyValueBlock&& other) noexcept : m_value_set()
{
    // The word moves over as it is, tag included, so this works for both forms and no reference
    // count changes. Zeroing the source keeps its destructor from releasing the same content
    // again.
    m_value_set.SetRaw(other.m_value_set.Word());
    other.m_value_set.SetRaw(0);
}

KyrVltKeyValueBlock& KyrVltKeyValueBlock::operator=(const KyrVltKeyValueBlock& other) noexcept
{
    if (this != &other) ShareFrom(other);
    return *this;
}

KyrVltKeyValueBlock& KyrVltKeyValueBlock::operator=(KyrVltKeyValueBlock&& other) noexcept
{
    if (this != &other) {
        // The two words are swapped, so the old content is not released here but when the other
        // block is destroyed or given new content.
        const uint64_t w = m_value_set.Word();
        m_value_set.SetRaw(other.m_value_set.Word());
        other.m_value_set.SetRaw(w);
    }
    return *this;
}

KyrVltKeyValueBlock::~KyrVltKeyValueBlock()
{
    ReleaseContent();
}

// Gives up this block's hold on its content in either form and leaves an empty plain block. Other
// holders of the same struct or table are not affected.
void KyrVltKeyValueBlock::ReleaseContent() noexcept
{
    if (IsDescribed()) {
        KyrVltSharable* s = Struct();
        // The word is cleared before the release, so anything that runs while the struct is
        // destroyed finds this block empty and not pointing at a dying object.
        m_value_set.SetRaw(0);
        s->Release();
        return;
    }
    m_value_set.RemoveAll(KyrVltKVManager::Get());
}

// Makes this block hold the same content as the other without copying entries; a later write
// separates them. The cases differ because a struct and a table are counted through different
// types.
void KyrVltKeyValueBlock::ShareFrom(const KyrVltKeyValueBlock& other) noexcept
{
    // Equal words mean the content is already shared, or both blocks are empty. This also covers a
    // block shared with itself.
    if (other.m_value_set.Word() == m_value_set.Word()) return;
    if (other.IsDescribed()) {
        // The reference first: the own content may be what holds the other.
        other.Struct()->AddRef();
        // Read before the release, because the other block may itself lie inside the content about
        // to be dropped.
        const uint64_t w = other.m_value_set.Word();
        ReleaseContent();
        m_value_set.SetRaw(w);
        return;
    }
    if (IsDescribed()) {
        // CopySet would take this block's tagged word for a table address, so the table is
        // referenced by hand. The reference again comes before the release, and a null table
        // yields the zero word of an empty block.
        const KyrVltBaseOrderedOSetInternal* t = other.m_value_set.GetTable();
        if (t != nullptr) t->AddRef();
        ReleaseContent();
        m_value_set.SetRaw(reinterpret_cast<uintptr_t>(t));
    } else {
        m_value_set.CopySet(KyrVltKVManager::Get(), other.m_value_set);
    }
    VLTASSERT_TL(!(m_value_set.Word() & VLT_STRUCT_BIT), "! (m_value_set & VLT_STRUCT_BIT)", kLineShareFrom);
}

// Gives a described block a struct of its own before a write. It must be called only in the
// described form, and on false the block is unchanged and still shared.
bool KyrVltKeyValueBlock::UnshareStruct()
{
    KyrVltSharable* s = Struct();
    // A count below 2 means this block is the sole holder and may write in place.
    if (s->GetRefCount() < 2) return true;
    const KyrVltStructOperations* ops = Ops();
    KyrVltSharable* clone = ops != nullptr ? ops->clone(s) : nullptr;
    // Without a clone the shared struct must not be written.
    if (clone == nullptr) return false;
    // Adding 1 sets the tag bit on an aligned address: a clone at 0x1000 is stored as 0x1001. The
    // clone's first reference passes to this block, so there is no AddRef.
    m_value_set.SetRaw(reinterpret_cast<uintptr_t>(clone) + 1);
    s->Release();
    return true;
}

// --- reading ----------------------------------------------------------------------

// The entry manager's lookup, done here: the bucket of the handle's low 32
// bits, its chain compared by handle. It spares the probe entry and two
// virtual calls per step on the hottest path of every block.
const KyrVltKeyValue* KyrVltKeyValueBlock::Locate(const KyrVltKeyString& key) const
{
    // Valid only for the plain form; callers test IsDescribed first. The result points into the
    // table, so it must not be used once the set has been changed.
    const KyrVltBaseOrderedOSetInternal* t = m_value_set.GetTable();
    if (t == nullptr) return nullptr;
    constexpr unsigned int width = sizeof(KyrVltKeyValue);
    const char* const handle = key._Handle();
    uint32_t k = t->FirstInBucket(key.Hash(), width);
    // Slot numbers start at 1, and 0 means an empty bucket or the end of a chain.
    while (k != 0) {
        const KyrVltKeyValue* e = static_cast<const KyrVltKeyValue*>(t->Slot(k, width));
        if (e->m_key._Handle() == handle) return e;
        const uint32_t next = t->NextEntry(k, width);
        // An entry that names itself as its successor also ends the chain; without this test the
        // loop would never finish.
        if (next == k) break;
        k = next;
    }
    return nullptr;
}

HRESULT KyrVltKeyValueBlock::GetValueAndMaskImpl(const KyrVltKeyString& key, KyrVltAny& value,
                                                 unsigned int& mask, bool raw) const
{
    if (IsDescribed()) {
        const KyrVltStructOperations* ops = Ops();
        // The library's own structs are read directly, plain numbers inline.
        if (ops == &g_vltStructOperations) {
            const KyrVltStruct* s = static_cast<const KyrVltStruct*>(Struct());
            // The fast path may decline, in which case the full lookup decides. A raw read goes
            // straight to the full lookup with the flag passed on.
            if (!raw && s->FastGet(key, value, mask)) return S_OK;
            return s->GetValueAndMask(key, value, mask, raw);
        }
        // Without an operations table a described block answers as if the key were absent.
        return ops != nullptr ? ops->getValueAndMask(Struct(), key, value, mask, raw) : E_FAIL;
    }
    const KyrVltKeyValue* e = Locate(key);
    // On a miss the outputs are left as the caller had them. The raw flag makes no difference in
    // the plain form.
    if (e == nullptr) return E_FAIL;
    value = e->m_value;
    mask = e->m_mask;
    return S_OK;
}

HRESULT KyrVltKeyValueBlock::GetValueAndMask(const KyrVltKeyString& key, KyrVltAny& value,
                                             unsigned int& mask) const
{
    return GetValueAndMaskImpl(key, value, mask, false);
}

HRESULT KyrVltKeyValueBlock_RawGetValueAndMask(const KyrVltKeyValueBlock& block, const KyrVltKeyString& key,
                                               KyrVltAny& value, unsigned int& mask)
{
    return block.GetValueAndMaskImpl(key, value, mask, true);
}

HRESULT KyrVltKeyValueBlock::GetValue(const KyrVltKeyString& key, KyrVltAny& value) const
{
    unsigned int mask = 0;
    return GetValueAndMask(key, value, mask);
}

KyrVltAny KyrVltKeyValueBlock::operator[](const KyrVltKeyString& key) const
{
    KyrVltAny value;
    // The result code is dropped, so a missing key and a stored default value look the same to the
    // caller. Use GetValue or KeyExists where that matters.
    GetValue(key, value);
    return value;
}

bool KyrVltKeyValueBlock::KeyExists(const KyrVltKeyString& key) const
{
    // The plain form answers from the table without copying the value. The described form has no
    // such shortcut here and reads the value only to discard it.
    if (!IsDescribed()) return Locate(key) != nullptr;
    KyrVltAny value;
    unsigned int mask = 0;
    return SUCCEEDED(GetValueAndMask(key, value, mask));
}

HRESULT KyrVltKeyValueBlock::TestValueMask(const KyrVltKeyString& key, unsigned int bits) const
{
    unsigned int mask = 0;
    if (IsDescribed()) {
        KyrVltAny value;
        if (FAILED(GetValueAndMask(key, value, mask))) return E_FAIL;
    } else {
        const KyrVltKeyValue* e = Locate(key);
        if (e == nullptr) return E_FAIL;
        mask = e->m_mask;
    }
    // Both results count as success, so callers must compare with S_OK instead of using SUCCEEDED.
    // With a mask of 2, bits 3 gives S_OK and bits 1 gives S_FALSE; bits 0 gives S_FALSE for any
    // key present.
    return (mask & bits) != 0 ? S_OK : S_FALSE;
}

int KyrVltKeyValueBlock::Size() const noexcept
{
    if (!IsDescribed()) return m_value_set.Size();
    const KyrVltStructOperations* ops = Ops();
    return ops != nullptr ? ops->size(Struct()) : 0;
}

// Null stands for a plain block, and also for a described one while no operations table is
// installed.
const KyrVltStructDescription* KyrVltKeyValueBlock::GetDescription() const noexcept
{
    if (!IsDescribed()) return nullptr;
    const KyrVltStructOperations* ops = Ops();
    return ops != nullptr ? ops->description(Struct()) : nullptr;
}

// --- iteration ----------------------------------------------------------------------

KyrVltIter<const KyrVltKeyValue> KyrVltKeyValueBlock::ConstIterator() const
{
    if (IsDescribed()) {
        const KyrVltStructOperations* ops = Ops();
        return KyrVltIter<const KyrVltKeyValue>(ops != nullptr ? ops->iterator(Struct()) : nullptr);
    }
    return KyrVltIter<const KyrVltKeyValue>(m_value_set.ConstIterator(KyrVltKVManager::Get()));
}

KyrVltSTLIter<const KyrVltKeyValue> KyrVltKeyValueBlock::begin() const
{
    KyrVltIter<const KyrVltKeyValue> it = ConstIterator();
    return KyrVltSTLIter<const KyrVltKeyValue>(it.PrivateStrip());
}

// --- writing --------------------------------------------------------------------------

HRESULT KyrVltKeyValueBlock::SetValueAndMask(const KyrVltKeyString& key, const KyrVltAny& value,
                                             unsigned int initialMask, unsigned int setBits,
                                             unsigned int changeMask)
{
    if (IsDescribed()) {
        // The struct is made this block's own before the write, so other blocks sharing it keep
        // their old values.
        if (!UnshareStruct()) return E_OUTOFMEMORY;
        const KyrVltStructOperations* ops = Ops();
        if (ops == &g_vltStructOperations)
            return static_cast<KyrVltStruct*>(Struct())->SetValueAndMask(key, value, initialMask, setBits,
                                                                         changeMask);
        if (ops == nullptr) return E_UNEXPECTED;
        return ops->setValueAndMask(Struct(), key, value, initialMask, setBits, changeMask);
    }
    const KyrVltKVManager& m = KyrVltKVManager::Get();
    const KyrVltKeyValue* e = Locate(key);
    if (e != nullptr) {
        // Bits in changeMask are cleared, then setBits are added: mask 3 with changeMask 1 and
        // setBits 0 becomes 2. initialMask is ignored for a key already present. The sum is done
        // now, while e is known to be valid.
        const unsigned int mask = (e->m_mask & ~changeMask) | setBits;
        KyrVltKeyValue* w = const_cast<KyrVltKeyValue*>(e);
        // A shared table is copied first; value, should it lie in the old
        // table, stays alive there with the other holders.
        if (!m_value_set.GetTable()->Unshared()) {
            const KyrVltKeyValue probe(key, KyrVltAny(), 0);
            // Copies the shared table and returns the entry in the copy. The pointer found by
            // Locate leads into the old table, which other blocks still read.
            w = static_cast<KyrVltKeyValue*>(m_value_set.LocateItemForWrite(m, &probe));
            // The copy failed (reported): the shared table is never written.
            if (w == nullptr || !m_value_set.GetTable()->Unshared()) return E_OUTOFMEMORY;
        }
        w->m_value = value;
        w->m_mask = mask;
    } else {
        // The entry is built before the set changes: value may lie in this block.
        const KyrVltKeyValue entry(key, value, (initialMask & ~changeMask) | setBits);
        // The key is known to be absent, so a successful insertion raises the size by exactly one,
        // and any other size means failure.
        const int before = m_value_set.Size();
        m_value_set.InsertItem(m, &entry);
        // A table that could not grow was reported; the entry is not there.
        if (m_value_set.Size() != before + 1) return E_OUTOFMEMORY;
    }
    VLTASSERT_TL(!(m_value_set.Word() & VLT_STRUCT_BIT), "! (m_value_set & VLT_STRUCT_BIT)",
                 kLineSetValueAndMask);
    return S_OK;
}

HRESULT KyrVltKeyValueBlock::SetValueMask(const KyrVltKeyString& key, unsigned int setBits,
                                          unsigned int changeMask)
{
    KyrVltAny value;
    unsigned int mask = 0;
    // An absent key fails here and is not created. The initial mask of 0 in the write below
    // therefore has no effect, since the key exists by then.
    if (FAILED(GetValueAndMask(key, value, mask))) return E_FAIL;
    return SetValueAndMask(key, value, 0, setBits, changeMask);
}

HRESULT KyrVltKeyValueBlock::RemoveValue(const KyrVltKeyString& key)
{
    if (IsDescribed()) {
        // The struct is unshared before the key is looked up, so removing an absent key can still
        // cost a clone.
        if (!UnshareStruct()) return E_OUTOFMEMORY;
        const KyrVltStructOperations* ops = Ops();
        return ops != nullptr ? ops->removeValue(Struct(), key) : E_FAIL;
    }
    // Only the probe's key matters, because the entry manager hashes and compares nothing else.
    const KyrVltKeyValue probe(key, KyrVltAny(), 0);
    return m_value_set.RemoveItem(KyrVltKVManager::Get(), &probe) != 0 ? S_OK : E_FAIL;
}

void KyrVltKeyValueBlock::RemoveAll()
{
    if (IsDescribed()) {
        KyrVltSharable* s = Struct();
        const KyrVltStructOperations* ops = Ops();
        // With no operations table the content cannot be cleared, and the block is left as it was.
        if (ops == nullptr) return;
        if (s->GetRefCount() >= 2) {
            // A fresh struct of the description is what a cleared clone would be.
            KyrVltSharable* fresh = ops->create(ops->description(s));
            // If no fresh struct can be made, the block keeps its old entries. Callers get no
            // result code, so only Size tells.
            if (fresh == nullptr) return;
            m_value_set.SetRaw(reinterpret_cast<uintptr_t>(fresh) + 1);
            s->Release();
            return;
        }
        // As sole holder the block clears its struct in place. In both cases it stays described,
        // unlike a plain release of its content.
        ops->removeAll(s);
        return;
    }
    m_value_set.RemoveAll(KyrVltKVManager::Get());
}

void KyrVltKeyValueBlock::Reserve(unsigned int n)
{
    if (IsDescribed()) return;
    m_value_set.Reserve(KyrVltKVManager::Get(), n);
}

// Adds the other block's entries to this one. Where both have a key, the other's value wins;
// S_FALSE means there was nothing to add. The paths below differ only in how much copying they
// avoid.
HRESULT KyrVltKeyValueBlock::Merge(const KyrVltKeyValueBlock& other)
{
    const int otherSize = other.Size();
    if (otherSize == 0) return S_FALSE;
    const int size = Size();
    // An empty block with the same description would end up equal to the other, so it just shares
    // the other's struct.
    if (IsDescribed() && size == 0 && GetDescription() == other.GetDescription()) {
        ShareFrom(other);
        return S_OK;
    }
    if (IsDescribed() || other.IsDescribed()) {
        // The iterator keeps the other's content alive, even when it is ours.
        KyrVltIter<const KyrVltKeyValue> it = other.ConstIterator();
        while (const KyrVltKeyValue* e = it.Next()) {
            // A new key gets the other's mask unchanged. For an existing key the two low bits are
            // replaced and higher ones are kept: 6 merged with 1 gives (6 & ~3) | 1 = 5.
            const HRESULT hr = SetValueAndMask(e->m_key, e->m_value, 0, e->m_mask, 3);
            VLTASSERT_TL(SUCCEEDED(hr), "SUCCEEDED(hr)", kLineMerge);
        }
        return S_OK;
    }
    const KyrVltKVManager& m = KyrVltKVManager::Get();
    if (size == 0) {
        ShareFrom(other);
        return S_OK;
    }
    // An upper bound, since keys found in both blocks are counted twice: sizes 3 and 5 reserve 8
    // even if the result holds 5.
    const unsigned int both = static_cast<unsigned int>(size) + static_cast<unsigned int>(otherSize);
    // Starts from the larger set and walks the smaller: with 3 entries here and 5 there, 3
    // insertions replace 5. Own entries go in with InsertItem, not ReplaceItem, because the
    // other's entry must stay where a key is in both.
    if (otherSize > size) {
        KyrVltBaseOrderedOSet merged;
        merged.CopySet(m, other.m_value_set);
        merged.Reserve(m, both);
        KyrVltIter<const KyrVltKeyValue> it = ConstIterator();
        while (const KyrVltKeyValue* e = it.Next())
            merged.InsertItem(m, e);
        m_value_set.RemoveAll(m);
        static_cast<KyrVltBaseOrderedOSet&>(m_value_set) = std::move(merged);
        return S_OK;
    }
    // Keys are unique, so with equal sizes, finding each of the other's keys here proves the key
    // sets equal. The merge then equals the other block, and its table can be shared. {a, b}
    // merged with {b, a} takes this path, {a, b} with {b, c} does not.
    if (otherSize == size) {
        bool all = true;
        KyrVltIter<const KyrVltKeyValue> it = other.ConstIterator();
        while (const KyrVltKeyValue* e = it.Next()) {
            if (Locate(e->m_key) == nullptr) {
                all = false;
                break;
            }
        }
        if (all) {
            ShareFrom(other);
            return S_OK;
        }
    }
    // Our own content is held by the iterator when other is this block.
    KyrVltIter<const KyrVltKeyValue> it = other.ConstIterator();
    m_value_set.Reserve(m, both);
    // Here the other's entries are the ones being added, so they replace existing ones with the
    // same key.
    while (const KyrVltKeyValue* e = it.Next())
        m_value_set.ReplaceItem(m, e);
    return S_OK;
}

// Switches between the two forms while carrying the entries over; a null description asks for the
// plain form.
HRESULT KyrVltKeyValueBlock::SetDescription(const KyrVltStructDescription* description)
{
    // Covers a plain block asked to become plain as well, since its description is null.
    if (description == GetDescription()) return S_FALSE;
    const KyrVltStructOperations* ops = Ops();
    if (ops == nullptr) return E_NOTIMPL;
    // Taken before the content is released, when the size would already read 0.
    const int n = Size();
    // Keeps the old content alive while it is handed over.
    KyrVltIter<const KyrVltKeyValue> it = ConstIterator();
    if (description != nullptr) {
        KyrVltSharable* s = ops->create(description);
        // The new struct is made before the old content is given up, so a failure here leaves the
        // block untouched.
        if (s == nullptr) return E_OUTOFMEMORY;
        ReleaseContent();
        VLTASSERT_TL(!m_value_set.Word(), "!m_value_set", kLineDescribeEmpty);
        m_value_set.SetRaw(reinterpret_cast<uintptr_t>(s) + 1);
        while (const KyrVltKeyValue* e = it.Next()) {
            // Passing the entry's mask as the initial mask with no bits to set or change hands it
            // over whole. The struct was just created and is held by this block alone, so no
            // unsharing is needed.
            const HRESULT hr = ops->setValueAndMask(s, e->m_key, e->m_value, e->m_mask, 0, 0);
            VLTASSERT_TL(SUCCEEDED(hr), "SUCCEEDED(hr)", kLineDescribeEntry);
        }
        return S_OK;
    }
    ReleaseContent();
    if (n > 0) {
        // Sized for all entries at once, so the loop below need not grow the table step by step.
        KyrVltBaseOrderedOSet set(KyrVltKVManager::Get(), static_cast<unsigned int>(n));
        static_cast<KyrVltBaseOrderedOSet&>(m_value_set) = std::move(set);
    }
    while (const KyrVltKeyValue* e = it.Next()) {
        // The block is plain by now, so this takes the table branch. The mask survives unchanged:
        // (m & ~0) | 0 = m.
        const HRESULT hr = SetValueAndMask(e->m_key, e->m_value, e->m_mask, 0, 0);
        VLTASSERT_TL(SUCCEEDED(hr), "SUCCEEDED(hr)", kLineUndescribeEntry);
    }
    return S_OK;
}

// --- equality and order ------------------------------------------------------------

bool KyrVltKeyValueBlock::Equals(const KyrVltKeyValueBlock& other) const
{
    // The same word means the same struct or table, or two empty blocks, so no entry has to be
    // looked at.
    if (m_value_set.Word() == other.m_value_set.Word()) return true;
    if (!IsDescribed() && !other.IsDescribed())
        return m_value_set.IsEqual(other.m_value_set, KyrVltKVManager::Get(), &CompareEntryValues) != 0;
    // Once the sizes agree, checking in one direction is enough: keys are unique, so if each entry
    // here is matched there, the other block has none left over. This path also handles a plain
    // block against a described one.
    if (Size() != other.Size()) return false;
    KyrVltIter<const KyrVltKeyValue> it = ConstIterator();
    while (const KyrVltKeyValue* e = it.Next()) {
        KyrVltAny value;
        unsigned int mask = 0;
        if (FAILED(other.GetValueAndMask(e->m_key, value, mask))) return false;
        if (KyrVltAny::Compare(e->m_value, value) != 0 || mask != e->m_mask) return false;
    }
    return true;
}

int KyrVltKeyValueBlock::Compare(const KyrVltKeyValueBlock& other) const
{
    const int na = Size(), nb = other.Size();
    // Size decides first: a block of 2 entries sorts before one of 3 whatever their keys are.
    if (na != nb) return na < nb ? -1 : 1;
    // The sizes are equal at this point, so na being 0 means both are empty.
    if (na == 0 || m_value_set.Word() == other.m_value_set.Word()) return 0;
    SortedEntries a, b;
    // Memory ran short: no order of the entries can be told.
    if (!a.Fill(*this, IsDescribed()) || !b.Fill(other, other.IsDescribed())) return 0;
    const std::vector<const KyrVltKeyValue*>& pa = a.Pointers();
    const std::vector<const KyrVltKeyValue*>& pb = b.Pointers();
    size_t i = 0;
    int icur = static_cast<int>(pa.size()) - static_cast<int>(pb.size());
    for (; i < pa.size() && i < pb.size(); ++i) {
        // Both lists are sorted, so the first differing pair decides, and the order in which
        // entries were inserted has no influence.
        const int c = CompareSorted(pa[i], pb[i]);
        if (c != 0) return c;
    }
    VLTASSERT_TL(icur == 0, "icur == 0", kLineCompare);
    // Non-zero only if an iterator yielded a different number of entries than Size reported; the
    // shorter list then sorts first.
    return icur < 0 ? -1 : (icur > 0 ? 1 : 0);
}
