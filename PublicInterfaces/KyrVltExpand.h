// Message templates: plain text with placeholders filled from values when the
// message is written.
//
//     KyrVltExpand greeting("Hello {{name}}, you have {{2}} new {{3|xml_escape}}");
//     KyrVltExpandContext values;
//     values.parm("name", "Ann").parm(3).parm("<messages>");
//     greeting.Eval(values, stream);   // Hello Ann, you have 3 new &lt;messages&gt;
//
// A placeholder is "{{" path "}}" or "{{" path "|" filter ... "}}". A path is
// one or more keywords (letters, digits, "_", "$", "#", ":"; at most 256
// bytes) separated by ".": the first names a parameter of the context, by
// name or by its position from 1; each further one an attribute of the value
// reached so far, read through the attribute hook of its kind. The only
// filter is "xml_escape". A single "{" and any "}" outside placeholders are
// plain text.
//
// A template is compiled once, at construction, and then only read: it may
// be evaluated any number of times, on several threads, each with its own
// context and stream. A syntax error is logged ('E', "VLT-XPF"), stops the
// compilation and makes every Eval fail without output.
#pragma once

#include "KyrPlatformTypes.h"
#include "KyrVltAny.h"
#include "KyrVltArray.h"
#include "KyrVltKeyString.h"
#include "KyrVltMap.h"
#include "KyrVltSR.h"
#include "KyrVltSharable.h"
#include "KyrVltUTF8String.h"
#include "KyrVltVector.h"

#include <cstdint>

class KyrVltTextStream;
class KyrVltExpandContext;

// The parameters of a context, shared by all copies of the context.
class KyrVltExpandContext_internal : public KyrVltSharable
{
public:
    KyrVltExpandContext_internal() noexcept : KyrVltSharable(kUntracked) {}

    // Bits of KyrVltExpandContext's features.
    uint32_t m_features = 0;
    // The values by position, from 1.
    KyrVltArray<KyrVltAny> m_values;
    // The position of each named value.
    KyrVltHMap<KyrVltKeyString, int> m_names;
};

// The values a template is evaluated with, by position and by name, and the
// output features. Copies share their parameters: what is added through one
// copy is seen by all. A context is filled by one thread. Derived contexts
// may serve values of their own by overriding get.
class KyrVltExpandContext
{
public:
    // Feature bits (get_flags).
    enum : unsigned int {
        // Values are written in their text form: strings quoted, identifiers
        // in back quotes.
        kSmartQuote = 1,
        // The whole expansion is XML-escaped.
        kXmlEscape = 2,
        // A void value writes nothing (its text form "null" otherwise).
        kNoNull = 4,
    };

    KyrVltExpandContext() noexcept = default;
    KyrVltExpandContext(const KyrVltExpandContext& other) noexcept = default;
    KyrVltExpandContext(KyrVltExpandContext&& other) noexcept = default;
    KyrVltExpandContext& operator=(const KyrVltExpandContext& other) noexcept = default;
    KyrVltExpandContext& operator=(KyrVltExpandContext&& other) noexcept = default;
    virtual ~KyrVltExpandContext();

    // Sets the feature "SMART_QUOTE", "XML_ESCAPE" or "NO_NULL"; any other
    // name is ignored.
    virtual KyrVltExpandContext& setup(const KyrVltKeyString& feature);
    // Appends a value and records its position under name (a name given
    // twice names the later value).
    virtual KyrVltExpandContext& parm(const KyrVltKeyString& name, const KyrVltAny& value);
    // Appends a positional value.
    virtual KyrVltExpandContext& parm(const KyrVltAny& value);
    // The value of key below parent. A void parent means the first keyword
    // of a path: the value named key, or else the value at the position that
    // key's text reads as (decimal digits only); E_FAIL when there is none.
    // Otherwise the attribute hook of the parent's kind answers; E_FAIL for a
    // kind without a hook.
    virtual HRESULT get(KyrVltAny& parent, KyrVltKeyString& key, KyrVltAny& value);
    // Whether the named feature is set.
    virtual unsigned char is_feature_on(const KyrVltKeyString& feature) const;

    // The feature bits; 0 for a context that was never set up or given values.
    unsigned int get_flags() const noexcept { return m_internal ? m_internal->m_features : 0u; }
    // The number of values.
    int Size() const noexcept { return m_internal ? m_internal->m_values.Size() : 0; }
    // The value a first keyword names (by name, else by position), as the
    // context keeps it; null when there is none. Derived contexts' own
    // values are not seen here: get serves those.
    const KyrVltAny* Parameter(const KyrVltKeyString& key) const;

protected:
    // The parameters, created at the first need; null when out of memory.
    KyrVltExpandContext_internal* Internal();

private:
    KyrVltSR<KyrVltExpandContext_internal> m_internal;
};

