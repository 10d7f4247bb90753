// The kinds table (labels, lookup, hooks) and the kernel side of script
// objects: the node interface and the text hook of the script object kinds.
#include "KyrVltAny.h"
#include "KyrVltAssocKind.h"
#include "KyrVltScriptNode.h"

#include "KyrTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The hooks never touch the stream: a stand-in address is enough.
KyrVltTextStream& Stream()
{
    // The buffer is static, so each call returns the same address. The text hook test relies on
    // this when it compares the stream a node recorded with &Stream().
    static char s_bytes[64];
    return *reinterpret_cast<KyrVltTextStream*>(s_bytes);
}

TEST(KyrVltAssocKind, RowsAndLabels)
{
    const KyrVltAssocKind* table = KyrVltAssocKind::Table();
    ASSERT_NE(table, nullptr);
    std::set<std::string> labels;
    // The loop runs up to and including vlt_LASTKIND, because the table has one row past the real
    // kinds. That row answers for kinds out of range.
    for (int i = 0; i <= vlt_LASTKIND; ++i) {
        EXPECT_EQ(table[i].kind_kind, i);
        // Addresses are compared, so Get has to return the table row itself and not a copy. A hook
        // installed through the table would not show up in a copy.
        EXPECT_EQ(&KyrVltAssocKind::Get(i), i < vlt_LASTKIND ? &table[i] : &table[vlt_LASTKIND]);
        labels.insert(table[i].Label());
    }
    // A set drops duplicates, so this size is reached only if no two rows share a label.
    EXPECT_EQ(labels.size(), static_cast<size_t>(vlt_LASTKIND + 1));
    const std::pair<int, const char*> known[] = {
        {vlt_int, "int"},
        {vlt_void, "void"},
        {vlt_IUnknown, "IUnknown"},
        {vlt_uuid, "uuid"},
        {vlt_identifier, "identifier"},
        {vlt_map, "map"},
        {vlt_module, "module"},
        {vlt_utf8string, "utf8string"},
        {vlt_any, "any"},
    };
    for (const auto& [kind, label] : known)
        EXPECT_STREQ(KyrVlt::GetKindLabel(kind), label);
    // The two lookups treat a bad kind differently: GetKindLabel returns null, while Get falls
    // back to the last row, whose label is "__invalid_kind__". Callers of GetKindLabel therefore
    // have to test for null.
    EXPECT_EQ(KyrVlt::GetKindLabel(vlt_LASTKIND), nullptr);
    EXPECT_EQ(KyrVlt::GetKindLabel(-1), nullptr);
    EXPECT_EQ(KyrVlt::GetKindLabel(1000), nullptr);
    EXPECT_EQ(KyrVltAssocKind::Get(1000).Kind(), vlt_LASTKIND);
    EXPECT_STREQ(KyrVltAssocKind::Get(-5).Label(), "__invalid_kind__");

    // Text hooks only for the script object kinds; no attribute hook as built.
    for (int i = 0; i <= vlt_LASTKIND; ++i) {
        const bool scripted = i == vlt_map || i == vlt_class || i == vlt_instance || i == vlt_module;
        EXPECT_EQ(table[i].TextHook() != nullptr, scripted) << i;
    }
}

HRESULT AttributeA(const KyrVltAny&, const KyrVltKeyString&, KyrVltAny& out)
{
    // The tests compare only the addresses of AttributeA and AttributeB; the value written here is
    // not looked at.
    out = 1;
    return S_OK;
}
HRESULT AttributeB(const KyrVltAny&, const KyrVltKeyString&, KyrVltAny& out)
{
    out = 2;
    return S_OK;
}

