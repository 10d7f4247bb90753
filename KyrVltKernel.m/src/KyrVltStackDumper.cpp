// The stack dumper, its built-in cursor and the factory table.
#include "KyrVltStackDumper.h"

#include "KyrPlatformTest.h"
#include "KyrStackTrace.h"
#include "KyrSystem.h"
#include "KyrVltAny.h"
#include "KyrVltEnv.h"
#include "KyrVltExpand.h"
#include "KyrVltTextStream.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

// Captures call stacks through cursors made by named factories and prints them through an
// expandable template. Resolve turns a name into a factory and loads it on first use; NewCursor
// falls back to the process-wide default name, then to the built-in cursor. GetStack and Dump give
// the new cursor to a dumper, and PrintFrames walks it while FrameContext answers the template's
// keywords for the current frame. g_defaultLock guards the default name, but the factory table
// relies on atomics, so Resolve can run while that lock is held.
HRESULT KyrVltAbstractStackCursor::Extension(void*)
{
    return E_NOTIMPL;
}

void KyrVltStackDumper::ParseFrameText(const char* text, KyrVltKeyString& symbol, KyrVltKeyString& source,
                                       int& line)
{
    if (text == nullptr) text = "";
    const char* open = std::strrchr(text, '<');
    const char* colon = open ? std::strchr(open + 1, ':') : nullptr;
    const char* close = colon ? std::strchr(colon + 1, '>') : nullptr;
    if (close == nullptr) {
        symbol = KyrVltKeyString(text);
        source = KyrVltKeyString();
        line = 0;
        return;
    }
    symbol = KyrVltKeyString(text, static_cast<int>(open - text));
    source = KyrVltKeyString(open + 1, static_cast<int>(colon - open - 1));
    // The leading digits; none read as 0, and a number too long to be a
    // line stops growing.
    int value = 0;
    // A digit is added only while value is at most 214748363, so the result is at most 2147483639
    // and cannot overflow an int.
    for (const char* p = colon + 1; p < close && *p >= '0' && *p <= '9'; ++p)
        if (value <= (0x7fffffff - 9) / 10) value = value * 10 + (*p - '0');
    line = value;
}

void KyrVltStackDumper::ToVariant(KyrVltAny&) const {}

namespace {

// The cursor over the platform's stack trace, captured when it is made.
class BasicCursor final : public KyrVltAbstractStackCursor
{
public:
    BasicCursor() { m_trace.GetTrace(1); }

    KyrVltKeyString GetName() const override { return KyrVltKeyString("basic"); }
    int GetDepth() const override { return m_trace.GetDepth(); }
    // The target is checked before it is stored, so a failed move leaves the position as it was.
    // In an empty trace kFirst aims at 0 and kLast at -1, and both fail.
    HRESULT Move(unsigned int direction) override
    {
        int to;
        switch (direction) {
        case kNext:
            to = m_position + 1;
            break;
        case kPrevious:
            to = m_position - 1;
            break;
        case kFirst:
            to = 0;
            break;
        case kLast:
            to = GetDepth() - 1;
            break;
        default:
            return E_FAIL;
        }
        if (to < 0 || to >= GetDepth()) return E_FAIL;
        m_position = to;
        return S_OK;
    }
    int GetPosition() const override { return m_position; }
    int GetFrame(KyrVltStackFrame& frame) const override
    {
        const KyrStackTraceEntry* entry = m_trace.GetEntry(m_position);
        // The reset comes first, so a caller that reuses one frame sees nothing of the earlier one
        // when there is no entry.
        frame = KyrVltStackFrame();
        if (entry == nullptr) return m_position;
        frame.m_index = m_position;
        frame.m_address = entry->m_address;
        int line = 0;
        KyrVltStackDumper::ParseFrameText(entry->m_text.CastToCharPtr(), frame.m_symbol, frame.m_source,
                                          line);
        frame.m_line = line;
        return m_position;
    }

private:
    KyrStackTrace m_trace;
    int m_position = 0;
};

KyrVltAbstractStackCursor* BasicFactory(const char*)
{
    return new BasicCursor();
}

struct FactoryRow
{
    const char* m_name;
    const char* m_library;
    const char* m_function;
    // The resolved factory; every thread would store the same address.
    std::atomic<KyrVltStackCursorFactory> m_factory;
    // Set after a failed lookup too: a null factory is then final and is not looked up again.
    std::atomic<bool> m_looked;
};

FactoryRow g_factories[] = {
    {"default", nullptr, nullptr, {&BasicFactory}, {true}},
    {"safer", "KyrVltStackDumper", "KyrVltSaferStackDumperFactory", {nullptr}, {false}},
    {"tallowstack", "tallowOnlineStack", "tallowStack_factory", {nullptr}, {false}},
};

// The factory of that name, resolved once; null when unusable.
KyrVltStackCursorFactory Resolve(const char* name)
{
    if (name == nullptr) return nullptr;
    for (FactoryRow& row : g_factories) {
        if (std::strcmp(row.m_name, name) != 0) continue;
        if (!row.m_looked.load(std::memory_order_acquire)) {
            void* address = KyrGetFunctionAddress(row.m_library, row.m_function, nullptr, -1, 1, 0);
            row.m_factory.store(reinterpret_cast<KyrVltStackCursorFactory>(address),
                                std::memory_order_relaxed);
            // Released after the factory is stored, so a thread that acquires true also sees the
            // address; the relaxed load below is then enough.
            row.m_looked.store(true, std::memory_order_release);
        }
        return row.m_factory.load(std::memory_order_relaxed);
    }
    return nullptr;
}

std::mutex g_defaultLock;
std::string g_defaultName;

// The factory receives the name finally chosen, which may differ from the one asked for. If it
// returns null, the built-in cursor takes its place, so PrintCallStack can dereference the result
// without a check.
KyrVltAbstractStackCursor* NewCursor(const char* name)
{
    KyrVltStackCursorFactory factory = Resolve(name);
    std::string chosen = name ? name : "";
    if (factory == nullptr) {
        chosen = KyrVltStackDumper::get_default_stack_factory(nullptr).asChar();
        factory = Resolve(chosen.c_str());
    }
    if (factory == nullptr) {
        chosen = "default";
        factory = &BasicFactory;
    }
    KyrVltAbstractStackCursor* cursor = factory(chosen.c_str());
    return cursor != nullptr ? cursor : BasicFactory("default");
}

// The template's values for one frame; any other first keyword fails.
class FrameContext final : public KyrVltExpandContext
{
public:
    KyrVltStackFrame m_frame;

