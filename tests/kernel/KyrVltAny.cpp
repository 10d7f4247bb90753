// KyrVltAny values: the two words, construction, setters, lenient and strict
// getters on every kind, ownership of every payload, the null-uuid tuple, item
// images and the collection manager of values.
#include "KyrVltAny.h"

#include "KyrPoolCounters.h"
#include "KyrTestSupport.h"
#include "KyrTime.h"
#include "KyrVltBaseTuple.h"
#include "KyrVltManagers.h"
#include "KyrVltUTF8String.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using kyrtest::CountingUnknown;

// Mirrors the layout of a value as two 64-bit words, so a test can compare a whole value with
// plain numbers. The first word holds the number or pointer, the second the kind information.
struct Words
{
    uint64_t payload;
    uint64_t descriptor;
};

Words WordsOf(const KyrVltAny& v)
{
    Words w;
    // Copying the bytes leaves reference counts alone. A payload that is a pointer is therefore
    // borrowed: it can be compared as a number, but nothing here keeps its target alive.
    std::memcpy(&w, static_cast<const void*>(&v), sizeof w);
    return w;
}

std::string Text(const KyrUnicodeString& s)
{
    // The characters are copied into the std::string, so the result stays valid after a temporary
    // passed as s is gone.
    return s.ConvertToChar();
}

// Counting objects made by a test; every reference must be back when it ends.
class KyrVltAnyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Process-wide objects made on first use (interned enum values too),
        // before the pool baseline.
        (void)KyrVltAny::CreateUuid(KyrUuid());
        (void)KyrVltKeyString::Null();
        (void)KyrVltAny::CreateEnum(KyrVltKeyString("Color"), 4);
        // Taken before the test body creates its first counting object, so TearDown can demand
        // exactly this number again.
        m_live = kyrtest::LiveObjectCount();
        m_pools = std::make_unique<kyrtest::PoolBaseline>();
    }
    // Runs after the test body has returned, when its local values are destroyed. What remains on
    // an object is the one reference from its creation, hence the expected count of 1.
    void TearDown() override
    {
        m_pools.reset();
        for (CountingUnknown* o : m_objects)
            EXPECT_EQ(o->RefCount(), 1u) << "a value kept or lost a reference";
        // The creation references are given back only after the counts have been read. The live
        // count comes last, because the objects in m_objects exist until this loop releases them.
        for (CountingUnknown* o : m_objects)
            o->Release();
        EXPECT_EQ(kyrtest::LiveObjectCount(), m_live);
    }
    // The returned pointer is borrowed: the fixture keeps the creation reference until TearDown.
    // An object thus starts at count 1, and a value that holds it raises the count to 2, which is
    // the base of the counts checked in the tests.
    CountingUnknown* NewObject()
    {
        m_objects.push_back(CountingUnknown::Create());
        return m_objects.back();
    }

private:
    int m_live = 0;
    std::unique_ptr<kyrtest::PoolBaseline> m_pools;
    std::vector<CountingUnknown*> m_objects;
};

TEST_F(KyrVltAnyTest, TwoWords)
{
    static_assert(sizeof(KyrVltAny) == 16);
    const KyrVltAny v;
    EXPECT_EQ(WordsOf(v).payload, 0u);
    // The descriptor packs two fields. The low half is the kind, here 0xB for void, and the high
    // half the extended kind, where 0xB again means that none is set. The table below adds the
    // flag bits.
    EXPECT_EQ(WordsOf(v).descriptor, 0xB000Bu);
    EXPECT_EQ(v.Size(), 0);
    EXPECT_EQ(v.Kind(), vlt_void);
    EXPECT_EQ(v.ExtendedKind(), vlt_void);

    struct Case
    {
        // Printed when a check fails, since the loop below runs many rows through the same two
        // checks.
        const char* name;
        KyrVltAny value;
        uint64_t payload;
        uint64_t descriptor;
    };
    // An int fills only the low 32 bits, so -1 gives 0xFFFFFFFF, while the int64 -2 fills 64. Time
    // is kind 0xE with 0x11 in the high half, giving 0x11000E. A list sets bit 15: 0xB0000 becomes
    // 0xB8000. The payload of the empty list is an address, so it is compared with that of a
    // second empty list, which means both must share one tuple.
    const Case cases[] = {
        {"int -1: high half zero", KyrVltAny(-1), 0xFFFFFFFFu, 0xB0000u},
        {"bool promotes to int", KyrVltAny(true), 1u, 0xB0000u},
        {"octet: the rest zero", KyrVltAny(static_cast<unsigned char>(0xAB)), 0xABu, 0xB0002u},
        {"boolean 7 stores 1", KyrVltAny::CreateBoolean(7), 1u, 0xB0003u},
        {"int64", KyrVltAny(-2LL), 0xFFFFFFFFFFFFFFFEu, 0xB000Eu},
        {"long is int64", KyrVltAny(5L), 5u, 0xB000Eu},
        {"time", KyrVltAny::CreateTime(9), 9u, 0x11000Eu},
        {"time from KyrTime", KyrVltAny::CreateTime(KyrTime(12, 5)), 12u, 0x11000Eu},
        {"empty int list", KyrVltAny::CreateList(vlt_int), WordsOf(KyrVltAny::CreateList(vlt_int)).payload,
         0xB8000u},
        {"pointer with a kind", KyrVltAny(static_cast<const IUnknown*>(nullptr), vlt_map), 0u, 0x1A000Cu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WordsOf(c.value).payload, c.payload) << c.name;
        EXPECT_EQ(WordsOf(c.value).descriptor, c.descriptor) << c.name;
    }
    // A uuid value sets the top bit, which marks a payload held in a tuple: 0x80000000 + 0xB0000 +
    // 0x10. The payload is an address, so just the descriptor is compared.
    EXPECT_EQ(WordsOf(KyrVltAny::CreateUuid(KyrUuid())).descriptor, 0x800B0010u);
    EXPECT_EQ(WordsOf(KyrVltAny(1.5)).descriptor, 0xB0001u);
    EXPECT_EQ(static_cast<double>(KyrVltAny(1.5)), 1.5);
}

