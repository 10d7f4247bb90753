// Enumerations of scripts.
#include "KyrOmpEnum.h"

#include "KyrOmpEnv.h"
#include "KyrOmpFacetHolder.h"
#include "KyrVltAssert.h"
#include "KyrVltTextStream.h"

#include <algorithm>
#include <cstring>

// Implements an enumeration as a script type that turns names into numbers inside a bit field and
// back again. Its table comes either from Init, which borrows the caller's arrays, or from
// InitValue, which builds arrays of its own from a script map and is the way FromMaps goes.
// EnumCheck and LocateEnumValue are the two directions of the conversion; they share the mask, the
// default, which stands for void, and the stick, which stands for true. The other lookups and the
// dump walk the same table by index.
static const char VLT_SOURCE_NAME[] = "KyrOmp.m/src/KyrOmpEnum";

KyrOmp_enum* KyrOmp_enum::Create(const KyrVltKeyString& name, KyrVltKind scopeKind,
                                 const KyrVltKeyString& scope) noexcept
{
    return new KyrOmp_enum(name, scopeKind, scope);
}

KyrOmp_enum::KyrOmp_enum(const KyrVltKeyString& name, KyrVltKind scopeKind,
                         const KyrVltKeyString& scope) noexcept
    : KyrOmp_type(name), m_scope(scope), m_scopeKind(scopeKind)
{
    // Init is qualified because the overloads of this class hide the base's. It needs env(), so no
    // enum may be made while KyrOmpEnv::start() runs.
    KyrOmp_type::Init(vlt_enum, KyrOmpEnv::env());
}

KyrOmp_enum::~KyrOmp_enum() = default;

// Without a value array an entry's number is its index. Default and stick are both 0 here, so
// EnumCheck refuses booleans.
void KyrOmp_enum::Init(const char* const* names, unsigned char flag) noexcept
{
    Init(names, nullptr, 0, 0, 0, flag);
}

// The names end with a null pointer, and values, when given, needs one number per name. Both
// arrays are kept by pointer, so they must outlive the enum. Null names give an empty enum.
void KyrOmp_enum::Init(const char* const* names, const unsigned int* values, unsigned int defaultValue,
                       unsigned int mask, unsigned int stick, unsigned char flag) noexcept
{
    m_ownNames.clear();
    m_ownValues.clear();
    m_names = names;
    m_values = values;
    m_count = 0;
    while (names != nullptr && names[m_count] != nullptr)
        ++m_count;
    m_default = defaultValue;
    m_mask = mask;
    m_stick = stick;
    m_flags = static_cast<uint8_t>(flag != 0 ? 1 : 0);
}

namespace {

bool IntegerLike(const KyrVltAny& v)
{
    return v.CheckType(vlt_int) || v.CheckType(vlt_octet) || v.CheckType(vlt_boolean);
}

} // namespace

