// Vectors of counted interface pointers in their three states (empty, single,
// tuple), and vectors as items.
#include "KyrVltBaseVector.h"

#include "KyrVltAssert.h"
#include "KyrVltManagers.h"

#include <algorithm>
#include <cstring>

// Keeps a list of counted interface pointers in a single word, val: 0 is empty, a word with its
// low bit set is one tagged pointer, and another word points to a counted tuple that several
// vectors may share. Operations first branch on that state; changes to a tuple go through a tuple
// call that returns the tuple to keep, which StoreTuple puts back into val. A stored pointer that
// is not null carries one reference, so much of the code is about when that reference is added,
// moved or dropped. The end of the code lets vectors themselves be items of a collection.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltVector";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineMutateNull = 106;
constexpr int kLineMutateSingle = 108;
constexpr int kLineGetItemSingle = 116;
constexpr int kLineGetItemEmpty = 122;
constexpr int kLineSetItemSingle = 142;
constexpr int kLineSetItemEmpty = 150;
constexpr int kLineInsertAtEmpty = 216;
constexpr int kLineInsertAtSingle = 221;
constexpr int kLineRemoveSingle = 256;
constexpr int kLineRemoveEmpty = 269;
constexpr int kLineFixSize = 317;
constexpr int kLineSetByIterator = 490;
constexpr int kLineIsolate = 603;

namespace {
const char kIndexOutOfRange[] = "index %d is out of range [0,%d[";

inline void AddRefOf(IUnknown* p) noexcept
{
    if (p) p->AddRef();
}
inline void ReleaseOf(IUnknown* p) noexcept
{
    if (p) p->Release();
}
inline IUnknown** ItemsOf(KyrVltBaseTuple* t) noexcept
{
    return static_cast<IUnknown**>(t->_GetArray());
}
} // namespace

// Takes the word rather than reading val, so that a caller can install the new content first and
// release the old afterwards; a Release may run foreign code that looks at this vector. The tag is
// masked off a single: a null single is the word 1, which becomes a null pointer and is skipped.
void KyrVltBaseVector::ReleaseWord(uintptr_t word) noexcept
{
    if (word == 0) return;
    if (word & 1u)
        ReleaseOf(reinterpret_cast<IUnknown*>(word & ~uintptr_t(1)));
    else
        reinterpret_cast<KyrVltBaseTuple*>(word)->_DecrementCRef(manager());
}

// Makes a tuple of the given size whose first count items are the words; the rest stay null. The
// references move in uncounted, so the caller must add one for a word it did not already own, and
// must not release those that moved. After a null result nothing has moved. count must not exceed
// size.
KyrVltBaseTuple* KyrVltBaseVector::TupleOf(int size, int room, const IUnknown* const* words, int count)
{
    KyrVltBaseTuple* t = KyrVltBaseTuple::_Create(size, room, manager());
    if (t->IsSharedEmpty() || t->Size() < count) {
        // The allocation failed (reported).
        t->_DecrementCRef(manager());
        return nullptr;
    }
    // The default items are null: the words are written over them raw, so
    // their references move into the tuple with no count change.
    std::memcpy(t->_GetArray(), words, static_cast<size_t>(count) * sizeof(IUnknown*));
    return t;
}

// Turns a tuple with one item back into the single state: [A, B] without B becomes the single A. A
// tuple of size 0 is left alone, as it may be kept for its room.
void KyrVltBaseVector::Normalise() noexcept
{
    if (!IsTupleWord()) return;
    KyrVltBaseTuple* t = AsTuple();
    if (t->Size() != 1) return;
    IUnknown* p = ItemsOf(t)[0];
    // Counted before the tuple is dropped, because the tuple may hold the last reference to the
    // item.
    AddRefOf(p);
    t->_DecrementCRef(manager());
    val = SingleWord(p);
}

// --- reading ---------------------------------------------------------------

