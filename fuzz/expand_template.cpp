// Fuzz target: message templates from arbitrary bytes, compiled and then
// evaluated with a fixed set of values under several feature sets.
//
// A small reference expander written on std::string decides, for each input,
// whether the template compiles, how many messages it logs, and what the
// expansion writes (or where it stops). The library must agree with it on all
// of these, must restore the stream's XML escaping, and must never crash.
#include "KyrVltAssocKind.h"
#include "KyrVltExpand.h"
#include "KyrVltLogHook.h"
#include "KyrVltTextStream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "expand_template: %s\n", what);
        std::abort();
    }
}

// Shared with the log hook, which can only reach a global. The entry point sets it back to 0
// before each compilation, so the count belongs to one template.
int g_logs = 0;
void CountLog(char, const char*, const char*)
{
    ++g_logs;
}

// Every result other than S_OK becomes E_FAIL, other success codes included. A key the map lacks
// thus stops the expansion, just as Resolve returns false for a key other than "k" or "e".
HRESULT MapAttribute(const KyrVltAny& value, const KyrVltKeyString& name, KyrVltAny& out)
{
    return value.MapGetValue(name, out) == S_OK ? S_OK : E_FAIL;
}

// The reference's values: 1 "a<b", 2 "&x", 3 void, 4 a map {k: "v>", e: void},
// 5 the integer 12; names n -> 1, m -> 4.
struct RefValue
{
    enum Kind { kString, kVoid, kMap, kInt } kind;
    std::string text;
};

// The ranges are spelled out so that the locale has no say and bytes from 0x80 up are refused. The
// separators "." and "|" are left out on purpose: Compile handles them before it asks here.
bool IsKeywordByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '#' || c == ':';
}

// One pass over the input, so the "&" of an entity just written is not escaped again: "a<b"
// becomes "a&lt;b". An apostrophe passes unchanged.
std::string Escape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

struct RefPiece
{
    bool isText;
    std::string text;              // the literal text
    std::vector<std::string> path; // the keywords
    // Set by the xml_escape filter, and holds for this piece alone.
    bool escaped;
};

struct RefTemplate
{
    // Once this is false, pieces holds only what came before the error, so look here before using
    // them.
    bool ok = true;
    std::vector<RefPiece> pieces;
};

// Splits the text at "{{" and "}}". For example, "x{{m.k|xml_escape}}" gives the text "x", then
// the path m, k with escaped set. An opening "{{" that is never closed fails the whole template,
// while a "}}" outside a placeholder is plain text.
RefTemplate Compile(const std::string& in)
{
    RefTemplate t;
    size_t i = 0;
    while (true) {
        const size_t open = in.find("{{", i);
        if (open == std::string::npos) {
            if (i < in.size()) t.pieces.push_back({true, in.substr(i), {}, false});
            return t;
        }
        if (open > i) t.pieces.push_back({true, in.substr(i, open - i), {}, false});
        size_t j = open + 2;
        RefPiece p{false, "", {}, false};
        std::string word;
        bool filter = false;
        // Ends the current word, as a filter or as a path step. An empty word fails, which is what
        // refuses "{{}}", "{{a..b}}" and "{{a|}}".
        auto finish = [&]() {
            if (word.empty()) return false;
            if (filter) {
                if (word != "xml_escape") return false;
                p.escaped = true;
            } else {
                p.path.push_back(word);
            }
            word.clear();
            return true;
        };
        for (;;) {
            if (j >= in.size()) {
                t.ok = false;
                return t;
            }
            const unsigned char c = static_cast<unsigned char>(in[j]);
            // Tested before the keyword bytes; a single "}" matches neither and fails the
            // template.
            if (c == '}' && j + 1 < in.size() && in[j + 1] == '}') {
                if (!finish()) {
                    t.ok = false;
                    return t;
                }
                j += 2;
                break;
            }
            // After the first "|" a dot no longer separates, and as it is no keyword byte either,
            // "{{a|x.y}}" fails. A further "|" is fine, so a filter may be repeated.
            const bool separator = (c == '.' && !filter) || c == '|';
            if (separator) {
                if (!finish()) {
                    t.ok = false;
                    return t;
                }
                if (c == '|') filter = true;
            } else if (IsKeywordByte(c) && word.size() < 256) {
                // A word holds at most 256 bytes; the next one falls to the branch below and fails
                // the template.
                word += static_cast<char>(c);
            } else {
                t.ok = false;
                return t;
            }
            ++j;
        }
        t.pieces.push_back(p);
        i = j;
    }
}