// A piece of a compiled template.
class KyrVltExpandNode : public KyrVltSharable
{
public:
    KyrVltExpandNode() noexcept : KyrVltSharable(kUntracked) {}
    ~KyrVltExpandNode() override;
    // Writes the node's part of the expansion with the features of the
    // evaluation.
    virtual HRESULT eval(KyrVltExpandContext& context, KyrVltTextStream& out,
                         unsigned int features) const = 0;
    // The value the node designates.
    virtual HRESULT get(KyrVltExpandContext& context, KyrVltAny& value) const = 0;
};

// Literal text, written as it is; it designates no value.
class KyrVltExpandText : public KyrVltExpandNode
{
public:
    explicit KyrVltExpandText(const KyrVltUTF8String& text) noexcept : m_text(text) {}
    HRESULT eval(KyrVltExpandContext& context, KyrVltTextStream& out, unsigned int features) const override;
    // E_FAIL.
    HRESULT get(KyrVltExpandContext& context, KyrVltAny& value) const override;
    const KyrVltUTF8String& Text() const noexcept { return m_text; }

private:
    KyrVltUTF8String m_text;
};

// One keyword of a path: the value of keyword below the value of the
// previous step (the context's parameters for the first step).
class KyrVltExpandStep : public KyrVltExpandNode
{
public:
    KyrVltExpandStep(KyrVltExpandStep* previous, const KyrVltKeyString& keyword) noexcept
        : m_previous(previous), m_keyword(keyword)
    {
    }
    ~KyrVltExpandStep() override;
    // Writes the value: its text form with kSmartQuote; otherwise a string
    // bare, an identifier as its text, void as nothing with kNoNull, any
    // other value in its text form.
    HRESULT eval(KyrVltExpandContext& context, KyrVltTextStream& out, unsigned int features) const override;
    // A path whose value turns void before its last keyword has no value
    // (E_FAIL): a void value has no attributes.
    HRESULT get(KyrVltExpandContext& context, KyrVltAny& value) const override;
    KyrVltExpandStep* Previous() const noexcept { return m_previous.Get(); }
    const KyrVltKeyString& Keyword() const noexcept { return m_keyword; }

private:
    KyrVltSR<KyrVltExpandStep> m_previous;
    KyrVltKeyString m_keyword;
};

// The filter "xml_escape": the filtered node written with the stream's XML
// escaping on (restored afterwards); it designates the filtered node's value.
class KyrVltExpandXmlEscape : public KyrVltExpandNode
{
public:
    explicit KyrVltExpandXmlEscape(KyrVltExpandNode* filtered) noexcept : m_filtered(filtered) {}
    HRESULT eval(KyrVltExpandContext& context, KyrVltTextStream& out, unsigned int features) const override;
    HRESULT get(KyrVltExpandContext& context, KyrVltAny& value) const override;
    KyrVltExpandNode* Filtered() const noexcept { return m_filtered.Get(); }

private:
    KyrVltSR<KyrVltExpandNode> m_filtered;
};

// A compiled template.
class KyrVltExpand
{
public:
    // Compiles the template. A syntax error logs
    //   [E] VLT-XPF: KyrVltExpand filter syntax error: <why>
    //   [E] VLT-XPF: KyrVltExpand filter is incorrect: <the template>
    // and keeps only the nodes made before it; the status is then E_FAIL.
    explicit KyrVltExpand(const KyrVltUTF8String& text);
    // Copies share the nodes.
    KyrVltExpand(const KyrVltExpand& other) noexcept = default;
    KyrVltExpand(KyrVltExpand&& other) noexcept = default;
    KyrVltExpand& operator=(const KyrVltExpand& other) noexcept = default;
    KyrVltExpand& operator=(KyrVltExpand&& other) noexcept = default;

    // Writes the expansion with the context's values and features. A template
    // that failed to compile writes nothing and returns its status; a path
    // without a value stops the expansion there with E_FAIL, after the text
    // of the nodes before it. The stream's XML escaping is as before on return.
    HRESULT Eval(KyrVltExpandContext& context, KyrVltTextStream& out) const;
    // S_OK, or the failure of the compilation.
    HRESULT GetStatus() const noexcept { return m_status; }
    // The nodes in order: texts, paths (their last step) and filters.
    const KyrVltVector<KyrVltExpandNode>& Nodes() const noexcept { return m_nodes; }

private:
    class Compiler;
    KyrVltVector<KyrVltExpandNode> m_nodes;
    HRESULT m_status = S_OK;
};
