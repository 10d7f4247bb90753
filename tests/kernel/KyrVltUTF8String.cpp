// The shared copy-on-write UTF-8 string: empty forms, sharing and copy on
// write, cached hash and classification (also filled by concurrent readers),
// comparisons, the writers, concatenation and the collection manager.
#include "KyrVltUTF8String.h"
#include "KyrTestSupport.h"
#include "KyrTextBuilders.h"
#include "KyrVltEscaper.h"
#include "KyrVltKeyNS.h"
#include "KyrVltKeyString.h"
#include "KyrVltUTF8StringHooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Reaches the private range comparison.
struct KyrVltUTF8StringAccess
{
    // Kept outside the anonymous namespace, because a struct of this name declared in there would
    // be a different type and would not have the access to the private member.
    static bool RangeCompare(const KyrVltUTF8String& a, const KyrVltUTF8String& b, int n)
    {
        return a.RangeCompare(b, n);
    }
};

namespace {

using Internal = KyrVltUTF8StringInternal;

using kyrtest::Bytes;
using kyrtest::Make;

Internal* SharedEmpty()
{
    return Internal::SharedEmpty();
}

// Keeps the low eight bits of the flag word, so the tests compare the cache bits without whatever
// is stored above them. The handle must own a buffer: _Payload() is nullptr after _Steal(nullptr).
uint32_t Flags(const KyrVltUTF8String& s)
{
    return s._Payload()->Flags() & 0xFF;
}

ULONG Count(const KyrVltUTF8String& s)
{
    return s._Payload()->GetRefCount();
}

// ---- empty strings -------------------------------------------------------------------------

TEST(UTF8StringEmpty, EveryEmptyFormIsTheSharedBufferAndBehavesAlike)
{
    // A null handle has no buffer at all, unlike an empty string, which points at the shared
    // buffer. The loop checks that the two compare equal; the lines after it check that a null
    // handle still reads as empty text.
    KyrVltUTF8String null = KyrVltUTF8String::_Steal(nullptr);
    KyrVltUTF8String nullText(static_cast<const char*>(nullptr));
    KyrVltUTF8String zeroLength("abc", 0);
    KyrVltUTF8String a("a");
    // A handle that already holds a buffer moves to the shared empty one when mapped with length
    // 0. The null handle further down is the exception and stays null.
    a.Map("xyz", 0);
    const KyrVltUTF8String forms[] = {KyrVltUTF8String(),
                                      KyrVltUTF8String(""),
                                      nullText,
                                      zeroLength,
                                      KyrVltUTF8String(KyrUnicodeString()),
                                      KyrVltUTF8String() + "",
                                      KyrVltUTF8String("") + KyrVltUTF8String(),
                                      "" + KyrVltUTF8String(),
                                      a};
    for (const KyrVltUTF8String& s : forms) {
        EXPECT_EQ(s._Payload(), SharedEmpty());
        EXPECT_EQ(s.length(), 0);
        EXPECT_STREQ(s.asChar(), "");
        EXPECT_EQ(s.GetHashKey(), 0u);
        EXPECT_TRUE(s.IsAscii());
        EXPECT_EQ(s == null, 1);
        EXPECT_EQ(KyrVltUTF8String::StrCompare(s, null), 0);
        EXPECT_TRUE(s.asString().IsNull());
    }
    EXPECT_EQ(null._Payload(), nullptr);
    EXPECT_EQ(null.length(), 0);
    EXPECT_STREQ(null.asChar(), "");
    EXPECT_EQ(null.GetHashKey(), 0u);
    EXPECT_TRUE(null.IsAscii());
    EXPECT_EQ(null.FindChar('a'), -1);
    // Map with length 0 leaves a null handle null.
    null.Map("abc", 0);
    EXPECT_EQ(null._Payload(), nullptr);
    // The empty buffer is never written, not even its caches.
    EXPECT_EQ(SharedEmpty()->Flags(), KyrVltSharable::kUntracked | Internal::kSharedEmpty);
}

TEST(UTF8StringEmpty, TheSharedBufferIsImmortal)
{
    Internal* empty = SharedEmpty();
    const ULONG before = empty->GetRefCount();
    // The results are constants rather than a running count: the second Release has no AddRef to
    // match it and still returns 1. An unbalanced release therefore cannot bring this buffer to
    // its end.
    EXPECT_EQ(empty->AddRef(), 2u);
    EXPECT_EQ(empty->Release(), 1u);
    EXPECT_EQ(empty->Release(), 1u);
    {
        // With ordinary counting these two vectors would add 2000 references while they live. They
        // are destroyed before the count is compared with the value taken at the start.
        std::vector<KyrVltUTF8String> many(1000);
        std::vector<KyrVltUTF8String> copies(many);
    }
    EXPECT_EQ(empty->GetRefCount(), before);
    EXPECT_STREQ(empty->GetBytes(), "");
    EXPECT_EQ(empty->Hash(), 0u);
    // The pattern accepts any digits between the parentheses, so the check does not depend on
    // where the assertion sits in its source file.
    KYR_EXPECT_FATAL(delete SharedEmpty(), "KyrVltUTF8String\\([0-9]+\\): AssertionFailed:false");
}

// ---- sharing and copy on write -------------------------------------------------------------

TEST(UTF8StringSharing, CopiesShareOneBufferUntilAWriteCopies)
{
    KyrVltUTF8String a("hello world");
    ASSERT_EQ(Count(a), 1u);
    KyrVltUTF8String b = a;
    KyrVltUTF8String c;
    c = b;
    EXPECT_EQ(a.rawMeat(), b.rawMeat());
    EXPECT_EQ(a.rawMeat(), c.rawMeat());
    EXPECT_EQ(Count(a), 3u);
    // Self-assignment must not drop the reference before taking it again; the count has to stay at
    // 3 for a, b and c.
    c = c; // self-assignment
    EXPECT_EQ(Count(a), 3u);
    // A move hands the reference over instead of adding one. The source becomes a null handle, not
    // an empty string, and the count stays at 3 because moved has taken the place of c.
    KyrVltUTF8String moved(std::move(c));
    EXPECT_EQ(c._Payload(), nullptr);
    EXPECT_EQ(Count(a), 3u);
    moved = KyrVltUTF8String("other");
    EXPECT_EQ(Count(a), 2u);

    // The buffer has two owners here, a and b, so the write must go to a copy. Afterwards each
    // buffer has a count of 1, which is what lets the next Translate work in place.
    EXPECT_EQ(b.Translate('o', '0'), S_OK);
    EXPECT_NE(a.rawMeat(), b.rawMeat());
    EXPECT_EQ(Bytes(a), "hello world");
    EXPECT_EQ(Bytes(b), "hell0 w0rld");
    EXPECT_EQ(Count(a), 1u);
    EXPECT_EQ(Count(b), 1u);
    // A private buffer is written in place.
    const char* mine = b.rawMeat();
    b.Translate('l', 'L');
    EXPECT_EQ(b.rawMeat(), mine);
    EXPECT_EQ(Bytes(b), "heLL0 w0rLd");
}

// Each writer, on a shared string: whether it copies, and what it leaves.
struct WriterCase
{
    const char* name;
    std::string before;
    std::function<void(KyrVltUTF8String&)> write;
    // True if the string must point at a different buffer after the write than the one it shared
    // before.
    bool copies;
    std::string after;
};

TEST(UTF8StringSharing, WritersCopyOnlyWhenTheyChangeSomething)
{
    // The rows come in pairs, one where the writer finds nothing to change and must keep the
    // shared buffer, and one where it must copy. Isolate and isolate have no such pair: they hand
    // out writable bytes and cannot know whether the caller will change them, so they copy a
    // shared buffer up front.
    const std::vector<WriterCase> cases = {
        {"Translate absent byte", "abc", [](KyrVltUTF8String& s) { s.Translate('z', 'y'); }, false, "abc"},
        {"Translate present byte", "abc", [](KyrVltUTF8String& s) { s.Translate('b', 'y'); }, true, "ayc"},
        {"Translate absent set", "abc", [](KyrVltUTF8String& s) { s.Translate("xyz", "XYZ"); }, false, "abc"},
        {"Translate set", "abcabc", [](KyrVltUTF8String& s) { s.Translate("cab", "CAB"); }, true, "ABCABC"},
        {"escape nothing", "abc", [](KyrVltUTF8String& s) { s.escape('"', 0); }, false, "abc"},
        {"escape a tab", "a\tb", [](KyrVltUTF8String& s) { s.escape('"', 0); }, true, "a\\tb"},
        {"trim nothing", "a\nb", [](KyrVltUTF8String& s) { s.trim(); }, false, "a\nb"},
        {"trim", "abc\n  \t", [](KyrVltUTF8String& s) { s.trim(); }, true, "abc"},
        {"unescape nothing", "abc", [](KyrVltUTF8String& s) { KyrVltEscaper::unescape(s); }, false, "abc"},
        {"unescape", "a\\nb", [](KyrVltUTF8String& s) { KyrVltEscaper::unescape(s); }, true, "a\nb"},
        {"Isolate", "abc", [](KyrVltUTF8String& s) { s.Isolate()[0] = 'X'; }, true, "Xbc"},
        {"isolate", "abc", [](KyrVltUTF8String& s) { s.isolate()->Bytes()[2] = 'Z'; }, true, "abZ"},
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The original stays alive through the write, so the buffer has two owners and a change
        // forces a copy. It also keeps the old address in use, which makes comparing the two
        // pointers meaningful.
        const KyrVltUTF8String original = Make(c.before);
        KyrVltUTF8String copy = original;
        c.write(copy);
        EXPECT_EQ(copy.rawMeat() != original.rawMeat(), c.copies);
        EXPECT_EQ(Bytes(copy), c.after);
        EXPECT_EQ(Bytes(original), c.before);
    }
}

TEST(UTF8StringSharing, IsolateGivesAPrivateBufferEvenForEmptyStrings)
{
    KyrVltUTF8String null = KyrVltUTF8String::_Steal(nullptr);
    // The result is a zero-length buffer owned by this handle alone. Returning the shared empty
    // buffer instead would let one caller's write show up in all the other empty strings.
    Internal* p = null.isolate();
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, SharedEmpty());
    EXPECT_EQ(p->Length(), 0);
    EXPECT_TRUE(p->IsPrivate());
    KyrVltUTF8String e;
    EXPECT_NE(e.Isolate(), SharedEmpty()->Bytes());
    // A private buffer is handed back as it is.
    KyrVltUTF8String s("abc");
    Internal* mine = s._Payload();
    EXPECT_EQ(s.isolate(), mine);
}

