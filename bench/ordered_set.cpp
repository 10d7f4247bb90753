// Insertion-ordered sets against std::unordered_set with a std::vector for the
// order: insertion, successful and failed lookups, erasure and iteration
// (range-for), for 32-bit integers, pointers and 16-byte strings, at 10^3 and
// 10^6 items; for strings also lookups whose probes hold their own copies.
//
// The peer keeps each item in the hash set and a copy in the vector; an
// erasure leaves the vector entry behind and the vector is compacted once
// half of it is stale, so that every operation stays constant-time. Inputs are
// made before timing; destruction is not timed.
#include "KyrUnicodeString.h"
#include "KyrVltOrderedOSet.h"
#include "KyrVltOrderedSet.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace {

// With 16-byte size and alignment, the addresses of pool elements are multiples of 16, so the low
// four bits of every pointer key are zero. The payload is never read or written; only addresses
// serve as keys.
struct alignas(16) Obj
{
    int64_t payload[2];
};

const KyrVltCollecManager& NaiveLocator()
{
    return naive_manager();
}

// --- ours -------------------------------------------------------------------

template <class Key> class Ours
{
public:
    // A null result is taken to mean that no equal item was there before, so true stands for newly
    // added, as in Peer::insert.
    bool insert(const Key& k) { return m_set.InsertItem(k) == nullptr; }
    bool contains(const Key& k) const { return m_set.LocateItem(k) != nullptr; }
    bool erase(const Key& k) { return m_set.RemoveItem(k) != 0; }
    template <class F> void for_each(F f) const
    {
        for (const Key& k : m_set)
            f(k);
    }

private:
    KyrVltOrderedOSet<Key> m_set;
};

// The pointer set is parameterised on Obj itself, not on Obj*, and its RemoveItem result is
// compared with nullptr instead of 0. This specialisation hides both differences, so the cases
// below can use either wrapper alike.
template <> class Ours<Obj*>
{
public:
    bool insert(Obj* k) { return m_set.InsertItem(k) == nullptr; }
    bool contains(Obj* k) const { return m_set.LocateItem(k) != nullptr; }
    bool erase(Obj* k) { return m_set.RemoveItem(k) != nullptr; }
    template <class F> void for_each(F f) const
    {
        for (Obj* p : m_set)
            f(p);
    }

private:
    KyrVltOrderedSet<Obj, &NaiveLocator> m_set;
};

// --- the peer ---------------------------------------------------------------

template <class Key> class Peer
{
public:
    // The hash set decides: a key it already holds is refused before the vector is touched, so a
    // repeated insert leaves the order unchanged.
    bool insert(const Key& k)
    {
        if (!m_set.insert(k).second) return false;
        m_order.push_back(k);
        return true;
    }
    bool contains(const Key& k) const { return m_set.find(k) != m_set.end(); }
    bool erase(const Key& k)
    {
        // The key must leave m_set first, because the compaction below recognises stale entries by
        // looking them up there.
        if (m_set.erase(k) == 0) return false;
        // Erasing 1000 fresh keys one by one: the 500th gives 1000 > 1000, which is false; the
        // 501st gives 1002 > 1000 and compacts the vector to 499 entries. The next pass comes 250
        // erasures later, at 500 > 499. A pass over the vector is thus paid for by erasures
        // numbering more than half its length.
        if (++m_stale * 2 > m_order.size()) {
            // remove_if keeps the survivors in their relative order, so compaction does not
            // disturb the insertion order.
            m_order.erase(std::remove_if(m_order.begin(), m_order.end(),
                                         [this](const Key& x) { return m_set.find(x) == m_set.end(); }),
                          m_order.end());
            m_stale = 0;
        }
        return true;
    }
    template <class F> void for_each(F f) const
    {
        // While m_stale is zero the test short-circuits and the walk costs no hash lookups.
        // Iterate never erases, so it measures this cheap path.
        for (const Key& k : m_order)
            if (m_stale == 0 || m_set.find(k) != m_set.end()) f(k);
    }

private:
    std::unordered_set<Key> m_set;
    std::vector<Key> m_order;
    size_t m_stale = 0;
};

