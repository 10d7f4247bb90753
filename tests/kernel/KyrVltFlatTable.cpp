// Flat tables: creation, the result codes, the change log's net effect,
// lazily made indexes, snapshots, and a seeded random run against a model
// (std::map for the key, std::multimap per index) with the log checked
// after every step.
#include "KyrIVltFlatTable.h"

#include "KyrVltResult.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Attr = KyrVltStructDescriptionAttributeBuilder;

KyrVltKeyString K(const char* text)
{
    return KyrVltKeyString(text);
}

// The checks here are EXPECT and not ASSERT, because a failing ASSERT returns without a value and
// cannot be used in a function that returns one. The column "extra" used further down is
// deliberately absent from this list.
KyrVltSR<KyrVltStructDescription> Description()
{
    KyrVltStructDescriptionBuilder b(K("rows"), K("test"));
    EXPECT_EQ(b.AddAttribute(Attr(K("id"), vlt_single, vlt_int)), S_OK);
    EXPECT_EQ(b.AddAttribute(Attr(K("a"), vlt_single, vlt_int)), S_OK);
    EXPECT_EQ(b.AddAttribute(Attr(K("b"), vlt_single, vlt_int)), S_OK);
    EXPECT_EQ(b.AddAttribute(Attr(K("c"), vlt_single, vlt_string)), S_OK);
    EXPECT_EQ(b.AddAttribute(Attr(K("g"), vlt_single, vlt_int)), S_OK);
    return b.BuildDescription();
}

// Sets only the columns given. One left out is absent from the block, which matters below: such
// rows are looked up under void, and KeyExists is false for them.
KyrVltKeyValueBlock Row(std::initializer_list<std::pair<const char*, KyrVltAny>> entries)
{
    KyrVltKeyValueBlock b;
    for (const auto& [k, v] : entries)
        b.SetValue(K(k), v);
    return b;
}

// Collects the names into an ordered set, so that tests compare which columns changed and not the
// order they were recorded in.
std::set<std::string> Columns(const KyrIVltFlatTable::RowModificationStatus& s)
{
    std::set<std::string> out;
    for (const KyrVltKeyString& k : s.m_columns)
        out.insert(k.asChar());
    return out;
}

// Uses up the iterator and sorts the ids, since the tests do not rely on any row order. A vector
// is used so that a row returned twice would show as a repeated id.
std::vector<int> Ids(KyrVltIter<KyrVltKeyValueBlock> it)
{
    std::vector<int> out;
    while (KyrVltKeyValueBlock* row = it.Next())
        out.push_back(static_cast<int>((*row)[K("id")]));
    std::sort(out.begin(), out.end());
    return out;
}

class FlatTable : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_desc = Description();
        m_table = KyrIVltFlatTable::Create(m_desc, K("id"));
        ASSERT_TRUE(m_table);
    }
    HRESULT Status(int id, unsigned int& type, std::set<std::string>& columns) const
    {
        KyrIVltFlatTable::RowModificationStatus s;
        // A value that is no status type, so a call that reports success without filling in the
        // type is noticed. For a row with no record, the tests expect it to be overwritten with 0.
        s.Type = 99;
        const HRESULT hr = m_table->GetRowStatus(KyrVltAny(id), s);
        type = s.Type;
        columns = Columns(s);
        return hr;
    }
    KyrVltSR<KyrVltStructDescription> m_desc;
    KyrVltSR<KyrIVltFlatTable> m_table;
};

// Create gives back null for an empty key, an unknown column or a missing description. One bad
// name among good ones is enough, as the third column added below shows.
TEST_F(FlatTable, CreateRefusesBadKeys)
{
    EXPECT_FALSE(KyrIVltFlatTable::Create(m_desc, KyrVltArray<KyrVltKeyString>()));
    EXPECT_FALSE(KyrIVltFlatTable::Create(m_desc, K("nope")));
    EXPECT_FALSE(KyrIVltFlatTable::Create(nullptr, K("id")));
    KyrVltArray<KyrVltKeyString> two;
    two.Append(K("id"));
    two.Append(K("a"));
    EXPECT_TRUE(KyrIVltFlatTable::Create(m_desc, two));
    two.Append(K("nope"));
    EXPECT_FALSE(KyrIVltFlatTable::Create(m_desc, two));
    EXPECT_EQ(m_table->GetRowCount(), 0u);
    EXPECT_TRUE(m_table->RowIterator().IsEmpty());
    EXPECT_TRUE(m_table->ChangedRowIterator().IsEmpty());
}

