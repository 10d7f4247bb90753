// The stack dumper: frame texts, the built-in cursor, the output form over a
// cursor with fixed frames, and the printed call stack.
#include "KyrVltStackDumper.h"

#include "KyrStackTrace.h"
#include "KyrTestSupport.h"
#include "KyrVltTextStream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(KyrVltStackDumper, SplitsFrameTexts)
{
    // The last <source:line> part is split off and text behind it is dropped. Brackets without a
    // colon, as in a template argument, and an unclosed part stay in the symbol. A line that is
    // not a number becomes 0, and one that is too large is capped at 999999999.
    struct Case
    {
        const char* text;
        const char* symbol;
        const char* source;
        int line;
    } cases[] = {
        {"Compute<model:42>", "Compute", "model", 42},
        {"0x7ff6", "0x7ff6", "", 0},
        {"std::vector<int>::size", "std::vector<int>::size", "", 0},
        {"a<b>::f<file.cpp:12>", "a<b>::f", "file.cpp", 12},
        {"f<file.cpp:x>", "f", "file.cpp", 0},
        {"f<libKyrVltKernel.so:0>", "f", "libKyrVltKernel.so", 0},
        {"f<src:7> tail", "f", "src", 7},
        {"f<src:99999999999999>", "f", "src", 999999999},
        {"f<src:12", "f<src:12", "", 0},
        {"", "", "", 0},
    };
    for (const Case& c : cases) {
        KyrVltKeyString symbol, source;
        // Starts at -1 so that an expected 0 must really have been written by the parser.
        int line = -1;
        KyrVltStackDumper::ParseFrameText(c.text, symbol, source, line);
        EXPECT_STREQ(symbol.asChar(), c.symbol) << c.text;
        EXPECT_STREQ(source.asChar(), c.source) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
    }
}

TEST(KyrVltStackDumper, BuiltInCursorMovesWithinTheStack)
{
    KyrVltStackDumper dumper = KyrVltStackDumper::GetStack("default");
    KyrVltAbstractStackCursor* cursor = dumper.GetCursor();
    ASSERT_NE(cursor, nullptr);
    EXPECT_STREQ(cursor->GetName().asChar(), "basic");
    const int depth = cursor->GetDepth();
    // With at least three frames, position 1 is neither the first nor the last, so each move below
    // has a visible effect.
    ASSERT_GT(depth, 2);
    EXPECT_EQ(cursor->GetPosition(), 0);
    // A move past either end fails and leaves the position as it was, which the checks after each
    // failing move confirm.
    EXPECT_EQ(cursor->Move(KyrVltAbstractStackCursor::kPrevious), E_FAIL);
    EXPECT_EQ(cursor->GetPosition(), 0);
    EXPECT_EQ(cursor->Move(KyrVltAbstractStackCursor::kNext), S_OK);
    EXPECT_EQ(cursor->GetPosition(), 1);
    EXPECT_EQ(cursor->Move(KyrVltAbstractStackCursor::kLast), S_OK);
    EXPECT_EQ(cursor->GetPosition(), depth - 1);
    EXPECT_EQ(cursor->Move(KyrVltAbstractStackCursor::kNext), E_FAIL);
    // A value that is no direction is refused like a move out of range.
    EXPECT_EQ(cursor->Move(7), E_FAIL);
    EXPECT_EQ(cursor->GetPosition(), depth - 1);
    KyrVltStackFrame frame;
    // GetFrame returns the position it read and stores it in the frame as well; it does not move
    // the cursor.
    EXPECT_EQ(cursor->GetFrame(frame), depth - 1);
    EXPECT_EQ(frame.m_index, depth - 1);
    EXPECT_NE(frame.m_address, nullptr);
    EXPECT_EQ(cursor->Move(KyrVltAbstractStackCursor::kFirst), S_OK);
    EXPECT_EQ(cursor->GetPosition(), 0);
    EXPECT_EQ(cursor->Extension(nullptr), E_NOTIMPL);

    KyrVltStackDumper copy = dumper;
    EXPECT_EQ(copy.GetCursor(), cursor) << "copies share the cursor";
    // An unknown walker name still yields a usable dumper, served by the built-in cursor.
    KyrVltStackDumper unknown = KyrVltStackDumper::GetStack("no-such-walker");
    ASSERT_NE(unknown.GetCursor(), nullptr);
    EXPECT_STREQ(unknown.GetCursor()->GetName().asChar(), "basic");
}

TEST(KyrVltStackDumper, DefaultFactoryFallsBackToTheBuiltInOne)
{
    // VLT_STACK_DUMPER is unset and no "safer" walker is installed.
    EXPECT_STREQ(KyrVltStackDumper::get_default_stack_factory(nullptr).asChar(), "default");
    // Asking by name for a walker that is not there does not fail; the name actually chosen comes
    // back.
    EXPECT_STREQ(KyrVltStackDumper::get_default_stack_factory("safer").asChar(), "default");
    EXPECT_STREQ(KyrVltStackDumper::get_default_stack_factory("nonsense").asChar(), "default");
}