TEST_F(KyrVltAnyTest, KindsAndExtendedKinds)
{
    KyrVltAny v(3);
    EXPECT_EQ(v.ExtendedKind(), vlt_int);
    // The field itself still says void. ExtendedKind falls back to the plain kind when the field
    // is void, which is why the line above reads int.
    EXPECT_EQ(v.ExtendedKindField(), vlt_void);
    // Tagging changes the descriptor only. The plain kind and the number 3 must stay, as the next
    // three checks show.
    v.SetExtendedKind(vlt_short);
    EXPECT_EQ(v.Kind(), vlt_int);
    EXPECT_EQ(v.ExtendedKind(), vlt_short);
    EXPECT_EQ(static_cast<int>(v), 3);
    // CheckType looks at the plain kind of a single value. The extended kind short does not count,
    // and a list of ints is refused although its Kind is int.
    EXPECT_TRUE(v.CheckType(vlt_int));
    EXPECT_FALSE(v.CheckType(vlt_short));
    EXPECT_FALSE(KyrVltAny::CreateList(vlt_int).CheckType(vlt_int));
    // Negative numbers survive the 15-bit fields.
    v.SetExtendedKind(-3);
    // Needs sign extension on reading: -3 in 15 bits is 0x7FFD, which would come back as 32765 if
    // taken as unsigned. The kind in the other half must not be disturbed by the sign bits.
    EXPECT_EQ(v.ExtendedKindField(), -3);
    EXPECT_EQ(v.Kind(), vlt_int);
}