TEST_F(FlatTable, ResultCodes)
{
    // A row without its key column is a bad argument (E_INVALIDARG), while a key already in the
    // table is E_FAIL, whether or not the insert is tracked.
    EXPECT_EQ(m_table->InsertRow(Row({{"a", KyrVltAny(1)}})), E_INVALIDARG);
    EXPECT_EQ(m_table->InsertRow(Row({{"id", KyrVltAny(1)}, {"a", KyrVltAny(1)}})), S_OK);
    EXPECT_EQ(m_table->InsertRow(Row({{"id", KyrVltAny(1)}})), E_FAIL);
    EXPECT_EQ(m_table->InsertRowUntracked(Row({{"id", KyrVltAny(1)}})), E_FAIL);
    KyrVltKeyValueBlock row;
    EXPECT_EQ(m_table->GetRow(KyrVltAny(2), row), VLT_E_KEY_NOT_FOUND);
    EXPECT_EQ(m_table->DeleteRow(KyrVltAny(2)), VLT_E_KEY_NOT_FOUND);
    EXPECT_EQ(m_table->DeleteRowUntracked(KyrVltAny(2)), VLT_E_KEY_NOT_FOUND);
    EXPECT_EQ(m_table->UpdateRow(Row({{"id", KyrVltAny(2)}, {"a", KyrVltAny(1)}})), VLT_E_KEY_NOT_FOUND);
    EXPECT_EQ(m_table->UpdateRow(Row({{"a", KyrVltAny(1)}})), E_INVALIDARG);
    EXPECT_EQ(m_table->ClearRowStatus(KyrVltAny(2)), VLT_E_KEY_NOT_FOUND);
    // The tracked insert above left a record for row 1, so the first clear gives S_OK. The second
    // finds the row but no record, which is S_FALSE; only a key with neither is not found.
    EXPECT_EQ(m_table->ClearRowStatus(KyrVltAny(1)), S_OK);
    EXPECT_EQ(m_table->ClearRowStatus(KyrVltAny(1)), S_FALSE);
    unsigned int type = 0;
    std::set<std::string> columns;
    EXPECT_EQ(Status(1, type, columns), S_FALSE);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(Status(2, type, columns), VLT_E_KEY_NOT_FOUND);
    // The row is described by the table's description; a key of the wrong
    // kind is simply another key.
    ASSERT_EQ(m_table->GetRow(KyrVltAny(1), row), S_OK);
    EXPECT_EQ(row.GetDescription(), m_desc.Get());
    EXPECT_EQ(m_table->GetRow(KyrVltAny(1LL), row), VLT_E_KEY_NOT_FOUND);
    // A one-item list of the key is the key.
    KyrVltAny listed;
    // List positions start at 1, so the single item is set at 1 and not at 0.
    listed.ConvertToListAny(1);
    listed.Set(1, KyrVltAny(1));
    EXPECT_EQ(m_table->GetRow(listed, row), S_OK);
}

struct LogStep
{
    // UpdateA and UpdateC each send the key and one column, so the recorded columns can be traced
    // to a single step.
    enum Op { Insert, InsertUntracked, Delete, DeleteUntracked, UpdateA, UpdateC, Clear } op;
    HRESULT result;
    // What GetRowStatus returns after the step: S_OK when the log has a record, S_FALSE for a row
    // without one, and not found when there is neither. In the last case type and columns are not
    // compared.
    HRESULT statusResult;
    // 0 is no change, 1 inserted, 2 deleted and 3 modified. Columns are listed only for 3.
    unsigned int type;
    std::set<std::string> columns;
};