TEST(UTF8StringSharing, AsCharTerminatesAfterAWriterOverwroteTheNul)
{
    KyrVltUTF8String s("abc");
    char* bytes = s.Isolate();
    // Index 3 is the slot of the terminator, just past the three text bytes, so the write stays
    // inside the buffer. The length is stored separately and remains 3; asChar() has to put the
    // NUL back before the text can be read as a C string.
    bytes[3] = 'x';
    EXPECT_STREQ(s.asChar(), "abc");
    EXPECT_EQ(s.length(), 3);
}

// ---- construction ------------------------------------------------------------------------

TEST(UTF8StringConstruction, FromTextLengthAndPlatformString)
{
    EXPECT_EQ(Bytes(KyrVltUTF8String("abcdef", 3)), "abc");
    EXPECT_EQ(Bytes(KyrVltUTF8String("abc", -1)), "abc");
    // Any negative length means that the text runs to its NUL, not just -1.
    EXPECT_EQ(Bytes(KyrVltUTF8String("abc", -7)), "abc");
    // An explicit length takes the bytes as they are. Measured by its terminator, the same literal
    // would give just "a".
    EXPECT_EQ(Bytes(KyrVltUTF8String("a\0b", 3)), std::string("a\0b", 3));
    const KyrUnicodeString u("gr\xC3\xBC\xC3\x9F dich \xF0\x9F\x98\x80");
    const KyrVltUTF8String s(u);
    EXPECT_EQ(Bytes(s), "gr\xC3\xBC\xC3\x9F dich \xF0\x9F\x98\x80");
    EXPECT_EQ(s.rawMeat()[s.length()], '\0');
    EXPECT_EQ(s.asString(), u);
    EXPECT_EQ(static_cast<KyrUnicodeString>(s), u);
    // A platform string holding U+0000 keeps it.
    const KyrVltUTF8String withNul(KyrUnicodeString("a\0b", 3));
    // The length comes from the platform string, so the NUL and the byte after it survive.
    // IsAscii() is false although all three bytes are below 0x80, because an embedded NUL rules
    // out the plain ASCII classification.
    EXPECT_EQ(Bytes(withNul), std::string("a\0b", 3));
    EXPECT_FALSE(withNul.IsAscii());
}

