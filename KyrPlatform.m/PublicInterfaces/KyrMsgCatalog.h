// Message catalogs: named sets of message texts by key. Catalogs live in an
// in-process registry that tests fill (KyrPlatformTest.h). A message text
// may hold the parameters /p1 to /p9, replaced when the message is built.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrUnicodeString.h"

class KyrMsgCatalog
{
public:
    KyrMsgCatalog() = default;

    // Loads the named catalog. E_FAIL when there is none or it is damaged;
    // GetErrorText then says why.
    HRESULT LoadMsgCatalog(const char* catalogName);
    int IsLoaded() const noexcept { return m_loaded ? 1 : 0; }
    const KyrUnicodeString& GetCatalogName() const noexcept { return m_name; }
    // Why the last load failed; empty after a good load.
    const KyrUnicodeString& GetErrorText() const noexcept { return m_error; }

    // The raw text of key in the loaded catalog; empty when absent.
    KyrUnicodeString GetCatalogMsg(const char* key) const;
    // The text of key with its parameters replaced; empty when absent.
    KyrUnicodeString GetCatalogMsg(const char* key, const KyrUnicodeString* params, int count) const;

private:
    KyrUnicodeString m_name;
    KyrUnicodeString m_error;
    bool m_loaded = false;
};

class KyrMsg
{
public:
    // text with /pN replaced by params[N-1] for N from 1 to 9; a parameter
    // beyond count becomes empty. Any other text is kept as it is.
    static KyrUnicodeString BuildMessage(const KyrUnicodeString& text,
                                         const KyrUnicodeString* params = nullptr, int count = 0);
};
