// Types and instances: matching types and values, attribute declaration
// (containers, altered types), attribute access and its codes through
// several levels of classes, scoped names and dumps.
#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpFacetHolder.h"
#include "KyrOmpMethodEntry.h"
#include "KyrOmpTestValues.h"
#include "KyrOmpValue.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using namespace kyrtest;

namespace {

// Addresses ("0x" and hexadecimal digits) as "<address>".
std::string MaskAddresses(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        // The size test keeps text[i + 2] in range, and a "0x" with no hexadecimal digit after it
        // is copied unchanged. So "cast 0x7f10 as A" becomes "cast <address> as A", while "0x" at
        // the end of the text stays "0x".
        if (text.compare(i, 2, "0x") == 0 && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += "<address>";
            i += 2;
            while (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])))
                ++i;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Text of the raised errors in the order they came. It is a global because RecordRaise is a plain
// function with no access to the fixture; SetUp empties it, so a count in a test covers that test
// alone.
std::vector<std::string> g_raised;

// Takes the place of the raise function while a test runs. It formats the error as a vlt_exception
// value, stores the text and returns VLT_E_RAISED, the code a test then gets back from the
// operation that raised.
HRESULT RecordRaise(KyrOmpRTEContext*, KyrOmpRTEErrorDescription& error)
{
    KyrVltTextStream s;
    s << static_cast<const KyrVltAny&>(KyrOmpAny(&error, vlt_exception));
    g_raised.emplace_back(s.ToUTF8String().rawMeat());
    return VLT_E_RAISED;
}

// Fixture that wraps class creation, declaration and attribute access in short helpers. Class and
// New record what they make in m_made so that TearDown can collect it; Declare, Set and Get return
// the HRESULT unchecked, because many tests expect a refusal.
class OmpClass : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_raised.clear();
        // The raise function in force before the test is kept, since TearDown must put it back for
        // code that runs later in the same process.
        m_previous = KyrOmpSetRaiseFunction(&RecordRaise);
    }
    void TearDown() override
    {
        // Reference counts alone do not free a class or object that refers to itself, such as the
        // "next" attribute in CollectionBreaksCycles, so each recorded node is collected here.
        // This happens before m_made gives up its references, which keeps the nodes alive during
        // the loop.
        for (KyrOmpAny& v : m_made)
            if (KyrOmpNode* node = v.AsNode()) node->GarbageCollect();
        KyrOmpSetRaiseFunction(m_previous);
    }

    // A class value, its super given (none: a root class).
    KyrOmpAny Class(const char* name, const KyrOmpAny& super = KyrOmpAny())
    {
        // The super is passed when the class is initialised, so a chain has to be built from the
        // root down: Class("A") first, then Class("B", a).
        KyrOmp_class* cls = KyrOmp_class::Create(KyrVltKeyString(name));
        cls->InitSubClass(super.AsMetaType(), KyrOmpEnv::env(), vlt_instance);
        KyrOmpAny v;
        // BoxingSteal hands the reference from Create over to v, so there is no release here;
        // adding one would drop a reference that v still counts on.
        KyrOmpAny::BoxingSteal(cls, vlt_class, v);
        // This copy holds a reference of its own, which counts in tests that check GetRefCount.
        m_made.push_back(v);
        return v;
    }
    static KyrOmpAny Basic(KyrVltKind kind)
    {
        return KyrOmpAny(KyrOmpEnv::env().basic_kind(kind), vlt_class);
    }
    KyrOmpAny New(const KyrOmpAny& cls)
    {
        KyrOmpAny extra, object;
        // Creation goes through the operator table of vlt_instance, not that of the class value. A
        // failure is reported but does not stop the test, so the caller goes on with whatever
        // object holds.
        EXPECT_EQ(KyrOmpEnv::env().GetOperators(vlt_instance)->m_create(extra, cls, object), S_OK);
        m_made.push_back(object);
        return object;
    }
    static HRESULT Declare(const KyrOmpAny& cls, const char* name, const KyrOmpAny& type,
                           const KyrOmpAny& options = KyrOmpAny())
    {
        KyrOmpAddDef def;
        def.m_target = cls;
        def.m_type = type;
        def.m_name = Ident(name);
        def.m_options = options;
        // The table comes from the target itself, so this helper suits class values.
        // DeclarationErrors calls KyrOmp_class::OpDefAttr directly for its int target to reach the
        // check inside that function.
        const KyrOmpAttributeOperations* ops = cls.GetOperators()->m_attributes;
        return ops->m_defineAttribute(def);
    }
    static KyrOmpAny Options(std::initializer_list<std::pair<const char*, KyrOmpAny>> entries)
    {
        // Builds a map from option name to value. "list" and "set" choose a collection around the
        // type, while another entry such as "min" ends up as a facet of an altered type.
        KyrOmpAny map(KyrVltAny::CreateMap());
        for (const auto& e : entries)
            map.MapSetValue(KyrVltKeyString(e.first), e.second);
        return map;
    }
    static HRESULT Set(const KyrOmpAny& object, const char* name, const KyrOmpAny& v,
                       uint32_t mode = KyrOmpValue::kModeSet, const KyrOmpAny& index = KyrOmpAny())
    {
        // Fills one access record and runs it. A void index, the default, means the whole
        // attribute; otherwise the index counts from 1, so index 2 is the second item.
        KyrOmpValue access(mode, 0u);
        access.m_object = object;
        access.m_attribute = KyrVltKeyString(name);
        access.m_index = index;
        access.m_value = v;
        return access.OpSetAttr();
    }
    static HRESULT Get(const KyrOmpAny& object, const char* name, KyrOmpAny& out,
                       uint32_t mode = KyrOmpValue::kModeSet, const KyrOmpAny& index = KyrOmpAny())
    {
        KyrOmpValue access(mode, 0u);
        access.m_object = object;
        access.m_attribute = KyrVltKeyString(name);
        access.m_index = index;
        const HRESULT hr = access.OpGetAttr();
        // The value is copied out even when the access failed, so out loses its former content
        // either way and tells something only after S_OK.
        out = access.m_value;
        return hr;
    }
    static std::string Dump(const KyrOmpAny& v, unsigned char full)
    {
        KyrVltTextStream s;
        const HRESULT hr = v.AsNode()->OpDump(s, full);
        const KyrVltUTF8String text = s.ToUTF8String();
        // rawMeat can be null, and building a std::string from a null pointer is undefined, hence
        // the test.
        std::string out = text.rawMeat() != nullptr ? text.rawMeat() : "";
        out = MaskAddresses(out);
        // The prefix lets one comparison check both the code and the text: "failed:" alone means
        // that OpDump failed and had written nothing.
        return FAILED(hr) ? "failed:" + out : out;
    }

    // Values made by Class and New, in order of creation. Each entry holds a reference until the
    // fixture is destroyed, which is after TearDown.
    std::vector<KyrOmpAny> m_made;
    KyrOmpRaiseFunction m_previous = nullptr;
};

} // namespace

