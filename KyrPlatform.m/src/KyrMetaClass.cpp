// Class meta objects and their registry by name.
#include "KyrMetaClass.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

// Keeps meta objects that know their class name and parent, and a process-wide table that finds
// them by name. Constructing one enters it in the table and destroying it takes it out, under the
// mutex that the lookup also takes. The kind tests leave the table alone and walk the parent
// links, so a parent must outlive the meta objects that point to it.
const CLSID CLSID_KyrMetaClass = {
    0x4B79722B, 0x0002, 0x4000, {0x80, 0x00, 0x4B, 0x4D, 0x65, 0x74, 0x61, 0x01}};

namespace {
struct Registry
{
    std::mutex lock;
    std::unordered_map<std::string, const KyrMetaClass*> byName;
};

Registry& TheRegistry()
{
    // Never destroyed: meta objects are often statics of other libraries.
    static Registry* registry = new Registry;
    return *registry;
}
} // namespace

KyrMetaClass::KyrMetaClass(const char* className, const KyrMetaClass* parent)
    : m_name(nullptr), m_parent(parent)
{
    // The object owns this copy, so the caller's string may go away.
    m_name = strdup(className ? className : "");
    if (!m_name) return;
    try {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.lock);
        // emplace leaves an existing entry alone: of two meta objects with one name, the first
        // registered is found.
        registry.byName.emplace(m_name, this);
    } catch (...) {
        // Without room in the registry the meta object still works; it is only not found by name.
    }
}

KyrMetaClass::~KyrMetaClass()
{
    if (m_name) {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.lock);
        auto it = registry.byName.find(m_name);
        // The entry may belong to another meta object of the same name, so it is erased only if it
        // points here.
        if (it != registry.byName.end() && it->second == this) registry.byName.erase(it);
    }
    std::free(m_name);
}

int KyrMetaClass::IsAKindOf(const char* className) const noexcept
{
    if (!className) return 0;
    // The walk starts at this object, so a class is a kind of itself.
    for (const KyrMetaClass* meta = this; meta; meta = meta->m_parent) {
        if (std::strcmp(meta->GetClassName(), className) == 0) return 1;
    }
    return 0;
}

int KyrMetaClass::IsAKindOf(const KyrMetaClass* other) const noexcept
{
    if (!other) return 0;
    for (const KyrMetaClass* meta = this; meta; meta = meta->m_parent) {
        if (meta == other) return 1;
    }
    return 0;
}

const KyrMetaClass* fct_RetrieveMetaObject(const char* className)
{
    if (!className) return nullptr;
    try {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.lock);
        auto it = registry.byName.find(className);
        return it == registry.byName.end() ? nullptr : it->second;
    } catch (...) {
        return nullptr;
    }
}