// The value of a path, false when it has none.
bool Resolve(const std::vector<std::string>& path, RefValue& v)
{
    const std::vector<RefValue> values = {{RefValue::kString, "a<b"},
                                          {RefValue::kString, "&x"},
                                          {RefValue::kVoid, ""},
                                          {RefValue::kMap, ""},
                                          {RefValue::kInt, "12"}};
    // Positions count from 1, so an unknown name leaves 0 and is refused by the range check below.
    int position = 0;
    const std::string& first = path[0];
    if (first == "n") {
        position = 1;
    } else if (first == "m") {
        // Digits only. Leading zeros do no harm: "01" is position 1.
        position = 4;
    } else if (first.find_first_not_of("0123456789") == std::string::npos) {
        for (char c : first) {
            position = position * 10 + (c - '0');
            // Keeps a word of up to 256 digits from overflowing the int; a position this large is
            // refused below anyway.
            if (position > 1000) break;
        }
    }
    if (position < 1 || position > static_cast<int>(values.size())) return false;
    v = values[position - 1];
    for (size_t k = 1; k < path.size(); ++k) {
        // Checked at each step, so "m.k.k" fails: after the first k the value is a string.
        if (v.kind != RefValue::kMap) return false;
        if (path[k] == "k")
            v = {RefValue::kString, "v>"};
        else if (path[k] == "e")
            v = {RefValue::kVoid, ""};
        else
            return false;
    }
    return true;
}

// What the reference writes with the features; false when it stops.
bool Expand(const RefTemplate& t, bool escapeAll, bool noNull, std::string& out)
{
    // What was written before a stop stays in out, because the caller compares the partial text as
    // well.
    for (const RefPiece& p : t.pieces) {
        if (p.isText) {
            out += escapeAll ? Escape(p.text) : p.text;
            continue;
        }
        RefValue v;
        if (!Resolve(p.path, v)) return false;
        std::string text;
        if (v.kind == RefValue::kVoid)
            text = noNull ? "" : "null";
        else if (v.kind == RefValue::kMap)
            continue; // its text form is the map's own; not compared
        else
            text = v.text;
        // Asked for twice, the escaping is still done once: value 1 gives "a&lt;b", not
        // "a&amp;lt;b".
        out += escapeAll || p.escaped ? Escape(text) : text;
    }
    return true;
}

bool HasMapPiece(const RefTemplate& t)
{
    // Looks at all pieces, even those behind the point where the expansion stops. Such a template
    // merely gets the weaker size check.
    for (const RefPiece& p : t.pieces) {
        RefValue v;
        if (!p.isText && Resolve(p.path, v) && v.kind == RefValue::kMap) return true;
    }
    return false;
}

std::string Text(const KyrVltTextStream& s)
{
    KyrVltUTF8String out;
    // A null buffer must not reach the std::string constructor, even with length 0.
    s.GetOutputUTF8(out);
    return std::string(out.rawMeat() ? out.rawMeat() : "", static_cast<size_t>(out.length()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool setUp = [] {
        KyrVltSetLogFunction(&CountLog);
        KyrVltAssocKind::InstallAttributeHook(vlt_map, &MapAttribute);
        return true;
    }();
    (void)setUp;
    // The shift binds tighter than the comparison: inputs over 65536 bytes are skipped.
    if (size > 1 << 16) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);

    // Must come before the constructor below, which compiles the template and logs its errors.
    g_logs = 0;
    const KyrVltExpand t(KyrVltUTF8String(input.data(), static_cast<int>(input.size())));
    const RefTemplate ref = Compile(input);
    Check((t.GetStatus() == S_OK) == ref.ok, "compiled where the reference failed, or the reverse");
    Check(t.GetStatus() == S_OK || t.GetStatus() == E_FAIL, "unexpected status");
    Check(g_logs == (ref.ok ? 0 : 2), "a failed template logs two messages, a good one none");

    KyrVltAny map = KyrVltAny::CreateMap();
    map.MapSetValue("k", "v>");
    map.MapSetValue("e", KyrVltAny());
    // Bit 0 is XML_ESCAPE, bit 1 NO_NULL, bit 2 the escaping already set on the stream. The same
    // compiled template serves all eight rounds, so anything an evaluation left behind in it would
    // show in a later one.
    for (unsigned int features = 0; features < 8; ++features) {
        KyrVltExpandContext context;
        if (features & 1) context.setup("XML_ESCAPE");
        if (features & 2) context.setup("NO_NULL");
        // The order of these calls gives the positions 1 to 5 that Resolve has in its own table;
        // change both together.
        context.parm("n", "a<b").parm("&x").parm(KyrVltAny()).parm("m", map).parm(12);
        KyrVltTextStream out;
        const bool escapedBefore = (features & 4) != 0;
        out.set_xml_escape(escapedBefore);
        const HRESULT hr = t.Eval(context, out);
        // Stands before the test for a failed template, so that the restoring is checked on the
        // error paths too.
        Check(((out.GetIFlags() & KyrVltTextStream::kXmlEscape) != 0) == escapedBefore,
              "the stream's escaping was not restored");
        if (!ref.ok) {
            Check(hr == E_FAIL && out.Size() == 0, "a failed template wrote something");
            continue;
        }
        std::string expected;
        const bool complete =
            Expand(ref, (features & 1) != 0 || escapedBefore, (features & 2) != 0, expected);
        Check(SUCCEEDED(hr) == complete, "the expansion stopped where the reference did not, or the reverse");
        // Also compared when the expansion stopped: the text up to that point must match. With a
        // map piece the reference writes nothing for the map, so its text is only a lower bound
        // for the length.
        if (!HasMapPiece(ref))
            Check(Text(out) == expected, "the expansion differs from the reference");
        else
            Check(Text(out).size() >= expected.size(), "the expansion lost text");
    }
    return 0;
}