// Checks MatchValue row by row over a chain A, B, C and a sibling S that also derives from A.
// Matching widens but does not narrow: int takes an octet, whereas octet takes an int only from 0
// to 255, so 255 passes and 256 and -1 fail. It is not symmetric either, as boolean takes an int
// but int refuses a boolean.
TEST_F(OmpClass, MatchOfDeclaredTypesAgainstValues)
{
    const KyrOmpAny a = Class("A");
    const KyrOmpAny b = Class("B", a);
    const KyrOmpAny c = Class("C", b);
    const KyrOmpAny sibling = Class("S", a);
    const KyrOmpAny c1 = New(c), s1 = New(sibling), a1 = New(a);
    struct
    {
        // Printed when a row fails; the loop gives no other hint of which row it was.
        const char* what;
        KyrOmpAny type, value;
        bool expected;
    } cases[] = {
        {"int takes octet", Basic(vlt_int), Octet(3), true},
        {"int takes int", Basic(vlt_int), 3, true},
        {"int refuses double", Basic(vlt_int), 2.5, false},
        {"int refuses boolean", Basic(vlt_int), Bool(true), false},
        {"octet takes int in range", Basic(vlt_octet), 255, true},
        {"octet refuses 256", Basic(vlt_octet), 256, false},
        {"octet refuses -1", Basic(vlt_octet), -1, false},
        {"double takes int", Basic(vlt_double), 3, true},
        {"double takes octet", Basic(vlt_double), Octet(3), true},
        {"boolean takes int", Basic(vlt_boolean), 1, true},
        {"string refuses int", Basic(vlt_string), 1, false},
        {"techno takes string", Basic(vlt_techno), Str("x"), true},
        {"techno takes void", Basic(vlt_techno), KyrOmpAny(), true},
        {"any takes a list", Basic(vlt_any), ScriptList({1}), true},
        {"any takes void", Basic(vlt_any), KyrOmpAny(), true},
        {"class takes void", a, KyrOmpAny(), true},
        {"class takes its instance", a, a1, true},
        {"class takes a subclass two levels down", a, c1, true},
        {"subclass refuses its super's instance", c, a1, false},
        {"class refuses a sibling", b, s1, false},
        {"class refuses an int", a, 3, false},
    };
    // Inside the loop c is a row of the table and hides the class value c declared above.
    for (const auto& c : cases)
        EXPECT_EQ(c.type.AsMetaType()->MatchValue(c.value), c.expected) << c.what;
}

