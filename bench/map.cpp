// Maps against their peers: the ordered map against std::map, the hash map
// against std::unordered_map and absl::flat_hash_map. Insertion of n distinct
// keys, lookup of every key, erasure of every key and in-order (or table
// order) iteration, for 32-bit integer keys and key-string keys, at 10^3 and
// 10^6 items. The peers of key strings order them by their text and hash
// them by their handle, as our managers do.
#include "KyrVltKeyString.h"
#include "KyrVltMap.h"

#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// --- key kinds ------------------------------------------------------------------

struct IntKind
{
    typedef int Key;
    static const char* Name() { return "int"; }
    // The multiplier is odd, so multiplying modulo 2^32 maps distinct i to distinct keys. The keys
    // also jump about instead of rising: 0 gives 0, and 1 gives 2654435761, which as an int is
    // -1640531535.
    static Key Make(uint32_t i) { return static_cast<int>(i * 2654435761u); }
    struct Less
    {
        bool operator()(int a, int b) const { return a < b; }
    };
    struct Hash
    {
        // The step through unsigned int keeps a negative key from being sign-extended to 64 bits:
        // -1 hashes to 4294967295. Otherwise the number is its own hash.
        size_t operator()(int a) const { return static_cast<size_t>(static_cast<unsigned int>(a)); }
    };
};

struct KeyStringKind
{
    typedef KyrVltKeyString Key;
    static const char* Name() { return "keystring"; }
    static Key Make(uint32_t i)
    {
        char text[24];
        // Eight zero-padded hex digits keep distinct numbers distinct as text: 0 gives
        // "key00000000" and 1 gives "key9e3779b1". With the terminator that is 12 bytes of the 24.
        std::snprintf(text, sizeof text, "key%08x", i * 2654435761u);
        return KyrVltKeyString(text);
    }
    struct Less
    {
        bool operator()(const KyrVltKeyString& a, const KyrVltKeyString& b) const
        {
            // Every key made here starts with "key", so a comparison is decided at the fourth
            // character or later.
            return std::strcmp(a._Handle(), b._Handle()) < 0;
        }
    };
    struct Hash
    {
        size_t operator()(const KyrVltKeyString& a) const
        {
            // Hashing the address agrees with Equal, which compares the same handles. Both rely on
            // equal texts sharing one handle; if they did not, a lookup with a separately made key
            // would miss.
            return static_cast<size_t>(reinterpret_cast<uintptr_t>(a._Handle()));
        }
    };
    struct Equal
    {
        bool operator()(const KyrVltKeyString& a, const KyrVltKeyString& b) const
        {
            return a._Handle() == b._Handle();
        }
    };
};

// n distinct keys in insertion order, the same keys shuffled for lookups, and
// n other keys for lookups that miss.
template <class Kind> struct Data
{
    std::vector<typename Kind::Key> keys;
    std::vector<typename Kind::Key> probes;
    std::vector<typename Kind::Key> absent;
};

// Builds the data for n on the first call and hands out the same object afterwards, with one cache
// for each key kind. References returned earlier stay valid when another size is added, because
// std::map does not move its nodes.
template <class Kind> const Data<Kind>& DataOf(size_t n)
{
    static std::map<size_t, Data<Kind>> cache;
    auto found = cache.find(n);
    if (found != cache.end()) return found->second;
    Data<Kind>& d = cache[n];
    // The counter has 32 bits, so n must stay below 2^32 for the loop to end. For the absent keys
    // to be new as well, 2n must not exceed 2^32.
    for (uint32_t i = 0; i < n; ++i)
        d.keys.push_back(Kind::Make(i));
    d.probes = d.keys;
    // The fixed seed gives the same probe order on each run of one build, while keys keeps the
    // insertion order.
    std::shuffle(d.probes.begin(), d.probes.end(), std::mt19937(42));
    // Make is a bijection of 32-bit numbers: these keys are all new.
    for (uint32_t i = 0; i < n; ++i)
        d.absent.push_back(Kind::Make(static_cast<uint32_t>(n) + i));
    return d;
}

// --- implementations ------------------------------------------------------------

