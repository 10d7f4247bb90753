// Key strings and namespaces: the key hash, interning identity across the
// global, other root and child namespaces, comparison with texts, null keys,
// the three orders, concurrent interning, conversions, and key strings as
// container items.
#include "KyrVltKeyString.h"

#include "KyrString.h"
#include "KyrVltArray.h"
#include "KyrVltKeyNS.h"
#include "KyrVltManagers.h"
#include "KyrVltOrderedOSet.h"
#include "KyrVltUTF8String.h"

#include "KyrKeyHashReference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using kyrtest::ReferenceKeyHash;

unsigned int Hash(const std::string& text)
{
    return KyrVlt::ComputeHashKeyV2(text.data(), static_cast<int>(text.size()));
}

unsigned int RecordFlags(const KyrVltKeyString& key)
{
    return key._Record()->GetFlags();
}

// ---- the key hash --------------------------------------------------------------------------

TEST(KeyHash, Vectors)
{
    struct Case
    {
        std::string text;
        unsigned int hash;
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"ab", 97 * 37 + 98},
        // Every byte counts as -1.
        {"\xFF\xFF\xFF", 2147482241u},
        // The running hash ends at 0 (37 - 37): it becomes 1.
        {"\x01\xDB", 1},
        // The running hash ends at 0x80000000: the mask comes last, so 0.
        {"bvsxcim", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hash(c.text), c.hash) << '"' << c.text << '"';
        EXPECT_EQ(KyrVltKeyString(c.text.data(), static_cast<int>(c.text.size())).GetHashKey(), c.hash);
    }
    EXPECT_EQ(KyrVlt::ComputeHashKeyV2(nullptr, 5), 0u);
}

TEST(KeyHash, AgreesWithThePlainLoopAtEveryLength)
{
    std::mt19937 rng(7);
    for (int n = 0; n <= 1100; ++n) {
        std::string text(static_cast<size_t>(n), '\0');
        for (char& c : text)
            c = static_cast<char>(rng());
        ASSERT_EQ(Hash(text), ReferenceKeyHash(text)) << "length " << n;
    }
    EXPECT_EQ(Hash(std::string(1000, '\xFF')), ReferenceKeyHash(std::string(1000, '\xFF')));
    // The extreme bytes, where partial sums are largest, at every offset.
    for (const char c : {'\x80', '\x7F', '\x81'})
        for (int n = 1; n <= 70; ++n) {
            const std::string text(static_cast<size_t>(n), c);
            ASSERT_EQ(Hash(text), ReferenceKeyHash(text)) << "byte " << int(c) << " length " << n;
        }
}

// Below 400 bytes every byte counts; from 400 on only every (n / 64)-th.
TEST(KeyHash, LongTextsAreSampled)
{
    std::string short399(399, 'x'), long400(400, 'x');
    const unsigned int h399 = Hash(short399), h400 = Hash(long400);
    short399[1] = 'y';
    long400[1] = 'y';
    EXPECT_NE(Hash(short399), h399);
    EXPECT_EQ(Hash(long400), h400);
    long400[6] = 'y'; // 400 / 64 = 6: the second sample
    EXPECT_NE(Hash(long400), h400);
    // Samples run while inside the text: the last one of 400 bytes is byte 396.
    std::string tail(400, 'x');
    tail[396] = 'z';
    EXPECT_NE(Hash(tail), h400);
    tail = std::string(400, 'x');
    tail[399] = 'z';
    EXPECT_EQ(Hash(tail), h400);
}

// ---- interning -----------------------------------------------------------------------------

TEST(KeyString, SameTextSameHandleInTheGlobalNamespace)
{
    const KyrVltKeyString a("attribute"), b(std::string("attribute").c_str());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.asChar(), b.asChar());
    EXPECT_STREQ(a.asChar(), "attribute");
    EXPECT_EQ(a.length(), 9);
    EXPECT_EQ(a.GetHashKey(), Hash("attribute"));
    EXPECT_EQ(a.Hash(), static_cast<unsigned int>(reinterpret_cast<uintptr_t>(a.asChar())));
    EXPECT_EQ(KyrVltKeyString("attribute and more", 9), a);
    EXPECT_EQ(KyrVltKeyNS::Global()->Exists("attribute")->Chars(), a.asChar());
    EXPECT_NE(KyrVltKeyString("attributes"), a);
    // The record's flags: untracked, the record bits, made in the global namespace.
    EXPECT_EQ(RecordFlags(a), 0x8000u | 0x80u | 0x40u | 0x10u);
}