TEST_F(OmpClass, ContainersMatchListsItemByItem)
{
    KyrOmp_type* element = KyrOmpEnv::env().basic_kind(vlt_int);
    // vlt_steal makes the smart pointer adopt the reference that NewContainerType returns. Without
    // it the pointer would add its own and the type would leak.
    KyrVltSR<KyrOmp_type> list(KyrOmp_type::NewContainerType(element, vlt_list), vlt_steal);
    KyrVltSR<KyrOmp_type> set(KyrOmp_type::NewContainerType(element, vlt_set), vlt_steal);
    // Items are matched by the rule for a single value, so an octet passes in a list of int. An
    // empty list passes because it has no item to refuse, and one wrong item, the 2.5 below,
    // refuses the whole list.
    EXPECT_TRUE(list->MatchValue(ScriptList({1, Octet(2)})));
    EXPECT_TRUE(list->MatchValue(ScriptList({})));
    EXPECT_FALSE(list->MatchValue(ScriptList({1, 2.5})));
    // Kernel data: only lists, and a single value only inside an any list.
    EXPECT_TRUE(list->MatchValue(Typed({1, 2})));
    EXPECT_TRUE(list->MatchValue(AnyList({1})));
    EXPECT_FALSE(list->MatchValue(AnyList({2.5})));
    EXPECT_FALSE(list->MatchValue(1));
    EXPECT_TRUE(list->MatchValue(KyrOmpAny()));
    // The same kernel data that the list type took above is refused by the set type, which does
    // accept a script list.
    EXPECT_FALSE(set->MatchValue(Typed({1, 2})));
    EXPECT_TRUE(set->MatchValue(ScriptList({1})));
    // Containers match containers of the same collection only, never classes.
    KyrVltSR<KyrOmp_type> octets(
        KyrOmp_type::NewContainerType(KyrOmpEnv::env().basic_kind(vlt_octet), vlt_list), vlt_steal);
    KyrVltSR<KyrOmp_type> doubles(
        KyrOmp_type::NewContainerType(KyrOmpEnv::env().basic_kind(vlt_double), vlt_list), vlt_steal);
    // Match between containers follows the widening of their elements: octet fits int and int fits
    // double, but a list of double does not fit a list of int.
    EXPECT_TRUE(list->Match(*octets));
    EXPECT_TRUE(doubles->Match(*list));
    EXPECT_FALSE(list->Match(*doubles));
    EXPECT_FALSE(list->Match(*set));
    // A container and its bare element type do not match in either direction.
    EXPECT_FALSE(element->Match(*list));
    EXPECT_FALSE(list->Match(*element));
}

