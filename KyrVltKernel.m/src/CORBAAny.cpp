// CORBAAny: type codes, value boxes, insertion, extraction, equality and the
// conversions with object lists.
#include "KyrOmy/CORBAAny.h"

#include "../LocalInterfaces/KyrVltBoundedRelease.h"

#include "KyrBaseUnknown.h"
#include "KyrListVal.h"
#include "KyrOmy/_SEQUENCE_CORBAAny.h"
#include "KyrOmy/_SEQUENCE_octet.h"
#include "KyrUnicodeString.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

// A shared, immutable value of an any. Anys on different threads may share a
// box (containers copy them), hence the atomic count.
class CORBAAnyBox
{
public:
    // The box type cannot be queried: each request is refused, and the caller's pointer is nulled
    // first so that it never keeps a stale value.
    virtual HRESULT QueryInterface(const IID&, void** object) noexcept
    {
        if (object) *object = nullptr;
        return E_NOTIMPL;
    }
    // Relaxed order is enough because the caller already reaches the box through a live reference,
    // so the count cannot fall to zero meanwhile.
    virtual ULONG AddRef() noexcept { return m_cRef.fetch_add(1, std::memory_order_relaxed) + 1; }
    virtual ULONG Release() noexcept
    {
        // The acquire-release order makes what other threads did with the box visible to the
        // thread that drops the last reference, before it destroys the box. The count is kept in a
        // local because the box may be gone when the function returns.
        ULONG count = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0) Destroy();
        return count;
    }
    // The last Release reaches the concrete box type through this virtual call, since the base
    // destructor is not virtual. A new box type must free here whatever it owns and then itself.
    virtual void Destroy() noexcept = 0;

protected:
    // A new box starts with its creator's reference. Content::Box passes that reference on to the
    // any without a further AddRef, so one Release frees a box that was never shared.
    CORBAAnyBox() noexcept : m_cRef(1) {}
    ~CORBAAnyBox() = default;

private:
    std::atomic<uint32_t> m_cRef;
};

template <class T> class CORBAAnyValueBox final : public CORBAAnyBox
{
public:
    explicit CORBAAnyValueBox(const T& value) noexcept : m_value(value) {}
    void Destroy() noexcept override { delete this; }

    const T m_value;
};

// Owns a strdup'ed text, freed with free.
class CORBAAnyTextBox final : public CORBAAnyBox
{
public:
    explicit CORBAAnyTextBox(char* text) noexcept : m_text(text) {}
    void Destroy() noexcept override
    {
        std::free(m_text);
        delete this;
    }

    char* const m_text;
};

// Codes whose pointer is owned: a box, or an object (code 10).
constexpr bool IsOwned(unsigned int code) noexcept
{
    // This is a range test, so it depends on the order of the type codes: a code placed between
    // tk_objref and tk_wstring would be released as a box by ReleaseOwned.
    return code == CORBAAny::tk_double || (code >= CORBAAny::tk_objref && code <= CORBAAny::tk_wstring);
}
constexpr bool IsInline(unsigned int code) noexcept
{
    // For these codes the value lies in the any itself, so copying the value field is a complete
    // copy and there is nothing to release.
    return (code >= CORBAAny::tk_short && code <= CORBAAny::tk_ulong) ||
           (code >= CORBAAny::tk_boolean && code <= CORBAAny::tk_octet);
}

inline CORBAAnyBox* AsBox(void* p) noexcept
{
    // The pointer must have been a CORBAAnyBox* when it became a void*, which is why the Make
    // functions convert to the base before they return. Objects (tk_objref) must go through
    // AsObject instead.
    return static_cast<CORBAAnyBox*>(p);
}
template <class T> inline const T& Boxed(void* p) noexcept
{
    // The code stored in the any is the only record of the box's type. Callers must check that
    // code, and that the pointer is not null, before they unbox.
    return static_cast<const CORBAAnyValueBox<T>*>(AsBox(p))->m_value;
}
inline const char* BoxedText(void* p) noexcept
{
    return static_cast<const CORBAAnyTextBox*>(AsBox(p))->m_text;
}
inline KyrBaseUnknown* AsObject(void* p) noexcept
{
    return static_cast<KyrBaseUnknown*>(p);
}