// Numbers the entries in key order: a void entry takes the number before it plus one, counting
// from 0. The map A (void), B=5, C (void) therefore gives 1, 5, 6. The options may then name the
// entries that serve as stick and default.
HRESULT KyrOmp_enum::InitValue(KyrVltKeyValueBlock& values, KyrVltKeyValueBlock& options) noexcept
{
    std::vector<const KyrVltKeyValue*> entries;
    for (const KyrVltKeyValue& e : values)
        entries.push_back(&e);
    // Void entries depend on their neighbour, so the order must come from the keys and not from
    // the block's iteration.
    std::sort(entries.begin(), entries.end(), [](const KyrVltKeyValue* a, const KyrVltKeyValue* b) {
        return KyrVltKeyString::StrCompare(a->Key(), b->Key()) < 0;
    });
    VLTASSERT_T(static_cast<int>(entries.size()) == values.Size(), "count == enum_size");
    std::vector<const char*> names;
    std::vector<unsigned int> numbers;
    unsigned int previous = 0;
    for (const KyrVltKeyValue* e : entries) {
        // Interned key texts live as long as the process.
        names.push_back(e->Key().asChar());
        previous = e->Value().IsVoid() ? previous + 1 : static_cast<unsigned int>(e->Value().GetInteger());
        numbers.push_back(previous);
    }
    // The closing null gives the same shape as the arrays passed to Init. It is also why the count
    // below is taken from the numbers and not from the names.
    names.push_back(nullptr);
    m_ownNames = std::move(names);
    m_ownValues = std::move(numbers);
    // These point into the vectors, so the vectors must not change without setting both pointers
    // again.
    m_names = m_ownNames.data();
    m_values = m_ownValues.data();
    m_count = static_cast<int>(m_ownValues.size());
    m_flags = static_cast<uint8_t>(m_flags | 2);
    m_default = 0;
    // Unless the option says otherwise, the stick is the first entry in key order, or 0 for an
    // empty enum.
    m_stick = m_count > 0 ? m_values[0] : 0;

    static const KyrVltKeyString stickName("stick"), defaultName("default");
    const struct
    {
        const KyrVltKeyString& name;
        unsigned int& target;
    } choices[] = {{stickName, m_stick}, {defaultName, m_default}};
    for (const auto& choice : choices) {
        KyrVltAny named;
        if (FAILED(options.GetValue(choice.name, named))) continue;
        KyrVltAny entry;
        // The option's value must be the name of an entry, and that entry must itself hold an int,
        // octet or boolean; a void one is refused.
        if (FAILED(values.GetValue(KyrOmpAny(named).GetIdentifier(), entry))) return E_INVALIDARG;
        if (!IntegerLike(entry)) return VLT_E_VALUE_KIND;
        choice.target = static_cast<unsigned int>(entry.GetInteger());
        // Handled options are taken out, so whatever remains at the end is an unknown option and
        // fails the call.
        options.RemoveValue(choice.name);
    }
    return options.IsEmpty() ? S_OK : E_INVALIDARG;
}

