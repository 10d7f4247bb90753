// Fuzz target: the text file reader over arbitrary bytes. The first byte
// chooses the flags; the rest is the text, read line by line and whole
// through a memory stream. Both readings are compared with a reference
// written on std::string; any mismatch aborts.
#include "KyrUnicodeCodec.h"
#include "KyrVltSR.h"
#include "KyrVltTextFileReader.h"
#include "KyrVltUTF8String.h"
#include "KyrWVltBinaryStream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds the expected answer for each input in ReferenceLines and ReferenceAll and holds the
// reader to it, once line by line and once as a whole, with a fresh reader each time. Flag 1 turns
// validation off for both readings. Flag 2 matters just to ReferenceAll, where it keeps the CR of
// a CR LF pair, and flag 4 just to ReferenceLines, where it skips blank lines.
void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "text_file_reader: %s\n", what);
        std::abort();
    }
}

// A NUL is legal UTF-8, so the codec alone would not turn it down; it needs its own test.
bool Valid(const std::string& s)
{
    return s.find('\0') == std::string::npos && KyrUnicodeCodec::ValidateUTF8(s.data(), s.size());
}

bool StartsWithBom(const std::string& s)
{
    // compare clamps the count to the text, so fewer than three bytes compare unequal instead of
    // throwing.
    return s.compare(0, 3, "\xEF\xBB\xBF") == 0;
}

// The lines the reader must give, and whether a failing line ends them.
std::vector<std::string> ReferenceLines(const std::string& text, unsigned int flags, bool& fails)
{
    std::vector<std::string> lines;
    fails = false;
    size_t start = 0;
    bool first = true;
    // Stopping at the last byte means "a\n" gives one line with no empty line after it, and an
    // empty text gives none.
    while (start < text.size()) {
        const size_t lf = text.find('\n', start);
        std::string line = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        // A CR goes only when an LF follows: a last line "a\r" without LF keeps its CR.
        if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
        start = lf == std::string::npos ? text.size() : lf + 1;
        if (first && StartsWithBom(line)) line.erase(0, 3);
        first = false;
        // Tested after the BOM is gone, so under flag 4 a first line holding just a BOM counts as
        // blank.
        if ((flags & 4) && line.find_first_not_of(" \t") == std::string::npos) continue;
        if (!(flags & 1) && !Valid(line)) {
            fails = true;
            break;
        }
        lines.push_back(line);
    }
    return lines;
}

std::string ReferenceAll(std::string text, unsigned int flags)
{
    if (!(flags & 2)) {
        std::string out;
        // Drops just the CR that touches the LF: "\r\r\n" becomes "\r\n".
        for (size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
        text = out;
    }
    if (StartsWithBom(text)) text.erase(0, 3);
    return text;
}

KyrVltSR<KyrIVltBinaryStream> Stream(std::string& text)
{
    KyrVltSR<KyrIVltBinaryStream> s;
    s.Steal(KyrWVltBinaryStream::CreateMemoryStream(text.empty() ? nullptr : &text[0],
                                                    static_cast<int64_t>(text.size())));
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const unsigned int flags = data[0] & 7u;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string copy = text;

    bool fails = false;
    const std::vector<std::string> expected = ReferenceLines(text, flags, fails);
    {
        KyrVltTextFileReader reader;
        reader.SetFlags(flags).SetStream(Stream(copy));
        KyrVltUTF8String line;
        size_t i = 0;
        HRESULT hr;
        while ((hr = reader.ReadLine(line)) == S_OK) {
            // Must come before the comparison, which indexes expected[i].
            Check(i < expected.size(), "a line too many");
            Check(std::string(line.rawMeat(), static_cast<size_t>(line.length())) == expected[i], "line differs");
            ++i;
        }
        Check(i == expected.size(), "a line missing");
        Check(hr == (fails ? E_FAIL : S_FALSE), "wrong end of the lines");
        Check(line.length() == 0, "text left at the end");
        // Counts lines handed out, not lines in the text: "a\n \nb" under flag 4 must give 2.
        Check(reader.LineCount() == static_cast<int>(i), "line count");
    }
    {
        // The stream was given a writable pointer into copy, so the second reading starts from
        // restored bytes.
        copy = text;
        KyrVltTextFileReader reader;
        reader.SetFlags(flags).SetStream(Stream(copy));
        KyrVltUTF8String all;
        const HRESULT hr = reader.ReadAll(all);
        const std::string want = ReferenceAll(text, flags);
        // Judged on the converted text. Unlike the line reading, which hands out the good lines
        // before a bad one, a failure here must leave no text at all.
        const bool ok = (flags & 1) || Valid(want);
        Check(hr == (ok ? S_OK : E_FAIL), "wrong ReadAll result");
        Check(std::string(all.rawMeat(), static_cast<size_t>(all.length())) == (ok ? want : std::string()),
              "ReadAll text differs");
    }
    return 0;
}
