// Message catalogs from the in-process registry, and message building.
#include "KyrMsgCatalog.h"

#include "KyrPlatformTest.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {
// Looks up message texts by catalog name and key in one process-wide table and fills in their
// numbered parameters. The KyrTest functions fill, damage and clear the table. LoadMsgCatalog
// checks that a catalog is there and undamaged, but keeps only its name and a loaded flag, so
// GetCatalogMsg searches the table afresh: texts registered after loading are found, and a catalog
// cleared or damaged since then gives empty strings. One mutex guards the table throughout.
struct Catalog
{
    std::map<std::string, std::string> messages;
    bool damaged = false;
    std::string damage;
};

struct Catalogs
{
    std::mutex lock;
    std::map<std::string, Catalog> byName;
};

Catalogs& TheCatalogs()
{
    // The table is never deleted, so it stays usable while other statics are being destroyed.
    static Catalogs* catalogs = new Catalogs;
    return *catalogs;
}
} // namespace

HRESULT KyrMsgCatalog::LoadMsgCatalog(const char* catalogName)
{
    // Cleared first, so that a failed reload leaves the object unloaded instead of still serving
    // the earlier catalog.
    m_loaded = false;
    m_name = KyrUnicodeString(catalogName);
    m_error = KyrUnicodeString();
    if (!catalogName || !*catalogName) {
        m_error = "no catalog name";
        return E_FAIL;
    }
    try {
        Catalogs& catalogs = TheCatalogs();
        std::lock_guard<std::mutex> lock(catalogs.lock);
        auto it = catalogs.byName.find(catalogName);
        if (it == catalogs.byName.end()) {
            m_error = KyrUnicodeString("catalog not found: ") + KyrUnicodeString(catalogName);
            return E_FAIL;
        }
        if (it->second.damaged) {
            m_error = KyrUnicodeString(it->second.damage.c_str());
            return E_FAIL;
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    m_loaded = true;
    return S_OK;
}

KyrUnicodeString KyrMsgCatalog::GetCatalogMsg(const char* key) const
{
    if (!m_loaded || !key) return KyrUnicodeString();
    try {
        Catalogs& catalogs = TheCatalogs();
        std::lock_guard<std::mutex> lock(catalogs.lock);
        auto it = catalogs.byName.find(m_name.CastToCharPtr());
        if (it == catalogs.byName.end() || it->second.damaged) return KyrUnicodeString();
        auto msg = it->second.messages.find(key);
        if (msg == it->second.messages.end()) return KyrUnicodeString();
        // The result is built while the lock is held, since the text belongs to the table and
        // could be replaced or cleared afterwards.
        return KyrUnicodeString(msg->second.c_str(), static_cast<int>(msg->second.size()));
    } catch (...) {
        return KyrUnicodeString();
    }
}

KyrUnicodeString KyrMsgCatalog::GetCatalogMsg(const char* key, const KyrUnicodeString* params,
                                              int count) const
{
    return KyrMsg::BuildMessage(GetCatalogMsg(key), params, count);
}

// Replaces /p1 to /p9 in one pass: "/p2 in /p1" with the parameters A and B becomes "B in A".
// Inserted text is not scanned again, so a parameter that itself contains "/p2" comes out
// unchanged.
KyrUnicodeString KyrMsg::BuildMessage(const KyrUnicodeString& text, const KyrUnicodeString* params, int count)
{
    const char* p = text.CastToCharPtr();
    if (!params || count < 0) count = 0;
    try {
        std::string out;
        int n = text.GetLengthInByte();
        for (int i = 0; i < n; ++i) {
            // The test i + 2 < n keeps the look-ahead inside the text, so a trailing "/p" is
            // copied as it is. One digit is read: "/p12" means parameter 1 followed by "2".
            if (p[i] == '/' && i + 2 < n && p[i + 1] == 'p' && p[i + 2] >= '1' && p[i + 2] <= '9') {
                int index = p[i + 2] - '1';
                // A placeholder beyond count vanishes from the output: with count 1, "a/p2b"
                // becomes "ab".
                if (index < count)
                    out.append(params[index].CastToCharPtr(),
                               static_cast<size_t>(params[index].GetLengthInByte()));
                i += 2;
            } else {
                out.push_back(p[i]);
            }
        }
        return KyrUnicodeString(out.c_str(), static_cast<int>(out.size()));
    } catch (...) {
        return KyrUnicodeString();
    }
}

void KyrTestRegisterMsg(const char* catalogName, const char* key, const char* text)
{
    if (!catalogName || !key) return;
    Catalogs& catalogs = TheCatalogs();
    std::lock_guard<std::mutex> lock(catalogs.lock);
    catalogs.byName[catalogName].messages[key] = text ? text : "";
}

void KyrTestSetMsgCatalogDamage(const char* catalogName, const char* errorText)
{
    if (!catalogName) return;
    Catalogs& catalogs = TheCatalogs();
    std::lock_guard<std::mutex> lock(catalogs.lock);
    // An unknown catalog is created here, so damage can be set before messages are registered. A
    // null errorText lifts the damage, and the messages are kept either way.
    Catalog& catalog = catalogs.byName[catalogName];
    catalog.damaged = errorText != nullptr;
    catalog.damage = errorText ? errorText : "";
}

void KyrTestClearMsgCatalogs()
{
    Catalogs& catalogs = TheCatalogs();
    std::lock_guard<std::mutex> lock(catalogs.lock);
    catalogs.byName.clear();
}
