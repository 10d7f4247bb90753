// The kinds table: built on first use from the list below, sorted by kind,
// checked and published once.
#include "KyrVltAssocKind.h"

#include "KyrVltAny.h"
#include "KyrVltAssert.h"
#include "KyrVltScriptNode.h"

#include <algorithm>
#include <atomic>
#include <new>

// Maps a kind number to its row of label and hooks by direct index. The first lookup copies the
// list, sorts it so that a row's index equals its kind, and publishes the array with a
// compare-and-swap; later lookups load the pointer and take no lock. Numbers out of range lead to
// the vlt_LASTKIND row, and a static row stands in while no table can be allocated. The build
// fills in labels and text hooks, whereas an attribute hook is installed into the published row.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltAssocKind";

namespace {

// Valid kinds run from 0 to vlt_LASTKIND - 1; the extra last row answers for the numbers outside
// that range.
constexpr int kRows = vlt_LASTKIND + 1;

// Binds the kind at compile time, because the hook's signature has no place for it.
template <KyrVltKind kind>
HRESULT ScriptObjectText(KyrVltTextStream& stream, const KyrVltAny& value, unsigned char flag)
{
    return KyrVltDumpScriptObject(stream, value, kind, flag);
}

struct RowSource
{
    int kind;
    const char* label;
    KyrVltKindTextHook text;
};

// By label, not by kind: the build sorts it.
constexpr RowSource kSource[kRows] = {
    {vlt_LASTKIND, "__invalid_kind__", nullptr},
    {vlt_IUnknown, "IUnknown", nullptr},
    {vlt_alias, "alias", nullptr},
    {vlt_any, "any", nullptr},
    {vlt_attribute, "attribute", nullptr},
    {vlt_binary, "binary", nullptr},
    {vlt_boolean, "boolean", nullptr},
    {vlt_class, "class", &ScriptObjectText<vlt_class>},
    {vlt_component, "component", nullptr},
    {vlt_container, "container", nullptr},
    {vlt_def, "def", nullptr},
    {vlt_document, "document", nullptr},
    {vlt_double, "double", nullptr},
    {vlt_dwblink, "dwblink", nullptr},
    {vlt_enum, "enum", nullptr},
    {vlt_error, "error", nullptr},
    {vlt_exception, "exception", nullptr},
    {vlt_external, "external", nullptr},
    {vlt_float, "float", nullptr},
    {vlt_identifier, "identifier", nullptr},
    {vlt_instance, "instance", &ScriptObjectText<vlt_instance>},
    {vlt_int, "int", nullptr},
    {vlt_int64, "int64", nullptr},
    {vlt_linkable, "linkable", nullptr},
    {vlt_map, "map", &ScriptObjectText<vlt_map>},
    {vlt_module, "module", &ScriptObjectText<vlt_module>},
    {vlt_octet, "octet", nullptr},
    {vlt_plmid, "plmid", nullptr},
    {vlt_plmtype, "plmtype", nullptr},
    {vlt_pointer, "pointer", nullptr},
    {vlt_principal, "principal", nullptr},
    {vlt_reference, "reference", nullptr},
    {vlt_short, "short", nullptr},
    {vlt_specobject, "specobject", nullptr},
    {vlt_string, "string", nullptr},
    {vlt_techno, "techno", nullptr},
    {vlt_time, "time", nullptr},
    {vlt_uint, "uint", nullptr},
    {vlt_uint64, "uint64", nullptr},
    {vlt_ushort, "ushort", nullptr},
    {vlt_utf8string, "utf8string", nullptr},
    {vlt_uuid, "uuid", nullptr},
    {vlt_void, "void", nullptr},
};

std::atomic<KyrVltAssocKind*> g_table{nullptr};

// Served while the table cannot be made.
KyrVltAssocKind& Sentinel() noexcept
{
    static KyrVltAssocKind s_row(vlt_LASTKIND, "__invalid_kind__");
    return s_row;
}

KyrVltAssocKind* BuildTable() noexcept
{
    RowSource rows[kRows];
    std::copy(std::begin(kSource), std::end(kSource), rows);
    std::sort(rows, rows + kRows, [](const RowSource& a, const RowSource& b) { return a.kind < b.kind; });
    KyrVltAssocKind* table = KyrVltCheckNew(new (std::nothrow) KyrVltAssocKind[kRows]);
    if (table == nullptr) return nullptr;
    for (int i = 0; i < kRows; ++i) {
        table[i].kind_kind = rows[i].kind;
        table[i].kind_label = rows[i].label;
        // Relaxed order is enough: no other thread sees the array before TableW publishes it with
        // release order.
        table[i].kind_text.store(rows[i].text, std::memory_order_relaxed);
    }
    VLTASSERT_T(table[vlt_LASTKIND].kind_kind == vlt_LASTKIND,
                "table[vlt_LASTKIND].kind_kind == vlt_LASTKIND");
    // Lookups index by kind without a search, so a gap or duplicate in the list would give another
    // kind's row: kinds 0, 1, 1, 3 would put kind 1 at index 2.
    for (int i = 0; i < vlt_LASTKIND; ++i) {
        const KyrVltAssocKind& cur = table[i];
        VLTASSERT_T(cur.kind_kind == i, "cur.kind_kind == i");
    }
    return table;
}

KyrVltAssocKind* TableW() noexcept
{
    KyrVltAssocKind* t = g_table.load(std::memory_order_acquire);
    if (t != nullptr) return t;
    KyrVltAssocKind* made = BuildTable();
    if (made == nullptr) return nullptr;
    KyrVltAssocKind* expected = nullptr;
    // Racing threads may each build a table, but one exchange succeeds. On failure expected
    // receives the winner's pointer, so callers share the same rows and a hook installed by one is
    // seen by the others.
    if (g_table.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire))
        return made;
    // Another thread published first.
    delete[] made;
    return expected;
}

} // namespace

const KyrVltAssocKind* KyrVltAssocKind::Table() noexcept
{
    return TableW();
}

// The unsigned casts fold both range checks into one: -1 becomes a huge number, fails the
// comparison and gives the vlt_LASTKIND row.
const KyrVltAssocKind& KyrVltAssocKind::Get(int kind) noexcept
{
    const KyrVltAssocKind* t = TableW();
    if (t == nullptr) return Sentinel();
    return t[static_cast<unsigned int>(kind) < static_cast<unsigned int>(vlt_LASTKIND) ? kind : vlt_LASTKIND];
}

// Installs once per kind: the exchange succeeds while the slot is null, so a second hook gets
// false and the first stays. vlt_LASTKIND is refused, since its row is shared by the invalid
// numbers.
bool KyrVltAssocKind::InstallAttributeHook(int kind, KyrVltKindAttributeHook hook) noexcept
{
    if (static_cast<unsigned int>(kind) >= static_cast<unsigned int>(vlt_LASTKIND)) return false;
    KyrVltAssocKind* t = TableW();
    if (t == nullptr) return false;
    KyrVltKindAttributeHook expected = nullptr;
    return t[kind].kind_attribute.compare_exchange_strong(expected, hook, std::memory_order_acq_rel,
                                                          std::memory_order_acquire);
}

// Judges by the row found, not by the argument, so null also covers the sentinel: without a table
// even a valid kind has no label.
const char* KyrVlt::GetKindLabel(int kind) noexcept
{
    const KyrVltAssocKind& row = KyrVltAssocKind::Get(kind);
    return row.kind_kind == vlt_LASTKIND ? nullptr : row.kind_label;
}
