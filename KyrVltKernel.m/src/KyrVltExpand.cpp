// Message templates: the compiler, the nodes and the context.
#include "KyrVltExpand.h"

#include "../LocalInterfaces/KyrVltLogHook.h"
#include "../LocalInterfaces/KyrVltLogerrHooks.h"
#include "KyrVltAssert.h"
#include "KyrVltAssocKind.h"
#include "KyrVltNumberText.h"
#include "KyrVltTextStream.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Compiles a template text with placeholders between "{{" and "}}" into a list of nodes, then
// writes those nodes with values taken from a context. The constructor runs the compiler, which
// fills m_nodes and records a failure in m_status; Eval returns a failed status at once and
// otherwise evaluates the nodes in order. A path step asks the context for its keyword: with a
// void parent the context searches its own parameters, with any other parent it calls the
// attribute hook of that value's kind. The feature bits set on the context decide how values are
// written. KyrVltLogerrExpand runs both phases for a log message.
static const char VLT_SOURCE_NAME[] = "KyrVltKernel.m/src/KyrVltExpand";

namespace {

// The longest keyword of a placeholder, in bytes.
constexpr int kMaxKeyword = 256;

// The position a key's text names: decimal digits only, else 0.
int PositionOf(const KyrVltKeyString& key) noexcept
{
    const char* text = key.asChar();
    const int n = key.length();
    if (n == 0) return 0;
    long long position = 0;
    for (int i = 0; i < n; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return 0;
        position = position * 10 + (c - '0');
        // Checking after each digit keeps position within INT_MAX before the next multiplication,
        // so the long long cannot overflow. "12" gives 1, then 12; "1a" and an overlong number
        // give 0, which get() rejects because positions start at 1.
        if (position > INT_MAX) return 0;
    }
    return static_cast<int>(position);
}

// The value as a path step writes it.
void WriteValue(KyrVltTextStream& out, const KyrVltAny& v, unsigned int features)
{
    // Without kSmartQuote, strings and identifiers go out as their bare characters. With it, every
    // value takes the stream's own value format below, and kNoNull then has no effect on a void
    // value.
    if ((features & KyrVltExpandContext::kSmartQuote) == 0) {
        if (v.CheckType(vlt_string)) {
            const KyrUnicodeString& s = v._String();
            out.iwrite(s.CastToCharPtr(), s.GetLengthInByte());
            return;
        }
        if (v.CheckType(vlt_identifier)) {
            out << v._KeyString();
            return;
        }
        if (v.IsVoid() && (features & KyrVltExpandContext::kNoNull) != 0) return;
    }
    out << v;
}

} // namespace

// --- context ---------------------------------------------------------------

KyrVltExpandContext::~KyrVltExpandContext() = default;

KyrVltExpandContext_internal* KyrVltExpandContext::Internal()
{
    // Created on first use by setup or parm. get() reads m_internal directly, so looking up a
    // value never creates it.
    if (!m_internal) m_internal.Steal(new KyrVltExpandContext_internal());
    return m_internal.Get();
}

KyrVltExpandContext& KyrVltExpandContext::setup(const KyrVltKeyString& feature)
{
    unsigned int bit = 0;
    if (feature == "SMART_QUOTE")
        bit = kSmartQuote;
    else if (feature == "XML_ESCAPE")
        bit = kXmlEscape;
    else if (feature == "NO_NULL")
        bit = kNoNull;
    KyrVltExpandContext_internal* i = Internal();
    // An unknown feature name leaves bit at 0, so the call changes no flag. Bits are only added;
    // setup cannot switch a feature off.
    if (i != nullptr) i->m_features |= bit;
    return *this;
}

KyrVltExpandContext& KyrVltExpandContext::parm(const KyrVltAny& value)
{
    KyrVltExpandContext_internal* internal = Internal();
    if (internal == nullptr) return *this;
    KyrVltExpandContext_internal& i = *internal;
    const KyrVltAny& tmp = value;
    i.m_values.Append(tmp);
    // m_values counts from 1, so the value just appended sits at index Size().
    VLTASSERT_T(i.m_values.Size() > 0 && i.m_values[i.m_values.Size()] == tmp,
                "i.vect[i.vect.Size()] == tmp");
    return *this;
}

KyrVltExpandContext& KyrVltExpandContext::parm(const KyrVltKeyString& name, const KyrVltAny& value)
{
    KyrVltExpandContext_internal* i = Internal();
    if (i == nullptr) return *this;
    const int before = i->m_values.Size();
    parm(value);
    // parm(value) reports no failure, so the growth in size is the proof that the value was
    // stored. With two values present, before is 2 and the name is tied to position 3; the same
    // value can also be reached as "{{3}}". Without the test the name could point at a position
    // that does not exist.
    if (i->m_values.Size() == before + 1) i->m_names.Replace(name, before + 1);
    return *this;
}