TEST(KeyString, LengthsKeepEmbeddedNuls)
{
    const KyrVltKeyString withNul("a\0b", 3), plain("a");
    EXPECT_NE(withNul, plain);
    EXPECT_EQ(withNul.length(), 3);
    EXPECT_STREQ(withNul.asChar(), "a");
    EXPECT_FALSE(withNul == "a");
    EXPECT_NE(KyrVltKeyString::StrCompare(withNul, plain), 0);
    EXPECT_FALSE(KyrVltKeyString(std::string(1, '\0').c_str(), 1).IsNull());
}

TEST(KeyString, CollidingHashesStayApart)
{
    // 97 * 37 + 74 == 98 * 37 + 37.
    const KyrVltKeyString a("aJ"), b("b%");
    ASSERT_EQ(a.GetHashKey(), b.GetHashKey());
    EXPECT_NE(a, b);
    EXPECT_STREQ(KyrVltKeyString("aJ").asChar(), "aJ");
    EXPECT_EQ(KyrVltKeyString("b%"), b);
    EXPECT_LT(KyrVltKeyString::HashCompare(a, b), 0); // equal hashes: the text decides
}

// Texts that agree in length and in their first and last eight bytes, asked
// in turn, each find their own record.
TEST(KeyString, TextsAlikeAtBothEndsStayApart)
{
    const char* texts[] = {"prefix12-A-suffix34", "prefix12-B-suffix34", "prefix12-C-suffix34"};
    const char* handles[3] = {};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) {
            const KyrVltKeyString key(texts[i]);
            EXPECT_STREQ(key.asChar(), texts[i]);
            if (round == 0)
                handles[i] = key.asChar();
            else
                EXPECT_EQ(key.asChar(), handles[i]);
        }
    }
    EXPECT_NE(handles[0], handles[1]);
}

// Texts of every short length that differ in one byte only are told apart,
// in the global namespace and in another root.
TEST(KeyString, OneByteDifferencesAtEveryPosition)
{
    KyrVltKeyNS root;
    for (int n = 1; n <= 40; ++n) {
        const std::string plain(static_cast<size_t>(n), 'x');
        const KyrVltKeyString global(plain.c_str()), own(&root, plain.c_str());
        for (int pos = 0; pos < n; ++pos) {
            std::string changed = plain;
            changed[static_cast<size_t>(pos)] = 'y';
            const KyrVltKeyString g(changed.c_str()), o(&root, changed.c_str());
            ASSERT_NE(g, global) << n << " " << pos;
            ASSERT_NE(o, own) << n << " " << pos;
            ASSERT_STREQ(g.asChar(), changed.c_str());
            ASSERT_EQ(KyrVltKeyString(plain.c_str()), global);
            ASSERT_EQ(KyrVltKeyString(&root, plain.c_str()), own);
        }
    }
}

TEST(KeyString, LongTextsIntern)
{
    std::string text(5000, 'q');
    text[4999] = 'r'; // not sampled, but compared
    const KyrVltKeyString a(text.c_str()), b(text.c_str());
    std::string other(5000, 'q');
    EXPECT_EQ(a, b);
    EXPECT_NE(KyrVltKeyString(other.c_str()), a);
    EXPECT_EQ(a.length(), 5000);
}

TEST(KeyNS, RootsHaveTheirOwnRecords)
{
    KyrVltKeyNS first, second;
    const KyrVltKeyString global("shared name"), a(&first, "shared name"), b(&second, "shared name");
    EXPECT_NE(a, global);
    EXPECT_NE(a, b);
    EXPECT_EQ(KyrVltKeyString::StrCompare(a, b), 0);
    EXPECT_EQ(KyrVltKeyString::StrCompare(a, global), 0);
    EXPECT_EQ(KyrVltKeyString(&first, "shared name"), a);
    EXPECT_EQ(RecordFlags(a), 0x8000u | 0x80u | 0x40u | 0x20u);
    EXPECT_EQ(first.Size(), 1);
    // Text comparison only holds for keys of the global namespace.
    EXPECT_TRUE(global == "shared name");
    EXPECT_FALSE(a == "shared name");
    EXPECT_TRUE(a != "shared name");
    EXPECT_FALSE(global == "shared nam");
    EXPECT_FALSE(global == nullptr);
    EXPECT_TRUE(KyrVltKeyString() == nullptr);
    EXPECT_TRUE(KyrVltKeyString() == "");
}

