// Hash sets against std::unordered_set and absl::flat_hash_set: insertion,
// successful and failed lookup, erasure and iteration, for 32-bit integers
// (held by our set as 8-byte items), pointers and 16-byte strings (our items
// point to the strings; the peers hold string views of them), at 10^3 and
// 10^6 items.
#include "KyrVltBaseSet.h"
#include "KyrVltManagers.h"

#include <absl/container/flat_hash_set.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// 16-byte strings: our items point to them; hashed as the peers' default
// string hash does, compared by their bytes.
typedef std::array<char, 16> Text;

class TextManager final : public KyrVltPtrManager
{
public:
    unsigned int Hash(const void* item) const override
    {
        // The hash is cut to the width of unsigned int. It depends on the 16 bytes and not on the
        // address, so texts that Compare finds equal also hash equally.
        return static_cast<unsigned int>(std::hash<std::string_view>()(View(item)));
    }
    int Compare(const void* a, const void* b) const override
    {
        const int c = std::memcmp(Load(a), Load(b), sizeof(Text));
        // memcmp promises a sign and no particular size, so the result is reduced to -1, 0 or 1:
        // for c = -25 this is 0 - 1 = -1.
        return (c > 0) - (c < 0);
    }

private:
    // The argument is the address of a cell that holds the item, not the item itself, so the text
    // pointer is first copied out of that cell. Reading the argument directly as text would hash
    // and compare the pointer's own bytes.
    static const char* Load(const void* item)
    {
        const char* p;
        std::memcpy(&p, item, sizeof p);
        return p;
    }
    // The length is given explicitly because the texts have no terminating NUL.
    static std::string_view View(const void* item) { return std::string_view(Load(item), sizeof(Text)); }
};

const KyrVltCollecManager& text_manager()
{
    // A static object, since callers keep the returned reference for as long as their set lives.
    static const TextManager manager;
    return manager;
}

// --- data kinds ----------------------------------------------------------------
//
// Each kind gives the keys to insert, the probes of a successful lookup (equal
// keys, in another order, and for strings at other addresses), the probes of
// a failed lookup, and the conversions to our item and to the peers' key.

struct Data
{
    // The entries are integers or addresses widened to 64 bits, as the kind decides. The three
    // lists have the same length, the keys are distinct, and no miss equals a key.
    std::vector<uint64_t> keys, hits, misses;
};

std::mt19937_64& Rng()
{
    // One generator with a fixed seed serves all the kinds, so the data depend on the order in
    // which they are made as well as on the seed.
    static std::mt19937_64 rng(0x5EEDu);
    return rng;
}

// Distinct 31-bit integers, half of them kept for the failed lookups.
struct IntKind
{
    typedef uint32_t Peer;
    static const char* Name() { return "int"; }
    static const KyrVltCollecManager& Manager() { return naive_manager(); }
    // Our items are even and never null: the integer shifted left by one.
    static void* Item(uint64_t k) { return reinterpret_cast<void*>(static_cast<uintptr_t>(k) << 1); }
    static Peer ToPeer(uint64_t k) { return static_cast<Peer>(k); }
    // Undoes the shift made by Item, so that sums agree with those of the peers: 5 is stored as 10
    // and read back as 5.
    static uint64_t FromItem(const void* item) { return reinterpret_cast<uintptr_t>(item) >> 1; }
    static uint64_t FromPeer(Peer p) { return p; }

