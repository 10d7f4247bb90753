// Described key-value blocks beside plain blocks with the same keys (get and
// set of 16 int attributes), and the flat table beside the standard
// containers: inserting rows (std::unordered_map by key), finding a row by
// its key (std::unordered_map) and finding rows by an indexed column
// (std::multimap). Every implementation hands out a block sharing the row.
#include "KyrIVltFlatTable.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltStructDescription.h"

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kAttributes = 16;

struct Keys
{
    Keys()
    {
        // The temporary string lives until the end of the statement, so its c_str() is valid while
        // the key is constructed.
        for (int i = 0; i < kAttributes; ++i)
            keys.emplace_back(("attribute_" + std::to_string(i)).c_str());
    }
    std::vector<KyrVltKeyString> keys;
};

// Describes a block whose attributes are the given keys, all single integers, matching the int
// values that Filled and Set store.
KyrVltSR<KyrVltStructDescription> IntDescription(const Keys& k)
{
    KyrVltStructDescriptionBuilder b(KyrVltKeyString("bench"), KyrVltKeyString("ints"));
    for (const KyrVltKeyString& key : k.keys)
        b.AddAttribute(KyrVltStructDescriptionAttributeBuilder(key, vlt_single, vlt_int));
    return b.BuildDescription();
}

KyrVltKeyValueBlock Filled(const Keys& k, const KyrVltStructDescription* d)
{
    KyrVltKeyValueBlock b;
    // The description goes on before the values, so a described block has it in place for the very
    // first SetValue. A null d leaves the block plain.
    if (d != nullptr) b.SetDescription(d);
    for (int i = 0; i < kAttributes; ++i)
        b.SetValue(k.keys[static_cast<size_t>(i)], KyrVltAny(i));
    return b;
}

void Get(benchmark::State& state, bool described)
{
    const Keys k;
    KyrVltSR<KyrVltStructDescription> d = IntDescription(k);
    // The description is built in both variants and merely withheld from the plain one. As d is
    // declared before the block, it is released after it.
    const KyrVltKeyValueBlock b = Filled(k, described ? d.Get() : nullptr);
    for (auto _ : state) {
        int sum = 0;
        KyrVltAny v;
        // The values are 0 to 15, so a pass that finds all the keys sums to 120. A failed get adds
        // nothing.
        for (const KyrVltKeyString& key : k.keys)
            if (b.GetValue(key, v) == S_OK) sum += static_cast<int>(v);
        benchmark::DoNotOptimize(sum);
    }
}

void Set(benchmark::State& state, bool described)
{
    const Keys k;
    KyrVltSR<KyrVltStructDescription> d = IntDescription(k);
    KyrVltKeyValueBlock b = Filled(k, described ? d.Get() : nullptr);
    int round = 0;
    for (auto _ : state) {
        // A new number per pass, so that a set replaces the stored value with a different one.
        ++round;
        for (const KyrVltKeyString& key : k.keys)
            b.SetValue(key, KyrVltAny(round));
        benchmark::DoNotOptimize(b);
    }
}

// --- the flat table ----------------------------------------------------------------

struct Table
{
    // Builds n rows and the shuffled list of their ids before timing starts. Row 250, for example,
    // has id 1750, group 50 and value 125.0. The ids are distinct, as a key column needs, while a
    // group repeats every 100 rows: 10 rows per group for n = 1000 and 1000 rows per group for n =
    // 100000.
    explicit Table(int n)
    {
        KyrVltStructDescriptionBuilder b(KyrVltKeyString("bench"), KyrVltKeyString("rows"));
        b.AddAttribute(KyrVltStructDescriptionAttributeBuilder(id, vlt_single, vlt_int));
        b.AddAttribute(KyrVltStructDescriptionAttributeBuilder(group, vlt_single, vlt_int));
        b.AddAttribute(KyrVltStructDescriptionAttributeBuilder(value, vlt_single, vlt_double));
        description = b.BuildDescription();
        // A fixed seed gives the same probe order on repeated runs with the same library.
        std::mt19937 rng(7);
        for (int i = 0; i < n; ++i) {
            KyrVltKeyValueBlock row;
            row.SetDescription(description);
            row.SetValue(id, KyrVltAny(i * 7));
            row.SetValue(group, KyrVltAny(i % 100));
            row.SetValue(value, KyrVltAny(i * 0.5));
            rows.push_back(row);
            ids.push_back(i * 7);
        }
        // Lookups follow this order rather than that of insertion, so they do not simply walk the
        // rows as they were stored.
        std::shuffle(ids.begin(), ids.end(), rng);
    }
    // These names are initialized before the constructor body runs, which uses them to build the
    // description and fill the rows.
    KyrVltKeyString id{"id"}, group{"group"}, value{"value"};
    KyrVltSR<KyrVltStructDescription> description;
    std::vector<KyrVltKeyValueBlock> rows;
    std::vector<int> ids;
};

void InsertOurs(benchmark::State& state, int n)
{
    const Table t(n);
    for (auto _ : state) {
        // The table is created inside the loop and goes out of scope there, so setting it up and
        // letting it go count along with the inserts. The map in InsertStd is treated the same
        // way.
        KyrVltSR<KyrIVltFlatTable> table = KyrIVltFlatTable::Create(t.description, t.id);
        for (const KyrVltKeyValueBlock& row : t.rows)
            table->InsertRowUntracked(row);
        benchmark::DoNotOptimize(table->GetRowCount());
    }
}

