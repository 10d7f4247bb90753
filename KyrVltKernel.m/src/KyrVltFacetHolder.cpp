// The kernel's map object and the factory that the script library replaces.
#include "KyrVltFacetHolder.h"

#include "KyrVltTextStream.h"

#include <atomic>

namespace {

KyrVltScriptNode* KernelFactory(const KyrVltKeyValueBlock* source)
{
    return source != nullptr ? KyrVltFacetHolder::Create(*source) : KyrVltFacetHolder::Create();
}

constinit std::atomic<KyrVltFacetHolderFactory> g_factory{&KernelFactory};

} // namespace

// Objects come from the shared-object pool, whose shortage gives null
// without running the constructor.
KyrVltFacetHolder* KyrVltFacetHolder::Create() noexcept
{
    return new KyrVltFacetHolder();
}

KyrVltFacetHolder* KyrVltFacetHolder::Create(const KyrVltKeyValueBlock& source) noexcept
{
    return new KyrVltFacetHolder(source);
}

KyrVltFacetHolder::~KyrVltFacetHolder() = default;

KyrVltKeyValueBlock* KyrVltFacetHolder::AsFacetHolder()
{
    return &m_block;
}

HRESULT KyrVltFacetHolder::OpDump(KyrVltTextStream& stream, unsigned char)
{
    stream << m_block;
    return S_OK;
}

KyrVltFacetHolderFactory KyrVltSetFacetHolderFactory(KyrVltFacetHolderFactory factory) noexcept
{
    return g_factory.exchange(factory != nullptr ? factory : &KernelFactory, std::memory_order_acq_rel);
}

KyrVltScriptNode* KyrVltNewFacetHolder(const KyrVltKeyValueBlock* source) noexcept
{
    return g_factory.load(std::memory_order_acquire)(source);
}
