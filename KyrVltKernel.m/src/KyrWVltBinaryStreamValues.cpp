// Typed values of the binary stream: variant values with their kind codes,
// CORBA values, maps and key-value blocks.
#include "KyrOmy/CORBAAny.h"
#include "KyrOmy/_SEQUENCE_CORBAAny.h"
#include "KyrOmy/_SEQUENCE_octet.h"
#include "KyrVltAssert.h"
#include "KyrVltUTF8String.h"
#include "KyrWVltBinaryStream.h"

#include <algorithm>
#include <string>

// Stores values that carry their own type, as a code followed by the data in the form the code
// calls for. Variant values go through WriteAnyAt and ReadAnyAt, CORBA values through a second
// pair with type codes of its own; all four call themselves for nested lists and stop at
// kMaxValueDepth. Maps and blocks are built on the variant records, each entry being a key and a
// value, with a mask added in blocks. The readers build their result in a local object and hand it
// over only after success, so a failed read leaves the caller's value, map or block as it was.
// Failures are kept in m_state, which the loops test as they go.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrWVltBinaryStreamValues";

namespace {

// The stored codes; every other kind has VLTPK_LAST.
struct KindCode
{
    KyrVltKind kind;
    unsigned char code;
};
// The kinds from vlt_techno to vlt_external have codes, but WriteAnyAt and ReadAnyAt have no case
// for them and fail when they meet one.
constexpr KindCode kKindCodes[] = {
    {vlt_void, 1},       {vlt_boolean, 2},   {vlt_octet, 3},  {vlt_int, 4},        {vlt_double, 5},
    {vlt_string, 6},     {vlt_uuid, 7},      {vlt_int64, 8},  {vlt_identifier, 9}, {vlt_time, 10},
    {vlt_enum, 11},      {vlt_techno, 45},   {vlt_error, 46}, {vlt_component, 47}, {vlt_specobject, 48},
    {vlt_attribute, 49}, {vlt_external, 50}, {vlt_any, 51},
};

// Both directions as direct lookups: codes is indexed by kind, kinds by code. With 256 entries in
// kinds, an unsigned byte from the stream cannot index outside it.
struct KindTables
{
    unsigned char codes[vlt_LASTKIND + 1];
    KyrVltKind kinds[256];
};

constexpr KindTables MakeKindTables()
{
    KindTables t{};
    // The defaults go in first and the known rows over them, so a kind or code without a row
    // answers VLTPK_LAST or vlt_LASTKIND.
    for (unsigned char& c : t.codes)
        c = KyrWVltBinaryStream::VLTPK_LAST;
    for (KyrVltKind& k : t.kinds)
        k = vlt_LASTKIND;
    for (const KindCode& e : kKindCodes) {
        t.codes[e.kind] = e.code;
        t.kinds[e.code] = e.kind;
    }
    return t;
}

// Constant, so there is nothing to build on first use.
constexpr KindTables kTables = MakeKindTables();

// The kind a value is stored as: time and enum values are told by their
// extended kind.
KyrVltKind StoredKind(const KyrVltAny& v)
{
    const KyrVltKind kind = v.Kind();
    const KyrVltKind extended = v.ExtendedKindField();
    if (kind == vlt_int64 && extended == vlt_time) return vlt_time;
    if (kind == vlt_IUnknown && extended == vlt_enum) return vlt_enum;
    return kind;
}

// The least bytes a value record takes (its code byte).
constexpr uint64_t kMinValueBytes = 1;
// A key (an index or a length) and the record's code byte.
constexpr uint64_t kMinEntryBytes = 2;
// A block item adds its mask.
constexpr uint64_t kMinItemBytes = 3;
// The largest 8-bit text a CORBA value reads.
constexpr uint64_t kMaxNarrowText = 0x7FFFFFFE;

} // namespace

unsigned char KyrWVltBinaryStream::EncodeKind(KyrVltKind kind) noexcept
{
    // As an unsigned number a negative kind becomes very large, so the one comparison covers both
    // ends of the table.
    const unsigned int k = static_cast<unsigned int>(kind);
    return k <= static_cast<unsigned int>(vlt_LASTKIND) ? kTables.codes[k] : VLTPK_LAST;
}

