// The JSON writer: small nodes that write the punctuation and layout of JSON
// objects and arrays on a text stream, around values that the stream writes
// in its JSON escaping mode (the JSON form of KyrVltAny).
//
//     KyrVltTextStream s;
//     KyrVltJsonWriter::Object root(s, pretty);
//     root.Write(true);
//     KyrVltJsonWriter::Attribute name(s, pretty);
//     name.Start(root, KyrVltKeyString("name"), &atom);   // "name":<atom>
//     KyrVltJsonWriter::Attribute items(s, pretty);
//     items.Start(root, KyrVltKeyString("items"), nullptr);
//     KyrVltJsonWriter::List list(s, pretty);
//     list.Write(true);
//     list.Item(1).Item(2);
//     list.Write(false);
//     root.Write(false);                                     // {"name":...,"items":[1,2]}
//
// n items or members get exactly n-1 commas. The pretty form puts each item
// on a line of its own, one indentation level (the stream's) deeper than its
// brackets, and a blank after each ":". The stream's own escaping flags are
// restored after each value. Nodes share their stream and belong to one thread.
#pragma once

#include "KyrVltAny.h"
#include "KyrVltKeyString.h"
#include "KyrVltTextStream.h"

#include <cstdint>

namespace KyrVltJsonWriter {

// A value to write. It refers to a KyrVltAny of the caller's, or holds a
// number or a text of its own (a bool argument gives an int: use Boolean).
class Atom
{
public:
    Atom(const KyrVltAny& value) noexcept : m_value(&value) {}
    Atom(int value) noexcept : m_own(value), m_value(&m_own) {}
    Atom(long value) noexcept : m_own(value), m_value(&m_own) {}
    Atom(long long value) noexcept : m_own(value), m_value(&m_own) {}
    Atom(double value) noexcept : m_own(value), m_value(&m_own) {}
    Atom(const char* text) : m_own(text), m_value(&m_own) {}
    Atom(const KyrVltUTF8String& text) : m_own(text), m_value(&m_own) {}
    Atom(const Atom& other) noexcept
        : m_own(other.m_own), m_value(other.m_value == &other.m_own ? &m_own : other.m_value)
    {
    }
    Atom& operator=(const Atom&) = delete;
    static Atom Boolean(bool value) noexcept { return Atom(KyrVltAny::CreateBoolean(value ? 1 : 0), 0); }
    static Atom Null() noexcept { return Atom(KyrVltAny(), 0); }

    const KyrVltAny& Value() const noexcept { return *m_value; }

private:
    Atom(const KyrVltAny& own, int) noexcept : m_own(own), m_value(&m_own) {}
    KyrVltAny m_own;
    const KyrVltAny* m_value;
};

class _Node
{
public:
    _Node(KyrVltTextStream& stream, bool pretty) noexcept : m_stream(stream), m_pretty(pretty ? 1 : 0) {}
    _Node(const _Node&) = delete;
    _Node& operator=(const _Node&) = delete;

    // The separator before a further item: "," (and a line feed in the pretty
    // form) once the counter is at least 2.
    void Comma();
    // Items or members counted so far.
    int Count() const noexcept { return m_count; }
    bool IsPretty() const noexcept { return m_pretty != 0; }
    KyrVltTextStream& Stream() const noexcept { return m_stream; }

protected:
    // The bracket, and in the pretty form the line and indentation around it.
    void Bracket(bool open, char openBracket, char closeBracket);
    // The value in the stream's JSON escaping mode, its own flags restored.
    void WriteValue(const KyrVltAny& value);

    KyrVltTextStream& m_stream;
    int32_t m_count = 0;
    uint8_t m_pretty;

    friend class Attribute;
};

class Object : public _Node
{
public:
    using _Node::_Node;
    // "{" when open, else "}".
    void Write(bool open) { Bracket(open, '{', '}'); }
};

class List : public _Node
{
public:
    using _Node::_Node;
    // "[" when open, else "]".
    void Write(bool open) { Bracket(open, '[', ']'); }
    // One array item.
    List& Item(const Atom& value);
};

class Attribute : public _Node
{
public:
    using _Node::_Node;
    // One member of owner: the comma it needs, the key and ":"; then the
    // value when one is given, else a value written later (Value, or a nested
    // Object or List on the same stream).
    void Start(Object& owner, const KyrVltKeyString& key, const Atom* value);
    // The member's value given later.
    void Value(const Atom& value);
};

} // namespace KyrVltJsonWriter