    static Data Make(size_t n)
    {
        std::unordered_set<uint32_t> seen;
        std::vector<uint64_t> all;
        // Zero is left out because its item would be a null pointer. The upper bound of 31 bits
        // leaves room for the shift.
        std::uniform_int_distribution<uint32_t> dist(1, 0x7FFFFFFF);
        // A repeated number is dropped and drawn again, until there are 2n distinct ones: n to
        // insert and n to miss.
        while (all.size() < 2 * n) {
            const uint32_t v = dist(Rng());
            if (seen.insert(v).second) all.push_back(v);
        }
        return Split(std::move(all), n);
    }
    // Expects 2n distinct values. The first n become the keys and the rest the misses, so the two
    // cannot overlap. The hits are the keys in a new order, so that lookups do not follow the
    // order of insertion. PtrKind uses this too.
    static Data Split(std::vector<uint64_t> all, size_t n)
    {
        Data d;
        d.keys.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        d.misses.assign(all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
        d.hits = d.keys;
        std::shuffle(d.hits.begin(), d.hits.end(), Rng());
        return d;
    }
};

// Addresses of separately allocated objects.
struct PtrKind
{
    typedef const void* Peer;
    static const char* Name() { return "ptr"; }
    static const KyrVltCollecManager& Manager() { return naive_manager(); }
    static void* Item(uint64_t k) { return reinterpret_cast<void*>(static_cast<uintptr_t>(k)); }
    static Peer ToPeer(uint64_t k) { return reinterpret_cast<Peer>(static_cast<uintptr_t>(k)); }
    static uint64_t FromItem(const void* item) { return reinterpret_cast<uintptr_t>(item); }
    static uint64_t FromPeer(Peer p) { return reinterpret_cast<uintptr_t>(p); }

    static Data Make(size_t n)
    {
        // The objects are there for their addresses, and their contents are not read. They must
        // stay allocated, or a later allocation could return an address already in the list.
        static std::vector<std::unique_ptr<uint64_t[]>> objects; // kept for the whole run
        std::vector<uint64_t> all;
        for (size_t i = 0; i < 2 * n; ++i) {
            objects.emplace_back(new uint64_t[2]);
            all.push_back(reinterpret_cast<uintptr_t>(objects.back().get()));
        }
        // Shuffled before the split, so that keys and misses both come from the whole run of
        // allocations rather than from its earlier and later halves.
        std::shuffle(all.begin(), all.end(), Rng());
        return IntKind::Split(std::move(all), n);
    }
};

// Random 16-letter strings; the successful probes are copies elsewhere.
struct TextKind
{
    typedef std::string_view Peer;
    static const char* Name() { return "str"; }
    static const KyrVltCollecManager& Manager() { return text_manager(); }
    static void* Item(uint64_t k) { return reinterpret_cast<void*>(static_cast<uintptr_t>(k)); }
    static Peer ToPeer(uint64_t k) { return Peer(reinterpret_cast<const char*>(k), sizeof(Text)); }
    static uint64_t FromItem(const void* item)
    {
        // Reads the first letter of the text, as FromPeer does, so iterating over strings includes
        // following the pointer to them.
        return static_cast<unsigned char>(*static_cast<const char*>(item));
    }
    static uint64_t FromPeer(Peer p) { return static_cast<unsigned char>(p[0]); }