KyrVltKind KyrWVltBinaryStream::DecodeKind(unsigned char code) noexcept
{
    // The list bit is not removed here; ReadAnyAt clears it before its own lookup.
    return kTables.kinds[code];
}

// --- variant values --------------------------------------------------------------

// The common single values, apart from the lists' machinery; false for the
// other kinds.
bool KyrWVltBinaryStream::WriteSingle(const KyrVltAny& value, KyrVltKind kind, unsigned char code)
{
    switch (kind) {
    case vlt_void:
        WriteByte(code);
        return true;
    case vlt_int:
        WriteByte(code).WriteInt(static_cast<int>(value));
        return true;
    case vlt_double:
        WriteByte(code).WriteDouble(value._Double());
        return true;
    case vlt_octet:
    case vlt_boolean:
        WriteByte(code).WriteByte(value.GetOctet());
        return true;
    case vlt_string:
        WriteByte(code).WriteString(value._String(), false);
        return true;
    case vlt_int64:
    // Both are written as an int64. Only the code byte tells them apart, and from it ReadAnyAt
    // restores the extended kind.
    case vlt_time:
        WriteByte(code).WriteInt64(value._Int64());
        return true;
    case vlt_identifier:
        WriteByte(code).WriteKeyString(value._KeyString());
        return true;
    default:
        return false;
    }
}

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteAny(const KyrVltAny& value)
{
    WriteAnyAt(value, 0);
    return *this;
}