// Every lenient getter on every kind; a list never matches.
TEST_F(KyrVltAnyTest, LenientGetters)
{
    CountingUnknown* obj = NewObject();
    int target = 0;
    // Built by a lambda called on the spot, so the value can be const although it is filled by a
    // setter.
    const KyrVltAny identifier = [] {
        KyrVltAny v;
        v.SetIdentifier(KyrVltKeyString("key"));
        return v;
    }();
    const KyrVltAny pointer = [&] {
        KyrVltAny v;
        v.SetPointer(&target);
        return v;
    }();
    struct Case
    {
        const char* name;
        KyrVltAny value;
        // GetInteger, the widest reader, accepts int, octet and boolean.
        int integer;
        // GetOctet accepts the same three kinds as GetInteger and keeps the low byte, so 0x1FF
        // reads as 0xFF. GetBoolean accepts boolean alone, and the conversion to unsigned char
        // accepts octet alone.
        unsigned char octet, boolean, uchar;
        // The conversion operator is narrower than GetInteger: for the octet 200 it gives 0 where
        // GetInteger gives 200.
        int asInt;
        double asDouble;
        // Time reads as its int64 number, because it is an int64 with an extended kind.
        long long asInt64;
        const void* ptr;
        // The extended kind does not matter here, so an object tagged as map is still returned. A
        // raw pointer set by SetPointer is not: it appears under ptr instead.
        IUnknown* unk;
        const char* string;
        const char* key;
    };
    const int intItems[] = {1, 2};
    KyrVltAny intList;
    // A list of two ints. Its items must not leak out through the single-value getters, so its row
    // below expects zeros, nulls and empty texts throughout.
    intList.BuildFromCArray(vlt_int, intItems, 2);
    const Case cases[] = {
        {"int 0x1FF", KyrVltAny(0x1FF), 0x1FF, 0xFF, 0, 0, 0x1FF, 0, 0, nullptr, nullptr, "", ""},
        {"double", KyrVltAny(2.5), 0, 0, 0, 0, 0, 2.5, 0, nullptr, nullptr, "", ""},
        {"octet", KyrVltAny(static_cast<unsigned char>(200)), 200, 200, 0, 200, 0, 0, 0, nullptr, nullptr, "",
         ""},
        {"boolean", KyrVltAny::CreateBoolean(1), 1, 1, 1, 0, 0, 0, 0, nullptr, nullptr, "", ""},
        {"string", KyrVltAny("abc"), 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, "abc", "abc"},
        {"identifier", identifier, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, "key", "key"},
        {"IUnknown", KyrVltAny(obj), 0, 0, 0, 0, 0, 0, 0, nullptr, obj, "", ""},
        {"IUnknown as map", KyrVltAny(obj, vlt_map), 0, 0, 0, 0, 0, 0, 0, nullptr, obj, "", ""},
        {"pointer", pointer, 0, 0, 0, 0, 0, 0, 0, &target, nullptr, "", ""},
        {"int64", KyrVltAny(1LL << 40), 0, 0, 0, 0, 0, 0, 1LL << 40, nullptr, nullptr, "", ""},
        {"time", KyrVltAny::CreateTime(77), 0, 0, 0, 0, 0, 0, 77, nullptr, nullptr, "", ""},
        {"uuid", KyrVltAny::CreateUuid(KyrUuid()), 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, "", ""},
        {"void", KyrVltAny(), 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, "", ""},
        {"int list", intList, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, "", ""},
        {"empty string list", KyrVltAny::CreateList(vlt_string), 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, "",
         ""},
    };
    // The lenient getters report no error. On a kind they do not accept they return 0, null or an
    // empty text, so a caller cannot tell that from a real zero without asking for the kind.
    for (const Case& c : cases) {
        const KyrVltAny& v = c.value;
        EXPECT_EQ(v.GetInteger(), c.integer) << c.name;
        EXPECT_EQ(v.GetOctet(), c.octet) << c.name;
        EXPECT_EQ(v.GetBoolean(), c.boolean) << c.name;
        EXPECT_EQ(static_cast<unsigned char>(v), c.uchar) << c.name;
        EXPECT_EQ(static_cast<int>(v), c.asInt) << c.name;
        EXPECT_EQ(static_cast<double>(v), c.asDouble) << c.name;
        EXPECT_EQ(static_cast<long long>(v), c.asInt64) << c.name;
        EXPECT_EQ(v.GetPointer(), c.ptr) << c.name;
        EXPECT_EQ(static_cast<IUnknown*>(v), c.unk) << c.name;
        EXPECT_EQ(Text(v.GetString()), c.string) << c.name;
        EXPECT_EQ(Text(static_cast<KyrUnicodeString>(v)), c.string) << c.name;
        EXPECT_STREQ(v.GetIdentifier().asChar(), c.key) << c.name;
    }
    // A string's key is interned: the same handle as the key of its text.
    EXPECT_EQ(KyrVltAny("abc").GetIdentifier(), KyrVltKeyString("abc"));
    // A value without a text gives the null key itself, the same handle and not merely a key with
    // empty text.
    EXPECT_EQ(KyrVltAny(1).GetIdentifier(), KyrVltKeyString::Null());
}