// Runs short sequences on one key and checks both the call's result and the log after each step. A
// deleted row's record outlives the row: a second delete is not found, yet the status is still 2.
TEST_F(FlatTable, LogKeepsTheNetEffect)
{
    using S = LogStep;
    const HRESULT nf = VLT_E_KEY_NOT_FOUND;
    const std::vector<std::vector<LogStep>> sequences = {
        // Insert then delete leaves nothing.
        {{S::Insert, S_OK, S_OK, 1, {}}, {S::Delete, S_OK, nf, 0, {}}},
        // An old row deleted, then inserted again: Modified with every non-key column.
        {{S::InsertUntracked, S_OK, S_FALSE, 0, {}},
         {S::Delete, S_OK, S_OK, 2, {}},
         {S::InsertUntracked, E_ACCESSDENIED, S_OK, 2, {}},
         {S::Insert, S_OK, S_OK, 3, {"a", "b", "c"}}},
        // Updates accumulate; an inserted row stays inserted.
        {{S::InsertUntracked, S_OK, S_FALSE, 0, {}},
         {S::UpdateA, S_OK, S_OK, 3, {"a"}},
         {S::UpdateC, S_OK, S_OK, 3, {"a", "c"}},
         {S::Clear, S_OK, S_FALSE, 0, {}},
         {S::DeleteUntracked, S_OK, nf, 0, {}}},
        {{S::Insert, S_OK, S_OK, 1, {}}, {S::UpdateA, S_OK, S_OK, 1, {}}, {S::Delete, S_OK, nf, 0, {}}},
        // A modified row deleted is Deleted; an untracked delete drops the record.
        {{S::InsertUntracked, S_OK, S_FALSE, 0, {}},
         {S::UpdateC, S_OK, S_OK, 3, {"c"}},
         {S::Delete, S_OK, S_OK, 2, {}},
         {S::Delete, nf, S_OK, 2, {}},
         {S::UpdateA, nf, S_OK, 2, {}}},
        {{S::InsertUntracked, S_OK, S_FALSE, 0, {}},
         {S::UpdateA, S_OK, S_OK, 3, {"a"}},
         {S::DeleteUntracked, S_OK, nf, 0, {}}},
    };
    for (size_t n = 0; n < sequences.size(); ++n) {
        // Clears the rows and the log together, so every sequence can use key 7 again and start
        // with no record.
        m_table->RemoveAllRows();
        for (size_t i = 0; i < sequences[n].size(); ++i) {
            const LogStep& step = sequences[n][i];
            // Has no "g". That is why deleting an old row and inserting this one is logged as
            // Modified with a, b and c: the columns come from the inserted block and not from the
            // table's description.
            const KyrVltKeyValueBlock full =
                Row({{"id", KyrVltAny(7)}, {"a", KyrVltAny(1)}, {"b", KyrVltAny(2)}, {"c", KyrVltAny("x")}});
            // A code that no step expects, so an operation the switch did not handle would fail
            // the comparison.
            HRESULT hr = E_UNEXPECTED;
            switch (step.op) {
            case S::Insert:
                hr = m_table->InsertRow(full);
                break;
            case S::InsertUntracked:
                hr = m_table->InsertRowUntracked(full);
                break;
            case S::Delete:
                hr = m_table->DeleteRow(KyrVltAny(7));
                break;
            case S::DeleteUntracked:
                hr = m_table->DeleteRowUntracked(KyrVltAny(7));
                break;
            case S::UpdateA:
                hr = m_table->UpdateRow(Row({{"id", KyrVltAny(7)}, {"a", KyrVltAny(10)}}));
                break;
            case S::UpdateC:
                hr = m_table->UpdateRow(Row({{"id", KyrVltAny(7)}, {"c", KyrVltAny("y")}}));
                break;
            case S::Clear:
                hr = m_table->ClearRowStatus(KyrVltAny(7));
                break;
            }
            EXPECT_EQ(hr, step.result) << "sequence " << n << " step " << i;
            unsigned int type = 0;
            std::set<std::string> columns;
            EXPECT_EQ(Status(7, type, columns), step.statusResult) << "sequence " << n << " step " << i;
            if (FAILED(step.statusResult)) continue;
            EXPECT_EQ(type, step.type) << "sequence " << n << " step " << i;
            EXPECT_EQ(columns, step.columns) << "sequence " << n << " step " << i;
        }
    }
}

