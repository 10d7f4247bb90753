// Allocation failures: every allocation an operation makes is made to fail in
// turn. Each time the operation gives its neutral result (the value as it
// was, or a failure it reports), its copies are untouched, and the pools end
// where they started (no block lost, none freed twice).
#include "KyrVltAllocHooks.h"

#include "KyrPoolCounters.h"
#include "KyrTestSupport.h"
#include "KyrVltAny.h"
#include "KyrVltArray.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltMap.h"
#include "KyrVltOrderedOSet.h"
#include "KyrVltSet.h"
#include "KyrVltTextStream.h"
#include "KyrVltUTF8String.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// One operation on state built before the countdown is armed.
struct Step
{
    // Runs the operation: 1 when it says it succeeded, 0 when it says it
    // failed, -1 when it says nothing.
    std::function<int()> run;
    // The observable state afterwards (read without the kernel's allocations
    // where it can).
    std::function<std::string()> look;
};

// One row of the table. make builds new state for each run, since the operation changes it. before
// and after are the texts look must give when the operation did nothing or everything, so a new
// case has to write them in exactly the format its look produces.
struct Case
{
    const char* name;
    std::function<Step()> make;
    std::string before;
    std::string after;
    // A stream may stop part-way: any start of the full text is neutral.
    bool prefixIsNeutral = false;
};

