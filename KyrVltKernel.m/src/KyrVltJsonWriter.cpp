// The JSON writer's nodes: punctuation and layout around values that the text
// stream writes in its JSON escaping mode.
#include "KyrVltJsonWriter.h"

namespace KyrVltJsonWriter {

namespace {

constexpr unsigned short kEscapingFlags = KyrVltTextStream::kFloatWithZero | KyrVltTextStream::kJsonMode;

// Turns the stream's JSON escaping on and gives it back its own flags at the end.
class JsonEscaping
{
public:
    explicit JsonEscaping(KyrVltTextStream& stream) noexcept
        : m_stream(stream), m_saved(static_cast<unsigned short>(stream.GetIFlags() & kEscapingFlags))
    {
        stream.SetJsonEscaping(1);
    }
    ~JsonEscaping()
    {
        m_stream.ResetIFlags(kEscapingFlags);
        m_stream.SetIFlags(m_saved);
    }
    JsonEscaping(const JsonEscaping&) = delete;
    JsonEscaping& operator=(const JsonEscaping&) = delete;

private:
    KyrVltTextStream& m_stream;
    unsigned short m_saved;
};

// A line feed that leaves the next write to indent: a blank line gets no
// indentation of its own.
void LineFeed(KyrVltTextStream& stream)
{
    stream.write("\n", 1);
    stream.SetIFlags(KyrVltTextStream::kLineStart);
}

} // namespace

void _Node::Comma()
{
    if (m_count < 2) return;
    m_stream << ',';
    if (m_pretty != 0) LineFeed(m_stream);
}

void _Node::Bracket(bool open, char openBracket, char closeBracket)
{
    if (open) {
        m_stream << openBracket;
        if (m_pretty != 0) {
            LineFeed(m_stream);
            m_stream.Indent(1);
        }
        return;
    }
    if (m_pretty != 0) {
        LineFeed(m_stream);
        m_stream.Indent(-1);
    }
    m_stream << closeBracket;
}

void _Node::WriteValue(const KyrVltAny& value)
{
    const JsonEscaping escaping(m_stream);
    m_stream << value;
}

List& List::Item(const Atom& value)
{
    ++m_count;
    Comma();
    WriteValue(value.Value());
    return *this;
}

void Attribute::Start(Object& owner, const KyrVltKeyString& key, const Atom* value)
{
    ++owner.m_count;
    owner.Comma();
    {
        const JsonEscaping escaping(m_stream);
        m_stream.quote('"', key);
    }
    m_stream << ':';
    if (m_pretty != 0) m_stream << ' ';
    if (value != nullptr) Value(*value);
}

void Attribute::Value(const Atom& value)
{
    ++m_count;
    WriteValue(value.Value());
}

} // namespace KyrVltJsonWriter