HRESULT KyrVltExpandContext::get(KyrVltAny& parent, KyrVltKeyString& key, KyrVltAny& value)
{
    // A void parent marks the start of a path, where the key names a parameter; otherwise it names
    // an attribute of parent.
    if (parent.IsVoid()) {
        const KyrVltExpandContext_internal* i = m_internal.Get();
        if (i == nullptr) return E_FAIL;
        const int* named = i->m_names.Find(key);
        // Names win over positions: a parameter named "2" hides the second value for the key "2".
        const int position = named != nullptr ? *named : PositionOf(key);
        if (position < 1 || position > i->m_values.Size()) return E_FAIL;
        value = i->m_values[position];
        return S_OK;
    }
    const KyrVltKindAttributeHook hook = KyrVltAssocKind::Get(parent.ExtendedKind()).AttributeHook();
    if (hook == nullptr) return E_FAIL;
    return hook(parent, key, value);
}

unsigned char KyrVltExpandContext::is_feature_on(const KyrVltKeyString& feature) const
{
    const unsigned int flags = get_flags();
    if (feature == "SMART_QUOTE") return (flags & kSmartQuote) != 0;
    if (feature == "XML_ESCAPE") return (flags & kXmlEscape) != 0;
    if (feature == "NO_NULL") return (flags & kNoNull) != 0;
    return 0;
}

// --- nodes -----------------------------------------------------------------

KyrVltExpandNode::~KyrVltExpandNode() = default;

// Feature bits shape values only, so literal text is written without looking at them.
HRESULT KyrVltExpandText::eval(KyrVltExpandContext&, KyrVltTextStream& out, unsigned int) const
{
    out.iwrite(m_text.rawMeat(), m_text.length());
    return S_OK;
}

// Literal text has no value to hand on; it can only be written.
HRESULT KyrVltExpandText::get(KyrVltExpandContext&, KyrVltAny&) const
{
    return E_FAIL;
}

KyrVltExpandStep::~KyrVltExpandStep()
{
    // A long path would release its steps one inside the other; the steps
    // that only this one holds are let go one after the other instead.
    KyrVltSR<KyrVltExpandStep> previous(std::move(m_previous));
    // A count of 1 means this loop is the last holder. A step shared with another holder stops the
    // loop, because its chain is still needed.
    while (previous && previous->GetRefCount() == 1) {
        // The link is taken out before the step is released, so the step's own destructor finds no
        // predecessor and does not recurse.
        KyrVltSR<KyrVltExpandStep> next(std::move(previous->m_previous));
        previous = std::move(next);
    }
}