// Every strict getter on every kind: the matching kind gives S_OK and the
// value, any other VLT_E_VALUE_KIND with the output untouched.
TEST_F(KyrVltAnyTest, StrictGetters)
{
    CountingUnknown* obj = NewObject();
    const KyrUuid uuid("0123456789abcdef0123456789abcdef");
    // Nearly all rows carry the number 4, so a getter that ignored the kind would return a
    // plausible 4 and fail the check. The two rows tagged vlt_enum hold object pointers: the tag
    // alone must not make them pass for an enum.
    const std::vector<std::pair<const char*, KyrVltAny>> values = {
        {"int", KyrVltAny(4)},
        {"double", KyrVltAny(4.5)},
        {"int64", KyrVltAny(4LL)},
        {"octet", KyrVltAny(static_cast<unsigned char>(4))},
        {"boolean", KyrVltAny::CreateBoolean(7)},
        {"string", KyrVltAny("four")},
        {"enum", KyrVltAny::CreateEnum(KyrVltKeyString("Color"), 4)},
        {"time", KyrVltAny::CreateTime(4)},
        {"uuid", KyrVltAny::CreateUuid(uuid)},
        {"IUnknown as enum", KyrVltAny(obj, vlt_enum)},
        {"null as enum", KyrVltAny(static_cast<const IUnknown*>(nullptr), vlt_enum)},
        {"void", KyrVltAny()},
        {"list", KyrVltAny::CreateList(vlt_int)},
    };
    for (const auto& [name, v] : values) {
        // Copied to a std::string so that the comparisons below compare text; with the const char*
        // they would compare addresses.
        const std::string n = name;
        // The outputs start with a number no row holds, so a write on a refused kind shows up.
        int i = -1;
        EXPECT_EQ(v.TryGetInt(i), n == "int" ? S_OK : VLT_E_VALUE_KIND) << n;
        EXPECT_EQ(i, n == "int" ? 4 : -1) << n;
        double d = -1;
        EXPECT_EQ(v.TryGetDouble(d), n == "double" ? S_OK : VLT_E_VALUE_KIND) << n;
        EXPECT_EQ(d, n == "double" ? 4.5 : -1) << n;
        long long l = -1;
        // Time passes here because its plain kind is int64. The reverse does not hold: GetTime
        // below refuses a plain int64.
        const bool isInt64 = n == "int64" || n == "time";
        EXPECT_EQ(v.TryGetInt64(l), isInt64 ? S_OK : VLT_E_VALUE_KIND) << n;
        EXPECT_EQ(l, isInt64 ? 4 : -1) << n;
        unsigned char b = 9;
        EXPECT_EQ(v.TryGetByte(b), n == "octet" ? S_OK : VLT_E_VALUE_KIND) << n;
        EXPECT_EQ(b, n == "octet" ? 4 : 9) << n;
        b = 9;
        EXPECT_EQ(v.TryGetBoolean(b), n == "boolean" ? S_OK : VLT_E_VALUE_KIND) << n;
        // The row was made from 7, but a boolean is stored as 1.
        EXPECT_EQ(b, n == "boolean" ? 1 : 9) << n;
        KyrUnicodeString s("x");
        EXPECT_EQ(v.TryGetString(s), n == "string" ? S_OK : VLT_E_VALUE_KIND) << n;
        EXPECT_EQ(Text(s), n == "string" ? "four" : "x") << n;
        KyrVltKeyString name2("none");
        int ev = -1;
        EXPECT_EQ(v.GetEnum(name2, ev), n == "enum" ? S_OK : VLT_E_VALUE_KIND) << n;
        EXPECT_EQ(v.TryGetEnum(name2, ev), n == "enum" ? S_OK : VLT_E_VALUE_KIND) << n;
        EXPECT_STREQ(name2.asChar(), n == "enum" ? "Color" : "none") << n;
        EXPECT_EQ(ev, n == "enum" ? 4 : -1) << n;
        long long t = -1;
        EXPECT_EQ(v.GetTime(t), n == "time" ? S_OK : VLT_E_VALUE_KIND) << n;
        EXPECT_EQ(v.TryGetTime(t), n == "time" ? S_OK : VLT_E_VALUE_KIND) << n;
        EXPECT_EQ(t, n == "time" ? 4 : -1) << n;
        KyrTime kt(99);
        EXPECT_EQ(v.GetTime(kt), n == "time" ? S_OK : VLT_E_VALUE_KIND) << n;
        EXPECT_EQ(kt.Gettime_t(), n == "time" ? 4 : 99) << n;
        KyrUuid u("ffffffffffffffffffffffffffffffff");
        // A copy is needed because the matching row overwrites u; for the other rows it is the
        // value that u must still have.
        const KyrUuid before = u;
        EXPECT_EQ(v.TryGetUuid(u), n == "uuid" ? S_OK : VLT_E_VALUE_KIND) << n;
        EXPECT_TRUE(u == (n == "uuid" ? uuid : before)) << n;
    }
}