inline int CapacityOf(const sequence& s) noexcept
{
    // A negative capacity counts as 0, so that a source reporting -1 matches a copy reporting 0.
    return s.max() < 0 ? 0 : s.max();
}

// A box holding a copy of value, or null when it cannot be made.
template <class T> void* MakeBox(const T& value) noexcept
{
    CORBAAnyBox* box = new (std::nothrow) CORBAAnyValueBox<T>(value);
    return box;
}
// A sequence copy that did not get its buffer counts as a failed box.
template <class S> void* MakeSequenceBox(const S& s) noexcept
{
    CORBAAnyValueBox<S>* box = new (std::nothrow) CORBAAnyValueBox<S>(s);
    // The sequence's copy constructor has no result to test, so a failed allocation is found by
    // comparing capacities: with a source capacity of 8, a copy that reports 0 is destroyed and
    // null is returned.
    if (box && box->m_value.max() != CapacityOf(s)) {
        box->Destroy();
        return nullptr;
    }
    return static_cast<CORBAAnyBox*>(box);
}
void* MakeTextBox(const char* text) noexcept
{
    char* copy = strdup(text);
    if (!copy) return nullptr;
    CORBAAnyBox* box = new (std::nothrow) CORBAAnyTextBox(copy);
    // The text box takes over the copied text only once it exists; without a box the copy is still
    // owned here and must be freed.
    if (!box) std::free(copy);
    return box;
}

void ReleaseOwned(uint64_t pointer, uint64_t code) noexcept
{
    // The parameters are plain 64-bit integers so that this function has the form
    // KyrVltReleaseBounded accepts; the code decides whether the pointer is an object or a box.
    void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(pointer));
    if (code == CORBAAny::tk_objref)
        AsObject(p)->Release();
    else
        AsBox(p)->Release();
}

// The sequence an any holds, or null.
inline const _SEQUENCE_CORBAAny* HeldSequence(const CORBAAny& a) noexcept
{
    return a.type() == CORBAAny::tk_anyseq ? static_cast<const _SEQUENCE_CORBAAny*>(a.value()) : nullptr;
}

inline const KyrUnicodeString& AsUnicode(const void* p) noexcept
{
    return *static_cast<const KyrUnicodeString*>(p);
}

} // namespace

// The state an insertion builds before it is taken over.
struct CORBAAny::Content
{
    Value value;
    unsigned char flag;
    TCKind code;

    // A code with flag 0 means a typed any without a value. The pointer is nulled because several
    // readers test the pointer and not the flag.
    static Content Empty(TCKind code = tk_null) noexcept
    {
        Content c;
        c.value.m_ptr = nullptr;
        c.flag = 0;
        c.code = code;
        return c;
    }
    static Content Short(TCKind code, int16_t v) noexcept
    {
        Content c = Empty(code);
        c.value.m_short = v;
        c.flag = 1;
        return c;
    }
    static Content Long(TCKind code, int32_t v) noexcept
    {
        Content c = Empty(code);
        c.value.m_long = v;
        c.flag = 1;
        return c;
    }
    static Content Byte(TCKind code, uint8_t v) noexcept
    {
        Content c = Empty(code);
        c.value.m_byte = v;
        c.flag = 1;
        return c;
    }
    // A failed box leaves the any empty.
    static Content Box(TCKind code, void* box) noexcept
    {
        if (!box) return Empty();
        Content c = Empty(code);
        c.value.m_ptr = box;
        c.flag = 1;
        return c;
    }
    static Content Object(const KyrBaseUnknown* object) noexcept
    {
        Content c = Empty(tk_objref);
        // A null object still gives a tk_objref any, with flag 0. Extracting an object from it
        // therefore succeeds and yields null. A held object gets its own reference, which
        // ReleaseData gives back.
        if (object) {
            KyrBaseUnknown* held = const_cast<KyrBaseUnknown*>(object);
            held->AddRef();
            c.value.m_ptr = held;
            c.flag = 1;
        }
        return c;
    }
    static Content Text(const char* text) noexcept
    {
        // Null text gives a fully empty any (tk_null), unlike replace with tk_string and a null
        // value, which keeps the code.
        if (!text) return Empty();
        return Box(tk_string, MakeTextBox(text));
    }
};

