// Platform errors and the frame that catches them.
#include "KyrError.h"

#include "KyrMetaClass.h"
#include "KyrMsgCatalog.h"

#include <new>
#include <string>

namespace {
// Holds an error's identity, its source place and four text parts with their replacement
// parameters. One index from 0 to 3 selects a part's text, its parameters and its key suffix in
// the message catalog. Reading a part uses the text set on the object or else the catalog's, then
// merges in the parameters. The object owns its parameter arrays, so copying an error duplicates
// them.
const char* const kPartKeys[4] = {".Message", ".Request", ".Advice", ".Diagnostic"};
}

KyrError::KyrError(const char* id, const char* catalogName, const char* className)
    : m_id(id), m_catalog(catalogName), m_className(className ? className : "KyrError")
{
}

// The base part of the copy has its own count of 1 and no weak reference; the parts start empty
// and are filled below.
KyrError::KyrError(const KyrError& other)
    : KyrBaseUnknown(other), m_id(other.m_id), m_name(other.m_name), m_catalog(other.m_catalog),
      m_className(other.m_className), m_file(other.m_file), m_line(other.m_line)
{
    CopyParts(other);
}

KyrError& KyrError::operator=(const KyrError& other)
{
    // Assigning an error to itself must stop here, since ClearParts would wipe the source before
    // it is copied.
    if (this != &other) {
        m_id = other.m_id;
        m_name = other.m_name;
        m_catalog = other.m_catalog;
        m_className = other.m_className;
        m_file = other.m_file;
        m_line = other.m_line;
        ClearParts();
        CopyParts(other);
    }
    return *this;
}

KyrError::~KyrError()
{
    ClearParts();
}

const KyrMetaClass* KyrError::GetMetaObject() const
{
    // Never deleted, so an error still alive during process exit can be asked for its class.
    static const KyrMetaClass* meta = new KyrMetaClass("KyrError", KyrBaseUnknown::GetMetaObject());
    return meta;
}

void KyrError::CopyParts(const KyrError& other)
{
    for (int i = 0; i < 4; ++i) {
        m_parts[i].text = other.m_parts[i].text;
        SetNLSParameters(other.m_parts[i].count, other.m_parts[i].params, i);
    }
}

void KyrError::ClearParts() noexcept
{
    for (Part& part : m_parts) {
        delete[] part.params;
        part.params = nullptr;
        part.count = 0;
        part.text = KyrUnicodeString();
    }
}

KyrUnicodeString KyrError::GetNLSText(int part) const
{
    if (part < 0 || part > 3) return KyrUnicodeString();
    const Part& p = m_parts[part];
    KyrUnicodeString text = p.text;
    if (text.IsNull()) {
        // The id takes precedence over the name. An id of "E12" and part 2 look up "E12.Advice";
        // with neither, or without a catalog name, the result is a null string.
        const char* key = *GetId() ? GetId() : GetName();
        if (!*key || !*GetCatalogName()) return KyrUnicodeString();
        KyrMsgCatalog catalog;
        // The catalog is loaded anew on each such read, and nothing found is stored in the error.
        if (FAILED(catalog.LoadMsgCatalog(GetCatalogName()))) return KyrUnicodeString();
        try {
            text = catalog.GetCatalogMsg((std::string(key) + kPartKeys[part]).c_str());
        } catch (...) {
            return KyrUnicodeString();
        }
    }
    return KyrMsg::BuildMessage(text, p.params, p.count);
}

HRESULT KyrError::SetNLSText(int part, const KyrUnicodeString& text)
{
    if (part < 0 || part > 3) return E_INVALIDARG;
    m_parts[part].text = text;
    return S_OK;
}

// Lends out the error's own array: it stays valid until the part's parameters are set again, or
// the error is assigned to or destroyed.
HRESULT KyrError::GetNLSParametersArray(int* count, const KyrUnicodeString** params, int part) const
{
    if (!count || !params) return E_POINTER;
    if (part < 0 || part > 3) return E_INVALIDARG;
    *count = m_parts[part].count;
    *params = m_parts[part].params;
    return S_OK;
}

HRESULT KyrError::SetNLSParameters(int count, const KyrUnicodeString* params, int part)
{
    if (part < 0 || part > 3 || count < 0 || (count > 0 && !params)) return E_INVALIDARG;
    // The copy is complete before the old array goes, so params may point into that array and a
    // failed allocation changes nothing. A count of 0 just drops the parameters.
    KyrUnicodeString* copy = nullptr;
    if (count > 0) {
        copy = new (std::nothrow) KyrUnicodeString[count];
        if (!copy) return E_OUTOFMEMORY;
        for (int i = 0; i < count; ++i)
            copy[i] = params[i];
    }
    delete[] m_parts[part].params;
    m_parts[part].params = copy;
    m_parts[part].count = count;
    return S_OK;
}

void KyrXHContext::Throw(KyrError* error)
{
    // The pointer is thrown as given, with no reference added here.
    throw Raised{error};
}