TEST(KeyNS, ChildrenShareTheirRootsRecords)
{
    KyrVltKeyNS root;
    KyrVltKeyNS child(&root), grandchild(&child);
    const KyrVltKeyString before(&root, "early");
    EXPECT_EQ(child.Exists("early"), nullptr); // the parent is not consulted
    EXPECT_EQ(KyrVltKeyString(&grandchild, "early"), before);
    EXPECT_NE(child.Exists("early"), nullptr);
    // A text new to the whole family is made by the root.
    const KyrVltKeyString late(&grandchild, "late");
    EXPECT_EQ(KyrVltKeyString(&root, "late"), late);
    EXPECT_EQ(RecordFlags(late), 0x8000u | 0x80u | 0x40u | 0x20u);
    EXPECT_EQ(root.Size(), 2);
    EXPECT_EQ(grandchild.Size(), 2);
    EXPECT_EQ(root.Test(late._Record(), late._Record()), 1);
    EXPECT_EQ(root.Test(late._Record(), before._Record()), 0);
    // A child of the global namespace gives global keys.
    KyrVltKeyNS globalChild(KyrVltKeyNS::Global());
    const KyrVltKeyString g(&globalChild, "child of global");
    EXPECT_EQ(g, KyrVltKeyString("child of global"));
    EXPECT_TRUE(g == "child of global");
}

TEST(KeyNS, LookupsByProbeTextAndRecord)
{
    KyrVltKeyNS ns;
    EXPECT_EQ(ns.Exists("absent"), nullptr);
    const KyrVltKeyString key(&ns, "present");
    KyrVltKSCommon* record = ns.Exists(KyrVltKSTemporary("present", 7));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Chars(), key.asChar());
    EXPECT_EQ(record->GetChars(), key.asChar());
    EXPECT_EQ(record->String(), KyrUnicodeString("present"));
    EXPECT_EQ(ns.Exists("presently", 7), record);
    // A record of another namespace finds the one of equal text here.
    EXPECT_EQ(ns.Exists(KyrVltKeyString("present")._Record()), record);
    EXPECT_EQ(ns.PutS(KyrVltKSTemporary("present", 7)), key.asChar());
    // A probe that holds no text is refused, not read.
    EXPECT_EQ(ns.Put(KyrVltKSTemporary(nullptr, 0u, 3)), nullptr);
    EXPECT_EQ(ns.Put(KyrVltKSTemporary("x", 0u, -1)), nullptr);
    EXPECT_EQ(ns.Exists(KyrVltKSTemporary(nullptr, 0u, 3)), nullptr);
    EXPECT_EQ(ns.Size(), 1);
}

// The records of a root die with it (the leak checker sees any left
// behind); a child keeps its own references until it dies.
TEST(KeyNS, RootRecordsAreFreedWithTheirNamespace)
{
    for (int round = 0; round < 3; ++round) {
        KyrVltKeyNS* root = new KyrVltKeyNS;
        KyrVltKeyNS* child = new KyrVltKeyNS(root);
        for (int i = 0; i < 200; ++i)
            KyrVltKeyString(child, ("key " + std::to_string(i)).c_str());
        const KyrVltKeyString kept(child, "key 7");
        delete root;
        EXPECT_STREQ(kept.asChar(), "key 7");
        EXPECT_EQ(kept.length(), 5);
        delete child;
    }
}

// ---- null keys and orders ------------------------------------------------------------------