// Writes one record: the code byte, with the list bit when there is not exactly one item, then the
// data. The depth is 0 for the outermost value and grows by one with each enclosing list.
void KyrWVltBinaryStream::WriteAnyAt(const KyrVltAny& value, int depth)
{
    const KyrVltKind kind = StoredKind(value);
    // A single value (void included) is one item.
    const int n = value.IsList() ? value.Size() : 1;
    unsigned char code = static_cast<unsigned int>(kind) <= static_cast<unsigned int>(vlt_LASTKIND)
                             ? kTables.codes[kind]
                             : VLTPK_LAST;
    // The list bit must be free in a plain code, or ReadAnyAt would take a single value for a
    // list.
    if (!VLTASSERT_T(code != VLTPK_LAST && !(code & VLTPK_LIST),
                     "xdtKind != VLTPK_LAST && !(xdtKind&VLTPK_LIST)")) {
        ReturnFailure(E_INVALIDARG, nullptr);
        return;
    }
    const bool list = n != 1;
    if (list) {
        code = static_cast<unsigned char>(code | VLTPK_LIST);
    } else if (WriteSingle(value, kind, code)) {
        return;
    }

    // A list's items as a typed array (a list of the kind shares its items).
    auto copy = [&](KyrVltKind itemKind, KyrVltBaseArray& items) {
        const HRESULT hr = value.CopyToArray(itemKind, items);
        if (VLTASSERT_T(SUCCEEDED(hr), "SUCCEEDED(hr)")) return true;
        ReturnFailure(E_INVALIDARG, nullptr);
        return false;
    };
    switch (kind) {
    case vlt_void:
        // A void value is always single.
        WriteByte(code);
        return;
    case vlt_int:
        if (KyrVltArray<int> items; copy(vlt_int, items)) {
            WriteByte(code).WriteIntArray(items);
        }
        return;
    case vlt_double:
        if (KyrVltArray<double> items; copy(vlt_double, items)) {
            WriteByte(code).WriteDoubleArray(items);
        }
        return;
    case vlt_octet:
    case vlt_boolean:
        if (KyrVltArray<unsigned char> items; copy(kind, items)) {
            WriteByte(code).WriteByteArray(items);
        }
        return;
    case vlt_string:
        if (KyrVltArray<KyrUnicodeString> items; copy(vlt_string, items)) {
            WriteByte(code).WriteStringArray(items);
        }
        return;
    case vlt_int64:
    case vlt_time:
        // Times are copied out as int64 items; kind still picked the code, which holds the
        // difference.
        if (KyrVltArray<int64_t> items; copy(vlt_int64, items)) {
            WriteByte(code).WriteInt64Array(items);
        }
        return;
    case vlt_uuid:
        if (!list) {
            KyrUuid id;
            value.GetUuid(id);
            WriteByte(code).WriteUuid(id);
        } else if (KyrVltArray<KyrUuid> items; copy(vlt_uuid, items)) {
            WriteByte(code).WriteUuidArray(items);
        }
        return;
    case vlt_identifier:
        if (KyrVltArray<KyrVltKeyString> items; copy(vlt_identifier, items)) {
            WriteByte(code).WriteKeyStringArray(items);
        }
        return;
    case vlt_any: {
        // Lists of values only; nothing deeper than a reader takes.
        const KyrVltBaseTuple* tuple = value.IsList() ? value._Tuple() : nullptr;
        // The outermost list is at depth 0, so lists may nest kMaxValueDepth levels deep. The test
        // comes before the code is written, and ReadAnyAt applies the same limit. A void value of
        // this kind is let through and written as a list of no items.
        if (depth >= kMaxValueDepth || (!value.IsList() && !value.IsVoid())) {
            ReturnFailure(E_INVALIDARG, nullptr);
            return;
        }
        int size = 0;
        // The items in place: no copy of each.
        const KyrVltAny* items =
            tuple != nullptr ? static_cast<const KyrVltAny*>(tuple->GetInfos(size)) : nullptr;
        // The count is written even for a single item, where the list bit is not set; ReadAnyAt
        // reads a count for this kind without looking at the bit.
        WriteByte(code).WriteSize(static_cast<uint32_t>(size));
        for (int i = 0; i < size && m_state >= 0; ++i)
            WriteAnyAt(items[i], depth + 1);
        return;
    }
    case vlt_enum:
        // Single enums and lists share this form, a count followed by pairs of name and number, so
        // a single one has a count of 1.
        WriteByte(code).WriteSize(static_cast<uint32_t>(n));
        for (int i = 1; i <= n && m_state >= 0; ++i) {
            KyrVltKeyString name;
            int number = 0;
            value.Get(i).GetEnum(name, number);
            // The number is cast to unsigned here and back to int in ReadAnyAt, so -1 travels as
            // 0xFFFFFFFF.
            WriteKeyString(name).WriteSize(static_cast<uint32_t>(number));
        }
        return;
    default:
        VLTASSERT_T(false, "0");
        ReturnFailure(E_INVALIDARG, nullptr);
        return;
    }
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadAny(KyrVltAny& value)
{
    KyrVltAny read;
    // The swap comes only after the whole record was read, so on failure value keeps what it held
    // before.
    if (ReadAnyAt(read, 0)) KyrVltAny::Swap(value, read);
    return *this;
}

// Reads one record into value, which must be void on entry: the void case returns without touching
// it. On false, value may be partly filled and the caller has to drop it.
bool KyrWVltBinaryStream::ReadAnyAt(KyrVltAny& value, int depth)
{
    unsigned char code = 0;
    ReadByte(code);
    if (m_state < 0) return false;
    const bool list = (code & VLTPK_LIST) != 0;
    // With the list bit cleared, a list finds the same kind as its single form: code 4 with or
    // without the bit gives vlt_int.
    const KyrVltKind kind = kTables.kinds[code & ~VLTPK_LIST];
    auto build = [&](KyrVltKind itemKind, const KyrVltBaseArray& items) {
        // The array readers return the stream and empty the array on failure. Without this test a
        // broken list would come out as a valid empty one.
        if (m_state < 0) return false;
        if (FAILED(value.BuildFromArray(itemKind, items))) {
            ReturnFailure(E_OUTOFMEMORY, nullptr);
            return false;
        }
        return true;
    };
    switch (kind) {
    case vlt_void:
        return true;
    case vlt_int:
        if (!list) {
            int v = 0;
            ReadInt(v);
            value.SetInteger(v);
            return m_state >= 0;
        } else {
            KyrVltArray<int> items;
            ReadIntArray(items);
            return build(vlt_int, items);
        }
    case vlt_double:
        if (!list) {
            double v = 0;
            ReadDouble(v);
            value.SetDouble(v);
            return m_state >= 0;
        } else {
            KyrVltArray<double> items;
            ReadDoubleArray(items);
            return build(vlt_double, items);
        }
    case vlt_octet:
    case vlt_boolean:
        if (!list) {
            unsigned char v = 0;
            ReadByte(v);
            if (kind == vlt_octet)
                value.SetOctet(v);
            else
                value.SetBoolean(v);
            return m_state >= 0;
        } else {
            KyrVltArray<unsigned char> items;
            ReadByteArray(items);
            if (kind == vlt_boolean) {
                // Booleans are 0 or 1 whatever the byte was.
                unsigned char* bytes = items.Size() > 0 ? items.GetArrayW() : nullptr;
                for (int i = 0; i < items.Size(); ++i)
                    bytes[i] = bytes[i] != 0 ? 1 : 0;
            }
            return build(kind, items);
        }
    case vlt_string:
        if (!list) {
            KyrUnicodeString v;
            ReadString(v, false);
            if (m_state < 0) return false;
            value.SetString(v);
            return true;
        } else {
            KyrVltArray<KyrUnicodeString> items;
            ReadStringArray(items);
            return build(vlt_string, items);
        }
    case vlt_int64:
    case vlt_time:
        if (!list) {
            int64_t v = 0;
            ReadInt64(v);
            value.SetInt64(v);
        } else {
            KyrVltArray<int64_t> items;
            ReadInt64Array(items);
            if (!build(vlt_int64, items)) return false;
        }
        // Set after the value, for the single and the list form alike. Without it a time would
        // come back as a plain int64, and StoredKind would write it as one the next time.
        if (kind == vlt_time) value.SetExtendedKind(vlt_time);
        return m_state >= 0;
    case vlt_uuid:
        if (!list) {
            KyrUuid v;
            ReadUuid(v);
            if (m_state >= 0 && FAILED(value.SetUuid(v))) ReturnFailure(E_OUTOFMEMORY, nullptr);
            return m_state >= 0;
        } else {
            KyrVltArray<KyrUuid> items;
            ReadUuidArray(items);
            return build(vlt_uuid, items);
        }
    case vlt_identifier:
        if (!list) {
            KyrVltKeyString v;
            ReadKeyString(v);
            value.SetIdentifier(v);
            return m_state >= 0;
        } else {
            KyrVltArray<KyrVltKeyString> items;
            ReadKeyStringArray(items);
            return build(vlt_identifier, items);
        }
    case vlt_any: {
        uint32_t count = 0;
        // A nested value takes at least its code byte, so a count larger than the bytes left
        // cannot be true.
        if (!ReadCount(count, kMinValueBytes)) return false;
        if (depth >= kMaxValueDepth) {
            ReturnFailure(E_FAIL, nullptr);
            return false;
        }
        KyrVltArray<KyrVltAny> items;
        if (KnownRemaining() >= 0) {
            // The count is within the bytes left: the items are read in place.
            items.Resize(static_cast<int>(count));
            // The slots are written to directly below, so the array must really have the size
            // asked for.
            if (items.Size() != static_cast<int>(count)) {
                ReturnFailure(E_OUTOFMEMORY, nullptr);
                return false;
            }
            KyrVltAny* slots = count > 0 ? items.GetArrayW() : nullptr;
            for (uint32_t i = 0; i < count; ++i)
                if (!ReadAnyAt(slots[i], depth + 1)) return false;
            return build(vlt_any, items);
        }
        // Room grows with the items that arrive, never on the count alone.
        items.Reserve(static_cast<int>(std::min<uint64_t>(count, 4096)));
        for (uint32_t i = 0; i < count; ++i) {
            KyrVltAny item;
            // Each item is a new void object, as ReadAnyAt requires; one reused across the loop
            // would keep its former value when a void record follows.
            if (!ReadAnyAt(item, depth + 1)) return false;
            items.Append(item);
        }
        return build(vlt_any, items);
    }
    case vlt_enum: {
        uint32_t count = 0;
        if (!ReadCount(count, kMinEntryBytes)) return false;
        // The result is built as a list whatever the count, so a record with one enum goes through
        // a list as well. The extended kind is what makes StoredKind see it as an enum again.
        value = KyrVltAny::CreateList(vlt_IUnknown);
        value.SetExtendedKind(vlt_enum);
        for (uint32_t i = 0; i < count; ++i) {
            KyrVltKeyString name;
            uint32_t number = 0;
            ReadKeyString(name).ReadSize(number);
            if (m_state < 0) return false;
            KyrVltAny item;
            const HRESULT hr = item.SetEnum(name, static_cast<int>(number));
            if (FAILED(hr)) {
                ReturnFailure(hr, nullptr);
                return false;
            }
            value.Append(item);
        }
        return true;
    }
    default:
        // A code no kind has, or a kind without a record form.
        ReturnFailure(E_FAIL, nullptr);
        return false;
    }
}

// --- CORBA values --------------------------------------------------------------------

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteCORBAAny(const CORBAAny& value)
{
    WriteCORBAAnyAt(value, 0);
    return *this;
}

// Writes the type code as an unsigned int and then the data, whose form depends on m_mode as well
// as on the type. Shifted-strings mode widens short, unsigned short and boolean to an int, and
// fixed-string-length mode changes how 8-bit text is stored. The mode is not recorded, so
// ReadCORBAAnyAt must run in the same one.
void KyrWVltBinaryStream::WriteCORBAAnyAt(const CORBAAny& value, int depth)
{
    const CORBAAny::TCKind type = value.type();
    const bool shifted = m_mode == vlt_compat_shifted_strings;
    const bool fixedText = m_mode == vlt_compat_fixed_string_length;
    switch (type) {
    case CORBAAny::tk_null:
    case CORBAAny::tk_opaque:
        WriteUInt(type);
        return;
    case CORBAAny::tk_short: {
        short v = 0;
        value >> v;
        WriteUInt(type);
        if (shifted)
            WriteInt(v);
        else
            WriteShort(v);
        return;
    }
    case CORBAAny::tk_long: {
        int v = 0;
        value >> v;
        WriteUInt(type).WriteInt(v);
        return;
    }
    case CORBAAny::tk_ushort: {
        unsigned short v = 0;
        value >> v;
        WriteUInt(type);
        if (shifted)
            WriteUInt(v);
        else
            WriteUShort(v);
        return;
    }
    case CORBAAny::tk_ulong: {
        unsigned int v = 0;
        value >> v;
        WriteUInt(type).WriteUInt(v);
        return;
    }
    case CORBAAny::tk_double: {
        double v = 0;
        value >> v;
        WriteUInt(type).WriteDouble(v);
        return;
    }
    case CORBAAny::tk_boolean: {
        unsigned char v = 0;
        value >> CORBAAny::to_boolean(v);
        WriteUInt(type);
        if (shifted)
            WriteInt(v);
        else
            WriteByte(v);
        return;
    }
    case CORBAAny::tk_char: {
        unsigned char v = 0;
        value >> CORBAAny::to_char(v);
        // Characters and octets take an int in all modes, unlike booleans, which do so only in
        // shifted mode.
        WriteUInt(type).WriteInt(v);
        return;
    }
    case CORBAAny::tk_octet: {
        unsigned char v = 0;
        value >> CORBAAny::to_octet(v);
        WriteUInt(type).WriteInt(v);
        return;
    }
    case CORBAAny::tk_string: {
        const char* text = static_cast<const char*>(value.value());
        // A null text fails in this mode, before the type is written. In the other modes it is
        // stored as an empty string, and the difference between the two is lost.
        if (fixedText && !VLTASSERT_T(text != nullptr, "s")) {
            ReturnFailure(E_INVALIDARG, nullptr);
            return;
        }
        const int length = text != nullptr ? strlen_i32(text) : 0;
        WriteUInt(type);
        if (fixedText)
            WriteInt(length).WriteBytes(text, length);
        else
            WriteString(KyrVltUTF8String(text != nullptr ? text : "", length), true);
        return;
    }
    case CORBAAny::tk_anyseq: {
        // Tested before the type is written, so a sequence that is too deep leaves no record begun
        // for itself.
        if (depth >= kMaxValueDepth) {
            ReturnFailure(E_INVALIDARG, nullptr);
            return;
        }
        _SEQUENCE_CORBAAny items;
        value >> items;
        WriteUInt(type).WriteUInt(static_cast<uint32_t>(items.length()));
        for (int i = 0; i < items.length() && m_state >= 0; ++i)
            WriteCORBAAnyAt(items[i], depth + 1);
        return;
    }
    case CORBAAny::tk_octetseq: {
        _SEQUENCE_octet bytes;
        value >> bytes;
        WriteUInt(type).WriteSequence(bytes);
        return;
    }
    case CORBAAny::tk_wstring: {
        KyrUnicodeString text;
        value >> text;
        WriteUInt(type).WriteString(text, true);
        return;
    }
    default:
        // Objects and unowned pointers have no bytes.
        VLTASSERT_T(false, "0");
        ReturnFailure(E_INVALIDARG, nullptr);
        return;
    }
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadCORBAAny(CORBAAny& value)
{
    CORBAAny read;
    // Assigned only on success; ReadCORBAAnyAt may have put a value into read before it found the
    // failure.
    if (ReadCORBAAnyAt(read, 0)) value = read;
    return *this;
}

// Reads the type code, then the data in the form m_mode calls for. Most cases store what they read
// without testing it and leave that to the last line, so value counts only when the result is
// true.
bool KyrWVltBinaryStream::ReadCORBAAnyAt(CORBAAny& value, int depth)
{
    uint32_t type = 0;
    ReadUInt(type);
    if (m_state < 0) return false;
    const bool shifted = m_mode == vlt_compat_shifted_strings;
    switch (type) {
    case CORBAAny::tk_null:
        value = CORBAAny();
        return true;
    case CORBAAny::tk_opaque:
        // The code alone: nothing is held.
        value = CORBAAny(CORBAAny::tk_opaque, nullptr, 0);
        return true;
    case CORBAAny::tk_short: {
        int32_t wide = 0;
        int16_t v = 0;
        if (shifted)
            ReadInt(wide);
        else
            ReadShort(v);
        // Only the low 16 bits are kept: the writer widened a short, which fits again, while a
        // wide value of 70000 would become 4464.
        if (shifted) v = static_cast<int16_t>(wide);
        value << static_cast<short>(v);
        break;
    }
    case CORBAAny::tk_long: {
        int32_t v = 0;
        ReadInt(v);
        value << static_cast<int>(v);
        break;
    }
    case CORBAAny::tk_ushort: {
        uint32_t wide = 0;
        uint16_t v = 0;
        if (shifted)
            ReadUInt(wide);
        else
            ReadUShort(v);
        if (shifted) v = static_cast<uint16_t>(wide);
        value << static_cast<unsigned short>(v);
        break;
    }
    case CORBAAny::tk_ulong: {
        uint32_t v = 0;
        ReadUInt(v);
        value << static_cast<unsigned int>(v);
        break;
    }
    case CORBAAny::tk_double: {
        double v = 0;
        ReadDouble(v);
        value << v;
        break;
    }
    case CORBAAny::tk_boolean: {
        int32_t wide = 0;
        unsigned char v = 0;
        if (shifted)
            ReadInt(wide);
        else
            ReadByte(v);
        if (shifted) v = static_cast<unsigned char>(wide);
        value << CORBAAny::from_boolean(v);
        break;
    }
    case CORBAAny::tk_char:
    case CORBAAny::tk_octet: {
        int32_t v = 0;
        ReadInt(v);
        if (type == CORBAAny::tk_char)
            value << CORBAAny::from_char(static_cast<unsigned char>(v));
        else
            value << CORBAAny::from_octet(static_cast<unsigned char>(v));
        break;
    }
    case CORBAAny::tk_string: {
        std::string text;
        if (m_mode == vlt_compat_fixed_string_length) {
            int32_t length = 0;
            ReadInt(length);
            if (m_state < 0) return false;
            // The sign is tested first, because a negative length cast to uint64_t would become a
            // huge number.
            if (length < 0 || !CheckLength(static_cast<uint64_t>(length), kMaxNarrowText)) {
                ReturnFailure(E_FAIL, nullptr);
                return false;
            }
            // Read in steps, so that the room grows only with the bytes that come.
            char chunk[4096];
            for (int32_t done = 0; done < length && m_state >= 0;) {
                // A text of 10,000 bytes is read as 4096, 4096 and 1808.
                const int32_t n = std::min<int32_t>(length - done, static_cast<int32_t>(sizeof chunk));
                ReadBytes(chunk, n);
                text.append(chunk, static_cast<size_t>(n));
                done += n;
            }
        } else {
            KyrVltUTF8String s;
            ReadString(s, true);
            if (s.length() > 0) text.assign(s.rawMeat(), static_cast<size_t>(s.length()));
        }
        // The loop above appends a chunk without looking at the state, so the text may be used
        // only after this test.
        if (m_state < 0) return false;
        // Passed as a C string, so the text ends at its first null character even if more bytes
        // were read.
        value << text.c_str();
        break;
    }
    case CORBAAny::tk_anyseq: {
        uint32_t count = 0;
        ReadUInt(count);
        // Counted as one byte per item, which is less than any item takes but enough to bound the
        // count.
        if (m_state < 0 || !CheckLength(count, kMaxNarrowText)) return false;
        if (depth >= kMaxValueDepth || count > 0x7FFFFFFF) {
            ReturnFailure(E_FAIL, nullptr);
            return false;
        }
        _SEQUENCE_CORBAAny items;
        for (uint32_t i = 0; i < count; ++i) {
            CORBAAny item;
            if (!ReadCORBAAnyAt(item, depth + 1)) return false;
            // Room doubles from 8 on: to hold 20 items, a sequence with less than 8 slots grows to
            // 8, 16 and then 32. The count from the stream is not used to reserve room.
            if (items.length() == items.max()) {
                const int grown = items.max() < 8 ? 8 : items.max() * 2;
                // The call returns the room the sequence now has; anything but the number asked
                // for means that the allocation failed.
                if (items.max(grown) != grown) {
                    ReturnFailure(E_OUTOFMEMORY, nullptr);
                    return false;
                }
            }
            // The length must grow before the item is stored, since the index has to lie within
            // it. These sequences count from 0.
            items.length(items.length() + 1);
            items[items.length() - 1] = item;
        }
        value << items;
        break;
    }
    case CORBAAny::tk_octetseq: {
        _SEQUENCE_octet bytes;
        ReadSequence(bytes);
        value << bytes;
        break;
    }
    case CORBAAny::tk_wstring: {
        KyrUnicodeString text;
        ReadString(text, true);
        value << text;
        break;
    }
    default:
        ReturnFailure(E_FAIL, nullptr);
        return false;
    }
    // The test for the cases that left the switch with break; a failed read of a number, for
    // example, has stored its starting 0 in value by now.
    return m_state >= 0;
}

// --- maps and blocks -------------------------------------------------------------------

KyrWVltBinaryStream& KyrWVltBinaryStream::WriteMap(const KyrVltOMap<KyrVltKeyString, KyrVltAny>& map)
{
    // The count is a plain int here, where WriteBlock uses WriteSize; ReadMap reads it with
    // ReadInt to match.
    WriteInt(map.Size());
    KyrVltMapIter<KyrVltKeyString, KyrVltAny> it = map.Iterator();
    while (const KyrVltKeyString* key = it.NextKey()) {
        if (m_state < 0) break;
        WriteKeyString(*key);
        // NextKey moves the iterator on, and Value then belongs to the key just returned, so the
        // two calls must stay in this order.
        WriteAny(*it.Value());
    }
    return *this;
}

// Replaces the map's entries, or adds to them when append is true. A count of 0 without append
// leaves the map empty.
KyrWVltBinaryStream& KyrWVltBinaryStream::ReadMap(KyrVltOMap<KyrVltKeyString, KyrVltAny>& map, bool append)
{
    int32_t count = 0;
    ReadInt(count);
    if (m_state < 0) return *this;
    // An entry takes at least 2 bytes, so a count of 1000 needs 2000 of them.
    if (count > 0 && !CheckLength(static_cast<uint64_t>(count) * kMinEntryBytes, 0x7FFFFFFF)) return *this;
    // Read whole before the map changes.
    KyrVltArray<KyrVltKeyString> keys;
    KyrVltArray<KyrVltAny> values;
    for (int32_t i = 0; i < count; ++i) {
        KyrVltKeyString key;
        KyrVltAny value;
        ReadKeyString(key);
        // Calls ReadAnyAt and not ReadAny, because its result tells at once whether the entry is
        // complete.
        if (m_state < 0 || !ReadAnyAt(value, 0)) return *this;
        keys.Append(key);
        values.Append(value);
    }
    // From here on nothing more is read, so bad input can no longer leave the map half replaced.
    if (!append) map.RemoveAll();
    for (int i = 1; i <= keys.Size(); ++i)
        map.Insert(keys[i], values[i]);
    return *this;
}

// Writes the entry count, then key, value and mask for each entry, the order in which ReadBlock
// takes them.
KyrWVltBinaryStream& KyrWVltBinaryStream::WriteBlock(const KyrVltKeyValueBlock& block)
{
    int size = block.Size();
    WriteSize(static_cast<uint32_t>(size));
    KyrVltIter<const KyrVltKeyValue> it = block.ConstIterator();
    while (const KyrVltKeyValue* e = it.Next()) {
        if (m_state < 0) return *this;
        WriteKeyString(e->Key());
        WriteAny(e->Value());
        WriteSize(e->Mask());
        --size;
    }
    // Size counted down once per entry, so it must end at 0. If the block said 3 and the iterator
    // gave 2, size would be 1, and a reader would take the bytes that follow for the third entry;
    // the stream is therefore marked as failed.
    if (!VLTASSERT_T(size == 0, "!size")) ReturnFailure(E_INVALIDARG, nullptr);
    return *this;
}

KyrWVltBinaryStream& KyrWVltBinaryStream::ReadBlock(KyrVltKeyValueBlock& block)
{
    uint32_t count = 0;
    if (!ReadCount(count, kMinItemBytes)) return *this;
    KyrVltKeyValueBlock read;
    // Room grows with the items that arrive, never on the count alone.
    if (count > 0) read.Reserve(std::min<uint32_t>(count, 4096));
    for (uint32_t i = 0; i < count; ++i) {
        KyrVltKeyString key;
        KyrVltAny value;
        uint32_t mask = 0;
        ReadKeyString(key);
        if (m_state < 0 || !ReadAnyAt(value, 0)) return *this;
        ReadSize(mask);
        if (m_state < 0) return *this;
        // Bytes that the block refuses (a null key) are bad input, not a
        // broken invariant.
        const HRESULT hr = read.SetValue(key, value, mask);
        if (FAILED(hr)) {
            ReturnFailure(E_FAIL, nullptr);
            return *this;
        }
    }
    // A described block stays described: the entries go to its slots, any
    // value that does not fit to its dynamic entries.
    if (const KyrVltStructDescription* description = block.GetDescription()) {
        if (FAILED(read.SetDescription(description))) {
            ReturnFailure(E_OUTOFMEMORY, nullptr);
            return *this;
        }
    }
    // The one place where the caller's block changes, reached only when all entries were read and
    // accepted.
    block = std::move(read);
    return *this;
}