TEST(UTF8StringConstruction, KeyStringsBothWays)
{
    const KyrVltKeyString key("attribute");
    const KyrVltUTF8String fromKey(key);
    EXPECT_EQ(Bytes(fromKey), "attribute");
    // The string holds its own copy of the bytes, so it does not depend on the key's storage.
    EXPECT_NE(fromKey.rawMeat(), key.asChar());
    EXPECT_EQ(KyrVltUTF8String(KyrVltKeyString())._Payload(), SharedEmpty());

    // ASCII goes straight to the global namespace; other text through the
    // platform string; both give the interned handle.
    EXPECT_EQ(KyrVltUTF8String("attribute").asKey(), key);
    const KyrVltUTF8String wide("caf\xC3\xA9");
    EXPECT_EQ(wide.asKey(), KyrVltKeyString("caf\xC3\xA9"));
    // The length counts bytes: three for "caf" and two for the accented letter.
    EXPECT_EQ(wide.asKey().length(), 5);
    EXPECT_TRUE(KyrVltUTF8String().asKey().IsNull());
    // An empty string and a null handle both give the null key, so the difference between the two
    // is lost on the way to a key.
    EXPECT_EQ(KyrVltUTF8String().asKey(), KyrVltKeyString::null());
    EXPECT_EQ(KyrVltUTF8String::_Steal(nullptr).asKey(), KyrVltKeyString::null());
    // The string's hash is the key hash of its text.
    EXPECT_EQ(fromKey.GetHashKey(), key.GetHashKey());
}