TEST_F(FlatTable, UpdateMergesAndKeepsTheKey)
{
    ASSERT_EQ(
        m_table->InsertRowUntracked(Row({{"id", KyrVltAny(1)}, {"a", KyrVltAny(1)}, {"b", KyrVltAny(2)}})),
        S_OK);
    // Only the columns sent are replaced: a stays 1 while b goes from 2 to 20. "extra" is not in
    // the description and is stored all the same.
    ASSERT_EQ(m_table->UpdateRow(Row({{"id", KyrVltAny(1)}, {"b", KyrVltAny(20)}, {"extra", KyrVltAny(5)}})),
              S_OK);
    KyrVltKeyValueBlock row;
    ASSERT_EQ(m_table->GetRow(KyrVltAny(1), row), S_OK);
    EXPECT_EQ(static_cast<int>(row[K("a")]), 1);
    EXPECT_EQ(static_cast<int>(row[K("b")]), 20);
    EXPECT_EQ(static_cast<int>(row[K("extra")]), 5);
    // A block taken out and changed leaves the table's row alone.
    row.SetValue(K("a"), KyrVltAny(99));
    row.RemoveValue(K("b"));
    KyrVltKeyValueBlock again;
    ASSERT_EQ(m_table->GetRow(KyrVltAny(1), again), S_OK);
    EXPECT_EQ(static_cast<int>(again[K("a")]), 1);
    EXPECT_EQ(static_cast<int>(again[K("b")]), 20);
}

TEST_F(FlatTable, LookupMakesOneIndexAndKeepsItCurrent)
{
    // Ids 0 to 9 fall into three groups by i % 3, so g = 1 holds 1, 4 and 7.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(m_table->InsertRowUntracked(Row({{"id", KyrVltAny(i)}, {"g", KyrVltAny(i % 3)}})), S_OK);
    EXPECT_EQ(Ids(m_table->Lookup(K("g"), KyrVltAny(1))), (std::vector<int>{1, 4, 7}));
    // Three changes after the first lookup, which the next ones must show. Row 10 joins group 1,
    // row 4 leaves it and row 1 moves to group 2, so group 1 becomes 7 and 10, and group 2 becomes
    // 1, 2, 5 and 8.
    ASSERT_EQ(m_table->InsertRow(Row({{"id", KyrVltAny(10)}, {"g", KyrVltAny(1)}})), S_OK);
    ASSERT_EQ(m_table->DeleteRow(KyrVltAny(4)), S_OK);
    ASSERT_EQ(m_table->UpdateRow(Row({{"id", KyrVltAny(1)}, {"g", KyrVltAny(2)}})), S_OK);
    EXPECT_EQ(Ids(m_table->Lookup(K("g"), KyrVltAny(1))), (std::vector<int>{7, 10}));
    EXPECT_EQ(Ids(m_table->Lookup(K("g"), KyrVltAny(2))), (std::vector<int>{1, 2, 5, 8}));
    EXPECT_TRUE(m_table->Lookup(K("g"), KyrVltAny(7)).IsEmpty());
    // Several columns, a count mismatch, an unknown name, the key itself.
    KyrVltArray<KyrVltKeyString> two;
    two.Append(K("g"));
    two.Append(K("a"));
    // Values are matched to columns by position, here g = 0 and a = void. None of the rows has an
    // "a", so all of group 0 matches. A single value for two columns gives an empty result and no
    // error.
    KyrVltAny values;
    values.Append(KyrVltAny(0));
    values.Append(KyrVltAny());
    EXPECT_EQ(Ids(m_table->Lookup(two, values)), (std::vector<int>{0, 3, 6, 9}));
    EXPECT_TRUE(m_table->Lookup(two, KyrVltAny(0)).IsEmpty());
    EXPECT_TRUE(m_table->Lookup(K("nope"), KyrVltAny(0)).IsEmpty());
    EXPECT_EQ(Ids(m_table->Lookup(K("id"), KyrVltAny(3))), (std::vector<int>{3}));
    // Rows without the column are found under void.
    EXPECT_EQ(Ids(m_table->Lookup(K("b"), KyrVltAny())).size(), 10u);
}