IUnknown* KyrVltBaseVector::GetItemSlow(int i) const
{
    // The pointer returned from here on is borrowed: no reference is added, so a caller that keeps
    // it must count it. A bad index is reported and gives null, which is also what a stored null
    // item gives.
    if (val == 0) {
        _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineGetItemEmpty, kIndexOutOfRange, i, 0);
        return nullptr;
    }
    if (IsSingle()) {
        if (i == 0) return AsSingle();
        _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineGetItemSingle, kIndexOutOfRange, i, 1);
        return nullptr;
    }
    // _Get returns the address of the slot, not the item, and that address can be null.
    const void* p = AsTuple()->_Get(i);
    return p ? *static_cast<IUnknown* const*>(p) : nullptr;
}

// Finds the first slot holding the same pointer; the objects are not asked whether they are equal.
// A null item can be found as well, since slots may hold null.
int KyrVltBaseVector::_Locate(IUnknown* item) const noexcept
{
    if (val == 0) return -1;
    if (IsSingle()) return AsSingle() == item ? 0 : -1;
    int size = 0;
    IUnknown* const* items = static_cast<IUnknown* const*>(AsTuple()->GetInfos(size));
    for (int k = 0; k < size; ++k)
        if (items[k] == item) return k;
    return -1;
}

// Gives the three states one shape, an array and its size. A single has no array, only a tagged
// word, so its plain pointer is written to the caller's slot, which must live as long as items is
// used. Nothing is counted: the view is good only while the vector does not change.
void KyrVltBaseVector::GetRawInfos(IUnknown** singleSlot, int& size, IUnknown* const*& items) const noexcept
{
    if (val == 0) {
        size = 0;
        items = nullptr;
    } else if (IsSingle()) {
        *singleSlot = AsSingle();
        size = 1;
        items = singleSlot;
    } else {
        items = static_cast<IUnknown* const*>(AsTuple()->GetInfos(size));
    }
}

int KyrVltBaseVector::_Compare(const KyrVltBaseVector& other) const noexcept
{
    // Equal words mean the same tuple or the same single, so there is nothing to compare.
    if (val == other.val) return 0;
    IUnknown* slotA = nullptr;
    IUnknown* slotB = nullptr;
    int sizeA = 0, sizeB = 0;
    IUnknown* const* a = nullptr;
    IUnknown* const* b = nullptr;
    GetRawInfos(&slotA, sizeA, a);
    other.GetRawInfos(&slotB, sizeB, b);
    const int common = std::min(sizeA, sizeB);
    for (int k = 0; k < common; ++k) {
        // Compared as integers, because the order of pointers to unrelated objects is not
        // specified by the language. The result is thus an order of addresses, good within one run
        // of the process only.
        const uintptr_t x = reinterpret_cast<uintptr_t>(a[k]), y = reinterpret_cast<uintptr_t>(b[k]);
        if (x != y) return x < y ? -1 : 1;
    }
    // With a common start the shorter one comes first: [A] against [A, B] gives 1 - 2 = -1.
    return sizeA - sizeB;
}

KyrVltBaseIter* KyrVltBaseVector::Iterator(const KyrVltCollecManager& mgr) const
{
    // An empty vector gives null instead of an iterator, so callers have to allow for it.
    if (val == 0) return nullptr;
    if (IsSingle()) return KyrVltBaseIter::SingleItemIter(AsSingle(), mgr);
    return KyrVltBaseIter::TuplePointerIter(AsTuple(), mgr);
}

// --- storing ---------------------------------------------------------------

void KyrVltBaseVector::_SetItem(int i, IUnknown* item)
{
    if (IsSingle()) {
        if (i != 0) {
            _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineSetItemSingle, kIndexOutOfRange, i, 1);
            return;
        }
        IUnknown* old = AsSingle();
        // The new item is counted before the old one is released: if both are the same object, the
        // other order could destroy it.
        AddRefOf(item);
        val = SingleWord(item);
        ReleaseOf(old);
        return;
    }
    if (val == 0) {
        _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineSetItemEmpty, kIndexOutOfRange, i, 0);
        return;
    }
    // The result may be a different tuple, for instance when the old one is shared, so it has to
    // be stored back.
    StoreTuple(AsTuple()->_Set(i, &item, 1, manager()));
}

