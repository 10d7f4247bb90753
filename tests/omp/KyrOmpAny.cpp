// Script values: the script order, reading values as objects, boxing and
// reference counts, lists and the exchange with kernel values.
#include "KyrOmpAny.h"
#include "KyrOmpBinaryNode.h"
#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpFacetHolder.h"
#include "KyrOmpList.h"
#include "KyrOmpTestValues.h"
#include "KyrTestSupport.h"

#include <gtest/gtest.h>

using namespace kyrtest;

namespace {

int Sign(int v)
{
    return (v > 0) - (v < 0);
}

} // namespace

TEST(OmpNaturalOpCmp, Table)
{
    KyrOmpEnv::env();
    const KyrOmpAny l12 = ScriptList({1, 2});
    const KyrOmpAny l123 = ScriptList({1, 2, 3});
    const KyrOmpAny l13 = ScriptList({1, 3});
    const KyrOmpAny empty = ScriptList({});
    const KyrOmpAny bin = KyrOmpAny::CreateBinary("0102", 4);
    struct
    {
        const char* what;
        KyrOmpAny a, b;
        int expected;
    } cases[] = {
        // void against truth, both ways
        {"void,true", KyrOmpAny(), Bool(true), -1},
        {"void,false", KyrOmpAny(), Bool(false), 0},
        {"void,void", KyrOmpAny(), KyrOmpAny(), 0},
        {"void,7", KyrOmpAny(), 7, -1},
        {"void,\"\"", KyrOmpAny(), Str(""), 0},
        {"1,void", 1, KyrOmpAny(), 1},
        {"0,void", 0, KyrOmpAny(), 0},
        // integers, and the right operand coerced to the left's kind
        {"1,2", 1, 2, -1},
        {"2,1", 2, 1, 1},
        {"-5,-5", -5, -5, 0},
        {"1,1.5", 1, 1.5, 0},
        {"1.5,1", 1.5, 1, 1},
        {"1.0,1", 1.0, 1, 0},
        {"2,1.9", 2, 1.9, 1},
        {"1,\"1\"", 1, Str("1"), 0},
        {"2,\"10\"", 2, Str("10"), -1},
        {"\"a\",1", Str("a"), 1, 1},
        {"\"1\",1", Str("1"), 1, 0},
        {"true,1", Bool(true), 1, 0},
        {"octet 5,5", Octet(5), 5, 0},
        // script lists: prefixes, first difference, empty lists
        {"[1,2],[1,2,3]", l12, l123, -1},
        {"[1,2,3],[1,2]", l123, l12, 1},
        {"[1,3],[1,2,3]", l13, l123, 1},
        {"[1,2],[1,2]", l12, ScriptList({1, 2}), 0},
        {"[],[]", empty, ScriptList({}), 0},
        {"[],[1]", empty, ScriptList({1}), -1},
        {"[1.0],[1]", ScriptList({1.0}), ScriptList({1}), 0},
        // binary nodes compare their bytes with the other node's kernel form
        // (an octet list against an any list: by kind), lists the other way
        // round negated; a plain value is no node and compares as a value
        {"bin,[1,2]", bin, ScriptList({1, 2}), 1},
        {"[1,2],bin", ScriptList({1, 2}), bin, -1},
        {"bin,bin", bin, KyrOmpAny::CreateBinary("0103", 4), -1},
        {"bin,same bytes", bin, KyrOmpAny::CreateBinary("0102", 4), 0},
        {"bin 0a,10", KyrOmpAny::CreateBinary("0a", 2), 10, -1},
        // a list against another node
        {"[1],map", ScriptList({1}), KyrOmpAny(KyrVltAny::CreateMap()), 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sign(c.a.NaturalOpCmp(c.b)), c.expected) << c.what;
}

TEST(OmpNaturalOpCmp, OtherNodesByAddress)
{
    KyrOmpEnv::env();
    const KyrOmpAny a(KyrVltAny::CreateMap());
    const KyrOmpAny b(KyrVltAny::CreateMap());
    EXPECT_EQ(a.NaturalOpCmp(a), 0);
    const bool bAbove = static_cast<IUnknown*>(b) > static_cast<IUnknown*>(a);
    EXPECT_EQ(a.NaturalOpCmp(b), bAbove ? 1 : -1);
    EXPECT_EQ(b.NaturalOpCmp(a), bAbove ? -1 : 1);
}

TEST(OmpNaturalOpCmp, ListsHoldingThemselvesEnd)
{
    // A list holding itself: the order, the text form and the kernel form
    // stop at the nesting limit instead of recursing without end.
    KyrOmpAny a, b;
    a.CreateList()->OpAppend(a, 0);
    b.CreateList()->OpAppend(b, 0);
    (void)a.NaturalOpCmp(b);
    KyrVltAny kernel;
    EXPECT_EQ(a.GetVariant(kernel), E_FAIL);
    KyrVltTextStream s;
    s << static_cast<const KyrVltAny&>(a);
    EXPECT_NE(std::string(s.ToUTF8String().rawMeat()).find("[...]"), std::string::npos);
    // The cycles are broken by collection, as the environment does at unload.
    a.AsList()->GarbageCollect();
    b.AsList()->GarbageCollect();
}

TEST(OmpAny, ObjectFamilies)
{
    KyrOmpEnv::env();
    EXPECT_EQ(KyrOmpAny(5).AsNode(), nullptr);
    EXPECT_EQ(KyrOmpAny(5).AsList(), nullptr);

    KyrOmpAny list;
    KyrOmpList* l = list.CreateList();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(list.ExtendedKindField(), vlt_instance);
    EXPECT_EQ(list.AsList(), l);
    EXPECT_EQ(list.AsNode(), static_cast<KyrOmpNode*>(l));
    EXPECT_EQ(list.GetOmpType(), KyrOmpEnv::env().List());
    EXPECT_EQ(list.GetVltKind(), vlt_instance);
    EXPECT_EQ(list.AsMetaType(), nullptr);

    // A foreign object under a node kind is no node.
    CountingUnknown* foreign = CountingUnknown::Create();
    KyrOmpAny host;
    host.SetIUnknown(foreign, vlt_instance);
    foreign->Release();
    EXPECT_EQ(host.AsNode(), nullptr);
    EXPECT_EQ(host.GetOmpType(), KyrOmpEnv::env().basic_kind(vlt_instance));

    // A node under a kind that is no node family is not read as a node.
    KyrOmpAny odd;
    odd.SetIUnknown(static_cast<IUnknown*>(l), vlt_component);
    EXPECT_EQ(odd.AsNode(), nullptr);

    // Type objects: their meta type is themselves, their table that of vlt_class.
    KyrOmp_class* intType = KyrOmpEnv::env().basic_kind(vlt_int);
    const KyrOmpAny type(intType, vlt_class);
    EXPECT_EQ(type.AsMetaType(), intType);
    EXPECT_EQ(type.BestMetaType(), intType);
    EXPECT_EQ(type.GetOmpType(), KyrOmpEnv::env().basic_kind(vlt_class));
    EXPECT_EQ(type.GetOperators(), KyrOmpEnv::env().GetOperators(vlt_class));
    EXPECT_EQ(KyrOmpAny(2.5).BestMetaType(), KyrOmpEnv::env().basic_kind(vlt_double));

    // Metadata: a map whose type is "MetaData"; a plain map is none.
    const KyrOmpAny map(KyrVltAny::CreateMap());
    EXPECT_EQ(map.AsMetaData(), nullptr);
    EXPECT_EQ(map.GetOmpType(), KyrOmpEnv::env().Set());
}

TEST(OmpAny, BoxingAndCreationLeaveNoReferenceBehind)
{
    KyrOmpFacetHolder* node = KyrOmpFacetHolder::Create();
    ASSERT_NE(node, nullptr);
    node->AddRef();
    {
        KyrOmpAny boxed;
        ASSERT_EQ(KyrOmpAny::BoxingSteal(node, boxed), S_OK);
        // Stored under the kind of its type ("Set" takes vlt_map); the value
        // owns the reference the caller handed over.
        EXPECT_EQ(boxed.ExtendedKindField(), vlt_map);
        EXPECT_EQ(node->GetRefCount(), 2u);
        KyrOmpAny copy(boxed);
        EXPECT_EQ(node->GetRefCount(), 3u);
        KyrOmpAny moved(std::move(copy));
        EXPECT_TRUE(copy.IsVoid());
        EXPECT_EQ(node->GetRefCount(), 3u);
    }
    EXPECT_EQ(node->GetRefCount(), 1u);
    node->Release();

    KyrOmpAny list;
    KyrOmpList* l = list.CreateList();
    EXPECT_EQ(l->GetRefCount(), 1u);
    l->OpAppend(list, 0);
    EXPECT_EQ(l->GetRefCount(), 2u);
    l->GarbageCollect();
    EXPECT_EQ(l->GetRefCount(), 1u);

    KyrOmpAny error;
    KyrVltKeyValueBlock* parameters = error.NewException(KyrVltKeyString("Oops"), 'E');
    ASSERT_NE(parameters, nullptr);
    parameters->SetValue(KyrVltKeyString("object"), KyrVltAny(3));
    EXPECT_EQ(error.ExtendedKindField(), vlt_exception);
    EXPECT_EQ(error.AsNode()->GetRefCount(), 1u);
    // The kernel's text form names the error and lists its parameters.
    KyrVltTextStream s;
    s << static_cast<const KyrVltAny&>(error);
    EXPECT_STREQ(s.ToUTF8String().rawMeat(), " Oops: { object=3 }");
}

TEST(OmpAnyDeathTest, BoxingANullNodeIsABrokenInvariant)
{
    KyrOmpAny out;
    EXPECT_DEATH(KyrOmpAny::BoxingSteal(nullptr, out), "AssertionFailed:iNode");
}

TEST(OmpAny, RecordedHandlerLeavesTheValueAlone)
{
    RecordingHandlers handlers;
    KyrOmpAny out(4);
    EXPECT_EQ(KyrOmpAny::BoxingSteal(nullptr, out), E_POINTER);
    EXPECT_EQ(out.GetInteger(), 4);
    ASSERT_EQ(handlers.fatal().size(), 1u);
    EXPECT_EQ(handlers.fatal()[0].file, "KyrOmp.m/src/KyrOmpAny");
}

TEST(OmpAny, CoerceAndIdentifier)
{
    EXPECT_EQ(Str("abc").GetIdentifier(), KyrVltKeyString("abc"));
    EXPECT_EQ(Ident("abc").GetIdentifier(), KyrVltKeyString("abc"));
    EXPECT_TRUE(KyrOmpAny(5).GetIdentifier().IsNull());
    // Without an operator, Coerce gives the plain copy; the out form fails.
    const KyrOmpAny time(KyrVltAny::CreateTime(100ll));
    EXPECT_EQ(KyrVltAny::Compare(time.Coerce(vlt_string), time), 0);
    KyrOmpAny out;
    EXPECT_EQ(time.Coerce(vlt_string, out), E_FAIL);
    EXPECT_EQ(KyrVltAny::Compare(out, time), 0);
}

TEST(OmpAny, ExchangeWithKernelValues)
{
    // A script list's kernel form is a vlt_any list of its items' kernel forms.
    KyrOmpAny inner = ScriptList({2, 3});
    KyrOmpAny outer = ScriptList({1, inner, Str("x")});
    KyrVltAny kernel;
    ASSERT_EQ(outer.GetVariant(kernel), S_OK);
    EXPECT_EQ(Show(KyrOmpAny(kernel)), "any:[1,[2,3],\"x\"]");
    KyrVltAny emptyForm;
    ScriptList({}).GetVariant(emptyForm);
    EXPECT_TRUE(emptyForm.IsList());
    EXPECT_EQ(emptyForm.Kind(), vlt_any);
    EXPECT_EQ(emptyForm.Size(), 0);
    // Plain data is copied; a binary node gives its bytes.
    KyrVltAny plain;
    KyrOmpAny(7).GetVariant(plain);
    EXPECT_EQ(plain.GetInteger(), 7);
    KyrVltAny bytes;
    KyrOmpAny::CreateBinary("0a0b", 4).GetVariant(bytes);
    EXPECT_EQ(bytes.Kind(), vlt_octet);
    EXPECT_EQ(bytes.Size(), 2);
    // Script values are kernel values: they convert both ways for free.
    const KyrVltAny& asKernel = outer;
    KyrOmpAny back(asKernel);
    EXPECT_EQ(back.AsList(), outer.AsList());
}