TEST_F(FlatTable, IteratorsAreSnapshotsAndCompositeKeys)
{
    for (int i = 0; i < 5; ++i)
        m_table->InsertRow(Row({{"id", KyrVltAny(i)}}));
    // Both iterators are made before RemoveAllRows and read only after it. They must still give
    // five rows and five keys, although the table and its log are empty by then.
    KyrVltIter<KyrVltKeyValueBlock> rows = m_table->RowIterator();
    KyrVltIter<const KyrVltAny> keys = m_table->ChangedRowIterator();
    EXPECT_EQ(rows.Size(), 5);
    // A clone goes on from the same place with a block of its own.
    KyrVltIter<KyrVltKeyValueBlock> first = m_table->RowIterator();
    KyrVltKeyValueBlock* mine = first.Next();
    ASSERT_NE(mine, nullptr);
    // Cloned after one of the five rows was read, so it starts at the second. Next takes that one,
    // and the three that are left are counted below.
    KyrVltIter<KyrVltKeyValueBlock> clone(first.Get()->Clone());
    KyrVltKeyValueBlock* theirs = clone.Next();
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(mine, theirs);
    EXPECT_NE(static_cast<int>((*mine)[K("id")]), static_cast<int>((*theirs)[K("id")]));
    EXPECT_EQ(Ids(std::move(clone)).size(), 3u);
    m_table->RemoveAllRows();
    EXPECT_EQ(m_table->GetRowCount(), 0u);
    EXPECT_TRUE(m_table->ChangedRowIterator().IsEmpty());
    int n = 0;
    while (KyrVltKeyValueBlock* row = rows.Next()) {
        EXPECT_TRUE(row->KeyExists(K("id")));
        ++n;
    }
    EXPECT_EQ(n, 5);
    n = 0;
    while (keys.Next())
        ++n;
    EXPECT_EQ(n, 5);

    // With id and c as the key, two rows may share id 1 as long as c differs. A row that lacks
    // either column is refused.
    KyrVltArray<KyrVltKeyString> key;
    key.Append(K("id"));
    key.Append(K("c"));
    KyrVltSR<KyrIVltFlatTable> t = KyrIVltFlatTable::Create(m_desc, key);
    ASSERT_EQ(t->InsertRow(Row({{"id", KyrVltAny(1)}, {"c", KyrVltAny("x")}})), S_OK);
    ASSERT_EQ(t->InsertRow(Row({{"id", KyrVltAny(1)}, {"c", KyrVltAny("y")}})), S_OK);
    EXPECT_EQ(t->InsertRow(Row({{"id", KyrVltAny(1)}})), E_INVALIDARG);
    // A composite key is passed as a list with its values in the order of the key columns.
    KyrVltAny probe;
    probe.Append(KyrVltAny(1));
    probe.Append(KyrVltAny("y"));
    KyrVltKeyValueBlock row;
    EXPECT_EQ(t->GetRow(probe, row), S_OK);
    EXPECT_EQ(t->DeleteRow(probe), S_OK);
    EXPECT_EQ(t->GetRowCount(), 1u);
    // Row (1, "y") was inserted and deleted again, so its record is gone and the first key listed
    // is (1, "x"). It comes as a list of two, and position 1 holds the id.
    KyrVltIter<const KyrVltAny> changed = t->ChangedRowIterator();
    const KyrVltAny* k = changed.Next();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->Size(), 2);
    EXPECT_EQ(static_cast<int>(k->Get(1)), 1);
}

TEST(FlatTableStatus, ManagerCopiesShareTheColumns)
{
    typedef KyrIVltFlatTable::RowModificationStatus Status;
    const KyrVltCollecManager& m = KyrVltDefaultCollecManager<Status>::manager();
    EXPECT_EQ(m.SizeOf(), 16u);
    // Raw, aligned storage in which no object exists yet. InitVect has to make the items before
    // they are read, and UnsetVect has to end them, because no destructor runs for a byte array.
    alignas(Status) unsigned char raw[2 * sizeof(Status)];
    Status* items = reinterpret_cast<Status*>(raw);
    m.InitVect(items, 2);
    EXPECT_EQ(items[0].Type, 0u);
    EXPECT_EQ(items[0].m_columns.Size(), 0);
    Status source;
    source.Type = KyrIVltFlatTable::Modified;
    source.m_columns.InsertItem(K("a"));
    // Copies over an item that InitVect has already made, so this is an assignment to a live
    // object. Both the type and the columns must arrive.
    m.SetVect(&items[1], &source, 1);
    EXPECT_EQ(items[1].Type, 3u);
    EXPECT_EQ(Columns(items[1]), (std::set<std::string>{"a"}));
    m.UnsetVect(items, 2);
}

// --- against a model ------------------------------------------------------------

struct ModelRow
{
    int a, g;
    // Tells a row without the column from one holding some number in it. While this is false, a is
    // just a rolled value and is not compared.
    bool hasA;
};

// The expected record for one key, with the same type numbers as the table. A key with no change
// is absent from the log map and is not stored with type 0.
struct ModelStatus
{
    unsigned int type;
    std::set<std::string> columns;
};

class FlatTableModel : public FlatTable, public ::testing::WithParamInterface<int>
{
};