// Joins the items with commas, so "1,2,3" shows both contents and order. The text is built in
// std::string, apart from the kernel's own strings.
template <class A> std::string Items(const A& a)
{
    std::string out;
    for (const auto& v : a)
        out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

std::string Text(const KyrVltUTF8String& s)
{
    // An empty string may have a null buffer, and a std::string must not be built from a null
    // pointer, so "" stands in with length 0.
    return std::string(s.rawMeat() != nullptr ? s.rawMeat() : "", static_cast<size_t>(s.length()));
}

typedef KyrVltArray<int> IntArray;

// Holds 1 to n in order, one Append at a time. It runs while a case is being made, before any
// allocation is set to fail.
IntArray Ints(int n)
{
    IntArray a;
    for (int i = 1; i <= n; ++i)
        a.Append(i);
    return a;
}

// Even addresses for pointer sets.
alignas(8) char g_slots[64 * 8];
// The buffer is aligned to 8 and the step is 8 bytes, so every slot has a distinct address that is
// a multiple of 8. Valid indices are 0 to 63; the set case uses 0 to 40. Only the addresses
// matter.
void* Slot(int i)
{
    return g_slots + 8 * i;
}

// Asks for the keys 1 to keys in turn, so the text does not depend on the order in which a hash
// map stores them. Missing keys are left out: without key 2, three keys give "1=1;3=3;". Lookup
// goes through a const map, so looking does not count as a write.
template <class Map> std::string MapText(const Map& m, int keys)
{
    std::string out;
    for (int k = 1; k <= keys; ++k)
        if (const int* v = m.Find(k)) out += std::to_string(k) + "=" + std::to_string(*v) + ";";
    return out;
}

// "k=k;" for the keys 1 to n.
std::string Entries(int n)
{
    // Must match the format of MapText, because the two texts are compared directly. Entries(2) is
    // "1=1;2=2;".
    std::string out;
    for (int k = 1; k <= n; ++k)
        out += std::to_string(k) + "=" + std::to_string(k) + ";";
    return out;
}

// The map's copy takes a new key; the map itself keeps its n entries.
template <class Map> Case MapInsertAfterCopy(const char* name, int n)
{
    // Both maps are printed up to key n + 1, so the new key would show if it leaked into the
    // original. For n = 5 only the second half may gain "6=6;". The lambdas hold the shared
    // pointers, which keeps both maps alive until the Step is destroyed.
    return {name,
            [n] {
                auto a = std::make_shared<Map>();
                for (int k = 1; k <= n; ++k)
                    a->Insert(k, k);
                auto b = std::make_shared<Map>(*a);
                return Step{[b, n] {
                                b->Insert(n + 1, n + 1);
                                return -1;
                            },
                            [a, b, n] { return MapText(*a, n + 1) + "|" + MapText(*b, n + 1); }};
            },
            Entries(n) + "|" + Entries(n), Entries(n) + "|" + Entries(n + 1)};
}

// A value written through the copy's write lookup; the map keeps its own.
template <class Map> Case MapWriteAfterCopy(const char* name)
{
    // Locate returns a pointer meant for writing, so it must give b storage of its own before 99
    // is stored, or a would change too. A null result is reported as 0, and then neither map may
    // show the new value.
    return {name,
            [] {
                auto a = std::make_shared<Map>();
                for (int k = 1; k <= 3; ++k)
                    a->Insert(k, k);
                auto b = std::make_shared<Map>(*a);
                return Step{[b] {
                                int* v = b->Locate(2);
                                if (v == nullptr) return 0;
                                *v = 99;
                                return 1;
                            },
                            [a, b] { return MapText(*a, 3) + "|" + MapText(*b, 3); }};
            },
            "1=1;2=2;3=3;|1=1;2=2;3=3;", "1=1;2=2;3=3;|1=1;2=99;3=3;"};
}

std::vector<Case> Cases()
{
    // Keys are interned for the life of the process: made here, outside the
    // pool baselines.
    static const KyrVltKeyString kD("d"), kY("y");
    // The lambdas in the table only describe the work. Nothing is built or run until the test
    // calls make and then run, so the order of the cases does not matter.
    std::vector<Case> cases;
    cases.push_back({"array append that grows the tuple",
                     [] {
                         auto a = std::make_shared<IntArray>(Ints(4));
                         // Fits the room to the four items, so that the fifth append has to
                         // allocate. Append gives no result to check, hence the -1.
                         a->Reserve(4);
                         return Step{[a] {
                                         a->Append(5);
                                         return -1;
                                     },
                                     [a] { return Items(*a); }};
                     },
                     "1,2,3,4", "1,2,3,4,5"});
    cases.push_back({"array write after a copy",
                     [] {
                         auto a = std::make_shared<IntArray>(Ints(3));
                         auto b = std::make_shared<IntArray>(*a);
                         return Step{[b] {
                                         // Indices start at 1 here: Set(1, 9) changes the first
                                         // item, giving "9,2,3". The original must keep its 1
                                         // whether the write succeeds or not.
                                         b->Set(1, 9);
                                         return -1;
                                     },
                                     [a, b] { return Items(*a) + "|" + Items(*b); }};
                     },
                     "1,2,3|1,2,3", "1,2,3|9,2,3"});
    cases.push_back({"variant list that becomes a list of any values",
                     [] {
                         auto v = std::make_shared<KyrVltAny>();
                         for (int i = 1; i <= 3; ++i)
                             v->Append(KyrVltAny(i));
                         auto copy = std::make_shared<KyrVltAny>(*v);
                         return Step{[v] {
                                         // The list holds only ints, so a double forces it to
                                         // change kind as well as grow. A list already changed to
                                         // vlt_any but still of size 3 would match neither text,
                                         // which catches a failure between the two steps.
                                         v->InsertIndex(2, KyrVltAny(2.5));
                                         return -1;
                                     },
                                     [v, copy] {
                                         std::string out;
                                         for (const KyrVltAny* x : {v.get(), copy.get()})
                                             out += std::to_string(x->Kind()) + ":" +
                                                    std::to_string(x->Size()) + ";";
                                         return out;
                                     }};
                     },
                     std::to_string(vlt_int) + ":3;" + std::to_string(vlt_int) + ":3;",
                     std::to_string(vlt_any) + ":4;" + std::to_string(vlt_int) + ":3;"});
    cases.push_back({"hash set insert that grows the table",
                     [] {
                         auto s = std::make_shared<KyrVltSet<void*>>();
                         for (int i = 0; i < 40; ++i)
                             s->Insert(Slot(i));
                         auto copy = std::make_shared<KyrVltSet<void*>>(*s);
                         // A null return is treated as no claim, so the old or the new state is
                         // accepted after a failed allocation. Anything else is read as a reported
                         // failure, and then the set must still be "40-40".
                         return Step{[s] { return s->Insert(Slot(40)) == nullptr ? -1 : 0; },
                                     [s, copy] {
                                         // Size, then + or - for the new slot, then the size of
                                         // the copy. "41-40" would reveal a count raised without
                                         // the item being findable.
                                         return std::to_string(s->Size()) +
                                                (s->Contains(Slot(40)) ? "+" : "-") +
                                                std::to_string(copy->Size());
                                     }};
                     },
                     "40-40", "41+40"});
    cases.push_back({"ordered set insert after a copy",
                     [] {
                         auto s = std::make_shared<KyrVltOrderedOSet<int>>();
                         for (int i = 1; i <= 10; ++i)
                             s->InsertItem(i);
                         auto copy = std::make_shared<KyrVltOrderedOSet<int>>(*s);
                         return Step{[s] {
                                         // The item list of s and the size of the copy are checked
                                         // together: s may gain 11 or stay as it was, while the
                                         // copy has to stay at 10.
                                         s->InsertItem(11);
                                         return -1;
                                     },
                                     [s, copy] { return Items(*s) + "|" + std::to_string(copy->Size()); }};
                     },
                     "1,2,3,4,5,6,7,8,9,10|10", "1,2,3,4,5,6,7,8,9,10,11|10"});
    // The same two scenarios run against the three map types, so a new map type needs just one
    // line for each. The number is how many entries exist before the insert.
    cases.push_back(MapInsertAfterCopy<KyrVltOMap<int, int>>("ordered map insert after a copy", 5));
    cases.push_back(MapInsertAfterCopy<KyrVltHMap<int, int>>("hash map insert after a copy", 20));
    cases.push_back(MapInsertAfterCopy<KyrVltOHMap<int, int>>("ordered hash map insert after a copy", 10));
    cases.push_back(MapWriteAfterCopy<KyrVltOMap<int, int>>("ordered map write after a copy"));
    cases.push_back(MapWriteAfterCopy<KyrVltHMap<int, int>>("hash map write after a copy"));
    cases.push_back(MapWriteAfterCopy<KyrVltOHMap<int, int>>("ordered hash map write after a copy"));
    cases.push_back({"ordered set item for writing after a copy",
                     [] {
                         auto s = std::make_shared<KyrVltOrderedOSet<int>>();
                         for (int k = 1; k <= 3; ++k)
                             s->InsertItem(k);
                         auto t = std::make_shared<KyrVltOrderedOSet<int>>(*s);
                         // Nothing visible in the items changes here, so the case watches the
                         // tables. "1" means both sets still share one and "0" means t got its
                         // own. A null return must leave them sharing.
                         return Step{[t] { return t->LocateItemForWrite(2) != nullptr ? 1 : 0; },
                                     [s, t] { return std::to_string(s->GetTable() == t->GetTable()); }};
                     },
                     "1", "0"});
    cases.push_back({"key-value block write after a copy",
                     [] {
                         auto a = std::make_shared<KyrVltKeyValueBlock>();
                         for (const char* k : {"a", "b", "c"})
                             a->SetValue(KyrVltKeyString(k), KyrVltAny(1));
                         auto b = std::make_shared<KyrVltKeyValueBlock>(*a);
                         // The result code is the claim. Success requires the key to be present
                         // afterwards and failure requires it to be absent, so an error hidden
                         // behind a success code shows up as "3|3-".
                         return Step{[b] { return SUCCEEDED(b->SetValue(kD, KyrVltAny(2))) ? 1 : 0; },
                                     [a, b] {
                                         return std::to_string(a->Size()) + "|" + std::to_string(b->Size()) +
                                                (b->KeyExists(kD) ? "+" : "-");
                                     }};
                     },
                     "3|3-", "3|4+"});
    cases.push_back({"map value write after a copy",
                     [] {
                         auto a = std::make_shared<KyrVltAny>(KyrVltAny::CreateMap());
                         a->MapSetValue(KyrVltKeyString("x"), KyrVltAny(1));
                         auto b = std::make_shared<KyrVltAny>(*a);
                         // The same copy-then-write check for a map held in a KyrVltAny. Sizes are
                         // enough, because the key y is new and a completed write must raise b
                         // from 1 to 2.
                         return Step{[b] { return SUCCEEDED(b->MapSetValue(kY, KyrVltAny(2))) ? 1 : 0; },
                                     [a, b] {
                                         return std::to_string(a->MapSize()) + "|" +
                                                std::to_string(b->MapSize());
                                     }};
                     },
                     "1|1", "1|2"});
    cases.push_back({"UTF-8 concatenation",
                     [] {
                         auto hello = std::make_shared<KyrVltUTF8String>("hello", 5);
                         auto s = std::make_shared<KyrVltUTF8String>();
                         // The joined string is built first and then assigned. If the second part
                         // could not be added, a result of just "hello" would match neither text,
                         // so s must end up empty or complete.
                         return Step{[s, hello] {
                                         *s = *hello + " world";
                                         return -1;
                                     },
                                     [s, hello] { return Text(*s) + "|" + Text(*hello); }};
                     },
                     "|hello", "hello world|hello"});
    cases.push_back({"UTF-8 string from text",
                     [] {
                         auto s = std::make_shared<KyrVltUTF8String>();
                         // s starts empty, so a failed construction has to leave an empty string
                         // behind and not part of the text.
                         return Step{[s] {
                                         *s = KyrVltUTF8String("hello", 5);
                                         return -1;
                                     },
                                     [s] { return Text(*s); }};
                     },
                     "", "hello"});
    cases.push_back({"UTF-8 escape of a shared string",
                     [] {
                         auto s = std::make_shared<KyrVltUTF8String>("a\tb\"");
                         auto copy = std::make_shared<KyrVltUTF8String>(*s);
                         // The tab becomes a backslash and t, and the quote gains a backslash, so
                         // four characters become six. The string is changed in place while a copy
                         // shares its text, so the copy must keep the original four.
                         return Step{[s] { return s->escape('"', 0) > 0 ? 1 : 0; },
                                     [s, copy] { return Text(*s) + "|" + Text(*copy); }};
                     },
                     "a\tb\"|a\tb\"", "a\\tb\\\"|a\tb\""});
    cases.push_back({"text stream of values",
                     [] {
                         auto text = std::make_shared<std::string>();
                         auto list = std::make_shared<KyrVltAny>();
                         for (int i = 1; i <= 40; ++i)
                             list->Append(KyrVltAny(i * 1000));
                         // Both expected texts are left empty here: the test fills in after from a
                         // run without failures. The output may stop anywhere, so the last field
                         // allows any beginning of that text, the empty one included.
                         return Step{[text, list] {
                                         KyrVltTextStream s;
                                         s << KyrVlt::json_mode << *list << " " << KyrVltAny("end");
                                         *text = Text(s.ToUTF8String());
                                         return -1;
                                     },
                                     [text] { return *text; }};
                     },
                     "", "", true});
    return cases;
}

// Each case runs again and again with n = 1, 2, 3 and so on, the nth allocation failing, until a
// run finishes without reaching it. An operation with three allocations fails for n = 1 to 3 and
// must give its full result at n = 4.
TEST(KyrVltAllocFailure, EveryAllocationOfAnOperationMayFail)
{
    for (Case& c : Cases()) {
        // Compares contents, since name is a plain char pointer. The text must stay the same as in
        // the table: if only one is renamed, after stays empty and the run without failures no
        // longer matches.
        if (c.name == std::string("text stream of values")) {
            // The full text, from a run without failures.
            Step clean = c.make();
            clean.run();
            c.after = clean.look();
            ASSERT_FALSE(c.after.empty());
        }
        int allocations = 0;
        for (int n = 1; n <= 10000; ++n) {
            bool fired = false;
            SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(n));
            {
                // Declared first and so destroyed last, after the step has released its containers
                // and the handlers are gone. Moving it below step would compare the pools while
                // the case still holds blocks.
                kyrtest::PoolBaseline pools;
                kyrtest::RecordingHandlers handlers;
                Step step = c.make();
                // Armed only after make has finished, because the allocations that build the state
                // would otherwise use up the countdown.
                KyrVltTestFailAllocation(n);
                const int claim = step.run();
                // Passing 0 switches the failure off, and a return of 0 is taken to mean that the
                // nth allocation was reached. This has to come before look, whose own allocations
                // could otherwise be the ones to fail.
                fired = KyrVltTestFailAllocation(0) == 0;
                const std::string seen = step.look();
                if (!fired) {
                    // No allocation failed, so the complete result is required. The operation may
                    // say that it succeeded or say nothing, but it may not report failure or raise
                    // a fatal report.
                    EXPECT_EQ(seen, c.after) << c.name;
                    EXPECT_NE(claim, 0) << c.name;
                    EXPECT_TRUE(handlers.fatal().empty()) << c.name;
                } else if (claim == 1) {
                    // An operation may get by without the failed allocation, but once it claims
                    // success the result must be complete.
                    EXPECT_EQ(seen, c.after) << c.name << ", allocation " << n;
                } else if (claim == 0) {
                    EXPECT_EQ(seen, c.before) << c.name << ", allocation " << n;
                } else {
                    // Without a claim both whole states are accepted, but nothing in between. The
                    // prefix test also rejects a text longer than the full one, since compare then
                    // finds different lengths.
                    const bool neutral = seen == c.before || seen == c.after ||
                                         (c.prefixIsNeutral && c.after.compare(0, seen.size(), seen) == 0);
                    EXPECT_TRUE(neutral) << c.name << ", allocation " << n << ": " << seen;
                }
                if (fired) {
                    // Even when the state is neutral the failure must not pass in silence: at
                    // least one fatal report or check has to have been recorded.
                    EXPECT_FALSE(handlers.fatal().empty() && handlers.checks().empty())
                        << c.name << ": a failure is reported";
                }
            }
            // Placed after the inner block, so the pools of the last, undisturbed run are compared
            // too before the loop ends.
            if (!fired) break;
            allocations = n;
        }
        // Stays 0 if the very first run never reached an allocation. Such a case would pass
        // without testing any failure, so it counts as an error.
        EXPECT_GT(allocations, 0) << c.name << " allocates";
    }
}

} // namespace
