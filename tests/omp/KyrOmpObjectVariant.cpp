// Building object values: kernel values into script values, binary nodes and
// identifiers from hexadecimal text.
#include "KyrOmpAny.h"
#include "KyrOmpBinaryNode.h"
#include "KyrOmpClass.h"
#include "KyrOmpEnv.h"
#include "KyrOmpList.h"
#include "KyrOmpOperators.h"
#include "KyrOmpTestValues.h"
#include "KyrTestSupport.h"

#include <gtest/gtest.h>

using namespace kyrtest;

namespace {

// "list[...]" for a script list of the items' forms, "binary<kernel form>"
// for a binary node, else Show.
std::string Form(const KyrOmpAny& v)
{
    // Items are formatted by calling Form again, so lists nest to any depth: a list of [1,2] and 3
    // comes out as list[list[int:1,int:2],int:3].
    if (KyrOmpList* list = v.AsList()) {
        std::string s = "list[";
        KyrVltSR<KyrOmpIterator> it = list->OpIterator();
        bool first = true;
        // The iterator pointer is checked before next is called, so a list that hands out no
        // iterator prints as list[] instead of crashing. A null from next ends the loop.
        while (const KyrOmpAny* item = it.Get() != nullptr ? it->next() : nullptr) {
            s += (first ? "" : ",") + Form(*item);
            first = false;
        }
        return s + "]";
    }
    // dynamic_cast of a null node gives null, so values that are no node at all also fall through
    // to Show.
    if (auto* binary = dynamic_cast<KyrOmpBinaryNode*>(v.AsNode()))
        return "binary<" + Show(binary->Bytes()) + ">";
    return Show(v);
}

// Starts from a void value and appends one octet per number. The cast to unsigned char is what
// makes each item an octet rather than an int, and the byte-string cases depend on that.
KyrVltAny OctetList(std::initializer_list<int> bytes)
{
    KyrVltAny v;
    for (int b : bytes)
        v.Append(KyrVltAny(static_cast<unsigned char>(b)));
    return v;
}

} // namespace

TEST(OmpCreatePVariant, Table)
{
    KyrOmpEnv::env();
    struct
    {
        const char* what;
        KyrVltAny source;
        int collection;
        HRESULT hr;
        const char* expected;
    } cases[] = {
        {"int", KyrVltAny(5), 0, S_OK, "int:5"},
        {"double", KyrVltAny(2.5), 0, S_OK, "double:2.5"},
        {"string", KyrVltAny("a"), 0, S_OK, "string:\"a\""},
        {"void", KyrVltAny(), 0, S_OK, "void:null"},
        {"boolean", KyrVltAny::CreateBoolean(1), 0, S_OK, "boolean:true"},
        {"one octet", KyrVltAny(static_cast<unsigned char>(7)), 0, S_OK, "octet:7"},
        // an octet list is a byte string
        {"three octets", OctetList({1, 2, 3}), 0, S_OK, "binary<octet:b'010203'>"},
        // a real list becomes a script list, item by item
        {"int list", Typed({1, 2}), 0, S_OK, "list[int:1,int:2]"},
        {"any list", AnyList({1, KyrVltAny("x")}), 0, S_OK, "list[int:1,string:\"x\"]"},
        {"one-item any list", AnyList({1}), 0, S_OK, "list[int:1]"},
        {"empty any list", KyrVltAny::CreateList(vlt_any), 0, S_OK, "list[]"},
        {"nested", AnyList({Typed({1, 2}), 3}), 0, S_OK, "list[list[int:1,int:2],int:3]"},
        // a typed empty list stays a kernel value
        {"empty int list", KyrVltAny::CreateList(vlt_int), 0, S_OK, "int:0"},
        // collection types: 1 wraps single values, 2 makes items lists
        {"single as list", KyrVltAny(5), 1, S_OK, "list[int:5]"},
        {"void as list", KyrVltAny(), 1, S_OK, "list[]"},
        {"octets as list", OctetList({1, 2}), 1, S_OK, "list[octet:1,octet:2]"},
        {"list of lists", Typed({1, 2}), 2, S_OK, "list[list[int:1],list[int:2]]"},
        // kinds scripts have no form for keep the copy and say so
        {"int64", KyrVltAny(5ll), 0, E_UNEXPECTED, "int64:5"},
        {"item failing", AnyList({1, KyrVltAny(5ll)}), 0, E_FAIL, "list[int:1,int64:5]"},
    };
    for (const auto& c : cases) {
        // The target starts as 99, so a conversion that leaves it untouched shows up as int:99.
        // The content is compared in the failing rows too, because a failed conversion still has
        // to leave the copied value behind, as in int64:5 with E_UNEXPECTED.
        KyrOmpAny target(99);
        EXPECT_EQ(target.CreatePVariant(c.source, c.collection), c.hr) << c.what;
        EXPECT_EQ(Form(target), c.expected) << c.what;
    }
}