// Leaf derives from Mid, which derives from Base, so "x" is found two levels up and "d" one level
// up. A name that is declared but has no value and a name that is not declared give different
// codes, and callers can tell them apart.
TEST_F(OmpClass, AttributesThroughSeveralLevels)
{
    const KyrOmpAny base = Class("Base");
    ASSERT_EQ(Declare(base, "x", Basic(vlt_int)), S_OK);
    const KyrOmpAny mid = Class("Mid", base);
    ASSERT_EQ(Declare(mid, "d", Basic(vlt_double)), S_OK);
    const KyrOmpAny leaf = Class("Leaf", mid);
    const KyrOmpAny o = New(leaf);
    KyrOmpAny out;
    // Declared on the chain, never set.
    EXPECT_EQ(Get(o, "x", out), VLT_E_VALUE_DOES_NOT_EXIST);
    EXPECT_EQ(Get(o, "nope", out), VLT_E_KEY_NOT_FOUND);
    // kModeDeclared asks about the declaration alone: it succeeds for "x" although no value exists
    // yet, where the default mode has just failed.
    EXPECT_EQ(Get(o, "x", out, KyrOmpValue::kModeDeclared), S_OK);
    EXPECT_EQ(Get(o, "nope", out, KyrOmpValue::kModeDeclared), VLT_E_KEY_NOT_FOUND);
    EXPECT_EQ(Get(o, "x", out, KyrOmpValue::kModeReference), VLT_E_INVALID_OPERATION);
    // A value set on a class is read through the instances without their own.
    ASSERT_EQ(Set(base, "x", 7), S_OK);
    ASSERT_EQ(Get(o, "x", out), S_OK);
    EXPECT_EQ(out.GetInteger(), 7);
    // From here the object's own value hides the 7 set on Base. The octet is accepted by the int
    // attribute but stored as it is, so it reads back as octet:9 and not as an int.
    ASSERT_EQ(Set(o, "x", Octet(9)), S_OK);
    ASSERT_EQ(Get(o, "x", out), S_OK);
    EXPECT_EQ(Show(out), "octet:9");
    // Type checks and shapes.
    EXPECT_EQ(Set(o, "x", 2.5), VLT_E_VALUE_KIND);
    EXPECT_EQ(Set(o, "d", 2), S_OK);
    // Appending or giving an index needs a collection; on a plain int attribute both are refused,
    // even though the value 1 itself would match.
    EXPECT_EQ(Set(o, "x", 1, KyrOmpValue::kModeAppend), VLT_E_NOT_A_LIST);
    EXPECT_EQ(Set(o, "x", 1, KyrOmpValue::kModeSet, 1), VLT_E_NOT_A_LIST);
    EXPECT_EQ(Set(o, "nope", 1), VLT_E_KEY_NOT_FOUND);
    EXPECT_EQ(Get(o, "x", out, KyrOmpValue::kModeSet, 1), VLT_E_NOT_A_LIST);
    // Not an instance, or a list.
    KyrOmpValue access(KyrOmpValue::kModeSet, 0u);
    // Calling the functions of KyrOmp_instance directly skips the choice of a table by the
    // object's kind, so their own check of the object answers with E_POINTER. The same int object
    // sent through Get below yields VLT_E_KEY_NOT_FOUND.
    access.m_attribute = KyrVltKeyString("x");
    access.m_object = KyrOmpAny(3);
    EXPECT_EQ(KyrOmp_instance::OpGetAttr(access), E_POINTER);
    access.m_object = ScriptList({});
    EXPECT_EQ(KyrOmp_instance::OpSetAttr(access), E_POINTER);
    // Through the tables, a plain value has no attributes at all.
    EXPECT_EQ(Get(KyrOmpAny(3), "x", out), VLT_E_KEY_NOT_FOUND);
}

