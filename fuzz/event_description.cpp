// Fuzz target: event description files from arbitrary bytes. The text is
// read as JSON, the entries that can be shown are kept, and each kept entry
// shows a fixed list of values through its format (or field by field).
//
// Whatever the text, nothing crashes, a kept entry is an object with an
// array of texts as "fields" and a text as "format" when it has them, and
// the trace text always starts with the event and its count; without a
// usable format it has one line per value.
#include "KyrVltEventDescription.h"
#include "KyrVltExpand.h"
#include "KyrVltJson.h"
#include "KyrVltLogHook.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "event_description: %s\n", what);
        std::abort();
    }
}

void Quiet(char, const char*, const char*) {}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool setUp = [] {
        KyrVltSetLogFunction(&Quiet);
        return true;
    }();
    (void)setUp;
    if (size > 1 << 16) return 0;

    KyrVltAny value;
    if (FAILED(KyrVltJson().ParseString(
            KyrVltUTF8String(reinterpret_cast<const char*>(data), static_cast<int>(size)), value)))
        return 0;
    KyrVltKeyValueBlock block;
    if (FAILED(KyrVltEventTakeDescription(value, "fuzz.event", block))) {
        Check(block.IsEmpty(), "a refused description kept entries");
        return 0;
    }

    KyrVltAny values = KyrVltAny::CreateList(vlt_any);
    values.Append(KyrVltAny("a<b"));
    values.Append(KyrVltAny(12));
    values.Append(KyrVltAny());
    for (const KyrVltKeyValue& e : block) {
        const KyrVltAny& entry = e.Value();
        const KyrVltAny fields = entry.MapGetValue(KyrVltKeyString("fields"));
        const KyrVltAny format = entry.MapGetValue(KyrVltKeyString("format"));
        Check(fields.IsVoid() || fields.IsList(), "kept \"fields\" that is not an array");
        for (int i = 1; i <= fields.Size(); ++i)
            Check(fields.Get(i).CheckType(vlt_string), "kept a field name that is not a text");
        Check(format.IsVoid() || format.CheckType(vlt_string), "kept a \"format\" that is not a text");

        const std::string head = "hit: { event=e@s, count=1 }\n";
        const std::string plain = KyrVltEventTraceText("e@s", 1, entry, nullptr, values);
        Check(plain.rfind(head, 0) == 0, "the trace text does not start with the event");
        Check(Count(plain, "\n  ") >= 3, "a value has no line of its own");
        if (format.CheckType(vlt_string)) {
            const KyrVltExpand expand{KyrVltUTF8String(format.GetString())};
            if (SUCCEEDED(expand.GetStatus())) {
                const std::string shown = KyrVltEventTraceText("e@s", 1, entry, &expand, values);
                Check(shown.rfind(head + "  ", 0) == 0, "the trace text does not start with the event");
            }
        }
    }
    return 0;
}
