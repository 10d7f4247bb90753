// Maps of scripts: kernel writes copy on write, script writes go in place;
// the attribute record and its dispatch; the hooks the kernel gets.
#include "KyrOmpFacetHolder.h"
#include "KyrOmpEnv.h"
#include "KyrOmpList.h"
#include "KyrOmpTestValues.h"
#include "KyrOmpValue.h"
#include "KyrVltAssocKind.h"
#include "KyrVltFacetHolder.h"

#include <gtest/gtest.h>

using namespace kyrtest;

namespace {

const KyrVltKeyString kX("x");

class OmpMap : public ::testing::Test
{
protected:
    // Maps made once the environment exists are script maps.
    void SetUp() override { KyrOmpEnv::env(); }

    // m->x = v through the map table's attribute operations.
    static HRESULT SetAttr(const KyrOmpAny& object, const KyrOmpAny& v, uint32_t mode = KyrOmpValue::kModeSet,
                           const KyrOmpAny& index = KyrOmpAny())
    {
        KyrOmpValue access(mode, 0u);
        access.m_object = object;
        access.m_attribute = kX;
        access.m_index = index;
        access.m_value = v;
        return access.OpSetAttr();
    }
    static HRESULT GetAttr(const KyrOmpAny& object, KyrOmpAny& out, const KyrOmpAny& index = KyrOmpAny())
    {
        KyrOmpValue access(KyrOmpValue::kModeSet, 0u);
        access.m_object = object;
        access.m_attribute = kX;
        access.m_index = index;
        const HRESULT hr = access.OpGetAttr();
        out = access.m_value;
        return hr;
    }
};

} // namespace

TEST_F(OmpMap, KernelMapsAreScriptMaps)
{
    const KyrOmpAny map(KyrVltAny::CreateMap());
    ASSERT_NE(dynamic_cast<KyrOmpFacetHolder*>(map.AsNode()), nullptr);
    EXPECT_EQ(map.GetOmpType(), KyrOmpEnv::env().Set());
    EXPECT_EQ(map.GetVltKind(), vlt_map);
}

TEST_F(OmpMap, KernelWritesSplitScriptWritesDoNot)
{
    KyrOmpAny a(KyrVltAny::CreateMap());
    ASSERT_EQ(a.MapSetValue(kX, KyrVltAny(1)), S_OK);

    // Kernel: the write through one value leaves the other as it was.
    KyrOmpAny b(a);
    ASSERT_EQ(b.MapSetValue(kX, KyrVltAny(2)), S_OK);
    EXPECT_EQ(a.MapGetValue(kX).GetInteger(), 1);
    EXPECT_EQ(b.MapGetValue(kX).GetInteger(), 2);
    EXPECT_NE(static_cast<IUnknown*>(a), static_cast<IUnknown*>(b));

    // The write view splits the same way.
    KyrOmpAny c(a);
    KyrVltKeyValueBlock* block = KyrOmp::AsValueBlockForWrite(c);
    ASSERT_NE(block, nullptr);
    block->SetValue(kX, KyrVltAny(3));
    EXPECT_EQ(a.MapGetValue(kX).GetInteger(), 1);
    EXPECT_EQ(c.MapGetValue(kX).GetInteger(), 3);
    // A map held once is written where it is.
    KyrVltKeyValueBlock* own = KyrOmp::AsValueBlockForWrite(c);
    EXPECT_EQ(own, block);

    // Script: every value holding the map sees the attribute write.
    KyrOmpAny d(a);
    ASSERT_EQ(SetAttr(d, 4), S_OK);
    EXPECT_EQ(a.MapGetValue(kX).GetInteger(), 4);
    EXPECT_EQ(static_cast<IUnknown*>(a), static_cast<IUnknown*>(d));
    // ... as it sees an item write.
    ASSERT_EQ(d.AsList()->OpSetItem(Str("x"), 5), S_OK);
    EXPECT_EQ(a.MapGetValue(kX).GetInteger(), 5);
}

TEST_F(OmpMap, AttributeCodes)
{
    KyrOmpAny map(KyrVltAny::CreateMap());
    KyrOmpAny out;
    // A missing attribute reads as void.
    EXPECT_EQ(GetAttr(map, out), S_OK);
    EXPECT_TRUE(out.IsVoid());
    // Append is no attribute write.
    EXPECT_EQ(SetAttr(map, 1, KyrOmpValue::kModeAppend), VLT_E_INVALID_OPERATION);
    // With an index the entry must exist and be a list.
    EXPECT_EQ(SetAttr(map, 1, KyrOmpValue::kModeSet, 1), VLT_E_KEY_NOT_FOUND);
    ASSERT_EQ(SetAttr(map, 7), S_OK);
    EXPECT_EQ(SetAttr(map, 1, KyrOmpValue::kModeSet, 1), VLT_E_NOT_A_LIST);
    EXPECT_EQ(GetAttr(map, out, 1), VLT_E_NOT_A_LIST);
    KyrOmpAny list;
    list.CreateList()->OpAppend(10, 0);
    ASSERT_EQ(SetAttr(map, list), S_OK);
    EXPECT_EQ(SetAttr(map, 11, KyrOmpValue::kModeSet, 1), S_OK);
    EXPECT_EQ(SetAttr(map, 12, KyrOmpValue::kModeSet, 2), VLT_E_OUT_OF_BOUND);
    EXPECT_EQ(GetAttr(map, out, 1), S_OK);
    EXPECT_EQ(out.GetInteger(), 11);
    EXPECT_EQ(GetAttr(map, out, 0), VLT_E_OUT_OF_BOUND);
    // An object without a block.
    KyrOmpAny noBlock;
    noBlock.SetIUnknown(nullptr, vlt_map);
    EXPECT_EQ(GetAttr(noBlock, out), VLT_E_VALUE_KIND);
    EXPECT_EQ(SetAttr(noBlock, 1), VLT_E_VALUE_KIND);
}