TEST(OmpCreatePVariant, HostObjectsWithoutACoercionAreRefused)
{
    KyrOmpEnv& env = KyrOmpEnv::env();
    for (KyrVltKind kind : {vlt_specobject, vlt_component, vlt_external}) {
        // The creator holds one reference and source takes another. Once source is unset the count
        // must be back to 1, which proves that the refused conversion kept no reference. The final
        // Release gives up the creator's own.
        CountingUnknown* object = CountingUnknown::Create();
        KyrVltAny source;
        source.SetIUnknown(object, kind);
        KyrOmpAny target(1);
        EXPECT_EQ(target.CreatePVariant(source, 0), E_UNEXPECTED) << kind;
        EXPECT_TRUE(target.IsVoid()) << kind;
        source.Unset();
        EXPECT_EQ(object->RefCount(), 1u);
        object->Release();
    }
    // With the host's coercion, the host decides.
    const KyrOmpOperators saved = *env.GetOperators(vlt_component);
    KyrOmpOperators table;
    // S_FALSE is a success code distinct from S_OK, so getting it back shows that the host's own
    // result is passed through unchanged, along with the value 42 it stored.
    table.m_coerce = [](KyrOmpAny& value, KyrVltKind) -> HRESULT {
        value = KyrOmpAny(42);
        return S_FALSE;
    };
    env.RegisterOperators(vlt_component, table);
    CountingUnknown* object = CountingUnknown::Create();
    KyrVltAny source;
    source.SetIUnknown(object, vlt_component);
    // From here on source alone keeps the object alive.
    object->Release();
    KyrOmpAny target;
    EXPECT_EQ(target.CreatePVariant(source, 0), S_FALSE);
    EXPECT_EQ(target.GetInteger(), 42);
    env.RegisterOperators(vlt_component, saved);
}

TEST(OmpCreatePVariantDeathTest, SourceMustNotBeTheTarget)
{
    KyrOmpAny v(1);
    // The call is expected to end the process, so the death test runs it in a child process and
    // matches the pattern against what that child writes to its error stream.
    EXPECT_DEATH(v.CreatePVariant(v, 0), "AssertionFailed:&iVariant != this");
}

TEST(OmpCreateBinary, FromHexText)
{
    struct
    {
        const char* hex;
        // Counts characters of text, not bytes, and separators count too: "0a-0b" needs 5 to yield
        // its two bytes. Zero or a negative length gives an empty node. A single byte shows as
        // any:[10], while none or several show as an octet string.
        int length;
        const char* expected;
    } cases[] = {
        {"0a", 2, "binary<any:[10]>"},
        {"0a0b", 4, "binary<octet:b'0a0b'>"},
        {"0A0b0C", 6, "binary<octet:b'0a0b0c'>"},
        // an odd length drops the half byte
        {"0a0", 3, "binary<any:[10]>"},
        {"", 0, "binary<octet:b''>"},
        {"0a0b", -4, "binary<octet:b''>"},
        // the length never reaches past the text's end
        {"0a", 1000000, "binary<any:[10]>"},
        {"0a-0b", 5, "binary<octet:b'0a0b'>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Form(KyrOmpAny::CreateBinary(c.hex, c.length)), c.expected) << c.hex;
    EXPECT_EQ(Form(KyrOmpAny::CreateBinary(nullptr, 4)), "binary<octet:b''>");

    // From bytes: the node holds its own copy.
    KyrVltAny bytes = OctetList({1, 2});
    KyrOmpAny binary;
    ASSERT_EQ(binary.CreateBinary(bytes), S_OK);
    // Changes the source after the node is built. The node must still show two bytes, which it
    // would not if it shared the list.
    bytes.Append(KyrVltAny(static_cast<unsigned char>(3)));
    EXPECT_EQ(Form(binary), "binary<octet:b'0102'>");
    EXPECT_EQ(binary.ExtendedKindField(), vlt_binary);
    EXPECT_EQ(binary.GetOmpType(), KyrOmpEnv::env().basic_kind(vlt_binary));
    EXPECT_EQ(binary.GetVltKind(), vlt_binary);
}

TEST(OmpCreateUuid, FromHexText)
{
    // The length of 36 covers 32 hexadecimal digits and four dashes. Show groups the last 16
    // digits together, so the expected text has one dash fewer than the input.
    const KyrOmpAny u = KyrOmpAny::CreateUuid("00112233-4455-6677-8899-aabbccddeeff", 36);
    KyrUuid uuid;
    ASSERT_EQ(u.GetUuid(uuid), S_OK);
    EXPECT_EQ(Show(u), "uuid:0u00112233-4455-6677-8899aabbccddeeff");
    EXPECT_TRUE(KyrOmpAny::CreateUuid("0011", 4).IsVoid());
    // The text holds all 32 digits, but the length admits only 30. The length therefore limits
    // what is read, and an identifier short of digits gives void rather than a partly filled
    // value.
    EXPECT_TRUE(KyrOmpAny::CreateUuid("00112233445566778899aabbccddeeff", 30).IsVoid());
}