// With addRef false the caller hands over its own reference, and the vector must use it up on
// every path, even when the append fails. With addRef true the caller keeps its reference and the
// vector adds one.
void KyrVltBaseVector::AppendSlow(IUnknown* item, int hint, bool addRef)
{
    if (val == 0) {
        if (addRef) AddRefOf(item);
        val = SingleWord(item);
        return;
    }
    if (IsSingle()) {
        // The single's reference moves into the tuple; the new item gets its own.
        const IUnknown* words[2] = {AsSingle(), item};
        // hint is the room wanted: with hint 8 the tuple starts with 2 items and room for 8, and a
        // hint below 2 counts as 2.
        KyrVltBaseTuple* t = TupleOf(2, std::max(hint, 2), words, 2);
        if (t == nullptr) {
            if (!addRef) ReleaseOf(item);
            return;
        }
        // Counted only once the tuple exists, so that a failure has nothing to undo.
        if (addRef) AddRefOf(item);
        val = reinterpret_cast<uintptr_t>(t);
        return;
    }
    StoreTuple(AsTuple()->_QuickAppend(&item, hint, manager()));
    // The tuple has added a reference of its own, so the one handed over is surplus.
    if (!addRef) ReleaseOf(item);
}

void KyrVltBaseVector::_Steal(IUnknown* item, int hint)
{
    AppendSlow(item, hint, false);
}

void KyrVltBaseVector::_Append(const KyrVltBaseVector& other)
{
    const int n = other.Size();
    if (n == 0) return;
    if (n == 1) {
        // Read the item first: other may be this vector.
        _QuickAppend(other._TryGetItem(0), 0);
        return;
    }
    // More than one item is possible only in the tuple state, so other is known to hold a tuple
    // here.
    KyrVltBaseTuple* source = other.AsTuple();
    if (val == 0) {
        // An empty vector shares the tuple of the other instead of copying its items; the added
        // count keeps the tuple alive for both.
        source->IncrementCRef();
        val = reinterpret_cast<uintptr_t>(source);
        return;
    }
    if (IsTupleWord()) {
        StoreTuple(AsTuple()->_Append(source, manager()));
        return;
    }
    const IUnknown* words[1] = {AsSingle()};
    // Room for 1 + n items is asked for at once, so that the append below need not grow the tuple
    // again.
    KyrVltBaseTuple* t = TupleOf(1, 1 + n, words, 1);
    if (t == nullptr) return;
    // The reference of the single now belongs to the tuple, so the word is replaced without a
    // release.
    val = reinterpret_cast<uintptr_t>(t);
    StoreTuple(t->_Append(source, manager()));
}

void KyrVltBaseVector::_InsertAt(int i, IUnknown* item)
{
    if (val == 0) {
        if (i != 0) {
            _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineInsertAtEmpty, kIndexOutOfRange, i, 0);
            return;
        }
        _QuickAppend(item, 0);
        return;
    }
    if (IsSingle()) {
        // An insertion may also go right behind the last item, so 1 is valid for a single: B at 0
        // into [A] gives [B, A], at 1 it gives [A, B].
        if (i != 0 && i != 1) {
            _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineInsertAtSingle, kIndexOutOfRange, i, 1);
            return;
        }
        const IUnknown* words[2] = {i == 0 ? item : AsSingle(), i == 0 ? AsSingle() : item};
        KyrVltBaseTuple* t = TupleOf(2, 2, words, 2);
        if (t == nullptr) return;
        // Only the new item is counted; the reference of the old single moved into the tuple.
        AddRefOf(item);
        val = reinterpret_cast<uintptr_t>(t);
        return;
    }
    StoreTuple(AsTuple()->_Insert(i, &item, manager()));
}

// --- removing --------------------------------------------------------------

