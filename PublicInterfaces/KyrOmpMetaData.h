// Metadata objects: named facet holders of the built-in class "MetaData",
// held under vlt_map. Unlike plain maps they are written in place even by
// kernel writes through a shared value: a metadata object has one identity.
#pragma once

#include "KyrOmpFacetHolder.h"
#include "KyrVltKeyString.h"

class KyrOmp_metadata : public KyrOmpFacetHolder
{
public:
    // A new, empty metadata object with one reference; null when memory is short.
    static KyrOmp_metadata* Create(const KyrVltKeyString& name, bool oldSyntax) noexcept;

    const KyrVltKeyString& GetName() const noexcept { return m_name; }
    bool IsOldSyntax() const noexcept { return m_oldSyntax; }
    // A cache object the host attaches (a reference kept; null detaches).
    void SetCache(IUnknown* cache) noexcept;
    bool HasCache() const noexcept { return m_cache.Get() != nullptr; }

    // The built-in class "MetaData".
    KyrOmp_type* GetOmpType() override;
    bool IsSharedIdentity() const override;
    // With full true the name, back-quoted; otherwise "metadata ", the name
    // and a block with one line per entry in key order: key " = " value.
    // With a cache, entries whose key starts "meta_data_link" are left out.
    HRESULT OpDump(KyrVltTextStream& stream, unsigned char full) override;

protected:
    KyrOmp_metadata(const KyrVltKeyString& name, bool oldSyntax) noexcept
        : m_name(name), m_oldSyntax(oldSyntax)
    {
    }
    ~KyrOmp_metadata() override;

private:
    KyrVltKeyString m_name;
    KyrVltSR<IUnknown> m_cache;
    bool m_oldSyntax;
};
