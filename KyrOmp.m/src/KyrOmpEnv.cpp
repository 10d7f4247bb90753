// The script environment's core: the one environment of the process, its
// basic types, operator tables, special names and built-in classes.
#include "KyrOmpEnv.h"

#include "KyrOmpClass.h"
#include "KyrOmpInternal.h"
#include "KyrVltAssert.h"
#include "KyrVltAssocKind.h"
#include "KyrVltEvent.h"
#include "KyrVltLogerr.h"

#include <mutex>
#include <new>

static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpEnv";

std::atomic<KyrOmpEnv*> KyrOmpEnv::s_env{nullptr};

KyrOmpEnv& KyrOmpEnv::Slow() noexcept
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Lives until the process ends (values anywhere may point at its
        // types), in storage of its own, so that making it cannot fail.
        alignas(KyrOmpEnv) static unsigned char storage[sizeof(KyrOmpEnv)];
        KyrOmpEnv* e = new (storage) KyrOmpEnv();
        // Started before it is published, so that no thread sees it half
        // made; nothing start does may call env().
        e->start();
        s_env.store(e, std::memory_order_release);
        for (int k = 0; k < kKindCount; ++k)
            KyrOmpDetail::g_tables[k].store(&e->m_operators[k], std::memory_order_release);
    });
    return *s_env.load(std::memory_order_acquire);
}

KyrOmpEnv::KyrOmpEnv() noexcept
    : m_events(&KyrVltEventController::get().AddSource(KyrVltKeyString("omp"))), m_initName("__init__"),
      m_coerceName("__coerce__"), m_getAttrName("__getattr__"), m_setAttrName("__setattr__"),
      m_urnsName("urns")
{
    static const char* const kEvents[] = {"parser", "parse_error", "vmthrow",      "vmstart",
                                          "vmstop", "vmstep",      "vmstop_error", "dumper"};
    for (uint64_t id = 1; id <= 8; ++id)
        m_events->AddEvent(KyrVltKeyString(kEvents[id - 1]), id);
    init_operators();
}

KyrOmp_class* KyrOmpEnv::basic_kind(KyrVltKind kind) noexcept
{
    const int k =
        static_cast<unsigned int>(kind) < static_cast<unsigned int>(vlt_LASTKIND) ? kind : vlt_LASTKIND;
    KyrOmp_class* type = m_types[k].load(std::memory_order_acquire);
    if (__builtin_expect(type != nullptr, 1)) return type;
    const KyrVltAssocKind& row = KyrVltAssocKind::Get(k);
    KyrOmp_class* made = KyrOmp_class::Create(KyrVltKeyString(row.Label()));
    if (made == nullptr) return nullptr;
    made->InitRootType(static_cast<KyrVltKind>(k), *this);
    VLTASSERT_T(made->GetVltKind() == row.kind_kind, "kind->GetVltKind() == cur.kind_kind");
    // A thread that loses the race drops its own.
    if (!m_types[k].compare_exchange_strong(type, made, std::memory_order_acq_rel)) {
        made->Release();
        return type;
    }
    return made;
}

KyrVltKeyValueBlock& KyrOmpEnv::basic_vft(KyrVltKind kind) noexcept
{
    return basic_kind(kind)->Methods();
}

HRESULT KyrOmpEnv::RegisterOperators(KyrVltKind kind, const KyrOmpOperators& table) noexcept
{
    if (static_cast<unsigned int>(kind) >= static_cast<unsigned int>(vlt_LASTKIND)) return E_INVALIDARG;
    KyrOmpOperators& slot = m_operators[kind];
    slot = table;
    if (kind == vlt_int)
        KyrOmpDetail::g_plainIntOrder.store(
            slot.m_compare == nullptr && slot.m_coerce == &KyrOmp::CoerceInteger, std::memory_order_relaxed);
    if (slot.m_attributes != nullptr && slot.m_attributes->m_register != nullptr)
        slot.m_attributes->m_register(*this, kind, slot);
    return S_OK;
}

void KyrOmpEnv::init_operators() noexcept
{
    for (KyrOmpOperators& table : m_operators)
        table = KyrOmpOperators();
    KyrOmpDetail::InstallBuiltinOperators(*this);
}

namespace {

// A built-in class: a subclass of super (none for a root) with the kind.
KyrOmp_class* MakeBuiltin(const char* name, KyrOmp_type* super, KyrOmpEnv& env, KyrVltKind kind)
{
    KyrOmp_class* cls = KyrOmp_class::Create(KyrVltKeyString(name));
    if (cls != nullptr) cls->InitSubClass(super, env, kind);
    return cls;
}

void Drop(KyrOmp_class*& cls)
{
    KyrOmp_class* c = cls;
    cls = nullptr;
    if (c != nullptr) c->Release();
}

} // namespace

void KyrOmpEnv::start() noexcept
{
    if (m_collection != nullptr) return;
    m_collection = MakeBuiltin("Collection", nullptr, *this, vlt_instance);
    m_list = MakeBuiltin("List", m_collection, *this, vlt_instance);
    m_set = MakeBuiltin("Set", m_collection, *this, vlt_map);
    m_metaData = MakeBuiltin("MetaData", m_set, *this, vlt_map);
    KyrVltLogerr::NlsRegister("OSM-CVT", "KyrOsmParser");
    KyrVltLogerr::NlsRegister("OSM-PAR", "KyrOsmParser");
    KyrOmpDetail::InstallKernelHooks();
}

void KyrOmpEnv::stop() noexcept
{
    Drop(m_metaData);
    Drop(m_set);
    Drop(m_list);
    Drop(m_collection);
    for (std::atomic<KyrOmp_class*>& slot : m_types) {
        KyrOmp_class* type = slot.exchange(nullptr, std::memory_order_acq_rel);
        if (type != nullptr) type->Release();
    }
}
