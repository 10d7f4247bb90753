// Flat tables: rows of described key-value blocks under a primary key, with
// secondary indexes made on demand and a change log per key.
#include "KyrIVltFlatTable.h"

#include "KyrVltAssert.h"
#include "KyrVltResult.h"

#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <vector>

// Holds rows in a hash map by key and files the same rows in one hash multimap per set of
// looked-up columns. Insert and Delete do the work of the public row calls and keep m_rows,
// m_indexes and m_statuses in step; UpdateRow combines an untracked delete and insert, then writes
// the log entry itself. Lookups go through the primary map or an index that IndexOn fills when
// first asked. Results leave as snapshots. Keys must be in the form CanonicalCopy or ColumnValues
// gives when they reach a map, or equal keys may miss each other.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltFlatTable";

// Fixed values, one per check, handed to VLTASSERT_TL so that a report reads the same after the
// code around its check has moved.
constexpr int kLineLoggedDeletion = 141;
constexpr int kLineRowMade = 149;
constexpr int kLineInsertedOnce = 156;
constexpr int kLineRemovedOnce = 197;
constexpr int kLineDeletedRecorded = 211;
constexpr int kLineUpdateSet = 238;
constexpr int kLineUpdateReplace = 246;
constexpr int kLineUpdateDeleted = 262;
constexpr int kLineUpdateRecorded = 266;
constexpr int kLineIndexFill = 340;

