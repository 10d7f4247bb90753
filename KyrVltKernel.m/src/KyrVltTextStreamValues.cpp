// Text form of variant values, in the normal and in the JSON mode.
#include "KyrOmy/CORBAAny.h"
#include "KyrOmy/_SEQUENCE_CORBAAny.h"
#include "KyrOmy/_SEQUENCE_octet.h"
#include "KyrVltAny.h"
#include "KyrVltAnyConvert.h"
#include "KyrVltAssert.h"
#include "KyrVltAssocKind.h"
#include "KyrVltKeyString.h"
#include "KyrVltKeyValueBlock.h"
#include "KyrVltScriptNode.h"
#include "KyrVltTextStream.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

// Writes variant values, CORBA values, octet sequences and key-value blocks to a text stream, in a
// normal form or as JSON. The variant operator first separates lists from scalars and then chooses
// a form by extended kind; object kinds go through a text hook, an exception form or a plain cast.
// List elements and block values return to the stream operators, so nested data is written depth
// first. A depth counter kept per thread is shared by these operators and cuts nesting that goes
// too deep.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltTextStreamValues";

namespace {

// Nested lists deeper than this are cut, so that a value built from outside
// input cannot exhaust the stack.
constexpr int kMaxDepth = 200;
// Counts across all streams of the thread, so the separate stream used for exception parameters
// does not restart the count.
thread_local int t_depth = 0;

// Lowers the count on every way out of an operator, including a thrown exception. Copying is
// disabled because each copy would lower the count once more.
struct DepthGuard
{
    DepthGuard() noexcept { ++t_depth; }
    ~DepthGuard() { --t_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

void WriteLongLong(KyrVltTextStream& s, long long v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld", v);
    s << text;
}

// Tries the 64-bit reading, then the 32-bit one, then GetInteger. A 32-bit reading of -1 comes
// back as 4294967295 for vlt_uint and as 65535 for vlt_ushort.
long long IntegerOf(const KyrVltAny& v)
{
    long long w = 0;
    if (v.TryGetInt64(w) == S_OK) return w;
    int i = 0;
    if (v.TryGetInt(i) == S_OK) {
        // An unsigned kind stored in 32 bits reads back unsigned.
        if (v.ExtendedKind() == vlt_uint) return static_cast<unsigned int>(i);
        if (v.ExtendedKind() == vlt_ushort) return static_cast<unsigned short>(i);
        return i;
    }
    return v.GetInteger();
}

// Writes the elements in brackets through the value operator, so an element may itself be a list.
// Get counts from 1. Lists of ten or more elements raise the indent level for their continuation
// lines.
void WriteList(KyrVltTextStream& s, const KyrVltAny& v, int n)
{
    s << "[";
    if (n >= 10) s.Indent(1);
    for (int i = 1; i <= n; ++i) {
        if (i > 1) {
            s << ",";
            // Breaks the line before elements 9, 19, 29 and so on: the first line holds eight
            // elements and later full lines ten.
            if (i % 10 == 9) s << "\n";
        }
        s << v.Get(i);
    }
    if (n >= 10) s.Indent(-1);
    s << "]";
}

// Gathers the octets in one run of memory, as binary needs. An empty vector may give a null
// pointer, which binary accepts as no bytes.
void WriteOctets(KyrVltTextStream& s, const KyrVltAny& v, int n)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<size_t>(n > 0 ? n : 0));
    for (int i = 1; i <= n; ++i)
        bytes.push_back(v.Get(i).GetOctet());
    s.binary(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

KyrVltUTF8String DefaultExceptionName(IUnknown*)
{
    return KyrVltUTF8String("exception");
}
// Atomic, so that the function can be replaced while other threads are writing exceptions.
std::atomic<KyrVltExceptionNameFunction> s_exceptionName{&DefaultExceptionName};

// " name: { a=1, b=2 }" from the object's block, in block order.
void WriteException(KyrVltTextStream& s, IUnknown* object)
{
    const KyrVltUTF8String name = s_exceptionName.load(std::memory_order_acquire)(object);
    const KyrVltKeyValueBlock* block = KyrVltScriptNode::BlockOf(object);
    if (s.IsJsonMode()) {
        // The parameter list is no JSON: the block goes as a JSON object.
        s << "{\"type\":\"exception\",\"name\":";
        s.quote('"', name);
        s << ",\"value\":";
        // The block operator sorts the keys unless kBlockIterationOrder is set, whereas the normal
        // form below keeps block order. A missing block still has to give a JSON value, hence the
        // empty object.
        if (block != nullptr)
            s << *block;
        else
            s << "{}";
        s << "}";
        return;
    }
    s << " " << name;
    KyrVltParameters parameters;
    // The parameters are written to a stream of their own, which takes over the flags so that
    // values get the same number and identifier style. The line-start flag is left out because
    // this text continues a line already begun in s.
    parameters.SetIFlags(s.GetIFlags() & ~KyrVltTextStream::kLineStart);
    if (block != nullptr) {
        for (const KyrVltKeyValue& e : *block)
            parameters.Parameter(e.Key().asChar()) << e.Value();
    }
    s << parameters.end_block();
}

// Tries three forms in order: the text hook of the kind, the exception form, and a cast that shows
// the address.
void WriteObject(KyrVltTextStream& s, const KyrVltAny& v, KyrVltKind k)
{
    KyrVltKindTextHook hook = KyrVltAssocKind::Get(k).TextHook();
    // Only S_OK means that the hook wrote the value; with any other result the forms below are
    // used.
    if (hook != nullptr && hook(s, v, 1) == S_OK) return;
    // A null exception reference has no name or block to show and falls through to the address
    // form.
    if (k == vlt_exception && static_cast<IUnknown*>(v) != nullptr) {
        WriteException(s, static_cast<IUnknown*>(v));
        return;
    }
    const char* label = KyrVlt::GetKindLabel(k);
    const void* p = static_cast<IUnknown*>(v);
    if (s.IsJsonMode()) {
        s << "{\"type\":\"" << (label != nullptr ? label : "") << "\",\"value\":\"";
        s.WritePointer(p);
        s << "\"}";
    } else {
        s << "cast ";
        s.WritePointer(p);
        s << " /* to implement */ as " << (label != nullptr ? label : "");
    }
}

} // namespace

// Null restores the default, so the stored pointer can be called without a check. The previous
// function is returned so that the caller can reinstall it.
KyrVltExceptionNameFunction KyrVltSetExceptionNameFunction(KyrVltExceptionNameFunction function) noexcept
{
    return s_exceptionName.exchange(function != nullptr ? function : &DefaultExceptionName);
}

KyrVltTextStream& operator<<(KyrVltTextStream& s, const KyrVltAny& v)
{
    if (t_depth >= kMaxDepth) {
        s << (s.IsJsonMode() ? "null" : "...");
        return s;
    }
    DepthGuard guard;
    const KyrVltKind base = v.Kind();
    const KyrVltKind k = v.ExtendedKind();
    const int n = v.Size();
    const bool json = s.IsJsonMode();
    // A list of vlt_any is bracketed at any size, other lists only from two elements on: an int
    // list holding 5 prints 5, while 5 and 6 print [5,6]. Octet lists are left to the binary form
    // below.
    if (v.IsList() && (base == vlt_any || (n >= 2 && base != vlt_octet))) {
        WriteList(s, v, n);
        return s;
    }
    // An empty typed list has no scalar form in JSON.
    if (json && v.IsList() && n == 0) {
        // This also takes empty octet lists; in normal mode those go on and print b''.
        s << "[]";
        return s;
    }
    switch (k) {
    case vlt_int:
        // An empty list gives 0 here without asking for element 1.
        s << (n == 1 ? (v.IsList() ? v.Get(1).GetInteger() : v.GetInteger()) : 0);
        return s;
    case vlt_double: {
        double d = 0.0;
        const KyrVltAny one = v.IsList() ? v.Get(1) : v;
        one.TryGetDouble(d);
        s << d;
        return s;
    }
    case vlt_octet:
        // A single octet prints as a decimal number, and the cast to int keeps it from being taken
        // as a character. Any other count uses the binary form.
        if (n == 1)
            s << static_cast<int>((v.IsList() ? v.Get(1) : v).GetOctet());
        else
            WriteOctets(s, v, n);
        return s;
    case vlt_boolean:
        s << ((v.IsList() ? v.Get(1) : v).GetBoolean() ? "true" : "false");
        return s;
    case vlt_string:
        s.quote('"', (v.IsList() ? v.Get(1) : v).GetString());
        return s;
    case vlt_void:
        s << "null";
        return s;
    case vlt_pointer: {
        const void* p = (v.IsList() ? v.Get(1) : v).GetPointer();
        // A bare address is not JSON; it gets the typed object form there.
        if (json) {
            s << "{\"type\":\"pointer\",\"value\":\"";
            s.WritePointer(p);
            s << "\"}";
        } else {
            s.WritePointer(p);
        }
        return s;
    }
    case vlt_int64:
        WriteLongLong(s, IntegerOf(v.IsList() ? v.Get(1) : v));
        return s;
    case vlt_uuid: {
        KyrUuid u;
        (v.IsList() ? v.Get(1) : v).GetUuid(u);
        s << u;
        return s;
    }
    case vlt_time:
    case vlt_short:
    case vlt_ushort:
    case vlt_uint:
        // These kinds carry their label, because a bare number is already the form of vlt_int and
        // vlt_int64.
        s.write_integer(IntegerOf(v.IsList() ? v.Get(1) : v), k);
        return s;
    case vlt_enum: {
        KyrVltKeyString name;
        // GetEnum delivers the number along with the name, but only the name is written.
        int value = 0;
        (v.IsList() ? v.Get(1) : v).GetEnum(name, value);
        if (json) {
            s << "{\"type\":\"enum\",\"value\":";
            s.quote('"', name);
            s << "}";
        } else {
            s << "cast ";
            // The backtick asks for identifier form: a plain name gives "cast red as enum", other
            // names are quoted.
            s.quote('`', name);
            s << " as enum";
        }
        return s;
    }
    case vlt_identifier:
        s.quote('`', (v.IsList() ? v.Get(1) : v).GetIdentifier());
        return s;
    default:
        break;
    }
    // Tests the base kind, so object kinds without a case of their own still get here; k stays the
    // extended kind, which selects the hook and the label.
    if (base == vlt_IUnknown) {
        WriteObject(s, v.IsList() ? v.Get(1) : v, k);
        return s;
    }
    VLTASSERT_T(false, "0");
    return s;
}

KyrVltTextStream& operator<<(KyrVltTextStream& s, const _SEQUENCE_octet& bytes)
{
    const int n = bytes.length();
    std::vector<unsigned char> copy;
    copy.reserve(static_cast<size_t>(n > 0 ? n : 0));
    // Unlike Get on a variant, the sequence counts from 0.
    for (int i = 0; i < n; ++i)
        copy.push_back(bytes[i]);
    s.binary(copy.data(), static_cast<unsigned int>(copy.size()));
    return s;
}

KyrVltTextStream& operator<<(KyrVltTextStream& s, const CORBAAny& a)
{
    if (t_depth >= kMaxDepth) {
        s << (s.IsJsonMode() ? "null" : "...");
        return s;
    }
    DepthGuard guard;
    // May be null. The cases that read it then write 0, an empty string, an empty list or empty
    // binary data.
    const void* p = a.value();
    switch (a.type()) {
    case CORBAAny::tk_null:
    case CORBAAny::tk_short:
    case CORBAAny::tk_long:
    case CORBAAny::tk_ushort:
    case CORBAAny::tk_ulong:
    case CORBAAny::tk_boolean: {
        // These codes go through a variant, so they print just as the same value held in a
        // KyrVltAny would.
        KyrVltAny v;
        v << a;
        s << v;
        return s;
    }
    case CORBAAny::tk_double:
        s << (p != nullptr ? *static_cast<const double*>(p) : 0.0);
        return s;
    case CORBAAny::tk_octet:
        // Written with its kind label, whereas a single octet in a KyrVltAny prints as a bare
        // number.
        s.write_integer(p != nullptr ? *static_cast<const unsigned char*>(p) : 0, vlt_octet);
        return s;
    case CORBAAny::tk_string:
        s.quote('"', p != nullptr ? static_cast<const char*>(p) : "");
        return s;
    case CORBAAny::tk_anyseq: {
        s << "[";
        if (p != nullptr) {
            const _SEQUENCE_CORBAAny& seq = *static_cast<const _SEQUENCE_CORBAAny*>(p);
            for (int i = 0; i < seq.length(); ++i) {
                if (i > 0) s << ",";
                s << seq[i];
            }
        }
        s << "]";
        return s;
    }
    case CORBAAny::tk_octetseq:
        if (p != nullptr)
            s << *static_cast<const _SEQUENCE_octet*>(p);
        else
            s.binary(nullptr, 0);
        return s;
    case CORBAAny::tk_wstring:
        // "u" before a string is no JSON; there the text stands alone.
        if (!s.IsJsonMode()) s << "u";
        s.quote('"', p != nullptr ? static_cast<const char*>(p) : "");
        return s;
    default:
        // No JSON form exists for these codes.
        s << (s.IsJsonMode() ? "null" : "##__not_implemented__");
        return s;
    }
}

KyrVltTextStream& operator<<(KyrVltTextStream& s, const KyrVltKeyValueBlock& block)
{
    if (t_depth >= kMaxDepth) {
        s << (s.IsJsonMode() ? "null" : "...");
        return s;
    }
    DepthGuard guard;
    // Copies: a described block's iterator rewrites one record at each step.
    std::vector<KyrVltKeyValue> copies;
    copies.reserve(static_cast<size_t>(block.Size()));
    for (const KyrVltKeyValue& e : block)
        copies.push_back(e);
    // Sorting moves pointers instead of whole records. They point into copies, which must not
    // change size from here on.
    std::vector<const KyrVltKeyValue*> entries;
    entries.reserve(copies.size());
    for (const KyrVltKeyValue& e : copies)
        entries.push_back(&e);
    if ((s.GetIFlags() & KyrVltTextStream::kBlockIterationOrder) == 0) {
        // Sorted by key text; of keys with the same text (from two root
        // namespaces) the first in iteration order stays, as a map keeps it.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const KyrVltKeyValue* a, const KyrVltKeyValue* b) {
                             return KyrVltKeyString::StrCompare(a->Key(), b->Key()) < 0;
                         });
        // The unique step removes only neighbours, so it depends on the sort above, and the stable
        // sort decides which entry comes first. Keys b, a, b print as a, b with the value of the
        // first b. With kBlockIterationOrder all three are printed.
        entries.erase(std::unique(entries.begin(), entries.end(),
                                  [](const KyrVltKeyValue* a, const KyrVltKeyValue* b) {
                                      return KyrVltKeyString::StrCompare(a->Key(), b->Key()) == 0;
                                  }),
                      entries.end());
    }
    s << "{";
    bool first = true;
    for (const KyrVltKeyValue* e : entries) {
        if (!first) s << ",";
        first = false;
        // Keys get double quotes in both modes, and values return to the variant operator, so a
        // block looks like {"a":1,"b":2}.
        s.quote('"', e->Key());
        s << ":" << e->Value();
    }
    s << "}";
    return s;
}
