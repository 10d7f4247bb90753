// Flat tables: in-memory rows with a primary key, secondary indexes made on
// demand, and a per-row change log.
//
// Every row is a key-value block bound to the table's struct description;
// the primary key is a list of attribute names whose values identify a row.
// The tracked operations record, per key, whether the row was inserted,
// modified (with the names of the changed columns) or deleted since the log
// was last cleared; the untracked ones leave the log alone.
//
// Keys: a one-column key is the column's value itself (a one-item list of
// it is taken too); a key of several columns is a list of their values in
// the order of the key columns. Items compare by the variant compare; their
// extended kinds take no part.
//
// Rows handed out share their structs with the table; a caller's write
// copies first, so the table never sees it. Iterators work on a snapshot of
// the rows they walk, so the table may change while they run.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltAny.h"
#include "KyrVltArray.h"
#include "KyrVltBaseIter.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltManagers.h"
#include "KyrVltOrderedOSet.h"
#include "KyrVltSR.h"
#include "KyrVltSharable.h"
#include "KyrVltStructDescription.h"

class KyrIVltFlatTable : public KyrVltSharable
{
public:
    enum RowModificationType : unsigned int {
        NoChange = 0,
        Inserted = 1,
        Deleted = 2,
        Modified = 3,
    };

    struct RowModificationStatus
    {
        // A RowModificationType.
        unsigned int Type = NoChange;
        // The changed columns of a Modified row.
        KyrVltOrderedOSet<KyrVltKeyString> m_columns;
    };

    // Null when the key list is empty, names an attribute that the
    // description lacks, or the description is null. The last argument has
    // no effect.
    static KyrVltSR<KyrIVltFlatTable> Create(const KyrVltStructDescription* description,
                                             const KyrVltArray<KyrVltKeyString>& keyColumns,
                                             unsigned int = 0);
    static KyrVltSR<KyrIVltFlatTable> Create(const KyrVltStructDescription* description,
                                             const KyrVltKeyString& keyColumn, unsigned int = 0);

    ~KyrIVltFlatTable() override = default;

    virtual unsigned int GetRowCount() const = 0;
    // S_OK and row sharing the table's row; VLT_E_KEY_NOT_FOUND.
    virtual HRESULT GetRow(const KyrVltAny& key, KyrVltKeyValueBlock& row) const = 0;
    // Every row (null when there is none); each step re-points one block.
    virtual KyrVltIter<KyrVltKeyValueBlock> RowIterator() const = 0;
    // The rows whose values in the columns equal the values (a list of as
    // many items as columns). The index on these columns is made at the first
    // lookup and kept up to date afterwards. Null when the counts differ or a
    // name is not an attribute of the description.
    virtual KyrVltIter<KyrVltKeyValueBlock> Lookup(const KyrVltArray<KyrVltKeyString>& columns,
                                                   const KyrVltAny& values) = 0;
    virtual KyrVltIter<KyrVltKeyValueBlock> Lookup(const KyrVltKeyString& column, const KyrVltAny& value) = 0;
    // S_OK; E_INVALIDARG when a key column is missing; E_FAIL when the key
    // exists; E_ACCESSDENIED over a logged deletion (the log is not rewritten
    // behind the caller's back).
    virtual HRESULT InsertRowUntracked(const KyrVltKeyValueBlock& row) = 0;
    // S_OK (any log record of the key dropped); VLT_E_KEY_NOT_FOUND.
    virtual HRESULT DeleteRowUntracked(const KyrVltAny& key) = 0;
    // As the untracked forms, and the log records the change.
    virtual HRESULT InsertRow(const KyrVltKeyValueBlock& row) = 0;
    virtual HRESULT DeleteRow(const KyrVltAny& key) = 0;
    // Merges the row's non-key values into the existing row and logs the
    // columns: S_OK, E_INVALIDARG, VLT_E_KEY_NOT_FOUND.
    virtual HRESULT UpdateRow(const KyrVltKeyValueBlock& row) = 0;
    // Drops every row, every secondary index and the whole log.
    virtual void RemoveAllRows() = 0;
    // S_OK with the record; S_FALSE (type NoChange) for a row without one;
    // VLT_E_KEY_NOT_FOUND when there is neither.
    virtual HRESULT GetRowStatus(const KyrVltAny& key, RowModificationStatus& status) const = 0;
    // The keys of every record, deleted rows included (null when none).
    virtual KyrVltIter<const KyrVltAny> ChangedRowIterator() const = 0;
    virtual void ClearAllStatuses() = 0;
    // S_OK when a record was removed; S_FALSE when the row exists without
    // one; VLT_E_KEY_NOT_FOUND.
    virtual HRESULT ClearRowStatus(const KyrVltAny& key) = 0;

protected:
    KyrIVltFlatTable() noexcept : KyrVltSharable(kUntracked) {}
};

// Statuses as items (width 16): copies share the column set; no hash, no order.
template <>
const KyrVltCollecManager& KyrVltDefaultCollecManager<KyrIVltFlatTable::RowModificationStatus>::manager();
