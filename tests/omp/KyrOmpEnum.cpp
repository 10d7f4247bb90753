// Enumerations and metadata objects.
#include "KyrOmpEnum.h"
#include "KyrOmpEnv.h"
#include "KyrOmpMetaData.h"
#include "KyrOmpTestValues.h"

#include <gtest/gtest.h>

using namespace kyrtest;

namespace {

// Builds enums from key-value blocks, from static name tables and from script maps, then checks
// how their entries are numbered, found by name or number, packed into a flag word and dumped as
// text. Build sorts entry and option pairs into two blocks, runs InitValue and hands back the enum
// with the result code, so a test can look at either. Text turns an enum into a string for
// comparison. One further test covers metadata objects, which keep a single identity across writes
// made through shared values.
struct Enum
{
    KyrVltSR<KyrOmp_enum> e;
    HRESULT hr;
};

// An enum of module "m" from entries (name, value) and options (name, entry name).
Enum Build(std::initializer_list<std::pair<const char*, KyrVltAny>> entries,
           std::initializer_list<std::pair<const char*, const char*>> options = {})
{
    KyrVltKeyValueBlock values, opts;
    for (const auto& e : entries)
        values.SetValue(KyrVltKeyString(e.first), e.second);
    for (const auto& o : options)
        opts.SetValue(KyrVltKeyString(o.first), KyrVltAny(o.second));
    Enum out{KyrVltSR<KyrOmp_enum>(
                 KyrOmp_enum::Create(KyrVltKeyString("E"), vlt_module, KyrVltKeyString("m")), vlt_steal),
             S_OK};
    // The code is stored rather than asserted, because the Options test expects some of these
    // calls to fail and compares the exact code.
    out.hr = out.e->InitValue(values, opts);
    return out;
}

// A nonzero full goes through OpDump and gives just the scoped name, such as E@m; zero goes
// through the stream operator and gives the whole declaration with its options and entries.
std::string Text(KyrOmp_enum& e, unsigned char full)
{
    KyrVltTextStream s;
    if (full)
        e.OpDump(s, 1);
    else
        s << e;
    return s.ToUTF8String().rawMeat();
}

} // namespace

TEST(OmpEnum, ValuesFromABlockInKeyOrder)
{
    // Inserted out of order: read in key order, a void value counting on.
    Enum b = Build({{"d", KyrVltAny()}, {"c", KyrVltAny(10)}, {"a", KyrVltAny()}, {"b", KyrVltAny()}});
    ASSERT_EQ(b.hr, S_OK);
    KyrOmp_enum& e = *b.e;
    ASSERT_EQ(e.Count(), 4);
    // Key order is a, b, c, d, so a starts the count at 1, b follows with 2, c sets 10 and d
    // continues with 11. Reading in insertion order would have made d the 1.
    EXPECT_EQ(e.ValueAt(0), 1u);
    EXPECT_EQ(e.ValueAt(1), 2u);
    EXPECT_EQ(e.ValueAt(2), 10u);
    EXPECT_EQ(e.ValueAt(3), 11u);
    // With no options given, stick falls to the first entry in key order and the default stays 0.
    EXPECT_EQ(e.Stick(), 1u);
    EXPECT_EQ(e.Default(), 0u);
    EXPECT_STREQ(e.LocateEnumName(10), "c");
    EXPECT_EQ(e.LocateEnumName(3), nullptr);
    // A number is printed only where it breaks a count that starts at 0: a=1 and c=10 do, while b
    // (2) and d (11) just follow their predecessor.
    EXPECT_EQ(Text(e, 0), "__enum__ E #stick(a) { a=1, b, c=10, d}");
    EXPECT_EQ(Text(e, 1), "E@m");
    EXPECT_EQ(e.GetVltKind(), vlt_enum);
    EXPECT_EQ(e.As_enum(), &e);
}

TEST(OmpEnum, Options)
{
    Enum chosen = Build({{"a", KyrVltAny(1)}, {"b", KyrVltAny(2)}, {"c", KyrVltAny(4)}},
                        {{"stick", "c"}, {"default", "b"}});
    ASSERT_EQ(chosen.hr, S_OK);
    // Options hold entry names, which are resolved to the numbers of those entries: c gives 4 and
    // b gives 2.
    EXPECT_EQ(chosen.e->Stick(), 4u);
    EXPECT_EQ(chosen.e->Default(), 2u);
    EXPECT_EQ(Text(*chosen.e, 0), "__enum__ E #default(b) #stick(c) { a=1, b, c=4}");
    struct
    {
        const char* what;
        std::initializer_list<std::pair<const char*, const char*>> options;
        HRESULT hr;
    } cases[] = {
        {"stick names an auto-numbered entry", {{"stick", "b"}}, VLT_E_VALUE_KIND},
        {"stick names a missing entry", {{"stick", "z"}}, E_INVALIDARG},
        {"unknown option", {{"colour", "a"}}, E_INVALIDARG},
    };
    // Entry b is void here, so it has a number only by counting. Naming it as stick gives a
    // different code from naming an entry that is absent.
    for (const auto& c : cases)
        EXPECT_EQ(Build({{"a", KyrVltAny(1)}, {"b", KyrVltAny()}}, c.options).hr, c.hr) << c.what;
}