HRESULT KyrOmp_enum::FromMaps(const KyrOmpAny& name, const KyrOmpAny& values, const KyrOmpAny& options,
                              const KyrVltKeyString& moduleName, KyrOmpAny& out) noexcept
{
    KyrVltKeyValueBlock valueBlock, optionBlock;
    values >> valueBlock;
    options >> optionBlock;
    KyrOmp_enum* e = Create(name.GetIdentifier(), vlt_module, moduleName);
    if (e == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = e->InitValue(valueBlock, optionBlock);
    // Done before hr is looked at: the new object is handed to out even when InitValue failed, and
    // nothing here releases it.
    KyrOmpAny::BoxingSteal(e, vlt_class, out);
    return hr;
}

int KyrOmp_enum::Find(const char* text) const noexcept
{
    for (int i = 0; i < m_count; ++i)
        if (std::strcmp(m_names[i], text) == 0) return i;
    return -1;
}

// Replaces the masked part of bits with the number for value and leaves the rest alone. With mask
// 0x0C, bits 0x0F and a name whose number is 4, the result is 0x07. The masked bits are cleared
// even when the call then fails. Numbers are not masked, so they must fit the mask.
HRESULT KyrOmp_enum::EnumCheck(const KyrVltAny& value, unsigned int& bits) const noexcept
{
    bits &= ~m_mask;
    if (value.IsVoid()) {
        bits |= m_default;
        return S_OK;
    }
    if (value.CheckType(vlt_boolean)) {
        // False has no number of its own. True needs a stick that differs from the default, or it
        // would read back as void.
        if (value.GetBoolean() == 0 || m_stick == m_default) return E_FAIL;
        bits |= m_stick;
        return S_OK;
    }
    if (value.CheckType(vlt_string) || value.CheckType(vlt_identifier)) {
        const KyrUnicodeString text = value.GetString();
        const int i = Find(text.ConvertToChar());
        if (i < 0) return E_FAIL;
        if (m_values != nullptr) bits |= m_values[i];
        // A found name returns its position plus one, a positive success code, so callers must
        // test with SUCCEEDED and not compare with S_OK.
        return i + 1;
    }
    return E_FAIL;
}

const char* KyrOmp_enum::LocateEnumName(unsigned int value) const noexcept
{
    if (m_values == nullptr) return value < static_cast<unsigned int>(m_count) ? m_names[value] : nullptr;
    // When entries share a number, the first one in table order gives the name.
    for (int i = 0; i < m_count; ++i)
        if (m_values[i] == value) return m_names[i];
    return nullptr;
}

// Reverses EnumCheck: default gives void, stick gives true, another known number gives its name.
// An unknown number leaves out void and still returns S_OK.
HRESULT KyrOmp_enum::LocateEnumValue(unsigned int bits, KyrVltAny& out) const noexcept
{
    const unsigned int v = bits & m_mask;
    out.Unset();
    if (v == m_default) return S_OK;
    if (v == m_stick) {
        out = KyrVltAny::CreateBoolean(1);
        return S_OK;
    }
    if (m_values != nullptr) {
        for (int i = 0; i < m_count; ++i) {
            if (m_values[i] == v) {
                out = KyrVltAny(m_names[i]);
                break;
            }
        }
    }
    return S_OK;
}

// Judges by kind alone; whether a particular value belongs to the enum is decided by MatchValue.
bool KyrOmp_enum::Match(KyrOmp_type& other)
{
    switch (other.GetVltKind()) {
    case vlt_int:
    case vlt_octet:
    case vlt_string:
    case vlt_int64:
    case vlt_identifier:
        return true;
    default:
        return false;
    }
}

bool KyrOmp_enum::MatchValue(const KyrOmpAny& value)
{
    const KyrVltKind kind = value.GetVltKind();
    if (kind == vlt_int || kind == vlt_octet || kind == vlt_int64) {
        // Compared in 64 bits, so a large number is not cut down to a valid one: 0x100000005 does
        // not match an entry numbered 5.
        const long long n = value.CheckType(vlt_int64) ? static_cast<long long>(value) : value.GetInteger();
        if (m_values == nullptr) return n >= 0 && n < m_count;
        for (int i = 0; i < m_count; ++i)
            if (static_cast<long long>(m_values[i]) == n) return true;
        return false;
    }
    if (kind == vlt_string || kind == vlt_identifier)
        return Find(value.KyrVltAny::GetString().ConvertToChar()) >= 0;
    return false;
}

// The scope is added only for a module other than "__session__".
void KyrOmp_enum::GetScopedName(KyrVltTextStream& stream)
{
    stream.quote('`', m_name);
    if (m_scopeKind == vlt_module && !(m_scope == "__session__")) {
        stream << "@";
        stream.quote('`', m_scope);
    }
}

// A nonzero full writes just the scoped name; zero writes the whole declaration.
HRESULT KyrOmp_enum::OpDump(KyrVltTextStream& stream, unsigned char full)
{
    if (full) {
        GetScopedName(stream);
        return S_OK;
    }
    stream << "__enum__ ";
    stream.quote('`', m_name);
    if (m_default != 0) {
        if (const char* name = LocateEnumName(m_default)) stream << " #default(" << name << ")";
    }
    if (const char* name = LocateEnumName(m_stick)) stream << " #stick(" << name << ")";
    stream << " {";
    // A number is written only where it breaks the run from 0. The numbers 0, 1, 5, 6 for A to D
    // print as "A, B, C=5, D".
    unsigned int expected = 0;
    for (int i = 0; i < m_count; ++i) {
        if (i > 0) stream << ",";
        stream << " " << m_names[i];
        const unsigned int v = ValueAt(i);
        if (v != expected) stream << "=" << v;
        expected = v + 1;
    }
    stream << "}";
    return S_OK;
}

KyrOmp_enum* KyrOmp_enum::As_enum()
{
    return this;
}

HRESULT KyrOmp_enum::GetVariant(KyrVltAny& out)
{
    out.SetIUnknown(static_cast<IUnknown*>(this), vlt_class);
    return S_OK;
}

KyrVltTextStream& operator<<(KyrVltTextStream& stream, KyrOmp_enum& type)
{
    type.OpDump(stream, 0);
    return stream;
}