namespace {

typedef KyrIVltFlatTable::RowModificationStatus Status;
static_assert(sizeof(Status) == 16, "a row status is 16 bytes");

// The hash of one key item, its extended kind left out: keys compare by the
// variant compare, which ignores it.
unsigned int ItemHash(const KyrVltAny& v) noexcept
{
    // Integer keys, the usual ones, hash inline; a kind always hashes one way.
    if (v.CheckType(vlt_int)) return KyrVlt::HashWord32(static_cast<uint32_t>(v.GetInteger()));
    if (v.CheckType(vlt_int64)) return KyrVlt::HashWord64(static_cast<uint64_t>(static_cast<long long>(v)));
    // Values without an extended kind are hashed as they are; others go through a copy with the
    // kind cleared. Keys that compare equal must hash alike, or the maps would not find them.
    if (v.ExtendedKindField() == vlt_void) return KyrVltAnyHash(v);
    KyrVltAny plain(v);
    plain.SetExtendedKind(vlt_void);
    return KyrVltAnyHash(plain);
}

// Keys and index values in their canonical form: the value itself for one
// column, the list of the values for several.
struct KeyHash
{
    int m_columns;
    size_t operator()(const KyrVltAny& key) const noexcept
    {
        // With one column the key is the value itself, so a list here is one item and not several
        // columns.
        if (m_columns == 1) return ItemHash(key);
        // Column order counts: item hashes 5 and 7 give 5 * 31 + 7 = 162, while 7 and 5 give 222.
        // Overflow wraps, as the arithmetic is unsigned.
        unsigned int h = 0;
        const int n = key.Size();
        for (int i = 1; i <= n; ++i)
            h = h * 31u + ItemHash(key.Get(i));
        return h;
    }
};

// A change to what counts as equal here needs a matching change in ItemHash.
bool ItemEqual(const KyrVltAny& a, const KyrVltAny& b) noexcept
{
    if (a.CheckType(vlt_int) && b.CheckType(vlt_int)) return a.GetInteger() == b.GetInteger();
    return KyrVltAny::Compare(a, b) == 0;
}

struct KeyEqual
{
    int m_columns;
    bool operator()(const KyrVltAny& a, const KyrVltAny& b) const noexcept
    {
        if (m_columns == 1) return ItemEqual(a, b);
        const int n = a.Size();
        // A key with too few or too many items is simply not found, and the loop below stays in
        // range for both lists.
        if (b.Size() != n) return false;
        for (int i = 1; i <= n; ++i)
            if (!ItemEqual(a.Get(i), b.Get(i))) return false;
        return true;
    }
};

// A caller's one-column key may come as a one-item list of the value.
KyrVltAny CanonicalCopy(const KyrVltAny& key, int columns)
{
    // Only a vlt_any list with exactly one item is unwrapped: a list holding 5 becomes 5, while an
    // empty list or a list of two comes back unchanged.
    if (columns == 1 && key.IsList() && key.Kind() == vlt_any && key.Size() == 1) return key.Get(1);
    return key;
}

typedef std::unordered_map<KyrVltAny, KyrVltKeyValueBlock, KeyHash, KeyEqual> PrimaryRows;
typedef std::unordered_multimap<KyrVltAny, KyrVltKeyValueBlock, KeyHash, KeyEqual> IndexRows;
typedef std::unordered_map<KyrVltAny, Status, KeyHash, KeyEqual> StatusMap;

// A multimap, because several rows may share the same values in these columns. Hash and equality
// take the column count of this index, which may differ from that of the table's key.
struct Index
{
    Index(const KyrVltArray<KyrVltKeyString>& columns, size_t hint)
        : m_columns(columns), m_rows(hint, KeyHash{columns.Size()}, KeyEqual{columns.Size()})
    {
    }
    KyrVltArray<KyrVltKeyString> m_columns;
    IndexRows m_rows;
};

// The values of the columns in a row, in the canonical form; a column the
// row lacks gives void (missing counts them).
KyrVltAny ColumnValues(const KyrVltKeyValueBlock& row, const KyrVltArray<KyrVltKeyString>& columns,
                       int* missing)
{
    const int n = columns.Size();
    KyrVltAny out;
    for (int i = 1; i <= n; ++i) {
        KyrVltAny v;
        unsigned int mask = 0;
        // The caller decides what a missing column means. Insert and UpdateRow pass a counter and
        // refuse the row; the index code passes null, so a row without the column is filed under
        // void.
        if (FAILED(row.GetValueAndMask(columns[i], v, mask)) && missing != nullptr) ++*missing;
        if (n == 1) return CanonicalCopy(v, 1);
        // Items are placed, not appended: a list value stays one item.
        if (i == 1) out.ConvertToListAny(n);
        out.Set(i, v);
    }
    return out;
}

// Names are compared by handle and in order, so (a, b) and (b, a) count as different column lists
// and get separate indexes.
bool SameColumns(const KyrVltArray<KyrVltKeyString>& a, const KyrVltArray<KyrVltKeyString>& b) noexcept
{
    if (a.Size() != b.Size()) return false;
    for (int i = 1; i <= a.Size(); ++i)
        if (a[i]._Handle() != b[i]._Handle()) return false;
    return true;
}

// The items of a snapshot, shared by clones, so the table may change while
// it runs. Rows come through one block of the iterator's own, re-pointed at
// each step: what a caller does to it stays with that iterator.
template <class T> class SnapshotIter final : public KyrVltBaseIter
{
public:
    explicit SnapshotIter(std::vector<T>&& items, size_t pos = 0) noexcept
        : m_items(std::move(items)), m_pos(pos)
    {
    }
    void* Next() override
    {
        if (m_pos >= m_items.size()) return nullptr;
        const T& item = m_items[m_pos++];
        // A block is handed out through m_current, so the pointer from one call shows another row
        // after the next; a caller that keeps a row must copy it. Other items are returned in
        // place and last as long as the iterator.
        if constexpr (std::is_same_v<T, KyrVltKeyValueBlock>) {
            m_current = item;
            return &m_current;
        } else {
            return const_cast<T*>(&item);
        }
    }
    // Counts the whole snapshot, whatever has been consumed: after two steps over five rows it
    // still gives 5.
    int Size() override { return static_cast<int>(m_items.size()); }
    KyrVltBaseIter* Clone() override
    {
        try {
            std::vector<T> copy(m_items);
            // The clone continues from the current position, not from the start, and then moves on
            // its own.
            return new SnapshotIter(std::move(copy), m_pos);
        } catch (const std::bad_alloc&) {
            _KyrVltCheckNewFailed();
            return nullptr;
        }
    }

private:
    std::vector<T> m_items;
    size_t m_pos;
    T m_current;
};

KyrVltIter<KyrVltKeyValueBlock> IterOver(std::vector<KyrVltKeyValueBlock>&& rows)
{
    if (rows.empty()) return KyrVltIter<KyrVltKeyValueBlock>();
    return KyrVltIter<KyrVltKeyValueBlock>(new SnapshotIter<KyrVltKeyValueBlock>(std::move(rows)));
}

class KyrVltFlatTable final : public KyrIVltFlatTable
{
public:
    KyrVltFlatTable(const KyrVltStructDescription* description,
                    const KyrVltArray<KyrVltKeyString>& keyColumns)
        : m_description(const_cast<KyrVltStructDescription*>(description)), m_keyColumns(keyColumns),
          m_n(keyColumns.Size()), m_rows(1, KeyHash{m_n}, KeyEqual{m_n}),
          m_statuses(1, KeyHash{m_n}, KeyEqual{m_n})
    {
    }
    ~KyrVltFlatTable() override { RemoveAllRows(); }

