// Collection managers of CORBAAny values and octet sequences. Both types hold
// no pointer into themselves, so containers move them with raw memory moves.
#include "KyrOmy/CORBAAny.h"
#include "KyrOmy/_SEQUENCE_octet.h"
#include "KyrVltManagers.h"

#include <cstring>

namespace {

// Copied, assigned and destroyed as anys; never hashed or ordered.
using CORBAAnyManager = KyrVltTypedManager<CORBAAny, KyrVltNoCompareManager>;

class OctetSequenceManager final : public KyrVltTypedManager<_SEQUENCE_octet>
{
public:
    constexpr OctetSequenceManager() noexcept : KyrVltTypedManager(0) {}

    // hashpjv over the bytes in use; 0 when empty.
    unsigned int Hash(const void* item) const override
    {
        const _SEQUENCE_octet& s = *static_cast<const _SEQUENCE_octet*>(item);
        return s.length() > 0 ? hashpjv(s.length(), s.data()) : 0;
    }
    // Shorter first, then byte-wise unsigned.
    int Compare(const void* a, const void* b) const override
    {
        const _SEQUENCE_octet& x = *static_cast<const _SEQUENCE_octet*>(a);
        const _SEQUENCE_octet& y = *static_cast<const _SEQUENCE_octet*>(b);
        if (x.length() != y.length()) return x.length() < y.length() ? -1 : 1;
        if (x.length() <= 0) return 0;
        int c = std::memcmp(x.data(), y.data(), static_cast<size_t>(x.length()));
        return (c > 0) - (c < 0);
    }
};

} // namespace

template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<CORBAAny>::manager()
{
    static constinit const CORBAAnyManager s_manager(0);
    return s_manager;
}

template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<_SEQUENCE_octet>::manager()
{
    static constinit const OctetSequenceManager s_manager;
    return s_manager;
}