TEST(KeyString, NullKeysShareOneHandle)
{
    const KyrVltKeyString null;
    const KyrVltKeyString cases[] = {
        KyrVltKeyString(static_cast<const char*>(nullptr)),
        KyrVltKeyString(""),
        KyrVltKeyString("abc", 0),
        KyrVltKeyString(static_cast<const char*>(nullptr), 4),
        KyrVltKeyString(KyrUnicodeString()),
        KyrVltKeyString(KyrVltUTF8String()),
        KyrVltKeyString(KyrString()),
        KyrVltKeyString(KyrVltKeyNS::Global(), ""),
        KyrVltKeyString::Null(),
        KyrVltKeyString::null(),
    };
    EXPECT_TRUE(null.IsNull());
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null.GetHashKey(), 0u);
    for (const KyrVltKeyString& k : cases) {
        EXPECT_EQ(k, null);
        EXPECT_TRUE(k.IsNull());
    }
    EXPECT_FALSE(KyrVltKeyString("a").IsNull());
    // The empty text of another root is null too, but its own.
    KyrVltKeyNS other;
    const KyrVltKeyString otherNull(&other, "");
    EXPECT_TRUE(otherNull.IsNull());
    EXPECT_NE(otherNull, null);
    EXPECT_EQ(KyrVltKeyString::StrCompare(otherNull, null), 0);
}

// Zero-filled memory holds a zero handle: it reads as the empty text.
TEST(KeyString, ZeroHandleReadsAsEmpty)
{
    const KyrVltKeyString zero = KyrVltKeyString::_FromHandle(nullptr);
    EXPECT_TRUE(zero.IsNull());
    EXPECT_STREQ(zero.asChar(), "");
    EXPECT_EQ(zero.length(), 0);
    EXPECT_EQ(zero.GetHashKey(), 0u);
    EXPECT_TRUE(zero.asCUS().IsNull());
    EXPECT_EQ(zero._Record(), nullptr);
    EXPECT_EQ(KyrVltKeyString::StrCompare(zero, KyrVltKeyString()), 0);
    EXPECT_LT(KyrVltKeyString::StrCompare(zero, KyrVltKeyString("a")), 0);
}

TEST(KeyString, Orders)
{
    // "aa" sorts before "b" by text but after it by hash (3686 > 98).
    const KyrVltKeyString aa("aa"), b("b"), ab("ab");
    EXPECT_LT(KyrVltKeyString::StrCompare(aa, b), 0);
    EXPECT_GT(KyrVltKeyString::StrCompare(b, aa), 0);
    EXPECT_GT(KyrVltKeyString::HashCompare(aa, b), 0);
    EXPECT_LT(KyrVltKeyString::HashCompare(b, aa), 0);
    EXPECT_EQ(KyrVltKeyString::StrCompare(aa, aa), 0);
    EXPECT_EQ(KyrVltKeyString::HashCompare(aa, aa), 0);
    // A prefix sorts first; bytes compare unsigned.
    EXPECT_LT(KyrVltKeyString::StrCompare(KyrVltKeyString("a"), aa), 0);
    EXPECT_LT(KyrVltKeyString::StrCompare(ab, KyrVltKeyString("a\xE9")), 0);
    // Byte order at every position of the first sixteen, bytes above 0x7F
    // included, as the standard string order has it.
    const std::string base = "orders_of_texts_";
    for (size_t at = 0; at < base.size(); ++at)
        for (const char c : {'\x01', 'a', '\x7F', '\x80', '\xFF'}) {
            std::string other = base;
            other[at] = c;
            // A later byte that orders the other way must not decide.
            std::string later = other;
            if (at + 1 < later.size())
                later[at + 1] =
                    static_cast<unsigned char>(c) > static_cast<unsigned char>(base[at]) ? '\x01' : '\xFF';
            for (const std::string& x : {other, later, other.substr(0, at + 1), other + "z"}) {
                const int expected = x.compare(base) < 0 ? -1 : (x.compare(base) > 0 ? 1 : 0);
                const KyrVltKeyString kx(x.data(), static_cast<int>(x.size())), kb(base.data(), 16);
                ASSERT_EQ(KyrVltKeyString::StrCompare(kx, kb), expected) << "at " << at << " byte " << int(c);
                ASSERT_EQ(KyrVltKeyString::StrCompare(kb, kx), -expected);
            }
        }
    // Handle order is by address.
    const int order = KyrVltKeyString::Compare(aa, b);
    EXPECT_EQ(order, aa.asChar() < b.asChar() ? -1 : 1);
    EXPECT_EQ(KyrVltKeyString::Compare(b, aa), -order);
    EXPECT_EQ(KyrVltKeyString::Compare(ab, ab), 0);
}