TEST_F(KyrVltAnyTest, SettersOverwriteInPlaceOrStartAfresh)
{
    // Same kind: the payload changes, the extended kind stays.
    KyrVltAny v = KyrVltAny::CreateTime(1);
    // Time is kept as int64, so this is a write to the same kind and the value remains a time.
    v.SetInt64(2);
    EXPECT_EQ(v.ExtendedKind(), vlt_time);
    v.SetExtendedKind(vlt_short);
    // The value is still an int64 here, so this changes the kind and drops the tag short.
    // ExtendedKind then falls back to int. The second SetInteger finds an int already and keeps
    // the tag.
    v.SetInteger(5);
    EXPECT_EQ(v.ExtendedKind(), vlt_int);
    v.SetExtendedKind(vlt_short);
    v.SetInteger(6);
    EXPECT_EQ(v.ExtendedKind(), vlt_short);
    v.SetString(KyrUnicodeString("s"));
    v.SetExtendedKind(vlt_utf8string);
    v.SetString(KyrUnicodeString("t"));
    EXPECT_EQ(v.ExtendedKind(), vlt_utf8string);
    EXPECT_EQ(Text(v._String()), "t");
    // A string set from the value's own string.
    v.SetString(v._String());
    EXPECT_EQ(Text(v._String()), "t");

    const struct
    {
        const char* name;
        // Takes the value by reference, since the point is what the setter does to the content
        // that is already there.
        std::function<void(KyrVltAny&)> set;
        KyrVltKind kind;
    } setters[] = {
        {"SetInteger", [](KyrVltAny& x) { x.SetInteger(1); }, vlt_int},
        {"SetDouble", [](KyrVltAny& x) { x.SetDouble(1); }, vlt_double},
        {"SetOctet", [](KyrVltAny& x) { x.SetOctet(1); }, vlt_octet},
        {"SetBoolean", [](KyrVltAny& x) { x.SetBoolean(1); }, vlt_boolean},
        {"SetInt64", [](KyrVltAny& x) { x.SetInt64(1); }, vlt_int64},
        {"SetString", [](KyrVltAny& x) { x.SetString(KyrUnicodeString("1")); }, vlt_string},
        {"SetIdentifier", [](KyrVltAny& x) { x.SetIdentifier(KyrVltKeyString("1")); }, vlt_identifier},
        {"SetPointer", [](KyrVltAny& x) { x.SetPointer(&x); }, vlt_pointer},
        {"SetUuid", [](KyrVltAny& x) { x.SetUuid(KyrUuid()); }, vlt_uuid},
        {"operator=(text)", [](KyrVltAny& x) { x = "1"; }, vlt_string},
        {"operator=(double)", [](KyrVltAny& x) { x = 1.0; }, vlt_double},
    };
    // Another kind: the extended kind is gone.
    for (const auto& s : setters) {
        // The start value has everything a setter must clear: a tuple to release, the list bit and
        // an extended kind. A leftover list bit would make the new payload be read as a tuple.
        KyrVltAny x = KyrVltAny::CreateList(vlt_any);
        x.Append(KyrVltAny("item"));
        x.SetExtendedKind(vlt_class);
        s.set(x);
        EXPECT_EQ(x.Kind(), s.kind) << s.name;
        EXPECT_EQ(x.ExtendedKindField(), vlt_void) << s.name;
        EXPECT_FALSE(x.IsList()) << s.name;
        EXPECT_EQ(x.Size(), 1) << s.name;
    }
    KyrVltAny b;
    // A nonzero argument is normalised to 1. The lenient GetInteger reads it as an int, the strict
    // TryGetInt refuses it.
    b.SetBoolean(7);
    EXPECT_EQ(b.GetBoolean(), 1);
    EXPECT_EQ(b.GetInteger(), 1);
    int i = 0;
    EXPECT_EQ(b.TryGetInt(i), VLT_E_VALUE_KIND);

    KyrVltAny t;
    EXPECT_EQ(t.SetTime(1234), S_OK);
    long long seconds = 0;
    EXPECT_EQ(t.GetTime(seconds), S_OK);
    EXPECT_EQ(seconds, 1234);
    EXPECT_EQ(static_cast<long long>(t), 1234);
    // The same number without the time tag is not a time, so seconds is not a result here.
    EXPECT_EQ(KyrVltAny(1234LL).GetTime(seconds), VLT_E_VALUE_KIND);

    // A UTF-8 string is stored under the plain kind string and is read back through the same
    // accessor.
    KyrVltAny u8(KyrVltUTF8String("utf8"));
    EXPECT_EQ(Text(u8._String()), "utf8");
    EXPECT_EQ(u8.Kind(), vlt_string);
}