// Follows one list through its changes: the appends give [4] and then [4, 5], setting index 2 to 6
// gives [4, 6], and finally a whole new list replaces it.
TEST_F(OmpClass, ListAttributes)
{
    const KyrOmpAny cls = Class("Bag");
    ASSERT_EQ(Declare(cls, "items", Basic(vlt_int), Options({{"list", Bool(true)}})), S_OK);
    ASSERT_EQ(Declare(cls, "tags", Basic(vlt_string), Options({{"set", Bool(true)}})), S_OK);
    const KyrOmpAny o = New(cls);
    KyrOmpAny out;
    // Appending to an unset list attribute makes a one-item list.
    ASSERT_EQ(Set(o, "items", 4, KyrOmpValue::kModeAppend), S_OK);
    ASSERT_EQ(Set(o, "items", 5, KyrOmpValue::kModeAppend), S_OK);
    ASSERT_EQ(Get(o, "items", out), S_OK);
    EXPECT_EQ(Show(out), "instance:[4, 5]");
    // The item is checked against the element type, int, before it can join the list.
    EXPECT_EQ(Set(o, "items", 2.5, KyrOmpValue::kModeAppend), VLT_E_VALUE_KIND);
    // An append takes no index, not even 1, which exists at this point.
    EXPECT_EQ(Set(o, "items", 1, KyrOmpValue::kModeAppend, 1), VLT_E_OUT_OF_BOUND);
    // One item by index; the index must exist.
    ASSERT_EQ(Set(o, "items", 6, KyrOmpValue::kModeSet, 2), S_OK);
    // The list has two items, and an index one past the end does not extend it; only an append
    // makes it grow.
    EXPECT_EQ(Set(o, "items", 6, KyrOmpValue::kModeSet, 3), VLT_E_OUT_OF_BOUND);
    ASSERT_EQ(Get(o, "items", out, KyrOmpValue::kModeSet, 2), S_OK);
    EXPECT_EQ(out.GetInteger(), 6);
    // A whole list is stored shared; it must match and take no index.
    const KyrOmpAny replacement = ScriptList({1, 2, 3});
    ASSERT_EQ(Set(o, "items", replacement), S_OK);
    ASSERT_EQ(Get(o, "items", out), S_OK);
    // This compares addresses: reading gives the very list that was assigned, not a copy, so a
    // later change to that list would show through the attribute.
    EXPECT_EQ(out.AsList(), replacement.AsList());
    EXPECT_EQ(Set(o, "items", ScriptList({2.5})), VLT_E_VALUE_KIND);
    // A list can replace the value but cannot be appended, nor put in the place of one item.
    EXPECT_EQ(Set(o, "items", ScriptList({1}), KyrOmpValue::kModeAppend), VLT_E_INVALID_OPERATION);
    EXPECT_EQ(Set(o, "items", ScriptList({1}), KyrOmpValue::kModeSet, 1), VLT_E_OUT_OF_BOUND);
    // A set cannot be appended to, nor set by index before it exists.
    EXPECT_EQ(Set(o, "tags", Str("a"), KyrOmpValue::kModeAppend), VLT_E_NOT_A_LIST);
    // A single value without an index is not wrapped into a one-item collection; only an append to
    // a list attribute does that.
    EXPECT_EQ(Set(o, "tags", Str("a")), VLT_E_NOT_A_LIST);
    EXPECT_EQ(Set(o, "items", 1, 16u), VLT_E_INVALID_OPERATION);
}

// Refusals come in two forms: a duplicate name calls the raise function and leaves a text in
// g_raised, whereas a bad type or target just returns VLT_E_VALUE_KIND.
TEST_F(OmpClass, DeclarationErrors)
{
    const KyrOmpAny cls = Class("P");
    ASSERT_EQ(Declare(cls, "x", Basic(vlt_int)), S_OK);
    // A second declaration raises "AttributeExist" with the key.
    EXPECT_EQ(Declare(cls, "x", Basic(vlt_double)), VLT_E_RAISED);
    // Exactly one text also shows that the first declaration of "x" raised nothing.
    ASSERT_EQ(g_raised.size(), 1u);
    EXPECT_EQ(g_raised[0], " AttributeExist: { key=x }");
    // An undefined type name (an identifier) or a target that is no class
    // is refused with a code, never trusted.
    EXPECT_EQ(Declare(cls, "y", Ident("Undefined")), VLT_E_VALUE_KIND);
    // Filled by hand because Declare would look for the operation in the table of the target, here
    // an int.
    KyrOmpAddDef def;
    def.m_target = KyrOmpAny(3);
    def.m_type = Basic(vlt_int);
    def.m_name = Ident("z");
    EXPECT_EQ(KyrOmp_class::OpDefAttr(def), VLT_E_VALUE_KIND);
    // Options on a type that is no class cannot make an altered type.
    KyrVltSR<KyrOmp_type> list(KyrOmp_type::NewContainerType(KyrOmpEnv::env().basic_kind(vlt_int), vlt_list),
                               vlt_steal);
    // "min" is not a collection option, so it asks for an altered type, and that needs a class or
    // basic type as its base; a container type is refused.
    EXPECT_EQ(Declare(cls, "w", KyrOmpAny(list.Get(), vlt_instance), Options({{"min", 1}})),
              VLT_E_VALUE_KIND);
}