void KyrVltBaseVector::RemovePosition(int i)
{
    if (IsSingle()) {
        if (i != 0) {
            _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineRemoveSingle, kIndexOutOfRange, i, 1);
            return;
        }
        RemoveAll();
        return;
    }
    if (val == 0) {
        _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineRemoveEmpty, kIndexOutOfRange, i, 0);
        return;
    }
    StoreTuple(AsTuple()->_Remove(i, 1, false, manager()));
    // Two items may have become one, which is kept as a single.
    Normalise();
}

// Removes the first occurrence only and returns the index it had, or -1 when the item is absent.
int KyrVltBaseVector::_RemoveValue(IUnknown* item)
{
    const int i = _Locate(item);
    if (i >= 0) RemovePosition(i);
    return i;
}

// When room is kept, a tuple of size 0 can stay in val. Code that asks whether a vector has items
// must therefore go by its size and not by val != 0.
void KyrVltBaseVector::RemoveAll(bool keepRoom)
{
    if (keepRoom && IsTupleWord()) {
        StoreTuple(AsTuple()->_RemoveAll(true, manager()));
        return;
    }
    RemoveAll();
}

void KyrVltBaseVector::PackNull()
{
    if (val == 0) return;
    if (IsSingle()) {
        // A null single holds no reference, so the word can be cleared without a release.
        if (AsSingle() == nullptr) val = 0;
        return;
    }
    IUnknown* null = nullptr;
    StoreTuple(AsTuple()->_RemoveValue(&null, manager()));
    Normalise();
}

// Sets the exact size: new places are null, surplus items are dropped from the end. Growing the
// single [A] to 3 gives [A, null, null].
void KyrVltBaseVector::FixSize(int n)
{
    if (!VLTASSERT(n >= 0)) return;
    if (n == 0) {
        RemoveAll();
        return;
    }
    if (IsSingle()) {
        // A single asked for size 1 already has it: this is reported and nothing changes.
        if (!VLTASSERT_TL(n != 1, "!DATA_IS_A_SINGLE(val)", kLineFixSize)) return;
        const IUnknown* words[1] = {AsSingle()};
        KyrVltBaseTuple* t = TupleOf(n, n, words, 1);
        if (t) val = reinterpret_cast<uintptr_t>(t);
        return;
    }
    if (val == 0) {
        // One null item is a tagged word, different from 0, so the vector has size 1 and is not
        // empty.
        if (n == 1)
            val = SingleWord(nullptr);
        else
            StoreTuple(KyrVltBaseTuple::_Create(n, 0, manager()));
        return;
    }
    // A tuple kept for its room holds nothing worth resizing; the single state takes its place.
    if (n == 1 && AsTuple()->Size() == 0) {
        RemoveAll();
        val = SingleWord(nullptr);
        return;
    }
    StoreTuple(AsTuple()->_Resize(n, manager()));
    if (n == 1) Normalise();
}

void KyrVltBaseVector::Reserve(int n)
{
    // Room exists only in a tuple, so a request on a single is dropped; its next append makes the
    // tuple.
    if (n <= 1 || IsSingle()) return;
    if (val == 0)
        StoreTuple(KyrVltBaseTuple::_Create(0, n, manager()));
    else
        StoreTuple(AsTuple()->_Reserve(n, manager()));
}

// --- reordering ------------------------------------------------------------

void KyrVltBaseVector::Reverse()
{
    if (IsTupleWord()) StoreTuple(AsTuple()->_Reverse(manager()));
}

void KyrVltBaseVector::_Sort(KyrVltItemCompareFunction compare)
{
    if (IsTupleWord()) StoreTuple(AsTuple()->_Sort(compare, nullptr, nullptr, manager()));
}