TEST_F(OmpMap, DispatchWithoutOperations)
{
    KyrOmpValue access(KyrOmpValue::kModeSet, 0u);
    access.m_object = KyrOmpAny(5);
    EXPECT_EQ(access.OpGetAttr(), VLT_E_KEY_NOT_FOUND);
    EXPECT_EQ(access.OpSetAttr(), VLT_E_KEY_NOT_FOUND);
    EXPECT_EQ(access.OpGetFacetAttr(), VLT_E_INVALID_OPERATION);
    EXPECT_EQ(access.OpSetFacetAttr(), VLT_E_INVALID_OPERATION);
    EXPECT_EQ(access.OpGetFacetValue(), VLT_E_INVALID_OPERATION);
    EXPECT_EQ(access.OpSetFacetValue(), VLT_E_INVALID_OPERATION);
    // Maps have attributes, but no facets.
    access.m_object = KyrOmpAny(KyrVltAny::CreateMap());
    EXPECT_EQ(access.OpGetFacetValue(), VLT_E_INVALID_OPERATION);
}

TEST_F(OmpMap, AdjustSubscript)
{
    KyrOmpValue access;
    EXPECT_EQ(access.AdjustSubscript(nullptr), VLT_E_VALUE_DOES_NOT_EXIST);
    const KyrOmpAny seven(7);
    EXPECT_EQ(access.AdjustSubscript(&seven), S_OK);
    EXPECT_EQ(access.Value().GetInteger(), 7);
    access.m_index = KyrOmpAny(1);
    EXPECT_TRUE(access.HasIndex());
    EXPECT_EQ(access.AdjustSubscript(&seven), VLT_E_NOT_A_LIST);
    KyrOmpAny list;
    list.CreateList()->OpAppend(Str("a"), 0);
    EXPECT_EQ(access.AdjustSubscript(&list), S_OK);
    EXPECT_EQ(Show(access.Value()), "string:\"a\"");
    access.m_index = KyrOmpAny(2);
    EXPECT_EQ(access.AdjustSubscript(&list), VLT_E_OUT_OF_BOUND);
}

TEST_F(OmpMap, ItemsAndTheListProtocol)
{
    KyrOmpAny map(KyrVltAny::CreateMap());
    KyrOmpList* m = map.AsList();
    ASSERT_NE(m, nullptr);
    KyrOmpAny out;
    EXPECT_EQ(m->OpGetItem(Str("k"), out), VLT_E_KEY_NOT_FOUND);
    ASSERT_EQ(m->OpSetItem(Ident("k"), 3), S_OK);
    ASSERT_EQ(m->OpGetItem(Str("k"), out), S_OK);
    EXPECT_EQ(out.GetInteger(), 3);
    EXPECT_EQ(m->OpGetSize(), 1);
    EXPECT_EQ(Show(m->OpFind(3, 1)), "int:0");
    EXPECT_EQ(m->OpAppend(4, 0), S_OK);
    EXPECT_EQ(m->OpGetSize(), 1);
    KyrVltSR<KyrOmpIterator> it = m->OpIterator();
    ASSERT_NE(it.Get(), nullptr);
    EXPECT_EQ(it->next(), nullptr);
    EXPECT_EQ(Show(map), "map:{\"k\":3}");
    m->GarbageCollect();
    EXPECT_EQ(m->OpGetSize(), 0);
}

TEST_F(OmpMap, KernelReadsAttributesThroughTheScriptProtocol)
{
    const KyrVltKindAttributeHook hook = KyrVltAssocKind::Get(vlt_map).AttributeHook();
    ASSERT_NE(hook, nullptr);
    KyrOmpAny map(KyrVltAny::CreateMap());
    map.MapSetValue(kX, KyrVltAny(9));
    KyrVltAny out;
    EXPECT_EQ(hook(map, kX, out), S_OK);
    EXPECT_EQ(out.GetInteger(), 9);
    for (int kind :
         {vlt_class, vlt_instance, vlt_module, vlt_specobject, vlt_component, vlt_container, vlt_document})
        EXPECT_NE(KyrVltAssocKind::Get(kind).AttributeHook(), nullptr) << kind;
    EXPECT_EQ(KyrVltAssocKind::Get(vlt_int).AttributeHook(), nullptr);
}

TEST(OmpMapBeforeTheEnvironment, KernelMapsStillWork)
{
    // Made before the environment exists: a kernel map, which scripts still
    // read and write through its block.
    KyrOmpAny early(KyrVltAny::CreateMap());
    if (early.AsNode() != nullptr) GTEST_SKIP() << "the environment exists already: needs its own process";
    EXPECT_EQ(KyrOmpEnv::env().GetOperators(vlt_map), early.GetOperators());
    KyrOmpValue access(KyrOmpValue::kModeSet, 0u);
    access.m_object = early;
    access.m_attribute = kX;
    access.m_value = KyrOmpAny(1);
    EXPECT_EQ(access.OpSetAttr(), S_OK);
    EXPECT_EQ(early.MapGetValue(kX).GetInteger(), 1);
    // Later maps are script maps.
    EXPECT_NE(KyrOmpAny(KyrVltAny::CreateMap()).AsNode(), nullptr);
}
