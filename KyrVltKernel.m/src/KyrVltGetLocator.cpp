// The collection manager of each value kind.
#include "KyrUnicodeString.h"
#include "KyrUuid.h"
#include "KyrVltAny.h"
#include "KyrVltAssert.h"
#include "KyrVltCollecManager.h"
#include "KyrVltKeyString.h"

#include <atomic>

static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltGetLocator";

// The line numbers its reports give: fixed, so that a message reads the same
// whatever the code around its check becomes.
constexpr int kLineNoManager = 27;

namespace {

constexpr int kKinds = 42;

// Locators of the kinds whose items the kernel can hold in containers.
const KyrVltCollecManager& IntLocator()
{
    return KyrVltDefaultCollecManager<int>::manager();
}
const KyrVltCollecManager& DoubleLocator()
{
    return KyrVltDefaultCollecManager<double>::manager();
}
const KyrVltCollecManager& OctetLocator()
{
    return KyrVltDefaultCollecManager<unsigned char>::manager();
}
const KyrVltCollecManager& StringLocator()
{
    return KyrVltDefaultCollecManager<KyrUnicodeString>::manager();
}
const KyrVltCollecManager& Int64Locator()
{
    return KyrVltDefaultCollecManager<long long>::manager();
}
const KyrVltCollecManager& UuidLocator()
{
    return KyrVltDefaultCollecManager<KyrUuid>::manager();
}
const KyrVltCollecManager& IdentifierLocator()
{
    return KyrVltDefaultCollecManager<KyrVltKeyString>::manager();
}

// The table is constant: it exists before any thread can ask for it.
struct LocatorTable
{
    KyrVltCollecManagerLocator entries[kKinds];
};

constexpr LocatorTable MakeTable()
{
    LocatorTable t{};
    for (int i = 0; i < kKinds; ++i)
        t.entries[i] = &KyrVltNoManagerLocator;
    t.entries[vlt_int] = &IntLocator;
    t.entries[vlt_double] = &DoubleLocator;
    t.entries[vlt_octet] = &OctetLocator;
    t.entries[vlt_boolean] = &OctetLocator;
    t.entries[vlt_string] = &StringLocator;
    t.entries[vlt_specobject] = &com_manager;
    t.entries[vlt_component] = &com_manager;
    t.entries[vlt_IUnknown] = &com_manager;
    t.entries[vlt_pointer] = &naive_manager;
    t.entries[vlt_int64] = &Int64Locator;
    t.entries[vlt_uuid] = &UuidLocator;
    t.entries[vlt_identifier] = &IdentifierLocator;
    t.entries[vlt_any] = &KyrVltDefaultCollecManager<KyrVltAny>::manager;
    return t;
}

constinit const LocatorTable g_locators = MakeTable();

// Filled on first request per kind; every thread stores the same value. The
// acquire pairs with the release so that a manager built on another thread is
// seen whole.
constinit std::atomic<const KyrVltCollecManager*> g_managers[kKinds] = {};

inline bool InRange(KyrVltKind kind) noexcept
{
    return static_cast<unsigned int>(kind) < static_cast<unsigned int>(kKinds);
}

} // namespace

// The line of the report is fixed: reports quote it.
const KyrVltCollecManager& KyrVltNoManagerLocator()
{
    _KyrVltAssertionFailed(VLT_SOURCE_NAME, kLineNoManager, "No collec manager defined for this kind");
    return naive_manager();
}

KyrVltCollecManagerLocator KyrVltGetLocator(KyrVltKind kind)
{
    // A kind outside the table is served like a kind without a manager.
    return InRange(kind) ? g_locators.entries[kind] : &KyrVltNoManagerLocator;
}

const KyrVltCollecManager& KyrVltGetManager(KyrVltKind kind)
{
    if (!InRange(kind)) return KyrVltNoManagerLocator();
    const KyrVltCollecManager* manager = g_managers[kind].load(std::memory_order_acquire);
    if (manager == nullptr) {
        manager = &g_locators.entries[kind]();
        g_managers[kind].store(manager, std::memory_order_release);
    }
    return *manager;
}