TEST(UTF8StringConstruction, CreatePayloadAndMap)
{
    KyrVltUTF8String s("old");
    const KyrVltUTF8String keep = s;
    // CreatePayload gives the handle a new zeroed buffer and leaves the old one to its other
    // owners, here keep. Five bytes plus the terminator make the six zeros checked below, so a
    // caller who fills exactly five bytes ends up with terminated text.
    char* p = s.CreatePayload(5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(s.length(), 5);
    EXPECT_EQ(std::string(p, 6), std::string(6, '\0'));
    std::memcpy(p, "hello", 5);
    EXPECT_STREQ(s.asChar(), "hello");
    EXPECT_EQ(Bytes(keep), "old");
    // For length 0 the pointer is not null, but the handle now refers to the shared empty buffer,
    // so a caller must not write through it.
    EXPECT_NE(s.CreatePayload(0), nullptr);
    EXPECT_EQ(s._Payload(), SharedEmpty());

    s.Map("mapped text", 6);
    EXPECT_EQ(Bytes(s), "mapped");
    s.Map("all of it", -1);
    EXPECT_EQ(Bytes(s), "all of it");
    // Map leaves the classification open, to be worked out by the first IsAscii(). MapAscii, just
    // below, has kAscii recorded as soon as it returns.
    EXPECT_EQ(Flags(s) & (Internal::kAscii | Internal::kNotAscii), 0u);
    s.MapAscii("ascii", -1);
    EXPECT_EQ(Flags(s) & 0x7F, Internal::kAscii);
    // Mapping a part of the string itself.
    s.Map(s.rawMeat() + 1, 3);
    EXPECT_EQ(Bytes(s), "sci");
}

TEST(UTF8StringConstruction, BrokenPreconditionsAreFatal)
{
    KyrVltUTF8String s("x");
    KYR_EXPECT_FATAL(s.Map(nullptr, 3), "AssertionFailed:iUTF8String");
    KYR_EXPECT_FATAL(s.Translate("ab", "c"),
                     "AssertionFailed:strlen\\(iFromChars\\) == strlen\\(iToChars\\)");
    // With the recording handlers in place a failed assertion returns to its caller, so the same
    // two calls can be followed to their end: the string stays "x" and Translate reports
    // E_INVALIDARG. The final count of 2 covers just these two calls.
    kyrtest::RecordingHandlers handlers;
    s.Map(nullptr, 3);
    EXPECT_EQ(s.Translate("ab", "c"), E_INVALIDARG);
    EXPECT_EQ(Bytes(s), "x");
    EXPECT_EQ(handlers.fatal().size(), 2u);
}

TEST(UTF8StringConstruction, StrlenI32)
{
    // Null counts as length 0 here, whereas strlen itself has undefined behaviour on a null
    // pointer.
    EXPECT_EQ(strlen_i32(nullptr), 0);
    EXPECT_EQ(strlen_i32(""), 0);
    EXPECT_EQ(strlen_i32("abcd"), 4);
}

// ---- reading ------------------------------------------------------------------------------

TEST(UTF8StringReading, HashIsTheSampledKeyHash)
{
    EXPECT_EQ(KyrVltUTF8String("a").GetHashKey(), 97u);
    // Each sampled byte is added after multiplying the sum so far by 37: 97 * 37 + 98 = 3687.
    EXPECT_EQ(KyrVltUTF8String("ab").GetHashKey(), 97u * 37u + 98u);
    // A NUL alone sums to 0, which becomes 1.
    EXPECT_EQ(KyrVltUTF8String("\0", 1).GetHashKey(), 1u);
    // Bytes 0x80 to 0xFF count as negative.
    EXPECT_EQ(KyrVltUTF8String("\xFF").GetHashKey(), 0x7FFFFFFFu);
    // 1000 bytes: every 15th byte (1000 / 64) is sampled.
    std::string text(1000, 'a');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    uint32_t h = 0;
    // Works the expected value out independently, taking indexes 0, 15, 30 and so on up to 990.
    // The cast to signed char matters for bytes from 0x80 up: 0xFF becomes -1, and the 31-bit mask
    // turns that into 0x7FFFFFFF as in the check above.
    for (size_t i = 0; i < text.size(); i += 15)
        h = h * 37 + static_cast<uint32_t>(static_cast<signed char>(text[i]));
    const KyrVltUTF8String s = Make(text);
    EXPECT_EQ(s.GetHashKey(), h & 0x7FFFFFFFu);
    EXPECT_NE(Flags(s) & Internal::kHashValid, 0u);
    // A byte outside the sample does not change the hash.
    std::string other = text;
    // Index 1 is not a multiple of 15, so two different texts share a hash. Equal hashes therefore
    // cannot stand in for comparing the bytes.
    other[1] = 'Z';
    EXPECT_EQ(Make(other).GetHashKey(), s.GetHashKey());
    std::string sampled = text;
    // Index 15 is the second sample. Its byte goes from 'p' (112) to 'Z' (90), and since 37 is
    // odd, that difference times a power of 37 cannot vanish in the 31 bits kept.
    sampled[15] = 'Z';
    EXPECT_NE(Make(sampled).GetHashKey(), s.GetHashKey());
    EXPECT_EQ(s._Payload()->Hash(), s.GetHashKey());
}

TEST(UTF8StringReading, ClassificationIsComputedOnceAndTellsTheTruth)
{
    struct Case
    {
        std::string bytes;
        bool ascii;
        uint32_t flags;
    };
    // The flags column is what IsAscii() must leave behind. Control bytes and 0x7F still count as
    // ASCII; a NUL sets kNotAscii together with kHasNul, so the scan may not stop at the first
    // high byte it meets.
    const Case cases[] = {
        {"plain text", true, Internal::kAscii},
        {"\x7F\x01", true, Internal::kAscii},
        {"caf\xC3\xA9", false, Internal::kNotAscii},
        {std::string("a\0b", 3), false, Internal::kNotAscii | Internal::kHasNul},
        // A NUL after a high byte is still recorded.
        {std::string("\xC3\xA9xxxxxxxxxxxx\0", 15), false, Internal::kNotAscii | Internal::kHasNul},
        {std::string(20, 'q') + std::string("\0", 1), false, Internal::kNotAscii | Internal::kHasNul},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const KyrVltUTF8String s = Make(c.bytes);
        // A new buffer carries no classification. The first IsAscii() stores it and the second
        // call must give the same answer with the bits already set.
        EXPECT_EQ(Flags(s) & 0x07, 0u);
        EXPECT_EQ(s.IsAscii(), c.ascii);
        EXPECT_EQ(Flags(s) & 0x07, c.flags);
        EXPECT_EQ(s.IsAscii(), c.ascii);
    }
}

TEST(UTF8StringReading, CachesAreDroppedBeforeEveryWrite)
{
    KyrVltUTF8String s("abc");
    ASSERT_TRUE(s.IsAscii());
    const unsigned int h = s.GetHashKey();
    // The buffer is private, so it is changed in place with kAscii and the old hash still recorded
    // on it. Unless Translate clears them, the next readers would get the answers for "abc".
    s.Translate('b', '\xE9');
    EXPECT_EQ(Flags(s) & Internal::kCacheBits, 0u);
    EXPECT_FALSE(s.IsAscii());
    EXPECT_NE(s.GetHashKey(), h);
    // The literal is split after the escape because 'c' is a hex digit: written as one piece,
    // \xE9c would be read as a single escape.
    EXPECT_EQ(s.GetHashKey(), KyrVltUTF8String::ComputeHash("a\xE9"
                                                            "c",
                                                            3));
    // In place on a private buffer as well.
    (void)s.GetHashKey();
    // Isolate cannot see what is stored through the pointer it returns, so it drops the caches
    // beforehand. Fetch a new pointer for each round of writing: bytes changed through an old one
    // after a later GetHashKey() or IsAscii() would leave the cached answers out of date.
    s.Isolate()[1] = 'b';
    EXPECT_TRUE(s.IsAscii());
    EXPECT_EQ(s.GetHashKey(), h);
    KyrVltUTF8String t("line\n ");
    (void)t.GetHashKey();
    t.trim();
    EXPECT_EQ(t.GetHashKey(), KyrVltUTF8String("line").GetHashKey());
}

TEST(UTF8StringReading, AsStringTakesTheAsciiPathOrDecodes)
{
    EXPECT_EQ(KyrVltUTF8String("abc").asString(), KyrUnicodeString("abc"));
    EXPECT_EQ(KyrVltUTF8String("\xC3\xA9").asString().GetLengthInChar(), 1);
    // Bytes that are not UTF-8 become U+FFFD instead of losing the text.
    const KyrUnicodeString bad = KyrVltUTF8String("a\xFF"
                                                  "b")
                                     .asString();
    EXPECT_EQ(bad, KyrUnicodeString("a\xEF\xBF\xBD"
                                    "b"));
}

TEST(UTF8StringReading, FindCharAndCharset)
{
    const KyrVltUTF8String s("hello, world");
    EXPECT_EQ(s.FindChar('o'), 4);
    EXPECT_EQ(s.FindChar('z'), -1);
    EXPECT_EQ(s.FindCharset(" ,"), 5);
    // The earliest position in the string wins, not the order of the set: 'w' at 7 comes before
    // 'd' at 11.
    EXPECT_EQ(s.FindCharset("dw"), 7);
    EXPECT_EQ(s.FindCharset("xyz"), -1);
    EXPECT_EQ(s.FindCharset(""), -1);
    EXPECT_EQ(s.FindCharset(nullptr), -1);
    // An embedded NUL is found by FindChar, never by a set.
    const KyrVltUTF8String withNul("ab\0cd", 5);
    EXPECT_EQ(withNul.FindChar('\0'), 2);
    // The search runs on past the NUL at index 2 and finds 'd' at 4, so it is bounded by the
    // stored length rather than by a terminator.
    EXPECT_EQ(withNul.FindCharset("xd"), 4);
}

TEST(UTF8StringReading, ComparisonsUseLengthAndBytes)
{
    const auto cmp = [](const char* a, const char* b) {
        return KyrVltUTF8String::StrCompare(KyrVltUTF8String(a), KyrVltUTF8String(b));
    };
    // When one string is a prefix of the other, the shorter sorts first and the result is exactly
    // -1 or 1. Otherwise the first differing byte decides, so "b" sorts after the longer "abc";
    // for those results only the sign is checked.
    EXPECT_EQ(cmp("ab", "abc"), -1);
    EXPECT_EQ(cmp("abc", "ab"), 1);
    EXPECT_EQ(cmp("ab", "ab"), 0);
    EXPECT_GT(cmp("b", "abc"), 0);
    EXPECT_LT(cmp("abc", "b"), 0);
    EXPECT_GT(cmp("\xE9", "e"), 0); // bytes are unsigned
    EXPECT_EQ(KyrVltUTF8String("ab") == KyrVltUTF8String("ab"), 1);
    EXPECT_EQ(KyrVltUTF8String("ab") == KyrVltUTF8String("abc"), 0);
    EXPECT_EQ(KyrVltUTF8String("ab") != KyrVltUTF8String("ac"), 1);

    // Strings that differ only after an embedded NUL.
    const KyrVltUTF8String x("ab\0x", 4), y("ab\0y", 4);
    EXPECT_EQ(x == y, 0);
    EXPECT_LT(KyrVltUTF8String::StrCompare(x, y), 0);
    // The ranges count as equal even though the fourth bytes differ: this comparison ends at the
    // NUL at index 2. It suits text, while == and StrCompare look at the whole length.
    EXPECT_TRUE(KyrVltUTF8StringAccess::RangeCompare(x, y, 4));
    // Equal hashes known on both sides do not make different bytes equal.
    (void)x.GetHashKey();
    (void)y.GetHashKey();
    EXPECT_EQ(x == y, 0);
    EXPECT_EQ(x == KyrVltUTF8String("ab\0x", 4), 1);

    // The buffers' own order.
    EXPECT_LT(KyrVltUTF8String("ab")._Payload()->Cmp(KyrVltUTF8String("b")._Payload()), 0);
    EXPECT_EQ(x._Payload()->Cmp(x._Payload()), 0);
}

TEST(UTF8StringReading, RangeCompare)
{
    const KyrVltUTF8String s("hello world"), other("hello there"), tail("world");
    // A positive count compares from the start: "hello " is the same six bytes in both, and the
    // seventh is 'w' against 't'.
    EXPECT_TRUE(KyrVltUTF8StringAccess::RangeCompare(s, other, 6));
    EXPECT_FALSE(KyrVltUTF8StringAccess::RangeCompare(s, other, 7));
    EXPECT_TRUE(KyrVltUTF8StringAccess::RangeCompare(s, other, 0));
    // A negative count compares that many bytes from the end, here "world" with "world". If either
    // string is shorter than the range the answer is false, even where the bytes it has would
    // match, as with "ld" below.
    EXPECT_TRUE(KyrVltUTF8StringAccess::RangeCompare(s, tail, -5));
    EXPECT_FALSE(KyrVltUTF8StringAccess::RangeCompare(s, tail, -6));
    EXPECT_FALSE(KyrVltUTF8StringAccess::RangeCompare(tail, s, -6)); // shorter than -n
    EXPECT_FALSE(KyrVltUTF8StringAccess::RangeCompare(s, KyrVltUTF8String("ld"), -5));
}

TEST(UTF8StringReading, ICompareIsThePlatformCompare)
{
    const KyrVltUTF8String a("abc"), b("abd");
    EXPECT_EQ(a.iCompare(b), a.asString().Compare(b.asString()));
    EXPECT_LT(a.iCompare(b), 0);
    EXPECT_EQ(a.iCompare("abc"), 0);
    EXPECT_GT(b.iCompare("abc"), 0);
    EXPECT_EQ(KyrVltUTF8String("\xC3\xA9").iCompare("\xC3\xA9"), 0);
}

// ---- writers -------------------------------------------------------------------------------

TEST(UTF8StringWriters, TranslateSetsUseTheFirstOccurrence)
{
    KyrVltUTF8String s("abcabc");
    // The set holds 'a' twice, paired with 'x' and 'z'. The first pair wins, so 'a' becomes 'x',
    // 'b' becomes 'y', and 'z' is not used.
    EXPECT_EQ(s.Translate("aba", "xyz"), S_OK);
    EXPECT_EQ(Bytes(s), "xycxyc");
    KyrVltUTF8String t("a-b");
    t.Translate('-', '\0');
    EXPECT_EQ(Bytes(t), std::string("a\0b", 3));
    EXPECT_FALSE(t.IsAscii());
}

TEST(UTF8StringWriters, TrimRemovesOneFinalLineFeedWithTrailingBlanks)
{
    // The cut needs a line feed followed by nothing but blanks up to the end. "abc  " has no line
    // feed and keeps its blanks, and "abc\n\n" loses just the last one. A string trimmed to
    // nothing goes back to the shared empty buffer.
    const struct
    {
        std::string before, after;
    } cases[] = {
        {"abc\n  \t", "abc"}, {"abc\n\n", "abc\n"}, {"a\nb", "a\nb"}, {"abc", "abc"},
        {"abc  ", "abc  "},   {"\n ", ""},          {"x\n", "x"},     {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        KyrVltUTF8String s = Make(c.before);
        s.trim();
        EXPECT_EQ(Bytes(s), c.after);
        if (c.after.empty()) {
            EXPECT_EQ(s._Payload(), SharedEmpty());
        }
    }
    // On a private buffer the cut is made in place.
    KyrVltUTF8String s("abc\n");
    const char* mine = s.rawMeat();
    s.trim();
    EXPECT_EQ(s.rawMeat(), mine);
    EXPECT_STREQ(s.asChar(), "abc");
}

// ---- concatenation -----------------------------------------------------------------------

TEST(UTF8StringConcatenation, SharesTheNonEmptySide)
{
    const KyrVltUTF8String a("left"), b("right"), empty;
    const KyrVltUTF8String null = KyrVltUTF8String::_Steal(nullptr);
    EXPECT_EQ(Bytes(a + b), "leftright");
    EXPECT_EQ((a + empty).rawMeat(), a.rawMeat());
    EXPECT_EQ((empty + b).rawMeat(), b.rawMeat());
    EXPECT_EQ((null + b).rawMeat(), b.rawMeat());
    EXPECT_EQ((a + "").rawMeat(), a.rawMeat());
    // The cast selects the const char* overload; null text adds nothing, so the left side's buffer
    // is shared instead of copied.
    EXPECT_EQ((a + static_cast<const char*>(nullptr)).rawMeat(), a.rawMeat());
    EXPECT_EQ(("" + b).rawMeat(), b.rawMeat());
    EXPECT_EQ(Bytes(a + "!"), "left!");
    EXPECT_EQ(Bytes("<" + b), "<right");
    EXPECT_EQ(Bytes(empty + "text"), "text");
    EXPECT_EQ(Bytes("text" + null), "text");
    // Two null sides give an ordinary empty string, so a concatenation does not pass a null handle
    // on.
    EXPECT_EQ((null + static_cast<const char*>(nullptr))._Payload(), SharedEmpty());
    // Both sides are joined by their stored lengths: two bytes and two bytes make four, with the
    // NULs kept.
    const KyrVltUTF8String withNul("a\0", 2);
    EXPECT_EQ(Bytes(withNul + withNul), std::string("a\0a\0", 4));
}

// ---- late-bound services -------------------------------------------------------------------

HRESULT FakeReader(const char* path, unsigned int flags, KyrVltUTF8String& content)
{
    // Echoes both arguments into the content, so the test can tell from the text alone which path
    // and flags ReadFile passed on.
    content = KyrVltUTF8String((std::string(path) + ":" + std::to_string(flags)).c_str());
    return S_OK;
}

TEST(UTF8StringServices, ReadFileGoesToTheInstalledReader)
{
    // The text file reader is installed when the kernel loads.
    KyrVltUTF8String s("kept");
    EXPECT_EQ(s.ReadFile("/no/such/file"), static_cast<HRESULT>(0x80070002u));
    EXPECT_EQ(Bytes(s), "kept");
    // The setter returns the reader it replaces. It is kept because the reader is global: without
    // the restore at the end, later tests in this process would get E_NOTIMPL.
    const KyrVltReadTextFileFunction installed = KyrVltSetReadTextFileFunction(&FakeReader);
    EXPECT_EQ(s.ReadFile("a.txt"), S_OK);
    // The 1 after the colon is the flags value that ReadFile passes when its caller gives none.
    EXPECT_EQ(Bytes(s), "a.txt:1");
    EXPECT_EQ(KyrVltSetReadTextFileFunction(nullptr), &FakeReader);
    EXPECT_EQ(s.ReadFile("a.txt"), E_NOTIMPL);
    KyrVltSetReadTextFileFunction(installed);
    EXPECT_EQ(s.ReadFile("/no/such/file"), static_cast<HRESULT>(0x80070002u));
}

// ---- the collection manager ----------------------------------------------------------------

TEST(UTF8StringManager, ItemsShareBuffersAndOrderByBytes)
{
    const KyrVltCollecManager& m = KyrVltDefaultCollecManager<KyrVltUTF8String>::manager();
    EXPECT_EQ(&m, &KyrVltDefaultCollecManager<KyrVltUTF8String>::manager());
    EXPECT_EQ(m.SizeOf(), 8u);
    EXPECT_EQ(m.ManagedMoves(), 0u);

    // Raw aligned storage, because InitVect constructs the items itself. UnsetVect further down
    // has to destroy them, since no destructor runs for a plain byte array.
    alignas(KyrVltUTF8String) unsigned char raw[4 * sizeof(KyrVltUTF8String)];
    KyrVltUTF8String* items = reinterpret_cast<KyrVltUTF8String*>(raw);
    m.InitVect(items, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(items[i]._Payload(), SharedEmpty());
    const KyrVltUTF8String source[2] = {KyrVltUTF8String("one"), KyrVltUTF8String("two")};
    m.SetVect(items, source, 2);
    EXPECT_EQ(items[0].rawMeat(), source[0].rawMeat());
    EXPECT_EQ(Count(source[0]), 2u);
    // Overlapping moves in both directions.
    m.SetVect(items + 1, items, 2); // forward: [one, one, two, ""]
    EXPECT_EQ(Bytes(items[1]), "one");
    EXPECT_EQ(Bytes(items[2]), "two");
    // Here the target lies below the source, so the copy has to run first to last. SetVect must
    // choose its direction from the two addresses.
    m.SetVect(items, items + 1, 3); // backward: [one, two, "", ""]
    EXPECT_EQ(Bytes(items[0]), "one");
    EXPECT_EQ(Bytes(items[1]), "two");
    EXPECT_EQ(Bytes(items[2]), "");

    EXPECT_EQ(m.Hash(&items[0]), source[0].GetHashKey());
    EXPECT_LT(m.Compare(&items[0], &items[1]), 0);
    EXPECT_EQ(m.Compare(&items[0], &source[0]), 0);
    const KyrVltUTF8String null = KyrVltUTF8String::_Steal(nullptr);
    EXPECT_EQ(m.Compare(&items[3], &null), 0);

    KyrVltUTF8String copied[2];
    // InitVect expects storage without live objects, so the two default strings are destroyed by
    // hand first. The placement new at the end of the test puts live strings back, because the
    // array's own destructors still run when the scope closes.
    copied[0].~KyrVltUTF8String();
    copied[1].~KyrVltUTF8String();
    m.InitVect(copied, items, 2);
    EXPECT_EQ(copied[1].rawMeat(), source[1].rawMeat());
    // The three owners are source[1], items[1] and copied[1]. After both UnsetVect calls the count
    // must be back to 1, which shows that no reference was leaked or dropped twice.
    EXPECT_EQ(Count(source[1]), 3u);
    m.UnsetVect(items, 4);
    m.UnsetVect(copied, 2);
    ::new (static_cast<void*>(&copied[0])) KyrVltUTF8String();
    ::new (static_cast<void*>(&copied[1])) KyrVltUTF8String();
    EXPECT_EQ(Count(source[0]), 1u);
    EXPECT_EQ(Count(source[1]), 1u);
}

// ---- threads -------------------------------------------------------------------------------

TEST(UTF8StringThreads, CopiesReadAcrossThreadsWhileAnotherCopyIsWritten)
{
    const std::string text = "shared text that every thread reads, 0123456789";
    const KyrVltUTF8String shared = Make(text);
    // A starting gate: the threads spin until it opens, so that they overlap instead of finishing
    // one after another while the rest are still being created.
    std::atomic<bool> go{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                KyrVltUTF8String mine = shared;
                KyrVltUTF8String again;
                again = mine;
                // The threads only count what goes wrong; the main thread checks the total once
                // all of them are joined.
                if (Bytes(again) != text || again.length() != static_cast<int>(text.size())) ++mismatches;
                if (std::strcmp(again.asChar(), text.c_str()) != 0) ++mismatches;
            }
        });
    }
    threads.emplace_back([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
            // The copy shares its buffer with the readers, so Translate has to move to a private
            // one before changing a byte. The later escape and trim then act on the writer's own
            // text.
            KyrVltUTF8String writer = shared;
            writer.Translate('e', 'E');
            writer.escape(',', 0);
            writer.trim();
            if (Bytes(writer).find('e') != std::string::npos) ++mismatches;
        }
    });
    go = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(Bytes(shared), text);
    // All copies are gone after the joins, so a count other than 1 would mean that an increment or
    // decrement was lost between threads.
    EXPECT_EQ(Count(shared), 1u);
}