    static Data Make(size_t n)
    {
        static std::vector<std::unique_ptr<Text[]>> blocks; // kept for the whole run
        std::unordered_set<std::string> seen;
        std::uniform_int_distribution<int> letter('a', 'z');
        Text* texts = new Text[2 * n];
        Text* copies = new Text[n];
        blocks.emplace_back(texts);
        blocks.emplace_back(copies);
        // i moves on only when the text is new, so a duplicate is overwritten by the next draw in
        // the same place.
        for (size_t i = 0; i < 2 * n;) {
            Text& t = texts[i];
            for (char& c : t)
                c = static_cast<char>(letter(Rng()));
            if (seen.insert(std::string(t.data(), t.size())).second) ++i;
        }
        Data d;
        // texts[0..n) are the keys and texts[n..2n) the misses. A hit points to the copy, so it
        // can be found only by comparing bytes, not by an equal address.
        for (size_t i = 0; i < n; ++i) {
            copies[i] = texts[i];
            d.keys.push_back(reinterpret_cast<uintptr_t>(texts[i].data()));
            d.hits.push_back(reinterpret_cast<uintptr_t>(copies[i].data()));
            d.misses.push_back(reinterpret_cast<uintptr_t>(texts[n + i].data()));
        }
        std::shuffle(d.hits.begin(), d.hits.end(), Rng());
        return d;
    }
};

template <class Kind> const Data& DataOf(size_t n)
{
    // The first call for a kind builds both sizes, whichever one is asked for. Any n other than
    // 1000 gets the large set.
    static Data small = Kind::Make(1000), large = Kind::Make(1000000);
    return n == 1000 ? small : large;
}

// --- implementations ---------------------------------------------------------

template <class Kind> class Ours
{
public:
    // The set is handed a manager on every call, so the wrapper keeps one and passes the same one
    // throughout. Hashing and comparison must not change while items are stored.
    Ours() : m_manager(Kind::Manager()) {}
    // Emptying needs the manager too, so it is done here, while both members still exist.
    ~Ours() { m_set.RemoveAll(m_manager); }
    void Insert(uint64_t k) { m_set.InsertItem(m_manager, Kind::Item(k)); }
    // A null result means that nothing was found, which is unambiguous because no kind makes a
    // null item.
    bool Find(uint64_t k) const { return m_set.LocateItem(m_manager, Kind::Item(k)) != nullptr; }
    bool Erase(uint64_t k) { return m_set.RemoveItem(m_manager, Kind::Item(k)) != nullptr; }
    uint64_t Sum() const
    {
        uint64_t sum = 0;
        KyrVltBaseIterVar it(m_set.Iterator(m_manager));
        // Null marks the end of the iteration, so a null item would end the sum early. This is
        // another reason for IntKind to avoid zero.
        for (void* p; (p = it.nextItem()) != nullptr;)
            sum += Kind::FromItem(p);
        return sum;
    }

private:
    const KyrVltCollecManager& m_manager;
    KyrVltBaseSet m_set;
};

// Gives the standard and Abseil sets the same four operations as Ours, so that the cases below are
// written once. The Kind converts between the 64-bit value and the set's own key type.
template <class Kind, class Set> class Peer
{
public:
    void Insert(uint64_t k) { m_set.insert(Kind::ToPeer(k)); }
    bool Find(uint64_t k) const { return m_set.find(Kind::ToPeer(k)) != m_set.end(); }
    bool Erase(uint64_t k) { return m_set.erase(Kind::ToPeer(k)) != 0; }
    uint64_t Sum() const
    {
        uint64_t sum = 0;
        for (const auto& p : m_set)
            sum += Kind::FromPeer(p);
        return sum;
    }

private:
    Set m_set;
};

template <class Kind> using StdSet = Peer<Kind, std::unordered_set<typename Kind::Peer>>;
template <class Kind> using AbslSet = Peer<Kind, absl::flat_hash_set<typename Kind::Peer>>;

// --- cases ---------------------------------------------------------------------

template <class Impl, class Kind> void Insert(benchmark::State& state, size_t n)
{
    const Data& d = DataOf<Kind>(n);
    for (auto _ : state) {
        // Created on the heap so that its destruction can be placed inside the paused section. No
        // capacity is reserved, so the cost of growing is part of the insertion time.
        auto* set = new Impl;
        for (uint64_t k : d.keys)
            set->Insert(k);
        benchmark::DoNotOptimize(set);
        state.PauseTiming();
        delete set;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.keys.size()));
}

template <class Impl, class Kind, bool hit> void Find(benchmark::State& state, size_t n)
{
    const Data& d = DataOf<Kind>(n);
    Impl set;
    for (uint64_t k : d.keys)
        set.Insert(k);
    // hit is a template parameter, so the choice is fixed for each instantiation and costs nothing
    // in the lookup loop.
    const std::vector<uint64_t>& probes = hit ? d.hits : d.misses;
    for (auto _ : state) {
        size_t found = 0;
        for (uint64_t k : probes)
            found += set.Find(k);
        // Checks the count once per pass, outside the inner loop: for n = 1000, hits must give
        // 1000 and misses 0. A set that answers wrongly is reported as an error instead of getting
        // a time.
        if (found != (hit ? probes.size() : 0)) state.SkipWithError("wrong lookup result");
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(probes.size()));
}

