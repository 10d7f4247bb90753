// The iterators of the maps built on sets: hash maps (hash sets of pair
// cells) and insertion-ordered maps (ordered sets of inline couples). Both
// walk a set iterator whose elements are the cells; the value lies at a fixed
// offset in each.
#include "KyrVltAssert.h"
#include "KyrVltBaseMap.h"
#include "KyrVltBaseOrderedOSet.h"
#include "KyrVltBaseSet.h"
#include "KyrVltManagers.h"

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltHMap";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineCursor = 56;
constexpr int kLineCursorNext = 62;

namespace {

// A map iterator context over a set iterator of cells (taken over with its
// reference): Key is the cell, Value the cell plus the value offset.
class CellMapIterator final : public KyrVltMapIterContext
{
public:
    CellMapIterator(KyrVltBaseIter* cells, uint64_t valueOffset) noexcept
        : m_cells(cells), m_cur(nullptr), m_valueOffset(valueOffset)
    {
    }
    ~CellMapIterator() override { m_cells->Release(); }

    bool Next() override
    {
        m_cur = m_cells->Next();
        return m_cur != nullptr;
    }
    void* Value() override
    {
        if (!VLTASSERT_TL(m_cur, "cur", kLineCursor)) return nullptr;
        return static_cast<char*>(m_cur) + m_valueOffset;
    }
    void* Key() override
    {
        if (!VLTASSERT_TL(m_cur, "cur", kLineCursorNext)) return nullptr;
        return m_cur;
    }

private:
    KyrVltBaseIter* m_cells;
    void* m_cur;
    uint64_t m_valueOffset;
};

// The elements of a set iterator of cells moved by an offset, with its Size.
class CellOffsetIterator final : public KyrVltBaseIter
{
public:
    CellOffsetIterator(KyrVltBaseIter* cells, uint64_t offset) noexcept : m_setIter(cells), m_offset(offset)
    {
    }
    ~CellOffsetIterator() override { m_setIter->Release(); }

    void* Next() override
    {
        void* cell = m_setIter->Next();
        return cell ? static_cast<char*>(cell) + m_offset : nullptr;
    }
    int Size() override { return m_setIter->Size(); }
    KyrVltBaseIter* Clone() override
    {
        KyrVltBaseIter* cells = m_setIter->Clone();
        if (cells == nullptr) return nullptr;
        KyrVltBaseIter* clone = new CellOffsetIterator(cells, m_offset);
        if (clone == nullptr) cells->Release();
        return clone;
    }

private:
    KyrVltBaseIter* m_setIter;
    uint64_t m_offset;
};

KyrVltMapIterContext* OverCells(KyrVltBaseIter* cells, uint64_t valueOffset)
{
    if (cells == nullptr) return nullptr;
    KyrVltMapIterContext* ctx = new CellMapIterator(cells, valueOffset);
    if (ctx == nullptr) cells->Release();
    return KyrVltCheckNew(ctx);
}

} // namespace

KyrVltMapIterContext* KyrVltBaseSet::MapIterator(const KyrVltPairCollecManager& m) const
{
    if (IsEmpty()) return nullptr;
    return OverCells(Iterator(m), m.ValueOffset());
}

KyrVltBaseIter* KyrVltBaseSet::MapBaseIterator(const KyrVltPairCollecManager& m, uint64_t offset) const
{
    if (IsEmpty()) return nullptr;
    KyrVltBaseIter* cells = Iterator(m);
    if (!_KyrVltAssert(cells != nullptr, "AssertionFailed:m_setIter",
                       "KyrVltKernel.m/LocalInterfaces/KyrVltObjectHashIter", 19))
        return nullptr;
    KyrVltBaseIter* iter = new CellOffsetIterator(cells, offset);
    if (iter == nullptr) cells->Release();
    return KyrVltCheckNew(iter);
}

KyrVltMapIterContext* KyrVltCoupleMapIterator(const KyrVltBaseOrderedOSet& set,
                                              const KyrVltCoupleCollecManager& m)
{
    return OverCells(set.ConstIterator(m), m.ValueOffset());
}