// --- life ----------------------------------------------------------------

CORBAAny::CORBAAny(const CORBAAny& other) noexcept : CORBAAny()
{
    *this << other;
}
// The converting constructors first delegate to the default one because the insertion ends in
// Adopt, which releases the old content and so needs initialized fields.
CORBAAny::CORBAAny(short v) noexcept : CORBAAny()
{
    *this << v;
}
CORBAAny::CORBAAny(unsigned short v) noexcept : CORBAAny()
{
    *this << v;
}
CORBAAny::CORBAAny(int v) noexcept : CORBAAny()
{
    *this << v;
}
CORBAAny::CORBAAny(unsigned int v) noexcept : CORBAAny()
{
    *this << v;
}
CORBAAny::CORBAAny(double v) noexcept : CORBAAny()
{
    *this << v;
}
CORBAAny::CORBAAny(const KyrBaseUnknown* object) noexcept : CORBAAny()
{
    *this << object;
}
CORBAAny::CORBAAny(const char* text) noexcept : CORBAAny()
{
    *this << text;
}
CORBAAny::CORBAAny(const KyrUnicodeString& text) noexcept : CORBAAny()
{
    *this << text;
}
CORBAAny::CORBAAny(TCKind code, const void* value, unsigned char release) noexcept : CORBAAny()
{
    // A null value sets the type code alone, since there is nothing to copy.
    if (value)
        replace(code, value, release);
    else
        m_code = code;
}

CORBAAny::~CORBAAny()
{
    ReleaseData();
}

CORBAAny& CORBAAny::operator=(const CORBAAny& other) noexcept
{
    *this << other;
    return *this;
}

void CORBAAny::ReleaseData() noexcept
{
    void* p = m_value.m_ptr;
    // All three conditions are needed: an inline number shares its storage with the pointer, so a
    // nonzero pointer alone does not show that something is owned.
    bool owned = m_flag && p && IsOwned(m_code);
    TCKind code = m_code;
    // The any is emptied before the release, because releasing an object can run other code, which
    // must not find the old pointer here and release it twice.
    m_value.m_ptr = nullptr;
    m_flag = 0;
    m_code = tk_null;
    if (!owned) return;
    // Sequences and objects may hold anys again: their release is bounded.
    if (code == tk_objref || code == tk_anyseq)
        KyrVltReleaseBounded(&ReleaseOwned, reinterpret_cast<uintptr_t>(p), code);
    else
        ReleaseOwned(reinterpret_cast<uintptr_t>(p), code);
}

void CORBAAny::Adopt(const Content& content) noexcept
{
    // The new content must already hold its own references or copies when it arrives here. The
    // release may destroy the very source it was taken from, for example when an item of the held
    // sequence is inserted into the any that holds it.
    ReleaseData();
    m_value = content.value;
    m_flag = content.flag;
    m_code = content.code;
}

// --- insertion -----------------------------------------------------------

