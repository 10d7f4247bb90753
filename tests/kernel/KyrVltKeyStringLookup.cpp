// Lookups of key strings by text: every path to a record (the key string
// constructors with the per-process and per-thread caches of recent keys,
// Exists by text, by probe and by record, Put) must give the one record of
// its text, as a plain map of texts to handles has it, with the reference
// hash and the right sizes, before and after the process started a second
// thread (when the namespaces begin to lock).
#include "KyrVltKeyString.h"

#include "KyrVltKeyNS.h"

#include "KyrKeyHashReference.h"

#include <gtest/gtest.h>

#include <sys/single_threaded.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kyrtest::ReferenceKeyHash;

// "AZ" and "B5" hash alike (65 * 37 + 90 == 66 * 37 + 53), so any string of
// such pairs hashes like any other of the same length: count texts of
// 2 * pairs bytes with one key hash.
std::vector<std::string> SameHashTexts(int pairs, int count, const std::string& tail = "")
{
    std::vector<std::string> texts;
    for (int k = 0; k < count; ++k) {
        std::string t;
        for (int bit = 0; bit < pairs; ++bit)
            t += (k >> bit) & 1 ? "B5" : "AZ";
        texts.push_back(t + tail);
    }
    return texts;
}

// Texts where a lookup by text could go wrong: the empty text, hash
// collisions of equal and of different lengths, prefixes, embedded NULs,
// case variants (no namespace folds case), bytes above 0x7F, and the
// lengths where the hash changes its way of reading (4, 8, 16, 400).
std::vector<std::string> Texts(const std::string& salt)
{
    std::vector<std::string> texts = {
        "",
        std::string("\x00", 1),
        "\x01",                     // hash 1, as the NUL byte
        std::string("\x00\x01", 2), // hash 1 at length 2
        "AZ",
        "B5",
        "key",
        "Key",
        "KEY",
        "abc",
        "abcd",
        std::string("a\0b", 3),
        "a",
        "\xC3\xA9t\xC3\xA9",
        "\xE6\x97\xA5\xE6\x9C\xAC",
        "\xFF\xFE\xFD",
        std::string(16, '\x80'),
        std::string(15, '\x7F'),
        std::string(399, 'x'),
        std::string(400, 'x'),
        std::string(1000, 'y'),
    };
    // Sampled alike from 400 bytes on: differ only between two samples.
    std::string sampled(1000, 'y');
    sampled[1] = 'z';
    texts.push_back(sampled);
    for (int n : {3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65})
        texts.push_back(salt + std::string(static_cast<size_t>(n), 'q'));
    for (std::string& t : SameHashTexts(10, 1024, salt))
        texts.push_back(t);
    for (std::string& t : SameHashTexts(2, 4, salt))
        texts.push_back(t);
    return texts;
}

// Interns every text into ns (null: the global namespace) twice, from two
// copies, and checks each lookup path and the namespace's size against a
// plain map of texts.
void CheckNamespace(KyrVltKeyNS* ns, const std::vector<std::string>& texts)
{
    KyrVltKeyNS* held = ns != nullptr ? ns : KyrVltKeyNS::Global();
    const int before = held->Size();
    std::map<std::string, const char*> handles;
    int added = 0;
    for (const std::string& text : texts) {
        const std::string copy(text);
        const bool heldBefore = held->Exists(text.data(), static_cast<int>(text.size())) != nullptr;
        const KyrVltKeyString first(ns, text.data(), static_cast<int>(text.size()));
        const KyrVltKeyString again(ns, copy.data(), static_cast<int>(copy.size()));
        SCOPED_TRACE("text of " + std::to_string(text.size()) + " bytes: " + text.substr(0, 24));
        ASSERT_EQ(first, again);
        ASSERT_EQ(first.length(), static_cast<int>(text.size()));
        ASSERT_EQ(std::string(first.asChar(), text.size()), text);
        ASSERT_EQ(first.GetHashKey(), ReferenceKeyHash(text));

        const KyrVltKSCommon* byText = held->Exists(text.data(), static_cast<int>(text.size()));
        ASSERT_NE(byText, nullptr);
        EXPECT_EQ(byText->Chars(), first.asChar());
        // By record: the record of its text held here.
        EXPECT_EQ(held->Exists(byText), byText);
        EXPECT_EQ(held->Test(byText, byText), 1);
        // A probe with a hash that is not its text's finds nothing; Put
        // with it gives the record all the same.
        const KyrVltKSTemporary wrong(text.data(), first.GetHashKey() ^ 0x40000000u,
                                      static_cast<int>(text.size()));
        EXPECT_EQ(held->Exists(wrong), nullptr);
        EXPECT_EQ(held->Put(wrong), byText);

        const auto [it, fresh] = handles.emplace(text, first.asChar());
        ASSERT_TRUE(fresh || it->second == first.asChar());
        if (fresh && !heldBefore) ++added;
    }
    // Distinct texts, distinct handles.
    std::map<const char*, std::string> byHandle;
    for (const auto& [text, handle] : handles)
        EXPECT_TRUE(byHandle.emplace(handle, text).second) << "two texts share one handle";
    // Only the texts not held before add a record.
    EXPECT_EQ(held->Size(), before + added);
}