namespace {
// Swaps the raw words without counting: the array holds the same pointers before and after.
void ExchangeWords(void*, void* a, void* b)
{
    void* t = *static_cast<void**>(a);
    *static_cast<void**>(a) = *static_cast<void**>(b);
    *static_cast<void**>(b) = t;
}
// The context is the address of a function pointer. If that function is null the addresses decide,
// and the two comparisons give -1, 0 or 1, where a subtraction could overflow the int. The
// function may be given null items.
int PointerOrder(void* context, const void* a, const void* b)
{
    IUnknown* x = *static_cast<IUnknown* const*>(a);
    IUnknown* y = *static_cast<IUnknown* const*>(b);
    if (KyrVltPtrCompareFunction compare = *static_cast<KyrVltPtrCompareFunction*>(context))
        return compare(x, y);
    const uintptr_t u = reinterpret_cast<uintptr_t>(x), v = reinterpret_cast<uintptr_t>(y);
    return (u > v) - (u < v);
}
} // namespace

void KyrVltBaseVector::_Sort(KyrVltPtrCompareFunction compare)
{
    if (!IsTupleWord()) return;
    // The sort below works in place, so the tuple must first be this vector's own; otherwise other
    // vectors sharing it would be reordered too.
    StoreTuple(AsTuple()->_Mutate(0, manager()));
    // Checked again, because after the store the vector may no longer hold a tuple.
    if (!IsTupleWord()) return;
    int size = 0;
    void* items = AsTuple()->GetInfos(size);
    KyrVltQuickSort(items, size, static_cast<int>(sizeof(void*)), nullptr, &ExchangeWords, &compare,
                    &PointerOrder);
}

// --- building --------------------------------------------------------------

void KyrVltBaseVector::_BuildFromCArray(IUnknown* const* items, int n)
{
    if (!VLTASSERT(n >= 0 && (n == 0 || items != nullptr))) return;
    // The new content is made before the old is released: items may lie in it.
    uintptr_t word = 0;
    if (n == 1) {
        AddRefOf(items[0]);
        word = SingleWord(items[0]);
    } else if (n > 1) {
        KyrVltBaseTuple* t = KyrVltBaseTuple::_Create(n, items, manager());
        // The shared empty tuple stands for a failed allocation here; val has not been touched, so
        // the old content stays.
        if (t->IsSharedEmpty()) return;
        word = reinterpret_cast<uintptr_t>(t);
    }
    // Releasing comes last, when the vector is already in its new state.
    const uintptr_t old = val;
    val = word;
    ReleaseWord(old);
}

// Shares the content of other: a tuple gets one more count and no item is copied. The word is read
// and counted before the old content is released, because that release may destroy other itself,
// for example when other lives in an object this vector kept alive.
void KyrVltBaseVector::SetVector(const KyrVltBaseVector& other) noexcept
{
    if (val == other.val) return;
    const uintptr_t word = other.val;
    if (word & 1u)
        AddRefOf(other.AsSingle());
    else if (word != 0)
        other.AsTuple()->IncrementCRef();
    const uintptr_t old = val;
    val = word;
    ReleaseWord(old);
}

void KyrVltBaseVector::SetTuple(const KyrVltBaseTuple* tuple)
{
    if (tuple == nullptr) {
        RemoveAll();
        return;
    }
    // Counted before the old word is released, as it may be the very tuple this vector holds.
    tuple->IncrementCRef();
    const uintptr_t old = val;
    // The shared empty tuple is stored as 0, the usual form of an empty vector.
    val = tuple->IsSharedEmpty() ? 0 : reinterpret_cast<uintptr_t>(tuple);
    ReleaseWord(old);
}