    unsigned int GetRowCount() const override { return static_cast<unsigned int>(m_rows.size()); }

    HRESULT GetRow(const KyrVltAny& key, KyrVltKeyValueBlock& row) const override
    {
        const KyrVltKeyValueBlock* found = Find(key);
        if (found == nullptr) return VLT_E_KEY_NOT_FOUND;
        row = *found;
        return S_OK;
    }

    // The order is that of the hash map: it need not follow insertion and may change as the table
    // grows.
    KyrVltIter<KyrVltKeyValueBlock> RowIterator() const override
    {
        if (m_rows.empty()) return KyrVltIter<KyrVltKeyValueBlock>();
        try {
            std::vector<KyrVltKeyValueBlock> rows;
            rows.reserve(m_rows.size());
            for (const auto& [key, row] : m_rows)
                rows.push_back(row);
            return IterOver(std::move(rows));
        } catch (const std::bad_alloc&) {
            _KyrVltCheckNewFailed();
            return KyrVltIter<KyrVltKeyValueBlock>();
        }
    }

    // Not const, since a lookup on new columns adds an index to the table.
    KyrVltIter<KyrVltKeyValueBlock> Lookup(const KyrVltArray<KyrVltKeyString>& columns,
                                           const KyrVltAny& values) override
    {
        if (columns.Size() != values.Size()) return KyrVltIter<KyrVltKeyValueBlock>();
        return LookupCanonical(columns, columns.Size() == 1 ? CanonicalCopy(values, 1) : values);
    }

    KyrVltIter<KyrVltKeyValueBlock> Lookup(const KyrVltKeyString& column, const KyrVltAny& value) override
    {
        // An index that exists already is found without a column list.
        for (std::unique_ptr<Index>& index : m_indexes)
            if (index->m_columns.Size() == 1 && index->m_columns[1]._Handle() == column._Handle())
                return RowsOf(*index, value.IsList() ? CanonicalCopy(value, 1) : value);
        // A one-column key comes this way each time: LookupCanonical answers it from m_rows, so no
        // index is ever made on it.
        KyrVltArray<KyrVltKeyString> columns;
        columns.Append(column);
        return LookupCanonical(columns, CanonicalCopy(value, 1));
    }

    HRESULT InsertRowUntracked(const KyrVltKeyValueBlock& row) override { return Insert(row, false); }
    HRESULT DeleteRowUntracked(const KyrVltAny& key) override { return Delete(key, false); }
    HRESULT InsertRow(const KyrVltKeyValueBlock& row) override { return Insert(row, true); }
    HRESULT DeleteRow(const KyrVltAny& key) override { return Delete(key, true); }