// Every kind of namespace: the global one, another root, a child of a root.
void CheckAll(const std::string& salt)
{
    const std::vector<std::string> texts = Texts(salt);
    CheckNamespace(nullptr, texts);
    auto root = std::make_unique<KyrVltKeyNS>();
    CheckNamespace(root.get(), texts);
    {
        KyrVltKeyNS child(root.get());
        CheckNamespace(&child, texts);
        // The child holds its root's records.
        const std::string& t = texts.back();
        EXPECT_EQ(KyrVltKeyString(&child, t.data(), static_cast<int>(t.size())),
                  KyrVltKeyString(root.get(), t.data(), static_cast<int>(t.size())));
    }
    // Another root of the same texts makes records of its own.
    KyrVltKeyNS other;
    const std::string& t = texts.back();
    EXPECT_NE(KyrVltKeyString(&other, t.data(), static_cast<int>(t.size())),
              KyrVltKeyString(root.get(), t.data(), static_cast<int>(t.size())));
}

TEST(KeyStringLookup, IndexAgreesWithTheSetBeforeAndAfterASecondThread)
{
    // Nothing in this program has started a thread yet: no locks, and the
    // global index is read in place.
    ASSERT_TRUE(__libc_single_threaded);
    CheckAll("one_");
    const std::vector<std::string> early = Texts("one_");
    std::vector<const char*> earlyHandles;
    for (const std::string& t : early)
        earlyHandles.push_back(KyrVltKeyString(t.data(), static_cast<int>(t.size())).asChar());

    std::thread([] {}).join();
    ASSERT_FALSE(__libc_single_threaded);
    // Locked, with the per-thread cache: old texts and new ones.
    CheckAll("one_");
    CheckAll("two_");
    for (size_t i = 0; i < early.size(); ++i)
        ASSERT_EQ(KyrVltKeyString(early[i].data(), static_cast<int>(early[i].size())).asChar(),
                  earlyHandles[i]);

    // Threads interning one table of colliding texts at once, into the
    // global namespace and into one root, each in its own order: one record
    // per text, and the records made before the threads.
    KyrVltKeyNS shared;
    const std::vector<std::string> texts = Texts("three_");
    constexpr int kThreads = 6;
    std::vector<std::vector<const char*>> global(kThreads), root(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n)
        threads.emplace_back([&, n] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            global[n].resize(texts.size());
            root[n].resize(texts.size());
            for (size_t k = 0; k < texts.size(); ++k) {
                const size_t i = n % 2 ? texts.size() - 1 - k : k;
                const std::string& t = texts[i];
                global[n][i] = KyrVltKeyString(t.data(), static_cast<int>(t.size())).asChar();
                root[n][i] = KyrVltKeyString(&shared, t.data(), static_cast<int>(t.size())).asChar();
            }
            for (size_t i = 0; i < early.size(); ++i)
                if (KyrVltKeyString(early[i].data(), static_cast<int>(early[i].size())).asChar() !=
                    earlyHandles[i])
                    global[n].clear();
        });
    for (std::thread& th : threads)
        th.join();
    for (int n = 1; n < kThreads; ++n) {
        EXPECT_EQ(global[n], global[0]) << "thread " << n;
        EXPECT_EQ(root[n], root[0]) << "thread " << n;
    }
    // The empty text is one record of the root like any other.
    EXPECT_EQ(shared.Size(), static_cast<int>(texts.size()));
    CheckNamespace(&shared, texts);
}

} // namespace