// Our maps share one interface: Map is KyrVltOMap or KyrVltHMap.
template <template <class, class> class Map, class Kind> struct Ours
{
    typedef typename Kind::Key K;
    Map<K, int> m;
    void Insert(const K& k, int v) { m.Insert(k, v); }
    // A stored value of 0 still counts as found, since the test is on the returned pointer and not
    // on the value.
    bool Find(const K& k) const { return m.Find(k) != nullptr; }
    int Erase(const K& k) { return m.Remove(k); }
    int64_t Iterate() const
    {
        // The values inserted are 0 to n-1, so the sum is n(n-1)/2: 499500 for 1000 items, but
        // 499999500000 for a million, which needs more than 32 bits.
        int64_t sum = 0;
        // Next runs before the first Value, so the iterator must be advanced once to reach the
        // first item.
        auto it = m.Iterator();
        while (it.Next())
            sum += *it.Value();
        return sum;
    }
};
template <class K, class V> using OMap = KyrVltOMap<K, V>;
template <class K, class V> using HMap = KyrVltHMap<K, V>;
template <class Kind> using OursOrdered = Ours<OMap, Kind>;
template <class Kind> using OursHashed = Ours<HMap, Kind>;

template <class Kind, class Container> struct Peer
{
    typedef typename Kind::Key K;
    Container m;
    // emplace leaves an existing entry alone. The benchmark keys are distinct, so each call adds
    // one.
    void Insert(const K& k, int v) { m.emplace(k, v); }
    bool Find(const K& k) const { return m.find(k) != m.end(); }
    // Erasing by key returns the number of entries removed, 0 or 1 in these containers.
    int Erase(const K& k) { return static_cast<int>(m.erase(k)); }
    int64_t Iterate() const
    {
        int64_t sum = 0;
        for (const auto& p : m)
            sum += p.second;
        return sum;
    }
};

// Chooses the equality for the standard and absl hash maps: the key's own == by default, and the
// handle comparison for key strings through the specialisation below.
template <class Kind> struct EqualOf
{
    typedef std::equal_to<typename Kind::Key> type;
};
template <> struct EqualOf<KeyStringKind>
{
    typedef KeyStringKind::Equal type;
};

template <class Kind> using StdMap = Peer<Kind, std::map<typename Kind::Key, int, typename Kind::Less>>;
template <class Kind>
using StdHash =
    Peer<Kind,
         std::unordered_map<typename Kind::Key, int, typename Kind::Hash, typename EqualOf<Kind>::type>>;
template <class Kind>
using AbslHash =
    Peer<Kind,
         absl::flat_hash_map<typename Kind::Key, int, typename Kind::Hash, typename EqualOf<Kind>::type>>;

// --- cases ----------------------------------------------------------------------

