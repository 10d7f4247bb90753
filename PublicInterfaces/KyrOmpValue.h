// The record of one attribute or facet access between the virtual machine and
// the attribute operations of the operator tables.
#pragma once

#include "KyrOmpAny.h"
#include "KyrOmpFlags.h"
#include "KyrVltKeyString.h"

#include <cstdint>

class KyrOmp_module;

class KyrOmpValue
{
public:
    // Access modes the operations tell apart.
    static constexpr uint32_t kModeSet = 1;
    // Append; also marks an access that must not create an attribute.
    static constexpr uint32_t kModeAppend = 2;
    static constexpr uint32_t kModeReference = 4;
    static constexpr uint32_t kModeDeclared = 8;

    KyrOmpValue() noexcept = default;
    // From flags alone (no module).
    KyrOmpValue(uint32_t mode, const KyrOmpFlags& flags) noexcept : m_mode(mode), m_flags(flags) {}
    KyrOmpValue(uint32_t mode, uint32_t flags) noexcept : m_mode(mode), m_flags(flags) {}

    bool HasIndex() const noexcept { return !m_index.IsVoid(); }
    const KyrOmpAny& Value() const noexcept { return m_value; }
    void SetValue(const KyrOmpAny& v) noexcept { m_value = v; }

    // Applies the subscript to a value read: null gives
    // VLT_E_VALUE_DOES_NOT_EXIST; a list with an index gives its item (or
    // the item's failure); a non-list with an index VLT_E_NOT_A_LIST;
    // otherwise value = a copy of read.
    HRESULT AdjustSubscript(const KyrOmpAny* read);

    // The matching attribute operation of the object's operator table; a
    // missing table or entry gives VLT_E_KEY_NOT_FOUND for the attribute pair
    // and VLT_E_INVALID_OPERATION for the four facet operations.
    HRESULT OpGetAttr();
    HRESULT OpSetAttr();
    HRESULT OpGetFacetAttr();
    HRESULT OpSetFacetAttr();
    HRESULT OpGetFacetValue();
    HRESULT OpSetFacetValue();

    uint32_t m_mode = 0;
    uint32_t m_flags = 0;
    KyrOmpAny m_object;
    KyrVltKeyString m_attribute;
    KyrOmpAny m_index;
    KyrVltKeyString m_facet;
    KyrOmp_module* m_module = nullptr;
    KyrOmpAny m_value;
};