template <class Impl, class Kind> void Erase(benchmark::State& state, size_t n)
{
    const Data& d = DataOf<Kind>(n);
    for (auto _ : state) {
        // Erasing empties the set, so a full one is built for each pass with the clock stopped.
        state.PauseTiming();
        auto* set = new Impl;
        for (uint64_t k : d.keys)
            set->Insert(k);
        state.ResumeTiming();
        size_t erased = 0;
        // The hits are the keys in another order, and for strings they lie at other addresses, so
        // the set must match them by content.
        for (uint64_t k : d.hits)
            erased += set->Erase(k);
        benchmark::DoNotOptimize(erased);
        state.PauseTiming();
        if (erased != d.keys.size()) state.SkipWithError("wrong erase result");
        delete set;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.keys.size()));
}

template <class Impl, class Kind> void Iterate(benchmark::State& state, size_t n)
{
    const Data& d = DataOf<Kind>(n);
    Impl set;
    for (uint64_t k : d.keys)
        set.Insert(k);
    // The sum uses every item, which keeps the compiler from dropping the walk.
    for (auto _ : state)
        benchmark::DoNotOptimize(set.Sum());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(d.keys.size()));
}

template <class Kind> void RegisterKind()
{
    // All the cases share this signature once their template arguments are fixed, so one table can
    // hold them for the three implementations.
    typedef void (*Function)(benchmark::State&, size_t);
    const struct
    {
        const char* op;
        Function ours, std, absl;
    } ops[] = {
        {"insert", Insert<Ours<Kind>, Kind>, Insert<StdSet<Kind>, Kind>, Insert<AbslSet<Kind>, Kind>},
        {"find_hit", Find<Ours<Kind>, Kind, true>, Find<StdSet<Kind>, Kind, true>,
         Find<AbslSet<Kind>, Kind, true>},
        {"find_miss", Find<Ours<Kind>, Kind, false>, Find<StdSet<Kind>, Kind, false>,
         Find<AbslSet<Kind>, Kind, false>},
        {"erase", Erase<Ours<Kind>, Kind>, Erase<StdSet<Kind>, Kind>, Erase<AbslSet<Kind>, Kind>},
        {"iterate", Iterate<Ours<Kind>, Kind>, Iterate<StdSet<Kind>, Kind>, Iterate<AbslSet<Kind>, Kind>},
    };
    // Five operations, two sizes and three implementations give 30 benchmarks per kind, with names
    // such as "find_hit_str_1e6/absl_flat_hash_set".
    for (const auto& op : ops) {
        for (size_t n : {size_t{1000}, size_t{1000000}}) {
            const std::string base =
                std::string(op.op) + "_" + Kind::Name() + "_" + (n == 1000 ? "1e3" : "1e6") + "/";
            const std::pair<const char*, Function> impls[] = {
                {"ours", op.ours}, {"std_unordered_set", op.std}, {"absl_flat_hash_set", op.absl}};
            for (const auto& impl : impls) {
                // Copied into a local so that the lambda captures it by value. The benchmarks run
                // after this function has returned, when the ops and impls arrays are gone.
                const Function f = impl.second;
                benchmark::RegisterBenchmark((base + impl.first).c_str(), [f, n](benchmark::State& state) {
                    f(state, n);
                })->Unit(benchmark::kMicrosecond);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The data are made before any timing starts.
    for (size_t n : {size_t{1000}, size_t{1000000}}) {
        // The order matters for repeatable data, since the kinds draw in turn from the same
        // generator.
        DataOf<IntKind>(n);
        DataOf<PtrKind>(n);
        DataOf<TextKind>(n);
    }
    RegisterKind<IntKind>();
    RegisterKind<PtrKind>();
    RegisterKind<TextKind>();
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows, so whatever is left is a mistyped or unknown option,
    // and the program stops before running anything.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
