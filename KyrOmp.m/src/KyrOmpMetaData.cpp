// Metadata objects.
#include "KyrOmpMetaData.h"

#include "KyrOmpEnv.h"
#include "KyrVltTextStream.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Creates named metadata objects and prints them, either as a bare name or as a sorted block of
// their entries. A cache object can be attached, and its presence changes which entries a dump
// shows.
KyrOmp_metadata* KyrOmp_metadata::Create(const KyrVltKeyString& name, bool oldSyntax) noexcept
{
    return new KyrOmp_metadata(name, oldSyntax);
}

KyrOmp_metadata::~KyrOmp_metadata() = default;

void KyrOmp_metadata::SetCache(IUnknown* cache) noexcept
{
    m_cache = cache;
}

KyrOmp_type* KyrOmp_metadata::GetOmpType()
{
    KyrOmp_type* metaData = KyrOmpEnv::env().MetaData();
    return metaData != nullptr ? metaData : basic_kind(vlt_map);
}

bool KyrOmp_metadata::IsSharedIdentity() const
{
    // Makes KyrOmp::AsValueBlockForWrite write to the object itself instead of a copy, however
    // many values hold it.
    return true;
}

HRESULT KyrOmp_metadata::OpDump(KyrVltTextStream& stream, unsigned char full)
{
    if (full) {
        stream.quote('`', m_name);
        return S_OK;
    }
    stream << "metadata ";
    stream.quote('`', m_name);
    std::vector<const KyrVltKeyValue*> entries;
    for (const KyrVltKeyValue& e : m_block)
        entries.push_back(&e);
    // Sorting by name keeps the output independent of the block's own order.
    std::sort(entries.begin(), entries.end(), [](const KyrVltKeyValue* a, const KyrVltKeyValue* b) {
        return KyrVltKeyString::StrCompare(a->Key(), b->Key()) < 0;
    });
    static const char kLink[] = "meta_data_link";
    stream.begin_block();
    for (const KyrVltKeyValue* e : entries) {
        // The length leaves out the closing null, so this matches a prefix: with a cache,
        // "meta_data_link_2" is hidden too.
        if (HasCache() && std::strncmp(e->Key().asChar(), kLink, sizeof kLink - 1) == 0) continue;
        stream.quote('`', e->Key());
        stream << " = " << e->Value() << KyrVlt::endl;
    }
    stream.end_block();
    return S_OK;
}