TEST(UTF8StringThreads, ReadersFillTheCachesOfOneBufferAtOnce)
{
    for (int round = 0; round < 50; ++round) {
        std::string text(500 + round, 'x');
        // Puts one high byte, 0xC3 or 0xC4 by turns, at a position that moves with the round. The
        // text is thus never ASCII, and the byte falls on a sampled index in some rounds and
        // between samples in others.
        text[round] = static_cast<char>(0xC3 + round % 2);
        const KyrVltUTF8String shared = Make(text);
        // Computed from the raw bytes, so the caches of the shared buffer are still empty when the
        // threads start.
        const unsigned int expectedHash =
            KyrVltUTF8String::ComputeHash(text.data(), static_cast<int>(text.size()));
        std::atomic<int> ready{0};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                const KyrVltUTF8String mine = shared;
                ++ready;
                // Holds each thread until all four have their copy, so the first reads of the
                // empty caches happen as close together as possible.
                while (ready.load() < 4)
                    std::this_thread::yield();
                if (mine.GetHashKey() != expectedHash) ++wrong;
                if (mine.IsAscii()) ++wrong;
                if ((mine == KyrVltUTF8String(text.c_str())) != 1) ++wrong;
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(wrong.load(), 0);
        // The hash and the classification are stored as bits of the same flag word, possibly by
        // different threads at once. Both must be present at the end, so a thread has to merge its
        // bits in rather than overwrite those of another.
        EXPECT_EQ(Flags(shared) & Internal::kCacheBits, Internal::kHashValid | Internal::kNotAscii);
    }
}

} // namespace