void CORBAAny::operator<<(short v) noexcept
{
    Adopt(Content::Short(tk_short, v));
}
void CORBAAny::operator<<(unsigned short v) noexcept
{
    // The bits are kept in the signed field: 65535 is stored as -1, and the unsigned extraction
    // casts it back to 65535.
    Adopt(Content::Short(tk_ushort, static_cast<int16_t>(v)));
}
void CORBAAny::operator<<(int v) noexcept
{
    Adopt(Content::Long(tk_long, v));
}
void CORBAAny::operator<<(unsigned int v) noexcept
{
    Adopt(Content::Long(tk_ulong, static_cast<int32_t>(v)));
}
void CORBAAny::operator<<(double v) noexcept
{
    // A double does not count as an inline value but gets a box, so this insertion can fail for
    // lack of memory and then leaves the any empty with code tk_null.
    Adopt(Content::Box(tk_double, MakeBox(v)));
}
void CORBAAny::operator<<(from_boolean v) noexcept
{
    Adopt(Content::Byte(tk_boolean, v.val));
}
void CORBAAny::operator<<(from_char v) noexcept
{
    Adopt(Content::Byte(tk_char, v.val));
}
void CORBAAny::operator<<(from_octet v) noexcept
{
    Adopt(Content::Byte(tk_octet, v.val));
}
void CORBAAny::operator<<(const char* text) noexcept
{
    Adopt(Content::Text(text));
}
void CORBAAny::operator<<(const KyrBaseUnknown* object) noexcept
{
    Adopt(Content::Object(object));
}
void CORBAAny::operator<<(const KyrUnicodeString& text) noexcept
{
    Adopt(Content::Box(tk_wstring, MakeBox(text)));
}
void CORBAAny::operator<<(const _SEQUENCE_CORBAAny& s) noexcept
{
    Adopt(Content::Box(tk_anyseq, MakeSequenceBox(s)));
}
void CORBAAny::operator<<(const _SEQUENCE_octet& s) noexcept
{
    Adopt(Content::Box(tk_octetseq, MakeSequenceBox(s)));
}

void CORBAAny::operator<<(const CORBAAny& other) noexcept
{
    if (&other == this) return;
    Content c = Content::Empty(other.m_code);
    c.flag = other.m_flag;
    if (c.flag) {
        if (IsOwned(c.code)) {
            void* p = other.m_value.m_ptr;
            if (!p) {
                c = Content::Empty();
            } else {
                // Copying an any shares the box or object and only adds a reference. That works
                // for boxes because their contents never change after construction; a replaced
                // value gets a new box.
                if (c.code == tk_objref)
                    AsObject(p)->AddRef();
                else
                    AsBox(p)->AddRef();
                c.value.m_ptr = p;
            }
        } else {
            // Inline values, and unowned pointers: a copy equals its source.
            c.value = other.m_value;
        }
    }
    Adopt(c);
}

// --- replace -------------------------------------------------------------

void CORBAAny::replace(TCKind code, const void* value, unsigned char /*release: always copied*/) noexcept
{
    // A null value clears the content but keeps the requested code, so a later type() still
    // reports it.
    if (!value) {
        Adopt(Content::Empty(code));
        return;
    }
    switch (code) {
    case tk_short:
    case tk_ushort: {
        int16_t v;
        // The bytes are copied because the caller's untyped pointer need not be aligned for the
        // number. One case serves both signs, as the code travels along unchanged.
        std::memcpy(&v, value, sizeof v);
        Adopt(Content::Short(code, v));
        break;
    }
    case tk_long:
    case tk_ulong: {
        int32_t v;
        std::memcpy(&v, value, sizeof v);
        Adopt(Content::Long(code, v));
        break;
    }
    case tk_boolean:
    case tk_char:
    case tk_octet:
        Adopt(Content::Byte(code, *static_cast<const uint8_t*>(value)));
        break;
    case tk_double: {
        double v;
        std::memcpy(&v, value, sizeof v);
        Adopt(Content::Box(tk_double, MakeBox(v)));
        break;
    }
    case tk_objref:
        Adopt(Content::Object(static_cast<const KyrBaseUnknown*>(value)));
        break;
    case tk_string:
        Adopt(Content::Text(static_cast<const char*>(value)));
        break;
    case tk_anyseq:
        Adopt(Content::Box(tk_anyseq, MakeSequenceBox(*static_cast<const _SEQUENCE_CORBAAny*>(value))));
        break;
    case tk_octetseq:
        Adopt(Content::Box(tk_octetseq, MakeSequenceBox(*static_cast<const _SEQUENCE_octet*>(value))));
        break;
    case tk_wstring:
        // For this code the value must point to a KyrUnicodeString object, not to characters.
        Adopt(Content::Box(tk_wstring, MakeBox(AsUnicode(value))));
        break;
    default: {
        // Codes 0, 1 and above 14: the pointer itself, not owned.
        Content c = Content::Empty(code);
        c.value.m_ptr = const_cast<void*>(value);
        // Copies of such an any carry the same pointer, and ReleaseData leaves it alone because
        // IsOwned is false for these codes. The caller must keep the target alive as long as it is
        // used.
        c.flag = 1;
        Adopt(c);
        break;
    }
    }
}