// ---- conversions ---------------------------------------------------------------------------

TEST(KeyString, Conversions)
{
    const char* text = "caf\xC3\xA9";
    const KyrVltKeyString key(text);
    EXPECT_EQ(KyrVltKeyString(KyrUnicodeString(text)), key);
    EXPECT_EQ(KyrVltKeyString(KyrVltUTF8String(text)), key);
    EXPECT_EQ(KyrVltKeyString(KyrString(text)), key);
    EXPECT_EQ(key.asCUS(), KyrUnicodeString(text));
    EXPECT_EQ(key.asCUS().GetLengthInChar(), 4);
    EXPECT_EQ(&key.AsCUS(), &key.asCUS());
    EXPECT_EQ(key.asString(), KyrUnicodeString(text));
    EXPECT_EQ(key.length(), 5);

    KyrVltKeyNS ns;
    const KyrVltKeyString inNs(&ns, KyrUnicodeString(text));
    EXPECT_EQ(KyrVltKeyString(&ns, KyrVltUTF8String(text)), inNs);
    EXPECT_EQ(KyrVltKeyString(&ns, text, 5), inNs);
    EXPECT_NE(inNs, key);

    KyrVltKeyString assigned;
    assigned = text;
    EXPECT_EQ(assigned, key);
    assigned = KyrVltUTF8String("other");
    EXPECT_EQ(assigned, KyrVltKeyString("other"));
    assigned = KyrUnicodeString(text);
    EXPECT_EQ(assigned, key);
    assigned = inNs;
    EXPECT_EQ(assigned, inNs);
    // A null namespace is the global one.
    EXPECT_EQ(KyrVltKeyString(static_cast<KyrVltKeyNS*>(nullptr), text), key);

    // Bytes that are not UTF-8 are kept as they are; the platform string
    // shows a replacement character.
    const KyrVltKeyString raw("a\xFF");
    EXPECT_EQ(raw.length(), 2);
    EXPECT_STREQ(raw.asChar(), "a\xFF");
    EXPECT_EQ(raw.asCUS(), KyrUnicodeString("a\xEF\xBF\xBD"));
}

// ---- threads -------------------------------------------------------------------------------