// --- inputs -------------------------------------------------------------------

// Items in the set (hits) and items not in it (misses), both in a shuffled
// order for the probes.
template <class Key> struct Input
{
    // Both vectors must hold n keys, since the cases report n items per iteration whichever one
    // they probe, and no key may occur in both.
    std::vector<Key> hits, misses;
};

// Draws until n different values are found and keeps them in drawing order. The fixed seed repeats
// the same data in every run. A value of n above 2^32 would never finish.
std::vector<uint32_t> DistinctNumbers(size_t n, unsigned int seed)
{
    std::mt19937 rng(seed);
    std::unordered_set<uint32_t> seen;
    std::vector<uint32_t> out;
    out.reserve(n);
    while (out.size() < n) {
        uint32_t v = rng();
        // Repeats do occur: two million 32-bit draws give about 466 on average. Let through, one
        // could land in both hits and misses.
        if (seen.insert(v).second) out.push_back(v);
    }
    return out;
}

// Only declared here, so each key type needs its own specialisation, placed before its first use.
// The returned reference stays valid for the whole run: every Input is allocated separately and
// never freed, and growth of a cache moves only the pointers.
template <class Key> const Input<Key>& Make(size_t n);

template <> const Input<int32_t>& Make<int32_t>(size_t n)
{
    // Searched linearly, as only a few sizes are ever asked for. There is no lock, so calls must
    // not overlap between threads.
    static std::vector<std::pair<size_t, Input<int32_t>*>> cache;
    for (auto& c : cache)
        if (c.first == n) return *c.second;
    auto* in = new Input<int32_t>;
    std::vector<uint32_t> v = DistinctNumbers(2 * n, 7);
    for (size_t k = 0; k < n; ++k) {
        // Values above 2147483647 turn negative, 4294967295 becoming -1, but different inputs stay
        // different.
        in->hits.push_back(static_cast<int32_t>(v[k]));
        in->misses.push_back(static_cast<int32_t>(v[n + k]));
    }
    cache.emplace_back(n, in);
    return *in;
}

// Even slots of one pool become hits and odd slots misses: for n = 1000, slots 0 to 1998 and 1 to
// 1999. Both groups therefore span the same address range. The pool is never freed, which keeps
// the cached pointers valid.
template <> const Input<Obj*>& Make<Obj*>(size_t n)
{
    static std::vector<std::pair<size_t, Input<Obj*>*>> cache;
    for (auto& c : cache)
        if (c.first == n) return *c.second;
    auto* in = new Input<Obj*>;
    Obj* pool = new Obj[2 * n];
    for (size_t k = 0; k < n; ++k) {
        in->hits.push_back(&pool[2 * k]);
        in->misses.push_back(&pool[2 * k + 1]);
    }
    std::mt19937 rng(11);
    // Without the shuffles, keys would be inserted and probed in rising address order.
    std::shuffle(in->hits.begin(), in->hits.end(), rng);
    std::shuffle(in->misses.begin(), in->misses.end(), rng);
    cache.emplace_back(n, in);
    return *in;
}

// Makes n different strings of 16 lowercase letters. That is one more than the 15 characters
// libstdc++ stores inside a std::string, so there each copy allocates.
std::vector<std::string> Texts(size_t n, unsigned int seed)
{
    std::mt19937 rng(seed);
    std::unordered_set<std::string> seen;
    std::vector<std::string> out;
    while (out.size() < n) {
        std::string s(16, 'a');
        for (char& c : s)
            c = static_cast<char>('a' + rng() % 26);
        if (seen.insert(s).second) out.push_back(s);
    }
    return out;
}