void InsertStd(benchmark::State& state, int n)
{
    const Table t(n);
    for (auto _ : state) {
        std::unordered_map<int, KyrVltKeyValueBlock> table;
        // The map has no notion of a key column, so the id is read out of the block and converted
        // to int for it as part of the timed work.
        for (const KyrVltKeyValueBlock& row : t.rows)
            table.emplace(static_cast<int>(row[t.id]), row);
        benchmark::DoNotOptimize(table.size());
    }
}

void KeyLookupOurs(benchmark::State& state, int n)
{
    const Table t(n);
    KyrVltSR<KyrIVltFlatTable> table = KyrIVltFlatTable::Create(t.description, t.id);
    for (const KyrVltKeyValueBlock& row : t.rows)
        table->InsertRowUntracked(row);
    // The probes are wrapped as KyrVltAny ahead of the loop, which keeps that conversion out of
    // the measured lookups.
    std::vector<KyrVltAny> keys;
    for (int id : t.ids)
        keys.emplace_back(id);
    KyrVltKeyValueBlock row;
    for (auto _ : state) {
        int found = 0;
        // The comparison adds 1 for a hit, and the found block lands in the same row variable each
        // time, replacing the previous one.
        for (const KyrVltAny& key : keys)
            found += table->GetRow(key, row) == S_OK;
        benchmark::DoNotOptimize(found);
    }
}

void KeyLookupStd(benchmark::State& state, int n)
{
    const Table t(n);
    std::unordered_map<int, KyrVltKeyValueBlock> table;
    for (const KyrVltKeyValueBlock& row : t.rows)
        table.emplace(static_cast<int>(row[t.id]), row);
    KyrVltKeyValueBlock row;
    for (auto _ : state) {
        int found = 0;
        for (int id : t.ids) {
            auto it = table.find(id);
            if (it != table.end()) {
                // Assigning the block matches GetRow, which also hands the row out. Without it the
                // map would be timed for the search alone.
                row = it->second;
                ++found;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}

void IndexLookupOurs(benchmark::State& state, int n)
{
    const Table t(n);
    KyrVltSR<KyrIVltFlatTable> table = KyrIVltFlatTable::Create(t.description, t.id);
    for (const KyrVltKeyValueBlock& row : t.rows)
        table->InsertRowUntracked(row);
    // One untimed lookup by group, its result dropped, so that any work done once on the first use
    // of the column stays out of the measured passes.
    table->Lookup(t.group, KyrVltAny(0));
    for (auto _ : state) {
        int found = 0;
        for (int g = 0; g < 100; ++g) {
            // The groups 0 to 99 together cover the whole table, as a row belongs to exactly one
            // of them, so a pass visits n rows.
            KyrVltIter<KyrVltKeyValueBlock> it = table->Lookup(t.group, KyrVltAny(g));
            while (it.Next())
                ++found;
        }
        benchmark::DoNotOptimize(found);
    }
}

void IndexLookupStd(benchmark::State& state, int n)
{
    const Table t(n);
    // A multimap, because many rows share a group. equal_range then gives the half-open range of
    // rows for one of them.
    std::multimap<int, KyrVltKeyValueBlock> index;
    for (const KyrVltKeyValueBlock& row : t.rows)
        index.emplace(static_cast<int>(row[t.group]), row);
    KyrVltKeyValueBlock row;
    for (auto _ : state) {
        int found = 0;
        for (int g = 0; g < 100; ++g) {
            auto [first, last] = index.equal_range(g);
            for (auto it = first; it != last; ++it) {
                row = it->second;
                ++found;
            }
        }
        benchmark::DoNotOptimize(found);
    }
}

} // namespace

// The cases take arguments, so they are registered here at run time, before
// RunSpecifiedBenchmarks. The value after the function pointer is passed on as the function's
// second parameter. The names put the size in the middle, as in "insert/1000/ours", which lets a
// filter pick one size or one implementation.
int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("described_get/16/ours", &Get, true);
    benchmark::RegisterBenchmark("described_get/16/plain_block", &Get, false);
    benchmark::RegisterBenchmark("described_set/16/ours", &Set, true);
    benchmark::RegisterBenchmark("described_set/16/plain_block", &Set, false);
    for (int n : {1000, 100000}) {
        const std::string size = "/" + std::to_string(n) + "/";
        benchmark::RegisterBenchmark(("insert" + size + "ours").c_str(), &InsertOurs, n);
        benchmark::RegisterBenchmark(("insert" + size + "std_unordered_map").c_str(), &InsertStd, n);
        benchmark::RegisterBenchmark(("key_lookup" + size + "ours").c_str(), &KeyLookupOurs, n);
        benchmark::RegisterBenchmark(("key_lookup" + size + "std_unordered_map").c_str(), &KeyLookupStd, n);
        benchmark::RegisterBenchmark(("index_lookup" + size + "ours").c_str(), &IndexLookupOurs, n);
        benchmark::RegisterBenchmark(("index_lookup" + size + "std_multimap").c_str(), &IndexLookupStd, n);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