// Eight threads intern the same texts at once: one record per text and
// namespace, and the losers' records are freed (the leak checker sees them).
TEST(KeyNS, ConcurrentInterningYieldsOneHandle)
{
    constexpr int kThreads = 8, kTexts = 300;
    KyrVltKeyNS root;
    KyrVltKeyNS child(&root);
    // Interned before any second thread exists, when the namespaces take no
    // lock: the threads below find these very records.
    std::vector<const char*> before;
    for (int i = 0; i < kTexts; i += 7)
        before.push_back(KyrVltKeyString(&child, ("concurrent " + std::to_string(i)).c_str()).asChar());
    std::vector<std::vector<const char*>> seen(kThreads), seenGlobal(kThreads), seenChild(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < kTexts; ++i) {
                const std::string text = "concurrent " + std::to_string(i);
                seen[t].push_back(KyrVltKeyString(&root, text.c_str()).asChar());
                seenChild[t].push_back(KyrVltKeyString(&child, text.c_str()).asChar());
                seenGlobal[t].push_back(KyrVltKeyString(text.c_str()).asChar());
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    for (int t = 1; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(seenChild[t], seen[0]);
        EXPECT_EQ(seenGlobal[t], seenGlobal[0]);
    }
    EXPECT_EQ(root.Size(), kTexts);
    EXPECT_EQ(child.Size(), kTexts);
    for (int i = 0; i < kTexts; ++i)
        EXPECT_STREQ(seen[0][i], ("concurrent " + std::to_string(i)).c_str());
    for (size_t k = 0; k < before.size(); ++k)
        EXPECT_EQ(before[k], seen[0][k * 7]);
}

// ---- key strings as items ------------------------------------------------------------------

TEST(KeyStringManager, Rows)
{
    const KyrVltCollecManager& m = KyrVltDefaultCollecManager<KyrVltKeyString>::manager();
    EXPECT_EQ(m.SizeOf(), 8u);
    EXPECT_EQ(m.ManagedMoves(), 0u);
    EXPECT_EQ(&KyrVltGetManager(vlt_identifier), &m);
    EXPECT_EQ(&KyrVltGetLocator(vlt_identifier)(), &m);

    KyrVltKeyString items[4] = {"one", "two", "three", "four"};
    m.InitVect(items, 2);
    EXPECT_TRUE(items[0].IsNull());
    EXPECT_EQ(items[1], KyrVltKeyString());
    items[0] = "x";
    items[1] = "y";
    // Overlapping runs, both ways.
    m.SetVect(&items[1], &items[0], 3);
    EXPECT_EQ(items[1], KyrVltKeyString("x"));
    EXPECT_EQ(items[3], KyrVltKeyString("three"));
    m.SetVect(&items[0], &items[1], 3);
    EXPECT_EQ(items[0], KyrVltKeyString("x"));
    EXPECT_EQ(items[2], KyrVltKeyString("three"));
    KyrVltKeyString copies[2];
    m.InitVect(copies, items, 2);
    EXPECT_EQ(copies[1], items[1]);
    m.UnsetVect(copies, 2);
    EXPECT_EQ(copies[1], items[1]); // nothing to destroy

    const KyrVltKeyString a("a"), b("b");
    EXPECT_EQ(m.Hash(&a), a.Hash());
    EXPECT_LT(m.Compare(&a, &b), 0);
    KyrVltKeyNS ns;
    const KyrVltKeyString other(&ns, "a");
    EXPECT_EQ(m.Compare(&a, &other), 0); // the order is the text's
}

TEST(KeyStringManager, ArraysAndOrderedSetsOfKeys)
{
    KyrVltArray<KyrVltKeyString> keys(2);
    EXPECT_TRUE(keys[1].IsNull());
    keys.Set(2, KyrVltKeyString("beta"));
    keys.Append(KyrVltKeyString("alpha"));
    keys.Sort();
    EXPECT_STREQ(keys[1].asChar(), "");
    EXPECT_STREQ(keys[2].asChar(), "alpha");
    EXPECT_STREQ(keys[3].asChar(), "beta");
    EXPECT_EQ(keys.Locate(KyrVltKeyString("beta")), 3);

    // Arrays of keys as items: shared tuples, ordered by their keys.
    const KyrVltCollecManager& am = KyrVltDefaultCollecManager<KyrVltArray<KyrVltKeyString>>::manager();
    EXPECT_EQ(am.SizeOf(), 8u);
    KyrVltArray<KyrVltArray<KyrVltKeyString>> nested(1);
    nested.Set(1, keys);
    nested.Append(keys);
    EXPECT_EQ(nested[1].GetArray(), keys.GetArray());
    EXPECT_EQ(am.Compare(&nested[1], &nested[2]), 0);
    KyrVltArray<KyrVltKeyString> shorter;
    shorter.Append(KyrVltKeyString(""));
    EXPECT_NE(am.Compare(&shorter, &keys), 0);

    KyrVltOrderedOSet<KyrVltKeyString> set;
    set.InsertItem(KyrVltKeyString("z"));
    set.InsertItem(KyrVltKeyString("a"));
    EXPECT_NE(set.InsertItem(KyrVltKeyString("z")), nullptr);
    EXPECT_TRUE(set.Contains(KyrVltKeyString("a")));
    std::vector<std::string> order;
    for (const KyrVltKeyString& k : set)
        order.push_back(k.asChar());
    EXPECT_EQ(order, (std::vector<std::string>{"z", "a"}));
    const KyrVltCollecManager& sm = KyrVltDefaultCollecManager<KyrVltOrderedOSet<KyrVltKeyString>>::manager();
    EXPECT_EQ(sm.SizeOf(), 8u);
    KyrVltArray<KyrVltOrderedOSet<KyrVltKeyString>> sets;
    sets.Append(set);
    EXPECT_TRUE(sets[1].Contains(KyrVltKeyString("z")));
}

} // namespace