TEST(OmpEnum, FlagWordBits)
{
    static const char* const names[] = {"a", "b", "c", nullptr};
    static const unsigned int values[] = {0x10, 0x20, 0x30};
    KyrVltSR<KyrOmp_enum> e(
        KyrOmp_enum::Create(KyrVltKeyString("F"), vlt_module, KyrVltKeyString("__session__")), vlt_steal);
    // 0xF0 marks the bits this enum owns in the word, and 0x20 is what boolean true stands for.
    // The low four bits belong to others and have to survive every check below.
    e->Init(names, values, 0, 0xF0, 0x20, 0);
    unsigned int bits = 0xFF;
    // Void clears the enum's bits and adds the default.
    EXPECT_EQ(e->EnumCheck(KyrVltAny(), bits), S_OK);
    EXPECT_EQ(bits, 0x0Fu);
    // A match by name returns the one-based position of the entry, 3 for c and 1 for a, so success
    // is not limited to S_OK here.
    EXPECT_EQ(e->EnumCheck(KyrVltAny("c"), bits), 3);
    EXPECT_EQ(bits, 0x3Fu);
    EXPECT_EQ(e->EnumCheck(Ident("a"), bits), 1);
    // The owned bits are cleared before the new ones go in: 0x3F becomes 0x0F, then 0x1F. Merely
    // or-ing 0x10 into the word would have left 0x3F.
    EXPECT_EQ(bits, 0x1Fu);
    EXPECT_EQ(e->EnumCheck(KyrVltAny::CreateBoolean(1), bits), S_OK);
    EXPECT_EQ(bits, 0x2Fu);
    EXPECT_EQ(e->EnumCheck(KyrVltAny::CreateBoolean(0), bits), E_FAIL);
    EXPECT_EQ(e->EnumCheck(KyrVltAny("zz"), bits), E_FAIL);
    EXPECT_EQ(e->EnumCheck(KyrVltAny(3), bits), E_FAIL);
    KyrVltAny out;
    // 0x2F masked with 0xF0 is 0x20, which is both the number of b and the value for true; the
    // boolean wins over the name.
    EXPECT_EQ(e->LocateEnumValue(0x2F, out), S_OK);
    EXPECT_EQ(Show(out), "boolean:true");
    e->LocateEnumValue(0x3F, out);
    EXPECT_EQ(Show(out), "string:\"c\"");
    e->LocateEnumValue(0x0F, out);
    EXPECT_TRUE(out.IsVoid());
    // The masked value 0x40 belongs to no entry, and the result is void, just as for a masked
    // value of 0.
    e->LocateEnumValue(0x4F, out);
    EXPECT_TRUE(out.IsVoid());
    // "__session__" is no scope to show.
    EXPECT_EQ(Text(*e, 1), "F");
    // Values match by number and by name.
    EXPECT_TRUE(e->MatchValue(0x20));
    EXPECT_FALSE(e->MatchValue(1));
    EXPECT_TRUE(e->MatchValue(Str("b")));
    EXPECT_FALSE(e->MatchValue(Str("x")));
    EXPECT_FALSE(e->MatchValue(2.0));
    EXPECT_TRUE(e->Match(*KyrOmpEnv::env().basic_kind(vlt_identifier)));
    EXPECT_FALSE(e->Match(*KyrOmpEnv::env().basic_kind(vlt_double)));
}

TEST(OmpEnum, IndexedNamesWithoutValues)
{
    static const char* const names[] = {"x", "y", nullptr};
    KyrVltSR<KyrOmp_enum> e(KyrOmp_enum::Create(KyrVltKeyString("G"), vlt_void, KyrVltKeyString()),
                            vlt_steal);
    // Without a table of values the index serves as the number, so x is 0 and y is 1, and the
    // closing nullptr ends the list.
    e->Init(names, 1);
    EXPECT_EQ(e->Count(), 2);
    EXPECT_STREQ(e->LocateEnumName(1), "y");
    EXPECT_EQ(e->LocateEnumName(2), nullptr);
    EXPECT_TRUE(e->MatchValue(1));
    EXPECT_FALSE(e->MatchValue(2));
    EXPECT_EQ(Text(*e, 0), "__enum__ G #stick(x) { x, y}");
    KyrVltSR<KyrOmp_enum> empty(KyrOmp_enum::Create(KyrVltKeyString("H"), vlt_void, KyrVltKeyString()),
                                vlt_steal);
    // An enum that never went through Init has no entries, hence no stick to print either.
    EXPECT_EQ(Text(*empty, 0), "__enum__ H {}");
}