// With both kinds of option the two types nest: "list" makes the container, and its element is the
// altered type that carries "min". The test unwraps them in that order.
TEST_F(OmpClass, AlteredTypesKeepTheirOptionsAsFacets)
{
    const KyrOmpAny cls = Class("Q");
    ASSERT_EQ(Declare(cls, "n", Basic(vlt_int), Options({{"min", 1}, {"list", Bool(true)}})), S_OK);
    KyrOmp_type* declared = cls.AsMetaType()->KeyExist(KyrVltKeyString("n"));
    ASSERT_NE(declared, nullptr);
    KyrOmp_container_type* container = declared->As_container_type();
    ASSERT_NE(container, nullptr);
    KyrOmp_type* altered = container->Element();
    ASSERT_TRUE(altered->is_altered_type());
    // rfind with position 0 is a test for a prefix. The number after "class_" depends on how many
    // altered types the process has already made, so it is not compared.
    EXPECT_EQ(std::string(altered->get_name().asChar()).rfind("class_", 0), 0u);
    // For an altered type Class() gives the type it was made from, and GetVltKind is that type's
    // kind as well.
    EXPECT_EQ(altered->Class(), KyrOmpEnv::env().basic_kind(vlt_int));
    EXPECT_EQ(altered->GetVltKind(), vlt_int);
    EXPECT_EQ(altered->Facets()[KyrVltKeyString("min")].GetInteger(), 1);
    // An altered type accepts what its base accepts.
    EXPECT_TRUE(altered->MatchValue(Octet(2)));
    EXPECT_FALSE(altered->MatchValue(2.5));
    const KyrOmpAny o = New(cls);
    EXPECT_EQ(Set(o, "n", 3, KyrOmpValue::kModeAppend), S_OK);
    // A single collection option makes no altered type.
    ASSERT_EQ(Declare(cls, "m", Basic(vlt_int), Options({{"list", Bool(true)}})), S_OK);
    // "list" is used up in making the container, so nothing is left for a facet and the element
    // stays the plain int type.
    EXPECT_FALSE(
        cls.AsMetaType()->KeyExist(KyrVltKeyString("m"))->As_container_type()->Element()->is_altered_type());
}

// One access record serves the whole test, and m_value is both the input of a set and the output
// of a get, so its content has to be considered before each call.
TEST_F(OmpClass, FacetsOfObjects)
{
    const KyrOmpAny cls = Class("F");
    const KyrOmpAny o = New(cls);
    KyrOmpValue access(KyrOmpValue::kModeSet, 0u);
    access.m_object = o;
    access.m_facet = KyrVltKeyString("unit");
    EXPECT_EQ(access.OpGetFacetValue(), VLT_E_KEY_NOT_FOUND);
    access.m_value = Str("mm");
    EXPECT_EQ(access.OpSetFacetValue(), S_OK);
    // Emptied so that the "mm" checked below must come from the facet and not from the value left
    // over from the set.
    access.m_value = KyrOmpAny();
    EXPECT_EQ(access.OpGetFacetValue(), S_OK);
    EXPECT_EQ(Show(access.m_value), "string:\"mm\"");
    // Classes have facets too, which subclasses copy.
    access.m_object = cls;
    access.m_value = 5;
    EXPECT_EQ(access.OpSetFacetValue(), S_OK);
    // The order matters: G is created after "unit" is set on F, because the facets are copied when
    // the subclass is made.
    const KyrOmpAny sub = Class("G", cls);
    access.m_object = sub;
    EXPECT_EQ(access.OpGetFacetValue(), S_OK);
    EXPECT_EQ(access.m_value.GetInteger(), 5);
}

// A name is written as class, "@" and module, with "[]" added for a list and "{}" for a set.
// Classes and instances dump only with a nonzero full argument; containers dump with 0 too, and
// still write the full name of their element.
TEST_F(OmpClass, ScopedNamesAndDumps)
{
    // Names are quoted with back-quotes where an identifier needs them.
    KyrOmpAny a = Class("A");
    // The space in "my module" is what calls for the quotes; the class name A beside it stays
    // bare.
    static_cast<KyrOmp_class*>(a.AsMetaType())->SetModule(KyrVltKeyString("my module"));
    KyrVltSR<KyrOmp_type> list(KyrOmp_type::NewContainerType(a.AsMetaType(), vlt_list), vlt_steal);
    KyrVltSR<KyrOmp_type> set(KyrOmp_type::NewContainerType(Basic(vlt_int).AsMetaType(), vlt_set), vlt_steal);
    const KyrOmpAny listValue(list.Get(), vlt_instance), setValue(set.Get(), vlt_instance);
    EXPECT_EQ(Dump(a, 1), "A@`my module`");
    EXPECT_EQ(Dump(a, 0), "failed:");
    EXPECT_EQ(Dump(listValue, 0), "A@`my module`[]");
    EXPECT_EQ(Dump(setValue, 1), "int{}");
    const KyrOmpAny o = New(a);
    EXPECT_EQ(Dump(o, 1), "cast <address> as A@`my module`");
    EXPECT_EQ(Dump(o, 0), "failed:");
    // The text form of values goes the same way.
    EXPECT_EQ(MaskAddresses(Show(o)), "instance:cast <address> as A@`my module`");
    EXPECT_EQ(Show(a), "class:A@`my module`");
}