TEST_F(KyrVltAnyTest, CountedPointers)
{
    CountingUnknown* a = NewObject();
    CountingUnknown* b = NewObject();
    {
        // Count 2 is the fixture's reference plus the one held by v.
        KyrVltAny v(a);
        EXPECT_EQ(a->RefCount(), 2u);
        KyrVltAny copy(v);
        EXPECT_EQ(a->RefCount(), 3u);
        // Self-assignment must not release the object before taking it again; the count stays 3.
        copy = copy;
        EXPECT_EQ(a->RefCount(), 3u);
        // A move hands the reference over without counting, and leaves the source void so that its
        // destructor releases nothing.
        KyrVltAny moved(std::move(copy));
        EXPECT_EQ(a->RefCount(), 3u);
        EXPECT_TRUE(copy.IsVoid());
        // Move assignment swaps: the source now holds the target's old value.
        KyrVltAny other(b);
        other = std::move(moved);
        EXPECT_EQ(static_cast<IUnknown*>(other), a);
        EXPECT_EQ(static_cast<IUnknown*>(moved), b);
        // The three references are those of the fixture, v and other.
        EXPECT_EQ(a->RefCount(), 3u);
        EXPECT_EQ(b->RefCount(), 2u);
        // The same pointer again, and a pointer over another.
        other.SetIUnknown(a, vlt_map);
        EXPECT_EQ(a->RefCount(), 3u);
        // The argument is matched against the extended kind field. The value tagged map answers
        // only to map here, while v, which has no tag, answers to void.
        EXPECT_EQ(other.GetIUnknown(vlt_map), a);
        EXPECT_EQ(other.GetIUnknown(vlt_IUnknown), nullptr);
        EXPECT_EQ(other.GetIUnknown(vlt_void), nullptr);
        EXPECT_EQ(v.GetIUnknown(vlt_void), a);
        // Releases a and takes b. That leaves a with the fixture and v, and b with the fixture,
        // moved and other.
        other = b;
        EXPECT_EQ(a->RefCount(), 2u);
        EXPECT_EQ(b->RefCount(), 3u);
        other = 5;
        EXPECT_EQ(b->RefCount(), 2u);
        // Exchanges the contents without touching a count, so b moves to v and a to moved. The
        // Unset below then drops b to the fixture's reference.
        KyrVltAny::Swap(v, moved);
        EXPECT_EQ(static_cast<IUnknown*>(v), b);
        v.Unset();
        EXPECT_EQ(b->RefCount(), 1u);
        EXPECT_TRUE(v.IsVoid());
        // A value holding the last reference but one, assigned over by itself
        // through a copy of it.
        moved = KyrVltAny(moved);
        EXPECT_EQ(a->RefCount(), 2u);
    }
    EXPECT_EQ(a->RefCount(), 1u);

    // Lists of pointers: copies share the tuple, a write copies it.
    {
        IUnknown* items[] = {a, b, a};
        KyrVltAny list;
        list.BuildFromCArray(vlt_IUnknown, items, 3);
        // The object a is in the list twice: 1 + 2 = 3.
        EXPECT_EQ(a->RefCount(), 3u);
        KyrVltAny copy = list;
        EXPECT_EQ(a->RefCount(), 3u);
        // The list shares its tuple with copy, so the write first makes a private tuple. That one
        // then holds a three times: 3 + 3 = 6. The original list still holds b, so b stays at 2.
        copy.Set(2, KyrVltAny(a));
        EXPECT_EQ(a->RefCount(), 6u);
        EXPECT_EQ(b->RefCount(), 2u);
        IUnknown* out = nullptr;
        // Positions start at 1. The pointer handed out is borrowed: no reference is added, as the
        // count of 5 after the first removal shows.
        EXPECT_EQ(copy.GetIUnknown(2, out), S_OK);
        EXPECT_EQ(out, a);
        EXPECT_EQ(copy.GetIUnknown(4, out), VLT_E_OUT_OF_BOUND);
        EXPECT_EQ(KyrVltAny(1).GetIUnknown(1, out), VLT_E_VALUE_KIND);
        // A single value acts as a list of one: position 1 works and position 2 is out of bounds.
        // The temporary is gone after this line, but the fixture keeps b alive for the next check.
        EXPECT_EQ(KyrVltAny(b).GetIUnknown(1, out), S_OK);
        EXPECT_EQ(out, b);
        EXPECT_EQ(KyrVltAny(b).GetIUnknown(2, out), VLT_E_OUT_OF_BOUND);
        copy.RemoveIndex(1);
        EXPECT_EQ(a->RefCount(), 5u);
        copy.RemoveIndex(1);
        // Down to one item, the list has become a single value: the list bit 0x8000 is gone from
        // the descriptor. The remaining references to a are 1 from the fixture, 2 from list and 1
        // from copy.
        EXPECT_EQ(WordsOf(copy).descriptor, 0xB000Cu);
        EXPECT_EQ(a->RefCount(), 4u);
        // Any lists of values holding pointers.
        KyrVltAny any;
        // The single value adds one reference to a. The list appended next shares its tuple, so
        // its items are not counted again and the total is 5.
        any.Append(copy);
        any.Append(list);
        EXPECT_EQ(a->RefCount(), 5u);
        any.Unset();
        EXPECT_EQ(a->RefCount(), 4u);
    }
    EXPECT_EQ(a->RefCount(), 1u);
    EXPECT_EQ(b->RefCount(), 1u);
}

// Strings, tuples and uuid tuples through every copy, move, self-assignment
// and reset: no leak, no double release, contents intact.
TEST_F(KyrVltAnyTest, OwnershipOfEveryPayload)
{
    CountingUnknown* obj = NewObject();
    // Functions and not values, so that the reference and the value under test are built
    // separately and do not share a payload by being copies.
    const std::vector<std::pair<const char*, std::function<KyrVltAny()>>> makers = {
        {"string", [] { return KyrVltAny("a string long enough to need its own buffer"); }},
        {"int list",
         [] {
             KyrVltAny v;
             // Resizing a void value with a kind gives a list of that kind; 40 items make a tuple
             // well beyond one item.
             v.Resize(40, vlt_int);
             v.Set(40, 7);
             return v;
         }},
        {"string list",
         [] {
             // Appending to a single value turns it into a list whose first item is the old value.
             KyrVltAny v("s1");
             v.Append(KyrVltAny("s2"));
             return v;
         }},
        {"any list with a pointer",
         [&] {
             KyrVltAny v;
             v.Append(KyrVltAny(obj));
             v.Append(KyrVltAny("x"));
             return v;
         }},
        {"uuid", [] { return KyrVltAny::CreateUuid(KyrUuid("0123456789abcdef0123456789abcdef")); }},
        {"null uuid", [] { return KyrVltAny::CreateUuid(KyrUuid()); }},
        {"identifier",
         [] {
             KyrVltAny v;
             v.SetIdentifier(KyrVltKeyString("id"));
             return v;
         }},
    };
    for (const auto& [name, make] : makers) {
        const KyrVltAny reference = make();
        const KyrVltAnyBuffer image = [&] {
            // Zero-filled, because lists are skipped here and below. For them the final comparison
            // sets two zero images side by side and passes.
            KyrVltAnyBuffer b{};
            if (!reference.IsList()) reference.GetData(b);
            return b;
        }();
        auto same = [&](const KyrVltAny& v) {
            // Kind and size are checked first, so the comparison that follows deals with values of
            // the same shape.
            if (v.Kind() != reference.Kind() || v.Size() != reference.Size()) return false;
            return KyrVltAnyCompare(v, reference) == 0;
        };
        KyrVltAny a = make();
        KyrVltAny b(a);
        EXPECT_TRUE(same(b)) << name;
        b = b;
        EXPECT_TRUE(same(b)) << name;
        // Since move assignment swaps, moving a value into itself must leave it as it was.
        b = std::move(b);
        EXPECT_TRUE(same(b)) << name;
        KyrVltAny c(std::move(b));
        EXPECT_TRUE(b.IsVoid()) << name;
        EXPECT_TRUE(same(c)) << name;
        b = c;
        // Drops the shared payload and takes it back from b, then once more from a. After a is
        // unset, b and c must still hold intact contents, so one release too many shows up here.
        c = 1;
        c = b;
        c.Unset();
        c = a;
        a.Unset();
        EXPECT_TRUE(same(b)) << name;
        EXPECT_TRUE(same(c)) << name;
        // A value assigned from a copy of one of its own items.
        if (c.IsList()) c = c.Get(1);
        // Interned and inline payloads keep their very image (a string copy
        // shares its buffer with a, not with the reference).
        KyrVltAnyBuffer after{};
        if (!b.IsList()) b.GetData(after);
        if (reference.Kind() != vlt_string) {
            EXPECT_EQ(std::memcmp(image.m_data, after.m_data, 16), 0) << name;
        }
    }
}