TEST(KyrVltAssocKind, AttributeHooksGoOnlyWhereNoneIs)
{
    // The table is shared by the whole process and the hook installed below is not taken out
    // again. This check therefore needs that nothing has installed a hook for vlt_document before.
    EXPECT_EQ(KyrVltAssocKind::Get(vlt_document).AttributeHook(), nullptr);
    // Threads racing to install: exactly one wins.
    std::vector<std::thread> threads;
    std::atomic<int> wins{0};
    // t is captured by value because the loop changes it while the threads run. Odd values try
    // AttributeA and even values AttributeB, four threads each. The captures by reference stay
    // valid because all threads are joined before the test ends.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            if (KyrVltAssocKind::InstallAttributeHook(vlt_document, t % 2 ? &AttributeA : &AttributeB))
                ++wins;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wins.load(), 1);
    // Which function wins depends on timing, so either is accepted. What counts is that later
    // installs are refused and the winner stays in place.
    KyrVltKindAttributeHook installed = KyrVltAssocKind::Get(vlt_document).AttributeHook();
    EXPECT_TRUE(installed == &AttributeA || installed == &AttributeB);
    EXPECT_FALSE(KyrVltAssocKind::InstallAttributeHook(vlt_document, &AttributeA));
    EXPECT_EQ(KyrVltAssocKind::Get(vlt_document).AttributeHook(), installed);
    // vlt_LASTKIND has a row, but it must not take a hook: Get hands out that row for kinds out of
    // range, so a hook there would answer for all of them.
    EXPECT_FALSE(KyrVltAssocKind::InstallAttributeHook(vlt_LASTKIND, &AttributeA));
    EXPECT_FALSE(KyrVltAssocKind::InstallAttributeHook(-1, &AttributeA));
    EXPECT_EQ(KyrVltAssocKind::Get(vlt_LASTKIND).AttributeHook(), nullptr);
}

// A node that owns a block (a stand-in address) and records its dumps.
class FakeNode : public KyrVltScriptNode
{
public:
    explicit FakeNode(bool withBlock) : m_withBlock(withBlock) {}
    KyrVltKeyValueBlock* AsFacetHolder() override
    {
        // The address is only compared with what BlockOf returns and never read through, so an int
        // can take the place of the block.
        return m_withBlock ? reinterpret_cast<KyrVltKeyValueBlock*>(&m_blockStandIn) : nullptr;
    }
    HRESULT OpDump(KyrVltTextStream& stream, unsigned char flag) override
    {
        m_stream = &stream;
        m_flag = flag;
        ++m_dumps;
        return 0;
    }
    bool m_withBlock;
    int m_blockStandIn = 0;
    KyrVltTextStream* m_stream = nullptr;
    // OpDump stores an unsigned char here, which cannot become -1, so -1 means the node has not
    // been dumped yet.
    int m_flag = -1;
    int m_dumps = 0;
};