    HRESULT get(KyrVltAny& parent, KyrVltKeyString& key, KyrVltAny& value) override
    {
        if (!parent.IsVoid()) return E_FAIL;
        if (key == "depth") {
            value = KyrVltAny(m_frame.m_index);
        } else if (key == "address") {
            value = KyrVltAny();
            value.SetPointer(m_frame.m_address);
        } else if (key == "symbol") {
            value = KyrVltAny();
            value.SetIdentifier(m_frame.m_symbol);
        } else if (key == "source") {
            value = KyrVltAny();
            value.SetIdentifier(m_frame.m_source);
        } else if (key == "line") {
            value = KyrVltAny(m_frame.m_line);
        } else {
            return E_FAIL;
        }
        return S_OK;
    }
};

// Writes the frames from the cursor's position to the last one.
void PrintFrames(KyrVltAbstractStackCursor& cursor, const KyrVltExpand& format, KyrVltTextStream& out)
{
    // The loop reads a frame before it moves, so an empty trace has to be turned away here. A
    // template with a failed status prints nothing.
    if (FAILED(format.GetStatus()) || cursor.GetDepth() <= 0) return;
    FrameContext context;
    do {
        cursor.GetFrame(context.m_frame);
        format.Eval(context, out);
    } while (SUCCEEDED(cursor.Move(KyrVltAbstractStackCursor::kNext)));
}

const char kSelf[] = "KyrVltStackDumper::PrintCallStack";

} // namespace

// Returns the default name, after replacing it when name resolves to a usable factory; an unusable
// name changes nothing. The configured name is read at the first call. If empty it becomes
// "safer", and if it does not resolve it becomes "default", whose factory is built in and needs no
// lookup.
KyrVltUTF8String KyrVltStackDumper::get_default_stack_factory(const char* name)
{
    static std::once_flag read;
    std::lock_guard<std::mutex> lock(g_defaultLock);
    std::call_once(read, [] { g_defaultName = KyrVltEnv::GetStackDumperName().asChar(); });
    if (g_defaultName.empty()) g_defaultName = "safer";
    if (Resolve(g_defaultName.c_str()) == nullptr) g_defaultName = "default";
    if (name != nullptr && Resolve(name) != nullptr) g_defaultName = name;
    return KyrVltUTF8String(g_defaultName.c_str());
}

KyrVltStackDumper KyrVltStackDumper::GetStack(const char* name)
{
    KyrVltStackDumper dumper;
    dumper.m_cursor.Steal(NewCursor(name));
    return dumper;
}

void KyrVltStackDumper::Dump(KyrVltTextStream& out, const char* format)
{
    if (!m_cursor) m_cursor.Steal(NewCursor(nullptr));
    if (!m_cursor) return;
    // PrintFrames leaves the cursor at the last frame, so without this rewind a second Dump would
    // print only that one.
    m_cursor->Move(KyrVltAbstractStackCursor::kFirst);
    PrintFrames(*m_cursor, KyrVltExpand(KyrVltUTF8String(format ? format : "")), out);
}

// Prints the caller's stack without the dumper's own frames: with the symbols GetStack, kSelf,
// kSelf, main, printing starts at main. When no frame carries kSelf, the whole trace is printed.
void KyrVltStackDumper::PrintCallStack(FILE* file)
{
    KyrVltStackDumper dumper = GetStack(nullptr);
    KyrVltAbstractStackCursor& cursor = *dumper.m_cursor;
    cursor.Move(KyrVltAbstractStackCursor::kFirst);
    bool found = false;
    KyrVltStackFrame frame;
    do {
        cursor.GetFrame(frame);
        found = frame.m_symbol == kSelf;
    } while (!found && SUCCEEDED(cursor.Move(KyrVltAbstractStackCursor::kNext)));
    bool any = true;
    if (!found) {
        cursor.Move(KyrVltAbstractStackCursor::kFirst);
    } else {
        // Helpers without a symbol of their own may read as this function
        // too: skip the whole run.
        do {
            any = SUCCEEDED(cursor.Move(KyrVltAbstractStackCursor::kNext));
            if (any) cursor.GetFrame(frame);
        } while (any && frame.m_symbol == kSelf);
    }
    KyrVltTextStream text;
    text.StartMemory();
    if (any) PrintFrames(cursor, KyrVltExpand(KyrVltUTF8String(" {{symbol}}<{{source}}:{{line}}>\n")), text);
    const KyrVltUTF8String bytes = text.ToUTF8String();
    FILE* out = file != nullptr ? file : KyrPlatformStdErr();
    if (bytes.length() > 0) std::fwrite(bytes.rawMeat(), 1, static_cast<size_t>(bytes.length()), out);
    std::fflush(out);
}