// --- extraction ----------------------------------------------------------

unsigned char CORBAAny::operator>>(short& v) const noexcept
{
    // Either sign of the same width writes v, but only the exact code returns 1. An any holding
    // the unsigned short 65535 sets v to -1 and returns 0, so a result of 0 does not mean that v
    // is untouched. The three extractions below follow the same rule.
    if (m_code != tk_short && m_code != tk_ushort) return 0;
    v = m_value.m_short;
    return m_code == tk_short;
}
unsigned char CORBAAny::operator>>(unsigned short& v) const noexcept
{
    if (m_code != tk_short && m_code != tk_ushort) return 0;
    v = static_cast<unsigned short>(m_value.m_short);
    return m_code == tk_ushort;
}
unsigned char CORBAAny::operator>>(int& v) const noexcept
{
    if (m_code != tk_long && m_code != tk_ulong) return 0;
    v = m_value.m_long;
    return m_code == tk_long;
}
unsigned char CORBAAny::operator>>(unsigned int& v) const noexcept
{
    if (m_code != tk_long && m_code != tk_ulong) return 0;
    v = static_cast<unsigned int>(m_value.m_long);
    return m_code == tk_ulong;
}
unsigned char CORBAAny::operator>>(double& v) const noexcept
{
    // The pointer is null when the any has the code without a value, as after replace(tk_double,
    // nullptr).
    if (m_code != tk_double || !m_value.m_ptr) return 0;
    v = Boxed<double>(m_value.m_ptr);
    return 1;
}
unsigned char CORBAAny::operator>>(char*& text) const noexcept
{
    const char* source = nullptr;
    if (m_code == tk_string && m_value.m_ptr)
        source = BoxedText(m_value.m_ptr);
    else if (m_code == tk_wstring && m_value.m_ptr)
        source = Boxed<KyrUnicodeString>(m_value.m_ptr).ConvertToChar();
    if (!source) return 0;
    // The caller receives its own strdup'ed copy and must release it with free. On any failure
    // text is left as it was.
    char* copy = strdup(source);
    if (!copy) return 0;
    text = copy;
    return 1;
}
unsigned char CORBAAny::operator>>(KyrBaseUnknown*& object) const noexcept
{
    if (m_code != tk_objref) return 0;
    KyrBaseUnknown* o = AsObject(m_value.m_ptr);
    // The caller receives a reference of its own and must release it. The conversion operator to
    // const KyrBaseUnknown* adds none.
    if (o) o->AddRef();
    object = o;
    return 1;
}
unsigned char CORBAAny::operator>>(to_boolean v) const noexcept
{
    if (m_code != tk_boolean) return 0;
    v.ref = m_value.m_byte;
    return 1;
}
unsigned char CORBAAny::operator>>(to_char v) const noexcept
{
    if (m_code != tk_char) return 0;
    v.ref = m_value.m_byte;
    return 1;
}
unsigned char CORBAAny::operator>>(to_octet v) const noexcept
{
    if (m_code != tk_octet) return 0;
    v.ref = m_value.m_byte;
    return 1;
}
unsigned char CORBAAny::operator>>(KyrUnicodeString& text) const noexcept
{
    if (!m_value.m_ptr) return 0;
    if (m_code == tk_string) {
        text = KyrUnicodeString(BoxedText(m_value.m_ptr));
        return 1;
    }
    if (m_code == tk_wstring) {
        text = Boxed<KyrUnicodeString>(m_value.m_ptr);
        return 1;
    }
    return 0;
}
unsigned char CORBAAny::operator>>(_SEQUENCE_CORBAAny& s) const noexcept
{
    if (m_code != tk_anyseq || !m_value.m_ptr) return 0;
    const _SEQUENCE_CORBAAny& held = Boxed<_SEQUENCE_CORBAAny>(m_value.m_ptr);
    s = held;
    // The assignment has no result to test, so success is judged by capacity as in
    // MakeSequenceBox. When this returns 0 here, s has already been assigned to and its old
    // content should not be relied on.
    return s.max() == CapacityOf(held);
}
unsigned char CORBAAny::operator>>(_SEQUENCE_octet& s) const noexcept
{
    if (m_code != tk_octetseq || !m_value.m_ptr) return 0;
    const _SEQUENCE_octet& held = Boxed<_SEQUENCE_octet>(m_value.m_ptr);
    s = held;
    return s.max() == CapacityOf(held);
}
unsigned char CORBAAny::operator>>(CORBAAny&) const noexcept
{
    return 1;
}

