// The kinds table: one row per value kind, in kind order, with the kind's
// label, the hook that writes a value of the kind to a text stream and the
// hook that reads a named attribute of such a value.
//
// The table is built on first use and lives until the process ends. The
// hooks are atomic: the script environment installs attribute hooks while
// other threads may read the table.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltKind.h"

#include <atomic>
#include <cstdint>

class KyrVltAny;
class KyrVltKeyString;
class KyrVltTextStream;

// Writes value to the stream (flag: true from the text stream). A failure
// code means nothing was written, so that the caller writes its generic form.
typedef HRESULT (*KyrVltKindTextHook)(KyrVltTextStream& stream, const KyrVltAny& value, unsigned char flag);
// Reads the attribute name of value into out.
typedef HRESULT (*KyrVltKindAttributeHook)(const KyrVltAny& value, const KyrVltKeyString& name,
                                           KyrVltAny& out);

class KyrVltAssocKind
{
public:
    KyrVltAssocKind() noexcept : KyrVltAssocKind(vlt_LASTKIND, nullptr) {}
    KyrVltAssocKind(int kind, const char* label) noexcept
        : kind_kind(kind), kind_label(label), kind_text(nullptr), kind_attribute(nullptr)
    {
    }
    KyrVltAssocKind(const KyrVltAssocKind&) = delete;
    KyrVltAssocKind& operator=(const KyrVltAssocKind&) = delete;

    // Row kind when kind, taken as unsigned, is below vlt_LASTKIND; else the
    // sentinel row vlt_LASTKIND ("__invalid_kind__").
    static const KyrVltAssocKind& Get(int kind) noexcept;
    // The whole table: vlt_LASTKIND + 1 rows.
    static const KyrVltAssocKind* Table() noexcept;

    // Installs hook in the row of kind when that row has none yet; true when
    // this call installed it. The sentinel row takes no hook.
    static bool InstallAttributeHook(int kind, KyrVltKindAttributeHook hook) noexcept;

    int Kind() const noexcept { return kind_kind; }
    const char* Label() const noexcept { return kind_label; }
    KyrVltKindTextHook TextHook() const noexcept { return kind_text.load(std::memory_order_acquire); }
    KyrVltKindAttributeHook AttributeHook() const noexcept
    {
        return kind_attribute.load(std::memory_order_acquire);
    }

    // The row's kind number; equals the row's index.
    int32_t kind_kind;
    const char* kind_label;
    std::atomic<KyrVltKindTextHook> kind_text;
    std::atomic<KyrVltKindAttributeHook> kind_attribute;
};

namespace KyrVlt {
// The label of the kind's row, or null for the sentinel row (every kind
// outside 0 to vlt_LASTKIND - 1 included).
const char* GetKindLabel(int kind) noexcept;
} // namespace KyrVlt