TEST(OmpMetaData, OneIdentityAndItsDump)
{
    KyrOmp_metadata* meta = KyrOmp_metadata::Create(KyrVltKeyString("info"), true);
    ASSERT_NE(meta, nullptr);
    KyrOmpAny a;
    // The value takes over the reference from Create, so the raw pointer meta stays usable only
    // while a or a copy of it holds the object.
    KyrOmpAny::BoxingSteal(meta, a);
    EXPECT_EQ(a.ExtendedKindField(), vlt_map);
    EXPECT_EQ(a.AsMetaData(), meta);
    EXPECT_EQ(a.GetOmpType(), KyrOmpEnv::env().MetaData());
    EXPECT_TRUE(meta->IsOldSyntax());
    // Kernel writes through a shared value stay on the one object.
    KyrOmpAny b(a);
    ASSERT_EQ(b.MapSetValue(KyrVltKeyString("zeta"), KyrVltAny(1)), S_OK);
    ASSERT_EQ(b.MapSetValue(KyrVltKeyString("meta_data_link_1"), KyrVltAny("l")), S_OK);
    ASSERT_EQ(b.MapSetValue(KyrVltKeyString("alpha"), KyrVltAny("x")), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(a), static_cast<IUnknown*>(b));
    EXPECT_EQ(a.MapSize(), 3);
    KyrVltTextStream s;
    meta->OpDump(s, 0);
    // Entries come out sorted by key, although zeta was written first.
    EXPECT_STREQ(s.ToUTF8String().rawMeat(),
                 "metadata info {\n\talpha = \"x\"\n\tmeta_data_link_1 = \"l\"\n\tzeta = 1\n}\n");
    // With a cache, the link entries are left out.
    KyrOmpAny cacheHolder(KyrVltAny::CreateMap());
    meta->SetCache(static_cast<IUnknown*>(cacheHolder));
    EXPECT_TRUE(meta->HasCache());
    KyrVltTextStream t;
    meta->OpDump(t, 0);
    EXPECT_STREQ(t.ToUTF8String().rawMeat(), "metadata info {\n\talpha = \"x\"\n\tzeta = 1\n}\n");
    KyrVltTextStream u;
    meta->OpDump(u, 1);
    EXPECT_STREQ(u.ToUTF8String().rawMeat(), "info");
    // The cache is detached while cacheHolder is still alive; being declared after a, cacheHolder
    // is destroyed before it.
    meta->SetCache(nullptr);
}

TEST(OmpEnum, DeclaredFromMaps)
{
    KyrOmpAny values(KyrVltAny::CreateMap()), options(KyrVltAny::CreateMap());
    values.MapSetValue(KyrVltKeyString("on"), KyrVltAny(1));
    values.MapSetValue(KyrVltKeyString("off"), KyrVltAny(0));
    options.MapSetValue(KyrVltKeyString("default"), KyrVltAny("off"));
    KyrOmpAny out;
    ASSERT_EQ(KyrOmp_enum::FromMaps(Ident("Switch"), values, options, KyrVltKeyString("m"), out), S_OK);
    // The type and enum pointers are borrowed from out, so they are used up before out is passed
    // to FromMaps again.
    KyrOmp_type* type = out.AsMetaType();
    ASSERT_NE(type, nullptr);
    KyrOmp_enum* e = type->As_enum();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Show(out), "class:Switch@m");
    // The default off has the number 0, the same as having no default, so no #default part is
    // printed. Stick is off because it sorts before on.
    EXPECT_EQ(Text(*e, 0), "__enum__ Switch #stick(off) { off, on}");
    // The caller's option map is left as it was.
    EXPECT_EQ(options.MapSize(), 1);
    // A failing declaration still gives the enum, with the code.
    options.MapSetValue(KyrVltKeyString("colour"), KyrVltAny("red"));
    EXPECT_EQ(KyrOmp_enum::FromMaps(Ident("Bad"), values, options, KyrVltKeyString("m"), out), E_INVALIDARG);
    ASSERT_NE(out.AsMetaType(), nullptr);
    EXPECT_NE(out.AsMetaType()->As_enum(), nullptr);
}