    HRESULT UpdateRow(const KyrVltKeyValueBlock& row) override
    {
        int missing = 0;
        const KyrVltAny key = ColumnValues(row, m_keyColumns, &missing);
        // The key columns choose the row to change, so all of them must be present, and an update
        // cannot move a row to another key.
        if (missing != 0) return E_INVALIDARG;
        // Starts as the stored row, so columns absent from the given row keep their values.
        KyrVltKeyValueBlock working;
        HRESULT hr = GetRow(key, working);
        if (FAILED(hr)) return hr;
        Status status;
        // Read before the row is replaced, because DeleteRowUntracked erases the log entry. For a
        // row without an entry the result is S_FALSE, a success code, with Type set to NoChange.
        hr = GetRowStatus(key, status);
        if (FAILED(hr)) return hr;
        Status changed;
        KyrVltIter<const KyrVltKeyValue> it = row.ConstIterator();
        try {
            while (const KyrVltKeyValue* e = it.Next()) {
                if (IsKeyColumn(e->m_key)) continue;
                hr = working.SetValueAndMask(e->m_key, e->m_value, e->m_mask, 3);
                if (!VLTASSERT_TL(SUCCEEDED(hr), "SUCCEEDED(hr)", kLineUpdateSet)) return hr;
                // A column counts as changed when the caller supplies it, even if the new value
                // equals the old one.
                changed.m_columns.InsertItem(e->m_key);
            }
        } catch (const std::bad_alloc&) {
            _KyrVltCheckNewFailed();
            return E_OUTOFMEMORY;
        }
        // The row is replaced whole, so every index sees its new values.
        const HRESULT del = DeleteRowUntracked(key);
        // Insert refuses a key that is still live, so the delete has to come first.
        const HRESULT ins = InsertRowUntracked(working);
        if (!VLTASSERT_TL(SUCCEEDED(del) && SUCCEEDED(ins), "SUCCEEDED(hr)", kLineUpdateReplace))
            return FAILED(ins) ? ins : del;
        // The new status joins the old one with this change. An unlogged row updated in b becomes
        // Modified with {b}, and a later update of c makes that {b, c}. An Inserted row stays
        // Inserted without columns, since the whole row is new.
        switch (status.Type) {
        case NoChange:
            status.Type = Modified;
            status.m_columns = changed.m_columns;
            break;
        case Inserted:
            status.m_columns.RemoveAll();
            break;
        case Modified: {
            KyrVltIter<const KyrVltKeyString> c = changed.m_columns.ConstIterator();
            while (const KyrVltKeyString* k = c.Next())
                status.m_columns.InsertItem(*k);
            break;
        }
        // A live row is not logged as Deleted: Insert either refuses such a key or turns its entry
        // into Modified.
        default:
            VLTASSERT_TL(false, "false", kLineUpdateDeleted);
            return E_UNEXPECTED;
        }
        try {
            // No earlier entry can be in the way: the untracked delete dropped it and the
            // untracked insert writes none.
            const bool inserted = m_statuses.emplace(key, status).second;
            VLTASSERT_TL(inserted, "inserted", kLineUpdateRecorded);
        } catch (const std::bad_alloc&) {
            _KyrVltCheckNewFailed();
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    void RemoveAllRows() override
    {
        m_indexes.clear();
        m_rows.clear();
        // clear may keep the bucket array; rehash(0) lets it shrink.
        m_rows.rehash(0);
        ClearAllStatuses();
    }

    HRESULT GetRowStatus(const KyrVltAny& key, Status& status) const override
    {
        const KyrVltAny canonical = CanonicalCopy(key, m_n);
        auto it = m_statuses.find(canonical);
        // The log is asked before the rows, so a deleted key still answers S_OK with Deleted
        // although its row is gone. Only a key found in neither map gives VLT_E_KEY_NOT_FOUND.
        if (it != m_statuses.end()) {
            status.Type = it->second.Type;
            status.m_columns = it->second.m_columns;
            return S_OK;
        }
        if (m_rows.find(canonical) == m_rows.end()) return VLT_E_KEY_NOT_FOUND;
        status.Type = NoChange;
        status.m_columns.RemoveAll();
        return S_FALSE;
    }

    // The keys of deleted rows are included, so GetRow may find nothing for a key met here.
    KyrVltIter<const KyrVltAny> ChangedRowIterator() const override
    {
        if (m_statuses.empty()) return KyrVltIter<const KyrVltAny>();
        try {
            std::vector<KyrVltAny> keys;
            keys.reserve(m_statuses.size());
            for (const auto& [key, status] : m_statuses)
                keys.push_back(key);
            return KyrVltIter<const KyrVltAny>(new SnapshotIter<KyrVltAny>(std::move(keys)));
        } catch (const std::bad_alloc&) {
            _KyrVltCheckNewFailed();
            return KyrVltIter<const KyrVltAny>();
        }
    }

    void ClearAllStatuses() override
    {
        m_statuses.clear();
        m_statuses.rehash(0);
    }

    // Forgets the change and leaves the row alone. Clearing a Deleted entry also lets
    // InsertRowUntracked use that key again.
    HRESULT ClearRowStatus(const KyrVltAny& key) override
    {
        const KyrVltAny canonical = CanonicalCopy(key, m_n);
        if (m_statuses.erase(canonical) != 0) return S_OK;
        return m_rows.find(canonical) != m_rows.end() ? S_FALSE : VLT_E_KEY_NOT_FOUND;
    }

private:
    bool IsKeyColumn(const KyrVltKeyString& name) const noexcept
    {
        for (const KyrVltKeyString& k : m_keyColumns)
            if (k._Handle() == name._Handle()) return true;
        return false;
    }

    // The pointer stays good until this row is erased, even if the map grows, since a rehash does
    // not move the elements of an unordered_map.
    const KyrVltKeyValueBlock* Find(const KyrVltAny& key) const
    {
        // The common one-column probe needs no copy.
        if (m_n != 1 || !key.IsList()) {
            auto it = m_rows.find(key);
            return it != m_rows.end() ? &it->second : nullptr;
        }
        auto it = m_rows.find(CanonicalCopy(key, m_n));
        return it != m_rows.end() ? &it->second : nullptr;
    }

    // Takes a row out of one secondary index, by identity.
    static bool RemoveFrom(Index& index, const KyrVltKeyValueBlock& row)
    {
        const KyrVltAny values = ColumnValues(row, index.m_columns, nullptr);
        auto [first, last] = index.m_rows.equal_range(values);
        for (auto it = first; it != last; ++it) {
            // Other rows may have the same values in these columns, so _Word picks the entry that
            // holds this very row.
            if (it->second._Word() == row._Word()) {
                index.m_rows.erase(it);
                return true;
            }
        }
        return false;
    }

    HRESULT Insert(const KyrVltKeyValueBlock& given, bool tracked)
    {
        int missing = 0;
        const KyrVltAny key = ColumnValues(given, m_keyColumns, &missing);
        if (missing != 0) return E_INVALIDARG;
        if (m_rows.find(key) != m_rows.end()) return E_FAIL;
        auto logged = m_statuses.empty() ? m_statuses.end() : m_statuses.find(key);
        if (logged != m_statuses.end()) {
            VLTASSERT_TL(logged->second.Type == Deleted, "pRowStatus->Type == KyrIVltFlatTable::Deleted",
                         kLineLoggedDeletion);
            // An untracked insert writes no log entry, so accepting it would leave a live row that
            // the log still calls Deleted.
            if (!tracked) return E_ACCESSDENIED;
        }
        // From here on this copy, under the table's own description, is what goes into m_rows and
        // the indexes; RemoveFrom later matches it by _Word.
        KyrVltKeyValueBlock row(given);
        if (FAILED(row.SetDescription(m_description.Get()))) return E_OUTOFMEMORY;
        if (!VLTASSERT_TL(row.GetDescription() == m_description.Get(), "pRow", kLineRowMade)) return E_FAIL;
        // Counts the indexes that already hold the row, so the handler undoes just those. If the
        // third of four fails, done is 2 and the indexes at 0 and 1 are cleaned.
        size_t done = 0;
        try {
            const bool inserted = m_rows.emplace(key, row).second;
            VLTASSERT_TL(inserted, "!old", kLineInsertedOnce);
            for (std::unique_ptr<Index>& index : m_indexes) {
                index->m_rows.emplace(ColumnValues(row, index->m_columns, nullptr), row);
                ++done;
            }
            if (tracked) {
                Status status;
                if (logged != m_statuses.end()) {
                    // Measured from the last clearing of the log, a key deleted and inserted again
                    // is a changed row. With a key column and columns b and c it is logged as
                    // Modified with {b, c}, whether or not their values differ from before.
                    status.Type = Modified;
                    KyrVltIter<const KyrVltKeyValue> it = row.ConstIterator();
                    while (const KyrVltKeyValue* e = it.Next())
                        if (!IsKeyColumn(e->m_key)) status.m_columns.InsertItem(e->m_key);
                } else {
                    status.Type = Inserted;
                }
                // Written last, so that a failure in an earlier step leaves the log as it was.
                m_statuses.insert_or_assign(key, std::move(status));
            }
        } catch (const std::bad_alloc&) {
            _KyrVltCheckNewFailed();
            // Nothing half done stays behind.
            for (size_t i = 0; i < done; ++i)
                RemoveFrom(*m_indexes[i], row);
            m_rows.erase(key);
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT Delete(const KyrVltAny& given, bool tracked)
    {
        const KyrVltAny key = CanonicalCopy(given, m_n);
        auto found = m_rows.find(key);
        if (found == m_rows.end()) return VLT_E_KEY_NOT_FOUND;
        // Copied out before the erase, because the indexes are searched by its values and its
        // _Word.
        const KyrVltKeyValueBlock row = found->second;
        m_rows.erase(found);
        for (std::unique_ptr<Index>& index : m_indexes) {
            const bool removed = RemoveFrom(*index, row);
            VLTASSERT_TL(removed, "old", kLineRemovedOnce);
        }
        auto logged = m_statuses.find(key);
        // A tracked delete of an unlogged or Modified row records Deleted in place of what was
        // there. An untracked delete falls through and drops any entry, which UpdateRow relies on.
        if (tracked && (logged == m_statuses.end() || logged->second.Type != Inserted)) {
            try {
                Status status;
                status.Type = Deleted;
                m_statuses.insert_or_assign(key, std::move(status));
            } catch (const std::bad_alloc&) {
                _KyrVltCheckNewFailed();
                VLTASSERT_TL(false, "inserted", kLineDeletedRecorded);
            }
            return S_OK;
        }
        // Inserted and deleted again since the log was cleared: no trace.
        if (logged != m_statuses.end()) m_statuses.erase(logged);
        return S_OK;
    }

    KyrVltIter<KyrVltKeyValueBlock> LookupCanonical(const KyrVltArray<KyrVltKeyString>& columns,
                                                    const KyrVltAny& values)
    {
        try {
            std::vector<KyrVltKeyValueBlock> rows;
            // The key columns in key order need no index and give one row at most. The same
            // columns in another order go on to IndexOn.
            if (SameColumns(columns, m_keyColumns)) {
                if (const KyrVltKeyValueBlock* row = Find(values)) rows.push_back(*row);
                return IterOver(std::move(rows));
            }
            Index* index = IndexOn(columns);
            if (index == nullptr) return KyrVltIter<KyrVltKeyValueBlock>();
            return RowsOf(*index, values);
        } catch (const std::bad_alloc&) {
            _KyrVltCheckNewFailed();
            return KyrVltIter<KyrVltKeyValueBlock>();
        }
    }

    static KyrVltIter<KyrVltKeyValueBlock> RowsOf(const Index& index, const KyrVltAny& values)
    {
        try {
            auto [first, last] = index.m_rows.equal_range(values);
            std::vector<KyrVltKeyValueBlock> rows;
            rows.reserve(static_cast<size_t>(std::distance(first, last)));
            for (auto it = first; it != last; ++it)
                rows.push_back(it->second);
            return IterOver(std::move(rows));
        } catch (const std::bad_alloc&) {
            _KyrVltCheckNewFailed();
            return KyrVltIter<KyrVltKeyValueBlock>();
        }
    }

    // The index on exactly these columns, made and filled the first time.
    Index* IndexOn(const KyrVltArray<KyrVltKeyString>& columns)
    {
        for (std::unique_ptr<Index>& index : m_indexes)
            if (SameColumns(index->m_columns, columns)) return index.get();
        // No columns, or a name the description lacks, gives no index, and the lookup then comes
        // back empty.
        if (columns.Size() == 0) return nullptr;
        for (const KyrVltKeyString& c : columns)
            if (m_description->FindAttribute(c) == nullptr) return nullptr;
        // The row count serves as the bucket hint, so that filling the index needs little
        // rehashing.
        std::unique_ptr<Index> index = std::make_unique<Index>(columns, m_rows.size());
        for (const auto& [key, row] : m_rows) {
            const size_t before = index->m_rows.size();
            index->m_rows.emplace(ColumnValues(row, columns, nullptr), row);
            VLTASSERT_TL(index->m_rows.size() == before + 1, "!old", kLineIndexFill);
        }
        // Joins the table only once filled, so running out of memory halfway discards it and
        // changes nothing. From then on Insert and Delete keep it current until RemoveAllRows
        // drops it.
        m_indexes.push_back(std::move(index));
        // The vector holds pointers, so this address stays good when later indexes make it grow.
        return m_indexes.back().get();
    }

    KyrVltSR<KyrVltStructDescription> m_description;
    KyrVltArray<KyrVltKeyString> m_keyColumns;
    // Must stay declared before m_rows and m_statuses: members are initialised in declaration
    // order, and both maps build their hash and equality from it.
    int m_n;
    PrimaryRows m_rows;
    std::vector<std::unique_ptr<Index>> m_indexes;
    StatusMap m_statuses;
};

} // namespace

KyrVltSR<KyrIVltFlatTable> KyrIVltFlatTable::Create(const KyrVltStructDescription* description,
                                                    const KyrVltArray<KyrVltKeyString>& keyColumns,
                                                    unsigned int)
{
    KyrVltSR<KyrIVltFlatTable> table;
    // The key needs at least one column, and each must be known to the description; otherwise the
    // result is empty, as it is when memory runs out.
    if (description == nullptr || keyColumns.Size() == 0) return table;
    for (const KyrVltKeyString& c : keyColumns)
        if (description->FindAttribute(c) == nullptr) return table;
    try {
        KyrVltFlatTable* t = new KyrVltFlatTable(description, keyColumns);
        if (t != nullptr) table.Steal(t);
    } catch (const std::bad_alloc&) {
        _KyrVltCheckNewFailed();
    }
    return table;
}

KyrVltSR<KyrIVltFlatTable> KyrIVltFlatTable::Create(const KyrVltStructDescription* description,
                                                    const KyrVltKeyString& keyColumn, unsigned int flags)
{
    KyrVltArray<KyrVltKeyString> columns;
    columns.Append(keyColumn);
    return Create(description, columns, flags);
}

template <>
const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrIVltFlatTable::RowModificationStatus>::manager()
{
    // Constant-initialised, so it is ready before any code runs and needs no guard on the first
    // call.
    static constinit const KyrVltTypedManager<KyrIVltFlatTable::RowModificationStatus, KyrVltNoCompareManager>
        s_manager;
    return s_manager;
}