// The parameter spreads the keys: a stride of 1024 puts them all in one
// run of the key table, so removals move the slots behind them.
TEST_P(FlatTableModel, SeededRandomRunAgainstAModel)
{
    const int stride = GetParam();
    // The seed is fixed, and roll takes a plain remainder of the generator's output instead of
    // using a library distribution, whose results may differ between implementations. A failing
    // step can therefore be repeated.
    std::mt19937 rng(20261226u);
    std::map<int, ModelRow> rows;
    std::map<int, ModelStatus> log;
    auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned int>(n)); };
    // Index on g made at the first lookup; checked against a multimap.
    for (int step = 0; step < 3000; ++step) {
        // With only 40 keys over 3000 steps, each key is used many times. Inserts often meet rows
        // that exist, and deletes often meet rows that do not.
        const int id = roll(40) * stride;
        const bool present = rows.count(id) != 0;
        // The record as it was before the operation. It stays usable while other entries are
        // added, since inserting into a std::map does not invalidate iterators; after an erase of
        // this key it is not read again.
        const auto logged = log.find(id);
        // 0 and 1 insert, 2 and 3 delete, with the even one of each pair tracked. 4 and 5 update
        // and 6 clears one record. 7 mostly does nothing, but the checks below still run.
        const int op = roll(8);
        HRESULT expected = S_OK, hr = S_OK;
        if (op <= 1) {
            // Values in braces are evaluated from left to right, so the three rolls are drawn in a
            // fixed order.
            ModelRow r{roll(100), roll(5), roll(2) == 0};
            KyrVltKeyValueBlock row = Row({{"id", KyrVltAny(id)}, {"g", KyrVltAny(r.g)}});
            if (r.hasA) row.SetValue(K("a"), KyrVltAny(r.a));
            const bool tracked = op == 0;
            hr = tracked ? m_table->InsertRow(row) : m_table->InsertRowUntracked(row);
            if (present) {
                // An existing row is refused before the log matters. With no row, a record can
                // only mean Deleted, and then an untracked insert is denied while a tracked one
                // turns it into Modified.
                expected = E_FAIL;
            } else if (logged != log.end() && !tracked) {
                expected = E_ACCESSDENIED;
            } else {
                rows[id] = r;
                if (tracked && logged != log.end()) {
                    // The columns are those the new row carries: g in each case, and a only when
                    // it was rolled.
                    std::set<std::string> cols{"g"};
                    if (r.hasA) cols.insert("a");
                    log[id] = {3, cols};
                } else if (tracked) {
                    log[id] = {1, {}};
                }
            }
        } else if (op <= 3) {
            const bool tracked = op == 2;
            hr = tracked ? m_table->DeleteRow(KyrVltAny(id)) : m_table->DeleteRowUntracked(KyrVltAny(id));
            if (!present) {
                expected = VLT_E_KEY_NOT_FOUND;
            } else {
                rows.erase(id);
                // A tracked delete leaves a Deleted record, unless the row was itself a tracked
                // insert; then the two cancel out. An untracked delete drops whatever record there
                // was.
                if (tracked && (logged == log.end() || logged->second.type != 1))
                    log[id] = {2, {}};
                else
                    log.erase(id);
            }
        } else if (op <= 5) {
            // Both values are rolled even though one is used, so each update draws the same number
            // of random values whichever column it changes.
            const int a = roll(100), g = roll(5);
            const bool setA = roll(2) == 0;
            KyrVltKeyValueBlock row = Row({{"id", KyrVltAny(id)}});
            if (setA)
                row.SetValue(K("a"), KyrVltAny(a));
            else
                row.SetValue(K("g"), KyrVltAny(g));
            hr = m_table->UpdateRow(row);
            if (!present) {
                expected = VLT_E_KEY_NOT_FOUND;
            } else {
                ModelRow& r = rows[id];
                if (setA) {
                    r.a = a;
                    r.hasA = true;
                } else {
                    r.g = g;
                }
                const std::string col = setA ? "a" : "g";
                // The row exists here, so a record is either Modified or Inserted. The first gains
                // the column, as {a} followed by g gives {a, g}; the second stays Inserted with no
                // columns.
                if (logged == log.end())
                    log[id] = {3, {col}};
                else if (logged->second.type == 3)
                    logged->second.columns.insert(col);
                else
                    logged->second.columns.clear();
            }
        } else if (op == 6) {
            hr = m_table->ClearRowStatus(KyrVltAny(id));
            // A record is enough for S_OK, even when its row has been deleted. The presence of the
            // row only decides between S_FALSE and not found when there is no record.
            if (logged != log.end()) {
                log.erase(logged);
            } else {
                expected = present ? S_FALSE : VLT_E_KEY_NOT_FOUND;
            }
        } else if (roll(50) == 0) {
            // Reached in about one step out of 400, so the log has time to fill with records of
            // different kinds between two clears.
            m_table->ClearAllStatuses();
            log.clear();
        }
        // An ASSERT, because once one result differs the model and the table no longer agree and
        // later failures would say nothing new.
        ASSERT_EQ(hr, expected) << "step " << step << " op " << op << " id " << id;
        ASSERT_EQ(m_table->GetRowCount(), rows.size()) << "step " << step;

        // The touched row, through the key.
        KyrVltKeyValueBlock row;
        const HRESULT got = m_table->GetRow(KyrVltAny(id), row);
        if (rows.count(id) != 0) {
            ASSERT_EQ(got, S_OK) << "step " << step;
            EXPECT_EQ(static_cast<int>(row[K("g")]), rows[id].g) << "step " << step;
            // Presence is checked apart from the value, so a row that wrongly gained an "a" is
            // noticed even when the model has no value to compare.
            EXPECT_EQ(row.KeyExists(K("a")), rows[id].hasA) << "step " << step;
            if (rows[id].hasA) {
                EXPECT_EQ(static_cast<int>(row[K("a")]), rows[id].a) << "step " << step;
            }
        } else {
            ASSERT_EQ(got, VLT_E_KEY_NOT_FOUND) << "step " << step;
        }

        // The whole log after every step.
        std::set<int> changed;
        KyrVltIter<const KyrVltAny> it = m_table->ChangedRowIterator();
        while (const KyrVltAny* k = it.Next())
            changed.insert(static_cast<int>(*k));
        std::set<int> modelChanged;
        for (const auto& [k, s] : log)
            modelChanged.insert(k);
        // The two key sets must be equal before the details are compared. The keys include deleted
        // rows, whose status has to be readable although GetRow no longer finds them.
        ASSERT_EQ(changed, modelChanged) << "step " << step;
        for (const auto& [k, s] : log) {
            unsigned int type = 0;
            std::set<std::string> columns;
            ASSERT_EQ(Status(k, type, columns), S_OK) << "step " << step << " key " << k;
            EXPECT_EQ(type, s.type) << "step " << step << " key " << k;
            EXPECT_EQ(columns, s.columns) << "step " << step << " key " << k;
        }

        // The index on g against a multimap, every 50 steps.
        if (step % 50 == 0) {
            // The first check falls on step 0, so the lookups on g start at once. The steps
            // between two checks then change rows already covered by a lookup, and each check
            // shows whether the results kept up.
            std::multimap<int, int> byG;
            for (const auto& [k, r] : rows)
                byG.emplace(r.g, k);
            // Covers every value roll(5) can give, including groups that are empty at the moment,
            // for which the lookup must find nothing.
            for (int g = 0; g < 5; ++g) {
                std::vector<int> expectedIds;
                auto [first, last] = byG.equal_range(g);
                for (auto x = first; x != last; ++x)
                    expectedIds.push_back(x->second);
                std::sort(expectedIds.begin(), expectedIds.end());
                EXPECT_EQ(Ids(m_table->Lookup(K("g"), KyrVltAny(g))), expectedIds) << "step " << step;
            }
            std::vector<int> all;
            for (const auto& [k, r] : rows) {
                all.push_back(k);
                KyrVltKeyValueBlock found;
                // Looks up every row and not just the one touched last, since removing one key
                // could make another unreachable without changing the row count.
                EXPECT_EQ(m_table->GetRow(KyrVltAny(k), found), S_OK) << "step " << step << " key " << k;
            }
            EXPECT_EQ(Ids(m_table->RowIterator()), all) << "step " << step;
        }
    }
}

// Both runs draw the same operations, because the stride only scales the keys: the highest is 39
// with stride 1 and 39936 with 1024. A failure in just one of them points to how the keys are
// placed.
INSTANTIATE_TEST_SUITE_P(Strides, FlatTableModel, ::testing::Values(1, 1024));

} // namespace