TEST_F(KyrVltAnyTest, NullUuidsShareOneTuple)
{
    KyrVltAny a = KyrVltAny::CreateUuid(KyrUuid());
    KyrVltAny b;
    EXPECT_EQ(b.SetUuid(KyrUuid()), S_OK);
    // Must hold before going on, because the tuple is dereferenced further down.
    ASSERT_NE(a._Tuple(), nullptr);
    EXPECT_EQ(a._Tuple(), b._Tuple());
    // A borrowed pointer. The value a keeps its null uuid to the end of the test, so the tuple
    // stays alive for the later comparisons.
    const KyrVltBaseTuple* shared = a._Tuple();
    EXPECT_TRUE(b.HasTupleFlag());
    // The tuple is just the storage of the uuid. The value still counts as one item and is not a
    // list.
    EXPECT_EQ(b.Size(), 1);

    // Writing a non-null uuid never writes the shared tuple.
    const KyrUuid u("0123456789abcdef0123456789abcdef");
    b.SetUuid(u);
    EXPECT_NE(b._Tuple(), shared);
    // Positions in a tuple start at 0, unlike those of the value's own getters. The shared item
    // must still be null, or every null uuid made so far would have changed with b.
    EXPECT_TRUE(*static_cast<const KyrUuid*>(shared->_GetPtr(0)) == KyrUuid());
    KyrUuid out;
    EXPECT_EQ(b.GetUuid(out), S_OK);
    EXPECT_TRUE(out == u);
    EXPECT_EQ(a.GetUuid(out), S_OK);
    EXPECT_TRUE(out == KyrUuid());

    // An unshared uuid tuple is written in place; a shared one is copied.
    const KyrVltBaseTuple* own = b._Tuple();
    const KyrUuid w("11111111111111111111111111111111");
    b.SetUuid(w);
    EXPECT_EQ(b._Tuple(), own);
    // Both values now share one tuple, so the write through c has to make its own and leave w in
    // b.
    KyrVltAny c = b;
    c.SetUuid(u);
    EXPECT_NE(c._Tuple(), b._Tuple());
    EXPECT_EQ(b.GetUuid(out), S_OK);
    EXPECT_TRUE(out == w);
    // Back to the null uuid: the shared tuple again.
    c.SetUuid(KyrUuid());
    EXPECT_EQ(c._Tuple(), shared);
    // A uuid set from the value's own item.
    b.SetUuid(*static_cast<const KyrUuid*>(b._ItemImage()));
    // The argument pointed into the tuple being written, so source and target may be the same
    // bytes; the uuid must survive that.
    EXPECT_EQ(b.GetUuid(out), S_OK);
    EXPECT_TRUE(out == w);
}