TEST(KyrVltScriptNode, NodeInterface)
{
    FakeNode* withBlock = new FakeNode(true);
    FakeNode* without = new FakeNode(false);
    // Starting from a non-null value makes it visible that QueryInterface writes out. Before the
    // failing query further down, out still holds withBlock, so the null found there shows that a
    // failure clears it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(withBlock->QueryInterface(IID_KyrVltScriptNode, &out), S_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(withBlock));
    // No reference added by the node interface.
    EXPECT_EQ(withBlock->GetRefCount(), 1u);
    // The two nodes differ only in m_withBlock: a node whose AsFacetHolder returns null does not
    // offer the node interface, though it still answers for IUnknown.
    EXPECT_EQ(without->QueryInterface(IID_KyrVltScriptNode, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(without->QueryInterface(IID_IUnknown, &out), S_OK);
    // Unlike the node interface, IUnknown follows the usual COM rule and adds a reference, which
    // the Release below gives back.
    EXPECT_EQ(without->GetRefCount(), 2u);
    without->Release();

    EXPECT_EQ(KyrVltScriptNode::BlockOf(withBlock), withBlock->AsFacetHolder());
    EXPECT_EQ(KyrVltScriptNode::BlockOf(without), nullptr);
    EXPECT_EQ(KyrVltScriptNode::BlockOf(nullptr), nullptr);
    kyrtest::CountingUnknown* foreign = kyrtest::CountingUnknown::Create();
    EXPECT_EQ(KyrVltScriptNode::BlockOf(foreign), nullptr);
    EXPECT_EQ(KyrVltScriptNode::FromUnknown(foreign), nullptr);
    EXPECT_EQ(KyrVltScriptNode::FromUnknown(withBlock), withBlock);
    // Asking a foreign object whether it is a node must leave its reference count as it was.
    EXPECT_EQ(foreign->RefCount(), 1u);
    EXPECT_FALSE(withBlock->IsSharedIdentity());
    foreign->Release();
    withBlock->Release();
    without->Release();
}

TEST(KyrVltScriptNode, TextHooksCheckTheObjectFirst)
{
    // This node has no block, yet the hooks still have to reach its OpDump.
    FakeNode* node = new FakeNode(false);
    kyrtest::CountingUnknown* foreign = kyrtest::CountingUnknown::Create();
    KyrVltScriptNode* plain = new KyrVltScriptNode();
    const int kinds[] = {vlt_map, vlt_class, vlt_instance, vlt_module};
    for (int kind : kinds) {
        KyrVltKindTextHook hook = KyrVltAssocKind::Get(kind).TextHook();
        ASSERT_NE(hook, nullptr);
        // The node is used for all four kinds, so the count is reset to keep the checks of each
        // round independent.
        node->m_dumps = 0;
        EXPECT_EQ(hook(Stream(), KyrVltAny(node, static_cast<KyrVltKind>(kind)), 1), 0) << kind;
        EXPECT_EQ(node->m_dumps, 1);
        EXPECT_EQ(node->m_stream, &Stream());
        EXPECT_EQ(node->m_flag, 1);
        // Wrong shapes and foreign objects are never called.
        EXPECT_EQ(hook(Stream(), KyrVltAny(node), 1), E_INVALIDARG) << kind;
        EXPECT_EQ(hook(Stream(), KyrVltAny(node, vlt_container), 1), E_INVALIDARG) << kind;
        EXPECT_EQ(hook(Stream(), KyrVltAny(7), 1), E_INVALIDARG) << kind;
        EXPECT_EQ(hook(Stream(), KyrVltAny::CreateList(vlt_IUnknown), 1), E_INVALIDARG) << kind;
        // Here the kind is right but the object is null, which gives E_POINTER and not
        // E_INVALIDARG: the shape of the value is judged before the object in it.
        EXPECT_EQ(hook(Stream(),
                       KyrVltAny(static_cast<const IUnknown*>(nullptr), static_cast<KyrVltKind>(kind)), 1),
                  E_POINTER)
            << kind;
        EXPECT_EQ(hook(Stream(), KyrVltAny(foreign, static_cast<KyrVltKind>(kind)), 1), E_NOINTERFACE)
            << kind;
        // The kernel's own node writes nothing.
        EXPECT_EQ(hook(Stream(), KyrVltAny(plain, static_cast<KyrVltKind>(kind)), 0), E_NOTIMPL) << kind;
        // The count is still 1 from the first call, so none of the refused calls reached the node.
        EXPECT_EQ(node->m_dumps, 1);
    }
    EXPECT_EQ(foreign->RefCount(), 1u);
    EXPECT_EQ(node->GetRefCount(), 1u);
    foreign->Release();
    plain->Release();
    node->Release();
}

// A dump hook is a plain function pointer and cannot carry state, so RecordingDump leaves the
// object it was given in this global.
IUnknown* g_dumped = nullptr;
HRESULT RecordingDump(KyrVltTextStream&, IUnknown* object, KyrVltKind kind, unsigned char)
{
    g_dumped = object;
    // Returning the kind lets the caller check two things at once: which kind the hook was given,
    // and that its result is passed on unchanged.
    return kind;
}

TEST(KyrVltScriptNode, DumpHookIsReplaceable)
{
    kyrtest::CountingUnknown* foreign = kyrtest::CountingUnknown::Create();
    // The setter returns the hook it replaces. It has to be kept and put back at the end, because
    // the hook applies to the whole process and other tests use the usual one.
    KyrVltScriptDumpHook previous = KyrVltSetScriptDumpHook(&RecordingDump);
    EXPECT_NE(previous, nullptr);
    // The foreign object is not a script node, but it gets through here: the test for a node
    // belongs to the replaced hook, not to KyrVltDumpScriptObject.
    EXPECT_EQ(KyrVltDumpScriptObject(Stream(), KyrVltAny(foreign, vlt_module), vlt_module, 1), vlt_module);
    EXPECT_EQ(g_dumped, foreign);
    // The value is still checked before the hook.
    g_dumped = nullptr;
    EXPECT_EQ(KyrVltDumpScriptObject(Stream(), KyrVltAny(foreign, vlt_class), vlt_module, 1), E_INVALIDARG);
    EXPECT_EQ(g_dumped, nullptr);
    // Passing null brings back the built-in hook instead of leaving none. The next call is refused
    // with E_NOINTERFACE again, and the last setter call returns the very pointer saved in
    // previous.
    EXPECT_EQ(KyrVltSetScriptDumpHook(nullptr), &RecordingDump);
    EXPECT_EQ(KyrVltDumpScriptObject(Stream(), KyrVltAny(foreign, vlt_module), vlt_module, 1), E_NOINTERFACE);
    EXPECT_EQ(KyrVltSetScriptDumpHook(previous), previous);
    foreign->Release();
}

} // namespace
