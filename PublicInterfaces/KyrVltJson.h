// The JSON reader: JSON text into a variant value. Objects become map values
// (MakeEmptyMap, MapSetValue: a later member with the same key replaces the
// earlier one), arrays become lists, numbers vlt_int, vlt_int64 or
// vlt_double, strings vlt_string, true and false vlt_boolean.
//
//     KyrVltAny value;
//     if (SUCCEEDED(KyrVltJson().SetFlags(VLT_JSON_COMPACT_ARRAYS).parse(text, value))) ...
//
// Beyond standard JSON it takes "//" and "/* */" comments, a leading "+" and
// leading zeros; it refuses a top level that is not an object or an array,
// trailing commas, a NUL byte anywhere, bytes that are not UTF-8 in strings
// and the escapes JSON does not have. A text nested deeper than
// KyrVltJsonMaxNesting arrays and objects is refused as well, so that no
// value the reader makes is deeper than the rest of the library follows.
//
// Integers beyond 64 bits are refused. A number with a point or an exponent
// is read by both number-text families; when they disagree the warning
// "VLT-ATF_3" is logged, and the legacy reading is kept unless the setting
// "KyrVltActivateConsistentVltFtoAAndVltAtoFForKyrVltJson" is non-zero.
//
// Every object key is interned in the global key namespace for the life of
// the process: texts with many distinct keys grow memory for good.
//
// The reader runs without recursion and holds nothing but its flags, so one
// reader may parse on several threads at once.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltAny.h"
#include "KyrVltKeyString.h"
#include "KyrVltUTF8String.h"

// Flags of KyrVltJson.
enum : unsigned int {
    // null reads as a single vlt_IUnknown holding a null pointer instead of
    // a void value.
    VLT_JSON_NULL_AS_POINTER = 1u,
    // An array starts void and its items are appended with KyrVltAny::Append:
    // a one-item array reads as that item, an array of like items as a typed
    // list. An empty array is an empty vlt_any list either way.
    VLT_JSON_COMPACT_ARRAYS = 2u,
};

// Arrays and objects within each other that the reader takes.
constexpr int KyrVltJsonMaxNesting = 256;

class KyrVltJson
{
public:
    KyrVltJson() noexcept = default;
    KyrVltJson(const KyrVltJson&) noexcept = default;
    KyrVltJson& operator=(const KyrVltJson&) noexcept = default;

    // Replaces the flag set.
    KyrVltJson& SetFlags(unsigned int flags) noexcept
    {
        m_flags = flags;
        return *this;
    }
    unsigned int GetFlags() const noexcept { return m_flags; }

    // S_OK and the value in result; E_FAIL for a text that is not taken,
    // E_OUTOFMEMORY when memory ran short. On failure result is unchanged.
    HRESULT ParseString(const KyrVltUTF8String& text, KyrVltAny& result) const noexcept;
    HRESULT parse(const KyrVltUTF8String& text, KyrVltAny& result) const noexcept
    {
        return ParseString(text, result);
    }
    // Reads the whole file as UTF-8 text (CR LF read as LF, a leading byte
    // order mark dropped) and parses it. A file that cannot be read gives
    // E_FAIL (not found, a NUL byte, not UTF-8), E_OUTOFMEMORY (larger than a
    // string holds), E_UNEXPECTED for a short read; result is then unchanged.
    HRESULT ParseFile(const KyrVltUTF8String& path, KyrVltAny& result) const noexcept;
    HRESULT parse_file(const KyrVltUTF8String& path, KyrVltAny& result) const noexcept
    {
        return ParseFile(path, result);
    }

    // Building steps for derived readers; the parser itself does not call them.
    // v.MakeEmptyMap().
    virtual void open_map(KyrVltAny& v);
    // Nothing.
    virtual void close_map(KyrVltAny& v);
    // list.Append(item).
    virtual void add_item(KyrVltAny& list, KyrVltAny& item);
    // map.MapSetValue(key, value).
    virtual void add_item(KyrVltAny& map, KyrVltKeyString& key, KyrVltAny& value);
    // An empty vlt_any list.
    virtual void open_seq(KyrVltAny& v);
    // Nothing.
    virtual void close_seq(KyrVltAny& v);
    // v.Unset().
    virtual void make_null(KyrVltAny& v);

    virtual ~KyrVltJson();

private:
    unsigned int m_flags = 0;
};