void KyrVltBaseVector::SetByIterator(KyrVltBaseIterVar iter)
{
    RemoveAll();
    if (iter.IsEmpty()) return;
    // The announced size is used to plan the storage and is not relied on: both loops run until
    // nextItem returns null.
    const int announced = iter.Size();
    if (announced <= 1) {
        while (IUnknown* p = static_cast<IUnknown*>(iter.nextItem()))
            _QuickAppend(p, 0);
        return;
    }
    // Starts with announced null items that are then overwritten, which avoids growing the tuple
    // at each step.
    StoreTuple(KyrVltBaseTuple::_Create(announced, 0, manager()));
    if (val == 0) return;
    int pos = 0;
    while (IUnknown* tmp = static_cast<IUnknown*>(iter.nextItem())) {
        // Read again in each round, because storing an item may have replaced the tuple.
        KyrVltBaseTuple* tuple = AsTuple();
        if (pos < tuple->Size()) {
            StoreTuple(tuple->_Set(pos++, &tmp, 1, manager()));
            tuple = AsTuple();
            VLTASSERT_TL(tmp == *static_cast<IUnknown* const*>(tuple->_Get(pos - 1)),
                         "tmp == tuple->Get(pos - 1)", kLineSetByIterator);
        } else {
            // More than announced: append rather than write past the end.
            StoreTuple(tuple->_QuickAppend(&tmp, 0, manager()));
            ++pos;
        }
    }
    // Fewer than announced (null items are skipped): no trailing nulls.
    if (pos < announced) FixSize(pos);
}

// Meant for the tuple state only: an empty vector or a single is reported and left unchanged.
void KyrVltBaseVector::_Mutate(int extra)
{
    if (!VLTASSERT_TL(val != 0, "val.u_tuple", kLineMutateNull)) return;
    if (!VLTASSERT_TL(!IsSingle(), "val.u_tuple", kLineMutateSingle)) return;
    StoreTuple(AsTuple()->_Mutate(extra, manager()));
}

int KyrVltBaseVector::Isolate()
{
    VLTASSERT_TL(0, "0", kLineIsolate);
    return 0;
}

// ---------------------------------------------------------------------------
// Vectors as items.

namespace {
class KyrVltVectorCollecManager final : public KyrVltNoCompareManager
{
public:
    // The item size is one pointer, because a vector consists of its word alone.
    constexpr KyrVltVectorCollecManager() noexcept : KyrVltNoCompareManager(sizeof(void*)) {}

    // The target is raw memory, so the vectors are constructed in place and not assigned, which
    // would release whatever garbage lay there.
    void InitVect(void* dst, const void* src, unsigned int n) const override
    {
        KyrVltBaseVector* d = static_cast<KyrVltBaseVector*>(dst);
        const KyrVltBaseVector* s = static_cast<const KyrVltBaseVector*>(src);
        for (unsigned int k = 0; k < n; ++k)
            ::new (static_cast<void*>(d + k)) KyrVltBaseVector(s[k]);
    }
    void InitVect(void* dst, unsigned int n) const override
    {
        KyrVltBaseVector* d = static_cast<KyrVltBaseVector*>(dst);
        for (unsigned int k = 0; k < n; ++k)
            ::new (static_cast<void*>(d + k)) KyrVltBaseVector();
    }
    void SetVect(void* dst, const void* src, unsigned int n) const override
    {
        KyrVltBaseVector* d = static_cast<KyrVltBaseVector*>(dst);
        const KyrVltBaseVector* s = static_cast<const KyrVltBaseVector*>(src);
        // The ranges may overlap, as when items shift inside one array. Moving two items one place
        // up, the last goes first: d[1] takes s[1] before d[0] overwrites that same slot. Moving
        // down runs forwards for the same reason.
        if (src <= dst) {
            for (unsigned int k = n; k-- > 0;)
                d[k].SetVector(s[k]);
        } else {
            for (unsigned int k = 0; k < n; ++k)
                d[k].SetVector(s[k]);
        }
    }
    void UnsetVect(void* dst, unsigned int n) const override
    {
        KyrVltBaseVector* d = static_cast<KyrVltBaseVector*>(dst);
        // Each vector drops its content and is left as 0, an empty vector that holds nothing more
        // to release.
        for (unsigned int k = 0; k < n; ++k)
            d[k].RemoveAll();
    }
};
} // namespace

const KyrVltCollecManager& vector_manager()
{
    // Built at compile time, so it can be used before the static constructors of other files have
    // run.
    static constinit const KyrVltVectorCollecManager s_manager{};
    return s_manager;
}
