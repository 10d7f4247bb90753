// The attribute-access record and its dispatch to the operator tables.
#include "KyrOmpValue.h"

#include "KyrOmpList.h"
#include "KyrOmpOperators.h"
#include "KyrVltResult.h"

namespace {

// Routes attribute and facet accesses on a value record to functions supplied by its object's
// operator table. Each Op method names one table entry; Dispatch finds it through Entry and passes
// it the record itself. AdjustSubscript stands apart from that path: it stores a value already
// read in m_value, applying the index if there is one.
KyrOmpAttributeFunction Entry(const KyrOmpAny& object,
                              KyrOmpAttributeFunction KyrOmpAttributeOperations::*entry)
{
    const KyrOmpAttributeOperations* ops = object.GetOperators()->m_attributes;
    return ops != nullptr ? ops->*entry : nullptr;
}

// Returns missing both when the object has no attribute table and when this entry is null;
// otherwise the function's own result passes through.
HRESULT Dispatch(KyrOmpValue& value, KyrOmpAttributeFunction KyrOmpAttributeOperations::*entry,
                 HRESULT missing)
{
    KyrOmpAttributeFunction f = Entry(value.m_object, entry);
    return f != nullptr ? f(value) : missing;
}

} // namespace

HRESULT KyrOmpValue::AdjustSubscript(const KyrOmpAny* read)
{
    if (read == nullptr) return VLT_E_VALUE_DOES_NOT_EXIST;
    KyrOmpList* list = read->AsList();
    if (list != nullptr && HasIndex()) {
        // Fetching into a local leaves m_value untouched when the lookup fails.
        KyrOmpAny item;
        const HRESULT hr = list->OpGetItem(m_index, item);
        if (FAILED(hr)) return hr;
        m_value = item;
        return hr;
    }
    // Without an index, even a list is stored whole.
    if (list == nullptr && HasIndex()) return VLT_E_NOT_A_LIST;
    m_value = *read;
    return S_OK;
}

HRESULT KyrOmpValue::OpGetAttr()
{
    return Dispatch(*this, &KyrOmpAttributeOperations::m_getAttribute, VLT_E_KEY_NOT_FOUND);
}

HRESULT KyrOmpValue::OpSetAttr()
{
    return Dispatch(*this, &KyrOmpAttributeOperations::m_setAttribute, VLT_E_KEY_NOT_FOUND);
}

HRESULT KyrOmpValue::OpGetFacetAttr()
{
    // An absent facet entry gives an invalid operation, unlike the key-not-found of plain
    // attributes.
    return Dispatch(*this, &KyrOmpAttributeOperations::m_getFacetAttribute, VLT_E_INVALID_OPERATION);
}

HRESULT KyrOmpValue::OpSetFacetAttr()
{
    return Dispatch(*this, &KyrOmpAttributeOperations::m_setFacetAttribute, VLT_E_INVALID_OPERATION);
}

HRESULT KyrOmpValue::OpGetFacetValue()
{
    return Dispatch(*this, &KyrOmpAttributeOperations::m_getFacetValue, VLT_E_INVALID_OPERATION);
}

HRESULT KyrOmpValue::OpSetFacetValue()
{
    return Dispatch(*this, &KyrOmpAttributeOperations::m_setFacetValue, VLT_E_INVALID_OPERATION);
}