HRESULT KyrVltExpandStep::get(KyrVltExpandContext& context, KyrVltAny& value) const
{
    KyrVltAny parent;
    // A local copy, since context.get takes the key by non-const reference and the compiled step
    // must stay unchanged.
    KyrVltKeyString key = m_keyword;
    if (!m_previous) return context.get(parent, key, value);
    // The path is walked from its first keyword without recursion: a path
    // may have as many keywords as the template has room for.
    const KyrVltExpandStep* inlineSteps[16];
    std::vector<const KyrVltExpandStep*> moreSteps;
    const KyrVltExpandStep** steps = inlineSteps;
    int count = 0;
    // Steps are gathered from the last keyword to the first: "a.b.c" fills the array with c, b, a,
    // and the loop below runs k from 2 down to 0 to look up a first.
    for (const KyrVltExpandStep* s = this; s != nullptr; s = s->m_previous.Get()) {
        // Up to 16 steps need no allocation. At the 17th, the gathered ones are copied to the
        // vector and the inner loop carries on from the same s, so no step is lost or doubled.
        if (count == 16) {
            try {
                moreSteps.assign(inlineSteps, inlineSteps + 16);
                for (; s != nullptr; s = s->m_previous.Get())
                    moreSteps.push_back(s);
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
            steps = moreSteps.data();
            count = static_cast<int>(moreSteps.size());
            break;
        }
        inlineSteps[count++] = s;
    }
    KyrVltAny current;
    for (int k = count - 1; k >= 0; --k) {
        key = steps[k]->m_keyword;
        const HRESULT hr = context.get(parent, key, current);
        if (FAILED(hr)) return hr;
        if (k == 0) break;
        // A void value in mid-path must stop here: passed on as parent, it would make context.get
        // search the parameters for the next keyword. Only the last keyword may yield void, as k
        // == 0 leaves the loop first.
        if (current.IsVoid()) return E_FAIL;
        parent = std::move(current);
        current.Unset();
    }
    // Assigned only after every lookup succeeded, so a longer path that fails leaves the caller's
    // value untouched.
    value = std::move(current);
    return S_OK;
}

HRESULT KyrVltExpandStep::eval(KyrVltExpandContext& context, KyrVltTextStream& out,
                               unsigned int features) const
{
    KyrVltAny v;
    const HRESULT hr = get(context, v);
    if (FAILED(hr)) return hr;
    WriteValue(out, v, features);
    return S_OK;
}

HRESULT KyrVltExpandXmlEscape::eval(KyrVltExpandContext& context, KyrVltTextStream& out,
                                    unsigned int features) const
{
    if (!m_filtered) return E_FAIL;
    const bool was = out.set_xml_escape(1);
    // The former switch is put back whether or not the write succeeded, so escaping ends with this
    // placeholder unless it was already on.
    const HRESULT hr = m_filtered->eval(context, out, features);
    out.set_xml_escape(was);
    return hr;
}

// Hands on the value unescaped; escaping takes place only when the value is written.
HRESULT KyrVltExpandXmlEscape::get(KyrVltExpandContext& context, KyrVltAny& value) const
{
    return m_filtered ? m_filtered->get(context, value) : E_FAIL;
}

// --- compiler --------------------------------------------------------------

class KyrVltExpand::Compiler
{
public:
    Compiler(KyrVltExpand& target, const char* text, int length) noexcept
        : m_target(target), m_text(text), m_length(length)
    {
    }

    // For "a{{b}}c", FindOpen gives 1, "a" becomes a text node, Placeholder starts at 3 and leaves
    // next at 6, and the tail "c" is added after the loop. A failed step returns early with
    // m_status already set, and the nodes made so far stay in the list but are not evaluated.
    void Run()
    {
        int at = 0;
        while (at < m_length) {
            const int open = FindOpen(at);
            if (open < 0) break;
            if (open > at && !AppendText(at, open)) return;
            int next = open + 2;
            if (!Placeholder(next)) return;
            at = next;
        }
        if (at < m_length) AppendText(at, m_length);
    }

private:
    // The next "{{" from at, or -1.
    int FindOpen(int at) const noexcept
    {
        while (at + 1 < m_length) {
            // The last character is left out of the search, so a brace found here has a successor
            // and reading i + 1 stays in range. A lone "{" is skipped and remains ordinary text.
            const void* brace = std::memchr(m_text + at, '{', static_cast<size_t>(m_length - 1 - at));
            if (brace == nullptr) return -1;
            const int i = static_cast<int>(static_cast<const char*>(brace) - m_text);
            if (m_text[i + 1] == '{') return i;
            at = i + 1;
        }
        return -1;
    }

    bool AppendText(int from, int to)
    {
        const KyrVltUTF8String text(m_text + from, to - from);
        return Append(new KyrVltExpandText(text));
    }

    // Takes over the new node's reference.
    bool Append(KyrVltExpandNode* node)
    {
        if (node == nullptr) return OutOfMemory();
        m_target.m_nodes.Steal(node);
        return true;
    }

    bool OutOfMemory() noexcept
    {
        m_target.m_status = E_OUTOFMEMORY;
        return false;
    }

    // Returns false so that a parse step can report and stop in one statement. E_FAIL also makes
    // the constructor log the whole template after this reason.
    bool Error(const char* why)
    {
        m_target.m_status = E_FAIL;
        const std::string text = std::string("KyrVltExpand filter syntax error: ") + why;
        KyrVltLog('E', "VLT-XPF", text.c_str());
        return false;
    }

    // Parses the placeholder whose first character is at; on success at is
    // just after its "}}" and its node is appended.
    bool Placeholder(int& at)
    {
        // The same compiler object parses all placeholders, so what the previous one left must be
        // cleared first.
        m_path = nullptr;
        m_filtered = nullptr;
        m_filterMode = false;
        m_keywordLength = 0;
        for (;;) {
            if (at >= m_length) return Error("premature end");
            // Bytes from 0x80 up could be negative as plain char and would index match_table out
            // of range.
            const unsigned char c = static_cast<unsigned char>(m_text[at]);
            if (c == '}') {
                // "}" closing the template is its end inside the placeholder.
                if (at + 1 >= m_length) return Error("premature end");
                if (m_text[at + 1] != '}') return Error("invalid expand");
                // The closing braces also end the last keyword, so "{{}}" and "{{a.}}" fail here
                // with "empty statement".
                if (!Finish()) return false;
                at += 2;
                // A filter wraps the path, so it is the node to append when there is one;
                // otherwise the last step stands for the whole path.
                if (m_filtered) return Append(m_filtered.GiveBack());
                return Append(m_path.GiveBack());
            }
            if (c == '.') {
                if (m_filterMode) return Error("filter does not accept dot '.' character");
                if (!Finish()) return false;
            } else if (c == '|') {
                // Finish comes before the mode changes: the first "|" still ends a path keyword,
                // later ones end a filter name.
                if (!Finish()) return false;
                m_filterMode = true;
            } else if ((KyrVlt::match_table[c] & KyrVlt::vlt_match_identifier_part) != 0 || c == '#' ||
                       c == ':') {
                // Tested before the write: 256 characters fit, the next one is refused.
                if (m_keywordLength == kMaxKeyword) return Error("keyword is to big");
                m_keyword[m_keywordLength++] = static_cast<char>(c);
            } else {
                return Error("invalid expand");
            }
            ++at;
        }
    }

    // Ends the keyword collected so far: a step of the path, or a filter.
    bool Finish()
    {
        const int n = m_keywordLength;
        m_keywordLength = 0;
        if (n == 0) return Error("empty statement");
        if (!m_filterMode) {
            // The new step links to the former last one and then replaces it in m_path, so after
            // "a.b" m_path is b, with a behind it.
            KyrVltExpandStep* step = new KyrVltExpandStep(m_path.Get(), KyrVltKeyString(m_keyword, n));
            if (step == nullptr) return OutOfMemory();
            m_path.Steal(step);
            return true;
        }
        static const char kXmlEscapeFilter[] = "xml_escape";
        // The lengths are compared first because m_keyword has no terminating zero, and this keeps
        // memcmp inside both arrays.
        if (n != static_cast<int>(sizeof kXmlEscapeFilter - 1) ||
            std::memcmp(m_keyword, kXmlEscapeFilter, n) != 0)
            return Error("filter does not exists");
        // Escaping is a switch of the stream: a second filter in a row adds
        // nothing, so it is not stacked (which also keeps nodes shallow).
        if (m_filtered) return true;
        KyrVltExpandXmlEscape* filter = new KyrVltExpandXmlEscape(m_path.Get());
        if (filter == nullptr) return OutOfMemory();
        m_filtered.Steal(filter);
        return true;
    }

    KyrVltExpand& m_target;
    const char* m_text;
    int m_length;
    // The last step read so far; earlier steps hang from it through m_previous.
    KyrVltSR<KyrVltExpandStep> m_path;
    KyrVltSR<KyrVltExpandNode> m_filtered;
    bool m_filterMode = false;
    // The number of valid characters in m_keyword; older characters beyond it are leftovers.
    int m_keywordLength = 0;
    char m_keyword[kMaxKeyword];
};

KyrVltExpand::KyrVltExpand(const KyrVltUTF8String& text)
{
    try {
        Compiler(*this, text.rawMeat() != nullptr ? text.rawMeat() : "", text.length()).Run();
    } catch (const std::bad_alloc&) {
        m_status = E_OUTOFMEMORY;
    }
    // Only syntax errors log the template text; a memory shortage is reported by the status alone.
    if (m_status == E_FAIL) {
        try {
            std::string line("KyrVltExpand filter is incorrect: ");
            line.append(text.rawMeat() != nullptr ? text.rawMeat() : "", static_cast<size_t>(text.length()));
            KyrVltLog('E', "VLT-XPF", line.c_str());
        } catch (const std::bad_alloc&) {
            // Out of memory: the status tells the caller all the same.
        }
    }
}

HRESULT KyrVltExpand::Eval(KyrVltExpandContext& context, KyrVltTextStream& out) const
{
    if (FAILED(m_status)) return m_status;
    const unsigned int features = context.get_flags();
    const bool was = (out.GetIFlags() & KyrVltTextStream::kXmlEscape) != 0;
    // The feature can only switch escaping on, so a stream that was already escaping keeps doing
    // so. The former state returns after the loop, also when a node fails.
    if ((features & KyrVltExpandContext::kXmlEscape) != 0) out.set_xml_escape(1);
    HRESULT hr = S_OK;
    const int n = m_nodes.Size();
    for (int i = 0; i < n; ++i) {
        const KyrVltExpandNode* node = m_nodes.TryGet(i);
        hr = node != nullptr ? node->eval(context, out, features) : E_FAIL;
        // Whatever earlier nodes wrote stays in out; a caller that needs all or nothing must pass
        // a buffer.
        if (FAILED(hr)) break;
    }
    out.set_xml_escape(was);
    return FAILED(hr) ? hr : S_OK;
}

// --- the log text stream's expansion ----------------------------------------

HRESULT KyrVltLogerrExpand(const char* text, int length, KyrVltExpandContext& context, KyrVltTextStream& out)
{
    try {
        const KyrVltExpand expansion(KyrVltUTF8String(text, length));
        if (FAILED(expansion.GetStatus())) return expansion.GetStatus();
        // Into a buffer first: a failed expansion leaves the message to be
        // written as it is, without a partial expansion before it.
        KyrVltTextStream buffer;
        const HRESULT hr = expansion.Eval(context, buffer);
        if (FAILED(hr)) return hr;
        KyrVltUTF8String expanded;
        buffer.GetOutputUTF8(expanded);
        out << expanded;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
