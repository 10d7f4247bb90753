// Enumerations of scripts: a type whose values are named integers (kind
// vlt_enum, held as a type under vlt_class). An enum turns a value (a name,
// a boolean, void) into bits of a flag word and back.
#pragma once

#include "KyrOmpClass.h"
#include "KyrVltKeyString.h"

#include <cstdint>
#include <vector>

class KyrVltTextStream;

class KyrOmp_enum : public KyrOmp_type
{
public:
    // A new, empty enum with one reference; null when memory is short.
    static KyrOmp_enum* Create(const KyrVltKeyString& name, KyrVltKind scopeKind,
                               const KyrVltKeyString& scope) noexcept;

    // Names without values (each value is its index): default, mask and
    // stick 0. The arrays stay the caller's and must outlive the enum.
    void Init(const char* const* names, unsigned char flag) noexcept;
    void Init(const char* const* names, const unsigned int* values, unsigned int defaultValue,
              unsigned int mask, unsigned int stick, unsigned char flag) noexcept;
    // Names and values from a block read in key order: a void value is the
    // previous value plus one (1 for the first). Default 0, stick the first
    // value; the options "stick" and "default" name an entry whose value is
    // taken (E_INVALIDARG for a missing entry or any other option,
    // VLT_E_VALUE_KIND for an entry that is no integer).
    HRESULT InitValue(KyrVltKeyValueBlock& values, KyrVltKeyValueBlock& options) noexcept;

    // The enum a script declares ("__enum__"): named by name's identifier,
    // of the module moduleName, built by InitValue from copies of the two
    // maps' blocks (void or a non-map counts as empty). out holds the new
    // enum as a type value even when InitValue failed; its code is returned.
    static HRESULT FromMaps(const KyrOmpAny& name, const KyrOmpAny& values, const KyrOmpAny& options,
                            const KyrVltKeyString& moduleName, KyrOmpAny& out) noexcept;

    // Clears the mask bits from bits, then adds those of value: void adds the
    // default; true the stick (E_FAIL when stick and default are the same),
    // false fails; a name adds its value and answers its position from 1;
    // anything else E_FAIL.
    HRESULT EnumCheck(const KyrVltAny& value, unsigned int& bits) const noexcept;
    // The name of a value, or null.
    const char* LocateEnumName(unsigned int value) const noexcept;
    // The value for the enum's bits of a flag word: void for the default,
    // true for the stick, else the name as a string (void when none); S_OK.
    HRESULT LocateEnumValue(unsigned int bits, KyrVltAny& out) const noexcept;

    // Integers, octets, int64, strings and identifiers.
    bool Match(KyrOmp_type& other) override;
    // A number that is one of the values, or a text that is one of the names.
    bool MatchValue(const KyrOmpAny& value) override;
    // `name`, and "@" `scope` for an enum of a module other than "__session__".
    void GetScopedName(KyrVltTextStream& stream) override;
    // With full true the scoped name; otherwise the declaration:
    // "__enum__ `name` #default(a) #stick(b) { a, b=5}".
    HRESULT OpDump(KyrVltTextStream& stream, unsigned char full) override;
    KyrOmp_enum* As_enum() override;
    // This node under vlt_class; S_OK.
    HRESULT GetVariant(KyrVltAny& out) override;

    int Count() const noexcept { return m_count; }
    // The value at a position (from 0): its index without a values array.
    unsigned int ValueAt(int i) const noexcept
    {
        return m_values != nullptr ? m_values[i] : static_cast<unsigned int>(i);
    }
    unsigned int Default() const noexcept { return m_default; }
    unsigned int Mask() const noexcept { return m_mask; }
    unsigned int Stick() const noexcept { return m_stick; }

protected:
    KyrOmp_enum(const KyrVltKeyString& name, KyrVltKind scopeKind, const KyrVltKeyString& scope) noexcept;
    ~KyrOmp_enum() override;

private:
    // Position of a name, or -1.
    int Find(const char* text) const noexcept;

    KyrVltKeyString m_scope;
    KyrVltKind m_scopeKind;
    const char* const* m_names = nullptr;
    const unsigned int* m_values = nullptr;
    int m_count = 0;
    unsigned int m_default = 0;
    unsigned int m_mask = 0;
    unsigned int m_stick = 0;
    // Bit 0: the caller's flag; bit 1: the arrays are the enum's own.
    uint8_t m_flags = 0;
    std::vector<const char*> m_ownNames;
    std::vector<unsigned int> m_ownValues;
};

// OpDump (stream, false).
KyrVltTextStream& operator<<(KyrVltTextStream& stream, KyrOmp_enum& type);