// --- reading -------------------------------------------------------------

unsigned char CORBAAny::operator==(const CORBAAny& other) const noexcept
{
    if (m_code != other.m_code || m_flag != other.m_flag) return 0;
    // Without a value, equal codes are enough. For codes above tk_last the stored pointers are not
    // compared, so two such anys with the same code and flag are equal.
    if (!m_flag || m_code == tk_null || m_code > tk_last) return 1;
    void* a = m_value.m_ptr;
    void* b = other.m_value.m_ptr;
    switch (m_code) {
    case tk_short:
    case tk_ushort:
        return m_value.m_short == other.m_value.m_short;
    case tk_long:
    case tk_ulong:
        return m_value.m_long == other.m_value.m_long;
    case tk_boolean:
    case tk_char:
    case tk_octet:
        return m_value.m_byte == other.m_value.m_byte;
    case tk_opaque:
        return a == b;
    default:
        break;
    }
    // The cases below follow both pointers, so a null on either side is settled here: equal only
    // when both are null.
    if (!a || !b) return a == b;
    switch (m_code) {
    case tk_double:
        // There is no shortcut for a shared box: a NaN must be unequal to itself even when both
        // anys hold the same box.
        return Boxed<double>(a) == Boxed<double>(b);
    case tk_objref:
        return a == b || AsObject(a)->IsEqual(AsObject(b)) != 0;
    case tk_string:
        return std::strcmp(BoxedText(a), BoxedText(b)) == 0;
    case tk_anyseq:
        return Boxed<_SEQUENCE_CORBAAny>(a) == Boxed<_SEQUENCE_CORBAAny>(b);
    case tk_octetseq:
        // Octets always equal themselves, so one shared box settles the answer without reading the
        // bytes.
        return a == b || Boxed<_SEQUENCE_octet>(a) == Boxed<_SEQUENCE_octet>(b);
    case tk_wstring:
        return Boxed<KyrUnicodeString>(a) == Boxed<KyrUnicodeString>(b);
    default:
        return 1;
    }
}

// Item by item with an explicit stack of the sequences entered, so that
// nesting of any depth compares without recursion. No shortcut for a sequence
// met twice: a NaN inside is unequal to itself. A stack that cannot grow
// answers "not equal".
int operator==(const _SEQUENCE_CORBAAny& a, const _SEQUENCE_CORBAAny& b) noexcept
{
    struct Level
    {
        const _SEQUENCE_CORBAAny* a;
        const _SEQUENCE_CORBAAny* b;
        int next;
    };
    std::vector<Level> entered;
    Level at{&a, &b, 0};
    if (a.length() != b.length()) return 0;
    for (;;) {
        // A finished level returns to the one that entered it. For [[1], 2] against an equal
        // sequence, the outer level is saved, the 1 is compared inside, the outer level is
        // restored, and the 2 is compared before the empty stack gives 1.
        if (at.next == at.a->length()) {
            if (entered.empty()) return 1;
            at = entered.back();
            entered.pop_back();
            continue;
        }
        const CORBAAny& x = (*at.a)[at.next];
        const CORBAAny& y = (*at.b)[at.next];
        // The index moves on before the level can be saved, so that a restored level continues
        // after the nested sequence instead of entering it again.
        ++at.next;
        const _SEQUENCE_CORBAAny* sx = HeldSequence(x);
        const _SEQUENCE_CORBAAny* sy = HeldSequence(y);
        if (sx == nullptr || sy == nullptr) {
            // At most one side holds a sequence here: no recursion.
            if (!(x == y)) return 0;
            continue;
        }
        // Lengths are compared before a level is entered, because the loop takes its end from the
        // first side only and indexes both.
        if (sx->length() != sy->length()) return 0;
        // An exception from the growing stack must be caught here, as leaving a noexcept function
        // would end the program.
        try {
            entered.push_back(at);
        } catch (...) {
            return 0;
        }
        at = Level{sx, sy, 0};
    }
}

