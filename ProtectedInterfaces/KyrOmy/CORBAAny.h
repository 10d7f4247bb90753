// A small self-describing value in the CORBA style: a type code, an inline
// value or a pointer, and a flag that says whether a value is held.
//
// Numbers, booleans, characters and octets are held inline; doubles, texts and
// sequences in a shared, immutable value box (copies share it; its count is
// atomic); objects as one counted reference. A code above 14 stored through
// replace behaves like tk_opaque: an unowned pointer. The any holds no pointer
// into itself, so containers may move it with memmove.
//
// Every insertion builds its new content before it lets the old one go, so a
// value taken from the any itself (value(), an element of its own sequence)
// may be stored back into it. When a box cannot be made, the any is left empty.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltCollecManager.h"

#include <cstdint>

class KyrBaseUnknown;
class KyrUnicodeString;
class KyrListValKyrBaseUnknown_var;
class _SEQUENCE_CORBAAny;
class _SEQUENCE_octet;

class CORBAAny
{
public:
    // The type codes. Only 0 to 14 have a meaning; the numbers are also those
    // of the binary and text forms.
    enum TCKind : unsigned int {
        tk_null = 0,      // nothing
        tk_opaque = 1,    // an unowned pointer, set only through replace
        tk_short = 2,     // int16_t, inline
        tk_long = 3,      // int32_t, inline
        tk_ushort = 4,    // uint16_t, inline
        tk_ulong = 5,     // uint32_t, inline
        tk_double = 6,    // boxed
        tk_boolean = 7,   // one byte, inline
        tk_char = 8,      // one byte, inline
        tk_octet = 9,     // one byte, inline
        tk_objref = 10,   // KyrBaseUnknown*, one reference held
        tk_string = 11,   // 8-bit text, boxed private copy
        tk_anyseq = 12,   // _SEQUENCE_CORBAAny, boxed copy
        tk_octetseq = 13, // _SEQUENCE_octet, boxed copy
        tk_wstring = 14,  // KyrUnicodeString, boxed copy
        tk_last = tk_wstring
    };

    // The single-byte kinds go only through these wrappers.
    struct from_boolean
    {
        explicit from_boolean(unsigned char v) noexcept : val(v) {}
        unsigned char val;
    };
    struct from_char
    {
        explicit from_char(unsigned char v) noexcept : val(v) {}
        unsigned char val;
    };
    struct from_octet
    {
        explicit from_octet(unsigned char v) noexcept : val(v) {}
        unsigned char val;
    };
    struct to_boolean
    {
        explicit to_boolean(unsigned char& r) noexcept : ref(r) {}
        unsigned char& ref;
    };
    struct to_char
    {
        explicit to_char(unsigned char& r) noexcept : ref(r) {}
        unsigned char& ref;
    };
    struct to_octet
    {
        explicit to_octet(unsigned char& r) noexcept : ref(r) {}
        unsigned char& ref;
    };

    // Empty: code 0, flag clear.
    CORBAAny() noexcept : m_flag(0), m_code(tk_null) { m_value.m_ptr = nullptr; }
    CORBAAny(const CORBAAny& other) noexcept;
    CORBAAny(short v) noexcept;
    CORBAAny(unsigned short v) noexcept;
    CORBAAny(int v) noexcept;
    CORBAAny(unsigned int v) noexcept;
    CORBAAny(double v) noexcept;
    // Code 10; a null object leaves the flag clear.
    CORBAAny(const KyrBaseUnknown* object) noexcept;
    // A null text gives the empty any.
    CORBAAny(const char* text) noexcept;
    CORBAAny(const KyrUnicodeString& text) noexcept;
    // A null value gives code `code` with the flag clear; otherwise as replace.
    CORBAAny(TCKind code, const void* value, unsigned char release) noexcept;
    ~CORBAAny();

    CORBAAny& operator=(const CORBAAny& other) noexcept;