template <> const Input<std::string>& Make<std::string>(size_t n)
{
    static std::vector<std::pair<size_t, Input<std::string>*>> cache;
    for (auto& c : cache)
        if (c.first == n) return *c.second;
    auto* in = new Input<std::string>;
    std::vector<std::string> t = Texts(2 * n, 13);
    in->hits.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n));
    in->misses.assign(t.begin() + static_cast<std::ptrdiff_t>(n), t.end());
    cache.emplace_back(n, in);
    return *in;
}

// Built from the cached std::string input, so both implementations get the same texts in the same
// order. The std::string specialisation has to stand above this one because it is used here.
template <> const Input<KyrUnicodeString>& Make<KyrUnicodeString>(size_t n)
{
    static std::vector<std::pair<size_t, Input<KyrUnicodeString>*>> cache;
    for (auto& c : cache)
        if (c.first == n) return *c.second;
    auto* in = new Input<KyrUnicodeString>;
    const Input<std::string>& text = Make<std::string>(n);
    for (const std::string& s : text.hits)
        in->hits.emplace_back(s.c_str());
    for (const std::string& s : text.misses)
        in->misses.emplace_back(s.c_str());
    cache.emplace_back(n, in);
    return *in;
}

// --- cases --------------------------------------------------------------------

template <class Set, class Key> void Insert(benchmark::State& state, int64_t n)
{
    const Input<Key>& in = Make<Key>(static_cast<size_t>(n));
    for (auto _ : state) {
        // Held by pointer so that the set can be deleted while the clock is paused; a local would
        // be destroyed at the end of the scope with the clock running. No capacity is reserved, so
        // growth is part of the measured time.
        auto* s = new Set;
        for (const Key& k : in.hits)
            s->insert(k);
        benchmark::DoNotOptimize(s);
        state.PauseTiming();
        delete s;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Hits, misses, or hits probed with equal items of their own: strings whose
// text was copied into buffers that the set does not share.
enum class Probes { Hits, Misses, Equal };

// A KyrUnicodeString is rebuilt from its characters instead of being copied as an object, which
// gives it a buffer of its own. The other key types are simply copied.
template <class Key> std::vector<Key> OwnCopies(const std::vector<Key>& items)
{
    std::vector<Key> out;
    for (const Key& k : items) {
        if constexpr (std::is_same_v<Key, KyrUnicodeString>)
            out.emplace_back(k.ConvertToChar());
        else
            out.push_back(k);
    }
    return out;
}

// The set is filled once, before the loop, and only read afterwards, so every iteration sees the
// same state. Hits are probed in the order in which they were inserted.
template <class Set, class Key, Probes which> void Find(benchmark::State& state, int64_t n)
{
    const Input<Key>& in = Make<Key>(static_cast<size_t>(n));
    Set s;
    for (const Key& k : in.hits)
        s.insert(k);
    std::vector<Key> own;
    if constexpr (which == Probes::Equal) own = OwnCopies(in.hits);
    const std::vector<Key>& probes = which == Probes::Hits     ? in.hits
                                     : which == Probes::Misses ? in.misses
                                                               : own;
    for (auto _ : state) {
        // Ends at n for Hits and Equal and at 0 for Misses. Passing the count to DoNotOptimize
        // keeps the lookups from being discarded.
        size_t found = 0;
        for (const Key& k : probes)
            found += s.contains(k) ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Erasing empties the set, so each iteration builds a new one with the clock paused. Keys go in
// insertion order, oldest first; for the peer, the timed part includes its compactions.
template <class Set, class Key> void Erase(benchmark::State& state, int64_t n)
{
    const Input<Key>& in = Make<Key>(static_cast<size_t>(n));
    for (auto _ : state) {
        state.PauseTiming();
        auto* s = new Set;
        for (const Key& k : in.hits)
            s->insert(k);
        state.ResumeTiming();
        for (const Key& k : in.hits)
            s->erase(k);
        benchmark::DoNotOptimize(s);
        state.PauseTiming();
        delete s;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Turns a key into a number so that iteration has to use every item. Pointers are not followed,
// and strings contribute only their first character. Sums may wrap, which is well defined for
// size_t.
template <class Key> size_t Weight(const Key& k)
{
    if constexpr (std::is_pointer_v<Key>)
        return reinterpret_cast<uintptr_t>(k);
    else if constexpr (std::is_integral_v<Key>)
        return static_cast<size_t>(k);
    else if constexpr (std::is_same_v<Key, std::string>)
        return static_cast<unsigned char>(k[0]);
    else
        return static_cast<unsigned char>(k.ConvertToChar()[0]);
}

template <class Set, class Key> void Iterate(benchmark::State& state, int64_t n)
{
    const Input<Key>& in = Make<Key>(static_cast<size_t>(n));
    Set s;
    for (const Key& k : in.hits)
        s.insert(k);
    for (auto _ : state) {
        size_t sum = 0;
        s.for_each([&sum](const Key& k) { sum += Weight(k); });
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// One case for both implementations: "<case>/<type>/<n>/<impl>".
template <class OursKey, class PeerKey> void Register(const char* type)
{
    using O = Ours<OursKey>;
    using P = Peer<PeerKey>;
    for (int64_t n : {int64_t{1000}, int64_t{1000000}}) {
        // Yields names such as "insert/int32/1000/ours". The n passed to RegisterBenchmark after
        // the function is handed on to it as its second argument.
        const std::string at = std::string("/") + type + "/" + std::to_string(n) + "/";
        benchmark::RegisterBenchmark(("insert" + at + "ours").c_str(), Insert<O, OursKey>, n);
        benchmark::RegisterBenchmark(("insert" + at + "std_unordered_set_vector").c_str(), Insert<P, PeerKey>,
                                     n);
        benchmark::RegisterBenchmark(("find_hit" + at + "ours").c_str(), Find<O, OursKey, Probes::Hits>, n);
        benchmark::RegisterBenchmark(("find_hit" + at + "std_unordered_set_vector").c_str(),
                                     Find<P, PeerKey, Probes::Hits>, n);
        // Tested on OursKey because the peer's key is std::string here. For integers and pointers
        // a copied probe is no different from a hit, so they get no such case.
        if constexpr (std::is_same_v<OursKey, KyrUnicodeString>) {
            benchmark::RegisterBenchmark(("find_equal" + at + "ours").c_str(),
                                         Find<O, OursKey, Probes::Equal>, n);
            benchmark::RegisterBenchmark(("find_equal" + at + "std_unordered_set_vector").c_str(),
                                         Find<P, PeerKey, Probes::Equal>, n);
        }
        benchmark::RegisterBenchmark(("find_miss" + at + "ours").c_str(), Find<O, OursKey, Probes::Misses>,
                                     n);
        benchmark::RegisterBenchmark(("find_miss" + at + "std_unordered_set_vector").c_str(),
                                     Find<P, PeerKey, Probes::Misses>, n);
        benchmark::RegisterBenchmark(("erase" + at + "ours").c_str(), Erase<O, OursKey>, n);
        benchmark::RegisterBenchmark(("erase" + at + "std_unordered_set_vector").c_str(), Erase<P, PeerKey>,
                                     n);
        benchmark::RegisterBenchmark(("iterate" + at + "ours").c_str(), Iterate<O, OursKey>, n);
        benchmark::RegisterBenchmark(("iterate" + at + "std_unordered_set_vector").c_str(),
                                     Iterate<P, PeerKey>, n);
    }
}

} // namespace

// Registration has to precede RunSpecifiedBenchmarks. It only records the cases: inputs are built
// when a case first asks for them, so a filtered run makes just what it needs.
int main(int argc, char** argv)
{
    Register<int32_t, int32_t>("int32");
    Register<Obj*, Obj*>("pointer");
    Register<KyrUnicodeString, std::string>("string16");
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv; anything left over ends the program with 1
    // before a case runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