TEST_F(KyrVltAnyTest, ItemImages)
{
    CountingUnknown* obj = NewObject();
    struct Case
    {
        const char* name;
        KyrVltAny value;
        // The leading bytes of the image; the rest is expected to be zero. The numbers appear
        // lowest byte first, so 0x01020304 gives 4, 3, 2, 1, which ties the test to a
        // little-endian machine.
        std::vector<unsigned char> bytes;
    };
    const KyrUuid u("000102030405060708090a0b0c0d0e0f");
    const Case cases[] = {
        {"int", KyrVltAny(0x01020304), {4, 3, 2, 1}},
        {"octet", KyrVltAny(static_cast<unsigned char>(9)), {9}},
        {"boolean", KyrVltAny::CreateBoolean(3), {1}},
        {"int64", KyrVltAny(0x0102030405060708LL), {8, 7, 6, 5, 4, 3, 2, 1}},
        {"uuid", KyrVltAny::CreateUuid(u), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"void", KyrVltAny(), {}},
    };
    for (const Case& c : cases) {
        KyrVltAnyBuffer b;
        // Filled with a nonzero pattern so that bytes GetData does not clear are noticed. For the
        // octet 9 the result must be 9 and fifteen zeros.
        std::memset(b.m_data, 0xEE, 16);
        c.value.GetData(b);
        std::vector<unsigned char> expected = c.bytes;
        expected.resize(16, 0);
        EXPECT_EQ(std::vector<unsigned char>(b.m_data, b.m_data + 16), expected) << c.name;
    }
    // The image of a pointer is the pointer; a manager copies it properly.
    KyrVltAny p(obj);
    KyrVltAnyBuffer b;
    // Copies the pointer without taking a reference, so the image is valid only while p holds the
    // object.
    p.GetData(b);
    IUnknown* held = nullptr;
    std::memcpy(&held, b.m_data, sizeof held);
    EXPECT_EQ(held, obj);
    const KyrVltCollecManager& mgr = KyrVltAnyItemManager(vlt_IUnknown);
    void* slot = nullptr;
    // Builds the slot from the image and takes a reference for it: fixture, p and slot make 3.
    // UnsetVect gives that one back.
    mgr.InitVect(&slot, b.Data(), 1);
    EXPECT_EQ(obj->RefCount(), 3u);
    mgr.UnsetVect(&slot, 1);
    EXPECT_EQ(obj->RefCount(), 2u);
}

TEST_F(KyrVltAnyTest, ValueManager)
{
    const KyrVltCollecManager& mgr = KyrVltDefaultCollecManager<KyrVltAny>::manager();
    EXPECT_EQ(mgr.SizeOf(), 16u);
    EXPECT_EQ(mgr.ManagedMoves(), 0u);
    // The lookup by kind, the lookup by item type and the locator must lead to the same manager
    // object, hence the comparison of addresses.
    EXPECT_EQ(&KyrVltGetManager(vlt_any), &mgr);
    EXPECT_EQ(KyrVltGetLocator(vlt_any), &KyrVltDefaultCollecManager<KyrVltAny>::manager);
    EXPECT_EQ(&KyrVltAnyItemManager(vlt_any), &mgr);

    // Overlapping runs of counted pointers, shifted by one either way.
    CountingUnknown* objs[4] = {NewObject(), NewObject(), NewObject(), NewObject()};
    // Raw storage, so no constructor or destructor runs by itself. InitVect must come before the
    // first assignment, which reads the old content, and UnsetVect must end the values. The fifth
    // slot is room for the shift.
    alignas(KyrVltAny) unsigned char raw[5 * sizeof(KyrVltAny)];
    KyrVltAny* items = reinterpret_cast<KyrVltAny*>(raw);
    mgr.InitVect(items, 5);
    for (int i = 0; i < 4; ++i)
        items[i] = KyrVltAny(objs[i]);
    // Source and target overlap by three values. Copying from the front would overwrite items[1]
    // before it is read and spread objs[0] over the run, so the copy has to start at the end. The
    // result is 0, 0, 1, 2, 3.
    mgr.SetVect(items + 1, items, 4);
    EXPECT_EQ(static_cast<IUnknown*>(items[0]), objs[0]);
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(static_cast<IUnknown*>(items[i]), objs[i - 1]) << i;
    // The other direction needs the opposite order, from the front. The last slot is outside the
    // target and keeps its value, which gives 0, 1, 2, 3, 3.
    mgr.SetVect(items, items + 1, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(static_cast<IUnknown*>(items[i]), objs[i]) << i;
    EXPECT_EQ(objs[0]->RefCount(), 2u);
    // Held by the fixture and by the last two slots, because the shift back left slot 4 as it was.
    EXPECT_EQ(objs[3]->RefCount(), 3u);
    mgr.UnsetVect(items, 5);
    for (CountingUnknown* o : objs)
        EXPECT_EQ(o->RefCount(), 1u);

    // The extended kind takes no part in the order but is mixed into the hash:
    // equal values of different extended kinds hash apart.
    const KyrVltAny a(3), b = [] {
        KyrVltAny v(3);
        v.SetExtendedKind(vlt_short);
        return v;
    }();
    EXPECT_EQ(mgr.Compare(&a, &b), 0);
    EXPECT_NE(mgr.Hash(&a), mgr.Hash(&b));
    // Built from different argument types; order and hash must depend on the text alone.
    const KyrVltAny s1("abc"), s2(KyrUnicodeString("abc"));
    EXPECT_EQ(mgr.Compare(&s1, &s2), 0);
    EXPECT_EQ(mgr.Hash(&s1), mgr.Hash(&s2));
    const KyrVltAny four(4);
    EXPECT_NE(mgr.Compare(&a, &four), 0);
    // Swapping the operands must flip the sign, which sorting relies on.
    EXPECT_EQ(mgr.Compare(&a, &four), -mgr.Compare(&four, &a));
    // An int 3 and a double 3.0 are not equal: the kind takes part in the order and no numeric
    // conversion is made.
    const KyrVltAny d(3.0);
    EXPECT_NE(mgr.Compare(&a, &d), 0);
}

} // namespace