CORBAAny::operator const KyrBaseUnknown*() const noexcept
{
    return m_code == tk_objref ? AsObject(m_value.m_ptr) : nullptr;
}

const void* CORBAAny::value() const noexcept
{
    if (!m_flag || m_code == tk_null) return nullptr;
    // The address lies inside this any, so it is valid only until the any is changed or destroyed.
    if (IsInline(m_code)) return &m_value;
    void* p = m_value.m_ptr;
    if (!p) return nullptr;
    switch (m_code) {
    case tk_double:
        // The address lies inside the box, which copies of this any may share, so nothing may be
        // written through it.
        return &Boxed<double>(p);
    case tk_objref:
        return p;
    case tk_string:
        return BoxedText(p);
    case tk_anyseq:
        return &Boxed<_SEQUENCE_CORBAAny>(p);
    case tk_octetseq:
        return &Boxed<_SEQUENCE_octet>(p);
    case tk_wstring:
        return Boxed<KyrUnicodeString>(p).ConvertToChar();
    default:
        return nullptr;
    }
}

// --- object lists --------------------------------------------------------

void operator<<(KyrListValKyrBaseUnknown_var& list, const CORBAAny& a) noexcept
{
    // Any other type leaves the list untouched, whereas a sequence code without a value is treated
    // below as an empty sequence.
    if (a.type() != CORBAAny::tk_anyseq) return;
    if (const void* held = a.value()) {
        list << *static_cast<const _SEQUENCE_CORBAAny*>(held);
    } else {
        _SEQUENCE_CORBAAny empty;
        list << empty;
    }
}

void operator<<(KyrListValKyrBaseUnknown_var& list, const _SEQUENCE_CORBAAny& s) noexcept
{
    int n = s.length();
    // All items are checked before anything is built: with two objects followed by a number, the
    // list stays as it was. Null objects pass, since they keep the code tk_objref.
    for (int i = 0; i < n; ++i)
        if (s[i].type() != CORBAAny::tk_objref) return;
    // Built aside, so that a short memory leaves the list as it was.
    KyrListValKyrBaseUnknown_var built;
    if (built.Reserve(n) < 0) return;
    for (int i = 0; i < n; ++i) {
        const KyrBaseUnknown* object = s[i];
        if (built.Append(KyrBaseUnknown_var(const_cast<KyrBaseUnknown*>(object))) < 0) return;
    }
    list = std::move(built);
}

void operator<<(CORBAAny& a, const KyrListValKyrBaseUnknown_var& list) noexcept
{
    int n = list.Size();
    _SEQUENCE_CORBAAny s(n);
    // A smaller capacity than requested means that the buffer was not obtained. The any is then
    // emptied, so that it does not keep a value from before the call.
    if (s.max() < n) {
        a = CORBAAny();
        return;
    }
    s.length(n);
    // The list counts from 1 and the sequence from 0: with n = 2, s[0] takes list[1] and s[1]
    // takes list[2]. The cast selects the object insertion, which gives null entries the code
    // tk_objref too, so the sequence can be turned back into a list.
    for (int i = 0; i < n; ++i)
        s[i] << static_cast<const KyrBaseUnknown*>(list[i + 1].Get());
    // The insertion boxes a copy of s, so it can still fail after s was filled; the any is then
    // empty.
    a << s;
}