    // Insertion: each form replaces the content.
    void operator<<(short v) noexcept;
    void operator<<(unsigned short v) noexcept;
    void operator<<(int v) noexcept;
    void operator<<(unsigned int v) noexcept;
    void operator<<(double v) noexcept;
    void operator<<(from_boolean v) noexcept;
    void operator<<(from_char v) noexcept;
    void operator<<(from_octet v) noexcept;
    void operator<<(const char* text) noexcept;
    void operator<<(const KyrBaseUnknown* object) noexcept;
    void operator<<(const KyrUnicodeString& text) noexcept;
    void operator<<(const _SEQUENCE_CORBAAny& s) noexcept;
    void operator<<(const _SEQUENCE_octet& s) noexcept;
    // Shares the other's box or object; the same any is left as it is.
    void operator<<(const CORBAAny& other) noexcept;

    // Extraction: 1 when the target was read as its own type, else 0. A
    // signed/unsigned mismatch of the same width writes the value and answers 0.
    unsigned char operator>>(short& v) const noexcept;
    unsigned char operator>>(unsigned short& v) const noexcept;
    unsigned char operator>>(int& v) const noexcept;
    unsigned char operator>>(unsigned int& v) const noexcept;
    unsigned char operator>>(double& v) const noexcept;
    // A new duplicate of the text (codes 11 and 14), freed by the caller with free.
    unsigned char operator>>(char*& text) const noexcept;
    // Code 10: the object, with a reference added for the caller when not null.
    unsigned char operator>>(KyrBaseUnknown*& object) const noexcept;
    unsigned char operator>>(to_boolean v) const noexcept;
    unsigned char operator>>(to_char v) const noexcept;
    unsigned char operator>>(to_octet v) const noexcept;
    unsigned char operator>>(KyrUnicodeString& text) const noexcept;
    unsigned char operator>>(_SEQUENCE_CORBAAny& s) const noexcept;
    unsigned char operator>>(_SEQUENCE_octet& s) const noexcept;
    // Writes nothing and answers 1.
    unsigned char operator>>(CORBAAny& other) const noexcept;

    // True when no value is held.
    unsigned char operator!() const noexcept { return m_flag == 0; }
    unsigned char operator==(const CORBAAny& other) const noexcept;
    unsigned char operator!=(const CORBAAny& other) const noexcept { return !(*this == other); }

    // The object for code 10, else null; no reference is added.
    operator const KyrBaseUnknown*() const noexcept;

    TCKind type() const noexcept { return m_code; }
    // Where the value lies: inside the any for the inline codes, in the box
    // (the double, the text, the sequence; for code 14 its 8-bit text) or the
    // object. Null when nothing is held, and for codes 1 and above 14. Valid
    // while the any holds the value.
    const void* value() const noexcept;
    // Replaces the content with the value at `value`, read by `code`; the value
    // is always copied (release has no effect) and the caller keeps it. A null
    // value leaves the flag clear. Codes 0, 1 and above 14 keep the pointer
    // itself, unowned.
    void replace(TCKind code, const void* value, unsigned char release) noexcept;

private:
    // Plain unsigned chars must say which single-byte kind they are.
    void operator<<(unsigned char) noexcept {}
    unsigned char operator>>(unsigned char&) const noexcept { return 0; }

    struct Content;
    // Lets go of the box or object (when held) and leaves the any empty.
    void ReleaseData() noexcept;
    // Takes over new content after letting go of the old.
    void Adopt(const Content& content) noexcept;

    union Value {
        int16_t m_short;
        int32_t m_long;
        uint8_t m_byte;
        void* m_ptr;
    };
    Value m_value;
    unsigned char m_flag;
    TCKind m_code;
};

static_assert(sizeof(CORBAAny) == 16, "a CORBAAny is a value word, a flag and a type code");

// Conversions with object lists. From an any: only code 12 (its sequence; an
// empty one when no box is held); any other code leaves the list unchanged.
void operator<<(KyrListValKyrBaseUnknown_var& list, const CORBAAny& a) noexcept;
// The list becomes the elements' objects in order (null for an element with no
// object), unless an element in use has a code other than 10: the list is then
// left unchanged (also when memory is short).
void operator<<(KyrListValKyrBaseUnknown_var& list, const _SEQUENCE_CORBAAny& s) noexcept;
// The any becomes code 12 with one code-10 element per list item, in order.
void operator<<(CORBAAny& a, const KyrListValKyrBaseUnknown_var& list) noexcept;

// Anys as container items (moved by raw memory moves), neither hashed nor ordered.
template <> const KyrVltCollecManager& KyrVltDefaultCollecManager<CORBAAny>::manager();