TEST_F(OmpClass, CollectionBreaksCycles)
{
    // A class whose attribute holds an instance of itself.
    const KyrOmpAny cls = Class("Node");
    ASSERT_EQ(Declare(cls, "next", cls), S_OK);
    KyrOmpAny o = New(cls);
    ASSERT_EQ(Set(o, "next", o), S_OK);
    KyrOmpNode* node = o.AsNode();
    // The three references are o, the copy in m_made and the object's own attribute "next". The
    // raw pointer node adds none.
    EXPECT_EQ(node->GetRefCount(), 3u);
    node->GarbageCollect();
    // Collecting clears the attribute and with it the reference that closed the cycle. o and
    // m_made still hold theirs, so the node stays valid for this call.
    EXPECT_EQ(node->GetRefCount(), 2u);
}

// Looks methods up from a Square instance, so "sides" is one level above its class and "area" two.
// The entries are compared by address: the lookup must return the entry that was added and not an
// equal one.
TEST_F(OmpClass, MethodsAlongTheClassChain)
{
    const KyrOmpAny base = Class("Shape");
    const KyrOmpAny mid = Class("Polygon", base);
    const KyrOmpAny leaf = Class("Square", mid);
    KyrVltSR<KyrOmpMethodEntry> area(KyrOmpMethodEntry::Create(KyrVltKeyString("area"), 0, 0), vlt_steal);
    KyrVltSR<KyrOmpMethodEntry> sides(KyrOmpMethodEntry::Create(KyrVltKeyString("sides"), 0, 1), vlt_steal);
    KyrVltSR<KyrOmpMethodEntry> common(KyrOmpMethodEntry::Create(KyrVltKeyString("__super__"), 0, 0),
                                       vlt_steal);
    // Added through the class values' tables.
    ASSERT_EQ(base.AddOSMLMethod(*area), S_OK);
    ASSERT_EQ(mid.AddOSMLMethod(*sides), S_OK);
    const KyrOmpAny o = New(leaf);
    // Instances have no adder.
    EXPECT_EQ(o.AddOSMLMethod(*area), VLT_E_INVALID_OPERATION);
    const KyrVltKeyString areaName("area"), sidesName("sides"), superName("__super__");
    EXPECT_EQ(o.LocateMethod(areaName), area.Get());
    EXPECT_EQ(o.LocateMethod(sidesName), sides.Get());
    EXPECT_EQ(o.LocateMethod(KyrVltKeyString("none")), nullptr);
    EXPECT_EQ(leaf.LocateMethod(areaName), area.Get());
    // Class-level methods come first for classes, and only for them.
    KyrOmpEnv::env().ClassMethods().SetValue(superName, KyrOmpAny(common.Get(), vlt_def));
    EXPECT_EQ(leaf.LocateMethod(superName), common.Get());
    EXPECT_EQ(o.LocateMethod(superName), nullptr);
    KyrOmpEnv::env().ClassMethods().RemoveValue(superName);
    // Plain values look along their basic type.
    KyrOmpEnv::env().basic_vft(vlt_int).SetValue(areaName, KyrOmpAny(area.Get(), vlt_def));
    EXPECT_EQ(KyrOmpAny(3).LocateMethod(areaName), area.Get());
    KyrOmpEnv::env().basic_vft(vlt_int).RemoveValue(areaName);
    // Entries are vlt_def values; nothing else reads as one.
    const KyrOmpAny def(area.Get(), vlt_def);
    EXPECT_EQ(def.AsDef(), area.Get());
    // The kind decides, not the pointer: the same entry boxed as vlt_instance gives null.
    EXPECT_EQ(KyrOmpAny(area.Get(), vlt_instance).AsDef(), nullptr);
    EXPECT_EQ(def.GetOmpType(), KyrOmpEnv::env().basic_kind(vlt_def));
}