// A cursor over fixed frames, so that the output form can be compared whole.
class FixedCursor final : public KyrVltAbstractStackCursor
{
public:
    KyrVltKeyString GetName() const override { return "fixed"; }
    int GetDepth() const override { return static_cast<int>(m_texts.size()); }
    // The target is worked out first and taken only if valid. At position 2 of 3, kNext gives 3
    // and fails with the position unchanged.
    HRESULT Move(unsigned int direction) override
    {
        const int to = direction == kNext       ? m_position + 1
                       : direction == kPrevious ? m_position - 1
                       : direction == kFirst    ? 0
                                                : GetDepth() - 1;
        // Any value other than the first three directions was mapped to the last frame above, so
        // values beyond kLast have to be rejected here.
        if (direction > kLast || to < 0 || to >= GetDepth()) return E_FAIL;
        m_position = to;
        return S_OK;
    }
    int GetPosition() const override { return m_position; }
    int GetFrame(KyrVltStackFrame& frame) const override
    {
        frame.m_index = m_position;
        // Made-up addresses 16 bytes apart: 0x1000, 0x1010 and 0x1020 for the three frames. They
        // are only printed, never followed.
        frame.m_address = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + 16 * m_position));
        KyrVltStackDumper::ParseFrameText(m_texts[m_position], frame.m_symbol, frame.m_source, frame.m_line);
        return m_position;
    }
    std::vector<const char*> m_texts{"Compute<model:42>", "0x7ff6", "main<app.cpp:7>"};
    // Starts on the last frame, so the full output appears only if Dump first moves back to frame
    // 0.
    int m_position = 2;
};

std::string DumpFixed(const char* format)
{
    FixedCursor* cursor = new FixedCursor();
    KyrVltStackDumper dumper(cursor);
    // The dumper holds its own reference by now. Giving up the one from new leaves it as the only
    // owner, and the cursor goes away with it.
    cursor->Release();
    KyrVltTextStream out;
    out.StartMemory();
    dumper.Dump(out, format);
    // The characters are copied into the returned string before the temporary that owns them is
    // destroyed.
    return out.ToUTF8String().asChar();
}

TEST(KyrVltStackDumper, DumpFormatsEveryFrameFromTheFirst)
{
    EXPECT_EQ(DumpFixed(" {{symbol}}<{{source}}:{{line}}>\n"),
              " Compute<model:42>\n 0x7ff6<:0>\n main<app.cpp:7>\n");
    EXPECT_EQ(DumpFixed("{{depth}}|"), "0|1|2|");
    const std::string addresses = DumpFixed("[{{address}}]");
    // Only the digits of the first and third address are searched for, which leaves the exact
    // pointer notation open.
    EXPECT_NE(addresses.find("1000"), std::string::npos) << addresses;
    EXPECT_NE(addresses.find("1020"), std::string::npos) << addresses;

    kyrtest::LogerrRecorder log;
    EXPECT_EQ(DumpFixed("{{symbol"), "") << "a template that does not compile prints nothing";
    // Each of the three frames prints the text before the unknown key and nothing after it, hence
    // three times "x".
    EXPECT_EQ(DumpFixed("x{{frame}}y"), "xxx") << "an unknown key stops each frame's line there";
}

// Prints the call stack and a trace taken right beside it, from one frame.
__attribute__((noinline)) std::string PrintHere(KyrStackTrace& beside)
{
    FILE* file = std::tmpfile();
    // Both traces are taken in this one function, so they have the same callers and differ only in
    // the address inside this frame.
    beside.GetTrace(0);
    KyrVltStackDumper::PrintCallStack(file);
    std::string text;
    // The stream was just written to; it has to be repositioned before it can be read, and reading
    // must begin at the start.
    std::rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

TEST(KyrVltStackDumper, PrintCallStackStartsAtItsCaller)
{
    KyrStackTrace beside;
    const std::string text = PrintHere(beside);
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        // Also keeps the loop finite: npos + 1 wraps to 0 and would start over from the beginning.
        ASSERT_NE(end, std::string::npos) << "every line ends";
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // One line per frame. Stopping on a mismatch also keeps the indexing of lines below within
    // range.
    ASSERT_EQ(static_cast<int>(lines.size()), beside.GetDepth()) << text;
    // The dumper's own frames must not show up in the printed stack.
    EXPECT_EQ(text.find("KyrVltStackDumper::"), std::string::npos) << text;
    // The caller's own frame has another address; its callers are the same.
    for (int i = 1; i < beside.GetDepth(); ++i)
        EXPECT_EQ(lines[i], std::string(" ") + beside.GetEntry(i)->m_text.CastToCharPtr()) << i;

    kyrtest::StderrCapture captured;
    KyrVltStackDumper::PrintCallStack(nullptr);
    // rfind with position 0 tests only for a match at the very start, so this checks that the
    // output begins with a space.
    EXPECT_EQ(captured.text().rfind(" ", 0), 0u) << "a null file means the standard error stream";
}

} // namespace