template <class Impl, class Kind> void Insert(benchmark::State& state, size_t n)
{
    const auto& d = DataOf<Kind>(n);
    for (auto _ : state) {
        // A new empty map for each iteration, so the timed work includes growing it from nothing
        // and destroying it at the end of the loop body.
        Impl impl;
        for (size_t i = 0; i < n; ++i)
            impl.Insert(d.keys[i], static_cast<int>(i));
        benchmark::DoNotOptimize(impl);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// With kMiss the map holds the same keys but is asked for the absent ones, so found ends at 0
// instead of n. The map is filled once, before the timed loop.
template <class Impl, class Kind, bool kMiss = false> void Find(benchmark::State& state, size_t n)
{
    const auto& d = DataOf<Kind>(n);
    Impl impl;
    for (size_t i = 0; i < n; ++i)
        impl.Insert(d.keys[i], static_cast<int>(i));
    // Both choices are const vectors of one type, so the reference binds to the chosen one without
    // copying it.
    const auto& probes = kMiss ? d.absent : d.probes;
    for (auto _ : state) {
        size_t found = 0;
        for (const auto& k : probes)
            found += impl.Find(k);
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

template <class Impl, class Kind> void Erase(benchmark::State& state, size_t n)
{
    const auto& d = DataOf<Kind>(n);
    for (auto _ : state) {
        // Erasing empties the map, so each iteration needs a full one, and filling it is kept off
        // the clock.
        state.PauseTiming();
        {
            Impl impl;
            for (size_t i = 0; i < n; ++i)
                impl.Insert(d.keys[i], static_cast<int>(i));
            state.ResumeTiming();
            int erased = 0;
            // Keys are erased in shuffled order, not in the order they were inserted.
            for (const auto& k : d.probes)
                erased += impl.Erase(k);
            benchmark::DoNotOptimize(erased);
            // The clock stops before the inner block closes, which keeps the destructor of the map
            // out of the measurement. It must run again after the block, because the next
            // iteration starts by pausing it.
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

template <class Impl, class Kind> void Iterate(benchmark::State& state, size_t n)
{
    const auto& d = DataOf<Kind>(n);
    Impl impl;
    for (size_t i = 0; i < n; ++i)
        impl.Insert(d.keys[i], static_cast<int>(i));
    for (auto _ : state)
        benchmark::DoNotOptimize(impl.Iterate());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The common signature of all cases once their template arguments are fixed, which lets the tables
// below hold them side by side.
typedef void (*Function)(benchmark::State&, size_t);

void Register(const std::string& base, const std::pair<const char*, Function>* impls, size_t count, size_t n)
{
    for (size_t i = 0; i < count; ++i) {
        const Function f = impls[i].second;
        // f and n are captured by value because the benchmark runs long after Register has
        // returned and the caller's table is gone.
        benchmark::RegisterBenchmark((base + impls[i].first).c_str(), [f, n](benchmark::State& state) {
            f(state, n);
        })->Unit(benchmark::kMicrosecond);
    }
}

template <class Kind> void RegisterKind()
{
    for (size_t n : {size_t{1000}, size_t{1000000}}) {
        // The label knows two sizes: whatever is not 1000 is called 1e6, so a new size needs its
        // own label here. A full name reads "omap_find_int_1e3/std_map".
        const std::string suffix = std::string("_") + Kind::Name() + "_" + (n == 1000 ? "1e3" : "1e6") + "/";
        const struct
        {
            const char* op;
            Function ours, std;
        } ordered[] = {
            {"omap_insert", Insert<OursOrdered<Kind>, Kind>, Insert<StdMap<Kind>, Kind>},
            {"omap_find", Find<OursOrdered<Kind>, Kind>, Find<StdMap<Kind>, Kind>},
            {"omap_miss", Find<OursOrdered<Kind>, Kind, true>, Find<StdMap<Kind>, Kind, true>},
            {"omap_erase", Erase<OursOrdered<Kind>, Kind>, Erase<StdMap<Kind>, Kind>},
            {"omap_iterate", Iterate<OursOrdered<Kind>, Kind>, Iterate<StdMap<Kind>, Kind>},
        };
        for (const auto& op : ordered) {
            const std::pair<const char*, Function> impls[] = {{"ours", op.ours}, {"std_map", op.std}};
            // The count is passed by hand and must match the length of impls, here 2 and in the
            // hashed table 3.
            Register(op.op + suffix, impls, 2, n);
        }
        const struct
        {
            const char* op;
            Function ours, std, absl;
        } hashed[] = {
            {"hmap_insert", Insert<OursHashed<Kind>, Kind>, Insert<StdHash<Kind>, Kind>,
             Insert<AbslHash<Kind>, Kind>},
            {"hmap_find", Find<OursHashed<Kind>, Kind>, Find<StdHash<Kind>, Kind>,
             Find<AbslHash<Kind>, Kind>},
            {"hmap_miss", Find<OursHashed<Kind>, Kind, true>, Find<StdHash<Kind>, Kind, true>,
             Find<AbslHash<Kind>, Kind, true>},
            {"hmap_erase", Erase<OursHashed<Kind>, Kind>, Erase<StdHash<Kind>, Kind>,
             Erase<AbslHash<Kind>, Kind>},
            {"hmap_iterate", Iterate<OursHashed<Kind>, Kind>, Iterate<StdHash<Kind>, Kind>,
             Iterate<AbslHash<Kind>, Kind>},
        };
        for (const auto& op : hashed) {
            const std::pair<const char*, Function> impls[] = {
                {"ours", op.ours}, {"std_unordered_map", op.std}, {"absl_flat_hash_map", op.absl}};
            Register(op.op + suffix, impls, 3, n);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The data (and the interned key strings) are made before any timing starts.
    for (size_t n : {size_t{1000}, size_t{1000000}}) {
        // Later DataOf calls inside the cases then only look up the cache. This runs before the
        // flags are read, so even a filtered run builds all four data sets.
        DataOf<IntKind>(n);
        DataOf<KeyStringKind>(n);
    }
    RegisterKind<IntKind>();
    RegisterKind<KeyStringKind>();
    // Initialize removes the flags it knows from argv; whatever is left is reported by the next
    // call and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
